/*
 * Turns the drive map into the burners a user can pick from and looks one up by its letter.
 * ListBurners sorts each optical drive into device node, folder, mapped file or empty and decides
 * from that whether it can write; the other two functions filter or search its result. No list is
 * kept here, so each call builds it again.
 */
#include "burners.h"

#include <win32/drives.h>

#include <fstream>
#include <sstream>

#include "disc_job.h"

namespace disc_engines {

namespace {

bool EndsWithCue(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // tolower needs an unsigned value: a UTF-8 byte above 127 may be negative as a plain char.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".cue";
}

// Whether the kernel's CD-ROM table says the drive of a device node ("/dev/sr0") writes discs;
// true where the table or the drive's column is missing (the burn itself then tells).
bool DeviceWrites(const std::string& node) {
  std::ifstream info("/proc/sys/dev/cdrom/info");
  if (!info) return true;
  const std::string name = node.substr(node.find_last_of('/') + 1);
  std::vector<std::string> drives;
  int column = -1;
  bool writes = false, seen = false;
  for (std::string line; std::getline(info, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    std::istringstream values(line.substr(colon + 1));
    std::vector<std::string> row;
    for (std::string v; values >> v;) row.push_back(v);
    // The names fix the column for the rows below: with "sr1 sr0", "/dev/sr0" is column 1.
    if (key == "drive name") {
      for (size_t i = 0; i < row.size(); ++i)
        if (row[i] == name) column = static_cast<int>(i);
    } else if (column >= 0 && key.rfind("Can write", 0) == 0 && static_cast<size_t>(column) < row.size()) {
      seen = true;
      writes = writes || row[static_cast<size_t>(column)] == "1";
    }
  }
  return column < 0 || !seen || writes;
}

}  // namespace

std::vector<Burner> ListBurners(BurnerUse use) {
  std::vector<Burner> out;
  for (const win32::DriveInfo& d : win32::drive_list()) {
    if (d.type != DRIVE_CDROM) continue;
    Burner b;
    b.letter = d.letter;
    b.source = d.source;
    b.device = d.source.rfind("/dev/", 0) == 0;
    b.folder = !d.root.empty() && !b.device;
    // A mapped file fits when "is a cue path" equals "audio is wanted": "a.cue" gives true for
    // kAudioCd and false for kVideoDisc, "a.iso" the reverse.
    if (b.device)
      b.writable = DeviceWrites(b.source);
    else if (!b.source.empty() && !b.folder)
      b.writable = EndsWithCue(b.source) == (use == BurnerUse::kAudioCd);
    // The drive and what the user knows it by, never a path.
    const std::string label = d.has_label && !d.label.empty() ? d.label : "Burner";
    b.name = ToU16(std::string(1, d.letter) + ": (" + label + ")");
    out.push_back(b);
  }
  return out;
}

std::vector<Burner> OfferedBurners(BurnerUse use) {
  std::vector<Burner> out;
  for (const Burner& b : ListBurners(use))
    if (b.writable) out.push_back(b);
  return out;
}

// Looks at the first two characters only, so "E: (LABEL)" works as well. The list is made for
// video discs and not filtered, so the caller has to check the flags.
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
