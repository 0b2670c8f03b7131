// cli/fetch_command
