// catalog/session
