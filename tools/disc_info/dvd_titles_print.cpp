#include "dvd_titles_print.h"

#include <sandrel/dvd_titles.h>
#include <win32/drives.h>
#include <win32/path.h>
#include <win32/strings.h>

#include <sys/stat.h>

namespace disc_info {

namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* CodingName(int coding) {
  static const char* const kNames[8] = {"ac3",  "unknown", "mpeg1", "mpeg2",
                                        "lpcm", "unknown", "dts",   "unknown"};
  return kNames[coding & 7];
}

// Empty lists and unspecified languages print as "-".
std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

std::string VideoTsFolderOf(const std::string& argument) {
  const bool drive =
      (argument.size() == 2 || (argument.size() == 3 && (argument[2] == '\\' || argument[2] == '/'))) &&
      argument[1] == ':';
  if (drive) return argument.substr(0, 2) + "\\VIDEO_TS";
  std::string folder = argument;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (IsFolder(folder + "/VIDEO_TS")) return folder + "/VIDEO_TS";
  return folder;
}

bool IsVideoDvd(const std::string& video_ts) {
  struct stat st {};
  return stat(win32::native_path(video_ts + "\\VTS_01_0.IFO").c_str(), &st) == 0;
}

std::vector<DvdProblem> PrintDvdTitles(const std::string& video_ts, FILE* out) {
  std::vector<std::unique_ptr<sandrel::CTitleSetInfo>> sets;
  std::vector<std::unique_ptr<sandrel::CTitleInfo>> titles;
  std::vector<sandrel::CTitleSetProblem> problems;
  sandrel::ReadVideoTsFolder(win32::utf8_to_utf16(video_ts), sets, titles, &problems);
  int n = 0;
  for (const auto& title : titles) {
    const sandrel::CTitleSetInfo& set = *title->title_set;
    std::string audio, subpictures;
    for (const sandrel::CAudioStreamInfo& a : set.audio_streams) {
      if (!audio.empty()) audio += ',';
      audio += OrDash(a.language) + "/" + CodingName(a.coding) + "/" + std::to_string(a.channels);
    }
    for (const std::string& language : set.subtitle_languages) {
      if (!subpictures.empty()) subpictures += ',';
      subpictures += OrDash(language);
    }
    std::fprintf(out, "title %d length %d chapters %d audio %s subpictures %s\n", ++n, title->duration,
                 title->chapters, OrDash(audio).c_str(), OrDash(subpictures).c_str());
  }
  // A drive's files are named as the user named the drive, a folder's by their own path.
  const bool drive = win32::drive_letter_of(video_ts) != 0;
  std::vector<DvdProblem> named;
  for (const sandrel::CTitleSetProblem& p : problems) {
    const std::string path = win32::utf16_to_utf8(p.ifo_path);
    named.push_back({drive ? path : win32::native_path(p.ifo_path), p.reason});
  }
  return named;
}

}  // namespace disc_info
