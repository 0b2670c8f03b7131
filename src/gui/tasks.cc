// gui/tasks
