// Encoding session of the exported interface: the instance with its host callbacks, the Init
// and PutFrame options, the settings check, mapping and hand-over to the encoder object, the
// access-unit bytes and side records written through the host's BufferStream, the encoder
// preview and the session summary.
#include "h264_session.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "avc_colour/colour.h"
#include "avc_control/config_file.h"
#include "avc_control/quant.h"
#include "avc_control/settings_map.h"
#include "avc_engine/encoder.h"
#include "avc_mb/init.h"
#include "settings_check.h"
#include "settings_dialog.h"
#include "win32/handle.h"
#include "win32/types.h"

namespace {

using printf_fn = void (*)(const char* format, ...);
using context_printf_fn = void (*)(void* context, int level, const char* format, ...);

// Default printer for errors, warnings and information, used when the host supplies none.
// vsnprintf gets two bytes less than the buffer, so even a truncated message leaves room for the
// line end that strcat adds: at most 1,021 characters, then the newline at index 1,021 and the
// terminator at 1,022.
void debug_printer(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text - 2, format, ap);
  va_end(ap);
  std::strcat(text, "\n");
  OutputDebugStringA(text);
}
void context_nothing(void*, int, const char*, ...) {}

// The printers start out as working functions and New replaces just those the host's lookup
// returns, so the rest of the session calls them without a null test.
struct h264_callbacks {
  printf_fn err_printf = debug_printer;
  printf_fn wrn_printf = debug_printer;
  printf_fn inf_printf = debug_printer;
  context_printf_fn prg_printf = context_nothing;
  context_printf_fn dbg_printf = context_nothing;
};

// Packs four characters with the first in the lowest byte, which is how FourCC codes compare as
// little-endian words: "YV12" gives 0x32315659. The string must have at least four characters.
uint32_t fourcc_of(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// One entry of the host's chapter list, which ends with an entry whose frame is -1. Flag 0x10
// makes an entry count as a coming chapter in chapter_distance; chapter_listed matches an entry
// whatever its flags.
struct chapter_entry {
  int32_t frame;
  int32_t flags;
};

struct h264_instance;

// Receives the engine's finished access units and previews and passes them on to the host. It
// holds a plain pointer back to the instance, which owns it and must outlive it.
class CStdVideoCallback final : public IVideoCallback {
 public:
  explicit CStdVideoCallback(h264_instance* in) : in_(in) {}
  int OnAccessUnit(const avc_au_desc* unit) override;
  int OnPreview(const avc_preview_info* preview) override;

 private:
  h264_instance* in_;
};

// State of one session, handed to the host as an opaque pointer. It owns the engine and the
// callback; the output and meta streams, the chapter list and the option pointers stay the host's
// and are not freed here. Init sets up the stream and pass members, PutFrame updates the picture
// options, and the callback reads both while access units come out.
struct h264_instance {
  IAVCEncoder* engine = nullptr;
  CStdVideoCallback* callback = nullptr;
  h264_callbacks cb;
  BufferStream* output = nullptr;
  avc_engine_settings eng{};
  avc_frame_geometry geo{};
  h264_settings settings{};       // the checked copy given to New
  avc_input_description files{};  // kept for the configuration file, not used in coding
  // Host frame for the preview. PutFrame replaces it when a new one is given and otherwise hands
  // the same pointer on with each picture; OnPreview gets it back as the request.
  preview_frame* option_a = nullptr;
  const chapter_entry* chapters = nullptr;
  void* option_b = nullptr;
  void* option_c = nullptr;
  void* option_d = nullptr;
  const unit_times_info* frame_info = nullptr;
  int32_t buffer_units = 0;
  int64_t byte_total = 0;
  // Running sum of the offsets given with PutFrame option 0x40000000, counted in fields like
  // PicNumOffset; PutFrame halves it to get a frame number.
  int32_t frame_number_offset = 0;
  int32_t pic_struct = 0;
  int compressed = 0;  // 1 re-encoding, 2 passing through an H.264 stream
  // Set once and kept for the rest of the session: the callback sets it when the output fails, and
  // the exported functions test it. It is atomic because the engine may code on a worker thread
  // while the host's thread reads it.
  std::atomic<bool> error{false};
  bool flushed = false;
  bool started = false;
  bool done = false;
  const avc::preview_converters* preview = nullptr;
  std::vector<uint8_t> preview_bytes;  // the 8-bit reconstruction the preview converts from
  // Multipass: the host's meta-data stream, the statistics block the engine fills after each
  // picture with its length, and the previous pass's statistics.
  BufferStream* meta = nullptr;
  // The engine keeps the address of this block and of stat_length through the settings given in
  // Init, so neither may move while the engine lives.
  std::vector<uint8_t> stat_block;
  int32_t stat_length = 0;
  std::vector<uint8_t> side_data;
  ~h264_instance() {
    // The engine goes first because it may still call the callback until it is destroyed. The
    // vectors it points into are members, so they are released after this body and outlive it too.
    if (engine) h264_destroy_engine(engine);
    delete callback;
  }
};

// The settings the engine codes: the mapping of the public record.
void map_for_engine(const h264_settings* pub, avc_engine_settings* eng) { h264_map_settings(pub, eng); }

// Frames from frame n to the next chapter: 0 when n itself is listed, -1 when no list is given or
// no flagged entry follows. The list need not be sorted, since the smallest distance is kept. With
// entries (100, flag 0x10) and (250, no flag), frame 40 gives 60, frame 100 gives 0 and frame 120
// gives -1.
int32_t chapter_distance(const chapter_entry* list, int64_t n) {
  if (!list) return -1;
  int64_t best = -1;
  for (const chapter_entry* e = list; e->frame != -1; ++e) {
    if (e->frame == n) return 0;
    if ((e->flags & 0x10) && e->frame > n && (best < 0 || e->frame - n < best)) best = e->frame - n;
  }
  return int32_t(best);
}
bool chapter_listed(const chapter_entry* list, int64_t n) {
  if (!list) return false;
  for (const chapter_entry* e = list; e->frame != -1; ++e)
    if (e->frame == n) return true;
  return false;
}

// Writes the bytes in blocks of the stream's size. A stream that cannot take them (no block
// size, no buffer, or a commit of fewer bytes than reserved) fails the transfer.
bool write_to_stream(BufferStream* bs, const uint8_t* data, size_t length) {
  // The block size is asked for on each transfer, and a zero would make the loop below run
  // forever, so it counts as a failure.
  const uint32_t block = bs->block_size ? bs->block_size(bs) : 0;
  if (!block || !bs->reserve || !bs->commit) return false;
  size_t done = 0;
  while (done < length) {
    // The last piece may be shorter than a block: 10,000 bytes in blocks of 4,096 go out as 4,096,
    // 4,096 and 1,808. Each piece is reserved, filled and committed before the next is reserved.
    const uint32_t n = uint32_t(std::min<size_t>(block, length - done));
    uint8_t* dst = bs->reserve(bs, n);
    if (!dst) return false;
    std::memcpy(dst, data + done, n);
    if (bs->commit(bs, n) != n) return false;
    done += n;
  }
  return true;
}

int frame_rate_code_of(const avc_engine_settings& s) {
  // The rate is TimeScale over NumUnitsInTick; a tick of zero gives rate 0.0 instead of a division
  // by zero. The pulldown modes then replace codes 1 and 2, and other codes stay as they are.
  int code = h264_frame_rate_code(s.NumUnitsInTick > 0 ? double(s.TimeScale) / s.NumUnitsInTick : 0.0);
  if (s.pulldown_mode == 1 || s.pulldown_mode == 2) code = code == 1 ? 4 : code == 2 ? 5 : code;
  if (s.pulldown_mode == 4 || s.pulldown_mode == 5) code = code == 1 ? 7 : code == 2 ? 8 : code;
  return code;
}

// Delivers one access unit. The host's stream sees the sequence, group and picture notices first,
// then the bytes, then statistics, buffer state and side records, and last the completion record
// with the times; a host that pairs records with bytes relies on this order. Returns 0 when
// delivered, 1 when refused.
int CStdVideoCallback::OnAccessUnit(const avc_au_desc* u) {
  h264_instance& in = *in_;
  // After a failed transfer all later units are dropped, so the output ends at a unit that could
  // not be written instead of going on with a gap. An empty unit is refused as well, but without
  // marking the session failed.
  if (in.error || u->bytes < 1) return 1;
  BufferStream* bs = in.output;
  const avc_engine_settings& s = in.eng;
  // A unit with picture type -1 carries no picture: its bytes are written and its completion is
  // reported, but the picture notices and statistics are left out.
  const bool picture = u->picture_type != -1;
  const bool group = u->sequence_start != 0;
  if (picture) {
    if (u->event_code == 1)
      in.cb.dbg_printf(&in, 3, "H.264/AVC: New scene detected at frame %d.", int(u->display_number / 2));
    else if (u->event_code == 4)
      in.cb.dbg_printf(&in, 3, "H.264/AVC: New chapter started at frame %d.", int(u->display_number / 2));
    if (group) {
      int32_t seq[6] = {0, frame_rate_code_of(s), s.AvgBitrate, s.HssRate, s.pulldown_mode, s.CpbSize / 8};
      if (in.byte_total > 0 && s.MaxIntraPeriod > 0)
        seq[2] =
            int32_t(double(in.byte_total) * 8 *
                    (s.NumUnitsInTick > 0 ? double(s.TimeScale) / s.NumUnitsInTick : 0) / s.MaxIntraPeriod);
      bs->control(bs, 0, STREAM_CTRL_SEQUENCE_START, seq, sizeof seq);
      // The receiver gets the whole fixed-size record of 37 words; those not set here stay zero.
      int32_t grp[37] = {};
      grp[0] = 16;
      grp[1] = s.MaxIntraPeriod;
      grp[2] = s.BFramesCount + 1;
      grp[3] = s.IDRPeriod;
      grp[4] = u->idr ? 16 : 0;
      bs->control(bs, 0, STREAM_CTRL_GROUP_START, grp, sizeof grp);
    }
    // In H.264, pic_struct 5 and 6 repeat a field and 7 and 8 show the frame two or three times,
    // so these four values are reported as a repeat.
    const int32_t repeat = u->pic_struct >= 5 && u->pic_struct <= 8 ? 1 : 0;
    // The host's picture types start at 1: engine types 0, 1 and 2 become 1, 2 and 3, and anything
    // higher is held at 3.
    int32_t pic[6] = {std::min(u->picture_type + 1, 3), 0, repeat, 0, 0, 0};
    bs->control(bs, 0, STREAM_CTRL_PICTURE_START, pic, sizeof pic);
  }
  // The failure is recorded before it is reported, so PutFrame, Flush and Done return 1 even
  // though the engine call they made may itself have succeeded.
  if (!write_to_stream(bs, u->data, size_t(u->bytes))) {
    in.error = true;
    in.cb.err_printf("H.264/AVC Error: Unable to transfer data to the output stream.");
    return 1;
  }
  if (picture && s.PrintProgress >= 2) in.engine->PrintSummary(in.cb.inf_printf);
  if (picture) {
    avc_status st{};
    in.engine->GetStatus(&st);
    picture_stats_info stats{};
    stats.pictures_received = st.pictures_received;
    stats.frames_encoded = st.frames_encoded;
    stats.elapsed_ms = uint32_t(st.elapsed);
    stats.kbits_written = st.bits_written / 1000;
    stats.average_kbps = st.average_bit_rate / 1000;
    // The elapsed time is in milliseconds, hence the factor 1,000: 50 frames in 2,000 ms are 25
    // frames per second. An elapsed time of 0 counts as 1 ms to keep the division defined.
    stats.frames_per_second = 1000.0 * st.frames_encoded / double(st.elapsed ? st.elapsed : 1);
    for (int c = 0; c < 4; ++c) {
      stats.psnr_last[c] = st.psnr_last[c];
      stats.psnr_overall[c] = st.psnr_session[c];
    }
    stats.qp_min = st.qp_min_last;
    stats.qp_max = st.qp_max_last;
    stats.qp_average = st.qp_avg_last;
    bs->control(bs, 0, STREAM_CTRL_PICTURE_STATS, &stats, sizeof stats);
    // Five of the twelve words are filled; the others are zero because the initialiser covers
    // them.
    int32_t vbv[12] = {st.fullness_before, st.fullness_after, st.fullness_third, s.CpbFullnessUnits,
                       s.CpbSize};
    bs->control(bs, 0, STREAM_CTRL_BUFFER_STATE, vbv, sizeof vbv);
    in.cb.dbg_printf(&in, 4, "H.264/AVC: beg fullness = %d, end fullness = %d", st.fullness_before,
                     st.fullness_after);
    // The engine has filled the block through the pointers given in Init. Clearing the length
    // after forwarding keeps the same statistics from being written a second time with a later
    // picture.
    if (in.meta && !in.stat_block.empty() && in.stat_length > 0) {
      in.meta->control(in.meta, 0, STREAM_CTRL_MP_WRITE, in.stat_block.data(), uint32_t(in.stat_length));
      in.stat_length = 0;
    }
    if (u->side_data && u->side_length > 0)
      bs->control(bs, 0, STREAM_CTRL_UNIT_TIMES, const_cast<uint8_t*>(u->side_data),
                  uint32_t(u->side_length));
  }
  // access_unit_info: times in 27 MHz ticks from the field counts, moved to the host's start time.
  access_unit_info info{};
  info.byte_count = u->bytes;
  // A passed-through access unit brings its own picture type, which takes precedence over the
  // engine's. Types 0 and 1 become 1 and 2; the rest, including -1 for a unit without a picture,
  // are reported as 3.
  const int type = u->passed_type >= 0 ? u->passed_type : u->picture_type;
  info.picture_type = int16_t(type == 0 || type == 1 ? type + 1 : 3);
  info.structure = int16_t(group ? 3 : 0);
  // Frame duration in 27 MHz ticks. For 30000/1001 frames per second (tick 1001, scale 30000) it
  // is 900,900, and for 25 it is 1,080,000. The counts below run in fields, so each stands for
  // half of T. The 64-bit constant keeps the product from overflowing; without a time scale the
  // duration is 0.
  const int64_t T = s.TimeScale > 0 ? 27000000LL * s.NumUnitsInTick / s.TimeScale : 0;
  info.decode_time = u->decode_count * T / 2;
  info.presentation_time = u->presentation_count * T / 2;
  // The host's own times are used only when the side data holds a full record. It is copied out
  // because the byte pointer need not be aligned for the structure.
  if (u->side_data && u->side_length >= int32_t(sizeof(unit_times_info))) {
    unit_times_info fi;
    std::memcpy(&fi, u->side_data, sizeof fi);
    // With word1 equal to 1 the start is already in 27 MHz ticks. Otherwise it is converted from
    // 10 MHz units by 27/10, so 10,000,000 becomes 27,000,000, one second either way.
    const int64_t start = fi.word1 == 1 ? fi.start : fi.start * 27 / 10;
    // An odd presentation count lies one field after the start of its frame, so the expected time
    // is the start plus half a frame.
    const int64_t F = (u->presentation_count & 1) * T / 2;
    if (info.presentation_time - start != F) {
      // Both times move by the same amount, which keeps the distance between decoding and
      // presentation. With T 900,900, count 3 and start 27,000,000, the computed time 1,351,350
      // moves by 26,099,100 to 27,450,450, the start plus one field of 450,450.
      const int64_t shift = start + F - info.presentation_time;
      info.decode_time += shift;
      info.presentation_time += shift;
    }
  }
  in.byte_total += u->bytes;
  // This record closes the unit and goes out for units without a picture too. It must follow the
  // bytes, because its byte count and times describe what was just written.
  bs->control(bs, 0, STREAM_CTRL_UNIT_COMPLETE, &info, sizeof info);
  in.cb.dbg_printf(&in, 4, "H.264/AVC: DTS = %d (%d), PTS = %d (%d)", int(info.decode_time / 27000),
                   int(u->coding_number), int(info.presentation_time / 27000), int(u->display_number));
  return 0;
}

// A preview frame names a known format and carries the planes that format needs.
bool check_preview_frame(const preview_frame* f) {
  // These formats keep everything in one plane, so just the first pointer has to be set; the
  // planar ones below need all three. An unknown FourCC is refused. Size and pitches are not
  // tested here, so they remain the host's responsibility.
  static const char* const packed[] = {"v210", "YUY2", "BGR3", "BGR4", "BGRA",
                                       "B32F", "VUYA", "Y32F", "YUYV", "UYVY"};
  static const char* const planar[] = {"I420", "YV12", "I422", "I444", "YV16"};
  for (const char* p : packed)
    if (f->fourcc == fourcc_of(p)) return f->plane[0] != nullptr;
  for (const char* p : planar)
    if (f->fourcc == fourcc_of(p)) return f->plane[0] && f->plane[1] && f->plane[2];
  return false;
}

// The reconstruction as 8-bit planes one after another, as the preview converters read them:
// luma lines `pitch` samples apart, chroma lines half that (4:2:0, 4:2:2) or as long (4:4:4).
struct preview_picture {
  int chroma_type = 0;  // 1 4:2:0 (also monochrome), 2 4:2:2, 3 4:4:4
  int width = 0, height = 0, pitch = 0, chroma_width = 0, chroma_height = 0;
  const uint8_t* planes[3] = {};
};

// Fills `buf` from the engine's planes. Keyed on the sample size, not the format: 16-bit samples
// are rounded to 8 bits, 8-bit ones copied; monochrome chroma is the middle value.
bool prepare_preview(const avc_preview_info* p, std::vector<uint8_t>* buf, preview_picture* out) {
  const int cf = p->chroma_format;
  if (cf < 0 || cf > 3 || p->width <= 0 || p->height <= 0) return false;
  preview_picture& pic = *out;
  pic.chroma_type = cf ? cf : 1;
  pic.width = p->width;
  pic.height = p->height;
  // Odd sizes round up so that the last column or line keeps its chroma sample: a width of 5 gives
  // 3 chroma samples.
  pic.chroma_width = pic.chroma_type == 3 ? p->width : (p->width + 1) / 2;
  pic.chroma_height = pic.chroma_type == 1 ? (p->height + 1) / 2 : p->height;
  // With halved chroma the luma pitch is twice the chroma width, so a width of 5 has a pitch of 6.
  // Readers of this buffer must step by the pitch, not by the width.
  pic.pitch = pic.chroma_type == 3 ? p->width : 2 * pic.chroma_width;
  const size_t luma = size_t(pic.pitch) * size_t(pic.height);
  const size_t chroma = size_t(pic.chroma_width) * size_t(pic.chroma_height);
  // A 1920x1080 picture in 4:2:0 takes 2,073,600 bytes of luma and 518,400 for each chroma plane,
  // 3,110,400 in all. The plane pointers are taken after the resize, which may move the buffer,
  // and hold until the next preview resizes it.
  buf->resize(luma + 2 * chroma);
  uint8_t* base = buf->data();
  pic.planes[0] = base;
  pic.planes[1] = base + luma;
  pic.planes[2] = base + luma + chroma;
  // Rounding to 8 bits adds half a step before the shift. For 10-bit samples the shift is 2 and
  // the half is 2, so 512 becomes 128 and 1,023 would become 256, which the clamp below holds at
  // 255. Samples of 8 bits stored in two bytes have shift 0 and keep their value.
  const int shift = p->sample_bytes == 2 ? std::max(p->bit_depth - 8, 0) : 0;
  const int half = shift ? 1 << (shift - 1) : 0;
  for (int c = 0; c < 3; ++c) {
    uint8_t* dst = base + (c ? luma + size_t(c - 1) * chroma : 0);
    const int w = c ? pic.chroma_width : pic.width, h = c ? pic.chroma_height : pic.height;
    const int pitch = c ? pic.chroma_width : pic.pitch;
    // A monochrome picture is presented as 4:2:0, so both chroma planes are filled with the
    // neutral value and the engine's chroma pointers are not read.
    if (c && cf == 0) {
      std::memset(dst, 128, chroma);
      continue;
    }
    for (int y = 0; y < h; ++y) {
      uint8_t* row = dst + size_t(y) * size_t(pitch);
      if (p->sample_bytes == 2) {
        // Strides count samples, not bytes: here they step a 16-bit pointer, in the other branch a
        // byte pointer.
        const auto* src = reinterpret_cast<const uint16_t*>(p->planes[c]) + ptrdiff_t(y) * p->strides[c];
        for (int x = 0; x < w; ++x) row[x] = uint8_t(std::min((src[x] + half) >> shift, 255));
      } else {
        std::memcpy(row, p->planes[c] + ptrdiff_t(y) * p->strides[c], size_t(w));
      }
    }
  }
  return true;
}

// Copies the reconstruction into a host frame, centred in a larger frame or cropped to a smaller
// one: planar frames of the picture's chroma format line by line, packed YUV and RGB through the
// preview converters (4:2:0 and 4:2:2 pictures).
bool convert_preview(const avc::preview_converters& set, preview_frame* f, const preview_picture& p) {
  const uint32_t fc = f->fourcc;
  const bool yv12 = fc == fourcc_of("YV12");
  const int type = p.chroma_type;
  const bool planar = ((fc == fourcc_of("I420") || yv12) && type == 1) ||
                      (fc == fourcc_of("I422") && type == 2) || (fc == fourcc_of("I444") && type == 3);
  // There is no packed conversion from 4:4:4, so such a picture can be shown only in an I444
  // frame. The last argument tells the lookup whether the source is 4:2:0 or 4:2:2.
  const avc::preview_fn packed = type == 3 ? nullptr : avc::preview_converter_for(set, fc, type == 1);
  if (!planar && !packed) return false;
  // Chroma sample spacing: whole chroma samples are copied, and packed YUV pairs whole.
  const int sx = type == 3 && planar ? 1 : 2, sy = type == 1 ? 2 : 1;
  // The copied area is the smaller of picture and frame, cut down to whole chroma samples.
  const int cw = std::min(p.width, f->width) / sx * sx, ch = std::min(p.height, f->height) / sy * sy;
  const int oy = (f->height - ch) / 2 / sy * sy, ox = (f->width - cw) / 2 / sx * sx;
  if (packed) {
    // Bytes per pixel, needed just for the horizontal offset into the row. Packed YUV pairs share
    // their chroma, and since the offset is even it does not start inside a pair.
    const int bpp = (fc == fourcc_of("BGRA") || fc == fourcc_of("BGR4")) ? 4
                    : fc == fourcc_of("BGR3")                            ? 3
                                                                         : 2;
    packed(f->plane[0] + ptrdiff_t(oy) * f->pitch[0] + ptrdiff_t(ox) * bpp, f->pitch[0], p.pitch, p.planes,
           cw, ch);
    return true;
  }
  const int xdiv = type == 3 ? 1 : 2;
  for (int c = 0; c < 3; ++c) {
    // YV12 has V before U, so chroma planes 1 and 2 change places: plane 3 - c is 2 for U and 1
    // for V.
    const int plane = (yv12 && c) ? 3 - c : c;
    // Offsets and sizes are in luma samples, so they are divided for the chroma planes:
    // horizontally by 2 except for 4:4:4, vertically by 2 only for 4:2:0.
    const int dx = c ? xdiv : 1, dy = c ? sy : 1;
    const int pitch = c ? p.chroma_width : p.pitch;
    for (int y = 0; y < ch / dy; ++y)
      std::memcpy(f->plane[plane] + ptrdiff_t(oy / dy + y) * f->pitch[plane] + ox / dx,
                  p.planes[c] + ptrdiff_t(y) * pitch, size_t(cw / dx));
  }
  return true;
}

// Fills the host frame that PutFrame passed on with the picture. The reconstruction is first
// brought to 8-bit planes in preview_bytes and then converted or copied into the frame. Each
// failure with a frame present clears flag bits 0x120, so the host does not take an older image
// for a fresh one.
int CStdVideoCallback::OnPreview(const avc_preview_info* p) {
  h264_instance& in = *in_;
  auto* f = static_cast<preview_frame*>(p->request);
  if (!f) return -1;
  if (!check_preview_frame(f)) {
    f->flags &= ~0x120u;
    in.cb.wrn_printf("Invalid preview frame.");
    return -1;
  }
  preview_picture pic;
  // The buffer belongs to the instance and is reused from preview to preview, so its memory is
  // normally allocated once for a given picture size.
  if (!prepare_preview(p, &in.preview_bytes, &pic)) {
    f->flags &= ~0x120u;
    in.cb.wrn_printf("No encoder preview available.");
    return -1;
  }
  if (in.preview && convert_preview(*in.preview, f, pic)) {
    f->flags |= 0x120;
    return 0;
  }
  f->flags &= ~0x120u;
  const uint32_t fc = f->fourcc;
  in.cb.wrn_printf("No encoder preview possible for %c%c%c%c colorspace.", char(fc), char(fc >> 8),
                   char(fc >> 16), char(fc >> 24));
  return -1;
}

int colour_code_for(uint32_t fourcc) { return avc::colour_code_from_fourcc(fourcc); }

// The engine stopped coding for want of memory (PutPicture or Drain): said once, and the session
// fails from then on.
bool out_of_memory(h264_instance* in, int engine_result) {
  // Returns true only for the out-of-memory result, so callers can go on to name other failures
  // themselves. The message is printed before the flag is set because the flag is what suppresses
  // a repeat.
  if (engine_result != avc_out_of_memory) return false;
  if (!in->error) in->cb.err_printf("H.264/AVC Error: out of memory while coding a picture.");
  in->error = true;
  return true;
}

// Ends a compressed input: its last access unit goes out and the decoder drains.
bool end_compressed(h264_instance* in) {
  if (!in->compressed) return true;
  // A piece with no data and length 0 tells the engine that the stream has ended. The pass-through
  // flag must match the mode the stream was fed with.
  avc_compressed_input ci{avc_compressed_input_kind, in->compressed == 2 ? avc_compressed_passthrough : 0u, 0,
                          nullptr};
  avc_input_picture pic{};
  pic.chroma_target = 1;
  pic.passthrough = &ci;
  // Cleared before the call, so the end is sent once even when the engine refuses it and Done
  // comes here again after Flush.
  in->compressed = 0;
  const int r = in->engine->PutPicture(&pic);
  if (r == 0) return true;
  if (!out_of_memory(in, r) && !in->error)
    in->cb.err_printf("H.264/AVC Error: the H.264 input is refused: %s.", in->engine->InputMessage());
  in->error = true;
  return false;
}

// The row pitch must cover one row of the format, or the converters read past each row.
// RGB rows may run bottom-up (negative pitch), as DIBs do.
bool picture_fits(int code, int stride, int width) {
  // The sums are done in 64 bits: the byte count of a wide row cannot overflow, and the negative
  // of the smallest 32-bit pitch still fits.
  const int64_t w = width;
  const int64_t pitch = stride;
  const int64_t up = pitch < 0 ? -pitch : pitch;
  switch (code) {
    case avc::cc_yuy2:
    case avc::cc_yvyu:
    case avc::cc_uyvy:
    case avc::cc_i420_10be:
      return pitch >= 2 * w;
    case avc::cc_vuya:
    case avc::cc_packed444_4:
      return pitch >= 4 * w;
    case avc::cc_packed444_3:
      return pitch >= 3 * w;
    case avc::cc_bgr3:
    case avc::cc_r24c:
      return up >= 3 * w;
    case avc::cc_bgr4:
    case avc::cc_r32c:
      return up >= 4 * w;
    case avc::cc_v210:
      // v210 stores six pixels in 16 bytes, and a started group counts in full: 1,920 pixels need
      // 320 groups or 5,120 bytes.
      return pitch >= 16 * ((w + 5) / 6);
    case avc::cc_y32f:
    case avc::cc_b32f:
      return pitch >= 16 * w;
    default:
      // Planar formats are judged by their luma row of one byte per pixel.
      return pitch >= w;
  }
}

// The closing step of Done. An orderly end sends what Flush would have sent, unless Flush already
// did; an abort or an earlier error drops the pictures still waiting in the engine.
void finish_session(h264_instance* in, int abort_flag) {
  if (!abort_flag && !in->error) {
    if (!in->flushed) {
      // Read before end_compressed, which resets the mode.
      const bool passed = in->compressed == 2;
      if (!end_compressed(in)) return;
      if (out_of_memory(in, in->engine->Drain())) return;
      // A stream passed through keeps its own bytes.
      if (!passed) in->engine->WriteEndOfSequence();
      in->flushed = true;
    }
  } else {
    in->engine->Abort();
  }
}

// Without a lookup function, or for a name it does not know, the result is null and New keeps the
// default printer.
void* lookup_entry(callback_lookup_fn lookup, const char* name) { return lookup ? lookup(name) : nullptr; }

}  // namespace

// Creates a session in the order printers, engine, callback, settings. The record is worked on as
// a copy, so the caller's stays unchanged. Returns null on failure; from the engine step on,
// deleting the instance also releases what was already created. Init must follow before pictures
// are accepted.
MODULE_EXPORT void* h264OutVideoNew(callback_lookup_fn lookup, const h264_settings* settings) {
  if (!settings) return nullptr;
  // Allocation failure comes back as null, because an exception should not cross the C interface.
  auto* in = new (std::nothrow) h264_instance;
  if (!in) return nullptr;
  if (void* f = lookup_entry(lookup, "err_printf")) in->cb.err_printf = reinterpret_cast<printf_fn>(f);
  if (void* f = lookup_entry(lookup, "wrn_printf")) in->cb.wrn_printf = reinterpret_cast<printf_fn>(f);
  if (void* f = lookup_entry(lookup, "inf_printf")) in->cb.inf_printf = reinterpret_cast<printf_fn>(f);
  if (void* f = lookup_entry(lookup, "prg_printf"))
    in->cb.prg_printf = reinterpret_cast<context_printf_fn>(f);
  if (void* f = lookup_entry(lookup, "dbg_printf"))
    in->cb.dbg_printf = reinterpret_cast<context_printf_fn>(f);
  in->cb.inf_printf("Creating %s H.264/AVC video encoder ...", "Veltrane");
  in->cb.inf_printf("  Version:  %s", "8.5.0.9062");
  in->cb.inf_printf("  Platform: %s", "Windows 32bit");
  in->cb.dbg_printf(in, 1, "H.264/AVC: Creating new encoder instance ...");
  in->engine = h264_create_engine();
  if (!in->engine) {
    in->cb.dbg_printf(in, 1, "H.264/AVC: \t \t failed to create encoder engine.");
    delete in;
    return nullptr;
  }
  in->callback = new (std::nothrow) CStdVideoCallback(in);
  if (!in->callback) {
    in->cb.dbg_printf(in, 1, "H.264/AVC: \t \t failed to create callback instance.");
    delete in;
    return nullptr;
  }
  h264_settings copy = *settings;
  // The timing warning looks at the values as the caller gave them, so it has to run before they
  // are normalised.
  h264_timing_warning(lookup, &copy);
  h264_normalize_settings(&copy);
  // The dialog starts from settings the check has repaired; what it returns is checked below.
  if (h264_settings_dialog_wanted()) {
    h264_check_record(lookup, &copy, H264_CHECK_CORRECT);
    h264_show_settings_dialog(&copy);
  }
  // Mapping writes over the engine's defaults, so they must be loaded first.
  in->engine->GetDefaults(&in->eng, &in->geo);
  in->geo.Width = settings->def_horizontal_size;
  in->geo.Height = settings->def_vertical_size;
  // The check runs on the caller's values: what it refuses is named in its messages.
  if (h264_check_record(lookup, &copy, 0) != H264_CHECK_OK) {
    in->cb.dbg_printf(in, 1, "H.264/AVC: \t \t check settings failed.");
    in->cb.err_printf("H.264/AVC Error: check settings failed.");
    delete in;
    return nullptr;
  }
  map_for_engine(&copy, &in->eng);
  if (in->engine->SetSettings(&in->eng, &in->geo) != 0) {
    in->cb.dbg_printf(in, 1, "H.264/AVC: \t \t set settings failed.");
    in->cb.err_printf("H.264/AVC Error: set settings failed.");
    delete in;
    return nullptr;
  }
  // The settings are read back after the engine has taken them, so eng and geo show what it will
  // work with. PutFrame later compares each picture's size with this geo.
  in->engine->GetSettings(&in->eng, &in->geo);
  in->settings = copy;
  in->buffer_units = copy.vbv_buffer_units;
  return in;
}

// Attaches the output stream, chooses the multipass role and starts the engine. The array holds
// entries only for the options that take one, in the order 0x10, meta stream or clip range,
// chapter list. A failure leaves the output cleared and the session not started, so pictures are
// refused but Init may be called again.
MODULE_EXPORT int32_t h264OutVideoInit(void* instance, BufferStream* output, uint32_t options,
                                       void** option_array) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in) return 1;
  in->cb.dbg_printf(in, 1, "H.264/AVC: Initalizing encoder instance ...");
  if (!output) return 1;
  if (in->started) {
    in->cb.err_printf("H.264/AVC Error: the encoder is already initialised.");
    return 1;
  }
  in->output = output;
  in->option_a = nullptr;
  in->option_b = in->option_c = in->option_d = nullptr;
  in->frame_info = nullptr;
  in->byte_total = 0;
  in->frame_number_offset = 0;
  in->pic_struct = 0;
  in->error = false;
  in->compressed = 0;
  in->flushed = in->done = false;
  // The settings are fetched again because LoadConfig or UpdateSettings may have changed the
  // engine's since New.
  in->engine->GetSettings(&in->eng, &in->geo);
  // Init options: entries are consumed from the front of the array.
  size_t next = 0;
  auto entry = [&]() -> void* { return option_array ? option_array[next++] : nullptr; };
  // This entry has no use here, but it must be stepped over or the later options would read the
  // wrong one.
  if (options & 0x10) entry();
  in->meta = nullptr;
  in->side_data.clear();
  in->stat_length = 0;
  // The pass and its buffers are decided afresh here, so pointers from an earlier failed attempt
  // do not reach the engine.
  in->eng.Pass = 0;
  in->eng.StatFile[0] = 0;
  in->eng.side_data = nullptr;
  in->eng.side_data_size = 0;
  in->eng.stat_block = nullptr;
  in->eng.stat_length = nullptr;
  in->eng.stat_start = in->eng.stat_frames = 0;
  // Macroblocks of a picture as the engine codes it (heights in pairs unless frame-only).
  const int mb_rows = (in->eng.InterlaceMode || in->eng.FrameMBsMode) ? (in->geo.Height + 31) / 32 * 2
                                                                      : (in->geo.Height + 15) / 16;
  // The macroblock count is used to tell whether statistics belong to this picture size. A
  // 1280x720 picture has 80 columns and 45 rows when coded as frames only, 3,600 in all, but 46
  // rows or 3,680 when the rows must come in pairs.
  const int mbs = ((in->geo.Width + 15) / 16) * mb_rows;
  if ((options & 0x100) && option_array) {
    auto* meta = static_cast<BufferStream*>(entry());
    // Without rate control there is nothing to learn from a second pass, so the stream is taken
    // from the array and ignored.
    if (in->eng.RCMode != 0 && meta && meta->control) {
      in->meta = meta;
      auto ctl = [&](uint32_t id, void* data, uint32_t size) {
        return meta->control(meta, 0, id, data, size);
      };
      // 0x900 asks for the analysing pass and 0xF00 for the coding pass. Within this branch bit
      // 0x400 is part of that code and takes no range entry.
      if ((options & 0xF00) == 0x900) {
        in->eng.Pass = 1;
        ctl(STREAM_CTRL_MP_DELETE, nullptr, 0);
        ctl(STREAM_CTRL_MP_OPEN_WRITE, nullptr, 0);
        in->cb.inf_printf("H.264/AVC: analyzer pass ...");
      } else if ((options & 0xF00) == 0xF00) {
        int32_t size = 0;
        // The size stays 0 when the statistics cannot be opened, which leads to the analysing pass
        // below.
        if (ctl(STREAM_CTRL_MP_OPEN_READ, nullptr, 0) == 0) ctl(STREAM_CTRL_MP_SIZE, &size, 0);
        if (size > 0) {
          // The instance keeps the statistics because the engine gets just a pointer to them; the
          // vector must not change while the session runs.
          in->side_data.assign(size_t(size), 0);
          const bool read = ctl(STREAM_CTRL_MP_READ, in->side_data.data(), uint32_t(size)) >= 0;
          ctl(STREAM_CTRL_MP_CLOSE, nullptr, 0);
          // Statistics that do not belong to this clip are refused before the host's copy goes.
          const std::string why = read ? avc_stats_problem(in->side_data.data(), in->side_data.size(), mbs)
                                       : "the side data could not be read";
          if (!why.empty()) {
            in->cb.err_printf("H.264/AVC Error: the multipass statistics are refused: %s.", why.c_str());
            in->side_data.clear();
            in->meta = nullptr;
            in->output = nullptr;
            return 1;
          }
          ctl(STREAM_CTRL_MP_DELETE, nullptr, 0);
          // From here the old statistics live only in side_data. The stream is opened again for
          // writing because the coding pass also forwards a block after each picture.
          in->eng.Pass = 2;
          in->eng.side_data = in->side_data.data();
          in->eng.side_data_size = size;
          ctl(STREAM_CTRL_MP_OPEN_WRITE, nullptr, 0);
          in->cb.inf_printf("H.264/AVC: encoder pass ...");
        } else {
          in->cb.err_printf("H.264/AVC Error: No meta data found for multipass. Starting analyzer pass ...");
          in->eng.Pass = 1;
          ctl(STREAM_CTRL_MP_DELETE, nullptr, 0);
          ctl(STREAM_CTRL_MP_OPEN_WRITE, nullptr, 0);
        }
      }
      // OnAccessUnit forwards the filled part of this block to the meta stream, so it is set up
      // for both passes.
      in->stat_block.assign(1024, 0);
      in->eng.stat_block = in->stat_block.data();
      in->eng.stat_length = &in->stat_length;
    }
  } else if ((options & 0xB00) == 0x800) {
    // With 0x400 as well, the entry names the part of the analysed clip that this pass codes.
    if ((options & 0x400) && option_array) {
      // The range is a start and a number of frames. Negative values become 0, and both at 0 mean
      // the whole clip.
      const auto* range = static_cast<const int32_t*>(entry());
      if (in->eng.RCMode != 0 && range) {
        in->eng.stat_start = std::max(0, range[0]);
        in->eng.stat_frames = std::max(0, range[1]);
      }
    }
    if (in->eng.RCMode != 0) {
      // A statistics file left in the working folder is used only when it belongs to this clip.
      std::snprintf(in->eng.StatFile, sizeof in->eng.StatFile, "%s", "avcstat.log");
      // The whole file is read up front so that it can be judged before the pass is chosen. A file
      // that cannot be opened leaves present false, which is no error for a whole clip.
      std::vector<uint8_t> bytes;
      bool present = false;
      if (FILE* f = std::fopen(in->eng.StatFile, "rb")) {
        present = true;
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
      }
      const std::string why = present ? avc_stats_problem(bytes.data(), bytes.size(), mbs, in->eng.stat_start,
                                                          in->eng.stat_frames)
                                      : "";
      // Three outcomes follow: a part of a clip without usable statistics is refused, usable
      // statistics give the coding pass, and anything else starts a new analysing pass.
      const bool part = in->eng.stat_start > 0 || in->eng.stat_frames > 0;
      if (part && (!present || !why.empty())) {
        // A part of a clip is coded only from the whole clip's statistics, which an analysis
        // pass of the part must not replace.
        in->cb.err_printf("H.264/AVC Error: the multipass statistics are refused: %s.",
                          present ? why.c_str() : "the statistics file 'avcstat.log' cannot be opened");
        in->output = nullptr;
        return 1;
      }
      if (present && why.empty()) {
        in->eng.Pass = 2;
        in->cb.wrn_printf("H.264/AVC Warning: using the statistics of an earlier analysis pass in '%s'.",
                          in->eng.StatFile);
        in->cb.inf_printf("H.264/AVC: encoder pass ...");
      } else {
        if (present)
          in->cb.wrn_printf("H.264/AVC Warning: the statistics file '%s' is not used: %s.", in->eng.StatFile,
                            why.c_str());
        in->eng.Pass = 1;
        in->cb.inf_printf("H.264/AVC: analyzer pass ...");
      }
    }
  } else if ((options & 0x400) && option_array) {
    // Without a multipass bit the range is still noted in the settings, but the pass stays 0.
    const auto* range = static_cast<const int32_t*>(entry());
    if (in->eng.RCMode != 0 && range) {
      in->eng.stat_start = std::max(0, range[0]);
      in->eng.stat_frames = std::max(0, range[1]);
    }
  }
  // The list is kept by pointer and searched for each picture, so the host must keep it, with its
  // closing -1 entry, until the last picture has been put.
  if ((options & 0x1000) && option_array) in->chapters = static_cast<const chapter_entry*>(entry());
  // Hands the pass, the statistics pointers and the range to the engine, which must have them
  // before its Init below.
  in->engine->SetSettings(&in->eng, &in->geo);
  // The preview converters of the instance's processor level.
  in->preview = avc::colour_select_table(avc::kernels_init(in->eng.CpuOpt).flags).preview;
  if (in->engine->Init(in->callback, int(sizeof(unit_times_info))) != 0) {
    if (const char* why = in->engine->RateControlMessage(); why && *why)
      in->cb.err_printf("H.264/AVC Error: the multipass statistics are refused: %s.", why);
    in->cb.dbg_printf(in, 1, "H.264/AVC: \t \t failed.");
    in->output = nullptr;
    return 1;
  }
  // Set last: it is what PutFrame, Flush and Done test, and what makes a second Init and a late
  // LoadConfig refuse.
  in->started = true;
  return 0;
}

// Takes one picture, or one piece of an H.264 stream, with its options. The options are read
// first, then the input goes either through the H.264 branch or through the size check into
// PutPicture. Coded bytes do not return here but through OnAccessUnit, which is why a picture the
// engine accepted can still give 1 when the output has failed. Returns 0 for accepted input.
MODULE_EXPORT int32_t h264OutVideoPutFrame(void* instance, const uint8_t* data, int32_t stride, int32_t width,
                                           int32_t height, uint32_t fourcc, uint32_t options,
                                           void** option_array) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in) return 1;
  if (in->error || !in->output || !in->started || in->done) {
    in->cb.err_printf("H.264/AVC Error: failed to attach video data.");
    return 1;
  }
  const int code = colour_code_for(fourcc);
  if (code < 0) {
    in->cb.err_printf("H.264/AVC Error: %c%c%c%c color space isn't supported", char(fourcc),
                      char(fourcc >> 8), char(fourcc >> 16), char(fourcc >> 24));
    return 1;
  }
  // One array entry per set flag, in this order.
  static const uint32_t entry_flags[] = {0x1000u,
                                         0x2000u,
                                         0x10000u,
                                         0x20000u,
                                         0x40000u,
                                         0x1000000u,
                                         0x10000000u,
                                         0x40000000u,
                                         0x80000000u,
                                         0x100000u,
                                         H264_FRAME_OPT_HOST_UNIT};
  // Options that bring an entry need the array; others, such as pass-through, work without one.
  uint32_t with_entries = 0;
  for (uint32_t f : entry_flags) with_entries |= f;
  if ((options & with_entries) && !option_array) {
    in->cb.err_printf("H.264/AVC Error: failed to attach video data.");
    return 1;
  }
  // User data is carried only by stream types 1, 2 and those above 3; for the others its entries
  // are stepped over and dropped.
  const bool sei_stream = in->eng.StreamType >= 1 && in->eng.StreamType != 3;
  // User data and pic_struct apply to one picture, so they are cleared for each call. The preview
  // frame, the alpha plane and the frame times keep their last value until a new entry replaces
  // them.
  in->option_b = in->option_c = nullptr;
  in->pic_struct = 0;
  const h264_host_unit* host_unit = nullptr;
  size_t next = 0;
  // The order is that of the table, not of the bit values. With 0x2000, 0x100000 and 0x4 set,
  // entry 0 is the preview frame, entry 1 the alpha plane and entry 2 the host unit. The index
  // moves on even for options without effect, so the rest stay in step.
  for (uint32_t f : entry_flags) {
    if (!(options & f)) continue;
    void* entry = option_array[next++];
    switch (f) {
      case 0x2000u:
        in->option_a = static_cast<preview_frame*>(entry);
        break;
      case 0x10000u:
        if (sei_stream) in->option_b = entry;
        break;
      case 0x20000u:
        if (sei_stream) in->option_c = entry;
        break;
      case 0x40000u:
        in->cb.wrn_printf("H.264/AVC Warning: Smartrendering is not supported.");
        break;
      case 0x10000000u:
        in->frame_info = static_cast<const unit_times_info*>(entry);
        break;
      case 0x40000000u:
        // Offsets add up over the calls: 10 and later 4 give 14 from then on.
        if (entry) in->frame_number_offset += *static_cast<const int32_t*>(entry);
        break;
      case 0x80000000u:
        if (entry) {
          // H.264 defines pic_struct values 0 to 8; higher ones are replaced by 0.
          const uint32_t v = *static_cast<const uint32_t*>(entry);
          in->pic_struct = v > 8 ? 0 : int32_t(v);
        }
        break;
      case 0x100000u:
        in->option_d = entry;
        break;
      case H264_FRAME_OPT_HOST_UNIT:
        host_unit = static_cast<const h264_host_unit*>(entry);
        break;
      default:
        break;  // the chapter position and the buffer target (no rate control) take no value here
    }
  }
  // Flush is final: nothing more can be put into this session afterwards.
  if (in->flushed) {
    in->cb.err_printf("H.264/AVC Error: failed to attach video data.");
    return 1;
  }
  if (code == avc::cc_h264) {
    if (options & H264_FRAME_OPT_HOST_UNIT) {
      in->cb.err_printf("H.264/AVC Error: a host access unit goes with a picture, not with H.264 input.");
      return 1;
    }
    // A piece of an H.264 byte stream: its byte count comes in the stride.
    const int mode = (options & H264_FRAME_OPT_PASSTHROUGH) ? 2 : 1;
    if (!data || stride <= 0) {
      in->cb.err_printf("H.264/AVC Error: the H.264 input is refused: a piece of the stream without bytes.");
      return 1;
    }
    // One stream is either re-encoded or passed through from its first piece to its end.
    if (in->compressed && in->compressed != mode) {
      in->cb.err_printf(
          "H.264/AVC Error: the H.264 input is refused: it switched between pass-through and "
          "re-encoding.");
      return 1;
    }
    // Remembered before the piece is handed over, so that Flush or Done sends the stream's end.
    in->compressed = mode;
    avc_compressed_input ci{avc_compressed_input_kind, mode == 2 ? avc_compressed_passthrough : 0u, stride,
                            data};
    avc_input_picture pic{};
    pic.frame_info = in->frame_info;
    pic.frame_info_size = in->frame_info ? int32_t(sizeof(unit_times_info)) : 0;
    pic.chroma_target = 1;
    pic.frame_number_offset = in->frame_number_offset;
    pic.passthrough = &ci;
    const int r = in->engine->PutPicture(&pic);
    if (r == 0) return in->error ? 1 : 0;
    if (out_of_memory(in, r)) return 1;
    // The stream stays refused: its later pieces and its end fail with the same reason.
    if (!in->error)
      in->cb.err_printf("H.264/AVC Error: the H.264 input is refused: %s.", in->engine->InputMessage());
    return 1;
  }
  // The picture must cover the coded size: a null, short or smaller picture is refused.
  if (!data || width != in->geo.Width || height != in->geo.Height || !picture_fits(code, stride, width)) {
    in->cb.err_printf("H.264/AVC Error: failed to attach video data.");
    return 1;
  }
  avc_status st{};
  in->engine->GetStatus(&st);
  // Frame number used for the chapter list. The offsets count fields, two to a frame: a sum of 50
  // with 10 pictures received is frame 35.
  const int64_t frame =
      int64_t(uint32_t(in->eng.PicNumOffset + in->frame_number_offset) >> 1) + st.pictures_received;
  avc_input_picture pic{};
  pic.data = data;
  pic.width = width;
  pic.height = height;
  pic.stride = stride;
  pic.frame_info = in->frame_info;
  pic.frame_info_size = in->frame_info ? int32_t(sizeof(unit_times_info)) : 0;
  pic.colour_code = code;
  // The input is converted to the sequence's chroma format; a value other than 0, 2 or 3 is
  // treated as 4:2:0.
  pic.chroma_target = in->eng.ChromaFormat == 0   ? 0
                      : in->eng.ChromaFormat == 2 ? 2
                      : in->eng.ChromaFormat == 3 ? 3
                                                  : 1;
  // The mark is set when this very frame is listed, while chapter_distance also tells how far away
  // the next flagged chapter is.
  pic.chapter_mark = chapter_listed(in->chapters, frame) ? 4 : 0;
  pic.pic_struct = in->pic_struct;
  pic.chapter_distance = chapter_distance(in->chapters, frame);
  pic.frame_number_offset = in->frame_number_offset;
  pic.option_a = in->option_a;
  pic.option_b = in->option_b;
  pic.option_c = in->option_c;
  pic.option_d = in->option_d;
  if (options & H264_FRAME_OPT_HOST_UNIT) {
    // The host's access unit goes first and is taken by this picture.
    avc_compressed_input unit{avc_host_unit_kind, 0, host_unit ? host_unit->length : 0,
                              host_unit ? host_unit->data : nullptr};
    // The carrier has no picture data, just the unit. It must be put before the picture it belongs
    // to; when it is refused the picture is not put either.
    avc_input_picture carrier{};
    carrier.passthrough = &unit;
    const int r = in->engine->PutPicture(&carrier);
    if (r != 0) {
      if (!out_of_memory(in, r))
        in->cb.err_printf("H.264/AVC Error: the host access unit is refused: %s.",
                          in->engine->InputMessage());
      return 1;
    }
  }
  const int r = in->engine->PutPicture(&pic);
  if (r == 0) return in->error ? 1 : 0;
  if (out_of_memory(in, r)) return 1;
  // This result means the colour conversion failed, so the message names both the source format
  // and the target with its larger bit depth.
  if (r == -5) {
    // The target is the sequence's sample format, not always 4:2:0.
    static const char* const formats[4] = {"monochrome", "I420", "4:2:2", "4:4:4"};
    in->cb.err_printf("H.264/AVC Error: failed to convert %c%c%c%c to %dbit %s.", char(fourcc),
                      char(fourcc >> 8), char(fourcc >> 16), char(fourcc >> 24),
                      std::max(in->eng.BitDepthLuma, in->eng.BitDepthChroma), formats[pic.chroma_target]);
    return 1;
  }
  if (!in->error) {
    const char* why = in->engine->InputMessage();
    if (why && *why)
      in->cb.err_printf("H.264/AVC Error: failed to attach video data: %s.", why);
    else
      in->cb.err_printf("H.264/AVC Error: failed to attach video data.");
  }
  return 1;
}

// Unpacks the descriptor and calls PutFrame. The release function runs after that whether the
// picture was accepted or not, so the host must not free the data itself on failure. With a null
// instance or descriptor it is not called.
MODULE_EXPORT int32_t h264OutVideoPutFrameV(void* instance, h264_frame_descriptor* d, uint32_t options,
                                            void** option_array) {
  if (!instance || !d) return 1;
  const int32_t r = h264OutVideoPutFrame(instance, d->data, d->stride, d->width, d->height, d->fourcc,
                                         options, option_array);
  if (d->release) d->release(d);
  return r;
}

// Changes a session's settings in place. The new record is mapped over a copy of the engine's
// current settings, and then only the listed fields are carried across. Returns 1 if the check or
// the engine refuses.
MODULE_EXPORT int32_t h264OutVideoUpdateSettings(void* instance, const h264_settings* settings) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in || !in->engine || !settings) return 1;
  // Refused values are named by the check, as for New.
  h264_settings checked = *settings;
  h264_normalize_settings(&checked);
  if (h264_check_record(nullptr, &checked, 0) != H264_CHECK_OK) {
    in->cb.err_printf("H.264/AVC Error: check settings failed.");
    return 1;
  }
  avc_engine_settings cur{}, scratch{};
  avc_frame_geometry geo{};
  if (in->engine->GetSettings(&cur, &geo) != 0) return 1;
  // Starting from the current settings means that fields the mapping does not touch compare equal
  // and stay as they are.
  scratch = cur;
  map_for_engine(settings, &scratch);
  // Only these groups may change during a session.
  cur.EntropyMode = scratch.EntropyMode;
  // A field left out of this list keeps its session value without any message, as chroma format,
  // bit depths, stream type, time scale and the pass fields do. A new setting that may change
  // while coding needs its own line here.
  cur.MaxIntraPeriod = scratch.MaxIntraPeriod;
  cur.MinIntraPeriod = scratch.MinIntraPeriod;
  cur.BFramesCount = scratch.BFramesCount;
  cur.BFramesReference = scratch.BFramesReference;
  cur.PyramidCoding = scratch.PyramidCoding;
  cur.EnableSCD = scratch.EnableSCD;
  cur.AdaptiveB = scratch.AdaptiveB;
  cur.IDRPeriod = scratch.IDRPeriod;
  cur.fixed_i_position = scratch.fixed_i_position;
  cur.isolated_gops = scratch.isolated_gops;
  // Rate control, quantisers and buffer model are taken over together, because they depend on one
  // another.
  cur.RCMode = scratch.RCMode;
  cur.QuantI = scratch.QuantI;
  cur.QuantP = scratch.QuantP;
  cur.QuantB = scratch.QuantB;
  cur.QuantMin = scratch.QuantMin;
  cur.QuantMax = scratch.QuantMax;
  cur.CbOffset = scratch.CbOffset;
  cur.CrOffset = scratch.CrOffset;
  cur.AvgBitrate = scratch.AvgBitrate;
  cur.UseNalHRD = scratch.UseNalHRD;
  cur.UseVclHRD = scratch.UseVclHRD;
  cur.HssRate = scratch.HssRate;
  cur.CpbSize = scratch.CpbSize;
  cur.CpbFullness = scratch.CpbFullness;
  cur.CpbFullnessTarget = scratch.CpbFullnessTarget;
  cur.CpbFullnessUnits = scratch.CpbFullnessUnits;
  cur.CpbRemovalDelay = scratch.CpbRemovalDelay;
  std::memcpy(cur.aq_strength, scratch.aq_strength, sizeof cur.aq_strength);
  // Motion search and prediction, followed by the permitted block types, deblocking and the
  // decision shortcuts.
  cur.EnableME = scratch.EnableME;
  cur.SubPelMode = scratch.SubPelMode;
  cur.SubBlockMode = scratch.SubBlockMode;
  cur.WeightedPred = scratch.WeightedPred;
  cur.WeightedBiPred = scratch.WeightedBiPred;
  cur.NumRefFrames = scratch.NumRefFrames;
  cur.SearchRange = scratch.SearchRange;
  cur.OutOfPicMVs = scratch.OutOfPicMVs;
  cur.ConstrainedME = scratch.ConstrainedME;
  cur.max_l0_active = scratch.max_l0_active;
  cur.max_l1_active = scratch.max_l1_active;
  cur.EnableIntra_16x16 = scratch.EnableIntra_16x16;
  cur.EnableIntra_8x8 = scratch.EnableIntra_8x8;
  cur.EnableIntra_4x4 = scratch.EnableIntra_4x4;
  cur.EnableIntra_PCM = scratch.EnableIntra_PCM;
  cur.EnableInter_16x16 = scratch.EnableInter_16x16;
  cur.EnableInter_8x8 = scratch.EnableInter_8x8;
  cur.EnableInter_4x4 = scratch.EnableInter_4x4;
  cur.EnableInter_PCM = scratch.EnableInter_PCM;
  cur.DeblockMode = scratch.DeblockMode;
  cur.AlphaC0Offset = scratch.AlphaC0Offset;
  cur.BetaOffset = scratch.BetaOffset;
  cur.AdaptiveStrength = scratch.AdaptiveStrength;
  cur.RDOMode = scratch.RDOMode;
  cur.HadamardTransform = scratch.HadamardTransform;
  cur.FastIntraDecision = scratch.FastIntraDecision;
  cur.FastInterDecision = scratch.FastInterDecision;
  cur.FastMRME = scratch.FastMRME;
  cur.FastSBME = scratch.FastSBME;
  cur.QuantOptimization = scratch.QuantOptimization;
  cur.GrainOptimization = scratch.GrainOptimization;
  cur.FGOStrength = scratch.FGOStrength;
  cur.Lambda = scratch.Lambda;
  // The geometry goes back as it was read, so the picture size cannot change this way.
  if (in->engine->UpdateSettings(&cur, &geo) != 0) return 1;
  return 0;
}

// Buffer fullness after the last coded picture, the same value that OnAccessUnit reports in the
// buffer state record; -1 without an instance.
MODULE_EXPORT int32_t h264OutVideoGetVBVState(void* instance) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in || !in->engine) return -1;
  avc_status st{};
  in->engine->GetStatus(&st);
  return st.fullness_after;
}

// Produces the parameter sets without a session, using an engine that lives for this call only.
// The record is normalised in place, so the caller's copy may change. The length must hold the
// buffer's capacity on entry.
MODULE_EXPORT int32_t h264OutVideoGetParSets(int32_t, h264_settings* settings, uint8_t* buffer,
                                             uint32_t* length) {
  if (!buffer || !length || !settings) return 1;
  IAVCEncoder* engine = h264_create_engine();
  if (!engine) return 1;
  avc_engine_settings eng{};
  avc_frame_geometry geo{};
  engine->GetDefaults(&eng, &geo);
  geo.Width = settings->def_horizontal_size;
  geo.Height = settings->def_vertical_size;
  h264_normalize_settings(settings);
  map_for_engine(settings, &eng);
  engine->SetSettings(&eng, &geo);
  const int r = engine->GetParameterSets(buffer, length);
  h264_destroy_engine(engine);
  return r ? 1 : 0;
}

// Answers a query by type with a text or a 32-bit number written to the start of the given memory.
// No size is passed, so the caller must provide room for the longest text. Returns 1 for null
// memory or an unknown type.
static int32_t h264_api_info(int32_t type, void* out) {
  if (!out) return 1;
  auto text = [&](const char* t) { std::memcpy(out, t, std::strlen(t)); };
  switch (type) {
    case 1:
      text("Veltrane AVC/H.264 Encoder");
      return 0;
    case 2: {
      const int32_t v = 4;
      std::memcpy(out, &v, 4);
      return 0;
    }
    case 3: {
      const int32_t v = 2;
      std::memcpy(out, &v, 4);
      return 0;
    }
    case 4:
      text("8.5.0.9062");
      return 0;
    case 5:
      text("VXPLATFORM_IA32");
      return 0;
    default:
      return 1;
  }
}

MODULE_EXPORT h264_api_info_fn h264OutVideoGetAPIExt(int32_t id) { return id == 1 ? h264_api_info : nullptr; }

// Reads a configuration file into copies and judges them step by step. The instance takes over the
// result only after the engine has accepted it, so a refused file leaves eng, geo and the file
// names as they were. Each refusal is reported with its reason.
MODULE_EXPORT int32_t h264OutVideoLoadConfig(void* instance, const char* path) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in || !in->engine) return 1;
  auto refuse = [&](const std::string& why) {
    in->cb.err_printf("H.264/AVC Error: the configuration file is refused: %s.", why.c_str());
    return 1;
  };
  // Init reads the engine's settings once and starts it, so a file loaded later would come too
  // late.
  if (in->started) return refuse("the session has already started");
  avc_engine_settings eng = in->eng;
  avc_frame_geometry geo = in->geo;
  avc_input_description files = in->files;
  std::string why;
  if (in->engine->LoadConfig(path, &eng, &geo, &files, &why) != 0) return refuse(why);
  const std::string name = std::string("'") + path + "'";
  // The size was fixed in New, and PutFrame accepts only pictures of exactly that size.
  if (geo.Width != in->geo.Width || geo.Height != in->geo.Height)
    return refuse(name + " sets 'Width' and 'Height' to " + std::to_string(geo.Width) + "x" +
                  std::to_string(geo.Height) + ", the pictures are " + std::to_string(in->geo.Width) + "x" +
                  std::to_string(in->geo.Height));
  // The session's multipass options choose the pass and its statistics.
  if (eng.Pass != 0 || eng.StatFile[0])
    return refuse(name + " sets 'Pass' or 'StatFile', which the session's multipass options decide");
  // A matrix file that cannot be used would leave the flat matrices in place without a word.
  if (eng.UseScalingMatrix && eng.ScalingMatrixFile[0]) {
    // The file is read here on trial and the result thrown away; just whether it can be used
    // matters at this point.
    avc_scaling_state st{};
    if (scaling_matrix_file_read(eng.ScalingMatrixFile, &st) != 0)
      return refuse(std::string("the scaling-matrix file '") + eng.ScalingMatrixFile + "' named by " + name +
                    " cannot be read or holds a bad list");
  }
  if (eng.UseOffsetsMatrix && eng.OffsetsMatrixFile[0]) {
    // A failed allocation counts as an unusable file, and the trial tables are freed before the
    // result is judged.
    avc_quant_tables* t = quant_tables_create();
    const bool ok = t && quant_offsets_file_read(eng.OffsetsMatrixFile, t) == 0;
    if (t) quant_tables_free(t);
    if (!ok)
      return refuse(std::string("the quantiser-offsets file '") + eng.OffsetsMatrixFile + "' named by " +
                    name + " cannot be read or holds a bad list");
  }
  // An empty text means that the settings are acceptable.
  if (const std::string no = engine_settings_refusal(&eng); !no.empty()) return refuse(name + ": " + no);
  if (in->engine->SetSettings(&eng, &geo) != 0)
    return refuse("the engine does not take the settings of " + name);
  in->engine->GetSettings(&in->eng, &in->geo);
  in->files = files;
  return 0;
}

// Writes the settings the engine holds now, including those of a loaded file. The input
// description kept by LoadConfig is written along with them.
MODULE_EXPORT int32_t h264OutVideoWriteConfig(void* instance, const char* path) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in || !in->engine) return 1;
  avc_engine_settings eng{};
  avc_frame_geometry geo{};
  in->engine->GetSettings(&eng, &geo);
  std::string why;
  if (in->engine->WriteConfig(path, &eng, &geo, &in->files, &why) != 0) {
    in->cb.err_printf("H.264/AVC Error: the configuration file cannot be written: %s.", why.c_str());
    return 1;
  }
  return 0;
}

// Ends the input and waits out the pictures still held: first the end of a compressed stream, then
// the drain, then the end of sequence. A requested abort without an earlier error returns 0 but
// does not count as flushed.
MODULE_EXPORT int32_t h264OutVideoFlush(void* instance, int32_t abort_flag) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in || !in->engine || !in->started) return 1;
  if (abort_flag || in->error) {
    in->cb.inf_printf("H.264/AVC: Abort");
    in->engine->Abort();
    return in->error ? 1 : 0;
  }
  in->cb.inf_printf("H.264/AVC: Flush");
  const bool passed = in->compressed == 2;
  if (!end_compressed(in)) return 1;
  if (out_of_memory(in, in->engine->Drain())) return 1;
  // A stream passed through keeps its own bytes.
  if (!passed) in->engine->WriteEndOfSequence();
  // Tells Done that the ending has been written, so it is not written twice.
  in->flushed = true;
  return in->error ? 1 : 0;  // an output failure is not a successful flush
}

// Finishes the session if Flush has not, closes the engine, tidies the multipass data and prints
// the summary. The done flag limits finishing and tidying to the first call; closing and the
// summary run on each call.
MODULE_EXPORT int32_t h264OutVideoDone(void* instance, int32_t abort_flag) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in || !in->engine || !in->started) return 1;
  in->cb.dbg_printf(in, 1, "H.264/AVC: %s encoding session ...", abort_flag ? "Aborting" : "Finishing");
  if (!in->done) finish_session(in, abort_flag);
  const bool first_done = !in->done;
  in->done = true;
  if (first_done)
    if (const char* why = in->engine->RateControlMessage(); why && *why)
      in->cb.wrn_printf("H.264/AVC Warning: %s.", why);
  // The engine is closed before the pass data is removed, so it is finished with the statistics by
  // then.
  const int failed = in->engine->Close();
  // The pass data: the encoding pass removes what both passes wrote.
  if (first_done) {
    // A pass over part of the clip leaves the statistics for the other parts.
    const bool part = in->eng.stat_start > 0 || in->eng.stat_frames > 0;
    // After an analysing pass the file stays for the coding pass to find; after a coding pass over
    // the whole clip it is no longer needed.
    if (in->eng.Pass == 2 && in->eng.StatFile[0] && !part) std::remove(in->eng.StatFile);
    if (in->meta) {
      // The stream is closed after either pass, but only the coding pass asks for its data to be
      // deleted and finishes the stream.
      in->meta->control(in->meta, 0, STREAM_CTRL_MP_CLOSE, nullptr, 0);
      if (in->eng.Pass == 2) {
        in->meta->control(in->meta, 0, STREAM_CTRL_MP_DELETE_ON_CLOSE, nullptr, 0);
        if (in->meta->finish) in->meta->finish(in->meta, 1);
      }
      in->meta = nullptr;
    }
  }
  avc_status s{};
  in->engine->GetStatus(&s);
  const std::string dashes(80, '-');
  in->cb.inf_printf("\nH.264 Encoding Done.");
  in->cb.inf_printf("%s", dashes.c_str());
  in->cb.inf_printf("Frames: %d incoming, %d encoded", s.pictures_received, s.frames_encoded);
  // The count is in bits: 8,000,000 print as 8,000 kbits and 1,000 kbytes.
  in->cb.inf_printf("Bits written: %.2f kbits (%.2f kbytes)", s.bits_written / 1000, s.bits_written / 8000);
  in->cb.inf_printf("Avg. Bitrate: %.2f kbits per second", s.average_bit_rate / 1000);
  if (in->eng.CalcQuality)
    in->cb.inf_printf("Overall PSNR: Y=%.2f U=%.2f V=%.2f", s.psnr_session[0], s.psnr_session[1],
                      s.psnr_session[2]);
  in->cb.inf_printf("Time elapsed: %.2f seconds", double(s.elapsed) / 1000);
  in->cb.inf_printf("%s", dashes.c_str());
  in->engine->PrintSummary(in->cb.inf_printf);
  return failed || in->error ? 1 : 0;  // a session whose output failed did not finish
}

// Releases the session and accepts null. It may be called without Done, but then the pictures
// still waiting are not written.
MODULE_EXPORT void h264OutVideoFree(void* instance) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in) return;
  in->cb.dbg_printf(in, 1, "H.264/AVC: Destroying encoder instance ...");
  // Without Done the engine's worker may still code: the engine's destruction aborts and waits.
  delete in;
}
