// One input read as the update server's description of the offered builds.
#include <sandrel/update_description.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sandrel::UpdateOffer offer;
  // The view ends where the input ends: no terminator is read.
  sandrel::ReadUpdateDescription(std::string_view(reinterpret_cast<const char*>(data), size), u"US", &offer);
  sandrel::IsSha256Text(offer.sha256);
  return 0;
}
