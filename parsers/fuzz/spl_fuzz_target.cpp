// libFuzzer entry of one parser family; SPL_FUZZ_KIND names it.
#include "spl_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SplFuzzOne(SPL_FUZZ_KIND, data, size);
  return 0;
}
