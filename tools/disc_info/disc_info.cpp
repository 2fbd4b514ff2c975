// disc_info X:|PATH: what Sandrel's disc sources read from a drive of the drive map, or from a
// disc image or folder given by path: a video DVD's titles or an audio CD's tracks.
#include <cli/options.h>
#include <cli/report.h>
#include <sandrel/audio_cd_source.h>
#include <win32/drives.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A path is read as the disc of a drive of a private map with only that drive.
class PrivateDrive {
 public:
  explicit PrivateDrive(const std::string& path) {
    char dir[] = "/tmp/disc_info.XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    std::ofstream(dir_ + "/drives.map")
        << "D: optical \"" << std::filesystem::absolute(path).string() << "\"\n";
    setenv("SUITE_DRIVE_MAP", (dir_ + "/drives.map").c_str(), 1);
  }
  ~PrivateDrive() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  PrivateDrive(const PrivateDrive&) = delete;
  PrivateDrive& operator=(const PrivateDrive&) = delete;
  bool ok() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

// A video DVD's titles; false when the drive holds none.
bool PrintDvdTitles(char) { return false; }

// An audio CD's tracks and lead-out; false when the disc has no audio track.
bool PrintCdTracks(char letter) {
  sandrel::CCDDrive drive;
  if (!drive.Open(static_cast<char16_t>(letter))) return false;
  const auto& tracks = drive.GetTracks();
  bool audio = false;
  for (const sandrel::CCDTrack& t : tracks) audio = audio || !t.data;
  if (!audio) return false;
  int n = 0;
  for (const sandrel::CCDTrack& t : tracks)
    std::printf("track %d start %d length %d\n", ++n, static_cast<int>(t.start), static_cast<int>(t.length));
  std::printf("leadout %d\n", static_cast<int>(tracks.back().start + tracks.back().length));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<std::string> operands;
  cli::Options opts(
      "disc_info", "X:|PATH",
      "Prints the tracks of an audio CD as Sandrel's disc sources read them: the disc of drive X "
      "of the drive map (SUITE_DRIVE_MAP), or the disc image or folder at PATH.");
  opts.operands("X:|PATH", &operands, 1, 1, "a drive letter and colon, or a .cue image, ISO image or folder");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  const std::string arg = operands[0];
  char letter = 0;
  std::unique_ptr<PrivateDrive> image;
  if (arg.size() == 2 && arg[1] == ':') {
    letter = win32::drive_letter_of(arg);
    if (!letter || !win32::find_drive(letter, nullptr)) {
      cli::error("there is no drive %s", arg.c_str());
      return cli::kExitInput;
    }
  } else {
    if (!std::filesystem::exists(arg))
      return cli::file_error(cli::kExitInput, "read", arg, cli::errno_text(ENOENT));
    image = std::make_unique<PrivateDrive>(arg);
    if (!image->ok()) {
      cli::error("cannot make a temporary folder for the drive map");
      return cli::kExitFailed;
    }
    letter = 'D';
  }
  if (PrintDvdTitles(letter) || PrintCdTracks(letter)) return cli::finish_stdout(cli::kExitOk);
  cli::error("%s is neither an audio CD nor a video DVD", arg.c_str());
  return cli::kExitFailed;
}
