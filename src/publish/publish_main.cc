/*
 * Drops the program name and exits with run_publish's status.
 */
#include "publish/publish_command.h"

int main(int argc, char** argv) { return run_publish(argc - 1, argv + 1); }
