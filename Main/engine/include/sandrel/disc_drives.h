// The optical drives as the disc source pages list them: "D: (LABEL)" or "D: (no disc)".
#pragma once

#include <sandrel/cstring.h>

#include <vector>

namespace sandrel {

// Rebuilds the list: the optical drives from D to Z, in letter order, each "%c: (%s)" with its
// volume label, or string 221 when the label cannot be read.
void EnumerateOpticalDrives(std::vector<CString>& drives);
// The drive of an entry ("D:"), or an empty string when the index has no entry.
CString DriveOfEntry(const std::vector<CString>& drives, int index);

}  // namespace sandrel
