// No setting is ignored in silence: every field of the public record, set on its own to another
// value, changes the coded stream or draws a message that names it, but for a short list of
// fields that by their nature change no byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "encode_support.h"
#include "h264_settings.h"

using namespace enc_test;

namespace {

struct PublicField {
  const char* name;
  size_t offset;
  char type;  // 'i' int32, 'd' double, 'b' byte
  int count;
};
#define EFFECT_TYPE_i32 'i'
#define EFFECT_TYPE_f64 'd'
#define EFFECT_TYPE_u8 'b'
#define EFFECT_FIELD(f, off, type, count, key, range, help) \
  PublicField{#f, (off), EFFECT_TYPE_##type, (count)},
#define EFFECT_GAP(m, off, bytes)
const PublicField public_fields[] = {H264_SETTINGS_FIELDS(EFFECT_FIELD, EFFECT_GAP)};
#undef EFFECT_FIELD
#undef EFFECT_GAP

// Fields whose values by their nature change no byte of the stream.
const char* const no_byte_fields[] = {
    "cpu_opt",             // kernel choice: every CPU level gives the same bytes
    "num_threads",         // every thread count gives the same bytes, rate control included
    "calc_quality",        // quality measures only (the reconstruction is compared elsewhere)
    "detach_thread",       // where the encoding runs
    "buffering",           // input queue depth of the host interface
    "encoding_buffering",  // output queue depth of the host interface
};

// The other values tried for a field, each element moved: zero to one and others to zero, one
// up, one down.
std::vector<h264_settings> variants(const h264_settings& base, const PublicField& f) {
  std::vector<h264_settings> out;
  for (int how = 0; how < 3; ++how) {
    h264_settings p = base;
    uint8_t* at = reinterpret_cast<uint8_t*>(&p) + f.offset;
    for (int i = 0; i < f.count; ++i) {
      if (f.type == 'i') {
        int32_t v;
        std::memcpy(&v, at + 4 * i, 4);
        v = how == 0 ? (v == 0 ? 1 : 0) : how == 1 ? v + 1 : v - 1;
        std::memcpy(at + 4 * i, &v, 4);
      } else if (f.type == 'd') {
        double v;
        std::memcpy(&v, at, 8);
        v = how == 0 ? 30 : how == 1 ? 50 : 24;
        std::memcpy(at, &v, 8);
      } else {
        at[i] = uint8_t(how == 0 ? 24 : how == 1 ? at[i] + 1 : at[i] - 1);
      }
    }
    out.push_back(p);
  }
  return out;
}

// A long-GOP base in which most tools are at work.
h264_settings effect_base() {
  h264_settings s = base_settings(64, 48, 5);
  s.idr_interval = 12;
  s.reordering_delay = 3;
  s.use_b_slices = 1;
  s.b_slice_reference = 1;
  s.num_reference_frames = 3;
  s.entropy_coding_mode = 1;
  s.bit_rate_mode = 2;
  s.hrd_maintain = 1;
  return s;
}

// Fields that act only together with others: the base is first brought where the field acts (the
// reference is coded from that), then the field is set.
struct Context {
  const char* field;
  void (*prepare)(h264_settings&);
  void (*change)(h264_settings&);
  frame_source source = moving_frame;
  int frames = 6;
};

void constant_quantisers(h264_settings& s) {
  s.bit_rate_mode = 1;
  s.hrd_maintain = 0;
}
void nothing(h264_settings&) {}
void finest_quantisers(h264_settings& s) {
  constant_quantisers(s);
  s.quant_pI = s.quant_pP = s.quant_pB = 0;
}
void ntsc_timing(h264_settings& s) {
  s.frame_rate = 30000.0 / 1001;
  s.time_scale = 27000000;
  s.num_units_in_tick = 900900;
}
void scaling_lists(h264_settings& s) {
  s.seq_scaling_matrix_present_flag = 1;
  for (int32_t& f : s.seq_scaling_list_present_flag) f = 1;
  std::memset(s.intra_y_4x4_scaling_list, 16, 6 * 16 + 2 * 64);
}
// Room for motion search and scene analysis: a larger picture at fixed quantisers.
void larger(h264_settings& s) {
  s.def_horizontal_size = 176;
  s.def_vertical_size = 144;
  constant_quantisers(s);
}
void cut_in_p(h264_settings& s) {
  larger(s);
  s.vcsd_mode = 0;
}
void short_gop(h264_settings& s) {
  s.idr_interval = 4;
  s.idr_frequency = 2;
  s.reordering_delay = 1;
  s.use_b_slices = 0;
}

const Context contexts[] = {
    {"level_id", nothing, [](h264_settings& s) { s.level_id = 51; }},
    {"quant_pI", constant_quantisers, [](h264_settings& s) { s.quant_pI = 20; }},
    {"quant_pP", constant_quantisers, [](h264_settings& s) { s.quant_pP = 20; }},
    {"quant_pB",
     [](h264_settings& s) {
       constant_quantisers(s);
       s.adaptive_b_frames = 0;  // B pictures whatever the content
       s.b_slice_reference = 0;  // reference B pictures take the P quantiser
     },
     [](h264_settings& s) { s.quant_pB = 20; }},
    {"idr_interval", nothing, [](h264_settings& s) { s.idr_interval = 4; }, moving_frame, 10},
    {"min_quant", nothing, [](h264_settings& s) { s.min_quant = 45; }},
    // A strength of one weighs a distortion by a thousandth: too little to turn a decision on a
    // few small pictures.
    {"grain_opt_strength", nothing, [](h264_settings& s) { s.grain_opt_strength = 100; }},
    {"bit_rate_buffer_size", nothing, [](h264_settings& s) { s.bit_rate_buffer_size /= 2; }},
    {"bit_rate_scale", [](h264_settings& s) { s.bit_rate = s.max_bit_rate = 1 << 22; },
     [](h264_settings& s) { s.bit_rate_scale = 7; }},
    {"video_pulldown_flag", ntsc_timing, [](h264_settings& s) { s.video_pulldown_flag = 1; }},
    {"drop_frame_timecode",
     [](h264_settings& s) {
       ntsc_timing(s);
       s.write_timestamps = 1;
       s.timestamp_offset = 1800;  // a minute in: the dropped frame numbers show
     },
     [](h264_settings& s) { s.drop_frame_timecode = 1; }},
    {"write_seq_par_set", short_gop,
     [](h264_settings& s) { s.write_seq_par_set = s.write_seq_par_set ? 0 : 1; }, moving_frame, 10},
    {"write_pic_par_set", short_gop,
     [](h264_settings& s) { s.write_pic_par_set = s.write_pic_par_set ? 0 : 1; }, moving_frame, 10},
    {"idr_frequency", short_gop, [](h264_settings& s) { s.idr_frequency = 1; }, moving_frame, 10},
    {"vcsd_mode", larger, [](h264_settings& s) { s.vcsd_mode = s.vcsd_mode ? 0 : 1; }, scenes_frame, 20},
    {"min_idr_interval",
     [](h264_settings& s) {
       larger(s);
       s.vcsd_mode = 1;
     },
     [](h264_settings& s) { s.min_idr_interval = 12; }, scenes_frame, 20},
    {"adaptive_b_frames", larger, [](h264_settings& s) { s.adaptive_b_frames = s.adaptive_b_frames ? 0 : 1; },
     scenes_frame, 20},
    // The picture aspect ratio gives the sample aspect ratio when none is set.
    {"pic_ar_x",
     [](h264_settings& s) {
       s.sar_width = s.sar_height = 0;
       s.pic_ar_x = 4;
       s.pic_ar_y = 3;
     },
     [](h264_settings& s) { s.pic_ar_x = 16; }},
    {"pic_ar_y",
     [](h264_settings& s) {
       s.sar_width = s.sar_height = 0;
       s.pic_ar_x = 4;
       s.pic_ar_y = 3;
     },
     [](h264_settings& s) { s.pic_ar_y = 9; }},
    {"max_slice_size",
     [](h264_settings& s) {
       constant_quantisers(s);
       s.quant_pI = s.quant_pP = s.quant_pB = 10;
       s.bit_rate = s.max_bit_rate = 64000;
     },
     [](h264_settings& s) { s.max_slice_size = 1; }},
    {"field_order",
     [](h264_settings& s) {
       s.interlace_mode = 1;
       s.frame_mbs_mode = 1;
       s.b_slice_reference = 0;
     },
     [](h264_settings& s) { s.field_order = s.field_order ? 0 : 1; }},
    {"fast_sub_block_me", larger, [](h264_settings& s) { s.fast_sub_block_me = s.fast_sub_block_me ? 0 : 1; },
     moving_frame},
    // The intra modes of P and B pictures: a cut without a new IDR picture.
    {"enable_inter_big", cut_in_p, [](h264_settings& s) { s.enable_inter_big = 0; }, scenes_frame, 12},
    {"enable_inter_8x8", cut_in_p, [](h264_settings& s) { s.enable_inter_8x8 = 0; }, scenes_frame, 12},
    {"enable_inter_4x4", cut_in_p, [](h264_settings& s) { s.enable_inter_4x4 = 0; }, scenes_frame, 12},
    {"black_norm_level", nothing, [](h264_settings& s) { s.black_norm_level = 40; }, extreme_frame},
    // Noise at QP 0 puts macroblocks over the bit limit: I_PCM or a coarser QP codes them.
    {"enable_intra_pcm", finest_quantisers,
     [](h264_settings& s) { s.enable_intra_pcm = !s.enable_intra_pcm; }, noise_frame},
    {"enable_inter_pcm", finest_quantisers,
     [](h264_settings& s) { s.enable_inter_pcm = !s.enable_inter_pcm; }, noise_frame},
    {"seq_scaling_list_present_flag", [](h264_settings& s) { s.seq_scaling_matrix_present_flag = 1; },
     [](h264_settings& s) {
       for (int32_t& f : s.seq_scaling_list_present_flag) f = 1;
       std::memset(s.intra_y_4x4_scaling_list, 24, 6 * 16 + 2 * 64);
     }},
    {"intra_y_4x4_scaling_list", scaling_lists, [](h264_settings& s) { s.intra_y_4x4_scaling_list[5] = 40; }},
    {"intra_cb_4x4_scaling_list", scaling_lists,
     [](h264_settings& s) { s.intra_cb_4x4_scaling_list[5] = 40; }},
    {"intra_cr_4x4_scaling_list", scaling_lists,
     [](h264_settings& s) { s.intra_cr_4x4_scaling_list[5] = 40; }},
    {"inter_y_4x4_scaling_list", scaling_lists, [](h264_settings& s) { s.inter_y_4x4_scaling_list[5] = 40; }},
    {"inter_cb_4x4_scaling_list", scaling_lists,
     [](h264_settings& s) { s.inter_cb_4x4_scaling_list[5] = 40; }},
    {"inter_cr_4x4_scaling_list", scaling_lists,
     [](h264_settings& s) { s.inter_cr_4x4_scaling_list[5] = 40; }},
    {"intra_y_8x8_scaling_list", scaling_lists, [](h264_settings& s) { s.intra_y_8x8_scaling_list[9] = 40; }},
    {"inter_y_8x8_scaling_list", scaling_lists, [](h264_settings& s) { s.inter_y_8x8_scaling_list[9] = 40; }},
};

}  // namespace

TEST(AvcSettingsEffect, EveryFieldChangesTheStreamOrIsNamed) {
  const h264_settings base = effect_base();
  encode_options o;
  o.frames = 6;
  o.preview = false;
  host_log.clear();
  const encoded reference = encode(base, o);
  ASSERT_TRUE(reference.ok) << reference.failure;
  std::string silent, listed;
  for (const PublicField& f : public_fields) {
    const Context* c = nullptr;
    for (const Context& k : contexts)
      if (std::string(k.field) == f.name) c = &k;
    if (c) {
      h264_settings before = base;
      c->prepare(before);
      h264_settings after = before;
      c->change(after);
      encode_options co = o;
      co.source = c->source;
      co.frames = c->frames;
      host_log.clear();
      const encoded r = encode(before, co);
      EXPECT_TRUE(r.ok) << f.name << ": " << r.failure;
      host_log.clear();
      const encoded e = encode(after, co);
      const bool named = host_log.mentions(std::string("'") + f.name + "'");
      if (!(e.ok && e.stream != r.stream) && !named) silent += std::string(" ") + f.name;
      continue;
    }
    const bool exempt = std::any_of(std::begin(no_byte_fields), std::end(no_byte_fields),
                                    [&](const char* n) { return std::string(n) == f.name; });
    bool shown = false;
    for (const h264_settings& v : variants(base, f)) {
      host_log.clear();
      const encoded e = encode(v, o);
      const bool named = host_log.mentions(std::string("'") + f.name + "'");
      if ((e.ok && e.stream != reference.stream) || named) shown = true;
    }
    if (!shown && !exempt) silent += std::string(" ") + f.name;
    if (shown && exempt) listed += std::string(" ") + f.name;
  }
  EXPECT_EQ(silent, "");
  EXPECT_EQ(listed, "") << "fields that do change the stream: take them off the list";
}
