// SSE2 packed YUV to planar kernels: sixteen pixels a step, unpacked with byte and word
// shuffles; the streaming set copies each source row into the scratch area after a
// non-temporal prefetch and writes the planes with non-temporal stores.
#include <emmintrin.h>

#include <cstring>

#include "avc_colour/colour.h"
#include "packed_internal.h"

namespace avc::packed {
namespace {

struct plain_store {
  static void put16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static void put8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
};
// Streams eight bytes at a time from a general register, because _mm_stream_si64 takes any address
// while the 16-byte streaming store needs alignment. put16 therefore splits its vector into
// halves. These stores are weakly ordered, which is why kernel_nt ends with a fence.
struct stream_store {
  static void put8(uint8_t* p, __m128i v) {
    _mm_stream_si64(reinterpret_cast<long long*>(p), _mm_cvtsi128_si64(v));
  }
  static void put16(uint8_t* p, __m128i v) {
    put8(p, v);
    put8(p + 8, _mm_srli_si128(v, 8));
  }
};

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Sixteen luma bytes and eight Cb, eight Cr samples widened to 16 bits from 16 pixels of a row.
template <int Lay>
inline void split16(const uint8_t* p, __m128i& y, __m128i& u16, __m128i& v16) {
  const __m128i ff = _mm_set1_epi16(0xff);
  if (Lay == vuya) {
    // Per pixel V, U, Y, A: take each component from the 32-bit lanes.
    __m128i r0 = load(p), r1 = load(p + 16), r2 = load(p + 32), r3 = load(p + 48);
    const __m128i m = _mm_set1_epi32(0xff);
    // Isolates the byte at bit offset sh of each pixel and narrows eight of them to words in pixel
    // order. Values stay at or below 255, so the signed saturation of the pack never acts.
    auto comp = [&](int sh, __m128i a, __m128i b) {
      return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, sh), m),
                             _mm_and_si128(_mm_srli_epi32(b, sh), m));
    };
    __m128i ylo = comp(16, r0, r1), yhi = comp(16, r2, r3);
    y = _mm_packus_epi16(ylo, yhi);
    // Pair sums of the two pixels of each chroma column (u16/v16 carry sums, not means).
    const __m128i ones = _mm_set1_epi16(1);
    // Multiplying by one and adding neighbours turns lanes 2j and 2j+1 into one sum of at most
    // 510. The rounding is left to step16, which can then round once over four pixels.
    __m128i ul = _mm_madd_epi16(comp(8, r0, r1), ones), uh = _mm_madd_epi16(comp(8, r2, r3), ones);
    __m128i vl = _mm_madd_epi16(comp(0, r0, r1), ones), vh = _mm_madd_epi16(comp(0, r2, r3), ones);
    u16 = _mm_packs_epi32(ul, uh);
    v16 = _mm_packs_epi32(vl, vh);
    return;
  }
  __m128i r0 = load(p), r1 = load(p + 16);
  __m128i c;
  if (Lay == yuy2) {
    // YUY2 holds luma in the low byte of each word and chroma in the high byte; the other branch
    // swaps mask and shift. c then alternates Cb and Cr bytes.
    y = _mm_packus_epi16(_mm_and_si128(r0, ff), _mm_and_si128(r1, ff));
    c = _mm_packus_epi16(_mm_srli_epi16(r0, 8), _mm_srli_epi16(r1, 8));
  } else {
    y = _mm_packus_epi16(_mm_srli_epi16(r0, 8), _mm_srli_epi16(r1, 8));
    c = _mm_packus_epi16(_mm_and_si128(r0, ff), _mm_and_si128(r1, ff));
  }
  u16 = _mm_and_si128(c, ff);
  v16 = _mm_srli_epi16(c, 8);
}

template <int Lay, class Store>
inline void step16(const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v) {
  __m128i y0, u0, v0;
  split16<Lay>(a, y0, u0, v0);
  Store::put16(ya, y0);
  // A null b means one source row per chroma row: yb is not touched and chroma comes from a alone.
  if (b) {
    __m128i y1, u1, v1;
    split16<Lay>(b, y1, u1, v1);
    Store::put16(yb, y1);
    if (Lay == vuya) {
      const __m128i two = _mm_set1_epi16(2);
      // Each input is a pair sum, so this is the mean of four samples rounded half up: 10, 11, 11,
      // 11 give 21 + 22 + 2 = 45, and 45 >> 2 = 11.
      u0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(u0, u1), two), 2);
      v0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v0, v1), two), 2);
    } else {
      // One sample per row here, and the mean rounds down: 200 and 203 give 403 >> 1 = 201.
      // _mm_avg_epu16 would round up to 202.
      u0 = _mm_srli_epi16(_mm_add_epi16(u0, u1), 1);
      v0 = _mm_srli_epi16(_mm_add_epi16(v0, v1), 1);
    }
  } else if (Lay == vuya) {
    u0 = _mm_srli_epi16(u0, 1);
    v0 = _mm_srli_epi16(v0, 1);
  }
  Store::put8(u, _mm_packus_epi16(u0, u0));
  Store::put8(v, _mm_packus_epi16(v0, v0));
}

template <int Lay, class Store>
inline void convert_row(const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v,
                        int wc) {
  const int bpp = bytes_per_pair(Lay);
  int j = 0;
  // j counts chroma columns, so a step writes 16 luma and 8 samples of each chroma. Seventeen
  // columns take two steps and leave column 16 to convert_span, which keeps full-vector loads and
  // stores inside the row.
  for (; j + 8 <= wc; j += 8)
    step16<Lay, Store>(a + bpp * j, b ? b + bpp * j : nullptr, ya + 2 * j, yb ? yb + 2 * j : nullptr, u + j,
                       v + j);
  if (j < wc) convert_span(Lay, a, b, ya, yb, u, v, j, wc);
}

template <int Lay, int Md>
void kernel(const uint8_t* src, int pitch, int stride, uint8_t* const planes[3], int width, int height) {
  // Halving drops an odd last pixel, and a width below 2 writes nothing.
  const int wc = width >> 1;
  if (wc <= 0) return;
  for_each_chroma_row(Md, src, pitch, stride, planes, height,
                      [&](const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u,
                          uint8_t* v) { convert_row<Lay, plain_store>(a, b, ya, yb, u, v, wc); });
}

// Prefetches a source row without polluting the cache and copies it into the scratch area.
inline void stage_row(const uint8_t* row, size_t n, uint8_t* dst) {
  // Distance to the next 32-byte boundary, so each prefetch hits a new aligned piece: a row
  // address ending in hex 05 gives 27, an aligned one 0.
  size_t first = size_t(-reinterpret_cast<uintptr_t>(row)) & 31;
  for (size_t o = first; o < n; o += 32) _mm_prefetch(reinterpret_cast<const char*>(row + o), _MM_HINT_NTA);
  std::memcpy(dst, row, n);
}

template <int Lay, int Md>
void kernel_nt(const uint8_t* src, int pitch, int stride, uint8_t* const planes[3], int width, int height,
               uint8_t* scratch) {
  const int wc = width >> 1;
  if (wc > 0) {
    const size_t row_bytes = size_t(Lay == vuya ? 4 : 2) * size_t(width);
    uint8_t* copy_a = scratch + 64;
    // Follows the first copy without padding, so its alignment depends on row_bytes; load accepts
    // that.
    uint8_t* copy_b = scratch + 64 + row_bytes;
    for_each_chroma_row(
        Md, src, pitch, stride, planes, height,
        [&](const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v) {
          stage_row(a, row_bytes, copy_a);
          if (b) stage_row(b, row_bytes, copy_b);
          convert_row<Lay, stream_store>(copy_a, b ? copy_b : nullptr, ya, yb, u, v, wc);
        });
  }
  // Orders the streamed plane writes before later stores. Without it another thread told that the
  // picture is ready could still see old samples.
  _mm_sfence();
}

}  // namespace
}  // namespace avc::packed

namespace avc {

const packed_kernels& packed_kernels_sse2() {
  using namespace packed;
  // Entries go by layout, then by mode, and must keep the order of the pk_ member numbers. The
  // empty last list leaves the stream pointers null.
  static const packed_kernels k = {"sse2",
                                   {kernel<yuy2, i420_frame>, kernel<yuy2, i420_field>, kernel<yuy2, i422>,
                                    kernel<uyvy, i420_frame>, kernel<uyvy, i420_field>, kernel<uyvy, i422>,
                                    kernel<vuya, i420_frame>, kernel<vuya, i420_field>, kernel<vuya, i422>},
                                   {}};
  return k;
}

const packed_kernels& packed_kernels_sse2_nt() {
  using namespace packed;
  // Here the plain pointers are the null ones, so these members need the extra scratch argument.
  static const packed_kernels k = {
      "sse2_nt",
      {},
      {kernel_nt<yuy2, i420_frame>, kernel_nt<yuy2, i420_field>, kernel_nt<yuy2, i422>,
       kernel_nt<uyvy, i420_frame>, kernel_nt<uyvy, i420_field>, kernel_nt<uyvy, i422>,
       kernel_nt<vuya, i420_frame>, kernel_nt<vuya, i420_field>, kernel_nt<vuya, i422>}};
  return k;
}

}  // namespace avc
