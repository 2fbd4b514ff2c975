// A UDF 2.50 image of a folder tree, as Blu-ray and AVCHD discs carry their BDMV: the volume
// recognition sequence, the anchors at sector 256 and at the last sector, one read-only physical
// partition and a metadata partition (with its mirror) holding the file set, the directories and
// the file entries; the files' data lies in the physical partition, each file in one run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace disc_engines::udf {

// A folder of the disc: `name` on the disc, `source` the folder whose files and subfolders it
// takes (in name order).
struct Root {
  std::string name;
  std::string source;
};

// Writes the image of `roots` (folders at the disc's root) to `out`, named `volume` (up to 30
// characters are kept). `progress` gets fractions 0 to 1 and stops the work by returning false.
// False with `error` set on any failure; `out` is then left as it was: the image is written under
// a temporary name and renamed once complete.
bool WriteImage(const std::vector<Root>& roots, const std::u16string& volume, const std::string& out,
                std::string* error, const std::function<bool(double)>& progress);

}  // namespace disc_engines::udf
