// Compressed input: NAL splitting, access-unit assembly, the time-code rewrite of pic_timing
// messages for pass-through, and re-encoding through the outside AVC decoder library.
#include "h264in.h"

#include "config_common/dyn_lib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace avc {

// Drops a 3 that follows two zero bytes and restarts the zero count there, so 00 00 03 00 00 03 01
// becomes 00 00 00 00 01. The byte after a removed 3 is judged afresh, which keeps a real 3 in 00
// 00 03 03.
std::vector<uint8_t> unescape(const uint8_t* d, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && d[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = d[i] == 0 ? zeros + 1 : 0;
    out.push_back(d[i]);
  }
  return out;
}

// Inverse of unescape: a byte of 0 to 3 after two zeros gets a 3 put before it, so 00 00 01
// becomes 00 00 03 01 and cannot be taken for a start code. The count restarts after the inserted
// 3, then takes in the byte itself.
std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 4);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

namespace {

// The decoder library's interface: these ids, flags and the 64-byte picture descriptor.
constexpr uint32_t kCtrlCreate = 0x10000, kCtrlStart = 0x10001, kCtrlFormatAck = 0x10002,
                   kCtrlPicture = 0x10007, kCtrlPictureInfo = 0x1000F, kCtrlStatus = 0x10010,
                   kCtrlSize = 0x10014, kCtrlOptions = 0x10096;
constexpr int32_t kReady = 0x1, kNewFormat = 0x100, kEnd = 0x2000, kError = 0x10000, kOutput = 0x400000;

// Passed by address to the decoder, so field order and offsets are part of its interface. The tail
// is computed from the pointer size: with 8-byte pointers it is 64 - 16 - 24 - 12 = 12 bytes, with
// 4-byte pointers 24.
struct decoder_picture {
  uint32_t fourcc;
  int32_t width;
  int32_t height;
  int32_t reserved0;
  uint8_t* plane[3];
  int32_t stride[3];
  uint8_t reserved1[64 - 16 - 3 * sizeof(uint8_t*) - 12];
};
static_assert(sizeof(decoder_picture) == 64, "the decoder's picture descriptor is 64 bytes");

using open_fn = BufferStream* (*)(int32_t, int32_t, int32_t);

// Records the failure in state and error and returns false, so a bool function can return the call
// directly. In nal_done false also means that no access unit was finished, so its callers have to
// look at state as well.
bool fail(h264in_parser* p, const std::string& why) {
  p->state = h264in_failed;
  p->error = why;
  return false;
}

// Bits of an RBSP, most significant first; reading past the end marks it bad and gives zeros.
struct bit_reader {
  // A reference, not a copy: the vector has to outlive the reader.
  const std::vector<uint8_t>& r;
  size_t bit = 0;
  bool bad = false;
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++bit) {
      if (bit >= r.size() * 8) {
        bad = true;
        return 0;
      }
      v = v << 1 | (r[bit / 8] >> (7 - bit % 8) & 1);
    }
    return v;
  }
  // Unsigned Exp-Golomb: count the zeros before the first 1, then read as many bits again. For
  // 00101 there are two zeros, the last two bits give 1, and the result is 4 - 1 + 1 = 4. More
  // than 31 zeros would not fit the 32-bit shift and marks the reader bad.
  uint32_t ue() {
    int zeros = 0;
    while (u(1) == 0 && !bad)
      if (++zeros > 31) bad = true;
    return bad ? 0 : (uint32_t(1) << zeros) - 1 + u(zeros);
  }
  // Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2; zero stays zero.
  int32_t se() {
    const uint32_t k = ue();
    return k & 1 ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }
};

// Writes bits most significant first, the counterpart of bit_reader. used counts the bits filled
// in the last byte; 8 means that byte is full or that there is none yet, so the next bit appends a
// new one.
struct bit_sink {
  std::vector<uint8_t> out;
  int used = 8;
  void put(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
      if (used == 8) out.push_back(0), used = 0;
      out.back() = uint8_t(out.back() | ((v >> i & 1) << (7 - used)));
      ++used;
    }
  }
};

// hrd_parameters(): the lengths pic_timing reads.
void read_hrd(bit_reader& b, h264in_parser::sequence* q) {
  // Holds one more than the coded value. The loop below stops at 32 entries or at the end of the
  // data, so a damaged count cannot keep it running.
  const uint32_t count = b.ue() + 1;
  b.u(8);
  for (uint32_t i = 0; i < count && i < 32 && !b.bad; ++i) {
    b.ue();
    b.ue();
    b.u(1);
  }
  b.u(5);
  // The two delay lengths are coded minus one and the offset length is coded as it is, so the
  // offset may be 0 bits long, which h264in_retime takes as absent. A second call for the same set
  // overwrites the values of the first.
  q->cpb_length = int(b.u(5)) + 1;
  q->dpb_length = int(b.u(5)) + 1;
  q->offset_length = int(b.u(5));
  q->delays = true;
}

// A sequence parameter set (payload after the header) as far as the pic_timing layout; a set
// that does not parse leaves the parser without one.
void read_sps(h264in_parser* p, const uint8_t* d, size_t n) {
  const std::vector<uint8_t> r = unescape(d, n);
  bit_reader b{r};
  h264in_parser::sequence q;
  const uint32_t profile = b.u(8);
  b.u(16);
  b.ue();
  uint32_t chroma = 1;
  bool separate = false;
  // These profiles carry chroma format, bit depths and scaling matrices before the fields that the
  // other profiles go on with. Missing one here would shift every later read.
  for (const uint32_t high : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
    if (profile == high) {
      chroma = b.ue();
      if (chroma == 3) separate = b.u(1) != 0;
      b.ue();
      b.ue();
      b.u(1);
      if (b.u(1)) {
        // The scaling lists matter just for their length in bits. A list ends early when next
        // becomes 0: with last at 8, a delta of -8 gives (8 - 8 + 256) % 256 = 0, and no more
        // deltas follow.
        for (int i = 0; i < (chroma != 3 ? 8 : 12) && !b.bad; ++i) {
          if (!b.u(1)) continue;
          int last = 8, next = 8;
          for (int j = 0; j < (i < 6 ? 16 : 64) && next != 0 && !b.bad; ++j) {
            next = (last + b.se() + 256) % 256;
            last = next == 0 ? last : next;
          }
        }
      }
      break;
    }
  b.ue();
  const uint32_t poc_type = b.ue();
  if (poc_type == 0) {
    b.ue();
  } else if (poc_type == 1) {
    b.u(1);
    b.se();
    b.se();
    const uint32_t cycle = b.ue();
    for (uint32_t i = 0; i < cycle && i < 256 && !b.bad; ++i) b.se();
  }
  b.ue();
  b.u(1);
  const uint32_t mbs_w = b.ue() + 1, map_h = b.ue() + 1;
  const bool frames_only = b.u(1) != 0;
  if (!frames_only) b.u(1);
  b.u(1);
  uint32_t crop[4] = {0, 0, 0, 0};
  if (b.u(1))
    for (uint32_t& c : crop) c = b.ue();
  // Cropping is coded in chroma sample units, and separately coded colour planes count as having
  // no chroma. In 4:2:0 frames the unit is 2 by 2; streams that may hold fields double the
  // vertical unit, as they do the map height below.
  const uint32_t array_type = separate ? 0 : chroma;
  const uint32_t unit_x = array_type == 1 || array_type == 2 ? 2 : 1;
  const uint32_t unit_y = (array_type == 1 ? 2 : 1) * (frames_only ? 1 : 2);
  q.width = int(16 * mbs_w) - int(unit_x * (crop[0] + crop[1]));
  // For 1080 lines in 4:2:0 with frames only, map_h is 68 and the bottom crop 4: 16 * 68 - 2 * 4 =
  // 1080.
  q.height = int(16 * map_h * (frames_only ? 1 : 2)) - int(unit_y * (crop[2] + crop[3]));
  if (b.u(1)) {
    // Aspect ratio code 255 is followed by an explicit 16-bit width and height.
    if (b.u(1) && b.u(8) == 255) b.u(32);
    if (b.u(1)) b.u(1);
    if (b.u(1)) {
      b.u(4);
      if (b.u(1)) b.u(24);
    }
    if (b.u(1)) {
      b.ue();
      b.ue();
    }
    if (b.u(1)) {
      b.u(32);
      b.u(32);
      b.u(1);
    }
    const bool nal = b.u(1) != 0;
    if (nal) read_hrd(b, &q);
    const bool vcl = b.u(1) != 0;
    if (vcl) read_hrd(b, &q);
    if (nal || vcl) b.u(1);
    q.pic_struct = b.u(1) != 0;
  }
  // The reader is tested once, here: after an overrun it returns zeros, so the parse above runs to
  // its end without checking each field.
  q.valid = !b.bad && q.width > 0 && q.height > 0;
  // Stored even when invalid, so that the layout of an earlier set is not applied to the messages
  // that follow this one.
  p->sps = q;
}

// Rewrites the time codes of the pic_timing messages of the SEI unit whose payload is d[0, n)
// for the picture they come with; every other message and field stays as it was.
bool rewrite_sei(h264in_parser* p, const uint8_t* d, size_t n, std::vector<uint8_t>* out, bool* changed) {
  const std::vector<uint8_t> rbsp = unescape(d, n);
  std::vector<uint8_t> fresh;
  fresh.reserve(rbsp.size() + 8);
  size_t i = 0;
  bool trailing = false;
  *changed = false;
  while (i < rbsp.size()) {
    // A lone 0x80 as the last byte is the unit's trailing bits and the one regular way out of the
    // loop. The other exits leave trailing false and fail the stream.
    if (rbsp.size() - i == 1 && rbsp[i] == 0x80) {
      trailing = true;
      break;
    }
    // Start of the message including its type and size bytes, so that a message left alone is
    // copied byte for byte.
    const size_t head = i;
    size_t type = 0, size = 0;
    while (i < rbsp.size() && rbsp[i] == 0xFF) type += 255, ++i;
    if (i >= rbsp.size()) break;
    type += rbsp[i++];
    while (i < rbsp.size() && rbsp[i] == 0xFF) size += 255, ++i;
    if (i >= rbsp.size()) break;
    size += rbsp[i++];
    // Compared with what remains rather than by adding to i, so a huge size cannot wrap around.
    if (size > rbsp.size() - i) break;
    std::vector<uint8_t> timed;
    // Type 1 is pic_timing. pictures counts the pictures begun so far, and the message precedes
    // its picture's slices, so the count is that picture's index from start_count. A message
    // h264in_retime declines goes through unchanged.
    if (type == 1 &&
        h264in_retime(p->sps,
                      std::vector<uint8_t>(rbsp.begin() + ptrdiff_t(i), rbsp.begin() + ptrdiff_t(i + size)),
                      p->pictures, p->num, p->den, &timed)) {
      fresh.push_back(1);
      size_t left = timed.size();
      // Sizes are coded as a run of 255s and a remainder below 255: 300 becomes FF 2D, and exactly
      // 255 becomes FF 00.
      for (; left >= 255; left -= 255) fresh.push_back(0xFF);
      fresh.push_back(uint8_t(left));
      fresh.insert(fresh.end(), timed.begin(), timed.end());
      *changed = true;
    } else {
      fresh.insert(fresh.end(), rbsp.begin() + ptrdiff_t(head), rbsp.begin() + ptrdiff_t(i + size));
    }
    i += size;
  }
  if (!trailing)
    return fail(p, "SEI unit " + std::to_string(p->units + 1) + " is damaged: its messages overrun the unit");
  if (*changed) {
    fresh.push_back(0x80);
    *out = escape(fresh);
  }
  return true;
}

// The decoder library, bound once and kept: libavcodec and its kind keep process-wide state that
// an unload would orphan.
open_fn decoder_entry() {
  static std::mutex lock;
  static DynLib lib{};
  static open_fn entry = nullptr;
  // Parsers on several threads may ask at once, and the library handle and entry are shared by all
  // of them. A failed search is not remembered, so a later call tries again.
  std::lock_guard<std::mutex> guard(lock);
  if (entry) return entry;
  for (const char* name : {"avc_decoder", "h264_decoder"}) {
    dynLibInit(&lib);
    if (!dynLibOpen(&lib, name, nullptr)) continue;
    entry = reinterpret_cast<open_fn>(dynLibSymbol(&lib, "open_h264in_Video_stream_ex"));
    if (entry) break;
    dynLibClose(&lib);
  }
  return entry;
}

// Does nothing once a decoder is bound. Failure sets h264in_no_decoder rather than h264in_failed,
// so a missing library can be told from a bad stream; check relies on being able to undo it.
bool bind_decoder(h264in_parser* p) {
  if (p->decoder) return true;
  const open_fn open = decoder_entry();
  BufferStream* s = open ? open(0, 0, 0) : nullptr;
  if (!s || !s->control || !s->transfer) {
    if (s && s->release) s->release(s);
    p->state = h264in_no_decoder;
    p->error = "the AVC decoder library (avc_decoder or h264_decoder) cannot be loaded";
    return false;
  }
  int32_t options[4] = {-1, -1, -1, 0};
  // The order matters: the stream is created, given its options, and then started. The decoder is
  // stored in the parser after all three succeed; before that the stream is released here.
  if (s->control(s, 0, kCtrlCreate, nullptr, 0) < 0 || s->control(s, 0, kCtrlOptions, options, 16) < 0 ||
      s->control(s, 0, kCtrlStart, nullptr, 0) < 0) {
    if (s->release) s->release(s);
    p->state = h264in_no_decoder;
    p->error = "the AVC decoder library cannot start a stream";
    return false;
  }
  p->decoder = s;
  return true;
}

// Pushes the finished unit (or the end of the stream) until a picture is ready, the decoder
// wants more input, or it has ended.
void decode(h264in_parser* p) {
  BufferStream* s = p->decoder;
  for (int idle = 0;;) {
    uint32_t taken = 0;
    // Every unit is in: the decoder gives out what it holds back.
    const bool draining = p->input_ended && p->fill[p->current] == 0;
    // The decoder may take part of the bytes, so unit_taken advances by what it reports and the
    // loop offers the rest. An empty transfer is sent once the input has ended and no collected
    // bytes remain.
    if (p->unit_taken < p->unit_bytes)
      taken = s->transfer(s, const_cast<uint8_t*>(p->unit) + p->unit_taken,
                          uint32_t(p->unit_bytes - p->unit_taken));
    else if (draining)
      s->transfer(s, nullptr, 0);
    p->unit_taken += taken;
    const int32_t flags = s->control(s, 0, kCtrlStatus, nullptr, 0);
    if (flags < 0 || (flags & kError)) {
      fail(p, "the stream is damaged or cut short: the decoder fails on it after access unit " +
                  std::to_string(p->units));
      return;
    }
    if ((flags & kReady) && (flags & kOutput)) {
      // Size negotiation happens at the first picture and at each new format. The picture buffer
      // is allocated once, so a later format is accepted just when its size is the same.
      if ((flags & kNewFormat) || !p->picture) {
        int32_t size[2] = {0, 0};
        if (s->control(s, 0, kCtrlSize, size, sizeof size) < 0) {
          fail(p, "the decoder gives no picture size");
          return;
        }
        if (p->picture && (size[0] != p->width || size[1] != p->height)) {
          fail(p, "the picture size changes within the stream");
          return;
        }
        if (p->want_width > 0 && (size[0] != p->want_width || size[1] != p->want_height)) {
          fail(p, "the stream's pictures are " + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                      ", the encoder codes " + std::to_string(p->want_width) + "x" +
                      std::to_string(p->want_height));
          return;
        }
        if (!p->picture) {
          p->width = size[0];
          p->height = size[1];
          const size_t cw = size_t(p->width / 2), ch = size_t(p->height / 2);
          // One block for the luma plane and two quarter-size chroma planes: 1920x1080 needs
          // 2073600 + 2 * 518400 = 3110400 bytes.
          p->picture.reset(new (std::nothrow) uint8_t[size_t(p->width) * p->height + 2 * cw * ch]);
          if (!p->picture) {
            fail(p, "no memory for the decoded picture");
            return;
          }
        }
        s->control(s, 16, kCtrlFormatAck, nullptr, 0);
      }
      // A picture can come out before the unit is fully taken. pending makes the next h264in_feed
      // return here for the rest without taking new input, so the unit's buffer is not reused too
      // early.
      p->pending = p->unit_taken < p->unit_bytes;
      uint8_t info[4] = {};
      s->control(s, 0, kCtrlPictureInfo, info, sizeof info);
      decoder_picture d{};
      d.fourcc = uint32_t('Y') | uint32_t('V') << 8 | uint32_t('1') << 16 | uint32_t('2') << 24;
      d.width = p->width;
      d.height = p->height;
      const size_t luma = size_t(p->width) * p->height, chroma = size_t(p->width / 2) * (p->height / 2);
      d.plane[0] = p->picture.get();
      d.plane[1] = d.plane[0] + luma;
      d.plane[2] = d.plane[1] + chroma;
      d.stride[0] = p->width;
      d.stride[1] = d.stride[2] = p->width / 2;
      if (s->control(s, 0, kCtrlPicture, &d, sizeof d) < 0) {
        fail(p, "the stream's pictures are not 8-bit 4:2:0");
        return;
      }
      p->state = h264in_picture_ready;
      return;
    }
    if (flags & kEnd) {
      p->pending = false;
      p->state = h264in_end;
      return;
    }
    // The unit is used up without a picture, which is normal while the decoder holds pictures
    // back. While draining the loop goes on until a picture or the end flag appears.
    if (p->unit_taken >= p->unit_bytes && !draining) {
      p->pending = false;
      p->state = h264in_working;
      return;
    }
    // A decoder that neither takes bytes nor gives pictures would hold the input forever.
    if (taken == 0 && ++idle > 64) {
      fail(p, "the decoder takes no more input");
      return;
    }
  }
}

// Pass-through decodes what it has handed out and drops the pictures: a damaged or cut stream
// fails rather than going out as if whole. Without a decoder library nothing is checked.
void check(h264in_parser* p) {
  p->checking = false;
  if (!p->decoder) {
    if (p->no_checker) return;
    if (!bind_decoder(p)) {
      // Remembered so that the library is not searched for again at each unit. The state and error
      // left by bind_decoder are cleared because pass-through works without a decoder.
      p->no_checker = true;
      p->state = h264in_working;
      p->error.clear();
      return;
    }
  }
  // decode stops at each picture; going round again overwrites it with the next until the unit is
  // used up, the stream ends or an error is set.
  do decode(p);
  while (p->state == h264in_picture_ready);
}

// slice_type of a slice header (after first_mb_in_slice) as 0 I, 1 P, 2 B.
int slice_type(const uint8_t* d, size_t n) {
  // Sixteen bytes are enough for the two Exp-Golomb codes read here, so a large slice is not
  // unescaped as a whole.
  const std::vector<uint8_t> r = unescape(d, std::min<size_t>(n, 16));
  size_t bit = 0;
  auto ue = [&]() -> int64_t {
    int zeros = 0;
    while (bit < r.size() * 8 && !(r[bit / 8] >> (7 - bit % 8) & 1)) ++zeros, ++bit;
    if (zeros > 31 || bit >= r.size() * 8) return -1;
    ++bit;
    int64_t v = 0;
    for (int i = 0; i < zeros; ++i, ++bit) {
      if (bit >= r.size() * 8) return -1;
      v = v << 1 | (r[bit / 8] >> (7 - bit % 8) & 1);
    }
    return (int64_t(1) << zeros) - 1 + v;
  };
  if (ue() < 0) return 0;
  const int64_t t = ue() % 5;
  return t == 0 || t == 3 ? 1 : t == 1 ? 2 : 0;
}

// A unit is finished: hand it out (pass-through) or decode it.
void unit_done(h264in_parser* p) {
  ++p->units;
  p->unit_taken = 0;
  if (p->passthrough) {
    p->state = h264in_unit_ready;
    // The check is put off to the next h264in_feed, so the caller gets the unit first. It runs
    // there before new bytes are collected, while the unit is still intact in its buffer.
    p->checking = true;
    return;
  }
  if (!bind_decoder(p)) return;
  decode(p);
}

// The unit at [start, end) of the current buffer, header at `header`, is complete; the bytes
// after it (the next unit's start code) follow up to the buffer's fill. Returns true when this
// unit begins a new access unit, which leaves the finished one in `unit`.
bool nal_done(h264in_parser* p, size_t start, size_t header, size_t end) {
  uint8_t* buf = p->buffer[p->current].get();
  const uint8_t h = buf[header];
  const int type = h & 0x1F;
  const size_t payload = end - header - 1;
  const bool slice = type == 1 || type == 5;
  if (slice && payload < 1) return fail(p, "the stream is cut short: a slice unit holds no data");
  // first_mb_in_slice is the first code of the header, and zero is coded as a single 1 bit. A set
  // top bit therefore marks a slice that starts at macroblock 0.
  const bool first_slice = slice && (buf[header + 1] & 0x80);
  if (slice && !(p->sps_seen && p->pps_seen))
    return fail(p,
                "a slice comes before the sequence and picture parameter sets (the stream does not start at "
                "its beginning)");
  if (type == 7) {
    p->sps_seen = true;
    read_sps(p, buf + header + 1, payload);
    // Pictures of another size are refused whether they are decoded or passed through.
    if (p->sps.valid && p->want_width > 0 &&
        (p->sps.width != p->want_width || p->sps.height != p->want_height))
      return fail(p, "the stream's pictures are " + std::to_string(p->sps.width) + "x" +
                         std::to_string(p->sps.height) + ", the encoder codes " +
                         std::to_string(p->want_width) + "x" + std::to_string(p->want_height));
  }
  if (type == 8) p->pps_seen = true;
  // These unit types, or a first slice, begin a new access unit once the current one holds a
  // slice. Before that they belong to the unit being collected, so parameter sets and SEI stay
  // with the picture after them.
  const bool opens =
      type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18) || first_slice;
  bool finished = false;
  if (p->vcl && opens) {
    // The finished unit stays in this buffer; this NAL unit moves to the other one.
    const int other = 1 - p->current;
    // Includes the start code already read behind this NAL unit. With start 1000, end 1050 and
    // fill 1054, 54 bytes move, end becomes 50, and nal_start goes from 1050 to 50.
    const size_t moved = p->fill[p->current] - start;
    std::memcpy(p->buffer[other].get(), buf + start, moved);
    p->unit = buf;
    p->unit_bytes = start;
    p->fill[p->current] = start;
    p->current = other;
    p->fill[other] = moved;
    header -= start;
    end -= start;
    p->nal_start -= start;
    start = 0;
    buf = p->buffer[other].get();
    p->vcl = false;
    finished = true;
    // The next_ values describe the unit just finished and are handed over before this NAL unit,
    // which belongs to the following one, sets them again below.
    p->unit_slice_type = p->next_slice_type < 0 ? 0 : p->next_slice_type;
    p->unit_idr = p->next_idr;
    p->unit_sps = p->next_sps;
    p->next_slice_type = -1;
    p->next_idr = p->next_sps = false;
  }
  if (type == 7) p->next_sps = true;
  if (type == 5) p->next_idr = true;
  if (first_slice && p->next_slice_type < 0) p->next_slice_type = slice_type(buf + header + 1, payload);
  // Done after the move, so the rewrite touches the new unit's buffer and not the finished one.
  if (type == 6 && p->passthrough) {
    std::vector<uint8_t> fresh;
    bool changed = false;
    if (!rewrite_sei(p, buf + header + 1, payload, &fresh, &changed)) return false;
    if (changed) {
      size_t& fill = p->fill[p->current];
      // The bytes behind the payload are the next start code. They are copied aside because the
      // new payload may be longer or shorter and would overwrite them or leave a gap.
      const std::vector<uint8_t> tail(buf + end, buf + fill);
      if (header + 1 + fresh.size() + tail.size() > p->capacity)
        return fail(p, "access unit " + std::to_string(p->units + 1) + " exceeds " +
                           std::to_string(p->capacity) + " bytes");
      std::memcpy(buf + header + 1, fresh.data(), fresh.size());
      std::memcpy(buf + header + 1 + fresh.size(), tail.data(), tail.size());
      fill = header + 1 + fresh.size() + tail.size();
      // The next NAL unit now begins right after the new payload, so the offset that h264in_feed
      // set has to follow.
      p->nal_start = header + 1 + fresh.size();
    }
  }
  if (slice) {
    if (first_slice) ++p->pictures;
    p->vcl = true;
  }
  // Last, because it can change state and run the decoder; by now the buffers and the next_ values
  // already describe the new unit.
  if (finished) unit_done(p);
  return finished;
}

}  // namespace

bool h264in_retime(const h264in_parser::sequence& sps, const std::vector<uint8_t>& in, int64_t picture,
                   int64_t num, int64_t den, std::vector<uint8_t>* out) {
  // Clock timestamps follow pic_struct, which only a sequence with pic_struct_present_flag sends.
  if (!sps.valid || !sps.pic_struct || num <= 0 || den <= 0) return false;
  // Reads the old payload and writes the new one in step. Copied fields keep their width, while a
  // short time code grows to the full form: one without seconds becomes 16 bits longer.
  bit_reader r{in};
  bit_sink w;
  if (sps.delays) {
    w.put(sps.cpb_length, r.u(sps.cpb_length));
    w.put(sps.dpb_length, r.u(sps.dpb_length));
  }
  const uint32_t pic_struct = r.u(4);
  if (pic_struct > 8) return false;
  w.put(4, pic_struct);
  // Number of clock timestamps for each pic_struct from 0 to 8: a frame has one, a pair of fields
  // two, and three fields three.
  static const int clocks[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
  // Whole seconds before this picture, then its number within the second. At 25/1, picture 2251528
  // gives 90061 seconds and frame 3, written as 01:01:01 because the hours wrap at 24. The clamp
  // keeps the frame number within its 8 bits.
  const int64_t total = picture * den / num;
  const int64_t frames = std::clamp<int64_t>(picture - total * num / den, 0, 255);
  bool any = false;
  for (int k = 0; k < clocks[pic_struct]; ++k) {
    const uint32_t flag = r.u(1);
    w.put(1, flag);
    if (!flag) continue;
    any = true;
    w.put(2, r.u(2));  // ct_type
    w.put(1, r.u(1));  // nuit_field_based_flag
    w.put(5, r.u(5));  // counting_type
    const uint32_t full = r.u(1), discontinuity = r.u(1), dropped = r.u(1);
    // The old time is read and thrown away to reach the fields behind it. A full timestamp has 17
    // bits of seconds, minutes and hours; otherwise a flag precedes each part, and a clear flag
    // ends the chain.
    r.u(8);
    if (full) {
      r.u(17);
    } else if (r.u(1)) {
      r.u(6);
      if (r.u(1)) {
        r.u(6);
        if (r.u(1)) r.u(5);
      }
    }
    // The whole time code: full_timestamp_flag, then n_frames, seconds, minutes and hours.
    w.put(1, 1);
    w.put(1, discontinuity);
    w.put(1, dropped);
    w.put(8, uint32_t(frames));
    w.put(6, uint32_t(total % 60));
    w.put(6, uint32_t(total / 60 % 60));
    w.put(5, uint32_t(total / 3600 % 24));
    if (sps.offset_length > 0) w.put(sps.offset_length, r.u(sps.offset_length));
  }
  if (r.bad || !any) return false;
  // A payload that does not end on a byte boundary is filled with a 1 bit and then zeros; one that
  // does gets nothing added.
  if (w.used != 8) {
    w.put(1, 1);
    while (w.used != 8) w.put(1, 0);
  }
  *out = std::move(w.out);
  return true;
}

// Returns null when memory runs out. A want_width of 0 or less turns the picture size checks off,
// and start_count sets the picture number from which time codes run.
std::unique_ptr<h264in_parser> h264in_create(uint32_t flags, int64_t start_count, int64_t num, int64_t den,
                                             int want_width, int want_height) {
  std::unique_ptr<h264in_parser> p(new (std::nothrow) h264in_parser);
  if (!p) return nullptr;
  p->passthrough = (flags & 1) != 0;
  p->capacity = h264in_unit_capacity;
  for (auto& b : p->buffer) {
    b.reset(new (std::nothrow) uint8_t[p->capacity]);
    if (!b) return nullptr;
  }
  if (num <= 0 || den <= 0) num = 25, den = 1;
  p->num = num;
  p->den = den;
  p->pictures = start_count;
  p->want_width = want_width;
  p->want_height = want_height;
  return p;
}

bool h264in_busy(const h264in_parser* p) {
  // After the end of input the parser stays busy until it reaches h264in_end or fails, since the
  // last unit and the pictures held back take further calls with no data.
  return p->state >= 0 && p->state != h264in_end && (p->pending || p->input_ended);
}

// Each call first finishes old work: bytes the decoder has not taken, then the check of a unit
// handed out. With pending work it returns 0 although nothing is wrong, and the caller offers the
// same bytes again.
size_t h264in_feed(h264in_parser* p, const uint8_t* data, size_t length) {
  if (p->state < 0 || p->state == h264in_end) return 0;
  p->state = h264in_working;
  if (p->pending) {
    decode(p);
    return 0;
  }
  if (p->checking) {
    check(p);
    if (p->state < 0) return 0;
  }
  if (!p->input_ended && (length == 0 || !data)) {
    // The end of the stream finishes the last NAL unit.
    p->input_ended = true;
    if (!p->started) {
      fail(p, "it holds no H.264 start code");
      return 0;
    }
    if (p->header_next) {
      fail(p, "the stream is cut short: it ends inside a start code");
      return 0;
    }
    // Saved because nal_start is moved to the end of the data, where the next NAL unit would
    // begin; nal_done adjusts it like any other boundary. If this last NAL unit opened a new
    // access unit, the one before it goes out now and the last follows on a later call.
    const size_t last = p->nal_start;
    p->nal_start = p->fill[p->current];
    if (nal_done(p, last, p->nal_header, p->fill[p->current]) || p->state < 0) return 0;
  }
  if (p->input_ended) {
    size_t& fill = p->fill[p->current];
    if (fill > 0) {
      // The last access unit.
      if (!p->vcl) {
        fail(p, p->pictures ? "the stream is cut short: its last access unit holds no slice"
                            : "the stream holds no picture");
        return 0;
      }
      p->unit = p->buffer[p->current].get();
      p->unit_bytes = fill;
      // Emptied before unit_done, because decode takes an empty current buffer after the end of
      // input as the sign to drain. unit_bytes keeps the length.
      fill = 0;
      p->vcl = false;
      p->unit_slice_type = p->next_slice_type < 0 ? 0 : p->next_slice_type;
      p->unit_idr = p->next_idr;
      p->unit_sps = p->next_sps;
      unit_done(p);
      return 0;
    }
    // All units are out. A bound decoder is drained so that a cut stream still shows up as a
    // failure; without one, pass-through simply ends.
    if (p->passthrough && p->decoder)
      check(p);
    else if (p->passthrough)
      p->state = h264in_end;
    else
      decode(p);
    return 0;
  }
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    size_t& fill = p->fill[p->current];
    if (fill >= p->capacity) {
      fail(p, "access unit " + std::to_string(p->units + 1) + " exceeds " + std::to_string(p->capacity) +
                  " bytes");
      return i;
    }
    p->buffer[p->current][fill++] = b;
    if (p->header_next) {
      p->header_next = false;
      p->nal_header = fill - 1;
      if (b & 0x80) {
        fail(p,
             "NAL unit header " + std::to_string(int(b)) + " has its forbidden bit set: not an H.264 stream");
        return i + 1;
      }
      // The header byte does not count as a zero before the next start code, so that start code's
      // zeros always begin behind the header and the payload length cannot go below zero.
      p->zeros = 0;
      continue;
    }
    if (b == 1 && p->zeros >= 2) {
      // All zeros before the 1 go to the next NAL unit: after 00 00 00 01 with fill at 104, the
      // unit starts at 100. Nothing is lost, as zeros beyond the start code stay in the stream.
      const size_t start = fill - 1 - size_t(p->zeros);
      p->zeros = 0;
      p->header_next = true;
      if (!p->started) {
        p->started = true;
        p->nal_start = 0;
        continue;
      }
      const size_t prev_start = p->nal_start, prev_header = p->nal_header;
      p->nal_start = start;  // kept up to date by nal_done when bytes move
      const bool finished = nal_done(p, prev_start, prev_header, start);
      if (p->state < 0) return i + 1;
      // Stops so that the caller can act on the picture or unit before more bytes are collected.
      // If the decoder merely wants more input, the loop carries on with the same data.
      if (finished && p->state != h264in_working) return i + 1;
      continue;
    }
    if (b == 0) {
      ++p->zeros;
    } else {
      // Zero bytes may precede the first start code and are kept with the first unit; anything
      // else means this is not a byte stream.
      if (!p->started) {
        fail(p, "it does not begin with an H.264 start code");
        return i + 1;
      }
      p->zeros = 0;
    }
  }
  return length;
}

// Releases what the parser holds but not the parser object, which stays with its unique_ptr. The
// struct has no destructor that releases the decoder, so this has to be called before the object
// goes. A second call finds the pointers cleared and does nothing.
void h264in_free(h264in_parser* p) {
  if (!p) return;
  if (p->decoder && p->decoder->release) p->decoder->release(p->decoder);
  p->decoder = nullptr;
  p->picture.reset();
  for (auto& b : p->buffer) b.reset();
}

}  // namespace avc
