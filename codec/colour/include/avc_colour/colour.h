// Input colour conversion of the AVC encoder: format codes, conversion targets, the
// conversion job, the converter tables by level, and the packed YUV, RGB and preview kernels.
// The MPEG-4 engine links its own copy for its packed YUV input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avc_kernels/copy.h"

namespace avc {

// Input layouts (colour_code) and conversion targets (colour_target).
enum colour_code : int {
  cc_yv12 = 0,
  cc_i420 = 1,
  cc_yuy2 = 2,
  cc_yvyu = 3,
  cc_uyvy = 4,
  cc_vuya = 5,
  cc_packed444_3 = 6,
  cc_packed444_4 = 7,
  cc_bgr3 = 8,
  cc_bgr4 = 9,
  cc_r24c = 10,
  cc_r32c = 11,
  cc_v210 = 12,
  cc_i420_10be = 13,
  cc_y32f = 14,
  cc_b32f = 15,
  cc_i422 = 16,
  cc_i444 = 17,
  cc_h264 = 18,
  colour_code_count = 19
};
enum colour_target : int {
  ct_luma = 0,
  ct_420 = 1,
  ct_422 = 2,
  ct_444 = 3,
  ct_split = 4,
  colour_target_count = 5
};

// Maps a FourCC (first character in the low byte) to its code; -1 when not accepted.
int colour_code_from_fourcc(uint32_t fourcc);

struct colour_convert_job {
  uint8_t* dst_y;
  uint8_t* dst_u;
  uint8_t* dst_v;
  uint8_t* dst_aux;
  const uint8_t* src;
  const uint8_t* src_aux;
  uint16_t* dst_y16;
  uint16_t* dst_u16;
  uint16_t* dst_v16;
  int32_t width;
  int32_t height;
  int32_t stride;
  int32_t chroma_stride;
  int32_t src_width;
  int32_t src_height;
  int32_t src_pitch;
  int32_t progressive;
  int32_t bit_depth;
  int32_t chroma_bit_depth;
};

using colour_converter = void (*)(colour_convert_job* job);

struct crop_window {
  int32_t x_bytes;
  int32_t y_bytes;
  int32_t width;
  int32_t height;
};

// The converters of one level, cells [target x 19 + code]; an empty cell holds null.
struct preview_converters;
struct colour_convert_table {
  const char* name;
  colour_converter cell[int(colour_target_count) * int(colour_code_count)];
  const preview_converters* preview;  // the preview converters of the same level
};
// The table for a masked flag word of the AVC engine: the portable kernels, preview converters
// and runtime copy; with MMX (0x20) allowed the vector kernels and preview converters and the
// 64-byte-block copy; with SSE (0x2000) also the streaming kernels and the 128-byte-block copy.
// Every level gives the same pictures.
const colour_convert_table& colour_select_table(uint32_t flags);
// The three tables: portable, vector, streaming (for tests and the checker).
const colour_convert_table* const* colour_tables();

// The process-wide table, for callers without an encoder instance: the streaming one until set.
void colour_select_kernels(uint32_t flags);
void colour_select_kernels();  // the running processor, every level allowed
// The converter of a cell; null for an empty cell or an out-of-range code or target.
colour_converter colour_converter_at(const colour_convert_table& table, int code, int target);
colour_converter colour_converter_at(int code, int target);
// Results: 1 converted (or no source: nothing to do), 0 the code/target is out of range or the
// cell is empty, -1 the combination is not supported (the picture was stamped with the mark).
int colour_convert_dispatch(const colour_convert_table& table, colour_convert_job* job, int code, int target);
int colour_convert_dispatch(colour_convert_job* job, int code, int target);

void colour_convert_crop(colour_convert_job* job, crop_window* window, int code);
void draw_unsupported_mark(colour_convert_job* job);
extern const uint8_t unsupported_mark_bitmap[25][7];

// ---------------------------------------------------------------------------------
// Packed YUV to planar kernels. planes = Y, Cb, Cr; chroma stride = luma stride >> 1.
// The streaming members take a 16-byte aligned scratch area of 4 x W + 128 bytes
// (8 x W + 128 for VUYA 4:2:0) and give byte-identical planes.
using packed_kernel_fn = void (*)(const uint8_t* src, int pitch, int stride, uint8_t* const planes[3],
                                  int width, int height);
using packed_kernel_nt_fn = void (*)(const uint8_t* src, int pitch, int stride, uint8_t* const planes[3],
                                     int width, int height, uint8_t* scratch);

enum packed_member : int {
  pk_yuy2_i420_frame,
  pk_yuy2_i420_field,
  pk_yuy2_i422,
  pk_uyvy_i420_frame,
  pk_uyvy_i420_field,
  pk_uyvy_i422,
  pk_vuya_i420_frame,
  pk_vuya_i420_field,
  pk_vuya_i422,
  packed_member_count
};

// One set per implementation: portable reference, the vector set and the streaming set.
struct packed_kernels {
  const char* name;
  packed_kernel_fn plain[packed_member_count];      // null in the streaming set
  packed_kernel_nt_fn stream[packed_member_count];  // null in the plain sets
};
const packed_kernels& packed_kernels_portable();
const packed_kernels& packed_kernels_sse2();
const packed_kernels& packed_kernels_sse2_nt();
// Scratch bytes a streaming member needs for a width.
size_t packed_scratch_size(int member, int width);

// ---------------------------------------------------------------------------------
// RGB to planar YUV kernels, same shapes as the packed YUV ones. "BGR4"/"BGR3" give studio
// range (BT.601, luma 16..235), "R32C"/"R24C" keep the range (luma 0..255).
enum rgb_member : int {
  rk_bgr4_i420_frame,
  rk_bgr4_i420_field,
  rk_bgr4_i422,
  rk_r32c_i420_frame,
  rk_r32c_i420_field,
  rk_r32c_i422,
  rk_bgr3_i420_frame,
  rk_bgr3_i420_field,
  rk_bgr3_i422,
  rk_r24c_i420_frame,
  rk_r24c_i420_field,
  rk_r24c_i422,
  rgb_member_count
};
struct rgb_kernels {
  const char* name;
  packed_kernel_fn plain[rgb_member_count];      // null in the streaming set
  packed_kernel_nt_fn stream[rgb_member_count];  // null in the plain sets
};
const rgb_kernels& rgb_kernels_portable();
const rgb_kernels& rgb_kernels_sse2();
const rgb_kernels& rgb_kernels_sse2_nt();
// Scratch bytes a streaming member needs: 8 x W + 128 (4:2:0) or 4 x W + 128 (4:2:2) for 32-bit
// sources, 6 x W + 128 or 3 x W + 112 for 24-bit ones.
size_t rgb_scratch_size(int member, int width);

// ---------------------------------------------------------------------------------
// Preview converters: planar Y, Cb, Cr (luma stride sy, chroma stride sy >> 1) to a packed
// picture at dst with a signed pitch. 4:2:0 converts 2 x (height >> 1) rows.
using preview_fn = void (*)(uint8_t* dst, int pitch, int sy, const uint8_t* const planes[3], int width,
                            int height);
enum preview_member : int {
  pv_i420_to_bgra,
  pv_i422_to_bgra,
  pv_i420_to_bgr24,
  pv_i422_to_bgr24,
  pv_i420_to_yuy2,
  pv_i422_to_yuy2,
  pv_i420_to_uyvy,
  pv_i422_to_uyvy,
  preview_member_count
};
struct preview_converters {
  const char* name;
  preview_fn fn[preview_member_count];
};
const preview_converters& preview_converters_portable();
const preview_converters& preview_converters_sse2();
// The converter for a host FourCC ("BGRA"/"BGR4", "BGR3", "YUY2"/"YUYV", "UYVY") and chroma
// format (4:2:0 when c420) in a set; null for any other layout. Without a set: the SSE2 one.
preview_fn preview_converter_for(const preview_converters& set, uint32_t fourcc, bool c420);
preview_fn preview_converter_for(uint32_t fourcc, bool c420);

}  // namespace avc
