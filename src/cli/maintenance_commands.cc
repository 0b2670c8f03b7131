// cli/maintenance_commands
