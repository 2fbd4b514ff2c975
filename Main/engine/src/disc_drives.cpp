#include <sandrel/disc_drives.h>

#include <win32/drives.h>

namespace sandrel {

void EnumerateOpticalDrives(std::vector<CString>& drives) {
  drives.clear();
  for (char16_t letter = u'D'; letter <= u'Z'; ++letter) {
    const char16_t root[] = {letter, u':', u'\\', 0};
    if (GetDriveTypeW(root) != DRIVE_CDROM) continue;
    WCHAR label[MAX_PATH + 1] = {};
    const bool named =
        GetVolumeInformationW(root, label, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0);
    drives.push_back(named ? Format(u"%c: (%s)", {static_cast<long long>(letter), CString(label)})
                           : Format(LoadString(IDS_NO_DISC), {static_cast<long long>(letter)}));
  }
}

CString DriveOfEntry(const std::vector<CString>& drives, int index) {
  if (index < 0 || index >= static_cast<int>(drives.size())) return {};
  return drives[static_cast<size_t>(index)].substr(0, 2);
}

}  // namespace sandrel
