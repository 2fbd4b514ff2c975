// The seed texts a target hands the seeded mutation driver.
#pragma once

#include <cstddef>

struct FuzzSeeds {
  const char* name;
  const char* const* texts;
  size_t count;
};

FuzzSeeds TargetSeeds();
