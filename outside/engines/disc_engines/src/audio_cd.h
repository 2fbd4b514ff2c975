// The audio-CD image: the WAV files' data chunks, each padded with zeros to whole 2,352-byte
// sectors, one after the other in a BIN, and the CUE sheet that numbers them as audio tracks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disc_job.h"

namespace disc_engines {

constexpr uint64_t kCdSector = 2352;

struct WaveData {
  std::string path;
  uint64_t offset = 0;  // of the data chunk's bytes
  uint64_t size = 0;
};

// Reads a WAV file's header; only 44,100 Hz 16-bit stereo PCM is taken. False with the reason.
bool ReadCdWave(const std::string& path, WaveData* wave, std::u16string* reason);
// "mm:ss:ff" of a sector count (75 sectors a second).
std::string CueTime(uint64_t sectors);
// The CUE sheet of the tracks over a BIN of that file name.
std::string MakeCueSheet(const std::string& bin_name, const std::vector<WaveData>& tracks);
// Appends one track's data and padding to an open BIN, reporting the share written.
bool WriteTrack(CDiscJob& job, const WaveData& wave, int out_fd);

}  // namespace disc_engines
