#pragma once

#include <string>

// Opens a device on whichever of descriptors 0 to 2 is closed, so that no file opened later
// takes its place (an "id=" line must never land in a state file): /dev/null, and /dev/full for
// standard output, whose writes then fail as writes to a closed descriptor.
void reserve_standard_descriptors();

// Flushes standard output; false, remembering the reason, when this or an earlier write failed.
bool flush_standard_output();

// The last check of every command: false, with the system's reason, when anything written to
// standard output was lost.
bool standard_output_intact(std::string& reason);

// Forgets a failure the caller has answered itself (the window stays open to be chosen from
// again), so that the last check judges only what comes after.
void forget_standard_output_failure();
