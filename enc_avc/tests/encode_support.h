// Test support: a whole encoding session through the exported functions into memory, with the
// encoder preview of every picture, and libavcodec decoding compared with the previews.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct AVFrame;

#include "h264_api.h"
#include "h264_session.h"

namespace enc_test {

uint32_t fcc(const char* s);

// Messages the engine printed through the host callbacks of `lookup`.
struct messages {
  std::vector<std::string> errors, warnings, infos;
  void clear();
  std::string all() const;
  bool mentions(const std::string& text) const;
};
extern messages host_log;
void* lookup(const char* name);

// Pictures: I420 frames of the given size.
using frame_source = std::vector<uint8_t> (*)(int w, int h, int n);
std::vector<uint8_t> moving_frame(int w, int h, int n);   // gradients, edges, texture, motion
std::vector<uint8_t> extreme_frame(int w, int h, int n);  // flat extremes and checkerboards
std::vector<uint8_t> noise_frame(int w, int h, int n);    // white noise
std::vector<uint8_t> pan_frame(int w, int h,
                               int n);  // one picture, the view moving 2 right and 1 down a frame
std::vector<uint8_t> slow_pan_frame(int w, int h, int n);  // moving by fractions of a sample
std::vector<uint8_t> fade_frame(int w, int h, int n);      // the pan fading to black
std::vector<uint8_t> scenes_frame(int w, int h, int n);    // scene cuts and a flash

struct access_unit {
  access_unit_info info{};
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> records;               // control ids in order, 0 for bytes
  std::vector<std::vector<uint8_t>> payloads;  // of each control id, in order
};

// A stream that keeps every byte written and counts the finished access units.
struct byte_sink {
  BufferStream bs{};
  std::vector<uint8_t> block, bytes;
  int units = 0;
  bool keep_bytes = true;
  byte_sink();
  byte_sink(const byte_sink&) = delete;
  byte_sink& operator=(const byte_sink&) = delete;
};

struct encoded {
  bool ok = false;
  std::vector<uint8_t> stream;
  std::vector<access_unit> units;
  std::vector<std::vector<uint8_t>> recon;  // display order, the preview frames' bytes (I420)
  std::string failure;
};

struct encode_options {
  int frames = 3;
  frame_source source = moving_frame;
  bool preview = true;
  bool frame_info = false;    // hand in a frame record (100 ns times, 25 per second)
  std::vector<int> chapters;  // frame numbers of chapter points (Init option 0x1000)
  // Init options and the entry that comes before the chapter list (a meta-data stream).
  uint32_t init_options = 0;
  void* init_entry = nullptr;
  // Every control id of the output stream, in order (0 for bytes), when set.
  std::vector<uint32_t>* events = nullptr;
  // New settings handed to h264OutVideoUpdateSettings before picture `update_at`, when set.
  int update_at = -1;
  h264_settings update{};
  // The pictures' FourCC and row pitch in bytes, for sources of another layout than I420.
  uint32_t fourcc = 0;
  int pitch = 0;
  // The preview frames' FourCC: "I420" (0), "I422", "I444", or a packed one ("YUY2", "UYVY",
  // "BGR3", "BGRA"); planar frames are tightly packed, the previews kept as the frames' bytes.
  uint32_t preview_fourcc = 0;
  // Lines of an engine configuration file loaded between New and Init, when not empty.
  std::string config;
  // The alpha plane of each picture (PutFrame option 0x100000), when set.
  frame_source alpha = nullptr;
};

encoded encode(const h264_settings& s, const encode_options& o = {});

// Decodes an Annex B stream in process; every picture compared with the reconstructions.
// Returns "" when all match, else what differed.
std::string decode_and_compare(const std::vector<uint8_t>& stream,
                               const std::vector<std::vector<uint8_t>>& recon, int w, int h);
// Decoded pictures (I420) in output order, "" or an error text.
std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t>& stream, std::string* err);
// Decodes an Annex B stream with libavcodec (strict error recognition, one thread) and hands
// every picture in output order to `on_picture`; `flags2` and `export_side_data` ask for the side
// data the caller reads. Decoder failures go to `err` (the first one kept).
void decode_each(const std::vector<uint8_t>& stream, int flags2, int export_side_data,
                 const std::function<void(const AVFrame*)>& on_picture, std::string* err);

// A settings record for small intra-only tests: CAVLC, progressive, constant quantisers.
h264_settings base_settings(int w, int h, int video_type = 5);
// The video type's defaults at another size, progressive, with the performance level's settings
// (the check may correct them to the size).
h264_settings level_settings(int w, int h, int level, int video_type = 2);

// entropy_coding_mode_flag of the first picture parameter set in a byte stream, -1 without one.
int pps_entropy_flag(const std::vector<uint8_t>& stream);

std::string write_temp(const std::vector<uint8_t>& bytes, const std::string& name);
// Values of one syntax element in the order ffmpeg's trace_headers printed them.
std::vector<long long> trace_values(const std::string& text, const std::string& field);

// The RBSP of NAL unit bytes: emulation prevention bytes removed.
std::vector<uint8_t> unescape(const uint8_t* d, size_t n);

// Macroblocks of libavcodec's macroblock map (-debug mb_type) whose type character is one of
// `marks` ('P' I_PCM, 'I' intra 16x16, 'i' intra 4x4 and 8x8...), in I, P and B pictures, and the
// macroblocks of all maps.
struct mb_cells {
  int in_i = 0, in_p = 0, in_b = 0, all = 0;
};
mb_cells macroblock_cells(const std::vector<uint8_t>& stream, const std::string& name,
                          const std::string& marks);

// Pictures libavcodec decoded with field macroblocks ('=' in its macroblock map) and without, and
// of those without, the P and B pictures; the I, P and B pictures holding frame and field pairs
// side by side, and the field and frame pairs of all pictures.
struct pair_kinds {
  int field = 0, frame = 0, frame_inter = 0;
  int mixed[3] = {0, 0, 0};
  int field_pairs = 0, frame_pairs = 0;
};
pair_kinds field_and_frame_pictures(const std::vector<uint8_t>& stream);

// Interlaced clips and what ffmpeg says of interlaced streams, for the field and MBAFF tests.
namespace interlace {
std::vector<uint8_t> read_file(const std::string& name);
// The woven clip woven_frame hands out: one per test program.
struct woven_clip {
  std::vector<uint8_t> bytes;
  int w = 0, h = 0;
};
extern woven_clip g_woven;
// `frames` interlaced frames: twice as many frames of 50p `source` woven into fields, top or bottom
// field first, by ffmpeg's interlace filter; `name` names its temporary files.
bool weave_clip(int w, int h, int frames, bool tff, frame_source source = pan_frame,
                const std::string& name = "woven");
// Frame n of the woven clip (the clip repeats).
std::vector<uint8_t> woven_frame(int w, int h, int n);
// What ffprobe says of each decoded frame: interlaced_frame and top_field_first.
std::vector<std::pair<int, int>> probe_fields(const std::vector<uint8_t>& stream,
                                              const std::string& name = "fields");
// Values of one syntax element in trace_headers order.
std::vector<long long> traced_all(const std::vector<uint8_t>& stream, const std::string& field,
                                  const std::string& name = "trace");
// PSNR of two 8-bit sample arrays (99 when equal).
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// The woven clip (o.source) coded by `s` with QP 30 in every picture type: its size and PSNR
// against the clip, or why it failed (no stream, or one that does not decode to its
// reconstruction).
struct coded_clip {
  std::string failure;
  size_t bytes = 0;
  double psnr = 0;
};
coded_clip code_at_qp30(h264_settings s, const encode_options& o, int w, int h, int frames);
// avc_encode (from `tool_dir`) on the woven clip's first `frames` frames with a video type's
// preset and extra assignments: "" when it exits 0, its stream decodes to its reconstruction and
// ffprobe names `profile` and `level`, else what went wrong. The stream goes to *stream.
std::string avc_encode_preset(const std::string& tool_dir, const std::string& type, int w, int h, int frames,
                              const std::string& assignments, const std::string& profile, int level,
                              std::vector<uint8_t>* stream);
}  // namespace interlace

}  // namespace enc_test
