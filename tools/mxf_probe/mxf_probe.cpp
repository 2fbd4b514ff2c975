// mxf_probe [--external] [--units N] FILE: the MXF demultiplexer engine's view of a file. One line
// per track, then one line per unit in the order the engine reads them (N = 0: all), with the MD5
// of the bytes the engine wrote. Exit 1 with the engine's message when it refuses the file.
#include <mxf_demux/mxf_demux.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The receiving end of one track. `bytes` gathers what the engine writes until the unit's
// description arrives, while `units` and `md5s` are shared by the sinks of all tracks, which keeps
// the units in reading order across tracks.
struct Sink {
  BufferStream bs{};
  std::vector<uint8_t> bytes;
  uint32_t track = 0;
  std::vector<MxfUnitInfo>* units = nullptr;
  std::vector<std::string>* md5s = nullptr;
};

// Works because main stores the sink's own address as the stream's context.
Sink* Of(BufferStream* bs) { return static_cast<Sink*>(bs->context); }

// Reports the largest signed 32-bit value, as the vector behind the stream grows on demand.
uint32_t Available(BufferStream*) { return 0x7FFFFFFF; }
uint8_t* Reserve(BufferStream* bs, uint32_t n) {
  Sink* s = Of(bs);
  const size_t at = s->bytes.size();
  // Grows the vector and hands out its new tail. The pointer holds only until the next growth,
  // which may move the bytes.
  s->bytes.resize(at + n);
  return s->bytes.data() + at;
}
// Reserve has already made the bytes part of the vector, so the count is simply confirmed.
uint32_t Commit(BufferStream*, uint32_t n) { return n; }
uint32_t Transfer(BufferStream* bs, uint8_t* data, uint32_t n) {
  Sink* s = Of(bs);
  s->bytes.insert(s->bytes.end(), data, data + n);
  return n;
}
uint32_t BlockSize(BufferStream*) { return 65536; }
int32_t Control(BufferStream* bs, uint32_t, uint32_t id, void* data, uint32_t size) {
  Sink* s = Of(bs);
  // Other control messages, and a description of a different size, are ignored with 0, the same
  // answer as for one that was taken.
  if (id != STREAM_CTRL_MXF_UNIT_INFO || !data || size != sizeof(MxfUnitInfo)) return 0;
  MxfUnitInfo info;
  std::memcpy(&info, data, sizeof(info));
  uint8_t d[16];
  // The description comes after the bytes of its unit, so the digest covers everything written
  // since the previous one. The clear below starts the next unit from nothing.
  av_md5_sum(d, s->bytes.data(), static_cast<int>(s->bytes.size()));
  char hex[33];
  // Each step writes two digits and a terminator that the next step overwrites; 16 bytes need 33
  // characters.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  // Both lists grow together, so md5s[n] belongs to units[n]; main relies on this when printing.
  s->units->push_back(info);
  s->md5s->push_back(std::string(hex, 32));
  s->bytes.clear();
  return 0;
}
int32_t Split(BufferStream*) { return 0; }
void Finish(BufferStream*, int32_t) {}
void Release(BufferStream*) {}

int Usage() {
  std::fprintf(stderr, "usage: mxf_probe [--external] [--units N] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool external = false;
  long limit = 0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--external")) {
      external = true;
    } else if (!std::strcmp(argv[i], "--units") && i + 1 < argc) {
      char* end = nullptr;
      limit = std::strtol(argv[++i], &end, 10);
      // Text after the number and negative counts are usage errors; 0 is allowed and means no
      // limit.
      if (*end || limit < 0) return Usage();
    } else if (argv[i][0] == '-' || path) {
      return Usage();
    } else {
      path = argv[i];
    }
  }
  if (!path) return Usage();

  MxfDemuxOpenSettings settings{};
  settings.version = 1;
  settings.parse_external = external ? 1 : 0;
  mxf_demux_engine* engine = mxfInDemuxNew(nullptr, nullptr, &settings);
  // Prefers the engine's own message and falls back to `what`. It also frees the engine, so a
  // caller has to return at once.
  auto fail = [&](const char* what) {
    const char* why = engine ? mxfInDemuxGetLastError(engine) : "";
    std::fprintf(stderr, "mxf_probe: %s: %s\n", path, why && *why ? why : what);
    if (engine) mxfInDemuxFree(engine);
    return 1;
  };
  if (!engine) return fail("the engine cannot be created");
  if (mxfInDemuxOpen(engine, nullptr, path) != 0) return fail("the file cannot be opened");
  MxfFileInfo file{};
  if (mxfInDemuxGetFileInfo(engine, &file) != 0 || file.track_count == 0) return fail("no tracks");

  std::vector<MxfUnitInfo> units;
  std::vector<std::string> md5s;
  // Sized once and not resized afterwards: the engine is given pointers into these elements, and
  // growth would move them.
  std::vector<Sink> sinks(file.track_count);
  mxf_demux_reader* reader = mxfInDemuxNewReader(engine, nullptr);
  if (!reader) return fail("no reader");
  for (uint32_t i = 0; i < file.track_count; ++i) {
    MxfTrackInfo info{};
    if (mxfInDemuxGetTrackInfo(engine, &info, i) != 0) return fail("no track description");
    const MxfTrackFormat& f = info.format;
    uint32_t width = 0, height = 0, channels = 0, rate = 0, bits = 0;
    int64_t frame = 0;
    // The kind decides what the untyped descriptor points to: 2 to 127 is a picture, 201 to 258 is
    // sound. Other kinds, or a null descriptor, leave the columns at zero.
    if (f.kind >= 2 && f.kind <= 127 && f.descriptor) {
      const auto* p = static_cast<const MxfPictureDescriptor*>(f.descriptor);
      width = p->width;
      // Layout 1 prints twice the described height, so 540 becomes 1080.
      height = f.frame_layout == 1 ? 2 * p->height : p->height;
      frame = p->frame_duration;
    } else if (f.kind >= 201 && f.kind <= 258 && f.descriptor) {
      const auto* s = static_cast<const MxfSoundDescriptor*>(f.descriptor);
      channels = s->channels;
      rate = s->sample_rate;
      bits = s->bits;
    }
    std::printf("track,%u,%u,%u,%u,%u,%lld,%u,%u,%u,%u,%u\n", i, f.kind, f.track_id, width, height,
                static_cast<long long>(frame), channels, rate, bits, f.index_entry_count, f.external);
    Sink& s = sinks[i];
    s.bs = BufferStream{Available, Reserve, Commit,  Transfer,     BlockSize, Control,
                        Split,     Finish,  Release, {0, 0, 1, 0}, &s};
    s.track = i;
    s.units = &units;
    s.md5s = &md5s;
    MxfTrackBinding binding{i, &s.bs};
    if (mxfInDemuxEnableTrack(engine, reader, &binding) != 0) return fail("a track cannot be enabled");
  }
  int rc = 0;
  size_t printed = 0;
  for (;;) {
    // Tested before reading, so a reached limit costs no further read. With --units 3 and two
    // units per read, the second read prints one line and the loop ends here.
    if (limit > 0 && printed >= static_cast<size_t>(limit)) break;
    const int32_t r = mxfInDemuxReadNext(engine, reader);
    // One read may deliver no unit or several; `printed` marks where the new ones start. They are
    // printed before the result is looked at, so units from a last or failing read still appear.
    for (; printed < units.size() && (limit == 0 || printed < static_cast<size_t>(limit)); ++printed) {
      const MxfUnitInfo& u = units[printed];
      // The KLV value the unit came from; a unit cut from a clip-wrapped element by itself.
      const bool clip = (u.flags & MXF_UNIT_CLIP) != 0;
      const long long pos = clip ? u.position : u.element_position;
      const unsigned long long size = clip ? u.size : u.element_size;
      std::printf("unit,%u,%lld,%llu,0x%x,%s\n", u.track_index, pos, size, u.flags, md5s[printed].c_str());
    }
    if (r == 0) break;
    if (r < 0) {
      // Puts the unit lines out ahead of the error when both streams go to the same place.
      std::fflush(stdout);
      std::fprintf(stderr, "mxf_probe: %s: %s\n", path, mxfInDemuxGetLastError(engine));
      rc = 1;
      break;
    }
  }
  // The reader belongs to the engine, so it is freed while the engine still exists.
  mxfInDemuxFreeReader(engine, reader);
  mxfInDemuxClose(engine);
  mxfInDemuxFree(engine);
  return rc;
}
