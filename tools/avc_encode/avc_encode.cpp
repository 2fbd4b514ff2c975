// Command-line harness of the AVC encoder engine: raw I420 (or 10-bit planar 4:2:0 / 4:2:2)
// in, H.264 elementary stream out, optionally the engine's reconstruction (through the encoder
// preview). Uses only the exported h264OutVideo* functions.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/encode_run.h"
#include "cli/fields.h"
#include "cli/files.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "h264_api.h"
#include "h264_session.h"
#include "h264_settings_fields.h"

namespace {

using cli::FieldType;

#define AVC_FIELD_TYPE_i32 FieldType::kInt32
#define AVC_FIELD_TYPE_f64 FieldType::kDouble
#define AVC_FIELD_TYPE_u8 FieldType::kUInt8
#define AVC_FIELD(f, off, type, count, key, range, help) \
  cli::Field{#f, AVC_FIELD_TYPE_##type, (off), (count), help},
#define AVC_GAP(m, off, bytes)
constexpr cli::Field kRecordFields[] = {H264_SETTINGS_FIELDS(AVC_FIELD, AVC_GAP)};
#undef AVC_FIELD
#undef AVC_GAP

// The picture size is -w and -h: it must match the input's pictures.
constexpr bool kFromOptions(const cli::Field& f) {
  return std::string_view(f.name) == "def_horizontal_size" || std::string_view(f.name) == "def_vertical_size";
}
constexpr size_t kFieldCount = [] {
  size_t n = 0;
  for (const cli::Field& f : kRecordFields) n += !kFromOptions(f);
  return n;
}();
// Every field of the record's field list but the picture size, in record order.
constexpr std::array<cli::Field, kFieldCount> kFields = [] {
  std::array<cli::Field, kFieldCount> out{};
  size_t n = 0;
  for (const cli::Field& f : kRecordFields)
    if (!kFromOptions(f)) out[n++] = f;
  return out;
}();

// The engine's presets; the help shows the name the engine gives each.
const cli::Choice kVideoTypes[] = {
    {0, "baseline", "H264 baseline"},
    {1, "vcd", "H264 baseline VideoCD"},
    {2, "main", "H264 main"},
    {3, "svcd", "H264 main SuperVCD"},
    {4, "dvd", "H264 main DVD"},
    {5, "high", "H264 high"},
    {6, "high-dvd", "H264 high DVD"},
    {7, "hd-dvd", "H264 high HD-DVD"},
    {8, "bd-sd", "H264 high DVD (Blu-ray SD rules)"},
    {9, "bd-hd", "H264 high HD-DVD (Blu-ray HD rules)"},
    {10, "psp", "H264 Sony PSP compatible"},
    {11, "hdv-hd1", "H264 high HDV HD1"},
    {12, "hdv-hd2", "H264 high HDV HD2"},
    {13, "ipod", "H264 Apple iPod compatible"},
    {14, "avchd", "H264 high HD-DVD (AVCHD rules)"},
    {15, "ipod-640", "H264 Apple iPod compatible (640x480 rules)"},
    {16, "1seg", "H264 1seg compatible"},
    {17, "intra-high10", "H264 Intra High 10"},
    {18, "intra-50", "H264 Intra Class 50 (takes -w, -h and -r)"},
    {19, "intra-100", "H264 Intra Class 100 (takes -w, -h and -r)"},
    {20, "psp-480", "H264 Sony PSP 480x270 compatible"},
    {21, "psp-640", "H264 Sony PSP 640x480 compatible"},
    {22, "divx", "H264 DivX"},
    {23, "flash-low", "H264 Adobe Flash Low Resolution Web Content"},
    {24, "flash-high", "H264 Adobe Flash High Resolution Web Content"},
    {64, "redundant", "H264 Redundant HD-DVD & BD-MV"},
};

// The type to start from: progressive High profile with B frames and CABAC (at the default
// level); the size and rate follow -w, -h and -r.
constexpr int kDefaultType = 11;
// Without -t the stream is a file, not a tape: an I picture every ten seconds at most (the record
// allows 300 pictures), where the type itself puts one every 33 pictures.
constexpr double kFileGopSeconds = 10;
constexpr int kFileGopMax = 300;

// Input sample formats: 8-bit I420 or I422, or little-endian 10-bit planar pictures, which go to
// the engine as v210 (its 10-bit input); 4:4:4 as I444 at either depth; grey pictures (luma only) as
// I420 or v210 with grey chroma, which a monochrome encode leaves out.
enum {
  kPix420 = 0,
  kPix420p10 = 1,
  kPix422p10 = 2,
  kPixH264 = 3,
  kPix444 = 4,
  kPix444p10 = 5,
  kPixGray = 6,
  kPixGray10 = 7,
  kPixA420 = 8,
  kPix422 = 9
};
const cli::Choice kPixelFormats[] = {
    {kPix420, "yuv420p", "8-bit 4:2:0 (I420)"},
    {kPix420p10, "yuv420p10le", "10-bit 4:2:0, two bytes a sample, little-endian"},
    {kPix422, "yuv422p", "8-bit 4:2:2 (I422)"},
    {kPix422p10, "yuv422p10le", "10-bit 4:2:2, two bytes a sample, little-endian"},
    {kPix444, "yuv444p", "8-bit 4:4:4 (I444)"},
    {kPix444p10, "yuv444p10le", "10-bit 4:4:4, two bytes a sample, little-endian"},
    {kPixGray, "gray", "8-bit luma only"},
    {kPixGray10, "gray10le", "10-bit luma only, two bytes a sample, little-endian"},
    {kPixA420, "yuva420p",
     "8-bit 4:2:0 with an alpha plane after the I420 planes, coded as auxiliary pictures (aux_picture[0]=1 "
     "unless set)"},
    {kPixH264, "h264",
     "an H.264 byte stream of -w x -h pictures: decoded and encoded again, or with --passthrough copied"},
};

const cli::Choice kLevels[] = {
    {0, "fastest", nullptr}, {1, nullptr, nullptr},
    {2, nullptr, nullptr},   {3, nullptr, nullptr},
    {4, nullptr, nullptr},   {5, nullptr, nullptr},
    {6, nullptr, nullptr},   {7, nullptr, nullptr},
    {8, nullptr, nullptr},   {9, "default", "the presets' level"},
    {10, nullptr, nullptr},  {11, nullptr, nullptr},
    {12, nullptr, nullptr},  {13, nullptr, nullptr},
    {14, nullptr, nullptr},  {15, "best", nullptr},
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
// On a run without FIELD=VALUE the engine's warnings are about its own preset (fields it does not
// use yet), not about anything the user asked for: they are not repeated on every run.
std::atomic<bool> g_default_run{false};
int engine_warning(const char* format, ...) {
  if (g_default_run) return 0;
  va_list ap;
  va_start(ap, format);
  const std::string s = vformat(format, ap);
  va_end(ap);
  if (!s.empty()) cli::warning("%s", s.c_str());
  return 0;
}
// The engine's information and summary are the job's results, for standard output once the
// outputs are complete: a failed job does not end with "Encoding Done".
// The engine may call its printers from its own threads.
std::mutex g_info_lock;
std::vector<std::string> g_info;
int engine_info(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line = vformat(format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(g_info_lock);
  g_info.push_back(std::move(line));
  return 0;
}
void* lookup(const char* name) {
  if (!std::strcmp(name, "err_printf")) return reinterpret_cast<void*>(&engine_error);
  if (!std::strcmp(name, "wrn_printf")) return reinterpret_cast<void*>(&engine_warning);
  if (!std::strcmp(name, "inf_printf")) return reinterpret_cast<void*>(&engine_info);
  return nullptr;
}

// Messages of a check whose corrections are kept to the tool, shown only when they matter.
std::vector<std::string> g_quiet_messages;
int quiet_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  g_quiet_messages.push_back(vformat(format, ap));
  va_end(ap);
  return 0;
}
void* quiet_lookup(const char* name) {
  if (!std::strcmp(name, "err_printf") || !std::strcmp(name, "wrn_printf") ||
      !std::strcmp(name, "inf_printf"))
    return reinterpret_cast<void*>(&quiet_printf);
  return nullptr;
}

// The defaults functions check the record they fill and print what they repair on standard
// output; repairs of the engine's own presets are not the user's errors, so that output is
// dropped while they run.
class MutedStdout {
 public:
  MutedStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDOUT_FILENO);
    if (null >= 0) close(null);
  }
  ~MutedStdout() {
    std::fflush(stdout);
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  MutedStdout(const MutedStdout&) = delete;
  MutedStdout& operator=(const MutedStdout&) = delete;

 private:
  int saved_ = -1;
};

// The multipass side data of the engine (its meta-data stream) in a statistics file the user
// names. The analysis pass writes it under a private name and moves it into place when the job
// succeeded, so a failed pass or a second encoder never leaves a partial or mixed file; the
// encoding pass only reads it and leaves it for further encoding passes.
struct StatsStream {
  BufferStream bs{};
  std::string path, part;
  int pass = 0;
  FILE* file = nullptr;
  bool failed = false;
};
int32_t stats_control(BufferStream* bs, uint32_t, uint32_t id, void* data, uint32_t size) {
  auto* s = static_cast<StatsStream*>(bs->context);
  switch (id) {
    case STREAM_CTRL_MP_OPEN_WRITE:
      if (s->pass != 1 || s->file) return 0;
      s->part = s->path + ".XXXXXX";
      if (int fd = mkstemp(s->part.data()); fd >= 0) s->file = fdopen(fd, "wb");
      if (!s->file) s->failed = true;
      return s->file ? 0 : 1;
    case STREAM_CTRL_MP_OPEN_READ:
      if (s->pass != 2 || s->file) return 1;
      s->file = std::fopen(s->path.c_str(), "rb");
      return s->file ? 0 : 1;
    case STREAM_CTRL_MP_SIZE: {
      if (!s->file || !data) return 1;
      std::fseek(s->file, 0, SEEK_END);
      const long n = std::ftell(s->file);
      std::fseek(s->file, 0, SEEK_SET);
      const int32_t v = n > 0 && n < INT32_MAX ? int32_t(n) : 0;
      std::memcpy(data, &v, 4);
      return 0;
    }
    case STREAM_CTRL_MP_READ:
      return s->file && data ? int32_t(std::fread(data, 1, size, s->file)) : 0;
    case STREAM_CTRL_MP_WRITE:
      if (s->pass == 1 && s->file && data && std::fwrite(data, 1, size, s->file) != size) s->failed = true;
      return 0;
    case STREAM_CTRL_MP_CLOSE:
      if (s->file && std::fclose(s->file) != 0) s->failed = true;
      s->file = nullptr;
      return 0;
    default:  // deletions: the statistics stay for further encoding passes
      return 0;
  }
}
// The analysis pass's statistics take their name only when the whole job succeeded.
bool stats_commit(StatsStream* s) {
  if (s->part.empty()) return true;
  const bool ok = !s->failed && !s->file && std::rename(s->part.c_str(), s->path.c_str()) == 0;
  if (ok) s->part.clear();
  return ok;
}
void stats_abandon(StatsStream* s) {
  if (s->file) std::fclose(s->file);
  s->file = nullptr;
  if (!s->part.empty()) std::remove(s->part.c_str());
  s->part.clear();
}

constexpr uint32_t kI420 = uint32_t('I') | uint32_t('4') << 8 | uint32_t('2') << 16 | uint32_t('0') << 24;
constexpr uint32_t kI422 = uint32_t('I') | uint32_t('4') << 8 | uint32_t('2') << 16 | uint32_t('2') << 24;
constexpr uint32_t kI444 = uint32_t('I') | uint32_t('4') << 8 | uint32_t('4') << 16 | uint32_t('4') << 24;
constexpr uint32_t kH264 = uint32_t('H') | uint32_t('2') << 8 | uint32_t('6') << 16 | uint32_t('4') << 24;
// Pieces of an H.264 input handed to the engine at a time.
constexpr size_t kStreamPiece = size_t(1) << 20;
constexpr uint32_t kV210 = uint32_t('v') | uint32_t('2') << 8 | uint32_t('1') << 16 | uint32_t('0') << 24;

// Bytes of a v210 row: groups of six pixels in 16 bytes, rows padded to 128 bytes.
size_t v210_pitch(int w) { return size_t((w + 47) / 48) * 128; }

// A 10-bit planar picture (little-endian words) as v210. 4:2:0 chroma rows are repeated for both
// picture rows: the engine's 4:2:0 conversion averages the pair back to the same value.
void planar10_to_v210(const uint8_t* src, int w, int h, bool c422, uint8_t* dst) {
  const int cw = w / 2, ch = c422 ? h : h / 2;
  auto at = [&](size_t offset, size_t index) {
    const uint8_t* p = src + 2 * (offset + index);
    return uint32_t(p[0] | p[1] << 8) & 0x3FF;
  };
  const size_t y0 = 0, u0 = size_t(w) * h, v0 = u0 + size_t(cw) * ch;
  const size_t pitch = v210_pitch(w);
  for (int r = 0; r < h; ++r) {
    const int cr = c422 ? r : r / 2;
    uint8_t* row = dst + size_t(r) * pitch;
    std::memset(row, 0, pitch);
    for (int x = 0; x < w; x += 6) {
      uint32_t y[6] = {}, u[3] = {}, v[3] = {};
      for (int i = 0; i < 6 && x + i < w; ++i) y[i] = at(y0, size_t(r) * w + size_t(x + i));
      for (int k = 0; k < 3 && x / 2 + k < cw; ++k) {
        u[k] = at(u0, size_t(cr) * cw + size_t(x / 2 + k));
        v[k] = at(v0, size_t(cr) * cw + size_t(x / 2 + k));
      }
      const uint32_t words[4] = {u[0] | y[0] << 10 | v[0] << 20, y[1] | u[1] << 10 | y[2] << 20,
                                 v[1] | y[3] << 10 | u[2] << 20, y[4] | v[2] << 10 | y[5] << 20};
      for (int k = 0; k < 4; ++k)
        for (int b = 0; b < 4; ++b) row[(x / 6) * 16 + 4 * k + b] = uint8_t(words[k] >> (8 * b));
    }
  }
}
constexpr uint32_t kPreviewFilled = 0x100;

// One preview frame per picture: with B pictures the reconstructions arrive in coding order,
// after later pictures were handed in; they are written in display order.
struct PendingPreview {
  std::vector<uint8_t> planes;
  preview_frame frame{};
};

// An output file written on a thread of its own, in order, so that the engine does not wait
// for the disk. The file is touched by that thread only until finish(); a failed write (its
// error printed once by the file) makes every later write() false and drops what follows.
// At most kMaxQueued bytes wait, so a slow disk holds the writer back rather than the memory.
class WriteBehind {
 public:
  explicit WriteBehind(cli::OutputFile* f) : f_(f), thread_([this] { run(); }) {}
  ~WriteBehind() { finish(); }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  bool write(const void* data, size_t size) {
    std::unique_lock<std::mutex> l(m_);
    room_.wait(l, [&] { return queued_ < kMaxQueued || failed_; });
    if (failed_) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    q_.emplace_back(p, p + size);
    queued_ += size;
    cv_.notify_one();
    return true;
  }
  // False once a write failed.
  bool ok() {
    std::lock_guard<std::mutex> l(m_);
    return !failed_;
  }
  // Waits for every queued write; whether all of them succeeded. The file is the caller's again.
  bool finish() {
    {
      std::lock_guard<std::mutex> l(m_);
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    return !failed_;
  }

 private:
  static constexpr size_t kMaxQueued = size_t(64) << 20;
  void run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      cv_.wait(l, [&] { return done_ || !q_.empty(); });
      if (q_.empty()) return;
      std::vector<uint8_t> block = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      const bool wrote = failed_ || f_->write(block.data(), block.size());
      l.lock();
      queued_ -= block.size();
      if (!wrote) failed_ = true;
      room_.notify_all();
    }
  }

  cli::OutputFile* f_;
  std::mutex m_;
  std::condition_variable cv_, room_;
  std::deque<std::vector<uint8_t>> q_;
  size_t queued_ = 0;
  bool done_ = false, failed_ = false;
  std::thread thread_;
};

// The stream output: every block the engine commits goes to the output file's writer.
struct FileStream {
  BufferStream bs{};
  WriteBehind* out = nullptr;
  std::vector<uint8_t> block;
  int64_t units = 0;
};
uint32_t fs_available(BufferStream*) { return 1u << 20; }
uint8_t* fs_reserve(BufferStream* bs, uint32_t n) {
  auto* s = static_cast<FileStream*>(bs->context);
  if (s->block.size() < n) s->block.resize(n);
  return s->block.data();
}
uint32_t fs_commit(BufferStream* bs, uint32_t n) {
  auto* s = static_cast<FileStream*>(bs->context);
  return s->out->write(s->block.data(), n) ? n : 0;
}
uint32_t fs_block_size(BufferStream*) { return 65536; }
int32_t fs_control(BufferStream* bs, uint32_t, uint32_t id, void*, uint32_t) {
  if (id == STREAM_CTRL_UNIT_COMPLETE) ++static_cast<FileStream*>(bs->context)->units;
  return 0;
}

// The preset's rate as a ratio for the stream's timing (25 -> 25/1, 29.97 -> 30000/1001).
void rate_as_ratio(double rate, int32_t* num, int32_t* den) {
  if (!(rate > 0 && rate < 1e6)) return;
  const double ntsc = rate * 1001.0;
  if (std::fabs(ntsc - std::round(ntsc / 1000.0) * 1000.0) < 1e-3 * rate) {
    *num = int32_t(std::round(ntsc / 1000.0) * 1000.0);
    *den = 1001;
  } else {
    *num = int32_t(std::round(rate * 1000.0));
    *den = 1000;
    while (*num % 10 == 0 && *den > 1) *num /= 10, *den /= 10;
  }
}

}  // namespace

// The access units of an H.264 byte stream (offset and length, each from its start code to the
// next unit's, trailing zero bytes included): a unit starts at a delimiter, and at a parameter
// set, an SEI message or a slice with first_mb_in_slice 0 after a slice.
int read_host_units(const std::string& name, std::vector<uint8_t>* bytes,
                    std::vector<std::pair<size_t, size_t>>* units) {
  cli::InputFile f;
  if (!f.open(name)) return cli::kExitInput;
  uint8_t block[1 << 16];
  for (;;) {
    const ssize_t got = f.read_some(block, sizeof block);
    if (got < 0) return cli::kExitInput;
    if (got == 0) break;
    bytes->insert(bytes->end(), block, block + got);
  }
  const std::vector<uint8_t>& d = *bytes;
  if (d.empty()) return cli::file_error(cli::kExitInput, "read", name, "the file is empty");
  if (d.size() < 4 || d[0] || d[1] || !(d[2] == 1 || (d[2] == 0 && d[3] == 1)))
    return cli::file_error(cli::kExitInput, "read", name, "it does not begin with a start code");
  size_t begin = 0;
  bool slice_seen = false;
  for (size_t i = 0; i + 3 < d.size(); ++i) {
    if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
    const size_t start = i > 0 && d[i - 1] == 0 ? i - 1 : i;
    const int type = d[i + 3] & 31;
    const bool slice = type == 1 || type == 5;
    const bool first_mb0 = slice && i + 4 < d.size() && (d[i + 4] & 0x80);
    if (start > begin && (type == 9 || (slice_seen && (type == 6 || type == 7 || type == 8 || first_mb0)))) {
      units->emplace_back(begin, start - begin);
      begin = start;
      slice_seen = false;
    }
    slice_seen |= slice;
    i += 2;
  }
  units->emplace_back(begin, d.size() - begin);
  return cli::kExitOk;
}

namespace {

// The options that do not go together, and the fields' values tried on a scratch record: a bad
// one is refused before anything is read. kExitOk, or the usage error's status.
int check_options(cli::Options& opts, int pix, int pass, int frames, bool passthrough,
                  const std::string& stats_name, const std::string& recon_name, const std::string& host_name,
                  const std::vector<std::string>& assignments) {
  if ((pass != 0) != !stats_name.empty()) return opts.usage_error("--pass and --stats go together");
  const bool stream = pix == kPixH264;
  if (passthrough && !stream) return opts.usage_error("--passthrough takes an H.264 input (--pix h264)");
  if (stream && !recon_name.empty())
    return opts.usage_error("--recon takes raw pictures, not an H.264 input");
  if (stream && frames > 0) return opts.usage_error("-n takes raw pictures, not an H.264 input");
  if (passthrough && pass) return opts.usage_error("--pass codes pictures: --passthrough copies them");
  if (stream && !host_name.empty())
    return opts.usage_error("--host-units goes with raw pictures, not an H.264 input");
  // The encoder preview converts 8-bit pictures only.
  if (pix != kPix420 && pix != kPixA420 && pix != kPix422 && !recon_name.empty())
    return opts.usage_error(
        "--recon takes yuv420p or yuv422p input: the engine's preview is 8-bit 4:2:0 or 4:2:2");
  for (const std::string& a : assignments) {
    // A trial run on a scratch record: a bad value is refused before anything is read.
    h264_settings scratch{};
    std::string why;
    if (!cli::assign_field(kFields, &scratch, a, &why)) return opts.usage_error("%s", why.c_str());
  }
  return cli::kExitOk;
}

// The settings of the job: the video type's preset fitted to the picture size and rate, then the
// user's fields, checked as given. kExitOk, or the status with the refusal printed.
int make_settings(cli::Options& opts, int w, int h, int type, int perf, bool pal, int32_t rate_num,
                  int32_t rate_den, int pix, const std::vector<std::string>& assignments,
                  h264_settings* out) {
  const bool file_gop = type < 0;
  if (file_gop) type = kDefaultType;
  const bool rate_given = rate_num > 0;
  h264_settings& s = *out;
  s = h264_settings{};
  s.def_horizontal_size = w;
  s.def_vertical_size = h;
  if (rate_num > 0) s.frame_rate = double(rate_num) / double(rate_den);
  {
    MutedStdout muted;
    h264OutVideoDefaults(&s, type, pal ? 1 : 0);
    if (perf >= 0) h264OutVideoPerformance(&s, 0, perf, 0);
  }
  s.def_horizontal_size = w;
  s.def_vertical_size = h;
  // An intra class reads -r as the field rate of its interlaced formats: the stream takes the
  // frame rate the preset chose from it.
  if ((s.video_type == 18 || s.video_type == 19) && s.interlace_mode != 0)
    rate_as_ratio(s.frame_rate, &rate_num, &rate_den);
  if (rate_num <= 0) rate_as_ratio(s.frame_rate, &rate_num, &rate_den);
  if (rate_num > 0) {
    s.frame_rate = double(rate_num) / double(rate_den);
    s.num_units_in_tick = rate_den;
    s.time_scale = int32_t(std::min<int64_t>(2 * int64_t(rate_num), INT32_MAX));
  }
  if (file_gop && s.frame_rate > 0)
    s.idr_interval = std::clamp(int(std::lround(kFileGopSeconds * s.frame_rate)), 1, kFileGopMax);
  // Fit the preset to the picture size and rate (level, reference frames) without a word: these
  // are repairs of the defaults. The size itself is the input's and must stay.
  g_quiet_messages.clear();
  const h264_settings preset = s;
  h264OutVideoChkSettings(quiet_lookup, &s, H264_CHECK_CORRECT | H264_CHECK_AUTO_LEVEL, 0);
  if (s.def_horizontal_size != w || s.def_vertical_size != h) {
    for (const std::string& m : g_quiet_messages)
      if (m.find("Error") != std::string::npos) cli::error("%s", m.c_str());
    cli::error("the AVC engine does not take pictures of %dx%d", w, h);
    return cli::kExitFailed;
  }
  // The rate of -r is the user's as the size is: a type whose rules take another one refuses it
  // with its reason instead of coding the stream at the rate it would choose.
  if (rate_given) {
    const double asked = double(rate_num) / double(rate_den);
    if (std::fabs(s.frame_rate - asked) >= 0.005) {
      for (const std::string& m : g_quiet_messages)
        if (m.find("Error") != std::string::npos &&
            (m.find("fps") != std::string::npos || m.find("frame_rate") != std::string::npos ||
             m.find("framerate") != std::string::npos))
          cli::error("%s", m.c_str());
      const char* name = "";
      for (const cli::Choice& c : kVideoTypes)
        if (c.value == type) name = c.name;
      cli::error(
          "-r %d/%d: the video type %s does not take %.3f frames per second at %dx%d (it would code "
          "%.3f)",
          rate_num, rate_den, name, asked, w, h, s.frame_rate);
      return cli::kExitFailed;
    }
  }
  // What the engine cannot code of the preset (its sample format, its interlacing) is not quietly
  // repaired into something else: the fields the engine's messages name keep the preset's values,
  // so the check of the user's record below refuses them unless the user changes them.
  for (const std::string& m : g_quiet_messages) {
    bool limit = false;
    for (const char* code : {"C063:", "C064:", "C065:", "C068:", "C070:"}) limit |= m.rfind(code, 0) == 0;
    if (!limit) continue;
    std::vector<std::string> names;
    for (size_t q = m.find('\''); q != std::string::npos; q = m.find('\'', q + 1)) {
      const size_t end = m.find('\'', q + 1);
      if (end == std::string::npos) break;
      names.push_back(m.substr(q + 1, end - q - 1));
      if (names.back() == "reordering_delay")
        names.insert(names.end(), {"use_b_slices", "b_slice_pyramid", "b_slice_reference"});
      q = end;
    }
    for (const std::string& name : names)
      if (const cli::Field* f = cli::find_field(kFields, name)) {
        std::string why;
        cli::assign_field(kFields, &s, name + "=" + cli::field_value(*f, &preset), &why);
      }
  }
  g_default_run = assignments.empty();
  // The alpha planes go to the auxiliary pictures.
  if (pix == kPixA420) s.aux_picture[0] = 1;
  for (const std::string& a : assignments) {
    std::string why;
    if (!cli::assign_field(kFields, &s, a, &why)) return opts.usage_error("%s", why.c_str());
  }
  if (s.aux_picture[0] > 0 && pix != kPixA420)
    return opts.usage_error("aux_picture[0]=%d codes alpha planes: it takes --pix yuva420p",
                            s.aux_picture[0]);
  // What the user set is checked as given: errors refuse the job, nothing is repaired behind
  // the user's back.
  if (h264OutVideoChkSettings(lookup, &s, 0, 0) == H264_CHECK_ERRORS) {
    cli::error("the AVC engine refused the settings");
    return cli::kExitFailed;
  }
  return cli::kExitOk;
}

// The engine's part of the run: each picture (converted as the engine takes it, with its
// preview, alpha plane and host unit) or piece of a coded stream, the outputs after it, and the
// flush and end of the stream.
struct AvcJob : cli::EncodeJob {
  void* enc = nullptr;
  int width = 0, height = 0, pix = kPix420;
  bool want_recon = false, grey = false, deep = false, c444 = false, alpha = false, stream = false,
       passthrough = false;
  int sample_bytes = 1;
  size_t recon_bytes = 0;
  size_t recon_rows = 0;
  size_t frame_bytes = 0;       // of a picture of the input, or of a piece of a stream
  std::vector<uint8_t> padded;  // grey pictures with their chroma planes
  std::vector<uint8_t> packed;  // deep pictures as v210
  std::vector<uint8_t> host_bytes;
  std::vector<std::pair<size_t, size_t>> host_units;
  WriteBehind* out_writer = nullptr;
  WriteBehind* rec_writer = nullptr;
  std::string in_name, host_name;
  std::deque<std::unique_ptr<PendingPreview>> previews;
  bool wrote = false;  // the output writer took every byte (after finish)

  // The sample format of the input: the sizes of its pictures and of the reconstruction, and the
  // buffers a picture is converted in.
  void set_format(int format, int w, int h, bool coded_stream) {
    pix = format;
    width = w;
    height = h;
    stream = coded_stream;
    deep = pix == kPix420p10 || pix == kPix422p10 || pix == kPixGray10;
    c444 = pix == kPix444 || pix == kPix444p10;
    grey = pix == kPixGray || pix == kPixGray10;
    const bool c422 = pix == kPix422 || pix == kPix422p10;
    const size_t chroma_rows = size_t(c422 || c444 ? h : h / 2);
    const size_t chroma_cols = size_t(c444 ? w : w / 2);
    sample_bytes = deep || pix == kPix444p10 ? 2 : 1;
    // An H.264 input goes in pieces; its last piece may be short.
    alpha = pix == kPixA420;
    frame_bytes = stream ? kStreamPiece
                         : (size_t(w) * h * (alpha ? 2 : 1) + (grey ? 0 : 2 * chroma_cols * chroma_rows)) *
                               size_t(sample_bytes);
    // The reconstruction is I420 (I422 of 4:2:2 input), without the alpha plane.
    recon_rows = size_t(pix == kPix422 ? h : h / 2);
    recon_bytes = size_t(w) * h + 2 * size_t(w / 2) * recon_rows;
    packed.assign(deep ? v210_pitch(w) * size_t(h) : 0, 0);
    // Grey pictures go in with 4:2:0 chroma at the middle value.
    if (grey) {
      const size_t luma = size_t(w) * h * size_t(sample_bytes), chroma = size_t(w / 2) * (h / 2) * 2;
      padded.resize(luma + chroma * size_t(sample_bytes));
      for (size_t i = 0; i < chroma; ++i) {
        if (sample_bytes == 2) {
          padded[luma + 2 * i] = 0;
          padded[luma + 2 * i + 1] = 2;  // 512
        } else {
          padded[luma + i] = 128;
        }
      }
    }
  }

  bool write_ready() {
    while (!previews.empty() && (previews.front()->frame.flags & kPreviewFilled)) {
      if (!rec_writer->write(previews.front()->planes.data(), recon_bytes)) return false;
      previews.pop_front();
    }
    return true;
  }

  // After a run that went through: the reconstruction's last pictures, then the outputs and the
  // statistics file committed. kExitOk, or the status with the error printed.
  int commit(int64_t n, cli::OutputFile* out, cli::OutputFile* rec, StatsStream* stats,
             const std::string& stats_name) {
    if (!wrote) return cli::kExitOutput;
    if (want_recon) {
      if (!write_ready() || !rec_writer->finish()) return cli::kExitOutput;
      if (!previews.empty()) {
        cli::error("the AVC engine gave no reconstruction for %zu of %lld pictures", previews.size(),
                   static_cast<long long>(n));
        return cli::kExitFailed;
      }
    }
    if (!out->commit()) return cli::kExitOutput;
    if (!stats_commit(stats)) {
      cli::error("the statistics file '%s' could not be written", stats_name.c_str());
      return cli::kExitOutput;
    }
    if (want_recon && !rec->commit()) return cli::kExitOutput;
    return cli::kExitOk;
  }

  int put(int64_t n, const uint8_t* picture, size_t got) override {
    const int w = width, h = height;
    void* frame_opts[3] = {nullptr, nullptr, nullptr};
    if (want_recon) {
      auto p = std::make_unique<PendingPreview>();
      p->planes.assign(recon_bytes, 0);
      preview_frame& pf = p->frame;
      pf.width = w;
      pf.height = h;
      pf.fourcc = pix == kPix422 ? kI422 : kI420;
      pf.plane[0] = p->planes.data();
      pf.plane[1] = p->planes.data() + size_t(w) * h;
      pf.plane[2] = pf.plane[1] + size_t(w / 2) * recon_rows;
      pf.pitch[0] = w;
      pf.pitch[1] = pf.pitch[2] = w / 2;
      frame_opts[0] = &pf;
      previews.push_back(std::move(p));
    }
    const uint8_t* planar = picture;
    if (grey) {
      std::memcpy(padded.data(), picture, size_t(w) * h * size_t(sample_bytes));
      planar = padded.data();
    }
    if (deep) planar10_to_v210(planar, w, h, pix == kPix422p10, packed.data());
    // The entries in the order of their flags: the preview, the alpha plane, the host's unit.
    uint32_t options = want_recon ? H264_FRAME_OPT_PREVIEW : 0;
    size_t entries = want_recon ? 1 : 0;
    if (alpha) {
      frame_opts[entries++] = const_cast<uint8_t*>(picture + recon_bytes);
      options |= H264_FRAME_OPT_ALPHA;
    }
    // The host's access unit of this picture, while there are any.
    h264_host_unit unit{};
    const bool hosted = size_t(n) < host_units.size();
    if (hosted) {
      unit.data = host_bytes.data() + host_units[size_t(n)].first;
      unit.length = int32_t(host_units[size_t(n)].second);
      frame_opts[entries++] = &unit;
      options |= H264_FRAME_OPT_HOST_UNIT;
    }
    void** opts_given = options ? frame_opts : nullptr;
    // 16-bit I444 rows count their pitch in samples.
    const int put = stream ? h264OutVideoPutFrame(enc, picture, int32_t(got), w, h, kH264,
                                                  passthrough ? H264_FRAME_OPT_PASSTHROUGH : 0, nullptr)
                    : deep ? h264OutVideoPutFrame(enc, packed.data(), int32_t(v210_pitch(w)), w, h, kV210,
                                                  options, opts_given)
                    : c444 ? h264OutVideoPutFrame(enc, picture, w, w, h, kI444, options, opts_given)
                    : pix == kPix422 ? h264OutVideoPutFrame(enc, picture, w, w, h, kI422, options, opts_given)
                                     : h264OutVideoPutFrame(enc, planar, w, w, h, kI420, options, opts_given);
    if (put && hosted && out_writer->ok()) {
      cli::error("'%s': the AVC engine refused access unit %lld", host_name.c_str(),
                 static_cast<long long>(n + 1));
      return cli::kExitInput;
    }
    if (put && stream && out_writer->ok()) {
      cli::error("'%s': the AVC engine refused the H.264 stream", in_name.c_str());
      return cli::kExitInput;
    }
    if (put) {
      // The engine raises the output's failed write as its own error; the cause is the output.
      if (!out_writer->ok()) return cli::kExitOutput;
      cli::error("the AVC engine failed on picture %lld of '%s'", static_cast<long long>(n + 1),
                 in_name.c_str());
      return cli::kExitFailed;
    }
    return cli::kExitOk;
  }
  int check() override {
    if (!out_writer->ok() || (want_recon && !write_ready())) return cli::kExitOutput;
    return cli::kExitOk;
  }
  int finish(int status) override {
    const int abort = status != cli::kExitOk;
    const bool failed = h264OutVideoFlush(enc, abort) || h264OutVideoDone(enc, abort);
    wrote = out_writer->finish();
    if (failed && !abort) {
      if (!wrote) {
        status = cli::kExitOutput;
      } else if (stream) {
        cli::error("'%s': the AVC engine refused the H.264 stream", in_name.c_str());
        status = cli::kExitInput;
      } else {
        cli::error("the AVC engine failed to finish the stream");
        status = cli::kExitFailed;
      }
    }
    return status;
  }
};

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::string in_name, out_name, recon_name;
  int w = 0, h = 0, frames = 0, type = -1, perf = -1, pass = 0, pix = kPix420;
  std::string stats_name, config_name, write_config_name, host_name;
  int32_t rate_num = 0, rate_den = 0;
  bool pal = false, quiet = false, passthrough = false;
  std::vector<std::string> assignments;
  cli::Options opts("avc_encode", "-i IN.yuv -w W -h H -o OUT.264 [options] [FIELD=VALUE ...]",
                    "Encodes raw I420 pictures into an H.264 elementary stream with the AVC engine.");
  opts.text("-i", "IN.yuv", &in_name, "raw pictures (I420, or as --pix says), one after the other")
      .required();
  opts.integer("-w", "W", &w, 16, 8192, "picture width (even)").required();
  opts.integer("-h", "H", &h, 16, 8192, "picture height (even)").required();
  opts.text("-o", "OUT.264", &out_name, "the H.264 stream").required();
  opts.text("--recon", "REC.yuv", &recon_name, "the engine's reconstruction, I420 in display order");
  opts.choice("--pix", "FORMAT", &pix, kPixelFormats, "sample format of the input (default yuv420p)",
              "Input sample formats");
  opts.ratio("-r", "NUM/DEN", &rate_num, &rate_den, "frame rate (default: the video type's)");
  opts.integer("-n", "FRAMES", &frames, 1, INT32_MAX, "code at most this many pictures");
  opts.choice(
      "-t", "TYPE", &type, kVideoTypes,
      "video type (default hdv-hd1: progressive High profile, B frames, CABAC, and as for a file an I "
      "picture every 10 seconds at most, not every 33 pictures)",
      "Video types");
  opts.choice("--perf", "LEVEL", &perf, kLevels, "performance level, 0 fastest .. 15 best",
              "Performance levels");
  opts.flag("--pal", &pal, "the video type's PAL variant (25 Hz sizes and rate)");
  opts.integer("--pass", "N", &pass, 1, 2,
               "multipass rate control: 1 analysis pass writing --stats, 2 encoding pass reading it");
  opts.text("--stats", "FILE", &stats_name, "the statistics file of --pass");
  opts.text(
      "--config", "FILE", &config_name,
      "the engine configuration file (Key = value lines) over the settings of -t, --perf and FIELD=VALUE");
  opts.text("--write-config", "FILE", &write_config_name,
            "write the engine's settings of this job as a configuration file");
  opts.flag(
      "--passthrough", &passthrough,
      "with --pix h264: copy the input's access units, rewriting only the time codes of their pic_timing "
      "messages");
  opts.text(
      "--host-units", "FILE", &host_name,
      "intra classes: an H.264 stream of the class's access units, coded before; the n-th goes into the "
      "stream in the n-th picture's place (pictures after its last one are coded)");
  opts.flag("-q, --quiet", &quiet, "no progress line");
  opts.assignments(&assignments, "FIELD=VALUE", "set a field of the settings record (after -t and --perf)");
  opts.section("Fields", [](FILE* f) { cli::print_fields(f, kFields); });
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  if (w % 2 || h % 2) return opts.usage_error("the picture size %dx%d is not even (I420 input)", w, h);
  if (int r =
          check_options(opts, pix, pass, frames, passthrough, stats_name, recon_name, host_name, assignments);
      r != cli::kExitOk)
    return r;
  const bool stream = pix == kPixH264;
  if (!cli::check_outputs({out_name, recon_name, write_config_name},
                          {in_name, config_name, stats_name, host_name}))
    return cli::kExitUsage;

  h264_settings s{};
  if (int r = make_settings(opts, w, h, type, perf, pal, rate_num, rate_den, pix, assignments, &s);
      r != cli::kExitOk)
    return r;
  // The reconstruction of 4:2:2 input is I422, which the preview gives of 4:2:2 pictures only.
  if (pix == kPix422 && !recon_name.empty() && s.chroma_format != 3)
    return opts.usage_error("--recon of yuv422p input takes 4:2:2 coding (chroma_format=3)");

  cli::InputFile in;
  if (!in.open(in_name)) return cli::kExitInput;
  AvcJob job;
  if (!host_name.empty()) {
    if (int r = read_host_units(host_name, &job.host_bytes, &job.host_units); r != cli::kExitOk) return r;
  }
  job.set_format(pix, w, h, stream);
  const size_t frame_bytes = job.frame_bytes;
  std::vector<uint8_t> pic(frame_bytes);
  const cli::EncodeInput input{&in, in_name, w, h, frame_bytes, frames, stream, true, quiet};
  // The first picture before anything is written: an empty or short input makes no output.
  size_t got = 0;
  if (int r = cli::read_first(input, pic.data(), &got); r != cli::kExitOk) return r;

  cli::OutputFile out, rec;
  if (!out.open(out_name)) return cli::kExitOutput;
  if (!recon_name.empty() && !rec.open(recon_name)) return cli::kExitOutput;
  // The files are written on threads of their own (the engine never waits for the disk); a
  // failed write shows in their writers until finish() hands the files back.
  WriteBehind out_writer(&out), rec_writer(&rec);
  FileStream fs;
  fs.out = &out_writer;
  fs.bs.available = fs_available;
  fs.bs.reserve = fs_reserve;
  fs.bs.commit = fs_commit;
  fs.bs.block_size = fs_block_size;
  fs.bs.control = fs_control;
  fs.bs.context = &fs;

  void* enc = h264OutVideoNew(lookup, &s);
  if (!enc) {
    cli::error("the AVC engine refused to start");
    return cli::kExitFailed;
  }
  struct Free {
    void* enc;
    ~Free() { h264OutVideoFree(enc); }
  } free_enc{enc};
  // The configuration file's settings replace the engine's mapping of the record; the file
  // written holds the settings the job codes with.
  if (!config_name.empty() && h264OutVideoLoadConfig(enc, config_name.c_str())) return cli::kExitInput;
  if (!write_config_name.empty() && h264OutVideoWriteConfig(enc, write_config_name.c_str()))
    return cli::kExitOutput;
  StatsStream stats;
  stats.path = stats_name;
  stats.pass = pass;
  stats.bs.control = stats_control;
  stats.bs.context = &stats;
  struct Abandon {
    StatsStream* s;
    ~Abandon() { stats_abandon(s); }
  } abandon{&stats};
  void* init_opts[1] = {&stats.bs};
  if (pass == 2 && access(stats_name.c_str(), R_OK) != 0)
    return cli::file_error(cli::kExitInput, "read", stats_name, std::strerror(errno));
  if (h264OutVideoInit(enc, &fs.bs,
                       pass == 0   ? 0u
                       : pass == 1 ? 0x900u
                                   : 0xF00u,
                       pass ? init_opts : nullptr)) {
    cli::error("the AVC engine could not start its session");
    return cli::kExitFailed;
  }

  job.enc = enc;
  job.want_recon = !recon_name.empty();
  job.passthrough = passthrough;
  job.out_writer = &out_writer;
  job.rec_writer = &rec_writer;
  job.in_name = in_name;
  job.host_name = host_name;
  int64_t n = 0;
  const int status = cli::run_encode(input, pic.data(), got, job, &n);
  if (status != cli::kExitOk) return status;
  if (int r = job.commit(n, &out, &rec, &stats, stats_name); r != cli::kExitOk) return r;
  std::lock_guard<std::mutex> lock(g_info_lock);
  for (const std::string& line : g_info) std::printf("%s\n", line.c_str());
  return cli::finish_stdout(cli::kExitOk);
}
