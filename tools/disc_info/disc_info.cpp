// disc_info X:|PATH: what Sandrel's disc sources read from a drive of the drive map, or from a
// disc image or folder given by path.
#include <cli/options.h>
#include <cli/report.h>

#include <string>
#include <vector>

#include "cd_tracks_print.h"

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<std::string> operands;
  cli::Options opts(
      "disc_info", "X:|PATH",
      "Prints the tracks of an audio CD as Sandrel's disc sources read them: the disc of drive X "
      "of the drive map (SUITE_DRIVE_MAP), or the disc image or folder at PATH.");
  opts.operands("X:|PATH", &operands, 1, 1, "a drive letter and colon, or a .cue image, ISO image or folder");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  disc_info::CdDrive cd;
  if (int status = cd.Resolve(operands[0])) return status;
  if (disc_info::PrintCdTracks(cd.Letter(), stdout)) return cli::finish_stdout(cli::kExitOk);
  cli::error("%s is neither an audio CD nor a video DVD", operands[0].c_str());
  return cli::kExitFailed;
}
