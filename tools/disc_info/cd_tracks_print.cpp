/*
 * Turns a command operand into a drive letter, then prints the track table of the audio CD in that
 * drive. A disc image goes through the same path as a drive: Resolve writes a one-line drive map
 * in a temporary folder and points SUITE_DRIVE_MAP at it. The map lasts as long as the CdDrive
 * object.
 */
#include "cd_tracks_print.h"

#include <cli/report.h>
#include <sandrel/audio_cd_source.h>
#include <win32/drives.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <strings.h>
#include <unistd.h>

namespace disc_info {

CdDrive::CdDrive() = default;

CdDrive::~CdDrive() {
  // Empty unless Resolve was given a path, so a drive operand removes nothing.
  if (!map_dir_.empty()) std::filesystem::remove_all(map_dir_);
}

int CdDrive::Resolve(const std::string& operand) {
  if (operand.size() == 2 && operand[1] == ':') {
    letter_ = win32::drive_letter_of(operand);
    if (!letter_ || !win32::find_drive(letter_, nullptr)) {
      cli::error("there is no drive %s", operand.c_str());
      return cli::kExitInput;
    }
    return 0;
  }
  if (!std::filesystem::exists(operand))
    return cli::file_error(cli::kExitInput, "read", operand, cli::errno_text(ENOENT));
  char dir[] = "/tmp/disc_info.XXXXXX";
  if (!mkdtemp(dir)) return cli::file_error(cli::kExitFailed, "make", dir, cli::errno_text(errno));
  map_dir_ = dir;
  const std::string path = std::filesystem::absolute(operand).string();
  // A sheet whose FILE is missing is named with its file, not taken for "neither a CD nor a DVD".
  std::string why;
  if (path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".cue") == 0 &&
      win32::cue_sheet_for_libcdio(path, &why).empty())
    return cli::file_error(cli::kExitInput, "read", operand, why);
  std::ofstream(map_dir_ + "/drives.map") << "D: optical " << win32::drive_map_path(path) << "\n";
  // Replaces a map already set in the environment, for the whole process.
  setenv("SUITE_DRIVE_MAP", (map_dir_ + "/drives.map").c_str(), 1);
  letter_ = 'D';
  return 0;
}

bool PrintCdTracks(char letter, FILE* out) {
  sandrel::CCDDrive drive;
  if (!drive.Open(static_cast<char16_t>(letter))) return false;
  const auto& tracks = drive.GetTracks();
  bool audio = false;
  // One audio track is enough, so a mixed disc passes and its data tracks are listed too. An empty
  // list stops here, before tracks.back() is needed.
  for (const sandrel::CCDTrack& t : tracks) audio = audio || !t.data;
  if (!audio) return false;
  int n = 0;
  for (const sandrel::CCDTrack& t : tracks)
    std::fprintf(out, "track %d start %d length %d\n", ++n, static_cast<int>(t.start),
                 static_cast<int>(t.length));
  // A last track at 300 with length 150 gives leadout 450.
  std::fprintf(out, "leadout %d\n", static_cast<int>(tracks.back().start + tracks.back().length));
  return true;
}

}  // namespace disc_info
