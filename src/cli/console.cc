// cli/console
