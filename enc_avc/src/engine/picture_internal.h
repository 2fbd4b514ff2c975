// The picture encoder's parts (picture*.cpp) as they call each other; the engine's other
// components use engine_internal.h alone.

#pragma once

#include "engine_internal.h"

namespace avc {

// ---- access-unit writing (picture_headers.cpp) ----

// Makes room for `need` more bytes in a writer, keeping what it holds; false, with the writer as
// it was, when the larger buffer cannot be had.
bool ensure_room(bit_writer* w, size_t need);
// The same for a writer of the picture, which fails for want of memory without it.
bool picture_room(avc_picture_encoder* pe, bit_writer* w, size_t need);
void pad_zero_bytes(avc_picture_encoder* pe, bit_writer* w, size_t total);
void write_nal(avc_picture_encoder* pe, const bit_writer* rbsp, int ref_idc, int type,
               size_t min_payload = 0);
void write_au_headers(avc_picture_encoder* pe, const avc_picture_entry* e);

// ---- rows (picture_rows.cpp) ----

avc_mb_info* pair_mb(avc_picture_encoder* pe, int pair, int k);
int pair_first_raster(const avc_picture_encoder* pe, int pair);
void slice_run_rows(avc_slice_context* sl);
void slice_write_pairs(avc_slice_context* sl);

// ---- slices (picture_slices.cpp) ----

void encode_slices(avc_picture_encoder* pe, int qp);

// ---- deblocking (picture_deblock.cpp) ----

void deblock_strength_range(avc_slice_context* sl, int k0, int k1);
void deblock_luma_range(avc_slice_context* sl, int k0, int k1);
void deblock_chroma_range(avc_slice_context* sl, int k0, int k1);
void deblock_pass(avc_picture_encoder* pe);

// ---- rows finished for the pictures in flight (picture_seal.cpp) ----

void slice_seal_row(avc_slice_context* sl, const avc_row_record* r);

// ---- references (picture_refs.cpp) ----

void set_references(avc_picture_encoder* pe, const avc_picture_entry* e, const avc_dpb* dpb);
void reference_halfpel_planes(avc_picture_encoder* pe, const avc_picture_entry* e, const avc_dpb* dpb);
void set_references_mbaff(avc_picture_encoder* pe, const avc_picture_entry* e, avc_dpb* dpb,
                          bool pairs = false);
void mbaff_references(avc_picture_encoder* pe, const avc_picture_entry* e, avc_dpb* dpb, int frame);

}  // namespace avc
