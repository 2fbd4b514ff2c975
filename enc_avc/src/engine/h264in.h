// Compressed input of the encoder object: an H.264 byte stream split into access units, each
// passed through with its time codes rewritten or decoded by the outside AVC decoder library
// into a picture for the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "suite/buffer_stream.h"

namespace avc {

enum h264in_state : int {
  h264in_working = 0,
  h264in_picture_ready = 2,
  h264in_unit_ready = 4,
  h264in_end = 5,
  h264in_no_decoder = -1,
  h264in_failed = -2,
};

struct h264in_parser {
  int state = h264in_working;
  bool passthrough = false;
  bool pending = false;     // the decoder has not taken all bytes of the unit yet
  bool checking = false;    // pass-through: the unit handed out still goes through the decoder
  bool no_checker = false;  // pass-through without a decoder library
  // Access-unit buffers, used alternately: the finished unit stays readable until the next
  // unit is finished.
  std::unique_ptr<uint8_t[]> buffer[2];
  size_t fill[2] = {0, 0};
  size_t capacity = 0;
  int current = 0;
  const uint8_t* unit = nullptr;  // the finished unit (state 4, and the decoder's input)
  // What the finished unit holds: its first slice's type (0 I, 1 P, 2 B), an IDR picture, a
  // sequence parameter set; and the same for the unit being collected.
  int unit_slice_type = 0;
  bool unit_idr = false, unit_sps = false;
  int next_slice_type = -1;
  bool next_idr = false, next_sps = false;
  size_t unit_bytes = 0, unit_taken = 0;
  // NAL splitter.
  bool started = false;   // the first start code was seen
  int zeros = 0;          // zero bytes just before the current position
  size_t nal_start = 0;   // the current unit's first byte (its leading zeros) in the buffer
  size_t nal_header = 0;  // offset of its header byte, 0 until seen
  bool header_next = false;
  bool vcl = false;  // the buffer holds a slice of the unit being collected
  bool sps_seen = false, pps_seen = false;
  bool input_ended = false, end_sent = false;
  // The last sequence parameter set: the picture size, and the layout of the pic_timing messages
  // after it (CpbDpbDelaysPresentFlag and the lengths of its fields, pic_struct_present_flag).
  struct sequence {
    bool valid = false;
    int width = 0, height = 0;
    bool delays = false;
    int cpb_length = 0, dpb_length = 0, offset_length = 0;
    bool pic_struct = false;
  } sps;
  // Time codes.
  int64_t num = 25, den = 1;
  int64_t pictures = 0;
  int64_t units = 0;
  // The decoder's stream and the decoded YV12 picture.
  BufferStream* decoder = nullptr;
  std::unique_ptr<uint8_t[]> picture;
  int width = 0, height = 0;
  int want_width = 0, want_height = 0;
  std::string error;
};

// The RBSP of a NAL unit's escaped bytes (emulation prevention bytes taken out), and the escaped
// bytes of an RBSP.
std::vector<uint8_t> unescape(const uint8_t* d, size_t n);
std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp);

// Capacity of each access-unit buffer.
constexpr size_t h264in_unit_capacity = 0xD80000;

// flags bit 0: pass-through. Frame rate num/den (25/1 when either is 0).
std::unique_ptr<h264in_parser> h264in_create(uint32_t flags, int64_t start_count, int64_t num, int64_t den,
                                             int want_width, int want_height);
// Bytes taken; length 0 ends the stream. The caller repeats with the rest, acting on states
// 2 (picture ready) and 4 (unit ready), until the bytes are used up and no decoding is pending,
// or the state is 5 or negative.
size_t h264in_feed(h264in_parser* p, const uint8_t* data, size_t length);
// More work remains without more input.
bool h264in_busy(const h264in_parser* p);
void h264in_free(h264in_parser* p);

// The pic_timing payload `in` (after the sequence `sps`) with the time code of each clock
// timestamp set to picture `picture` at num/den pictures a second, every other field as it was;
// false when it carries no clock timestamp or does not parse.
bool h264in_retime(const h264in_parser::sequence& sps, const std::vector<uint8_t>& in, int64_t picture,
                   int64_t num, int64_t den, std::vector<uint8_t>* out);

}  // namespace avc
