// Fuzz entry shared by every parser target: one parser family per kind.
#pragma once

#include <cstddef>
#include <cstdint>

// Kinds: mpv, h264, m4v, vc1, mpa, aac, ac3, dts, lpcm. Unknown kinds do nothing.
void SplFuzzOne(const char* kind, const uint8_t* data, size_t size);
