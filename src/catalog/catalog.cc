// catalog/catalog
