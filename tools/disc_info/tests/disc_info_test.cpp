// disc_info and the DVD reader against a VIDEO_TS made by dvdauthor: the titles equal lsdvd's
// (after the 100-sector rule), every sector range equals the cells libdvdread reads, and what is
// neither a DVD nor a CD is an error.
#include <gtest/gtest.h>

#include <sandrel/dvd_titles.h>
#include <sandrel_test/ifo_builder.h>
#include <suite_test/files.h>
#include <suite_test/mutate.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <sys/stat.h>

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

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  return cli_testing::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// Broken and crafted title sets: the titles that can be read are printed, and every set or title
// left out is named by its file with the reason; the run fails with status 3 and ends after
// bounded work.
TEST(DiscInfo, BrokenTitleSetsNameTheFileAndWhy) {
  ASSERT_FALSE(Disc().empty());
  const std::vector<uint8_t> first = ReadBytes(Disc() + "/VIDEO_TS/VTS_01_0.IFO");
  const std::vector<uint8_t> second = ReadBytes(Disc() + "/VIDEO_TS/VTS_02_0.IFO");
  ASSERT_GT(first.size(), 4096u);
  std::mt19937 rng(63006);
  std::vector<uint8_t> garbage(first.size());
  for (uint8_t& byte : garbage) byte = static_cast<uint8_t>(rng());
  std::vector<uint16_t> alternating(64310);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = static_cast<uint16_t>(1 + i % 2);
  // The second set's first title and chain are what the crafted tables point at.
  using sandrel_test::Put32;
  using sandrel_test::SetTitleTable;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> craft;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"truncated",
       [](auto& b) { b.resize(1000); },
       {"the title table (sector 1) lies past the end of the file (1000 bytes): the file is cut short or "
        "damaged"}},
      {"truncated in its chains",
       [](auto& b) { b.resize(4096 + 300); },
       {"title 1: program chain 1 has its cells past the end of its table",
        "title 2: program chain 2 lies past the end of its table"}},
      {"garbage",
       [&](auto& b) { b = garbage; },
       {"not a title-set information file (it does not start with DVDVIDEO-VTS)"}},
      {"chapters that do not increase",
       [](auto& b) {
         SetTitleTable(b, 3, {8 + 12 + 4, 8 + 12, 8 + 12 + 8}, {1, 1, 1});
       },
       {"the chapters of title 2 start before those of title 1"}},
      {"4,000 titles",
       [](auto& b) { SetTitleTable(b, 4000, {}, std::vector<uint16_t>(4000, 1)); },
       {"4000 titles (a title set holds at most 99)"}},
      {"a huge title",
       [&](auto& b) { SetTitleTable(b, 1, {}, alternating); },
       {"title 1 has 64310 chapters (a title has at most 999)"}},
  };
  const std::string expected_first =
      "title 1 length 130 chapters 3 audio en/ac3/6,de/mpeg1/2 subpictures de\n";
  for (const Case& c : cases) {
    const std::string disc = suite_test::make_temp_dir("broken");
    ASSERT_EQ(mkdir((disc + "/VIDEO_TS").c_str(), 0755), 0);
    // The broken set alone, then after a sound one.
    std::vector<uint8_t> broken = second;
    c.craft(broken);
    ASSERT_TRUE(WriteBytes(disc + "/VIDEO_TS/VTS_01_0.IFO", broken));
    const cli_testing::Run alone = run_tool({kTool, disc});
    EXPECT_FALSE(alone.timed_out) << c.what;
    EXPECT_EQ(alone.code(), 3) << c.what;
    EXPECT_EQ(alone.out, "") << c.what;
    auto errors = [&](const std::string& file) {
      std::string text;
      for (const std::string& reason : c.reasons)
        text += "disc_info: error: cannot read '" + disc + "/VIDEO_TS/" + file + "': " + reason + "\n";
      return text;
    };
    EXPECT_EQ(alone.err, errors("VTS_01_0.IFO")) << c.what;

    ASSERT_TRUE(WriteBytes(disc + "/VIDEO_TS/VTS_01_0.IFO", first));
    ASSERT_TRUE(WriteBytes(disc + "/VIDEO_TS/VTS_02_0.IFO", broken));
    const cli_testing::Run after = run_tool({kTool, disc + "/VIDEO_TS"});
    EXPECT_EQ(after.code(), 3) << c.what;
    EXPECT_EQ(after.out, expected_first) << c.what;
    EXPECT_EQ(after.err, errors("VTS_02_0.IFO")) << c.what;
  }
  // A drive's file is named by the drive.
  const std::string disc = suite_test::make_temp_dir("broken_drive");
  ASSERT_EQ(mkdir((disc + "/VIDEO_TS").c_str(), 0755), 0);
  ASSERT_TRUE(WriteBytes(disc + "/VIDEO_TS/VTS_01_0.IFO", garbage));
  const std::string map = disc + "/drives";
  ASSERT_TRUE(cli_testing::write_file(map, "E: optical " + disc + " MOVIE\n"));
  const cli_testing::Run drive = run_tool({kTool, "E:"}, {.env = {"SUITE_DRIVE_MAP=" + map}});
  EXPECT_EQ(drive.code(), 3);
  EXPECT_EQ(
      drive.err,
      "disc_info: error: cannot read 'E:\\VIDEO_TS\\VTS_01_0.IFO': not a title-set information file (it "
      "does not start with DVDVIDEO-VTS)\n");
}

// Seeded damage to the information files dvdauthor wrote: the reader stays inside the bytes
// (ASan), keeps within a disc's bounds and says why whenever it refuses a set.
TEST(DiscInfo, DamagedAuthoredSetsAreReadSafely) {
  ASSERT_FALSE(Disc().empty());
  const std::vector<std::vector<uint8_t>> files = {ReadBytes(Disc() + "/VIDEO_TS/VTS_01_0.IFO"),
                                                   ReadBytes(Disc() + "/VIDEO_TS/VTS_02_0.IFO")};
  suite_test::Mutations how;
  how.kinds = suite_test::Mutations::kChangeByte | suite_test::Mutations::kHotByte |
              suite_test::Mutations::kCut | suite_test::Mutations::kSmall16;
  how.max_edits = 4;
  // Counts and offsets live in the first bytes of each sector.
  how.hot_every = 2048;
  how.hot_span = 16;
  suite_test::Mutator<std::vector<uint8_t>> mutator(64008, files, how);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::vector<uint8_t> bytes = mutator.Next();
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    sandrel::CTitleSetInfo set(u"D:\\VIDEO_TS\\VTS_01_0.IFO");
    std::vector<std::unique_ptr<sandrel::CTitleInfo>> titles;
    std::vector<std::string> problems;
    const bool ok = sandrel::ReadTitleSet(exact.get(), bytes.size(), set, titles, &problems);
    if (!ok) {
      ++refused;
      ASSERT_FALSE(problems.empty());
    }
    ASSERT_LE(titles.size(), 99u);
    for (const auto& t : titles) {
      ASSERT_LE(t->chapters, 999);
      for (const sandrel::CSectorRange& r : t->ranges) ASSERT_LE(r.first, r.last);
    }
  }
  EXPECT_GT(refused, 0);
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
