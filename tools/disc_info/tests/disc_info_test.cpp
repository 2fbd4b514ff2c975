// disc_info and the DVD reader against a VIDEO_TS made by dvdauthor: the titles equal lsdvd's
// (after the 100-sector rule), every sector range equals the cells libdvdread reads, and what is
// neither a DVD nor a CD is an error.
#include <gtest/gtest.h>

#include <sandrel/dvd_titles.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

#include <sstream>

#include "cli_testing/run_tool.h"

namespace {

using cli_testing::run_tool;

const std::string kTool = SUITE_TOOL_DIR "/disc_info";

// The folder that holds VIDEO_TS, made once per process; empty when it could not be made.
const std::string& Disc() {
  static const std::string disc = [] {
    const std::string dir = suite_test::make_temp_dir("dvd");
    std::string log;
    if (suite_test::run_command(
            "sh " SUITE_SOURCE_DIR "/tests/support/dvd/make_video_dvd.sh " + dir + " 2>&1", &log)) {
      ADD_FAILURE() << log;
      return std::string();
    }
    return dir;
  }();
  return disc;
}

// libdvdread's lines for the titles (its own notes left out).
std::vector<std::string> CellLines() {
  std::string out;
  EXPECT_EQ(suite_test::run_command(std::string(DVD_CELLS) + " " + Disc() + " 2>/dev/null", &out), 0);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("vts ", 0) == 0) lines.push_back(line);
  return lines;
}

TEST(DiscInfo, DvdTitlesEqualLsdvds) {
  ASSERT_FALSE(Disc().empty());
  const std::string work = Disc() + "/work";
  ASSERT_EQ(suite_test::run_command("lsdvd -x -Ox " + Disc() + " > " + work + "/lsdvd.xml 2>/dev/null"), 0);
  ASSERT_EQ(suite_test::run_command(std::string(DVD_CELLS) + " " + Disc() + " > " + work +
                                    "/cells.txt 2>/dev/null"),
            0);
  std::string expected;
  ASSERT_EQ(suite_test::run_command("python3 " DISC_INFO_TEST_DIR "/lsdvd_titles.py " + work + "/lsdvd.xml " +
                                        work + "/cells.txt",
                                    &expected),
            0);
  // Three of the four titles: the 0.5-second one is under 100 sectors.
  EXPECT_EQ(expected,
            "title 1 length 130 chapters 3 audio en/ac3/6,de/mpeg1/2 subpictures de\n"
            "title 2 length 8 chapters 2 audio en/ac3/2 subpictures -\n"
            "title 3 length 8 chapters 3 audio en/ac3/2 subpictures -\n");
  for (const std::string& path : {Disc(), Disc() + "/VIDEO_TS", Disc() + "/VIDEO_TS/"}) {
    const cli_testing::Run run = run_tool({kTool, path});
    EXPECT_EQ(run.code(), 0) << run.err;
    EXPECT_EQ(run.out, expected) << path;
  }
  // The same disc in drive E of the drive map.
  const std::string map = work + "/drives";
  ASSERT_EQ(suite_test::run_command("printf 'E: optical " + Disc() + " MOVIE\\nG: optical -\\n' > " + map),
            0);
  for (const std::string& drive : {"E:", "e:\\"}) {
    const cli_testing::Run run = run_tool({kTool, drive}, {.env = {"SUITE_DRIVE_MAP=" + map}});
    EXPECT_EQ(run.code(), 0) << run.err;
    EXPECT_EQ(run.out, expected) << drive;
  }
  const cli_testing::Run empty = run_tool({kTool, "G:"}, {.env = {"SUITE_DRIVE_MAP=" + map}});
  EXPECT_EQ(empty.code(), 1);
  EXPECT_EQ(empty.err, "disc_info: error: G: is neither an audio CD nor a video DVD\n");
}

TEST(DiscInfo, SectorRangesEqualLibdvdreadsCells) {
  ASSERT_FALSE(Disc().empty());
  std::vector<std::unique_ptr<sandrel::CTitleSetInfo>> sets;
  std::vector<std::unique_ptr<sandrel::CTitleInfo>> titles;
  sandrel::ReadVideoTsFolder(win32::utf8_to_utf16(Disc() + "/VIDEO_TS"), sets, titles);
  ASSERT_EQ(sets.size(), 2u);
  // Per title: the chain groups, each from its first cell's first sector to its largest last one.
  std::vector<std::string> expected;
  for (const std::string& line : CellLines()) {
    std::istringstream in(line);
    std::string word, ranges;
    long long total = 0;
    while (in >> word) {
      if (word != "cells") continue;
      in >> word;
      std::istringstream cells(word);
      long long first = -1, last = -1;
      for (std::string cell; std::getline(cells, cell, ',');) {
        const long long f = std::stoll(cell.substr(0, cell.find('-')));
        const long long l = std::stoll(cell.substr(cell.find('-') + 1));
        if (first < 0) first = f;
        last = std::max(last, l);
      }
      ranges += (ranges.empty() ? "" : " ") + std::to_string(first) + "-" + std::to_string(last);
      total += last - first;
    }
    if (total >= 100) expected.push_back(ranges);
  }
  ASSERT_EQ(expected.size(), 3u);
  std::vector<std::string> ours;
  for (const auto& t : titles) {
    std::string ranges;
    for (const sandrel::CSectorRange& r : t->ranges)
      ranges += (ranges.empty() ? "" : " ") + std::to_string(r.first) + "-" + std::to_string(r.last);
    ours.push_back(ranges);
  }
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(titles[0]->title_set, sets[0].get());
  EXPECT_EQ(titles[1]->title_set, sets[1].get());
  EXPECT_EQ(titles[2]->title_set, sets[1].get());
  EXPECT_EQ(win32::utf16_to_utf8(sets[0]->GetAudioName(0)), "English (Dolby Digital, 5.1 Surround)");
  EXPECT_EQ(win32::utf16_to_utf8(sets[0]->GetAudioName(1)), "Deutsch (MPEG-1, Stereo)");
  EXPECT_EQ(win32::utf16_to_utf8(sets[0]->GetSubtitleName(0)), "Deutsch");
}

TEST(DiscInfo, WhatIsNoDvdIsAnError) {
  const std::string empty = suite_test::make_temp_dir("nodisc");
  const cli_testing::Run run = run_tool({kTool, empty});
  EXPECT_EQ(run.code(), 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "disc_info: error: " + empty + " is neither an audio CD nor a video DVD\n");
  EXPECT_EQ(run_tool({kTool, empty + "/missing"}).code(), 3);
  EXPECT_EQ(run_tool({kTool}).code(), 2);
}

}  // namespace
