// disc_info X:|PATH: what Sandrel's disc sources read from a drive of the drive map, or from a
// disc image or folder given by path.
#include <cli/options.h>
#include <cli/report.h>

#include <string>
#include <vector>

#include "cd_tracks_print.h"
#include "dvd_titles_print.h"

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<std::string> operands;
  cli::Options opts(
      "disc_info", "X:|PATH",
      "Prints the titles of a video DVD or the tracks of an audio CD as Sandrel's disc sources read "
      "them: the disc of drive X of the drive map (SUITE_DRIVE_MAP), or the disc image or folder at "
      "PATH. A DVD title is \"title N length SECONDS chapters C audio LANG/FORMAT/CHANNELS,... "
      "subpictures LANG,...\" (titles under 100 sectors are not listed).");
  opts.operands("X:|PATH", &operands, 1, 1,
                "a drive letter and colon, or a .cue image, ISO image, VIDEO_TS folder or other folder");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  const std::string video_ts = disc_info::VideoTsFolderOf(operands[0]);
  if (disc_info::IsVideoDvd(video_ts)) {
    const std::vector<disc_info::DvdProblem> problems = disc_info::PrintDvdTitles(video_ts, stdout);
    // The titles that could be read are printed; what could not fails the run.
    const int status = cli::finish_stdout(cli::kExitOk);
    for (const disc_info::DvdProblem& p : problems)
      cli::file_error(cli::kExitInput, "read", p.file, p.reason);
    return status == cli::kExitOk && !problems.empty() ? cli::kExitInput : status;
  }
  disc_info::CdDrive cd;
  if (int status = cd.Resolve(operands[0])) return status;
  if (disc_info::PrintCdTracks(cd.Letter(), stdout)) return cli::finish_stdout(cli::kExitOk);
  cli::error("%s is neither an audio CD nor a video DVD", operands[0].c_str());
  return cli::kExitFailed;
}
