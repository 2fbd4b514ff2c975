// m4v_encode: encodes a raw I420 file with the MPEG-4 engine through its exported functions.
//   m4v_encode -i IN.yuv -w W -h H [-r NUM/DEN] [-n FRAMES] [-t VIDEO_TYPE] [--perf LEVEL]
//              -o OUT.m4v [--recon REC.yuv] [FIELD=VALUE ...]
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mpeg4_encoder.h"

extern "C" int m4OutVideoGetRecon(m4_instance* inst, uint8_t* out);

namespace {

struct field {
  const char* name;
  size_t offset;
};
#define F(n) \
  { #n, offsetof(m4_settings, n) }
const field fields[] = {F(profile),
                        F(level),
                        F(video_type),
                        F(deinterlace_vop),
                        F(field_order),
                        F(alternate_vertical_scan),
                        F(quant_type),
                        F(qp_intra),
                        F(quality_index),
                        F(max_quant),
                        F(min_quant),
                        F(adaptive_quant),
                        F(qp_inter),
                        F(qp_bidir),
                        F(coding_mode),
                        F(pulldown_mode),
                        F(no_level_bitrate_limit),
                        F(target_bitrate),
                        F(rc_mode),
                        F(adaptive_b_vops),
                        F(b_vop_count),
                        F(scene_change_detection),
                        F(gop_length),
                        F(max_bitrate),
                        F(vbv_buffer_size),
                        F(write_vbv_params),
                        F(frame_rate_x100),
                        F(h263_mode),
                        F(resync_marker),
                        F(slice_count),
                        F(closed_gov),
                        F(vol_header_every_ivop),
                        F(user_data_after_vop),
                        F(par_mode),
                        F(par_x),
                        F(par_y),
                        F(gov_headers),
                        F(annex_d),
                        F(annex_i),
                        F(annex_j),
                        F(annex_k),
                        F(annex_t),
                        F(four_mv),
                        F(subpel_depth),
                        F(fixed_f_code),
                        F(rounding_control),
                        F(fast_bvop_search),
                        F(search_effort),
                        F(ac_prediction),
                        F(avi_b_vop_times),
                        F(calculate_psnr),
                        F(max_threads)};
#undef F

struct file_sink {
  BufferStream bs{};
  FILE* out = nullptr;
  std::vector<uint8_t> block;
  long pictures = 0;
  // With --recon: the reconstruction of every coded picture keyed by its presentation time,
  // written in display order at the end.
  m4_instance* enc = nullptr;
  size_t frame_bytes = 0;
  bool want_recon = false;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> recon;
};

int usage() {
  std::fprintf(
      stderr,
      "usage: m4v_encode -i IN.yuv -w W -h H [-r NUM/DEN] [-n FRAMES] [-t VIDEO_TYPE] [--perf LEVEL]\n"
      "                  -o OUT.m4v [--recon REC.yuv] [FIELD=VALUE ...]\n");
  return 2;
}

int print_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  return 0;
}

// The settings check gives its reasons on the trace channel: kept, and printed when the check fails.
std::vector<std::string> trace;

int keep_trace(void*, int, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  trace.emplace_back(buf);
  return 0;
}

void* lookup(const char* name) {
  if (!std::strcmp(name, "err_printf")) return reinterpret_cast<void*>(print_error);
  if (!std::strcmp(name, "dbg_printf")) return reinterpret_cast<void*>(keep_trace);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string in_path, out_path, recon_path;
  int w = 0, h = 0, frames = -1, video_type = 0, perf = -1;
  int rate_num = 0, rate_den = 1;
  std::vector<std::pair<std::string, std::string>> assignments;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "-i" && (v = next()))
      in_path = v;
    else if (a == "-o" && (v = next()))
      out_path = v;
    else if (a == "--recon" && (v = next()))
      recon_path = v;
    else if (a == "-w" && (v = next()))
      w = std::atoi(v);
    else if (a == "-h" && (v = next()))
      h = std::atoi(v);
    else if (a == "-n" && (v = next()))
      frames = std::atoi(v);
    else if (a == "-t" && (v = next()))
      video_type = std::atoi(v);
    else if (a == "--perf" && (v = next()))
      perf = std::atoi(v);
    else if (a == "-r" && (v = next())) {
      if (std::sscanf(v, "%d/%d", &rate_num, &rate_den) < 1) return usage();
      if (rate_den <= 0) rate_den = 1;
    } else if (a.find('=') != std::string::npos) {
      assignments.emplace_back(a.substr(0, a.find('=')), a.substr(a.find('=') + 1));
    } else {
      return usage();
    }
  }
  if (in_path.empty() || out_path.empty() || w <= 0 || h <= 0 || (w | h) & 1) return usage();

  m4_settings s;
  m4OutVideoDefaults(&s, video_type, 1);
  if (perf >= 0 && m4OutVideoPerformance(&s, 0, perf, 0) != 0) {
    std::fprintf(stderr, "m4v_encode: performance level %d is outside 0..15\n", perf);
    return 2;
  }
  s.width = w;
  s.height = h;
  if (rate_num > 0) s.frame_rate = static_cast<double>(rate_num) / rate_den;
  for (const auto& [name, value] : assignments) {
    const field* f = nullptr;
    for (const auto& c : fields)
      if (name == c.name) f = &c;
    if (name == "frame_rate") {
      s.frame_rate = std::atof(value.c_str());
      continue;
    }
    if (!f) {
      std::fprintf(stderr, "m4v_encode: unknown field %s\n", name.c_str());
      return 2;
    }
    const int32_t iv = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 0));
    std::memcpy(reinterpret_cast<uint8_t*>(&s) + f->offset, &iv, 4);
  }
  if (m4OutVideoChkSettings(lookup, &s) != 0) {
    std::fprintf(stderr, "m4v_encode: settings rejected\n");
    for (const auto& t : trace) std::fprintf(stderr, "  %s\n", t.c_str());
    return 1;
  }
  FILE* in = std::fopen(in_path.c_str(), "rb");
  if (!in) {
    std::fprintf(stderr, "m4v_encode: cannot open %s\n", in_path.c_str());
    return 1;
  }
  file_sink sink;
  sink.out = std::fopen(out_path.c_str(), "wb");
  FILE* recon = recon_path.empty() ? nullptr : std::fopen(recon_path.c_str(), "wb");
  if (!sink.out || (!recon_path.empty() && !recon)) {
    std::fprintf(stderr, "m4v_encode: cannot create output\n");
    return 1;
  }
  sink.bs.context = &sink;
  sink.bs.block_size = [](BufferStream*) -> uint32_t { return 65536; };
  sink.bs.reserve = [](BufferStream* b, uint32_t n) -> uint8_t* {
    auto* k = static_cast<file_sink*>(b->context);
    k->block.resize(n);
    return k->block.data();
  };
  sink.bs.commit = [](BufferStream* b, uint32_t n) -> uint32_t {
    auto* k = static_cast<file_sink*>(b->context);
    return static_cast<uint32_t>(std::fwrite(k->block.data(), 1, n, k->out));
  };
  sink.bs.control = [](BufferStream* b, uint32_t, uint32_t id, void* data, uint32_t size) -> int32_t {
    auto* k = static_cast<file_sink*>(b->context);
    if (id != STREAM_CTRL_UNIT_COMPLETE) return 0;
    k->pictures++;
    if (k->want_recon && data && size >= sizeof(access_unit_info)) {
      access_unit_info au;
      std::memcpy(&au, data, sizeof au);
      std::vector<uint8_t> rec(k->frame_bytes);
      if (m4OutVideoGetRecon(k->enc, rec.data()) == 0)
        k->recon.emplace_back(au.presentation_time, std::move(rec));
    }
    return 0;
  };

  m4_instance* enc = m4OutVideoNew(lookup, &s);
  if (!enc || m4OutVideoInit(enc, &sink.bs, 0, nullptr) != 0) {
    std::fprintf(stderr, "m4v_encode: cannot start the encoder\n");
    return 1;
  }
  const size_t frame_bytes = static_cast<size_t>(w) * h * 3 / 2;
  sink.enc = enc;
  sink.frame_bytes = frame_bytes;
  sink.want_recon = recon != nullptr;
  std::vector<uint8_t> pic(frame_bytes);
  m4_frame_times times{};
  void* opts[1] = {&times};
  const double fps = s.frame_rate;
  int n = 0;
  uint32_t fourcc;
  std::memcpy(&fourcc, "I420", 4);
  int rc = 0;
  while ((frames < 0 || n < frames) && std::fread(pic.data(), 1, frame_bytes, in) == frame_bytes) {
    times.start = static_cast<int64_t>(n * 10000000.0 / fps);
    times.stop = static_cast<int64_t>((n + 1) * 10000000.0 / fps);
    if (m4OutVideoPutFrame(enc, pic.data(), w, w, h, fourcc, 0x10000000, opts) != 0) {
      rc = 1;
      break;
    }
    ++n;
  }
  m4OutVideoDone(enc, 0);
  m4OutVideoFree(enc);
  std::stable_sort(sink.recon.begin(), sink.recon.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& r : sink.recon) std::fwrite(r.second.data(), 1, frame_bytes, recon);
  std::fclose(in);
  std::fclose(sink.out);
  if (recon) std::fclose(recon);
  std::fprintf(stderr, "m4v_encode: %d pictures in, %ld coded\n", n, sink.pictures);
  return rc;
}
