// disc_info PATH|X: prints the titles of a video DVD as Sandrel's DVD source reads them.
#include <cli/options.h>
#include <cli/report.h>

#include <string>
#include <vector>

#include "dvd_titles_print.h"

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<std::string> operands;
  cli::Options opts(
      "disc_info", "PATH|X:",
      "Prints the titles of a video DVD, one line each: \"title N length SECONDS chapters C audio "
      "LANG/FORMAT/CHANNELS,... subpictures LANG,...\" (titles under 100 sectors are not listed). "
      "PATH is a VIDEO_TS folder or the folder above it; X: is a drive of the drive map.");
  opts.operands("PATH|X:", &operands, 1, 1, "the disc");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  const std::string video_ts = disc_info::VideoTsFolderOf(operands[0]);
  if (disc_info::IsVideoDvd(video_ts)) {
    disc_info::PrintDvdTitles(video_ts, stdout);
    return cli::finish_stdout(cli::kExitOk);
  }
  return cli::file_error(cli::kExitFailed, "read", operands[0], "not a video DVD");
}
