#include "cli/options.h"

#include <cstdlib>
#include <utility>

#include "console/console.h"

namespace fs = std::filesystem;

namespace {

// A variable that is set to the empty string counts as unset.
const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Test hooks: a stall rule and first retry wait short enough for a test to wait for.
void apply_timing_variables(HttpOptions& http) {
  if (const char* stall = env_value("WRENHOLLOW_EMULATOR_STALL_SECONDS")) {
    // strtol gives 0 for text that starts with no number, and 0 or less leaves the stall setting
    // as it was.
    const long seconds = std::strtol(stall, nullptr, 10);
    if (seconds > 0) http.stall_seconds = seconds;
  }
  if (const char* wait = env_value("WRENHOLLOW_EMULATOR_RETRY_WAIT_MS")) {
    const long ms = std::strtol(wait, nullptr, 10);
    // Unlike the stall time, a wait of 0 is accepted; only a negative number is ignored.
    if (ms >= 0) http.retry_first_wait_ms = ms;
  }
}

}  // namespace

fs::path default_state_dir() {
  if (const char* data = env_value("XDG_DATA_HOME")) return fs::path(data) / "wrenhollow-emulator";
  // An empty HOME is kept as is, which makes the directory relative to the working directory.
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".local/share/wrenhollow-emulator";
}

HttpOptions http_options(const Options& options) {
  HttpOptions http;
  http.ca_bundle = options.ca_bundle;
  http.user_agent = "wrenhollow-emulator-launcher/" + options.app_version;
  http.mirrors = options.mirrors;
  http.retries = options.transfer.retries;
  http.retry_max_seconds = options.transfer.retry_max_seconds;
  http.max_receive_rate = options.transfer.limit_rate;
  http.connections = options.transfer.connections;
  apply_timing_variables(http);
  // Without verbose the trace keeps its default. The lambda captures nothing, so the returned
  // settings may outlive `options`.
  if (options.transfer.verbose) http.trace = [](const std::string& line) { print_message(line); };
  return http;
}
