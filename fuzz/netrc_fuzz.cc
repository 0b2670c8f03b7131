/*
 * Parses the input with parse_netrc and checks that a refusal gives a reason and no blocks, and
 * that accepted blocks have consistent credentials and can be found by host.
 */
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/netrc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_input(data, size);
  std::vector<NetrcMachine> machines;
  std::string error;
  if (!parse_netrc(text, machines, error)) {
    fuzz_check(!error.empty() && machines.empty(), "a refused file says why and keeps nothing");
    return 0;
  }
  fuzz_check(error.empty(), "an accepted file has no error");
  for (const NetrcMachine& m : machines) {
    fuzz_check(m.login.empty() == m.password.empty(), "a block has both credentials or neither");
    // The result need not be `m` itself, only some block.
    const NetrcMachine* found = find_netrc_machine(machines, m.host);
    fuzz_check(found != nullptr, "every block's host finds a block");
  }
  return 0;
}
