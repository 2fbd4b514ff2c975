// The navigation files of BDMV, big-endian throughout: index.bdmv, MovieObject.bdmv, a playlist
// (.mpls) and the clip information (.clpi) of each clip.
#include <cstdio>
#include <cstring>

#include "bdmv.h"

namespace disc_engines::bdmv {

namespace {

class CBytes {
 public:
  void U8(uint32_t v) { b_ += static_cast<char>(v & 0xFF); }
  void U16(uint32_t v) {
    U8(v >> 8);
    U8(v);
  }
  void U32(uint32_t v) {
    U16(v >> 16);
    U16(v);
  }
  void Text(const char* s) { b_ += s; }
  void Zeros(size_t n) { b_.append(n, '\0'); }
  size_t Size() const { return b_.size(); }
  // A 32-bit field written now and filled in later.
  size_t Mark32() {
    const size_t at = b_.size();
    U32(0);
    return at;
  }
  size_t Mark16() {
    const size_t at = b_.size();
    U16(0);
    return at;
  }
  void Put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b_[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  }
  void Put16(size_t at, uint32_t v) {
    b_[at] = static_cast<char>((v >> 8) & 0xFF);
    b_[at + 1] = static_cast<char>(v & 0xFF);
  }
  // A length field holds the bytes that follow it up to here.
  void EndLength32(size_t at) { Put32(at, static_cast<uint32_t>(b_.size() - at - 4)); }
  void EndLength16(size_t at) { Put16(at, static_cast<uint32_t>(b_.size() - at - 2)); }
  const std::string& Str() const { return b_; }

 private:
  std::string b_;
};

constexpr uint32_t kLpcmCoding = 0x80;  // Blu-ray LPCM
constexpr uint32_t kIgCoding = 0x91;    // interactive graphics
constexpr uint32_t kAspect16x9 = 3;

uint32_t AudioFormat(int channels) { return channels == 1 ? 1 : channels == 2 ? 3 : 6; }

// A playlist's stream entry and attributes (the clip information repeats the attributes).
void StreamEntry(CBytes& b, uint16_t pid) {
  b.U8(9);
  b.U8(1);  // a stream of the play item's own clip
  b.U16(pid);
  b.Zeros(6);
}

}  // namespace

std::string ClipInformation(const ClipInfo& clip) {
  CBytes b;
  b.Text("HDMV0200");
  const size_t sequence_at = b.Mark32(), program_at = b.Mark32(), cpi_at = b.Mark32(), mark_at = b.Mark32();
  b.U32(0);  // no extension data
  b.Zeros(40 - b.Size());

  // ClipInfo
  size_t len = b.Mark32();
  b.U16(0);
  b.U8(1);  // clip stream type: AV stream
  b.U8(1);  // application type: main path of a movie
  b.U32(0);
  b.U32(clip.recording_rate);
  b.U32(clip.source_packets);
  b.Zeros(128);
  b.U16(30);  // transport stream type information
  b.U8(0x80);
  b.Text("HDMV");
  b.Zeros(25);
  b.EndLength32(len);

  // SequenceInfo: one arrival-time sequence with one system-time sequence.
  b.Put32(sequence_at, static_cast<uint32_t>(b.Size()));
  len = b.Mark32();
  b.U8(0);
  b.U8(1);
  b.U32(0);  // first source packet
  b.U8(1);
  b.U8(0);
  b.U16(clip.pcr_pid);
  b.U32(0);
  b.U32(clip.in_time);
  b.U32(clip.out_time);
  b.EndLength32(len);

  // ProgramInfo
  b.Put32(program_at, static_cast<uint32_t>(b.Size()));
  len = b.Mark32();
  b.U8(0);
  b.U8(1);
  b.U32(0);
  b.U16(clip.pmt_pid);
  b.U8(1 + (clip.audio_pid ? 1 : 0) + (clip.ig_pid ? 1 : 0));
  b.U8(0);
  b.U16(clip.video_pid);
  b.U8(21);
  b.U8(clip.video_coding);
  b.U8(static_cast<uint32_t>(clip.video_format << 4 | clip.frame_rate));
  b.U8(kAspect16x9 << 4);
  b.Zeros(18);
  if (clip.audio_pid) {
    b.U16(clip.audio_pid);
    b.U8(21);
    b.U8(kLpcmCoding);
    b.U8(AudioFormat(clip.audio_channels) << 4 | 1);  // 48 kHz
    b.Text("und");
    b.Zeros(16);  // the attributes take 21 bytes, or the next stream would be read from them
  }
  if (clip.ig_pid) {
    b.U16(clip.ig_pid);
    b.U8(21);
    b.U8(kIgCoding);
    b.Text("und");
    b.Zeros(17);
  }
  b.EndLength32(len);

  // CPI: the entry-point map of the video, coarse entries where the upper bits change.
  b.Put32(cpi_at, static_cast<uint32_t>(b.Size()));
  len = b.Mark32();
  if (!clip.entry_points.empty()) {
    b.U16(1);  // EP map
    const size_t map_start = b.Size();
    b.U8(0);
    b.U8(1);
    std::vector<size_t> coarse_ids;
    uint32_t last_coarse_pts = UINT32_MAX, last_coarse_spn = UINT32_MAX;
    for (size_t i = 0; i < clip.entry_points.size(); ++i) {
      const EntryPoint& e = clip.entry_points[i];
      const uint32_t coarse_pts = static_cast<uint32_t>((e.pts >> 19) & 0x3FFF);
      if (coarse_pts != last_coarse_pts || (e.spn >> 17) != last_coarse_spn) coarse_ids.push_back(i);
      last_coarse_pts = coarse_pts;
      last_coarse_spn = e.spn >> 17;
    }
    b.U16(clip.video_pid);
    // 10 reserved bits, the stream type (1: video) and the coarse count's first bits.
    const uint32_t fine = static_cast<uint32_t>(clip.entry_points.size());
    const uint32_t coarse = static_cast<uint32_t>(coarse_ids.size());
    b.U8(0);
    b.U8((1 << 2) | (coarse >> 14));
    b.U8(coarse >> 6);
    b.U8(((coarse & 0x3F) << 2) | ((fine >> 16) & 0x3));
    b.U16(fine & 0xFFFF);
    const size_t stream_at = b.Mark32();
    b.Put32(stream_at, static_cast<uint32_t>(b.Size() - map_start));
    const size_t stream_start = b.Size();
    const size_t fine_at = b.Mark32();
    for (size_t id : coarse_ids) {
      const EntryPoint& e = clip.entry_points[id];
      b.U32(static_cast<uint32_t>(id << 14) | static_cast<uint32_t>((e.pts >> 19) & 0x3FFF));
      b.U32(e.spn);
    }
    b.Put32(fine_at, static_cast<uint32_t>(b.Size() - stream_start));
    for (const EntryPoint& e : clip.entry_points) {
      // Angle-change point, an I-picture end offset class, then the low time and packet bits.
      b.U32(1u << 31 | 1u << 28 | static_cast<uint32_t>((e.pts >> 9) & 0x7FF) << 17 | (e.spn & 0x1FFFF));
    }
  }
  b.EndLength32(len);

  // ClipMark: none.
  b.Put32(mark_at, static_cast<uint32_t>(b.Size()));
  b.U32(0);
  return b.Str();
}

std::string Playlist(const std::vector<ClipInfo>& clips, bool still) {
  CBytes b;
  b.Text("MPLS0200");
  const size_t list_at = b.Mark32(), mark_at = b.Mark32();
  b.U32(0);  // no extension data
  b.Zeros(40 - b.Size());

  // AppInfoPlayList: sequential playback, no operations masked.
  size_t len = b.Mark32();
  b.U8(0);
  b.U8(1);
  b.U16(0);
  b.Zeros(8);
  b.U16(0);
  b.EndLength32(len);

  b.Put32(list_at, static_cast<uint32_t>(b.Size()));
  len = b.Mark32();
  b.U16(0);
  b.U16(static_cast<uint32_t>(clips.size()));
  b.U16(0);  // no sub-paths
  for (size_t i = 0; i < clips.size(); ++i) {
    const ClipInfo& c = clips[i];
    const size_t item = b.Mark16();
    char name[8];
    std::snprintf(name, sizeof name, "%05u", static_cast<unsigned>(c.clip_id % 100000));
    b.Text(name);
    b.Text("M2TS");
    b.U16(1);  // not multi-angle; connection condition 1 (not seamless)
    b.U8(0);   // system-time sequence 0
    b.U32(c.in_time);
    b.U32(c.out_time);
    b.Zeros(8);  // no operations masked
    b.U8(0);
    b.U8(still ? 2 : 0);  // an endless still holds the menu
    b.U16(0);
    // STN table: one video stream, the sound and the menu graphics when there are.
    const size_t stn = b.Mark16();
    b.U16(0);
    b.U8(1);
    b.U8(c.audio_pid ? 1 : 0);
    b.U8(0);
    b.U8(c.ig_pid ? 1 : 0);
    b.Zeros(3 + 5);
    StreamEntry(b, c.video_pid);
    b.U8(5);
    b.U8(c.video_coding);
    b.U8(static_cast<uint32_t>(c.video_format << 4 | c.frame_rate));
    b.Zeros(3);
    if (c.audio_pid) {
      StreamEntry(b, c.audio_pid);
      b.U8(5);
      b.U8(kLpcmCoding);
      b.U8(AudioFormat(c.audio_channels) << 4 | 1);
      b.Text("und");
    }
    if (c.ig_pid) {
      StreamEntry(b, c.ig_pid);
      b.U8(4);
      b.U8(kIgCoding);
      b.Text("und");
    }
    b.EndLength16(stn);
    b.EndLength16(item);
  }
  b.EndLength32(len);

  // PlayListMark: a chapter at the start of each clip.
  b.Put32(mark_at, static_cast<uint32_t>(b.Size()));
  len = b.Mark32();
  b.U16(static_cast<uint32_t>(clips.size()));
  for (size_t i = 0; i < clips.size(); ++i) {
    b.U8(0);
    b.U8(1);  // entry mark
    b.U16(static_cast<uint32_t>(i));
    b.U32(clips[i].in_time);
    b.U16(0xFFFF);
    b.U32(0);
  }
  b.EndLength32(len);
  return b.Str();
}

namespace {
// An HDMV movie object reference: first playback, top menu or a title.
void ObjectRef(CBytes& b, uint32_t object) {
  b.U32(1u << 30);  // an HDMV object (access type 0 for a title)
  b.U16(0);         // a movie title
  b.U16(object);
  b.U32(0);
}

// A branch command with an immediate operand.
void Command(CBytes& b, uint8_t sub_group, uint8_t option, uint32_t operand) {
  b.U8(0x20 | sub_group);  // one operand, branch group
  b.U8(0x80 | option);
  b.U16(0);
  b.U32(operand);
  b.U32(0);
}
constexpr uint8_t kJump = 1, kPlay = 2;
constexpr uint8_t kJumpTitle = 1, kPlayPlaylist = 0;
}  // namespace

std::string Index(uint32_t titles) {
  CBytes b;
  b.Text("INDX0200");
  const size_t indexes_at = b.Mark32();
  b.U32(0);  // no extension data
  b.Zeros(40 - b.Size());
  // AppInfoBDMV
  b.U32(34);
  b.Zeros(34);
  b.Put32(indexes_at, static_cast<uint32_t>(b.Size()));
  const size_t len = b.Mark32();
  ObjectRef(b, 0);  // first playback: the menu
  ObjectRef(b, 0);  // top menu
  b.U16(titles);
  for (uint32_t t = 1; t <= titles; ++t) ObjectRef(b, t);
  b.EndLength32(len);
  return b.Str();
}

std::string MovieObjects(uint32_t titles, uint32_t menu_playlist) {
  CBytes b;
  b.Text("MOBJ0200");
  b.U32(0);  // no extension data
  b.Zeros(40 - b.Size());
  const size_t len = b.Mark32();
  b.U32(0);
  b.U16(titles + 1);
  b.U16(0);  // the menu: no resume intention, no masks
  b.U16(1);
  Command(b, kPlay, kPlayPlaylist, menu_playlist);
  for (uint32_t t = 1; t <= titles; ++t) {
    b.U16(0);
    b.U16(2);
    Command(b, kPlay, kPlayPlaylist, t);
    Command(b, kJump, kJumpTitle, 0);  // title 0: the top menu
  }
  b.EndLength32(len);
  return b.Str();
}

}  // namespace disc_engines::bdmv
