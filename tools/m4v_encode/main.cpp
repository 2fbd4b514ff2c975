// m4v_encode: encodes raw I420 pictures with the MPEG-4 engine through its exported functions;
// writes the elementary stream and, on request, the engine's reconstruction in display order.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/encode_run.h"
#include "cli/fields.h"
#include "cli/files.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "mpeg4_encoder.h"

namespace {

using cli::FieldType;

// Every field of the record's list marked cli; the picture size is -w and -h (it must match the
// input's pictures).
#define M4V_FIELD_cli(n, type, help) {#n, M4V_FIELD_TYPE_##type, offsetof(m4_settings, n), 1, help},
#define M4V_FIELD_cli_rate(n, type, help) \
  {#n, M4V_FIELD_TYPE_##type, offsetof(m4_settings, n), 1, help, 0.001, 1000},
#define M4V_FIELD_nocli(n, type, help)
#define M4V_FIELD_TYPE_i32 FieldType::kInt32
#define M4V_FIELD_TYPE_f64 FieldType::kDouble
#define M4V_FIELD(n, off, type, copy, tool, help) M4V_FIELD_##tool(n, type, help)
#define M4V_GAP(m, off, bytes)
const cli::Field kFields[] = {M4_SETTINGS_FIELDS(M4V_FIELD, M4V_GAP)};
#undef M4V_FIELD
#undef M4V_GAP
#undef M4V_FIELD_cli
#undef M4V_FIELD_cli_rate
#undef M4V_FIELD_nocli
#undef M4V_FIELD_TYPE_i32
#undef M4V_FIELD_TYPE_f64

// The engine's presets (profile, level and preset size in the help).
const cli::Choice kVideoTypes[] = {
    {0, "sp-l0", "simple profile level 0, 176x144"},
    {1, "sp-l1", "simple profile level 1, 176x144"},
    {2, "sp-l2", "simple profile level 2, 352 wide"},
    {3, "sp-l3", "simple profile level 3, 352 wide"},
    {4, "asp-l0", "advanced simple profile level 0, 176x144"},
    {5, "asp-l1", "advanced simple profile level 1, 176x144"},
    {6, "asp-l2", "advanced simple profile level 2, 352 wide"},
    {7, "asp-l3", "advanced simple profile level 3, 352 wide"},
    {8, "asp-l4", "advanced simple profile level 4, 352x576"},
    {9, "asp-l5", "advanced simple profile level 5, 720x576"},
    {10, "qcif", "QCIF (advanced simple level 2)"},
    {11, "cif", "CIF (advanced simple level 3)"},
    {12, "half-d1", "half D1 (advanced simple level 4)"},
    {13, "d1", "D1 (advanced simple level 5)"},
    {14, "720p", "1280x720 (advanced simple level 5)"},
    {15, "ipod", "Apple iPod, 320x240"},
    {16, "psp", "Sony PSP, 320x240"},
    {17, "ipod-640", "Apple iPod 640x480"},
    {18, "1080", "1920x1080 (advanced simple level 5)"},
    {19, "sp-l0b", "simple profile level 0b, 176x144"},
    {20, "sp-l4a", "simple profile level 4a, 640x480"},
    {21, "sp-l5", "simple profile level 5, 720x576 or 720x480"},
    {30, "short-header", "H.263 short header, 176x144"},
    {33, "h263-p3", "H.263 profile 3, 176x144"},
};

const cli::Choice kLevels[] = {
    {0, "fastest", nullptr}, {1, nullptr, nullptr},  {2, nullptr, nullptr},  {3, nullptr, nullptr},
    {4, nullptr, nullptr},   {5, nullptr, nullptr},  {6, nullptr, nullptr},  {7, nullptr, nullptr},
    {8, nullptr, nullptr},   {9, nullptr, nullptr},  {10, nullptr, nullptr}, {11, nullptr, nullptr},
    {12, nullptr, nullptr},  {13, nullptr, nullptr}, {14, nullptr, nullptr}, {15, "best", nullptr},
};

std::string vformat(const char* format, va_list ap) {
  char buf[1024];
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  std::string s(buf, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof buf - 1));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int engine_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string s = vformat(format, ap);
  va_end(ap);
  if (!s.empty()) cli::error("%s", s.c_str());
  return 0;
}
int engine_warning(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string s = vformat(format, ap);
  va_end(ap);
  if (!s.empty()) cli::warning("%s", s.c_str());
  return 0;
}
// The engine gives the reasons of its refusals through its debug printer, among its trace lines;
// they are kept and shown when a call fails.
// The engine may call its printers from its own threads.
std::mutex g_engine_log_lock;
std::vector<std::string> g_engine_log;
int engine_debug(void*, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line = vformat(format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(g_engine_log_lock);
  g_engine_log.push_back(std::move(line));
  return 0;
}
void* lookup(const char* name) {
  if (!std::strcmp(name, "err_printf")) return reinterpret_cast<void*>(&engine_error);
  if (!std::strcmp(name, "wrn_printf")) return reinterpret_cast<void*>(&engine_warning);
  if (!std::strcmp(name, "dbg_printf")) return reinterpret_cast<void*>(&engine_debug);
  return nullptr;
}

void clear_engine_log() {
  std::lock_guard<std::mutex> lock(g_engine_log_lock);
  g_engine_log.clear();
}

// Prints what the engine said since the last call, then the tool's own line; returns kExitFailed.
int engine_failed(const char* what) {
  std::lock_guard<std::mutex> lock(g_engine_log_lock);
  for (const std::string& line : g_engine_log)
    if (line.find("Failed to") == std::string::npos && line.find(" ...") == std::string::npos)
      cli::error("%s", line.c_str());
  cli::error("%s", what);
  return cli::kExitFailed;
}

// Reads the bits of one access unit; past its end it reads zeros.
struct BitReader {
  const uint8_t* data;
  size_t bytes, pos = 0;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (; n > 0; --n, ++pos) v = v << 1 | (pos < bytes * 8 ? (data[pos >> 3] >> (7 - (pos & 7))) & 1 : 0);
    return v;
  }
};

// The offset just after the first start code 00 00 01 xx with lo <= xx <= hi, or 0.
size_t find_start_code(const uint8_t* d, size_t n, uint8_t lo, uint8_t hi) {
  for (size_t i = 0; i + 3 < n; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] >= lo && d[i + 3] <= hi) return i + 4;
  return 0;
}

// The width of vop_time_increment from the unit's video object layer header; 0 when it has none.
int vol_time_bits(const uint8_t* d, size_t n) {
  const size_t at = find_start_code(d, n, 0x20, 0x2F);
  if (!at) return 0;
  BitReader r{d + at, n - at};
  r.get(1 + 8);                   // random_accessible_vol, video_object_type_indication
  if (r.get(1)) r.get(4 + 3);     // layer verid and priority
  if (r.get(4) == 15) r.get(16);  // extended pixel aspect ratio
  if (r.get(1)) {                 // vol_control_parameters
    r.get(2 + 1);                 // chroma_format, low_delay
    if (r.get(1)) r.get(79);      // vbv_parameters
  }
  if (r.get(2) != 0) return 0;  // not rectangular: not this engine's
  r.get(1);
  const uint32_t resolution = r.get(16);
  int bits = 1;
  while (bits < 16 && (1u << bits) < resolution) ++bits;
  return bits;
}

// Whether the unit's video object plane is one of vop_coded 0: decoders show the picture before
// again and count no picture of their own.
bool vop_not_coded(const uint8_t* d, size_t n, int time_bits) {
  const size_t at = find_start_code(d, n, 0xB6, 0xB6);
  if (!at || time_bits <= 0) return false;
  BitReader r{d + at, n - at};
  r.get(2);                                   // vop_coding_type
  while (r.get(1) && r.pos < r.bytes * 8) {}  // modulo_time_base
  r.get(1 + time_bits + 1);                   // marker, vop_time_increment, marker
  return r.get(1) == 0;
}

// The stream output; with --recon also the reconstruction of every coded picture, held by its
// presentation time until no earlier picture can follow (the engine codes B-VOPs after the
// picture they precede) and then written in display order.
struct Sink {
  BufferStream bs{};
  cli::OutputFile* out = nullptr;
  cli::OutputFile* recon = nullptr;
  std::vector<uint8_t> block;
  std::vector<uint8_t> unit;  // the bytes of the access unit under way
  int time_bits = 0;          // from the stream's video object layer header
  int64_t pictures = 0, not_coded = 0;
  int64_t bytes = 0;
  int coarsest = 31;        // the rate control's coarsest quantiser
  int64_t at_coarsest = 0;  // pictures coded at it throughout
  m4_instance* enc = nullptr;
  size_t frame_bytes = 0;
  std::map<int64_t, std::vector<uint8_t>> held;
  int64_t last_written = INT64_MIN;
  bool recon_failed = false;  // error printed

  // B-VOP runs are at most three pictures: more held pictures than two runs and their anchors
  // cannot be overtaken.
  static constexpr size_t kHold = 10;

  bool write_held(size_t keep) {
    while (held.size() > keep) {
      auto first = held.begin();
      if (!recon->write(first->second.data(), frame_bytes)) return false;
      last_written = first->first;
      held.erase(first);
    }
    return true;
  }
  void on_unit(const void* data, uint32_t size) {
    ++pictures;
    if (const int bits = vol_time_bits(unit.data(), unit.size())) time_bits = bits;
    if (vop_not_coded(unit.data(), unit.size(), time_bits)) ++not_coded;
    unit.clear();
    if (!recon || recon_failed) return;
    access_unit_info au;
    if (!data || size < sizeof au) {
      cli::error("the MPEG-4 engine gave picture %lld without its times", static_cast<long long>(pictures));
      recon_failed = true;
      return;
    }
    std::memcpy(&au, data, sizeof au);
    std::vector<uint8_t> rec(frame_bytes);
    if (m4OutVideoGetRecon(enc, rec.data()) != 0) {
      cli::error("the MPEG-4 engine gave no reconstruction for picture %lld",
                 static_cast<long long>(pictures));
      recon_failed = true;
      return;
    }
    if (au.presentation_time <= last_written || held.count(au.presentation_time)) {
      cli::error("the MPEG-4 engine gave picture %lld out of order", static_cast<long long>(pictures));
      recon_failed = true;
      return;
    }
    held.emplace(au.presentation_time, std::move(rec));
    if (!write_held(kHold)) recon_failed = true;
  }
};

// The side-file stream of the two passes (file 0, the statistics): the analysis pass's records
// are kept in memory and written to the statistics file with the stream; the encoding pass reads
// the whole file first.
struct StatsFile {
  BufferStream bs{};
  std::vector<uint8_t> data;
  size_t pos = 0;
  bool exists = false, open = false, writing = false;
};

int32_t stats_control(BufferStream* b, uint32_t index, uint32_t id, void* data, uint32_t size) {
  auto* f = static_cast<StatsFile*>(b->context);
  if (index != 0) return -1;
  switch (id) {
    case STREAM_CTRL_MP_OPEN_WRITE:
      f->data.clear();
      f->exists = f->open = f->writing = true;
      return 0;
    case STREAM_CTRL_MP_OPEN_READ:
      if (!f->exists) return -1;
      f->open = true, f->writing = false, f->pos = 0;
      return 0;
    case STREAM_CTRL_MP_CLOSE:
      f->open = false;
      return 0;
    case STREAM_CTRL_MP_WRITE:
      if (!f->open || !f->writing || !data) return -1;
      f->data.insert(f->data.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      return 0;
    case STREAM_CTRL_MP_READ:
      if (!f->open || f->writing || !data || f->pos + size > f->data.size()) return -1;
      std::memcpy(data, f->data.data() + f->pos, size);
      f->pos += size;
      return 0;
    case STREAM_CTRL_MP_DELETE:
      return 0;
    case STREAM_CTRL_MP_SIZE: {
      if (!f->open || !data || size < 4) return -1;
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(f->data.size(), UINT32_MAX));
      std::memcpy(data, &n, 4);
      return 0;
    }
    default:
      return 0;
  }
}

uint32_t sink_block_size(BufferStream*) { return 65536; }
uint32_t sink_available(BufferStream*) { return 1u << 20; }
uint8_t* sink_reserve(BufferStream* b, uint32_t n) {
  auto* k = static_cast<Sink*>(b->context);
  if (k->block.size() < n) k->block.resize(n);
  return k->block.data();
}
uint32_t sink_commit(BufferStream* b, uint32_t n) {
  auto* k = static_cast<Sink*>(b->context);
  k->unit.insert(k->unit.end(), k->block.data(), k->block.data() + n);
  k->bytes += n;
  return k->out->write(k->block.data(), n) ? n : 0;
}
int32_t sink_control(BufferStream* b, uint32_t, uint32_t id, void* data, uint32_t size) {
  auto* k = static_cast<Sink*>(b->context);
  if (id == STREAM_CTRL_UNIT_COMPLETE) k->on_unit(data, size);
  if (id == STREAM_CTRL_PICTURE_STATS && data && size >= sizeof(picture_stats_info)) {
    picture_stats_info stats;
    std::memcpy(&stats, data, sizeof stats);
    if (stats.qp_min >= k->coarsest) ++k->at_coarsest;  // even the finest macroblock at the coarsest
  }
  return 0;
}

// The settings of the job: the video type's preset at the performance level, the picture size
// and rate, then the user's fields. kExitOk, or the status with the refusal printed.
int make_settings(cli::Options& opts, int w, int h, int video_type, int perf, bool pal, int32_t rate_num,
                  int32_t rate_den, int pass, const std::string& stats_path,
                  const std::vector<std::string>& assignments, m4_settings* out) {
  m4_settings& s = *out;
  m4OutVideoDefaults(&s, video_type, pal ? 1 : 0);
  if (perf >= 0 && m4OutVideoPerformance(&s, 0, perf, 0) != 0) {
    cli::error("the MPEG-4 engine refused performance level %d", perf);
    return cli::kExitFailed;
  }
  s.width = w;
  s.height = h;
  if (rate_num > 0) s.frame_rate = static_cast<double>(rate_num) / rate_den;
  for (const std::string& a : assignments) {
    std::string why;
    if (!cli::assign_field(kFields, &s, a, &why)) return opts.usage_error("%s", why.c_str());
  }
  if (pass && stats_path.empty()) return opts.usage_error("--pass %d needs --stats FILE", pass);
  if (!pass && !stats_path.empty()) return opts.usage_error("--stats needs --pass 1 or 2");
  if (pass && (s.rc_mode == 2 || s.rc_mode == 3))
    return opts.usage_error("--pass needs a target rate (rc_mode 0, 1 or 4), not rc_mode %d", s.rc_mode);
  return cli::kExitOk;
}

// The whole statistics file of the encoding pass; false with the error printed.
bool read_stats(const std::string& stats_path, StatsFile* stats) {
  cli::InputFile sf;
  if (!sf.open(stats_path)) return false;
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    const ssize_t n = sf.read_some(chunk.data(), chunk.size());
    if (n < 0) return false;
    if (n == 0) break;
    stats->data.insert(stats->data.end(), chunk.data(), chunk.data() + n);
  }
  stats->exists = true;
  return true;
}

// What the run made: the pictures in and coded, and a target rate the stream could not keep.
void report(const m4_settings& s, const Sink& sink, int64_t n, double fps) {
  // A target rate the stream could not keep because the rate control ran out of coarser
  // quantisers is said (over less than a second the rate is mostly the first I-VOP's).
  const double seconds = static_cast<double>(sink.pictures) / fps;
  if ((s.rc_mode == 0 || s.rc_mode == 1 || s.rc_mode == 4) && seconds >= 1 && s.target_bitrate > 0) {
    const double kbps = static_cast<double>(sink.bytes) * 8 / seconds / 1000;
    const double target = s.target_bitrate / 1000.0;
    if (kbps > 1.1 * target && sink.at_coarsest > 0)
      cli::warning(
          "the stream's rate, %.0f kbit/s, is above the target of %.0f kbit/s: %lld of %lld pictures "
          "were coded at the coarsest quantiser (%d)",
          kbps, target, static_cast<long long>(sink.at_coarsest), static_cast<long long>(sink.pictures),
          sink.coarsest);
  }
  // Pictures the rate control left out (vop_coded 0) are in no decoder's count: they are not
  // counted as coded.
  if (sink.not_coded > 0)
    std::printf(
        "m4v_encode: %lld pictures in, %lld coded, %lld not coded (shown again from the picture before)\n",
        static_cast<long long>(n), static_cast<long long>(sink.pictures - sink.not_coded),
        static_cast<long long>(sink.not_coded));
  else
    std::printf("m4v_encode: %lld pictures in, %lld coded\n", static_cast<long long>(n),
                static_cast<long long>(sink.pictures));
}

// The engine's part of the run: each picture with its times, the outputs checked after it, and
// the end of the stream.
struct M4vJob : cli::EncodeJob {
  m4_instance* enc = nullptr;
  Sink* sink = nullptr;
  cli::OutputFile* out = nullptr;
  cli::OutputFile* recon = nullptr;
  int width = 0, height = 0;
  double fps = 0;
  std::string in_path, stats_path;  // stats_path: the encoding pass's statistics file
  m4_frame_times times{};

  std::string with_stats() const {
    return stats_path.empty() ? std::string() : cli::cat(" with the statistics file '", stats_path, "'");
  }
  int put(int64_t n, const uint8_t* picture, size_t) override {
    void* frame_opts[1] = {&times};
    uint32_t fourcc;
    std::memcpy(&fourcc, "I420", 4);
    times.start = static_cast<int64_t>(n * 10000000.0 / fps);
    times.stop = static_cast<int64_t>((n + 1) * 10000000.0 / fps);
    clear_engine_log();
    if (m4OutVideoPutFrame(enc, picture, width, width, height, fourcc, M4_OPT_FRAME_TIMES, frame_opts) != 0) {
      engine_failed(cli::cat("the MPEG-4 engine failed on picture ", std::to_string(n + 1), " of '", in_path,
                             "'", with_stats())
                        .c_str());
      return cli::kExitFailed;
    }
    return cli::kExitOk;
  }
  int check() override {
    if (!out->ok() || (sink->recon && !recon->ok())) return cli::kExitOutput;
    if (sink->recon_failed) return cli::kExitFailed;
    return cli::kExitOk;
  }
  int finish(int status) override {
    const int abort = status != cli::kExitOk;
    clear_engine_log();
    if (m4OutVideoDone(enc, abort) != 0 && !abort) {
      engine_failed(stats_path.empty()
                        ? "the MPEG-4 engine failed to finish the stream"
                        : cli::cat("the MPEG-4 engine failed to finish the stream with the statistics file '",
                                   stats_path, "'")
                              .c_str());
      status = cli::kExitFailed;
    }
    return status;
  }
};

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::string in_path, out_path, recon_path, stats_path;
  int w = 0, h = 0, frames = 0, video_type = 0, perf = -1, pass = 0;
  int32_t rate_num = 0, rate_den = 0;
  bool pal = false, quiet = false;
  std::vector<std::string> assignments;
  cli::Options opts(
      "m4v_encode", "-i IN.yuv -w W -h H -o OUT.m4v [options] [FIELD=VALUE ...]",
      "Encodes raw I420 pictures into an MPEG-4 video elementary stream with the MPEG-4 engine.");
  opts.text("-i", "IN.yuv", &in_path, "raw I420 pictures, one after the other").required();
  opts.integer("-w", "W", &w, 16, 1920, "picture width (even)").required();
  opts.integer("-h", "H", &h, 16, 1280, "picture height (even)").required();
  opts.text("-o", "OUT.m4v", &out_path, "the MPEG-4 video stream").required();
  opts.text("--recon", "REC.yuv", &recon_path, "the engine's reconstruction, I420 in display order");
  opts.ratio("-r", "NUM/DEN", &rate_num, &rate_den, "frame rate (default: the video type's)");
  opts.integer("-n", "FRAMES", &frames, 1, INT32_MAX, "code at most this many pictures");
  opts.choice("-t", "TYPE", &video_type, kVideoTypes, "video type (default sp-l0)", "Video types");
  opts.choice("--perf", "LEVEL", &perf, kLevels, "performance level, 0 fastest .. 15 best",
              "Performance levels");
  opts.flag("--pal", &pal, "the video type's PAL variant (288 lines, 25 Hz where the type has both)");
  opts.integer("--pass", "N", &pass, 1, 2,
               "two passes at a target rate: 1 analyses and writes --stats, 2 codes with it");
  opts.text("--stats", "FILE", &stats_path, "the statistics file of the two passes");
  opts.flag("-q, --quiet", &quiet, "no progress line");
  opts.assignments(&assignments, "FIELD=VALUE", "set a field of the settings record (after -t and --perf)");
  opts.section("Fields", [](FILE* f) { cli::print_fields(f, kFields); });
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  if (w % 2 || h % 2) return opts.usage_error("the picture size %dx%d is not even (I420 input)", w, h);

  m4_settings s;
  if (int r = make_settings(opts, w, h, video_type, perf, pal, rate_num, rate_den, pass, stats_path,
                            assignments, &s);
      r != cli::kExitOk)
    return r;
  if (pass == 1 && !cli::check_outputs({out_path, recon_path, stats_path}, {in_path})) return cli::kExitUsage;
  if (pass != 1 &&
      !cli::check_outputs({out_path, recon_path}, pass == 2 ? std::vector<std::string>{in_path, stats_path}
                                                            : std::vector<std::string>{in_path}))
    return cli::kExitUsage;
  clear_engine_log();
  if (m4OutVideoChkSettings(lookup, &s) != 0) return engine_failed("the MPEG-4 engine refused the settings");
  if (s.width != w || s.height != h) {
    cli::error("the MPEG-4 engine does not take pictures of %dx%d", w, h);
    return cli::kExitFailed;
  }

  cli::InputFile in;
  if (!in.open(in_path)) return cli::kExitInput;
  const size_t frame_bytes = static_cast<size_t>(w) * h * 3 / 2;
  std::vector<uint8_t> pic(frame_bytes);
  // With more than one thread the next pictures are read on a thread of their own while the
  // engine codes this one; one thread reads between the pictures.
  const cli::EncodeInput input{&in, in_path, w, h, frame_bytes, frames, false, s.max_threads != 1, quiet};
  size_t got = 0;
  if (int r = cli::read_first(input, pic.data(), &got); r != cli::kExitOk) return r;

  StatsFile stats;
  stats.bs.context = &stats;
  stats.bs.control = stats_control;
  if (pass == 2 && !read_stats(stats_path, &stats)) return cli::kExitInput;

  cli::OutputFile out, recon, stats_out;
  if (!out.open(out_path)) return cli::kExitOutput;
  if (pass == 1 && !stats_out.open(stats_path)) return cli::kExitOutput;
  if (!recon_path.empty() && !recon.open(recon_path)) return cli::kExitOutput;
  Sink sink;
  sink.out = &out;
  sink.recon = recon_path.empty() ? nullptr : &recon;
  sink.frame_bytes = frame_bytes;
  sink.bs.context = &sink;
  sink.bs.block_size = sink_block_size;
  sink.bs.available = sink_available;
  sink.bs.reserve = sink_reserve;
  sink.bs.commit = sink_commit;
  sink.bs.control = sink_control;
  if (s.rc_mode == 1) sink.coarsest = std::clamp(s.max_quant, 2, 31);

  clear_engine_log();
  m4_instance* enc = m4OutVideoNew(lookup, &s);
  if (!enc) return engine_failed("the MPEG-4 engine refused to start");
  struct Free {
    m4_instance* enc;
    ~Free() { m4OutVideoFree(enc); }
  } free_enc{enc};
  sink.enc = enc;
  clear_engine_log();
  void* init_opts[3] = {&stats.bs, nullptr, nullptr};
  const uint32_t pass_flags = pass == 1 ? 0x900 : pass == 2 ? 0xF00 : 0;
  if (m4OutVideoInit(enc, &sink.bs, pass_flags, pass ? init_opts : nullptr) != 0) {
    if (pass != 2) return engine_failed("the MPEG-4 engine could not start its session");
    // The encoding pass fails to start only on its statistics: an input that is not what it should be.
    engine_failed(cli::cat("the MPEG-4 engine refused the statistics file '", stats_path, "'").c_str());
    return cli::kExitInput;
  }

  M4vJob job;
  job.enc = enc;
  job.sink = &sink;
  job.out = &out;
  job.recon = &recon;
  job.width = w;
  job.height = h;
  job.fps = s.frame_rate;
  job.in_path = in_path;
  job.stats_path = pass == 2 ? stats_path : std::string();
  int64_t n = 0;
  const int status = cli::run_encode(input, pic.data(), got, job, &n);
  const double fps = s.frame_rate;
  if (status != cli::kExitOk) return status;
  if (!out.ok()) return cli::kExitOutput;
  if (sink.recon) {
    if (!recon.ok() || !sink.write_held(0)) return cli::kExitOutput;
    if (sink.recon_failed) return cli::kExitFailed;
  }
  if (pass == 1 && (!stats_out.write(stats.data.data(), stats.data.size()) || !stats_out.commit()))
    return cli::kExitOutput;
  if (sink.recon && !recon.commit()) return cli::kExitOutput;
  if (!out.commit()) return cli::kExitOutput;
  report(s, sink, n, fps);
  return cli::finish_stdout(cli::kExitOk);
}
