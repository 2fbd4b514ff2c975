// Quantisation tables from the scaling lists, rounding offsets, and the scaling-matrix and
// quantiser-offset text files.
#pragma once

#include <cstdint>

#include "avc_control/engine_settings.h"

// The sequence's scaling lists in raster order.
struct avc_scaling_state {
  int use_matrix;
  int present[8];
  int use_default[8];
  uint16_t list4x4[6][16];  // intra Y, Cb, Cr; inter Y, Cb, Cr
  uint16_t list8x8[2][64];  // intra Y, inter Y
};

struct avc_quant_tables {
  // 4x4: intra Y, Cb, Cr, inter Y, Cb, Cr; 8x8: intra Y, inter Y. Per QP remainder.
  int32_t fwd4x4[6][6][16];
  int32_t deq4x4[6][6][16];
  int32_t fwd8x8[2][6][64];
  int32_t deq8x8[2][6][64];
  // Rounding offsets per shift index 0..12: 4x4 per component (Y, Cb, Cr) and table (intra in I
  // pictures, intra in other pictures, inter, inter with the lower ceiling); 8x8 luma likewise.
  int32_t round4x4[3][4][13][16];
  int32_t round8x8[4][13][64];
  int offsets_from_file;
};

// H.264 default lists (Tables 7-3, 7-4) in raster order.
extern const uint16_t default_4x4_intra[16], default_4x4_inter[16];
extern const uint16_t default_8x8_intra[64], default_8x8_inter[64];
extern const int zigzag_4x4[16], zigzag_8x8[64];

avc_quant_tables* quant_tables_create();
void quant_tables_free(avc_quant_tables* t);
void scaling_state_from_settings(avc_scaling_state* st, const avc_engine_settings* s);
// Fixed lists of the intra-class types 18 and 19; returns the video type.
int quant_intra_lists(avc_scaling_state* st, const avc_engine_settings* s);
// with_8x8: the picture parameters enable the 8x8 transform.
void quant_build_tables(avc_quant_tables* t, avc_scaling_state* st, int with_8x8,
                        const avc_engine_settings* s);
void quant_build_offsets(avc_quant_tables* t, const avc_engine_settings* s);

// 0 read (or nothing to do), -1 refused; a refused file changes nothing.
int scaling_matrix_file_read(const char* name, avc_scaling_state* st);
int quant_offsets_file_read(const char* name, avc_quant_tables* t);
long text_file_size(const char* name);
