// Burners are the optical drives of the drive map. A drive on a device node is a real burner; a
// drive mapped onto a file that is not a folder receives the image instead of a disc.
#pragma once

#include <string>
#include <vector>

namespace disc_engines {

struct Burner {
  char letter = 0;
  std::string source;  // device node, image file, folder, or empty for an empty drive
  bool device = false;
  bool folder = false;
  std::u16string name;  // "E: ..." : its first two characters are the drive
};

std::vector<Burner> ListBurners();
// The burner of "E:" (either case); false when the drive is not a burner.
bool FindBurner(const std::u16string& drive, Burner* burner);

}  // namespace disc_engines
