// Container dump: the elementary streams of a program or transport stream and their PES packets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spl_dump {

struct PesUnit {
  std::string id;      // stream id (PS, "0xe0" or "0xbd.0x80") or PID (TS, "0x100")
  int64_t offset = 0;  // PS: PES start; TS: start of the transport packet that begins the PES
  int64_t size = 0;    // PES packet bytes (header and payload)
  int64_t pts = -1;    // 90 kHz, -1 when absent
  int64_t dts = -1;
  bool operator==(const PesUnit& o) const {
    return id == o.id && offset == o.offset && size == o.size && pts == o.pts && dts == o.dts;
  }
};

// A picture found by the codec parser inside the container (MPEG-1/2 video), or an audio frame
// (MPEG audio, AC-3, AAC in ADTS) with type 'A'.
struct PictureUnit {
  std::string id;
  int64_t position = 0;  // of the picture start code in the container
  char type = 0;         // I, P, B, D; A for an audio frame
};

struct ContainerResult {
  std::vector<std::string> tables;    // "pat,..." and "pmt,..." lines, as first accepted
  std::vector<std::string> streams;   // "stream,id,kind[,program,stream_type]" in creation order
  std::vector<PesUnit> units;         // in stream order
  std::vector<PictureUnit> pictures;  // in stream order
};

class ContainerDumper {
 public:
  virtual ~ContainerDumper() = default;
  virtual void Feed(const uint8_t* data, size_t size) = 0;
  virtual ContainerResult Finish() = 0;
};

std::unique_ptr<ContainerDumper> MakeProgramStreamDumper();
std::unique_ptr<ContainerDumper> MakeTransportStreamDumper();

// "ts,<stride>", "ps" or "unknown" for the start of a file.
std::string DetectContainer(const uint8_t* data, size_t size);

// Tables, then streams, then one "pes,id,offset,size,pts,dts" line per packet (absent times empty),
// then one "pic,id,position,type" line per picture.
std::string FormatContainerCsv(const ContainerResult& r);

}  // namespace spl_dump
