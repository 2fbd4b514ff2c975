// What the engine's parts (engine*.cpp) share.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine.h"
#include "mxf_common/local_set.h"

namespace mxfmux {

inline constexpr uint64_t kMetadataSpare = 4096;  // room for the header metadata to change at the end
inline constexpr size_t kMaxSegmentEntries = 1500;
inline constexpr uint32_t kMaxUnit = 256u << 20;
inline constexpr size_t kGather = 64 * 1024;  // bytes of one block of the output
inline constexpr size_t kMaxHeld = 8;         // pictures of an input kept in the host's buffers

std::string Num(int64_t v);
bool SameRate(mxf::Rational a, mxf::Rational b);
std::string RateText(mxf::Rational r);
// Why a picture stream cannot go into D-10 or XDCAM HD at the edit rate; empty when it can.
std::string ImxRefusal(const PictureInfo& i, mxf::Rational edit_rate);
std::string XdcamHdRefusal(const PictureInfo& i, mxf::Rational edit_rate);
mxf::UL Label(uint8_t version, std::initializer_list<uint8_t> tail);
mxf::UL SetKey(uint8_t type);
mxf::UL ElementKey(uint32_t number);
extern const mxf::UL kSystemItemKey;
extern const mxf::UL kTimecodeDataDef;
const mxf::Primer& StaticPrimer();
std::vector<uint8_t> Utf16Be(const std::u16string& s);
uint16_t RoundedBase(mxf::Rational r);
mxf::Rational RateOfCode(uint32_t code);
void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& v);

// Sets with instance ids made in the same order at every build, so the header written at the end
// has the ids of the one written at the start.
class SetIds {
 public:
  SetIds(const uint8_t base[8], uint32_t file) {
    std::memcpy(prefix_, base, 8);
    mxf::WriteU32(prefix_ + 8, file);
  }
  mxf::UUID Next() {
    mxf::UUID u{};
    std::memcpy(u.data(), prefix_, 12);
    mxf::WriteU32(u.data() + 12, ++n_);
    return u;
  }

 private:
  uint8_t prefix_[12];
  uint32_t n_ = 0;
};

}  // namespace mxfmux
