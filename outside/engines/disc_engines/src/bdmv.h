// The BDMV structure of a Blu-ray disc: each title's MPEG-2 video and its PCM sound muxed into a
// clip (an MPEG-2 transport stream of 192-byte source packets), the title menu's clip with its
// interactive graphics, and the navigation files: a playlist of all clips, one per title and the
// menu's, and the titles and top menu that play them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace disc_engines::bdmv {

// An entry point: a video key frame's presentation time (90 kHz) and its source packet.
struct EntryPoint {
  uint64_t pts = 0;
  uint32_t spn = 0;
};

// What the navigation files need to know of a clip, read back from the muxed file.
struct ClipInfo {
  uint32_t clip_id = 0;  // the number in the clip's file name
  uint16_t video_pid = 0;
  uint8_t video_coding = 0x02;  // stream coding type: 0x02 MPEG-2 (Blu-ray), 0x1B H.264 (AVCHD)
  uint16_t audio_pid = 0;       // 0: no sound
  uint16_t pmt_pid = 0;
  uint16_t pcr_pid = 0;
  uint16_t ig_pid = 0;   // 0: no menu graphics
  int video_format = 4;  // 1080i
  int frame_rate = 3;    // 25
  int audio_channels = 2;
  uint32_t in_time = 0;   // 45 kHz
  uint32_t out_time = 0;  // 45 kHz
  uint32_t source_packets = 0;
  uint32_t recording_rate = 0;  // bytes per second
  std::vector<EntryPoint> entry_points;
};

// Muxes `video` (an MPEG-2 or, for AVCHD, an H.264 elementary stream) and `sound` (a WAV file; empty for none) into the
// clip file `out`, then reads it back into `info`. `graphics`, when given, are menu segments
// carried ahead of the pictures on kMenuGraphicsPid. `progress` gets fractions 0 to 1 and stops
// the work by returning false. False with `error` set on any failure; a partial clip is deleted.
bool MuxClip(const std::string& video, const std::string& sound, const std::string& out, ClipInfo* info,
             std::string* error, const std::function<bool(double)>& progress,
             const std::vector<std::string>* graphics = nullptr);

// The files' bytes.
std::string ClipInformation(const ClipInfo& clip);
// The clips one after the other, a chapter each; `still` holds the last picture (a menu).
std::string Playlist(const std::vector<ClipInfo>& clips, bool still = false);
// `titles` titles, title N played by movie object N; object 0, the first playback and the top
// menu, plays the menu.
std::string Index(uint32_t titles);
// Object 0 plays playlist `menu_playlist`; object N plays playlist N, then returns to the top menu.
std::string MovieObjects(uint32_t titles, uint32_t menu_playlist);

}  // namespace disc_engines::bdmv
