// Re-framing of the video bytes a host writes into an input: the host merges small units and cuts
// large ones, so the engine finds each picture's bounds itself (MPEG-2 pictures, DV frames,
// JPEG 2000 codestreams, AVC access units) and learns what the descriptors need on the way.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "mxf_common/klv.h"

namespace mxfmux {

enum class Codec { kUnknown, kMpeg2, kDv, kJpeg2000, kAvc };

// One picture as stored: its own bytes, or bytes of the host's that `hold` keeps (released with it).
struct Picture {
  std::vector<uint8_t> bytes;
  const uint8_t* held = nullptr;
  size_t held_size = 0;
  std::shared_ptr<const void> hold;
  bool key = true;               // decodable on its own (random access)
  bool sequence_header = false;  // carries a sequence header or parameter sets
  uint8_t type = 0;              // 0 I, 1 P, 2 B
  int temporal_reference = -1;   // MPEG-2: display position in its group, -1 unknown
  bool group_start = false;      // MPEG-2: a group of pictures starts here

  const uint8_t* data() const { return held ? held : bytes.data(); }
  size_t size() const { return held ? held_size : bytes.size(); }
  // The host's bytes become the picture's own, and the host's buffer goes back.
  void Own() {
    if (!held) return;
    bytes.assign(held, held + held_size);
    held = nullptr;
    held_size = 0;
    hold.reset();
  }
};

// What the picture descriptor says, learnt from the first pictures.
struct PictureInfo {
  bool known = false;
  uint32_t width = 0, height = 0;  // of the frame
  bool interlaced = false;
  mxf::Rational frame_rate{0, 0};  // 0/0 when the stream does not say
  mxf::Rational aspect{0, 0};      // display aspect ratio
  uint32_t bit_rate = 0;           // bits per second, when the stream says
  uint8_t profile_level = 0;       // MPEG-2 profile_and_level_indication
  uint8_t chroma = 1;              // 0 4:2:0 ... as MPEG-2's chroma_format: 1 4:2:0, 2 4:2:2, 3 4:4:4
  uint8_t component_depth = 8;
  bool long_gop = false;  // some picture is not intra
  // DV: essence container byte 14 and picture coding bytes 13 and 14.
  uint8_t dv_container = 0, dv_coding13 = 0, dv_coding14 = 0;
  // AVC: profile and level of the first sequence parameter set.
  uint8_t avc_profile = 0, avc_level = 0;
};

class Reframer {
 public:
  virtual ~Reframer() = default;
  // Takes more bytes; complete pictures move to `ready`. False with `error` on bad data.
  virtual bool Append(const uint8_t* p, size_t n) = 0;
  // The same, for bytes the host leaves where they are while `hold` lives: pictures that begin and
  // end within them refer to them rather than copy them (a re-framer that cannot copies).
  virtual bool AppendHeld(const uint8_t* p, size_t n, const std::shared_ptr<const void>&) {
    return Append(p, n);
  }
  // The bytes still held form the last picture.
  virtual bool Flush() = 0;
  Codec codec() const { return codec_; }
  // A written picture's buffer, for a later picture to be gathered in (no new allocation, no
  // fresh pages to fault in).
  void Recycle(std::vector<uint8_t>&& bytes);

  std::deque<Picture> ready;
  PictureInfo info;
  std::string error;

 protected:
  explicit Reframer(Codec c) : codec_(c) {}
  // The first `n` bytes of `buf` become a picture's bytes where they are; what follows them goes
  // into a recycled buffer (or a new one) of at least the same capacity.
  std::vector<uint8_t> TakeFront(std::vector<uint8_t>& buf, size_t n);
  Codec codec_;
  // Spare buffers are kept up to the most pictures that were out (made, not yet written) at once:
  // what the interleave window held.
  std::vector<std::vector<uint8_t>> spare_;
  size_t out_ = 0, most_out_ = 0;
};

// The codec of a stream from its first bytes (at least 16 of them), kUnknown when none fits.
Codec DetectCodec(const uint8_t* p, size_t n);
std::unique_ptr<Reframer> MakeReframer(Codec c);
const char* CodecName(Codec c);

// The 8-byte stream header that precedes a sound stream's frames.
struct SoundHeader {
  bool aes3 = false;        // AES3 elements follow (else channel-planar frames)
  uint8_t rate_index = 0;   // 1..8 as the host's frame-rate index
  uint8_t sample_code = 0;  // 0 16-bit, 1 20-bit, 2 24-bit
  uint8_t channels = 0;     // 1..8 (AES3 elements: the element's channel mask tells)
};
bool ParseSoundHeader(const uint8_t* p, size_t n, SoundHeader* out, std::string* error);

}  // namespace mxfmux
