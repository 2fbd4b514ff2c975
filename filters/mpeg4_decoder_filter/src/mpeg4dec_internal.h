// What the MPEG-4 decoder filter's source files share beyond the filter's own header.
#pragma once

#include <cstdint>
#include <cstring>

#include "mpeg4dec_filter.h"

// The input subtypes registered and accepted by name (s263 only through the bitmap header).
inline constexpr GUID kInSubtypes[] = {
    MEDIASUBTYPE_dx50, MEDIASUBTYPE_DX50, MEDIASUBTYPE_divx, MEDIASUBTYPE_DIVX, MEDIASUBTYPE_xvid,
    MEDIASUBTYPE_XVID, MEDIASUBTYPE_MP4V, MEDIASUBTYPE_mp4v, MEDIASUBTYPE_mp4s, MEDIASUBTYPE_MP4S,
    MEDIASUBTYPE_H263, MEDIASUBTYPE_h263, MEDIASUBTYPE_s263};

// The bitmap header of a VIDEOINFOHEADER, VIDEOINFOHEADER2 or MPEG2VIDEOINFO format; null when
// the format is missing or too short.
const BITMAPINFOHEADER* Bitmap(const CMediaType& mt);

inline void PutInt(uint8_t* block, size_t offset, int32_t v) { std::memcpy(block + offset, &v, 4); }
