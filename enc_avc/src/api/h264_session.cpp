// Encoding session of the AVC engine: instance, callbacks, the encoder object with its
// encode loop, access-unit output through the host's BufferStream, the encoder preview and
// the encoding summary. Pictures are coded as IDR intra pictures (CAVLC) at the settings' QP.
#include "h264_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "avc_colour/colour.h"
#include "avc_mb/init.h"
#include "avc_mbcode/intra_coder.h"
#include "win32/handle.h"
#include "win32/types.h"

namespace {

using printf_fn = void (*)(const char* format, ...);
using context_printf_fn = void (*)(void* context, int level, const char* format, ...);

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

struct h264_callbacks {
  printf_fn err_printf = debug_printer;
  printf_fn wrn_printf = debug_printer;
  printf_fn inf_printf = debug_printer;
  context_printf_fn prg_printf = context_nothing;
  context_printf_fn dbg_printf = context_nothing;
};

uint32_t fourcc_of(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

double psnr_from_sse(double n, double e, int bits) {
  if (e > 0.1 && n > 0.1) return 10.0 * std::log10(n * double((1 << bits) - 1) * double((1 << bits) - 1) / e);
  return 120.0;
}

// Status record of the encoder object (the fields the summary reads).
struct avc_status {
  int frames_received = 0;
  int frames_encoded = 0;
  int64_t bits = 0;
  int64_t elapsed_ms = 0;
  int64_t encode_ms = 0;
  double frame_rate = 0;
  double avg_bitrate = 0;
  double psnr_sum[3] = {0, 0, 0};
  double psnr[4] = {0, 0, 0, 0};
  double qp_sum = 0;
};

struct h264_instance;

// What travels with one picture to its access unit: the host's frame record, the picture
// structure and a user-data block.
struct picture_side {
  bool has_info = false;
  unit_times_info info{};
  int pic_struct = 0;
  const h264_user_data* user_data = nullptr;
};

// The encoder object: converts each picture, codes it and reports the access unit.
class CVideoEncoderAVC {
 public:
  explicit CVideoEncoderAVC(h264_instance* inst) : inst_(inst) {}
  const char* configure(const h264_settings& s);
  // Applies the settings that may change during a session; 1 when the coder refuses them.
  int UpdateSettings(const h264_settings& s);
  std::vector<uint8_t> GetParameterSets() {
    return coder_.init(params_) ? std::vector<uint8_t>() : coder_.parameter_sets();
  }
  int Init();
  // 0 coded, -5 the picture could not be converted, other negative values: refused.
  int PutPicture(const uint8_t* data, int stride, int width, int height, int colour_code,
                 preview_frame* preview, const picture_side& side);
  void WriteEndOfSequence();
  int Close() { return 0; }
  avc_status GetStatus() const;
  void PrintSummary(printf_fn out) const;

 private:
  h264_instance* inst_;
  avc::intra_coder coder_;
  avc::intra_coder_params params_;
  const avc::colour_convert_table* colour_ = nullptr;  // set by Init
  int cpu_level_ = 0, calc_quality_ = 0, write_eos_ = 1, write_aud_ = 0, write_sps_ = 0, stream_type_ = 0;
  picture_side last_side_;  // the end of sequence keeps the times of the last picture
  double last_psnr_[4] = {0, 0, 0, 0};
  int64_t tick_num_ = 1001, tick_den_ = 30000;  // picture period in seconds = num / den
  std::vector<uint8_t> planes_;
  avc_status status_;
  std::chrono::steady_clock::time_point start_;
  void output(const std::vector<uint8_t>& unit, int type, int64_t count, const picture_side& side);
};

struct h264_instance {
  h264_callbacks cb;
  h264_settings settings{};
  std::unique_ptr<CVideoEncoderAVC> engine;
  BufferStream* output = nullptr;
  preview_frame* preview = nullptr;             // option value A
  const unit_times_info* frame_info = nullptr;  // option 0x10000000, kept until changed
  int64_t byte_total = 0;
  bool started = false;
  bool error = false;
  bool flushed = false;
  bool done = false;
};

const char* CVideoEncoderAVC::configure(const h264_settings& s) {
  avc::intra_coder_params p;
  p.width = s.def_horizontal_size;
  p.height = s.def_vertical_size;
  p.qp = s.quant_pI;
  p.chroma_qp_offset = s.cb_offset;
  p.cr_qp_offset = s.cr_offset;
  const bool high = s.profile_id >= 3;
  p.profile_idc = high ? 100 : s.profile_id == 0 ? 66 : 77;
  p.transform_8x8 = high && s.enable_intra_8x8;
  p.intra_sizes = (s.enable_intra_big ? avc::intra_size_16x16 : 0) |
                  (s.enable_intra_4x4 ? avc::intra_size_4x4 : 0) |
                  (p.transform_8x8 ? avc::intra_size_8x8 : 0);
  p.constrained_intra = s.constrained_intra;
  p.deblock_mode = s.use_deblocking_filter ? 0 : 1;
  p.alpha_offset = s.deblocking_alphaC0_offset;
  p.beta_offset = s.deblocking_beta_offset;
  p.slices = s.slice_arg > 0 ? s.slice_arg : 1;
  p.threads = s.num_threads > 0 ? s.num_threads : 1;
  if (s.chroma_format == 1 || s.chroma_format == 3 || s.chroma_format == 4)
    return "only 4:2:0 pictures can be coded";
  if (s.bit_depth_luma > 8 || s.bit_depth_chroma > 8) return "only 8-bit pictures can be coded";
  if (s.interlace_mode != 0) return "only progressive pictures can be coded";
  if (p.width <= 0 || p.height <= 0) return "no picture size";
  params_ = p;
  cpu_level_ = s.cpu_opt;
  calc_quality_ = s.calc_quality;
  write_eos_ = s.write_seq_end_code;
  write_aud_ = s.write_au_delimiters;
  write_sps_ = s.write_seq_par_set;
  stream_type_ = s.stream_type;
  if (s.num_units_in_tick > 0 && s.time_scale > 0) {
    // time_scale counts fields: one frame lasts 2 x num_units_in_tick / time_scale.
    tick_num_ = 2 * int64_t(s.num_units_in_tick);
    tick_den_ = s.time_scale;
  } else if (s.frame_rate > 0) {
    tick_num_ = 1000;
    tick_den_ = int64_t(std::llround(s.frame_rate * 1000));
  }
  status_.frame_rate = double(tick_den_) / double(tick_num_);
  return nullptr;
}

int CVideoEncoderAVC::UpdateSettings(const h264_settings& s) {
  // Entropy mode, group structure, rate control, macroblock types, deblocking and decisions may
  // change; size, profile, format, slices and threads stay.
  avc::intra_coder_params p = params_;
  p.qp = s.quant_pI;
  p.intra_sizes = (s.enable_intra_big ? avc::intra_size_16x16 : 0) |
                  (s.enable_intra_4x4 ? avc::intra_size_4x4 : 0) |
                  (p.transform_8x8 && s.enable_intra_8x8 ? avc::intra_size_8x8 : 0);
  p.deblock_mode = s.use_deblocking_filter ? 0 : 1;
  p.alpha_offset = s.deblocking_alphaC0_offset;
  p.beta_offset = s.deblocking_beta_offset;
  if (const char* why = coder_.init(p)) {
    inst_->cb.err_printf("H.264/AVC Error: %s.", why);
    coder_.init(params_);
    return 1;
  }
  params_ = p;
  return 0;
}

int CVideoEncoderAVC::Init() {
  // The instance's own kernels: another encoder initialised at another CPU level cannot
  // change them while this one codes.
  const avc::kernel_selection& kernels = avc::kernels_init(cpu_level_);
  params_.kernels = &kernels;
  colour_ = &avc::colour_select_table(kernels.flags);
  if (const char* why = coder_.init(params_)) {
    inst_->cb.err_printf("H.264/AVC Error: %s.", why);
    return 1;
  }
  planes_.assign(size_t(params_.width) * params_.height * 3 / 2, 0);
  last_side_ = picture_side{};
  status_ = avc_status{};
  status_.frame_rate = double(tick_den_) / double(tick_num_);
  start_ = std::chrono::steady_clock::now();
  return 0;
}

avc_status CVideoEncoderAVC::GetStatus() const {
  avc_status s = status_;
  s.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
          .count();
  const double seconds = status_.frames_encoded / std::max(status_.frame_rate, 1e-9);
  s.avg_bitrate = status_.frames_encoded ? double(status_.bits) / seconds : 0;
  if (calc_quality_ && status_.frames_encoded) {
    for (int c = 0; c < 3; ++c) s.psnr[c] = status_.psnr_sum[c] / status_.frames_encoded;
    s.psnr[3] = (4 * s.psnr[0] + s.psnr[1] + s.psnr[2]) / 6;
  }
  return s;
}

void CVideoEncoderAVC::output(const std::vector<uint8_t>& unit, int type, int64_t count,
                              const picture_side& side) {
  h264_instance& in = *inst_;
  BufferStream* bs = in.output;
  // Side records before the bytes: group start and picture.
  if (type >= 0) {
    int32_t group[37] = {};
    group[0] = 16;
    group[1] = 1;
    group[2] = 1;
    group[3] = 1;
    group[4] = 16;
    bs->control(bs, 0, STREAM_CTRL_GROUP_START, group, sizeof group);
    // Repeat flag for the pulldown structures (field repetition, frame doubling and tripling).
    const int32_t repeat = side.pic_struct >= 5 && side.pic_struct <= 8 ? 1 : 0;
    int32_t picture[6] = {1, 0, repeat, 0, 0, 0};
    bs->control(bs, 0, STREAM_CTRL_PICTURE_START, picture, sizeof picture);
  }
  // The bytes, in blocks of the stream's size.
  // A stream without a block size cannot take bytes (and would never finish the loop).
  const uint32_t block = bs->block_size ? bs->block_size(bs) : 0;
  size_t done = 0;
  while (done < unit.size()) {
    const uint32_t n = uint32_t(std::min<size_t>(block, unit.size() - done));
    uint8_t* dst = block ? bs->reserve(bs, n) : nullptr;
    if (!dst) {
      in.error = true;
      in.cb.err_printf("H.264/AVC Error: Unable to transfer data to the output stream.");
      return;
    }
    std::memcpy(dst, unit.data() + done, n);
    bs->commit(bs, n);
    done += n;
  }
  if (type >= 0) {
    const avc_status st = GetStatus();
    uint8_t stats[128] = {};
    auto put32 = [&](int at, int32_t v) { std::memcpy(stats + at, &v, 4); };
    auto putd = [&](int at, double v) { std::memcpy(stats + at, &v, 8); };
    put32(0, st.frames_received);
    put32(4, st.frames_encoded);
    put32(8, int32_t(uint32_t(st.elapsed_ms)));
    putd(16, double(st.bits) / 1000);
    putd(24, st.avg_bitrate / 1000);
    putd(32, 1000.0 * st.frames_encoded / double(st.elapsed_ms ? st.elapsed_ms : 1));
    for (int c = 0; c < 4; ++c) {
      putd(40 + 8 * c, last_psnr_[c]);
      putd(72 + 8 * c, st.psnr[c]);
    }
    putd(104, params_.qp);
    putd(112, params_.qp);
    putd(120, params_.qp);
    bs->control(bs, 0, STREAM_CTRL_PICTURE_STATS, stats, sizeof stats);
    // No buffer model: fullness, unit and size words stay 0.
    int32_t vbv[12] = {};
    bs->control(bs, 0, STREAM_CTRL_BUFFER_STATE, vbv, sizeof vbv);
    if (side.has_info) {
      unit_times_info copy = side.info;
      bs->control(bs, 0, STREAM_CTRL_UNIT_TIMES, &copy, sizeof copy);
    }
  }
  access_unit_info info{};
  info.byte_count = int32_t(unit.size());
  info.picture_type = int16_t(type >= 0 ? 1 : 3);
  info.structure = int16_t(type >= 0 ? 3 : 0);
  const int64_t t = 27000000LL * tick_num_ / tick_den_;  // ticks per picture
  info.decode_time = count * t;
  info.presentation_time = count * t;
  if (side.has_info) {
    // The host's start time (27 MHz when its unit word is 1, else 100 ns) becomes the
    // presentation time; the decode time moves with it. Frames start on even field counts.
    const int64_t start = side.info.word1 == 1 ? side.info.start : side.info.start * 27 / 10;
    const int64_t shift = start - info.presentation_time;
    info.decode_time += shift;
    info.presentation_time += shift;
  }
  in.byte_total += int64_t(unit.size());
  bs->control(bs, 0, STREAM_CTRL_UNIT_COMPLETE, &info, sizeof info);
}

// Writes a user-data block as an SEI NAL unit (registered user data for kind 1, unregistered for
// kind 2) in front of the first slice of the access unit, after the parameter sets.
void insert_user_data_sei(std::vector<uint8_t>& unit, const h264_user_data& ud) {
  if ((ud.kind != 1 && ud.kind != 2) || !ud.data || ud.length <= 0) return;
  std::vector<uint8_t> rbsp;
  rbsp.push_back(ud.kind == 1 ? 4 : 5);
  for (int32_t n = ud.length;; n -= 255) {
    rbsp.push_back(uint8_t(std::min<int32_t>(n, 255)));
    if (n < 255) break;
  }
  rbsp.insert(rbsp.end(), ud.data, ud.data + ud.length);
  rbsp.push_back(0x80);  // rbsp_trailing_bits
  std::vector<uint8_t> nal = {0, 0, 0, 1, 6};
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      nal.push_back(3);  // emulation prevention
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // First slice NAL unit (types 1 to 5): the SEI goes in front of its start code.
  size_t at = unit.size();
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      const int type = unit[i + 3] & 31;
      if (type >= 1 && type <= 5) {
        at = (i > 0 && unit[i - 1] == 0) ? i - 1 : i;
        break;
      }
    }
  }
  unit.insert(unit.begin() + ptrdiff_t(at), nal.begin(), nal.end());
}

// A preview frame names a known format and carries the planes that format needs.
bool check_preview_frame(const preview_frame* f) {
  static const char* const packed[] = {"v210", "YUY2", "BGR3", "BGR4", "BGRA",
                                       "B32F", "VUYA", "Y32F", "YUYV", "UYVY"};
  static const char* const planar[] = {"I420", "YV12", "I422", "I444", "YV16"};
  for (const char* p : packed)
    if (f->fourcc == fourcc_of(p)) return f->plane[0] != nullptr;
  for (const char* p : planar)
    if (f->fourcc == fourcc_of(p)) return f->plane[0] && f->plane[1] && f->plane[2];
  return false;
}

// Copies the 4:2:0 reconstruction into a host frame, centred in a larger frame or cropped to a
// smaller one: planar I420/YV12 directly, packed YUV and RGB through the preview converters.
bool convert_preview(const avc::preview_converters& set, preview_frame* f, const uint8_t* pic, int w, int h) {
  const bool i420 = f->fourcc == fourcc_of("I420"), yv12 = f->fourcc == fourcc_of("YV12");
  const avc::preview_fn packed = avc::preview_converter_for(set, f->fourcc, true);
  if (!i420 && !yv12 && !packed) return false;
  const int cw = std::min(w, f->width) & ~1, ch = std::min(h, f->height) & ~1;
  const int oy = ((f->height - ch) / 2) & ~1, ox = ((f->width - cw) / 2) & ~1;
  const uint8_t* src[3] = {pic, pic + size_t(w) * h, pic + size_t(w) * h + size_t(w / 2) * (h / 2)};
  if (packed) {
    const uint32_t fc = f->fourcc;
    const int bpp = (fc == fourcc_of("BGRA") || fc == fourcc_of("BGR4")) ? 4
                    : fc == fourcc_of("BGR3")                            ? 3
                                                                         : 2;
    packed(f->plane[0] + ptrdiff_t(oy) * f->pitch[0] + ptrdiff_t(ox) * bpp, f->pitch[0], w, src, cw, ch);
    return true;
  }
  for (int c = 0; c < 3; ++c) {
    const int plane = (yv12 && c) ? 3 - c : c;
    const int sw = c ? w / 2 : w, div = c ? 2 : 1;
    for (int y = 0; y < ch / div; ++y)
      std::memcpy(f->plane[plane] + size_t(oy / div + y) * f->pitch[plane] + ox / div,
                  src[c] + size_t(y) * sw, size_t(cw / div));
  }
  return true;
}

int CVideoEncoderAVC::PutPicture(const uint8_t* data, int stride, int width, int height, int colour_code,
                                 preview_frame* preview, const picture_side& side) {
  ++status_.frames_received;
  const int w = params_.width, h = params_.height;
  avc::colour_convert_job job{};
  job.dst_y = planes_.data();
  job.dst_u = job.dst_y + size_t(w) * h;
  job.dst_v = job.dst_u + size_t(w / 2) * (h / 2);
  job.src = data;
  job.width = w;
  job.height = h;
  job.stride = w;
  job.chroma_stride = w / 2;
  job.src_width = width;
  job.src_height = height;
  job.src_pitch = stride;
  job.progressive = 1;
  job.bit_depth = 8;
  job.chroma_bit_depth = 8;
  if (avc::colour_convert_dispatch(*colour_, &job, colour_code, avc::ct_420) != 1) return -5;
  const auto t0 = std::chrono::steady_clock::now();
  avc::intra_picture_stats st;
  // Every picture is an IDR picture: parameter sets go with each one unless the settings
  // ask for them in the first access unit only (2).
  const bool headers = status_.frames_encoded == 0 || write_sps_ != 2;
  std::vector<uint8_t> unit = coder_.encode(job.dst_y, w, job.dst_u, job.dst_v, w / 2, headers, &st);
  if (side.user_data && (stream_type_ == 1 || stream_type_ == 2)) insert_user_data_sei(unit, *side.user_data);
  if (write_aud_) {
    // Access unit delimiter, primary_pic_type 0 (I slices only).
    static const uint8_t aud[6] = {0, 0, 0, 1, 9, 0x10};
    unit.insert(unit.begin(), aud, aud + 6);
  }
  status_.encode_ms +=
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  const int64_t count = status_.frames_encoded;
  ++status_.frames_encoded;
  status_.bits += int64_t(unit.size()) * 8;
  status_.qp_sum += params_.qp;
  if (calc_quality_) {
    const double n[3] = {double(w) * h, double(w / 2) * (h / 2), double(w / 2) * (h / 2)};
    for (int c = 0; c < 3; ++c) {
      last_psnr_[c] = psnr_from_sse(n[c], double(st.ssd[c]), 8);
      status_.psnr_sum[c] += last_psnr_[c];
    }
    last_psnr_[3] = (4 * last_psnr_[0] + last_psnr_[1] + last_psnr_[2]) / 6;
  }
  last_side_ = side;
  last_side_.user_data = nullptr;  // the host's block is only valid during its call
  output(unit, 0, count, side);
  if (preview) {
    std::vector<uint8_t> rec;
    coder_.reconstruction(rec);
    if (!check_preview_frame(preview)) {
      preview->flags &= ~0x120u;
      inst_->cb.wrn_printf("Invalid preview frame.");
    } else if (convert_preview(*colour_->preview, preview, rec.data(), w, h)) {
      preview->flags |= 0x120;
    } else {
      preview->flags &= ~0x120u;
      const uint32_t f = preview->fourcc;
      inst_->cb.wrn_printf("No encoder preview possible for %c%c%c%c colorspace.", char(f), char(f >> 8),
                           char(f >> 16), char(f >> 24));
    }
  }
  return 0;
}

void CVideoEncoderAVC::WriteEndOfSequence() {
  if (!write_eos_) return;
  const std::vector<uint8_t> eos = {0, 0, 0, 1, 10};
  output(eos, -1, status_.frames_encoded, last_side_);
}

void CVideoEncoderAVC::PrintSummary(printf_fn out) const {
  const avc_status s = GetStatus();
  out("\n\nSummary information:\n");
  out("Number of coded frames  %d\n", s.frames_encoded);
  out("Total encoding time     %d ms\n", int32_t(s.elapsed_ms));
  out("Pure encoding time      %d ms\n", int32_t(s.encode_ms));
  out("Average time per frame  %2.3f ms\n", double(s.elapsed_ms) / s.frames_encoded);
  out("Average speed achieved  %.1f fps \n", s.frames_encoded * 1000.0 / double(s.elapsed_ms));
  out("Average bitrate         %.2f kbit/sec @ %.3f Hz\n", s.avg_bitrate / 1000, s.frame_rate);
  out("Average QP              %.2f\n", s.qp_sum / s.frames_encoded);
  if (s.psnr[0] > 0) {
    out("\n");
    out("Overall PSNR (Y)        %6.3f dB\n", s.psnr[0]);
    out("Overall PSNR (U)        %6.3f dB\n", s.psnr[1]);
    out("Overall PSNR (V)        %6.3f dB\n", s.psnr[2]);
    if (s.psnr[3] != 0) out("Overall PSNR (A)        %6.3f dB\n", s.psnr[3]);
  }
}

int colour_code_for(uint32_t fourcc) {
  const int code = avc::colour_code_from_fourcc(fourcc);
  return code == avc::cc_h264 ? -1 : code;
}

// Bytes a picture of this code needs per line at least, and its plane factor.
// The row pitch must cover one row of the format, or the converters read past each row.
// RGB rows may run bottom-up (negative pitch), as DIBs do.
bool picture_fits(int code, int stride, int width) {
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
      return pitch >= 16 * ((w + 5) / 6);
    case avc::cc_y32f:
    case avc::cc_b32f:
      return pitch >= 16 * w;
    default:
      return pitch >= w;
  }
}

void finish_session(h264_instance* in, int abort_flag) {
  if (!abort_flag && !in->error) {
    if (!in->flushed) {
      in->engine->WriteEndOfSequence();
      in->flushed = true;
    }
  }
}

}  // namespace

MODULE_EXPORT void* h264OutVideoNew(callback_lookup_fn lookup, const h264_settings* settings) {
  if (!settings) return nullptr;
  auto* in = new (std::nothrow) h264_instance;
  if (!in) return nullptr;
  if (lookup) {
    if (void* f = lookup("err_printf")) in->cb.err_printf = reinterpret_cast<printf_fn>(f);
    if (void* f = lookup("wrn_printf")) in->cb.wrn_printf = reinterpret_cast<printf_fn>(f);
    if (void* f = lookup("inf_printf")) in->cb.inf_printf = reinterpret_cast<printf_fn>(f);
    if (void* f = lookup("prg_printf")) in->cb.prg_printf = reinterpret_cast<context_printf_fn>(f);
    if (void* f = lookup("dbg_printf")) in->cb.dbg_printf = reinterpret_cast<context_printf_fn>(f);
  }
  in->settings = *settings;
  in->engine.reset(new (std::nothrow) CVideoEncoderAVC(in));
  const char* why = in->engine ? in->engine->configure(in->settings) : "out of memory";
  if (why) {
    in->cb.err_printf("H.264/AVC Error: %s.", why);
    in->cb.dbg_printf(in, 1, "H.264/AVC: %s", why);
    delete in;
    return nullptr;
  }
  if (settings->entropy_coding_mode)
    in->cb.wrn_printf("H.264/AVC Warning: CABAC is not available; coding with CAVLC.");
  if (settings->idr_interval != 1 || settings->use_b_slices)
    in->cb.inf_printf("H.264/AVC: coding every picture as an IDR picture.");
  return in;
}

MODULE_EXPORT int32_t h264OutVideoInit(void* instance, BufferStream* output, uint32_t, void**) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in) return 1;
  in->cb.dbg_printf(in, 1, "H.264/AVC: Initalizing encoder instance ...");
  if (!output) return 1;
  if (in->started) {
    in->cb.err_printf("H.264/AVC Error: the encoder is already initialised.");
    return 1;
  }
  in->output = output;
  in->preview = nullptr;
  in->frame_info = nullptr;
  in->byte_total = 0;
  in->error = in->flushed = in->done = false;
  if (in->engine->Init()) {
    in->cb.dbg_printf(in, 1, "H.264/AVC: \t \t failed.");
    in->output = nullptr;
    return 1;
  }
  in->started = true;
  return 0;
}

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
  static const uint32_t entry_flags[] = {
      0x1000u,    H264_FRAME_OPT_PREVIEW,    0x10000u,    H264_FRAME_OPT_USER_DATA,  0x40000u,
      0x1000000u, H264_FRAME_OPT_FRAME_INFO, 0x40000000u, H264_FRAME_OPT_PIC_STRUCT, 0x100000u};
  uint32_t with_entries = 0;
  for (uint32_t f : entry_flags) with_entries |= f;
  if ((options & with_entries) && !option_array) {
    in->cb.err_printf("H.264/AVC Error: failed to attach video data.");
    return 1;
  }
  picture_side side;
  size_t next = 0;
  for (uint32_t f : entry_flags) {
    if (!(options & f)) continue;
    void* entry = option_array[next++];
    switch (f) {
      case H264_FRAME_OPT_PREVIEW:
        in->preview = static_cast<preview_frame*>(entry);
        break;
      case H264_FRAME_OPT_USER_DATA:
        side.user_data = static_cast<const h264_user_data*>(entry);
        break;
      case H264_FRAME_OPT_FRAME_INFO:
        in->frame_info = static_cast<const unit_times_info*>(entry);
        break;
      case H264_FRAME_OPT_PIC_STRUCT:
        if (entry) {
          const uint32_t v = *static_cast<const uint32_t*>(entry);
          side.pic_struct = v > 8 ? 0 : int(v);
        }
        break;
      case 0x40000u:
        in->cb.wrn_printf("H.264/AVC Warning: Smartrendering is not supported.");
        break;
      default:
        break;  // chapter position, SEI user data item, buffer target, frame offset: no effect here
    }
  }
  // The record is copied now: the host may reuse it for its next picture.
  if (in->frame_info) {
    side.has_info = true;
    std::memcpy(&side.info, in->frame_info, sizeof side.info);
  }
  if (in->flushed) {
    in->cb.err_printf("H.264/AVC Error: failed to attach video data.");
    return 1;
  }
  // The picture must cover the coded size: a null, short or smaller picture is refused.
  if (!data || width != in->settings.def_horizontal_size || height != in->settings.def_vertical_size ||
      !picture_fits(code, stride, width)) {
    in->cb.err_printf("H.264/AVC Error: failed to attach video data.");
    return 1;
  }
  const int r = in->engine->PutPicture(data, stride, width, height, code, in->preview, side);
  if (r == 0) return in->error ? 1 : 0;
  if (r == -5) {
    in->cb.err_printf("H.264/AVC Error: failed to convert %c%c%c%c to %dbit %s.", char(fourcc),
                      char(fourcc >> 8), char(fourcc >> 16), char(fourcc >> 24), 8, "I420");
    return 1;
  }
  in->cb.err_printf("H.264/AVC Error: failed to attach video data.");
  return 1;
}

MODULE_EXPORT int32_t h264OutVideoPutFrameV(void* instance, h264_frame_descriptor* d, uint32_t options,
                                            void** option_array) {
  if (!instance || !d) return 1;
  const int32_t r = h264OutVideoPutFrame(instance, d->data, d->stride, d->width, d->height, d->fourcc,
                                         options, option_array);
  if (d->release) d->release(d);
  return r;
}

MODULE_EXPORT int32_t h264OutVideoUpdateSettings(void* instance, const h264_settings* settings) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in || !in->engine || !settings) return 1;
  if (in->engine->UpdateSettings(*settings)) return 1;
  in->settings.quant_pI = settings->quant_pI;
  in->settings.enable_intra_big = settings->enable_intra_big;
  in->settings.enable_intra_4x4 = settings->enable_intra_4x4;
  in->settings.enable_intra_8x8 = settings->enable_intra_8x8;
  in->settings.use_deblocking_filter = settings->use_deblocking_filter;
  in->settings.deblocking_alphaC0_offset = settings->deblocking_alphaC0_offset;
  in->settings.deblocking_beta_offset = settings->deblocking_beta_offset;
  return 0;
}

// Without a buffer model the fullness after the last picture is 0.
MODULE_EXPORT int32_t h264OutVideoGetVBVState(void* instance) {
  auto* in = static_cast<h264_instance*>(instance);
  return in && in->engine ? 0 : -1;
}

MODULE_EXPORT int32_t h264OutVideoGetParSets(int32_t, h264_settings* settings, uint8_t* buffer,
                                             uint32_t* length) {
  if (!buffer || !length || !settings) return 1;
  h264_instance scratch;
  scratch.engine.reset(new CVideoEncoderAVC(&scratch));
  if (scratch.engine->configure(*settings)) return 1;
  const std::vector<uint8_t> sets = scratch.engine->GetParameterSets();
  // The length holds the buffer's capacity: sets that do not fit are refused, not overrun.
  if (sets.empty() || sets.size() > *length) return 1;
  std::memcpy(buffer, sets.data(), sets.size());
  *length = uint32_t(sets.size());
  return 0;
}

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

MODULE_EXPORT int32_t h264OutVideoFlush(void* instance, int32_t abort_flag) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in || !in->engine || !in->started) return 1;
  if (abort_flag || in->error) {
    in->cb.inf_printf("H.264/AVC: Abort");
    return 0;
  }
  in->cb.inf_printf("H.264/AVC: Flush");
  in->engine->WriteEndOfSequence();
  in->flushed = true;
  return in->error ? 1 : 0;  // an output failure is not a successful flush
}

MODULE_EXPORT int32_t h264OutVideoDone(void* instance, int32_t abort_flag) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in || !in->engine || !in->started) return 1;
  in->cb.dbg_printf(in, 1, "H.264/AVC: %s encoding session ...", abort_flag ? "Aborting" : "Finishing");
  if (!in->done) finish_session(in, abort_flag);
  in->done = true;
  const int failed = in->engine->Close();
  const avc_status s = in->engine->GetStatus();
  const std::string dashes(80, '-');
  in->cb.inf_printf("\nH.264 Encoding Done.");
  in->cb.inf_printf("%s", dashes.c_str());
  in->cb.inf_printf("Frames: %d incoming, %d encoded", s.frames_received, s.frames_encoded);
  in->cb.inf_printf("Bits written: %.2f kbits (%.2f kbytes)", double(s.bits) / 1000, double(s.bits) / 8000);
  in->cb.inf_printf("Avg. Bitrate: %.2f kbits per second", s.avg_bitrate / 1000);
  if (in->settings.calc_quality)
    in->cb.inf_printf("Overall PSNR: Y=%.2f U=%.2f V=%.2f", s.psnr[0], s.psnr[1], s.psnr[2]);
  in->cb.inf_printf("Time elapsed: %.2f seconds", double(s.elapsed_ms) / 1000);
  in->cb.inf_printf("%s", dashes.c_str());
  in->engine->PrintSummary(in->cb.inf_printf);
  return failed || in->error ? 1 : 0;  // a session whose output failed did not finish
}

MODULE_EXPORT void h264OutVideoFree(void* instance) {
  auto* in = static_cast<h264_instance*>(instance);
  if (!in) return;
  in->cb.dbg_printf(in, 1, "H.264/AVC: Destroying encoder instance ...");
  delete in;  // the engine codes synchronously: nothing runs after the last call returns
}
