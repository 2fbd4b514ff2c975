// checkasm: every kernel member of the AVC and the MPEG-4 engines against its portable member,
// or with --bench each member's speed-up over the portable one.
//   checkasm [--bench] [--seed N] [--trials N] [filter]
#include <iostream>

#include "checkasm/checkasm.h"
#include "transform_checker.h"

namespace m4k::check {
std::vector<checkasm::check_case> all_cases();
}

int main(int argc, char** argv) {
  checkasm::options o;
  if (!checkasm::parse_options(argc, argv, o)) return 2;
  std::vector<checkasm::check_case> cases = avc::check::engine_cases();
  for (auto& c : m4k::check::all_cases()) cases.push_back(std::move(c));
  return checkasm::run(cases, o, std::cout) ? 1 : 0;
}
