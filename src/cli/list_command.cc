// cli/list_command
