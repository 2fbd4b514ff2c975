// The DVD part of disc_info: one line per title that Sandrel's DVD source keeps.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace disc_info {

// The VIDEO_TS folder an argument names: "X:" is the drive's, a folder holding VIDEO_TS is that
// one, any other folder is taken as it is.
std::string VideoTsFolderOf(const std::string& argument);
// True when the folder holds a first title set (VTS_01_0.IFO).
bool IsVideoDvd(const std::string& video_ts);
// A title set, or a title of it, the reader left out: the IFO file and why.
struct DvdProblem {
  std::string file;
  std::string reason;
};

// Prints "title N length SECONDS chapters C audio LANG/FORMAT/CHANNELS,... subpictures LANG,..."
// for the titles read; returns what was left out.
std::vector<DvdProblem> PrintDvdTitles(const std::string& video_ts, FILE* out);

}  // namespace disc_info
