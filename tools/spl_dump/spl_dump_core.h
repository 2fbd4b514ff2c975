// Elementary-stream dump: frames or access units with their offsets, sizes and picture types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spl_dump {

struct Frame {
  int64_t offset = 0;
  int64_t size = -1;  // -1: up to the next frame (or the end of the stream)
  char type = 0;      // I, P, B (video), 0 otherwise
  bool operator==(const Frame& o) const { return offset == o.offset && size == o.size && type == o.type; }
};

struct Result {
  std::vector<Frame> frames;
  std::string params;  // "key=value,..." main stream parameters
  // A frame whose header gives a size that runs past the end of the stream: the stream was cut.
  // Its size in `frames` is what the stream holds.
  int64_t cut_offset = -1;
  int64_t cut_size = 0;  // the size its header gives
  int64_t cut_have = 0;  // the bytes the stream holds of it
};

// Feeds an elementary stream in buffers of any size through one parser chain.
class Dumper {
 public:
  virtual ~Dumper() = default;
  virtual void Feed(const uint8_t* data, size_t size) = 0;
  // Ends the stream of `total` bytes and returns the frames in stream order.
  virtual Result Finish() = 0;
};

// Kinds: mpv, mpa, aac, ac3, dts, lpcm, h264, m4v, vc1. Null for an unknown kind. With `in_place` the
// parsers run in the processors that buffer their input themselves (as inside containers).
std::unique_ptr<Dumper> MakeDumper(const std::string& kind, bool in_place = false);
const std::vector<std::string>& Kinds();

// One line per frame ("offset,size[,type]") and a last "stream,..." line.
std::string FormatCsv(const Result& r);

}  // namespace spl_dump
