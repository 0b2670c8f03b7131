#pragma once

// The publisher's whole run over its command line (after the program name); its exit status.
int run_publish(int argc, char** argv);
