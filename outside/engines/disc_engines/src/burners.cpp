#include "burners.h"

#include <win32/drives.h>

#include "disc_job.h"

namespace disc_engines {

std::vector<Burner> ListBurners() {
  std::vector<Burner> out;
  for (const win32::DriveInfo& d : win32::drive_list()) {
    if (d.type != DRIVE_CDROM) continue;
    Burner b;
    b.letter = d.letter;
    b.source = d.source;
    b.device = d.source.rfind("/dev/", 0) == 0;
    b.folder = !d.root.empty();
    std::string what = b.source.empty() ? "empty drive"
                       : b.device       ? "burner " + b.source
                                        : "image " + b.source;
    b.name = ToU16(std::string(1, d.letter) + ": (" + what + ")");
    out.push_back(b);
  }
  return out;
}

bool FindBurner(const std::u16string& drive, Burner* burner) {
  if (drive.size() < 2 || drive[1] != u':') return false;
  const char16_t letter = drive[0] >= u'a' && drive[0] <= u'z' ? drive[0] - 32 : drive[0];
  for (const Burner& b : ListBurners())
    if (b.letter == letter) {
      *burner = b;
      return true;
    }
  return false;
}

}  // namespace disc_engines
