// Container dump: the elementary streams of a program or transport stream, their PES packets and the
// units (frames, access units, pictures) their codec parsers find.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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

// A picture found by the codec parser inside the container (MPEG-1/2, H.264 and MPEG-4 video), or an
// audio frame (MPEG audio, AC-3, AAC) with type 'A'.
struct PictureUnit {
  std::string id;
  int64_t position = 0;  // of the picture's start code (H.264: of the access unit) in the container
  char type = 0;         // I, P, B, D (S for MPEG-4 sprites); A for an audio frame
};

// One unit of an elementary stream as its codec parser delimits it: the bytes from its start up to
// the next unit's start in the stream's payload (container headers removed).
struct EsUnit {
  std::string id;
  int64_t position = 0;  // container position of the unit's first byte
  int64_t size = 0;      // bytes of the unit in the elementary stream
  std::string md5;
  bool operator==(const EsUnit& o) const {
    return id == o.id && position == o.position && size == o.size && md5 == o.md5;
  }
};

struct ContainerResult {
  std::vector<std::string> tables;   // "pat,..." and "pmt,..." lines, as first accepted
  std::vector<std::string> streams;  // "stream,id,kind[,program,stream_type]" in creation order
  std::vector<std::string> codecs;   // "es,id,kind": the codec each elementary stream was found to carry
  // The records of a whole file (tens of thousands each): kept in deques, which grow by blocks
  // without moving what they hold into new pages at every doubling.
  std::deque<PesUnit> units;         // in stream order
  std::deque<PictureUnit> pictures;  // in stream order
  std::deque<EsUnit> es_units;       // in the order they end (each stream's in stream order)
};

// Reads a container twice: a detection pass over the start of the file decides each stream's codec,
// then the whole file is parsed from its start.
class ContainerDumper {
 public:
  virtual ~ContainerDumper() = default;
  // Detection pass, pieces from the start of the file; true once every stream's codec is known and
  // enough of the file was seen.
  virtual bool Probe(const uint8_t* data, size_t size) = 0;
  // Ends the detection pass: streams are made for what was decided; feeding restarts at offset 0.
  virtual void EndProbe() = 0;
  virtual void Feed(const uint8_t* data, size_t size) = 0;
  virtual ContainerResult Finish() = 0;
};

std::unique_ptr<ContainerDumper> MakeProgramStreamDumper();
std::unique_ptr<ContainerDumper> MakeTransportStreamDumper();

// "ts,<stride>", "ps" or "unknown" for the start of a file.
std::string DetectContainer(const uint8_t* data, size_t size);

// Tables, streams, codecs, then one "pes,id,offset,size,pts,dts" line per packet (absent times
// empty), one "pic,id,position,type" line per picture and one "unit,id,position,size,md5" line per
// unit.
std::string FormatContainerCsv(const ContainerResult& r);
// The same lines handed to `write` a piece at a time; false when a piece was not written.
bool WriteContainerCsv(const ContainerResult& r, const std::function<bool(const std::string&)>& write);

}  // namespace spl_dump
