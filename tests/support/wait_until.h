#pragma once

#include <chrono>
#include <thread>

// Polls `done` every few milliseconds until it holds (true) or `seconds` pass (false): a test
// waits for the state it expects, and the deadline only bounds a failure.
template <typename Predicate>
bool wait_until(Predicate done, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
