// Conversion table, dispatch, crop, the unsupported-format mark and the converters of the
// planar and packed YUV layouts.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "avc_colour/colour.h"
#include "codec_kernels/cpu.h"
#include "codec_kernels/dispatch.h"
#include "deep_internal.h"

namespace avc {

// One bit per pixel: 25 rows of 7 bytes, 56 pixels across, with the top bit of each byte leftmost.
// The loops in draw_unsupported_mark have these dimensions written out, so a new size must be
// changed there too.
const uint8_t unsupported_mark_bitmap[25][7] = {
    {0xf8, 0x00, 0x00, 0x71, 0xc0, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x8a, 0x20, 0x00, 0x00},
    {0x81, 0xc8, 0xac, 0x82, 0x00, 0x00, 0x00}, {0xf2, 0x28, 0xb2, 0x82, 0x00, 0x00, 0x00},
    {0x82, 0x28, 0xa0, 0x82, 0x00, 0x00, 0x00}, {0x82, 0x28, 0xa0, 0x8a, 0x20, 0x00, 0x00},
    {0x81, 0xc7, 0xa0, 0x71, 0xc0, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
    {0x61, 0xe0, 0x3c, 0x71, 0xc0, 0x00, 0x00}, {0x22, 0x00, 0x22, 0x89, 0x00, 0x00, 0x00},
    {0x21, 0xc0, 0x22, 0x89, 0x00, 0x00, 0x00}, {0x20, 0x20, 0x22, 0x89, 0x00, 0x00, 0x00},
    {0x23, 0xc0, 0x22, 0x70, 0xe0, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x08}, {0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x08},
    {0x7a, 0x2f, 0x3c, 0x72, 0xc7, 0x1c, 0x78}, {0x82, 0x28, 0xa2, 0x8b, 0x24, 0x22, 0x88},
    {0x72, 0x28, 0xa2, 0x8a, 0x04, 0x3e, 0x88}, {0x0a, 0x28, 0xa2, 0x8a, 0x04, 0x20, 0x88},
    {0xf1, 0xef, 0x3c, 0x72, 0x03, 0x9e, 0x78}, {0x00, 0x08, 0x20, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x08, 0x20, 0x00, 0x00, 0x00, 0x00},
};

// ---- the levels: kernel sets and memory copy ----
// portable: no MMX allowed; vector: MMX (0x20) allowed; streaming: SSE (0x2000) allowed.
namespace {
// A level is passed to the converter templates as a type, so the kernel set, the copy function and
// the streaming choice are bound when make_table instantiates the converters, not tested for each
// picture.
struct level_portable {
  static const preview_converters& preview() { return preview_converters_portable(); }
  static const packed_kernels& packed() { return packed_kernels_portable(); }
  static const rgb_kernels& rgb() { return rgb_kernels_portable(); }
  static constexpr bool streaming = false;
  static constexpr fast_copy_fn copy = fast_copy_runtime;
};
// Shares its preview converters with level_streaming; the two differ in their packed and RGB
// kernels, the plane copy and the calling form.
struct level_vector {
  static const preview_converters& preview() { return preview_converters_sse2(); }
  static const packed_kernels& packed() { return packed_kernels_sse2(); }
  static const rgb_kernels& rgb() { return rgb_kernels_sse2(); }
  static constexpr bool streaming = false;
  static constexpr fast_copy_fn copy = fast_copy_mmx;
};
// With streaming true, run_packed and run_rgb call the stream[] entries, which take an extra
// scratch pointer, in place of plain[]. The flag and the _nt kernel sets therefore have to change
// together.
struct level_streaming {
  static const preview_converters& preview() { return preview_converters_sse2(); }
  static const packed_kernels& packed() { return packed_kernels_sse2_nt(); }
  static const rgb_kernels& rgb() { return rgb_kernels_sse2_nt(); }
  static constexpr bool streaming = true;
  static constexpr fast_copy_fn copy = fast_copy_sse;
};
}  // namespace

// ---- crop and mark ----
static int crop_bytes_per_pixel(int code) {
  // Bytes per pixel of the first plane, so the planar codes 0 and 1 count luma only. A code
  // outside 0 to 11 gives 0, which removes the horizontal byte offset in colour_convert_crop but
  // leaves the vertical one.
  switch (code) {
    case 0:
    case 1:
      return 1;
    case 2:
    case 3:
    case 4:
      return 2;
    case 6:
    case 8:
    case 10:
      return 3;
    case 5:
    case 7:
    case 9:
    case 11:
      return 4;
    default:
      return 0;
  }
}

// Centres a picture-sized window in a larger source. Without a window argument it edits the job
// itself, moving src and shrinking src_width and src_height; a second call then finds no excess
// and changes nothing. A source smaller than the picture keeps its own size and a zero offset.
void colour_convert_crop(colour_convert_job* job, crop_window* window, int code) {
  const int bpp = crop_bytes_per_pixel(code);
  int ox = job->src_width > job->width ? (job->src_width - job->width) >> 1 : 0;
  int oy = job->src_height > job->height ? (job->src_height - job->height) >> 1 : 0;
  // Offsets are rounded up to even so that the crop starts on a whole chroma sample or a whole
  // four-byte pair. A source 6 pixels too wide gives 3, then 4, and 4 is still within the excess
  // of 6; an excess of 1 gives 0.
  ox = (ox + 1) & ~1;
  oy = (oy + 1) & ~1;
  const int w = std::min(job->src_width, job->width), h = std::min(job->src_height, job->height);
  const int xb = bpp * ox, yb = job->src_pitch * oy;
  // The planar converters ask for a window because they need the uncropped src_height afterwards
  // to find the chroma planes; moving job->src here would lose that position.
  if (window) {
    *window = {xb, yb, w, h};
    return;
  }
  job->src += ptrdiff_t(xb) + yb;
  job->src_width = w;
  job->src_height = h;
}

// Covers columns 16 to 71 and rows 16 to 40 of the luma plane, and the size test keeps that area
// inside the picture. Smaller pictures get no mark at all. Chroma is not written, and a null luma
// pointer is skipped, so this can stand in for a converter whatever the source layout is.
void draw_unsupported_mark(colour_convert_job* job) {
  if (job->width <= 72 || job->height <= 41) return;
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 56; ++c) {
      // Column 10 reads byte 1 and shifts right by 5, which is the third bit from the left in that
      // byte.
      const bool set = (unsupported_mark_bitmap[r][c >> 3] >> (7 - (c & 7))) & 1;
      const ptrdiff_t at = ptrdiff_t(16 + r) * job->stride + 16 + c;
      if (job->bit_depth <= 8) {
        if (job->dst_y) job->dst_y[at] = set ? 255 : 0;
      } else if (job->dst_y16) {
        // Full scale for the depth: 1023 at 10 bits. The index counts samples, so for 16-bit
        // planes the stride is in samples and not in bytes.
        job->dst_y16[at] = set ? uint16_t((1 << job->bit_depth) - 1) : 0;
      }
    }
}

// ---- planar copies ----
template <class L>
static void copy_plane(uint8_t* dst, int dst_stride, const uint8_t* src, int src_pitch, int w, int h) {
  // A negative width would turn into a huge size_t in the copy. A height of zero or less simply
  // skips the loop.
  if (w <= 0) return;
  for (int r = 0; r < h; ++r)
    L::copy(dst + ptrdiff_t(r) * dst_stride, src + ptrdiff_t(r) * src_pitch, size_t(w));
}

// Serves both planar codes, since their luma plane lies at the same place and only the chroma
// order differs. Depths other than 8 draw the mark in place of a copy.
template <int Code, class L>
static void convert_planar_luma(colour_convert_job* job) {
  if (job->bit_depth != 8) return draw_unsupported_mark(job);
  crop_window w;
  colour_convert_crop(job, &w, Code);
  copy_plane<L>(job->dst_y, job->stride, job->src + w.x_bytes + w.y_bytes, job->src_pitch, w.width, w.height);
}

// Expects the source as one block: the luma plane, then two chroma planes with half the pitch and
// half the rows. The code decides only which chroma plane comes first.
template <int Code, class L>
static void convert_planar_420(colour_convert_job* job) {
  if (job->bit_depth != 8) return draw_unsupported_mark(job);
  crop_window w;
  colour_convert_crop(job, &w, Code);
  copy_plane<L>(job->dst_y, job->stride, job->src + w.x_bytes + w.y_bytes, job->src_pitch, w.width, w.height);
  const int cpitch = job->src_pitch / 2;
  // The chroma planes start after the full source height, not the cropped one. The vertical offset
  // is divided by 4 because both the rows and the pitch are halved: with pitch 1920 and 4 rows
  // cropped, 7680 bytes of luma become 1920, which is 2 chroma rows of 960.
  const uint8_t* first =
      job->src + ptrdiff_t(job->src_height) * job->src_pitch + w.x_bytes / 2 + w.y_bytes / 4;
  // The crop offset is already part of first, so stepping over one whole chroma plane lands on the
  // same window in the second.
  const uint8_t* second = first + ptrdiff_t(job->src_height / 2) * cpitch;
  // YV12 stores V ahead of U; swapping the destinations lets both codes share the copies below.
  uint8_t* d1 = Code == cc_yv12 ? job->dst_v : job->dst_u;
  uint8_t* d2 = Code == cc_yv12 ? job->dst_u : job->dst_v;
  copy_plane<L>(d1, job->chroma_stride, first, cpitch, w.width / 2, w.height / 2);
  copy_plane<L>(d2, job->chroma_stride, second, cpitch, w.width / 2, w.height / 2);
  // The extra plane is optional and is copied only when both its source and destination are given,
  // with the luma pitch, stride and size.
  if (job->src_aux && job->dst_aux)
    copy_plane<L>(job->dst_aux, job->stride, job->src_aux, job->src_pitch, w.width, w.height);
}

template <class L>
static void convert_i444_444(colour_convert_job* job) {
  // A source larger than the picture converts its top-left picture-sized area only.
  const int w = std::min(job->src_width, job->width), h = std::min(job->src_height, job->height);
  // Taken from the source and not from the clipped h: the next plane begins after all source rows,
  // including those that are not copied.
  const ptrdiff_t plane_rows = job->src_height;
  if (job->bit_depth == 8) {
    const uint8_t* s = job->src;
    copy_plane<L>(job->dst_y, job->stride, s, job->src_pitch, w, h);
    s += plane_rows * job->src_pitch;
    copy_plane<L>(job->dst_u, job->chroma_stride, s, job->src_pitch, w, h);
    s += plane_rows * job->src_pitch;
    copy_plane<L>(job->dst_v, job->chroma_stride, s, job->src_pitch, w, h);
    return;
  }
  // On this path src_pitch counts 16-bit samples, because it is added to a uint16_t pointer,
  // whereas the 8-bit path above uses it as bytes. Samples are copied as stored, without scaling
  // to bit_depth.
  const uint16_t* s = reinterpret_cast<const uint16_t*>(job->src);
  uint16_t* planes[3] = {job->dst_y16, job->dst_u16, job->dst_v16};
  for (int p = 0; p < 3; ++p) {
    const int ds = p ? job->chroma_stride : job->stride;
    for (int r = 0; r < h; ++r)
      std::memcpy(planes[p] + ptrdiff_t(r) * ds, s + ptrdiff_t(r) * job->src_pitch, size_t(w) * 2);
    s += plane_rows * job->src_pitch;
  }
}

// 8-bit I422: the planes copied as they are (a larger source gives its top-left area, as I444).
template <class L>
static void convert_i422_422(colour_convert_job* job) {
  if (job->bit_depth != 8) return draw_unsupported_mark(job);
  const int w = std::min(job->src_width, job->width), h = std::min(job->src_height, job->height);
  // 4:2:2 chroma has half the width and half the pitch but every row, so the chroma copies below
  // keep h and halve only w.
  const int cpitch = job->src_pitch / 2;
  const uint8_t* s = job->src;
  copy_plane<L>(job->dst_y, job->stride, s, job->src_pitch, w, h);
  s += ptrdiff_t(job->src_height) * job->src_pitch;
  copy_plane<L>(job->dst_u, job->chroma_stride, s, cpitch, w / 2, h);
  s += ptrdiff_t(job->src_height) * cpitch;
  copy_plane<L>(job->dst_v, job->chroma_stride, s, cpitch, w / 2, h);
}

// ---- packed 4:2:2 bytes without a kernel ----
// Offsets of Y0, Y1, first chroma and second chroma bytes in a four-byte group.
template <int Code>
struct pair_layout {
  // For cc_uyvy this gives Y at 1 and 3, Cb at 0 and Cr at 2; for cc_yuy2 it gives Y at 0 and 2,
  // Cb at 1 and Cr at 3. cc_yvyu is cc_yuy2 with the two chroma positions exchanged.
  static constexpr int y0 = Code == cc_uyvy ? 1 : 0, y1 = y0 + 2;
  static constexpr int cb = Code == cc_yuy2 ? 1 : Code == cc_yvyu ? 3 : 0;
  static constexpr int cr = Code == cc_yuy2 ? 3 : Code == cc_yvyu ? 1 : 2;
};

// Picks the two luma bytes from each four-byte group and drops the chroma. The crop edits the job,
// so the loops below already see the clipped size and the moved source pointer.
template <int Code>
static void convert_pair_luma(colour_convert_job* job) {
  if (job->bit_depth != 8) return draw_unsupported_mark(job);
  colour_convert_crop(job, nullptr, Code);
  using L = pair_layout<Code>;
  // Rows are rounded down to an even count and pixels are taken in pairs: a 7 by 5 source writes 6
  // by 4, and the remaining column and row of the destination stay as they were.
  const int rows = (job->src_height / 2) * 2, pairs = job->src_width / 2;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = job->src + ptrdiff_t(r) * job->src_pitch;
    uint8_t* d = job->dst_y + ptrdiff_t(r) * job->stride;
    for (int j = 0; j < pairs; ++j) {
      d[2 * j] = s[4 * j + L::y0];
      d[2 * j + 1] = s[4 * j + L::y1];
    }
  }
}

template <int Code>
static void convert_pair_422(colour_convert_job* job) {
  // Centred like the 4:2:0 converters, so a larger source cannot overrun the planes.
  colour_convert_crop(job, nullptr, Code);
  using L = pair_layout<Code>;
  // Each group of four bytes yields two luma samples and one of each chroma, so an odd last column
  // is not converted. Unlike convert_pair_luma, this keeps an odd last row, because 4:2:2 does not
  // share chroma between rows.
  const int pairs = job->src_width / 2;
  for (int r = 0; r < job->src_height; ++r) {
    const uint8_t* s = job->src + ptrdiff_t(r) * job->src_pitch;
    if (job->bit_depth == 8) {
      uint8_t* y = job->dst_y + ptrdiff_t(r) * job->stride;
      uint8_t* u = job->dst_u + ptrdiff_t(r) * job->chroma_stride;
      uint8_t* v = job->dst_v + ptrdiff_t(r) * job->chroma_stride;
      for (int j = 0; j < pairs; ++j) {
        y[2 * j] = s[4 * j + L::y0];
        y[2 * j + 1] = s[4 * j + L::y1];
        u[j] = s[4 * j + L::cb];
        v[j] = s[4 * j + L::cr];
      }
    } else {
      uint16_t* y = job->dst_y16 + ptrdiff_t(r) * job->stride;
      uint16_t* u = job->dst_u16 + ptrdiff_t(r) * job->chroma_stride;
      uint16_t* v = job->dst_v16 + ptrdiff_t(r) * job->chroma_stride;
      for (int j = 0; j < pairs; ++j) {
        // Multiplying by 4 puts 8-bit samples on the 10-bit scale: 235 becomes 940 and 255 becomes
        // 1020.
        y[2 * j] = uint16_t(s[4 * j + L::y0] * 4);
        y[2 * j + 1] = uint16_t(s[4 * j + L::y1] * 4);
        u[j] = uint16_t(s[4 * j + L::cb] * 4);
        v[j] = uint16_t(s[4 * j + L::cr] * 4);
      }
    }
  }
}

// Sends the first three bytes of each pixel to the three planes in order, with no colour
// arithmetic. In the four-byte layout the last byte is ignored.
template <int Code>
static void split_packed444(colour_convert_job* job) {
  if (job->bit_depth != 8) return draw_unsupported_mark(job);
  colour_convert_crop(job, nullptr, Code);
  const int bpp = Code == cc_packed444_3 ? 3 : 4;
  for (int r = 0; r < job->src_height; ++r) {
    const uint8_t* s = job->src + ptrdiff_t(r) * job->src_pitch;
    // One offset serves all three planes, so the U and V planes must be laid out with the luma
    // stride and full width; chroma_stride is not used here.
    const ptrdiff_t o = ptrdiff_t(r) * job->stride;
    for (int x = 0; x < job->src_width; ++x) {
      job->dst_y[o + x] = s[bpp * x];
      job->dst_u[o + x] = s[bpp * x + 1];
      job->dst_v[o + x] = s[bpp * x + 2];
    }
  }
}

// ---- kernel-backed converters ----
template <class L>
static void run_packed(int member, const colour_convert_job* job, uint8_t* y, uint8_t* u, uint8_t* v) {
  // The kernel receives the planes in the order of the parameters, which is how convert_packed_420
  // exchanges U and V without a kernel of its own. Only job->stride is passed on; the chroma
  // stride is not.
  uint8_t* const planes[3] = {y, u, v};
  if constexpr (L::streaming) {
    // Aligned scratch on the heap: wide pictures would not fit a stack area.
    std::vector<uint8_t> scratch(packed_scratch_size(member, job->src_width) + 16);
    // Moves up to the next 16-byte boundary: an address ending in 8 moves by 8, and one already
    // aligned moves by 0 thanks to the outer mask. The move is at most 15 bytes, which the 16
    // extra bytes of the vector cover.
    uint8_t* aligned = scratch.data() + ((16 - (reinterpret_cast<uintptr_t>(scratch.data()) & 15)) & 15);
    L::packed().stream[member](job->src, job->src_pitch, job->stride, planes, job->src_width, job->src_height,
                               aligned);
  } else {
    L::packed().plain[member](job->src, job->src_pitch, job->stride, planes, job->src_width, job->src_height);
  }
}

// Runs the packed kernels for 4:2:0 from 8-bit jobs and hands deeper ones to convert_packed_deep,
// except YVYU, which has no deep path and gets the mark. The last argument there chooses the
// target: false here, true from convert_vuya_422.
template <int Code, class L>
static void convert_packed_420(colour_convert_job* job) {
  if (job->bit_depth != 8) {
    if (Code == cc_yvyu) return draw_unsupported_mark(job);
    return convert_packed_deep(job, Code, false);
  }
  colour_convert_crop(job, nullptr, Code);
  const int base = Code == cc_uyvy   ? pk_uyvy_i420_frame
                   : Code == cc_vuya ? pk_vuya_i420_frame
                                     : pk_yuy2_i420_frame;
  // Relies on the order of the member numbers: the entry for non-progressive pictures must
  // directly follow its _frame entry.
  const int member = base + (job->progressive ? 0 : 1);
  // YVYU runs the YUY2 kernel with the chroma destinations exchanged, since the two layouts differ
  // only in which chroma byte comes first.
  if (Code == cc_yvyu)
    run_packed<L>(member, job, job->dst_y, job->dst_v, job->dst_u);
  else
    run_packed<L>(member, job, job->dst_y, job->dst_u, job->dst_v);
}

// Has a single member for both progressive and interlaced pictures, because 4:2:2 keeps chroma for
// every row and combines none vertically.
template <class L>
static void convert_vuya_422(colour_convert_job* job) {
  if (job->bit_depth != 8) return convert_packed_deep(job, cc_vuya, true);
  colour_convert_crop(job, nullptr, cc_vuya);
  run_packed<L>(pk_vuya_i422, job, job->dst_y, job->dst_u, job->dst_v);
}

// Counterpart of run_packed for the RGB kernels, always with the planes in Y, U, V order. The
// scratch size depends on the member as well as the width, so it must be asked for with the same
// member that is then run.
template <class L>
static void run_rgb(int member, const colour_convert_job* job) {
  uint8_t* const planes[3] = {job->dst_y, job->dst_u, job->dst_v};
  if constexpr (L::streaming) {
    std::vector<uint8_t> scratch(rgb_scratch_size(member, job->src_width) + 16);
    uint8_t* aligned = scratch.data() + ((16 - (reinterpret_cast<uintptr_t>(scratch.data()) & 15)) & 15);
    L::rgb().stream[member](job->src, job->src_pitch, job->stride, planes, job->src_width, job->src_height,
                            aligned);
  } else {
    L::rgb().plain[member](job->src, job->src_pitch, job->stride, planes, job->src_width, job->src_height);
  }
}

// First member number of a source layout's group: the base is progressive 4:2:0, base + 1 is
// non-progressive 4:2:0 and base + 2 is 4:2:2. A code that matches none of the tests falls to the
// R24C group, so only the four RGB codes may be passed.
static constexpr int rgb_base(int code) {
  return code == cc_bgr4   ? rk_bgr4_i420_frame
         : code == cc_r32c ? rk_r32c_i420_frame
         : code == cc_bgr3 ? rk_bgr3_i420_frame
                           : rk_r24c_i420_frame;
}

// Above 8 bits only cc_bgr4 has a converter; the other three layouts draw the mark. has_deep_path
// has to agree with this choice.
template <int Code, class L>
static void convert_rgb_420(colour_convert_job* job) {
  if (job->bit_depth != 8) {
    if (Code == cc_bgr4) return convert_bgr4_deep(job, false);
    return draw_unsupported_mark(job);
  }
  colour_convert_crop(job, nullptr, Code);
  run_rgb<L>(rgb_base(Code) + (job->progressive ? 0 : 1), job);
}

// 4:2:2 ignores job->progressive and uses the third member of the layout's group.
template <int Code, class L>
static void convert_rgb_422(colour_convert_job* job) {
  if (job->bit_depth != 8) {
    if (Code == cc_bgr4) return convert_bgr4_deep(job, true);
    return draw_unsupported_mark(job);
  }
  colour_convert_crop(job, nullptr, Code);
  run_rgb<L>(rgb_base(Code) + 2, job);
}

// ---- the table ----
#define MARK draw_unsupported_mark
// Cells are found by position alone: each target is a row of 19 entries in code order, so a new
// code needs an entry in every row or all later cells shift. MARK stands for a known layout that
// cannot reach the target, while the null at the end of each row means there is no converter to
// call.
template <class L>
static colour_convert_table make_table(const char* name) {
  return {name,
          {
              // target 0: luma only
              convert_planar_luma<0, L>,
              convert_planar_luma<1, L>,
              convert_pair_luma<2>,
              convert_pair_luma<3>,
              convert_pair_luma<4>,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              convert_v210_luma,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              nullptr,
              // target 1: 4:2:0
              convert_planar_420<0, L>,
              convert_planar_420<1, L>,
              convert_packed_420<2, L>,
              convert_packed_420<3, L>,
              convert_packed_420<4, L>,
              convert_packed_420<5, L>,
              MARK,
              MARK,
              convert_rgb_420<8, L>,
              convert_rgb_420<9, L>,
              convert_rgb_420<10, L>,
              convert_rgb_420<11, L>,
              convert_v210_420,
              convert_i420_10be_420,
              convert_float_at<cc_y32f, ct_420>,
              convert_float_at<cc_b32f, ct_420>,
              MARK,
              MARK,
              nullptr,
              // target 2: 4:2:2
              MARK,
              MARK,
              convert_pair_422<2>,
              convert_pair_422<3>,
              convert_pair_422<4>,
              convert_vuya_422<L>,
              MARK,
              MARK,
              convert_rgb_422<8, L>,
              convert_rgb_422<9, L>,
              convert_rgb_422<10, L>,
              convert_rgb_422<11, L>,
              convert_v210_422,
              MARK,
              convert_float_at<cc_y32f, ct_422>,
              convert_float_at<cc_b32f, ct_422>,
              convert_i422_422<L>,
              MARK,
              nullptr,
              // target 3: 4:4:4
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              convert_float_at<cc_y32f, ct_444>,
              convert_float_at<cc_b32f, ct_444>,
              MARK,
              convert_i444_444<L>,
              nullptr,
              // target 4: plain split of three-component pixels
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              split_packed444<6>,
              split_packed444<7>,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              MARK,
              nullptr,
          },
          &L::preview()};
}
#undef MARK

// make_table is an ordinary function, so these tables may be filled at run-time start-up. A static
// initialiser in another source file should not convert through them.
static const colour_convert_table k_portable = make_table<level_portable>("portable");
static const colour_convert_table k_vector = make_table<level_vector>("vector");
static const colour_convert_table k_streaming = make_table<level_streaming>("streaming");
static constinit const colour_convert_table* const k_tables[3] = {&k_portable, &k_vector, &k_streaming};
// Runs parallel to k_tables: entry i holds the flags that table i needs, so both arrays must keep
// the same order. The portable table needs none.
static constexpr uint32_t k_needs[3] = {0, codec::avc_cpu::mmx, codec::avc_cpu::sse};

const colour_convert_table& colour_select_table(uint32_t flags) {
  return *codec::pick(k_tables, k_needs, flags);
}
const colour_convert_table* const* colour_tables() { return k_tables; }

// Points to the streaming table until colour_select_kernels runs, so that call belongs before the
// first conversion. A whole table is swapped through one atomic pointer, and dispatch loads it
// once, so a conversion already under way keeps the table it started with.
static std::atomic<const colour_convert_table*> current_table{&k_streaming};

void colour_select_kernels(uint32_t flags) { current_table.store(&colour_select_table(flags)); }
// Chooses by the flags of the processor it runs on; the overload above takes flags from the caller
// and so can force a lower level.
void colour_select_kernels() {
  colour_select_kernels(codec::avc_cpu::decode(codec::cpu_this_processor()).flags);
}

// Out-of-range codes and targets give null, including the -1 that colour_code_from_fourcc returns
// for an unknown format. Code 5 with target 2 reads cell 2 * 19 + 5 = 43.
colour_converter colour_converter_at(const colour_convert_table& table, int code, int target) {
  if (code < 0 || code >= colour_code_count || target < 0 || target >= colour_target_count) return nullptr;
  return table.cell[target * colour_code_count + code];
}
colour_converter colour_converter_at(int code, int target) {
  return colour_converter_at(*current_table.load(), code, target);
}

// Converters with a path above 8 bits (the same cells at every level).
static bool has_deep_path(int code, int target) {
  using P = level_portable;
  // Looks in the portable table even when another one is in use: converters templated on a level
  // have a different address in each table, so comparing against one fixed level is enough.
  const colour_converter c = colour_converter_at(k_portable, code, target);
  // A converter that gains a path above 8 bits must be added to this list. Otherwise dispatch
  // still runs it but returns -1, and the caller takes a finished picture for a refused one.
  return c == convert_pair_422<2> || c == convert_pair_422<3> || c == convert_pair_422<4> ||
         c == convert_i444_444<P> || c == convert_rgb_420<9, P> || c == convert_rgb_422<9, P> ||
         c == convert_v210_luma || c == convert_v210_420 || c == convert_v210_422 ||
         c == convert_i420_10be_420 || c == convert_packed_420<2, P> || c == convert_packed_420<4, P> ||
         c == convert_packed_420<5, P> || c == convert_vuya_422<P> ||
         c == convert_float_at<cc_y32f, ct_420> || c == convert_float_at<cc_b32f, ct_420> ||
         c == convert_float_at<cc_y32f, ct_422> || c == convert_float_at<cc_b32f, ct_422> ||
         c == convert_float_at<cc_y32f, ct_444> || c == convert_float_at<cc_b32f, ct_444>;
}

// Returns 0 when there is no converter for the pair, 1 when the job is done and -1 when the format
// or depth is unsupported.
int colour_convert_dispatch(const colour_convert_table& table, colour_convert_job* job, int code,
                            int target) {
  colour_converter c = colour_converter_at(table, code, target);
  if (!c) return 0;
  // A null source counts as success and leaves the picture untouched. The test follows the lookup,
  // so an unknown pair still returns 0 even without a source.
  if (!job->src) return 1;
  c(job);
  // The mark is not a conversion: tell the caller so the picture can be refused.
  if (c == draw_unsupported_mark || (job->bit_depth > 8 && !has_deep_path(code, target))) return -1;
  return 1;
}

int colour_convert_dispatch(colour_convert_job* job, int code, int target) {
  return colour_convert_dispatch(*current_table.load(), job, code, target);
}

// Maps a FourCC to a table code, or -1 when it is not listed. Some codes have two names, such as
// YUY2 and YUYV, while 3, 6, 7 and 13 have none and must be passed as numbers. H264 gives 18, the
// null cell of every row, so dispatch returns 0 for it.
int colour_code_from_fourcc(uint32_t f) {
  auto cc = [](const char* s) {
    // Packs the first character into the lowest byte, so YV12 becomes 0x32315659. The uint8_t
    // casts stop a negative char from spreading its sign into the upper bytes.
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
  };
  static const struct {
    const char* s;
    int code;
  } map[] = {{"YV12", 0},  {"I420", 1},  {"YUY2", 2},  {"YUYV", 2},  {"UYVY", 4},  {"VUYA", 5},
             {"BGR3", 8},  {"BGR4", 9},  {"BGRA", 9},  {"R24C", 10}, {"R32C", 11}, {"v210", 12},
             {"Y32F", 14}, {"B32F", 15}, {"I422", 16}, {"I444", 17}, {"H264", 18}};
  // The comparison is exact and case-sensitive: v210 matches only in lower case.
  for (const auto& m : map)
    if (cc(m.s) == f) return m.code;
  return -1;
}

}  // namespace avc
