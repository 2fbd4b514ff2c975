// Command-line harness of the AVC encoder engine: raw I420 in, H.264 elementary stream out,
// optionally the engine's reconstruction (through the encoder preview). Uses only the exported
// h264OutVideo* functions.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "h264_api.h"
#include "h264_session.h"

namespace {

struct field_desc {
  const char* name;
  size_t offset;
  bool is_double;
};
#define F(x) \
  { #x, offsetof(h264_settings, x), sizeof(((h264_settings*)nullptr)->x) == 8 }
const field_desc fields[] = {
    F(profile_id),
    F(level_id),
    F(idr_interval),
    F(reordering_delay),
    F(use_b_slices),
    F(interlace_mode),
    F(def_horizontal_size),
    F(def_vertical_size),
    F(frame_rate),
    F(num_reference_frames),
    F(search_range),
    F(rd_optimization),
    F(max_l0_active),
    F(max_l1_active),
    F(quant_pI),
    F(quant_pP),
    F(quant_pB),
    F(bit_rate_mode),
    F(bit_rate_buffer_size),
    F(bit_rate),
    F(max_bit_rate),
    F(inter_search_shape),
    F(entropy_coding_mode),
    F(use_hadamard_transform),
    F(sar_width),
    F(sar_height),
    F(video_format),
    F(video_full_range),
    F(num_units_in_tick),
    F(time_scale),
    F(vbv_buffer_fullness),
    F(vbv_buffer_fullness_trg),
    F(vbv_buffer_units),
    F(cpb_removal_delay),
    F(bit_rate_scale),
    F(cpb_size_scale),
    F(hrd_maintain),
    F(use_deblocking_filter),
    F(deblocking_alphaC0_offset),
    F(deblocking_beta_offset),
    F(adaptive_deblocking),
    F(video_type),
    F(video_pulldown_flag),
    F(stream_type),
    F(frame_mbs_mode),
    F(bit_depth_luma),
    F(bit_depth_chroma),
    F(chroma_format),
    F(vui_presentation),
    F(write_au_delimiters),
    F(write_seq_end_code),
    F(write_timestamps),
    F(timestamp_offset),
    F(drop_frame_timecode),
    F(write_single_sei_per_nalu),
    F(write_seq_par_set),
    F(write_pic_par_set),
    F(log2_max_poc),
    F(log2_max_frame_num),
    F(pic_order_cnt_type),
    F(pic_order_present_flag),
    F(fixed_frame_rate),
    F(frame_based_timing),
    F(vcsd_mode),
    F(vcsd_sensibility),
    F(slice_mode),
    F(slice_arg),
    F(b_slice_reference),
    F(b_slice_pyramid),
    F(cb_offset),
    F(cr_offset),
    F(me_subpel_mode),
    F(me_weighted_p_mode),
    F(me_weighted_b_mode),
    F(enable_fast_intra_decisions),
    F(enable_fast_inter_decisions),
    F(pic_ar_x),
    F(pic_ar_y),
    F(calc_quality),
    F(cpu_opt),
    F(num_threads),
    F(live_mode),
    F(buffering),
    F(min_quant),
    F(max_quant),
    F(max_slice_size),
    F(encoding_buffering),
    F(low_delay),
    F(air_mode),
    F(detach_thread),
    F(constrained_intra),
    F(min_idr_interval),
    F(adaptive_b_frames),
    F(idr_frequency),
    F(field_order),
    F(fixed_i_position),
    F(isolated_gops),
    F(fast_multi_ref_me),
    F(fast_sub_block_me),
    F(allow_out_of_pic_mvs),
    F(constrained_ref_list),
    F(enable_intra_big),
    F(enable_intra_8x8),
    F(enable_intra_4x4),
    F(enable_intra_pcm),
    F(enable_inter_big),
    F(enable_inter_8x8),
    F(enable_inter_4x4),
    F(enable_inter_pcm),
    F(fast_rd_optimization),
    F(quant_mode),
    F(grain_mode),
    F(grain_opt_strength),
    F(denoise_strength_y),
    F(denoise_strength_c),
    F(black_norm_level),
    F(seq_scaling_matrix_present_flag),
};
#undef F

void print_out(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stdout, format, ap);
  va_end(ap);
  if (format[0] && format[std::strlen(format) - 1] != '\n') std::fputc('\n', stdout);
}
void print_err(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}
void* lookup(const char* name) {
  if (!std::strcmp(name, "inf_printf")) return reinterpret_cast<void*>(&print_out);
  if (!std::strcmp(name, "err_printf") || !std::strcmp(name, "wrn_printf"))
    return reinterpret_cast<void*>(&print_err);
  return nullptr;
}

// Output stream writing into a file.
struct file_stream {
  BufferStream bs;
  FILE* f;
  std::vector<uint8_t> block;
  int64_t bytes = 0;
  int units = 0;
};
uint32_t fs_available(BufferStream*) { return 1u << 20; }
uint8_t* fs_reserve(BufferStream* bs, uint32_t n) {
  auto* s = static_cast<file_stream*>(bs->context);
  if (s->block.size() < n) s->block.resize(n);
  return s->block.data();
}
uint32_t fs_commit(BufferStream* bs, uint32_t n) {
  auto* s = static_cast<file_stream*>(bs->context);
  if (std::fwrite(s->block.data(), 1, n, s->f) != n) return 0;
  s->bytes += n;
  return n;
}
uint32_t fs_block_size(BufferStream*) { return 65536; }
int32_t fs_control(BufferStream* bs, uint32_t, uint32_t id, void*, uint32_t) {
  if (id == STREAM_CTRL_UNIT_COMPLETE) ++static_cast<file_stream*>(bs->context)->units;
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: avc_encode -i IN.yuv -w W -h H [-r NUM/DEN] [-n FRAMES] [-t VIDEO_TYPE] [--perf "
               "LEVEL] [--pal]\n"
               "                  -o OUT.264 [--recon REC.yuv] [FIELD=VALUE ...]\n");
  return 2;
}

bool set_field(h264_settings* s, const std::string& kv) {
  const size_t eq = kv.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = kv.substr(0, eq), value = kv.substr(eq + 1);
  for (const auto& f : fields)
    if (name == f.name) {
      char* end = nullptr;
      auto* base = reinterpret_cast<uint8_t*>(s) + f.offset;
      if (f.is_double) {
        double v = std::strtod(value.c_str(), &end);
        if (*end) return false;
        std::memcpy(base, &v, sizeof v);
      } else {
        long v = std::strtol(value.c_str(), &end, 0);
        if (*end) return false;
        int32_t i = int32_t(v);
        std::memcpy(base, &i, sizeof i);
      }
      return true;
    }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string in_name, out_name, recon_name;
  int w = 0, h = 0, frames = -1, type = 0, perf = -1, pal = 0;
  long rate_num = 30000, rate_den = 1001;
  std::vector<std::string> assignments;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "-i" && (v = next()))
      in_name = v;
    else if (a == "-o" && (v = next()))
      out_name = v;
    else if (a == "--recon" && (v = next()))
      recon_name = v;
    else if (a == "-w" && (v = next()))
      w = std::atoi(v);
    else if (a == "-h" && (v = next()))
      h = std::atoi(v);
    else if (a == "-n" && (v = next()))
      frames = std::atoi(v);
    else if (a == "-t" && (v = next()))
      type = std::atoi(v);
    else if (a == "--perf" && (v = next()))
      perf = std::atoi(v);
    else if (a == "--pal")
      pal = 1;
    else if (a == "-r" && (v = next())) {
      if (std::sscanf(v, "%ld/%ld", &rate_num, &rate_den) < 1 || rate_num <= 0) return usage();
      if (!std::strchr(v, '/')) rate_den = 1;
      if (rate_den <= 0) return usage();
    } else if (a.find('=') != std::string::npos)
      assignments.push_back(a);
    else
      return usage();
  }
  if (in_name.empty() || out_name.empty() || w <= 0 || h <= 0) return usage();

  h264_settings s;
  std::memset(&s, 0, sizeof s);
  if (!h264OutVideoDefaults(&s, type, pal)) {
    std::fprintf(stderr, "avc_encode: unknown video type %d\n", type);
    return 1;
  }
  if (perf >= 0) h264OutVideoPerformance(&s, 0, perf, 0);
  s.def_horizontal_size = w;
  s.def_vertical_size = h;
  s.frame_rate = double(rate_num) / double(rate_den);
  s.num_units_in_tick = int32_t(rate_den);
  s.time_scale = int32_t(2 * rate_num);
  for (const auto& kv : assignments)
    if (!set_field(&s, kv)) {
      std::fprintf(stderr, "avc_encode: cannot set %s\n", kv.c_str());
      return 2;
    }

  // The check reports what it refuses, corrects or ignores in the user's assignments.
  if (h264OutVideoChkSettings(lookup, &s, 0, 0) == 1) {
    std::fprintf(stderr, "avc_encode: the settings were refused\n");
    return 2;
  }

  FILE* in = std::fopen(in_name.c_str(), "rb");
  if (!in) {
    std::fprintf(stderr, "avc_encode: cannot open %s\n", in_name.c_str());
    return 1;
  }
  file_stream fs{};
  fs.f = std::fopen(out_name.c_str(), "wb");
  FILE* rec = recon_name.empty() ? nullptr : std::fopen(recon_name.c_str(), "wb");
  if (!fs.f || (!recon_name.empty() && !rec)) {
    std::fprintf(stderr, "avc_encode: cannot create the output files\n");
    return 1;
  }
  fs.bs.available = fs_available;
  fs.bs.reserve = fs_reserve;
  fs.bs.commit = fs_commit;
  fs.bs.block_size = fs_block_size;
  fs.bs.control = fs_control;
  fs.bs.context = &fs;

  void* enc = h264OutVideoNew(lookup, &s);
  if (!enc) return 1;
  int rc = 0;
  if (h264OutVideoInit(enc, &fs.bs, 0, nullptr)) {
    h264OutVideoFree(enc);
    return 1;
  }
  const size_t frame_bytes = size_t(w) * h + 2 * size_t(w / 2) * (h / 2);
  std::vector<uint8_t> pic(frame_bytes);
  const uint32_t i420 = uint32_t('I') | uint32_t('4') << 8 | uint32_t('2') << 16 | uint32_t('0') << 24;
  // One preview frame per picture: with B pictures the reconstructions arrive in coding order,
  // after later pictures were handed in; they are written in display order.
  struct pending_preview {
    std::vector<uint8_t> planes;
    preview_frame frame{};
  };
  std::deque<std::unique_ptr<pending_preview>> previews;
  auto write_ready = [&](bool all) {
    while (!previews.empty() && (previews.front()->frame.flags & 0x100)) {
      std::fwrite(previews.front()->planes.data(), 1, frame_bytes, rec);
      previews.pop_front();
    }
    if (all && !previews.empty()) {
      std::fprintf(stderr, "avc_encode: no reconstruction for %zu pictures\n", previews.size());
      rc = 1;
    }
  };
  for (int n = 0; frames < 0 || n < frames; ++n) {
    if (std::fread(pic.data(), 1, frame_bytes, in) != frame_bytes) break;
    void* opts[1] = {nullptr};
    if (rec) {
      auto p = std::make_unique<pending_preview>();
      p->planes.assign(frame_bytes, 0);
      preview_frame& pf = p->frame;
      pf.width = w;
      pf.height = h;
      pf.fourcc = i420;
      pf.plane[0] = p->planes.data();
      pf.plane[1] = p->planes.data() + size_t(w) * h;
      pf.plane[2] = pf.plane[1] + size_t(w / 2) * (h / 2);
      pf.pitch[0] = w;
      pf.pitch[1] = pf.pitch[2] = w / 2;
      opts[0] = &pf;
      previews.push_back(std::move(p));
    }
    if (h264OutVideoPutFrame(enc, pic.data(), w, w, h, i420, rec ? H264_FRAME_OPT_PREVIEW : 0,
                             rec ? opts : nullptr)) {
      rc = 1;
      break;
    }
    if (rec) write_ready(false);
  }
  if (h264OutVideoFlush(enc, rc) || h264OutVideoDone(enc, rc)) rc = 1;
  if (rec && rc == 0) write_ready(true);
  h264OutVideoFree(enc);
  std::fclose(in);
  if (std::fclose(fs.f)) rc = 1;
  if (rec) std::fclose(rec);
  return rc;
}
