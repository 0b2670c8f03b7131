#pragma once

#include <cstdint>
#include <deque>
#include <string>

// Bytes per second over the last few seconds of a transfer, from samples taken as frames are
// drawn.
struct TransferRate {
  struct Sample {
    double seconds;
    uint64_t bytes;
  };
  std::deque<Sample> samples;
};

// Adds the sample (`seconds`, `bytes`) and returns the rate; 0 while the samples span too short
// a time. A count that goes back (a new transfer, a retry from the start) starts afresh.
double sample_rate(TransferRate& rate, double seconds, uint64_t bytes);

// "45 s left", "3 min 20 s left", "2 h 5 min left"; empty beyond 99 hours.
std::string time_left_text(uint64_t seconds);
