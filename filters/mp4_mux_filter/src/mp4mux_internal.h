// What the multiplexer's source files share beyond the filter's own header.
#pragma once

#include "mp4mux_filter.h"

namespace veltrane {
namespace mp4muxer {

constexpr uint32_t kPipeBlock = 0x10000;
inline constexpr WCHAR kFilterName[] = u"Veltrane MP4 Multiplexer";

struct SubtypeKey {
  GUID subtype;
  uint32_t key;  // 0: keeps the previous key
};

// The stream description's codec index of a codec key; 255 when the key is not known.
uint8_t CodecIndex(uint32_t key);
// The accepted video or audio subtype and its codec key; null when not accepted.
const SubtypeKey* FindSubtype(const GUID& sub);

}  // namespace mp4muxer
}  // namespace veltrane
