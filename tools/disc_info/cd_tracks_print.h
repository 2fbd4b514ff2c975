// The audio CD part of disc_info: a disc named by drive letter or by path, and its tracks.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace disc_info {

// The drive an operand names: "X:" a drive of the drive map; a path (a .cue image, an ISO image, a
// folder) is read as the disc of drive D: of a private map with only that drive, for as long as
// the object lives.
class CdDrive {
 public:
  CdDrive();
  ~CdDrive();
  CdDrive(const CdDrive&) = delete;
  CdDrive& operator=(const CdDrive&) = delete;
  // 0, or the exit status after the message (no such drive or path: 3).
  int Resolve(const std::string& operand);
  char Letter() const { return letter_; }

 private:
  char letter_ = 0;
  std::string map_dir_;
};

// "track N start SECTOR length SECTORS" per track (data tracks included) and "leadout SECTOR";
// false, printing nothing, when the drive's disc has no audio track.
bool PrintCdTracks(char letter, FILE* out);

}  // namespace disc_info
