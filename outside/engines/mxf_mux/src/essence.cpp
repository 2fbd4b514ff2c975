#include "essence.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mxfmux {

namespace {

// Big-endian bit reader over an RBSP (emulation prevention bytes already removed).
class Bits {
 public:
  Bits(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  uint32_t U(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = v << 1 | Bit();
    return v;
  }
  uint32_t Bit() {
    if (pos_ >= 8 * n_) {
      over_ = true;
      return 0;
    }
    const uint32_t b = p_[pos_ >> 3] >> (7 - (pos_ & 7)) & 1;
    ++pos_;
    return b;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0 && !over_ && zeros < 32) ++zeros;
    if (zeros >= 32) {
      over_ = true;
      return 0;
    }
    return (1u << zeros) - 1 + U(zeros);
  }
  int32_t Se() {
    const uint32_t k = Ue();
    return k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool over() const { return over_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool over_ = false;
};

// Position of the next 00 00 01 at or after `from`, or n. The scan touches every byte of every
// picture, so it takes 64 positions per test, and tests the pair 00 01 first: coded data holds 01
// bytes every hundred bytes or so, and constant-rate streams runs of zeros, so neither byte alone
// makes a cheap first test, but the pair is rare enough that checking the byte before each one
// costs less than a third load and compare per position.
size_t FindStartCode(const uint8_t* p, size_t n, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  auto pairs = [&](size_t k) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 2));
    return _mm_and_si128(_mm_cmpeq_epi8(b, zero), _mm_cmpeq_epi8(c, one));
  };
  while (i + 66 <= n) {
    const __m128i h0 = pairs(i), h1 = pairs(i + 16), h2 = pairs(i + 32), h3 = pairs(i + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3))) != 0) {
      uint64_t mask = static_cast<uint32_t>(_mm_movemask_epi8(h0)) |
                      static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(h1))) << 16 |
                      static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(h2))) << 32 |
                      static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(h3))) << 48;
      for (; mask != 0; mask &= mask - 1) {
        const size_t at = i + static_cast<size_t>(__builtin_ctzll(mask));
        if (p[at] == 0) return at;
      }
    }
    i += 64;
  }
#endif
  for (; i + 3 <= n; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
  return n;
}

}  // namespace

void Reframer::Recycle(std::vector<uint8_t>&& bytes) {
  if (out_ > 0) --out_;
  if (spare_.size() >= most_out_ || bytes.capacity() == 0) return;
  bytes.clear();
  spare_.push_back(std::move(bytes));
}

std::vector<uint8_t> Reframer::TakeFront(std::vector<uint8_t>& buf, size_t n) {
  std::vector<uint8_t> front = std::move(buf);
  buf = std::vector<uint8_t>();
  most_out_ = std::max(most_out_, ++out_);
  if (!spare_.empty()) {
    buf = std::move(spare_.back());
    spare_.pop_back();
  }
  buf.reserve(front.capacity());  // the next picture grows without moving
  buf.assign(front.begin() + static_cast<long>(n), front.end());
  front.resize(n);
  return front;
}

namespace {

// ---------------------------------------------------------------------------------------------
// MPEG-2 video: a picture is everything from its sequence, group or picture header up to the next
// such header that follows a picture.

class Mpeg2Reframer : public Reframer {
 public:
  Mpeg2Reframer() : Reframer(Codec::kMpeg2) {}

  bool Append(const uint8_t* p, size_t n) override {
    Own();
    buf_.insert(buf_.end(), p, p + n);
    return Scan(false);
  }
  // Hosts mostly hand one picture per unit: when a unit starts with the next picture's headers and
  // no header waits for its bytes, what is pending is a whole picture, and the unit's own bytes are
  // scanned (and become pictures) where they are.
  bool AppendHeld(const uint8_t* p, size_t n, const std::shared_ptr<const void>& hold) override {
    if (Size() > 0) {
      const bool starts =
          n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] == 0xB3 || p[3] == 0xB8 || p[3] == 0x00);
      if (!starts || !have_picture_ || unit_start_ != 0 || FindStartCode(Data(), Size(), scan_) != Size())
        return Append(p, n);
      Emit(Size());
    }
    Own();
    view_ = p;
    view_size_ = n;
    hold_ = hold;
    scan_ = 0;
    return Scan(false);
  }
  bool Flush() override {
    if (!Scan(true)) return false;
    if (Size() > unit_start_ && have_picture_) Emit(Size());
    buf_.clear();
    view_ = nullptr;
    view_size_ = 0;
    hold_.reset();
    unit_start_ = scan_ = 0;
    return true;
  }

 private:
  // The pending bytes: the host's (held) or the re-framer's own buffer.
  const uint8_t* Data() const { return view_ ? view_ : buf_.data(); }
  size_t Size() const { return view_ ? view_size_ : buf_.size(); }
  // Held bytes still pending are copied into the own buffer (the host's go back).
  void Own() {
    if (!view_) return;
    buf_.insert(buf_.end(), view_, view_ + view_size_);
    view_ = nullptr;
    view_size_ = 0;
    hold_.reset();
  }

  bool Scan(bool) {
    while (true) {
      const uint8_t* p = Data();
      const size_t n = Size();
      const size_t sc = FindStartCode(p, n, scan_);
      if (sc + 4 > n) {
        scan_ = n >= 3 ? std::max(scan_, n - 3) : scan_;
        break;
      }
      // The header's own bytes must be here before it is read.
      if (sc + 12 > n && p[sc + 3] != 0xB7) {
        scan_ = sc;
        break;
      }
      const uint8_t code = p[sc + 3];
      if ((code == 0xB3 || code == 0xB8 || code == 0x00) && have_picture_) {
        Emit(sc);  // moves the rest of the buffer to its start
        continue;
      }
      Header(p + sc, n - sc);
      scan_ = sc + 3;
    }
    return true;
  }

  void Header(const uint8_t* h, size_t n) {
    const uint8_t code = h[3];
    Bits b(h + 4, n - 4);
    if (code == 0xB3) {
      const uint32_t w = b.U(12), hgt = b.U(12), aspect = b.U(4), rate = b.U(4), bits = b.U(18);
      cur_.sequence_header = true;
      if (!info.known) {
        info.width = w;
        info.height = hgt;
        static const mxf::Rational kRates[] = {{0, 0},  {24000, 1001}, {24, 1},       {25, 1}, {30000, 1001},
                                               {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};
        if (rate < 9) info.frame_rate = kRates[rate];
        info.aspect = aspect == 2   ? mxf::Rational{4, 3}
                      : aspect == 3 ? mxf::Rational{16, 9}
                      : aspect == 4 ? mxf::Rational{221, 100}
                                    : mxf::Rational{static_cast<int32_t>(w), static_cast<int32_t>(hgt)};
        info.bit_rate = bits * 400;
      }
    } else if (code == 0xB5) {
      const uint32_t id = b.U(4);
      if (id == 1 && !info.known) {
        info.profile_level = static_cast<uint8_t>(b.U(8));
        const uint32_t progressive = b.U(1);
        info.chroma = static_cast<uint8_t>(b.U(2));
        info.width |= b.U(2) << 12;
        info.height |= b.U(2) << 12;
        info.bit_rate += (b.U(12) << 18) * 400;
        b.U(1);
        b.U(8);
        b.U(1);
        const uint32_t fn = b.U(2), fd = b.U(5);
        if (info.frame_rate.num > 0) {
          info.frame_rate.num *= static_cast<int32_t>(fn + 1);
          info.frame_rate.den *= static_cast<int32_t>(fd + 1);
        }
        info.interlaced = progressive == 0;
      }
    } else if (code == 0xB8) {
      cur_.group_start = true;
    } else if (code == 0x00) {
      cur_.temporal_reference = static_cast<int>(b.U(10));
      cur_.type = static_cast<uint8_t>(b.U(3));
      have_picture_ = true;
    }
  }

  void Emit(size_t end) {
    Picture pic = std::move(cur_);
    if (view_) {
      // Held bytes: the picture refers to them.
      pic.held = view_ + unit_start_;
      pic.held_size = end - unit_start_;
      pic.hold = hold_;
      view_ += end;
      view_size_ -= end;
      if (view_size_ == 0) {
        view_ = nullptr;
        hold_.reset();
      }
    } else {
      // The buffer becomes the picture; only what follows it is copied into another buffer.
      pic.bytes = TakeFront(buf_, end);
      if (unit_start_ > 0)
        pic.bytes.erase(pic.bytes.begin(), pic.bytes.begin() + static_cast<long>(unit_start_));
    }
    // Picture coding type 1 I, 2 P, 3 B.
    pic.key = pic.type == 1;
    pic.type = pic.type == 1 ? 0 : pic.type == 2 ? 1 : 2;
    if (pic.type != 0) info.long_gop = true;
    if (info.width) info.known = true;
    ready.push_back(std::move(pic));
    cur_ = Picture{};
    have_picture_ = false;
    unit_start_ = 0;
    scan_ = 0;
  }

  std::vector<uint8_t> buf_;
  const uint8_t* view_ = nullptr;
  size_t view_size_ = 0;
  std::shared_ptr<const void> hold_;
  size_t unit_start_ = 0;
  size_t scan_ = 0;
  bool have_picture_ = false;
  Picture cur_;
};

// ---------------------------------------------------------------------------------------------
// DV: fixed-size frames of 80-byte DIF blocks; a frame starts with the header block of DIF
// sequence 0 of channel 0.

class DvReframer : public Reframer {
 public:
  DvReframer() : Reframer(Codec::kDv) {}

  // Once the frame size is known, whole frames at the start of held bytes are pictures where they
  // are; what is left of them is copied.
  bool AppendHeld(const uint8_t* p, size_t n, const std::shared_ptr<const void>& hold) override {
    while (buf_.empty() && frame_size_ > 0 && n >= frame_size_) {
      if (!IsFrameStart(p)) {
        error = "a DV frame does not start with its header block";
        return false;
      }
      Picture pic;
      pic.held = p;
      pic.held_size = frame_size_;
      pic.hold = hold;
      ready.push_back(std::move(pic));
      p += frame_size_;
      n -= frame_size_;
    }
    return n == 0 || Append(p, n);
  }

  bool Append(const uint8_t* p, size_t n) override {
    buf_.insert(buf_.end(), p, p + n);
    while (true) {
      if (frame_size_ == 0 && !Measure()) return error.empty();
      if (buf_.size() < frame_size_) return true;
      if (!IsFrameStart(buf_.data())) {
        error = "a DV frame does not start with its header block";
        return false;
      }
      Emit(frame_size_);
    }
  }
  bool Flush() override {
    if (frame_size_ == 0 && !buf_.empty()) {
      // A single frame: its size is what there is, in whole DIF sequences.
      if (buf_.size() % 12000 != 0) {
        error = "the DV stream ends inside a frame";
        return false;
      }
      frame_size_ = buf_.size();
      Describe(buf_.data(), buf_.size());
    }
    if (!buf_.empty()) {
      if (buf_.size() != frame_size_) {
        error = "the DV stream ends inside a frame";
        return false;
      }
      Emit(buf_.size());
    }
    return true;
  }

 private:
  static bool IsFrameStart(const uint8_t* b) {
    // Section type 0 (header), DIF sequence 0, channel 0, block 0.
    return (b[0] >> 5) == 0 && (b[1] >> 4) == 0 && (b[1] & 0x08) == 0 && b[2] == 0;
  }

  // The frame size is the distance to the next frame's header block, counted in DIF sequences.
  bool Measure() {
    if (buf_.size() < 80) return false;
    if (!IsFrameStart(buf_.data())) {
      error = "not a DV stream: no header block at its start";
      return false;
    }
    for (size_t at = 12000; at + 80 <= buf_.size(); at += 12000) {
      if (IsFrameStart(buf_.data() + at)) {
        frame_size_ = at;
        Describe(buf_.data(), at);
        return true;
      }
    }
    return false;
  }

  void Describe(const uint8_t* f, size_t size) {
    const bool pal = (f[3] & 0x80) != 0;  // DSF: 625/50
    const uint8_t apt = f[4] & 0x07;
    const size_t sequences = pal ? 12 : 10;
    const size_t channels = size / (sequences * 12000);
    // The VAUX source pack's signal type, when found in the first DIF sequence.
    uint8_t stype = 0xFF;
    for (size_t blk = 3; blk < 6 && (blk + 1) * 80 <= size; ++blk) {
      const uint8_t* v = f + blk * 80 + 3;
      for (int k = 0; k < 15; ++k)
        if (v[k * 5] == 0x60) stype = v[k * 5 + 3] & 0x1F;
    }
    info.frame_rate = pal ? mxf::Rational{25, 1} : mxf::Rational{30000, 1001};
    info.interlaced = true;
    info.known = true;
    if (channels >= 4 || stype == 0x14 || stype == 0x15) {
      info.width = pal ? 1440 : 1280;
      info.height = 1080;
      info.chroma = 2;
      info.dv_container = pal ? 0x61 : 0x60;
      info.dv_coding13 = 0x02;
      info.dv_coding14 = pal ? 0x06 : 0x05;
      info.aspect = {16, 9};
    } else if (channels == 2 || stype == 0x04) {
      info.width = 720;
      info.height = pal ? 576 : 480;
      info.chroma = 2;
      info.dv_container = pal ? 0x51 : 0x50;
      info.dv_coding13 = 0x02;
      info.dv_coding14 = pal ? 0x04 : 0x03;
      info.aspect = {4, 3};
    } else {
      info.width = 720;
      info.height = pal ? 576 : 480;
      info.chroma = 1;
      if (apt == 0) {  // IEC 61834
        info.dv_container = pal ? 0x02 : 0x01;
        info.dv_coding13 = 0x01;
        info.dv_coding14 = pal ? 0x02 : 0x01;
      } else {
        info.dv_container = pal ? 0x41 : 0x40;
        info.dv_coding13 = 0x02;
        info.dv_coding14 = pal ? 0x02 : 0x01;
      }
      info.aspect = {4, 3};
    }
    info.bit_rate = static_cast<uint32_t>(size * 8 * static_cast<size_t>(info.frame_rate.num) /
                                          static_cast<size_t>(info.frame_rate.den));
  }

  void Emit(size_t n) {
    Picture pic;
    pic.bytes = TakeFront(buf_, n);
    ready.push_back(std::move(pic));
  }

  std::vector<uint8_t> buf_;
  size_t frame_size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// JPEG 2000: SOC, main header marker segments, tile-parts (SOT with their lengths), EOC.

class J2kReframer : public Reframer {
 public:
  J2kReframer() : Reframer(Codec::kJpeg2000) {}

  bool Append(const uint8_t* p, size_t n) override {
    buf_.insert(buf_.end(), p, p + n);
    while (true) {
      const int b = StripBoxes();
      if (b < 0) return false;
      if (b == 0) return true;
      size_t end = 0;
      const int r = Parse(&end);
      if (r < 0) return false;
      if (r == 0) return true;
      Emit(end);
    }
  }
  bool Flush() override {
    if (buf_.empty()) return true;
    if (StripBoxes() <= 0) {
      if (error.empty()) error = "the JPEG 2000 stream ends inside a JP2 box";
      return false;
    }
    size_t end = 0;
    const int r = Parse(&end);
    if (r < 0) return false;
    if (r == 0) {
      error = "the JPEG 2000 stream ends inside a codestream";
      return false;
    }
    Emit(end);
    if (!buf_.empty()) return Flush();
    return true;
  }

 private:
  // Pictures in the JP2 file format (as ffmpeg's encoder writes them by default) carry their
  // codestream in a "jp2c" box: the boxes before it and its header are dropped. 1 when the buffer
  // starts with a codestream (or anything else), 0 when more bytes are needed, -1 on bad boxes.
  int StripBoxes() {
    static const uint8_t kSignature[8] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' '};
    if (buf_.size() < 8) return buf_.empty() ? 0 : (std::equal(buf_.begin(), buf_.end(), kSignature) ? 0 : 1);
    if (!std::equal(kSignature, kSignature + 8, buf_.begin())) return 1;
    size_t at = 0;
    while (true) {
      if (at + 8 > buf_.size()) return 0;
      uint64_t len = mxf::ReadU32(buf_.data() + at);
      size_t header = 8;
      if (len == 1) {
        if (at + 16 > buf_.size()) return 0;
        len = static_cast<uint64_t>(mxf::ReadU32(buf_.data() + at + 8)) << 32 |
              mxf::ReadU32(buf_.data() + at + 12);
        header = 16;
      }
      if (std::memcmp(buf_.data() + at + 4, "jp2c", 4) == 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at + header));
        return 1;
      }
      if (len < header) {
        error = "a JP2 box before the codestream has no length";
        return -1;
      }
      if (at + len > buf_.size()) return 0;
      at += static_cast<size_t>(len);
    }
  }

  // 1 with the codestream's end, 0 when more bytes are needed, -1 on bad data.
  int Parse(size_t* end) {
    const uint8_t* p = buf_.data();
    const size_t n = buf_.size();
    if (n < 4) return 0;
    if (p[0] != 0xFF || p[1] != 0x4F) {
      error = "a JPEG 2000 codestream does not start with its SOC marker";
      return -1;
    }
    size_t at = 2;
    while (true) {
      if (at + 2 > n) return 0;
      if (p[at] != 0xFF) {
        error = "a JPEG 2000 marker is missing where one must be";
        return -1;
      }
      const uint8_t m = p[at + 1];
      if (m == 0xD9) {  // EOC
        *end = at + 2;
        return 1;
      }
      if (at + 4 > n) return 0;
      const uint32_t len = static_cast<uint32_t>(p[at + 2] << 8 | p[at + 3]);
      if (m == 0x90) {  // SOT: the tile-part's whole length
        if (at + 10 > n) return 0;
        const uint32_t psot = mxf::ReadU32(p + at + 6);
        if (psot == 0) {
          // The last tile-part runs to EOC.
          for (size_t k = at + 12; k + 1 < n; ++k)
            if (p[k] == 0xFF && p[k + 1] == 0xD9) {
              *end = k + 2;
              return 1;
            }
          return 0;
        }
        if (psot < 12) {
          error = "a JPEG 2000 tile-part is shorter than its header";
          return -1;
        }
        at += psot;
        continue;
      }
      if (m == 0x51 && !info.known && at + 4 + 20 <= n) {  // SIZ
        const uint8_t* s = p + at + 4;
        const uint32_t xsiz = mxf::ReadU32(s + 2), ysiz = mxf::ReadU32(s + 6);
        const uint32_t xo = mxf::ReadU32(s + 10), yo = mxf::ReadU32(s + 14);
        info.width = xsiz - std::min(xo, xsiz);
        info.height = ysiz - std::min(yo, ysiz);
        info.aspect = {static_cast<int32_t>(info.width), static_cast<int32_t>(info.height)};
        info.chroma = 3;
        if (at + 4 + 38 <= n) info.component_depth = static_cast<uint8_t>((s[36] & 0x7F) + 1);
        // Colour difference components sampled horizontally (and vertically) by two.
        if (at + 4 + 42 <= n && (s[34] << 8 | s[35]) >= 3 && s[40] == 2) info.chroma = s[41] == 2 ? 1 : 2;
        info.known = true;
      }
      if (len < 2) {
        error = "a JPEG 2000 marker segment is shorter than its length field";
        return -1;
      }
      at += 2 + len;
    }
  }

  void Emit(size_t n) {
    Picture pic;
    pic.bytes = TakeFront(buf_, n);
    ready.push_back(std::move(pic));
  }

  std::vector<uint8_t> buf_;
};

// ---------------------------------------------------------------------------------------------
// AVC byte stream: an access unit ends where a delimiter, parameter set or SEI, or the first
// slice of the next picture, follows a slice.

std::vector<uint8_t> Unescape(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(p[i]);
    zeros = p[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

void SkipScalingList(Bits& b, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) next = (last + b.Se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

class AvcReframer : public Reframer {
 public:
  AvcReframer() : Reframer(Codec::kAvc) {}

  bool Append(const uint8_t* p, size_t n) override {
    buf_.insert(buf_.end(), p, p + n);
    Scan(false);
    return true;
  }
  bool Flush() override {
    Scan(true);
    if (have_slice_) Emit(buf_.size());
    buf_.clear();
    scan_ = 0;
    return true;
  }

 private:
  void Scan(bool at_end) {
    while (true) {
      const uint8_t* p = buf_.data();
      const size_t n = buf_.size();
      const size_t sc = FindStartCode(p, n, scan_);
      // The NAL header and the slice's first bytes must be here.
      if (sc + 8 > n && !(at_end && sc + 4 <= n)) {
        scan_ = n >= 3 ? std::max(scan_, n - 3) : scan_;
        return;
      }
      if (sc >= n) return;
      const uint8_t type = p[sc + 3] & 0x1F;
      const bool vcl = type >= 1 && type <= 5;
      bool starts = false;
      if (have_slice_) {
        if (type == 9 || type == 7 || type == 8 || type == 6 || (type >= 14 && type <= 18)) starts = true;
        if (vcl && (p[sc + 4] & 0x80)) starts = true;  // first_mb_in_slice == 0
      }
      if (starts) {
        // A four-byte start code belongs to the next unit.
        const size_t end = sc > 0 && p[sc - 1] == 0 ? sc - 1 : sc;
        Emit(end);
        continue;
      }
      Nal(p + sc + 3, n - sc - 3, type);
      scan_ = sc + 3;
    }
  }

  void Nal(const uint8_t* p, size_t n, uint8_t type) {
    if (type == 7) {
      cur_.sequence_header = true;
      if (!info.known) Sps(p, std::min<size_t>(n, 512));
    } else if (type == 8) {
      cur_.sequence_header = true;
    } else if (type >= 1 && type <= 5) {
      have_slice_ = true;
      std::vector<uint8_t> r = Unescape(p + 1, std::min<size_t>(n - 1, 16));
      Bits b(r.data(), r.size());
      b.Ue();
      const uint32_t slice_type = b.Ue() % 5;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
      if (type == 5) idr_ = true;
      if (slice_type != 2 && slice_type != 4) intra_ = false;
      if (slice_type == 1) bslice_ = true;
    }
  }

  void Sps(const uint8_t* p, size_t n) {
    std::vector<uint8_t> r = Unescape(p + 1, n - 1);
    Bits b(r.data(), r.size());
    const uint32_t profile = b.U(8);
    b.U(8);
    const uint32_t level = b.U(8);
    b.Ue();
    uint32_t chroma = 1;
    uint32_t depth = 8;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
      chroma = b.Ue();
      if (chroma == 3) b.U(1);
      depth = b.Ue() + 8;
      b.Ue();
      b.U(1);
      if (b.U(1)) {
        for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
          if (b.U(1)) SkipScalingList(b, i < 6 ? 16 : 64);
      }
    }
    b.Ue();  // log2_max_frame_num
    const uint32_t poc_type = b.Ue();
    if (poc_type == 0) {
      b.Ue();
    } else if (poc_type == 1) {
      b.U(1);
      b.Se();
      b.Se();
      const uint32_t cycle = b.Ue();
      for (uint32_t i = 0; i < cycle && i < 256; ++i) b.Se();
    }
    b.Ue();
    b.U(1);
    const uint32_t w_mbs = b.Ue() + 1, h_units = b.Ue() + 1;
    const uint32_t frame_mbs_only = b.U(1);
    if (!frame_mbs_only) b.U(1);
    b.U(1);
    uint32_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
    if (b.U(1)) {
      crop_l = b.Ue();
      crop_r = b.Ue();
      crop_t = b.Ue();
      crop_b = b.Ue();
    }
    const uint32_t cx = chroma == 1 || chroma == 2 ? 2 : 1;
    const uint32_t cy = (chroma == 1 ? 2 : 1) * (2 - frame_mbs_only);
    info.width = w_mbs * 16 - cx * (crop_l + crop_r);
    info.height = h_units * 16 * (2 - frame_mbs_only) - cy * (crop_t + crop_b);
    info.interlaced = frame_mbs_only == 0;
    info.chroma = static_cast<uint8_t>(chroma);
    info.component_depth = static_cast<uint8_t>(depth);
    info.avc_profile = static_cast<uint8_t>(profile);
    info.avc_level = static_cast<uint8_t>(level);
    info.aspect = {static_cast<int32_t>(info.width), static_cast<int32_t>(info.height)};
    if (b.U(1)) {  // VUI
      if (b.U(1)) {
        const uint32_t idc = b.U(8);
        uint32_t sw = 0, sh = 0;
        static const uint8_t kSar[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                            {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                            {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
        if (idc == 255) {
          sw = b.U(16);
          sh = b.U(16);
        } else if (idc < 17) {
          sw = kSar[idc][0];
          sh = kSar[idc][1];
        }
        if (sw && sh)
          info.aspect = {static_cast<int32_t>(info.width * sw), static_cast<int32_t>(info.height * sh)};
      }
      if (b.U(1)) b.U(1);  // overscan
      if (b.U(1)) {        // video signal type
        b.U(4);
        if (b.U(1)) b.U(24);
      }
      if (b.U(1)) {  // chroma location
        b.Ue();
        b.Ue();
      }
      if (b.U(1)) {  // timing
        const uint32_t units = b.U(32), scale = b.U(32);
        if (units && scale && !b.over())
          info.frame_rate = {static_cast<int32_t>(scale), static_cast<int32_t>(2 * units)};
      }
    }
    if (!b.over()) info.known = true;
  }

  void Emit(size_t end) {
    Picture pic = std::move(cur_);
    pic.bytes = TakeFront(buf_, end);
    pic.key = idr_ || intra_;
    pic.type = intra_ ? 0 : bslice_ ? 2 : 1;
    if (!intra_) info.long_gop = true;
    ready.push_back(std::move(pic));
    cur_ = Picture{};
    have_slice_ = false;
    idr_ = bslice_ = false;
    intra_ = true;
    scan_ = 0;
  }

  std::vector<uint8_t> buf_;
  size_t scan_ = 0;
  bool have_slice_ = false;
  bool idr_ = false, intra_ = true, bslice_ = false;
  Picture cur_;
};

}  // namespace

Codec DetectCodec(const uint8_t* p, size_t n) {
  if (n >= 4 && p[0] == 0xFF && p[1] == 0x4F && p[2] == 0xFF && p[3] == 0x51) return Codec::kJpeg2000;
  static const uint8_t kJp2Signature[12] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if (n >= 12 && std::memcmp(p, kJp2Signature, 12) == 0) return Codec::kJpeg2000;
  // DV: a header DIF block (its fixed bits set) followed by two subcode blocks and a VAUX block.
  if (n >= 320 && (p[0] >> 5) == 0 && (p[1] >> 4) == 0 && p[2] == 0 && (p[3] & 0x3F) == 0x3F &&
      (p[80] >> 5) == 1 && (p[160] >> 5) == 1 && (p[240] >> 5) == 2)
    return Codec::kDv;
  const size_t sc = FindStartCode(p, n, 0);
  if (sc + 4 <= n) {
    const uint8_t code = p[sc + 3];
    if (code == 0xB3 || code == 0xB8) return Codec::kMpeg2;
    if ((code & 0x80) == 0) {
      const uint8_t type = code & 0x1F;
      if (type == 9 || type == 7 || type == 6 || type == 5 || type == 1) return Codec::kAvc;
    }
  }
  return Codec::kUnknown;
}

std::unique_ptr<Reframer> MakeReframer(Codec c) {
  switch (c) {
    case Codec::kMpeg2:
      return std::make_unique<Mpeg2Reframer>();
    case Codec::kDv:
      return std::make_unique<DvReframer>();
    case Codec::kJpeg2000:
      return std::make_unique<J2kReframer>();
    case Codec::kAvc:
      return std::make_unique<AvcReframer>();
    default:
      return nullptr;
  }
}

const char* CodecName(Codec c) {
  switch (c) {
    case Codec::kMpeg2:
      return "MPEG-2 video";
    case Codec::kDv:
      return "DV";
    case Codec::kJpeg2000:
      return "JPEG 2000";
    case Codec::kAvc:
      return "AVC";
    default:
      return "unknown video";
  }
}

bool ParseSoundHeader(const uint8_t* p, size_t n, SoundHeader* out, std::string* error) {
  if (n != 8 || std::memcmp(p, "AES3", 4) != 0) {
    *error = "a sound stream does not start with its AES3 stream header";
    return false;
  }
  if (p[4] != 11 && p[4] != 12) {
    *error = "the sound stream header names an unknown framing";
    return false;
  }
  SoundHeader h;
  h.aes3 = p[4] == 11;
  h.rate_index = static_cast<uint8_t>(((p[5] >> 5) & 7) + 1);
  if (!h.aes3) {
    h.sample_code = (p[5] >> 3) & 3;
    h.channels = static_cast<uint8_t>((p[5] & 7) + 1);
    if (h.sample_code > 2) {
      *error = "the sound stream header names an unknown sample size";
      return false;
    }
  }
  *out = h;
  return true;
}

}  // namespace mxfmux
