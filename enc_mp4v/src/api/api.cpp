// Exported m4OutVideo* functions, the instance and the callback object that writes coded
// pictures and their side records into the host's BufferStream.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../engine/engine.h"
#include "mpeg4_encoder.h"
#include "settings.h"
#include "win32/profile.h"
#include "win32/types.h"

// Runs an encoding session for a host: settings records become engine parameters, each picture
// becomes an input frame for the engine, and coded pictures come back through a callback object
// that writes them to the host's stream. The instance ties these together and keeps its own copy
// of the engine's parameters, refreshed when the engine is created, started or updated. The calls
// go in the order New, Init, PutFrame as often as needed, Done, Free. In two-pass encoding, Init
// also opens the side file, and Done closes the one the analysis pass left open.
class CStdVideoCallback;

// Owns callback, params, engine, input and callbacks, which m4OutVideoFree deletes. stream,
// chapters and a times record from the host are borrowed, so the host must keep them alive.
struct m4_instance {
  CStdVideoCallback* callback = nullptr;
  m4_engine_params* params = nullptr;
  m4_engine* engine = nullptr;
  m4_input_frame* input = nullptr;
  const m4_frame_times* times = nullptr;
  m4_callbacks* callbacks = nullptr;
  BufferStream* stream = nullptr;
  const m4_chapter* chapters = nullptr;
  uint8_t stream_info[43] = {0};
  bool stream_info_sent = false;
  m4_frame_times own_times{};
  // In 100 ns units, kept as a double so that fractions add up: at 30 pictures per second the
  // starts are 0, 333333, 666666 and 1000000, where whole steps would reach only 999999.
  double running_time = 0;
  bool mismatch_reported = false;
};

int m4_trace_printf(void* context, int level, const char* fmt, ...) {
  auto* inst = static_cast<m4_instance*>(context);
  if (!inst || !inst->callbacks) return 0;
  const int trace = static_cast<int>(GetProfileIntA("M4VOUT", "Trace", 0));
  if (trace < level) return 0;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return inst->callbacks->inf_printf("%s", text);
}

namespace {

// memcpy allows the odd addresses that m4OutVideoPutFrame writes to, such as byte 1 of the stream
// information.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Turns the rate into 27 MHz ticks per picture, rounded to a whole number, and matches that: 25
// gives 1080000 and so code 3. A rate outside the table, such as 15 with 1800000 ticks, gets 0.
int frame_rate_code(double fps) {
  const int d = static_cast<int>(27000000.0 / fps + 0.5);
  switch (d) {
    // 24000/1001 gives exactly 1126125, while 23.976 gives 1126126.1; both mean the same rate.
    case 1126125:
    case 1126126:
      return 1;
    case 1125000:
      return 2;
    case 1080000:
      return 3;
    case 900900:
      return 4;
    case 900000:
      return 5;
    case 540000:
      return 6;
    case 450450:
      return 7;
    case 450000:
      return 8;
    default:
      return 0;
  }
}

// Sends the bytes in blocks of the stream's own size: 10,000 bytes with a block of 4,096 go out as
// 4,096, 4,096 and 1,808. A full block is reserved even for the last piece, but only the bytes
// used are committed. If no space can be reserved, the rest is dropped without a report.
void write_stream(BufferStream* bs, const uint8_t* bytes, int count) {
  const uint32_t block = bs->block_size(bs);
  // With a block of zero the loop below would never advance.
  if (block == 0) return;
  while (count > 0) {
    uint8_t* dst = bs->reserve(bs, block);
    if (!dst) return;
    const uint32_t n = std::min<uint32_t>(block, static_cast<uint32_t>(count));
    std::memcpy(dst, bytes, n);
    bs->commit(bs, n);
    bytes += n;
    count -= static_cast<int>(n);
  }
}

}  // namespace

class CStdVideoCallback : public IMPEG4VideoCallback {
 public:
  // Built before the host's stream is known, so it keeps the instance and looks up the stream at
  // each picture.
  explicit CStdVideoCallback(m4_instance* inst) : inst_(inst) {}
  // Sends one coded picture in a fixed order: start record, bytes, times if there are any,
  // statistics and the closing record; type 0 puts a sequence and group start in front. The answer
  // is -1 on every path, so it tells nothing about success.
  int OnAccessUnit(const m4_coded_picture& pic) override {
    if (pic.bytes <= 0) return -1;
    BufferStream* bs = inst_->stream;
    if (!bs) return -1;
    if (pic.type == 0) {
      int32_t seq[6] = {0, frame_rate_code(inst_->params->frame_rate), 0, 0, 0, 0};
      bs->control(bs, 0, STREAM_CTRL_SEQUENCE_START, seq, sizeof seq);
      bs->control(bs, 0, STREAM_CTRL_GROUP_START, nullptr, 0);
    }
    int32_t start[6] = {pic.type + 1, 0, 0, 0, 0, 0};
    bs->control(bs, 0, STREAM_CTRL_PICTURE_START, start, sizeof start);
    write_stream(bs, pic.data, pic.bytes);
    if (pic.times && pic.times_length > 0) {
      m4_frame_times t = *pic.times;
      bs->control(bs, 0, STREAM_CTRL_UNIT_TIMES, &t, sizeof t);
    }
    // Needs the instance's engine pointer, so no picture may arrive before m4_engine_create has
    // filled it.
    const m4_stats_block& s = inst_->engine->stats;
    picture_stats_info stats{};
    stats.pictures_received = static_cast<int32_t>(s.frames_received);
    stats.frames_encoded = static_cast<int32_t>(s.pictures_coded);
    stats.elapsed_ms = static_cast<uint32_t>(s.elapsed_ms);
    stats.kbits_written = s.total_bits;
    stats.average_kbps = s.average_kbps;
    stats.frames_per_second = s.speed;
    stats.psnr_last[0] = s.psnr_y;
    stats.psnr_last[1] = s.psnr_cb;
    stats.psnr_last[2] = s.psnr_cr;
    stats.psnr_last[3] = s.psnr_weighted;
    stats.psnr_overall[0] = s.overall_y;
    stats.psnr_overall[1] = s.overall_cb;
    stats.psnr_overall[2] = s.overall_cr;
    stats.psnr_overall[3] = s.overall_all;
    stats.qp_min = s.min_qp;
    stats.qp_max = s.max_qp;
    stats.qp_average = s.average_qp;
    bs->control(bs, 0, STREAM_CTRL_PICTURE_STATS, &stats, sizeof stats);
    access_unit_info au{};
    au.byte_count = pic.bytes;
    au.picture_type = static_cast<int16_t>(pic.type + 1);
    au.structure = static_cast<int16_t>(pic.type == 0 ? 3 : 0);
    au.decode_time = 0;
    // 100 ns is 2.7 ticks of a 27 MHz clock: a start of 10,000,000, one second, becomes
    // 27,000,000. Without times it is 0.
    au.presentation_time =
        pic.times && pic.times_length > 0 ? static_cast<int64_t>(pic.times->start * 2.7) : 0;
    bs->control(bs, 0, STREAM_CTRL_UNIT_COMPLETE, &au, sizeof au);
    return -1;
  }

 private:
  m4_instance* inst_;
};

namespace {

int api_info(int type, void* out) {
  if (!out) return 1;
  switch (type) {
    case 3:
      *static_cast<int*>(out) = 2;
      return 0;
    case 4:
      std::memcpy(out, "8.5.0.9062", 10);
      return 0;
    case 5:
      std::memcpy(out, "VXPLATFORM_IA32", 15);
      return 0;
    default:
      return 1;
  }
}

}  // namespace

MODULE_EXPORT void m4OutVideoFree(m4_instance* inst) {
  if (!inst) return;
  if (inst->callbacks) M4_DBG(inst->callbacks, "MPEG4: Destroying encoder instance ...");
  // Workers and queues go with the engine, whether or not the host stopped it first.
  if (inst->engine) m4_engine_destroy(inst->engine);
  // The engine was given callbacks and callback when it was created, so they go after it.
  delete inst->params;
  delete inst->callbacks;
  delete inst->input;
  delete inst->callback;
  delete inst;
}

// The defaults go in after the zeroed record has been read, and the preset for video_type and pal
// goes on top, so its values win. Fields that are not engine parameters stay at zero.
MODULE_EXPORT int m4OutVideoDefaults(m4_settings* s, int video_type, int pal) {
  if (!s) return 0;
  std::memset(s, 0, sizeof *s);
  m4_engine_params p{};
  m4_settings_to_params(s, &p);
  m4_internal_defaults(&p);
  m4_params_to_settings(s, &p);
  m4_apply_preset(&p, video_type, pal);
  m4_params_to_settings(s, &p);
  return 0;
}

MODULE_EXPORT int m4OutVideoPerformance(m4_settings* s, int, int level, int) {
  if (!s) return -1;
  m4_engine_params p{};
  // Defaults first, then the record, so that parameters without a field in it keep their default
  // instead of zero.
  m4_internal_defaults(&p);
  m4_settings_to_params(s, &p);
  // The caller's record has not been touched at this point, so a refused level leaves it as it
  // was.
  if (m4_performance_level(&p, level) != 0) return -1;
  m4_params_to_settings(s, &p);
  return 0;
}

MODULE_EXPORT m4_instance* m4OutVideoNew(callback_lookup_fn lookup, const m4_settings* settings, ...) {
  auto* inst = new (std::nothrow) m4_instance;
  if (!inst) return nullptr;
  inst->callbacks = new (std::nothrow) m4_callbacks;
  if (!inst->callbacks) {
    delete inst;
    return nullptr;
  }
  m4_resolve_callbacks(lookup, inst->callbacks, inst);
  m4_callbacks* cb = inst->callbacks;
  M4_DBG(cb, "MPEG4: Creating new encoder instance ...");
  inst->params = new (std::nothrow) m4_engine_params{};
  if (!inst->params || !settings) {
    M4_DBG(cb, "MPEG4: Failed to create settings instance.");
    m4OutVideoFree(inst);
    return nullptr;
  }
  m4_internal_defaults(inst->params);
  // Normalizing edits the record, so it works on a copy and the host's stays as it was.
  m4_settings copy = *settings;
  m4_normalize_frame_rate(&copy);
  m4_settings_to_params(&copy, inst->params);
  inst->callback = new (std::nothrow) CStdVideoCallback(inst);
  if (!inst->callback) {
    M4_DBG(cb, "MPEG4: Failed to create callback instance.");
    m4OutVideoFree(inst);
    return nullptr;
  }
  if (m4_engine_create(inst->params, &inst->engine, cb, inst->callback) != 0) {
    M4_DBG(cb, "MPEG4: Failed to create encoder engine.");
    m4OutVideoFree(inst);
    return nullptr;
  }
  *inst->params = inst->engine->params;
  inst->input = new (std::nothrow) m4_input_frame{};
  if (!inst->input) {
    M4_DBG(cb, "MPEG4: Failed to create settings frame.");
    m4OutVideoFree(inst);
    return nullptr;
  }
  inst->stream_info_sent = false;
  return inst;
}

namespace {

// Two passes through the host's side-file stream (file 0): the analysis pass (0x900) writes the
// statistics file, the encoding pass (0xF00) reads it back whole. Returns false, with the reason
// printed, when the pass cannot run.
bool open_passes(m4_instance* inst, uint32_t flags, void** options) {
  m4_engine* e = inst->engine;
  // Cleared before any return, so a second Init does not inherit the side stream, statistics or
  // pass of the session before.
  e->side = nullptr;
  e->side_open = false;
  e->pass1.clear();
  e->params.rc_pass = 0;
  const uint32_t pass = flags & 0xF00;
  if (pass != 0x900 && pass != 0xF00) return true;
  // The constant quantiser and constant quality modes need no statistics.
  if (e->params.rc_mode == 2 || e->params.rc_mode == 3) return true;
  BufferStream* side = options ? static_cast<BufferStream*>(options[0]) : nullptr;
  m4_callbacks* cb = inst->callbacks;
  if (!side || !side->control) {
    cb->err_printf("MPEG4: Multi-pass encoding needs the host's side-file stream; none was given.");
    return false;
  }
  if (pass == 0x900) {
    // An old file goes first, so that the encoding pass cannot pick up statistics left from an
    // earlier run.
    side->control(side, 0, STREAM_CTRL_MP_DELETE, nullptr, 0);
    std::vector<uint8_t> header = m4_stats_header();
    if (side->control(side, 0, STREAM_CTRL_MP_OPEN_WRITE, nullptr, 0) != 0 ||
        side->control(side, 0, STREAM_CTRL_MP_WRITE, header.data(), static_cast<uint32_t>(header.size())) !=
            0) {
      cb->err_printf("MPEG4: Cannot write the statistics side file of the analysis pass.");
      side->control(side, 0, STREAM_CTRL_MP_CLOSE, nullptr, 0);
      return false;
    }
    // Recorded only once the header is written; from here on the stream stays open until
    // m4OutVideoDone closes it.
    e->side = side;
    e->side_open = true;
    e->params.rc_pass = 1;
    cb->inf_printf("MPEG4: analyzer pass ...\n");
    return true;
  }
  if (side->control(side, 0, STREAM_CTRL_MP_OPEN_READ, nullptr, 0) != 0) {
    cb->err_printf("MPEG4: No statistics for the encoding pass: the analysis pass's side file is missing.");
    return false;
  }
  uint32_t size = 0;
  std::vector<uint8_t> bytes;
  bool read = side->control(side, 0, STREAM_CTRL_MP_SIZE, &size, sizeof size) == 0;
  if (read && size > 0) {
    bytes.resize(size);
    read = side->control(side, 0, STREAM_CTRL_MP_READ, bytes.data(), size) == 0;
  }
  // Closed before the result is looked at, so a failed read leaves no open file either.
  side->control(side, 0, STREAM_CTRL_MP_CLOSE, nullptr, 0);
  if (!read) {
    cb->err_printf("MPEG4: The statistics side file of the analysis pass cannot be read.");
    return false;
  }
  // An empty text means that the statistics were accepted; otherwise it is the reason to print.
  const std::string why = m4_stats_parse(bytes, e->mb_w * e->mb_h, &e->pass1);
  if (!why.empty()) {
    cb->err_printf("MPEG4: The statistics side file of the analysis pass is refused: %s.", why.c_str());
    return false;
  }
  e->params.rc_pass = 2;
  cb->inf_printf("MPEG4: encoder pass ...\n");
  return true;
}

}  // namespace

MODULE_EXPORT int m4OutVideoInit(m4_instance* inst, BufferStream* stream, uint32_t flags, void** options) {
  if (!inst) return 1;
  M4_DBG(inst->callbacks, "MPEG4: Initalizing encoder instance ...");
  if (!stream) return 1;
  inst->stream = stream;
  inst->times = nullptr;
  if ((flags & 0x1000) && options) inst->chapters = static_cast<const m4_chapter*>(options[0]);
  inst->mismatch_reported = false;
  // Done before the start, so that the engine starts with the pass number and statistics in place.
  if (!open_passes(inst, flags, options)) return 1;
  m4_engine_start(inst->engine);
  *inst->params = inst->engine->params;
  return 0;
}

namespace {
// The encoding pass whose statistics stop fitting its pictures fails the call once with the
// reason (the rest is coded in one pass).
bool statistics_mismatch(m4_instance* inst, bool at_end) {
  const m4_engine* e = inst->engine;
  // Silent after the first report, and outside an encoding pass that has begun to use its
  // statistics.
  if (inst->mismatch_reported || !e->rc || !e->rc->second_pass_started()) return false;
  const std::string why = e->rc->mismatch(at_end);
  if (why.empty()) return false;
  inst->mismatch_reported = true;
  inst->callbacks->err_printf("MPEG4: The statistics of the analysis pass do not fit this pass: %s.",
                              why.c_str());
  return true;
}
}  // namespace

MODULE_EXPORT int m4OutVideoFlush(m4_instance* inst, int abort) {
  if (!inst) return 1;
  M4_DBG(inst->callbacks, "MPEG4: Flushing encoder ...");
  if (!abort && inst->engine->started && inst->stream) m4_encode_flush(inst->engine);
  return 0;
}

MODULE_EXPORT int m4OutVideoDone(m4_instance* inst, int abort) {
  if (!inst) return 1;
  M4_DBG(inst->callbacks, "MPEG4: Finishing encoding session ...");
  // Comes first because it codes the pictures still held, which the final check and the summary
  // must include.
  m4OutVideoFlush(inst, abort);
  // An aborted session is not checked: it may have seen fewer pictures than the analysis pass.
  const bool mismatch = !abort && inst->engine->started && statistics_mismatch(inst, true);
  if (inst->engine->started) m4_print_summary(inst->engine);
  m4_engine* e = inst->engine;
  if (e->side && e->side_open) e->side->control(e->side, 0, STREAM_CTRL_MP_CLOSE, nullptr, 0);
  e->side = nullptr;
  e->side_open = false;
  m4_engine_stop(e);
  return mismatch ? 1 : 0;
}

MODULE_EXPORT int m4OutVideoPutFrame(m4_instance* inst, const uint8_t* data, int32_t stride, int32_t width,
                                     int32_t height, uint32_t fourcc, uint32_t flags, void** options) {
  if (!inst || !data || !inst->stream) return 1;
  // Calls out of order: an engine not started (or already stopped) takes no pictures.
  if (!inst->engine->started) return 1;
  const m4_engine_params& p = *inst->params;
  // Sent once per instance, not once per session. The fields are packed without padding into bytes
  // 0 to 30; the other 12 of the 43 stay zero.
  if (!inst->stream_info_sent) {
    uint8_t* si = inst->stream_info;
    si[0] = 1;
    put32(si + 1, 27000000);
    put32(si + 5, static_cast<uint32_t>(27000000.0 / p.frame_rate + 0.5));
    put32(si + 9, static_cast<uint32_t>(p.width));
    put32(si + 13, static_cast<uint32_t>(p.height));
    si[17] = 24;
    si[18] = 0;
    std::memcpy(si + 19, "DIVX", 4);
    std::memcpy(si + 23, "DX50", 4);
    put32(si + 27, static_cast<uint32_t>(p.width * p.height * 3));
    inst->stream->control(inst->stream, 0, STREAM_CTRL_MP4_STREAM_INFO, si, 43);
    inst->stream_info_sent = true;
  }
  int code;
  char c[4];
  // Compared as characters in memory order, so on a little-endian machine YV12 is the number
  // 0x32315659.
  std::memcpy(c, &fourcc, 4);
  if (!std::memcmp(c, "YV12", 4))
    code = 0;
  else if (!std::memcmp(c, "YUY2", 4) || !std::memcmp(c, "YUYV", 4))
    code = 1;
  else if (!std::memcmp(c, "UYVY", 4))
    code = 2;
  else if (!std::memcmp(c, "I420", 4))
    code = 3;
  else if (!std::memcmp(c, "BGR3", 4))
    code = 5;
  else if (!std::memcmp(c, "BGR4", 4) || !std::memcmp(c, "BGRA", 4))
    code = 6;
  else {
    inst->callbacks->err_printf("%c%c%c%c color space isn't supported", c[0], c[1], c[2], c[3]);
    return 1;
  }
  // A picture smaller than the settings' size cannot fill the coded picture.
  if (width < p.width || height < p.height) {
    inst->callbacks->err_printf("MPEG4: Picture size %dx%d is smaller than the encoder's %dx%d.", width,
                                height, p.width, p.height);
    return 1;
  }
  const int frame_number = inst->engine->stats.frames_received;
  int type_request = 0;
  if (options && (flags & 0x100)) type_request = 1;
  // Overrides a skip request, as the chapter test below does, so a chapter picture is requested as
  // an I-VOP even if the host asked to skip it.
  if (options && (flags & 0x1000)) type_request = 2;
  double fps = p.frame_rate;
  const m4_frame_times* times;
  if ((flags & 0x10000000) && options && options[0]) {
    const auto* host = static_cast<const m4_frame_times*>(options[0]);
    const int64_t duration = host->stop - host->start;
    // The host's times set the rate only if the picture lasts longer than 166,666 units: 400,000
    // gives 25 pictures per second. Shorter, zero or negative lengths keep the rate of the
    // settings, which also avoids a division by zero.
    if (duration > 10000000 / 60) fps = 10000000.0 / duration;
    inst->own_times.start = host->start;
    inst->own_times.stop = host->stop;
    // A later picture without host times carries on from here.
    inst->running_time = static_cast<double>(host->stop);
    times = host;
  } else {
    inst->own_times.start = static_cast<int64_t>(inst->running_time);
    inst->own_times.stop = inst->own_times.start + static_cast<int64_t>(10000000.0 / p.frame_rate);
    inst->running_time += 10000000.0 / p.frame_rate;
    times = &inst->own_times;
  }
  if (inst->chapters)
    for (const m4_chapter* ch = inst->chapters; ch->frame != -1; ++ch)
      if (ch->frame == frame_number) type_request = 2;
  m4_input_frame* in = inst->input;
  *in = m4_input_frame{};
  in->data = data;
  in->width = width;
  in->height = height;
  in->stride = stride;
  in->colour_code = code;
  in->frame_rate = fps;
  in->type_request = type_request;
  in->times = times;
  in->times_length = 24;
  inst->times = times;
  m4_encode_frame(inst->engine, in);
  // By now the picture has been handed to the engine, so a 1 from here does not ask the host to
  // send it again.
  return statistics_mismatch(inst, false) ? 1 : 0;
}

MODULE_EXPORT int m4OutVideoPutFrameV(m4_instance* inst, m4_picture_desc* desc, uint32_t flags,
                                      void** options) {
  if (!inst || !desc) return 1;
  const int r = m4OutVideoPutFrame(inst, static_cast<const uint8_t*>(desc->data), desc->stride, desc->width,
                                   desc->height, desc->fourcc, flags, options);
  // Called for refused pictures as well, and last, because the picture data must stay valid during
  // the call above.
  if (desc->release) desc->release(desc);
  return r;
}

// Builds a complete new parameter set from the defaults and the record instead of changing the
// current one, so the host must pass every field, not just the changed ones. If the engine refuses
// it, the instance keeps its old copy.
MODULE_EXPORT int m4OutVideoUpdateSettings(m4_instance* inst, const m4_settings* settings) {
  if (!inst || !settings) return 1;
  m4_settings copy = *settings;
  m4_normalize_frame_rate(&copy);
  m4_engine_params p{};
  m4_internal_defaults(&p);
  m4_settings_to_params(&copy, &p);
  if (m4_engine_update(inst->engine, &p) != 0) {
    M4_DBG(inst->callbacks, "MPEG4: Failed to update settings.");
    return 1;
  }
  *inst->params = inst->engine->params;
  return 0;
}

// Corrects the caller's record in place: the frame rate is normalized even if the check then
// fails, while the other values are written back only if it passes.
MODULE_EXPORT int m4OutVideoChkSettings(callback_lookup_fn lookup, m4_settings* settings, ...) {
  if (!settings) return 1;
  m4_callbacks cb;
  m4_resolve_callbacks(lookup, &cb, nullptr);
  m4_normalize_frame_rate(settings);
  m4_engine_params p{};
  m4_settings_to_params(settings, &p);
  if (m4_check_params(&p, &cb) != 0) {
    M4_DBG(&cb, "MPEG4: Failed to checking settings.");
    return 1;
  }
  m4_params_to_settings(settings, &p);
  return 0;
}

// Writes the headers with a temporary engine, so the instance's own engine is not used and inst
// may be null; it only supplies the print callbacks.
MODULE_EXPORT int m4OutVideoGetParSets(m4_instance* inst, m4_settings* settings, uint8_t* buffer,
                                       int* length) {
  if (!settings || !buffer || !length) return 1;
  m4_callbacks cb;
  m4_resolve_callbacks(nullptr, &cb, inst);
  if (inst && inst->callbacks) cb = *inst->callbacks;
  m4_normalize_frame_rate(settings);
  auto* p = new (std::nothrow) m4_engine_params{};
  if (!p) {
    M4_DBG(&cb, "MPEG4: Failed to allocate memory.");
    return 1;
  }
  m4_settings_to_params(settings, p);
  m4_engine* e = nullptr;
  // No callback object is passed, since this engine is given no pictures to code.
  if (m4_engine_create(p, &e, &cb, nullptr) != 0) {
    M4_DBG(&cb, "MPEG4: Failed to create encoder engine.");
    delete p;
    return 1;
  }
  std::vector<uint32_t> words(256, 0);
  m4_bit_writer w;
  w.init(words.data(), words.size() * 4, true);
  const int n = m4_write_parameter_sets(e, &w);
  // The caller's buffer holds 1,000 bytes; the headers never come near that.
  std::memcpy(buffer, words.data(), static_cast<size_t>(std::min(n, 1000)));
  *length = n;
  m4_engine_destroy(e);
  delete p;
  return 0;
}

MODULE_EXPORT m4_api_info_fn m4OutVideoGetAPIExt(int id) { return id == 1 ? api_info : nullptr; }

// Test and harness hook: the reconstruction of the last reference picture (real size, I420).
MODULE_EXPORT int m4OutVideoGetRecon(m4_instance* inst, uint8_t* out) {
  // Until there is a reference picture to copy, the answer is 1 and out is untouched.
  if (!inst || !inst->engine || !out || !inst->engine->last_recon) return 1;
  m4_copy_last_recon(inst->engine, out);
  return 0;
}
