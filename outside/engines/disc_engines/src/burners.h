// Burners are the optical drives of the drive map. A drive on a device node is a real burner; a
// drive mapped onto a file that is not a folder receives the image instead of a disc.
#pragma once

#include <string>
#include <vector>

namespace disc_engines {

// What a burner is asked to write: an audio CD (a drive mapped onto a file takes it as BIN/CUE,
// so only a ".cue" path) or a video disc (an image file, anything but a ".cue" path).
enum class BurnerUse { kAudioCd, kVideoDisc };

struct Burner {
  char letter = 0;
  std::string source;  // device node, image file, folder, or empty for an empty drive
  bool device = false;
  bool folder = false;
  bool writable = false;  // offered for the use the list was made for
  std::u16string name;    // "E: (LABEL)": its first two characters are the drive
};

// Every optical drive, each marked whether it can write for `use`: a device node whose drive
// writes (by the kernel's CD-ROM table, where it has one), or a path mapped onto a file of the
// use's kind. Folders and empty drives never write.
std::vector<Burner> ListBurners(BurnerUse use = BurnerUse::kVideoDisc);
// Only the drives that can write for `use`, in letter order: what the engines offer.
std::vector<Burner> OfferedBurners(BurnerUse use);
// The drive of "E:" (either case) among all optical drives; false when there is none.
bool FindBurner(const std::u16string& drive, Burner* burner);

}  // namespace disc_engines
