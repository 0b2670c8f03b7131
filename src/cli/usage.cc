// cli/usage
