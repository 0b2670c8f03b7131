// catalog/index_parser
