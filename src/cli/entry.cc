// cli/entry
