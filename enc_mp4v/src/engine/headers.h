// Header writers.
#pragma once

#include "engine.h"

void m4_write_vos_header(m4_bit_writer* w, const m4_engine* e);
void m4_write_vo_header(m4_bit_writer* w);
void m4_write_video_object(m4_bit_writer* w);
void m4_write_vol_header(m4_bit_writer* w, const m4_engine* e);
void m4_write_user_data(m4_bit_writer* w);
// GOV header with the time code of `tick` (ticks of the time resolution).
void m4_write_gov_header(m4_bit_writer* w, const m4_engine* e, int64_t tick);
// type 0 I, 1 P, 2 B; seconds = modulo_time_base count.
void m4_write_vop_header(m4_bit_writer* w, const m4_engine* e, int type, int64_t tick, int seconds, int qp,
                         bool coded, int rounding, int f_code);
int m4_mb_number_bits(int mb_count);
void m4_write_video_packet_header(m4_bit_writer* w, const m4_engine* e, int type, int f_code, int mb_number,
                                  int qp);
void m4_write_h263_picture_header(m4_bit_writer* w, const m4_engine* e, int type, int temporal_ref, int qp,
                                  int rounding);
// GOB header, or the Annex K slice header (first macroblock mb_index).
void m4_write_gob_header(m4_bit_writer* w, const m4_engine* e, int gob_number, int mb_index, int qp,
                         int type);
int m4_h263_level(const m4_engine* e);
void m4_write_d263_info(m4_bit_writer* w, const m4_engine* e);
// Macroblock stuffing codes after the last macroblock; returns the bits written.
int m4_write_mb_stuffing(m4_bit_writer* w, int bits, bool intra);
