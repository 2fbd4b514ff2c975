// disc_info on audio CDs against cd-info on BIN/CUE images of sox tones, and its refusals.
#include <sandrel_test/transfer_fixture.h>

#include <gtest/gtest.h>
#include <win32/drives.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Track {
  long start, length;
  bool operator==(const Track&) const = default;
};

// "track N start S length L" lines and the lead-out of disc_info's output.
std::vector<Track> Ours(const std::string& out, long* leadout) {
  std::vector<Track> tracks;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    long n = 0, start = 0, length = 0;
    if (std::sscanf(line.c_str(), "track %ld start %ld length %ld", &n, &start, &length) == 3)
      tracks.push_back({start, length});
    else
      std::sscanf(line.c_str(), "leadout %ld", leadout);
  }
  return tracks;
}

// cd-info's track list: "  N: MM:SS:FF  LSN type ..." lines, 170 the lead-out.
std::vector<Track> CdInfo(const std::string& out, long* leadout) {
  std::vector<long> starts;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    int n = 0, m = 0, s = 0, f = 0;
    long lsn = 0;
    char type[16] = {};
    if (std::sscanf(line.c_str(), " %d: %d:%d:%d %ld %15s", &n, &m, &s, &f, &lsn, type) != 6) continue;
    starts.push_back(lsn);
    if (n == 170) break;
  }
  std::vector<Track> tracks;
  for (size_t i = 0; i + 1 < starts.size(); ++i) tracks.push_back({starts[i], starts[i + 1] - starts[i]});
  *leadout = starts.empty() ? -1 : starts.back();
  return tracks;
}

std::string Tool() { return std::string(SUITE_TOOL_DIR) + "/disc_info"; }

struct ImageCase {
  const char* name;
  std::vector<int> sectors;
  int first_track;
  bool data_first;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class DiscInfoToc : public ::testing::TestWithParam<ImageCase> {};

TEST_P(DiscInfoToc, TracksStartsAndLengthsEqualCdInfos) {
  const ImageCase& c = GetParam();
  const std::string folder = sandrel_test::NewFolder(c.name);
  const std::string cue = sandrel_test::MakeCdImage(folder, c.sectors, c.first_track, c.data_first);
  ASSERT_FALSE(cue.empty());
  std::string ours_out, theirs_out;
  ASSERT_EQ(0, sandrel_test::Shell("'" + Tool() + "' '" + cue + "'", &ours_out)) << ours_out;
  ASSERT_EQ(0, sandrel_test::Shell("cd-info --no-cddb --no-device-info --cue-file '" + cue + "' 2>/dev/null",
                                   &theirs_out));
  long our_leadout = -1, their_leadout = -2;
  const std::vector<Track> ours = Ours(ours_out, &our_leadout);
  const std::vector<Track> theirs = CdInfo(theirs_out, &their_leadout);
  ASSERT_EQ(ours.size(), c.sectors.size()) << ours_out;
  EXPECT_EQ(ours, theirs) << ours_out << theirs_out;
  EXPECT_EQ(our_leadout, their_leadout);

  // The same disc through a drive letter of the map.
  const std::string map = folder + "/drives.map";
  std::ofstream(map) << "F: optical " << cue << "\n";
  std::string by_letter;
  ASSERT_EQ(0, sandrel_test::Shell("SUITE_DRIVE_MAP='" + map + "' '" + Tool() + "' F:", &by_letter));
  EXPECT_EQ(by_letter, ours_out);

  // The sheet's own FILE line names the data, whatever the two are called; a path holding a
  // double quote reads through a drive map line of its own.
  const std::string other = folder + "/with \"quotes\" and \\";
  ASSERT_EQ(0, sandrel_test::Shell("mkdir '" + other + "' && mv '" + folder + "/disc.bin' '" + other +
                                   "/Tones 1.bin' && sed 's/disc.bin/Tones 1.bin/' '" + cue + "' > '" +
                                   other + "/Album.cue'"));
  std::string renamed;
  ASSERT_EQ(0, sandrel_test::Shell("'" + Tool() + "' '" + other + "/Album.cue'", &renamed)) << renamed;
  EXPECT_EQ(renamed, ours_out);
  std::ofstream(map) << "# written before quotes were escaped\nF: optical " << cue << "\nG: optical "
                     << win32::drive_map_path(other + "/Album.cue") << " ALBUM\n";
  std::string by_quoted;
  ASSERT_EQ(0, sandrel_test::Shell("SUITE_DRIVE_MAP='" + map + "' '" + Tool() + "' G:", &by_quoted))
      << by_quoted;
  EXPECT_EQ(by_quoted, ours_out);
}

INSTANTIATE_TEST_SUITE_P(Images, DiscInfoToc,
                         ::testing::Values(ImageCase{"FiveTracks", {150, 227, 301, 18000, 412}, 1, false},
                                           ImageCase{"FirstTrackThree", {300, 75, 151}, 3, false},
                                           ImageCase{"DataTrackFirst", {600, 150, 225}, 1, true}),
                         [](const ::testing::TestParamInfo<ImageCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(DiscInfo, WhatIsNeitherACdNorADvdIsRefused) {
  const std::string folder = sandrel_test::NewFolder("neither");
  std::ofstream(folder + "/notes.txt") << "not a disc";
  const std::string data_only = sandrel_test::MakeCdImage(sandrel_test::NewFolder("data"), {300}, 1, true);
  std::ofstream(folder + "/drives.map") << "G: optical -\n";
  std::ofstream(folder + "/lost.cue")
      << "FILE \"gone.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
  const std::string env = "SUITE_DRIVE_MAP='" + folder + "/drives.map' ";
  struct Case {
    std::string command;
    int status;
  };
  const Case cases[] = {
      {"'" + Tool() + "' '" + folder + "/notes.txt'", 1},  // a plain file
      {"'" + Tool() + "' '" + folder + "'", 1},            // a folder without a disc's files
      {"'" + Tool() + "' '" + data_only + "'", 1},         // a disc of data only
      {env + "'" + Tool() + "' G:", 1},                    // an empty drive
      {"'" + Tool() + "' '" + folder + "/missing.cue'", 3},
      {"'" + Tool() + "' '" + folder + "/lost.cue'", 3},  // its FILE is not there
      {env + "'" + Tool() + "' Q:", 3},                   // no such drive
      {"'" + Tool() + "'", 2},
      {"'" + Tool() + "' D: E:", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string out;
    EXPECT_EQ(c.status, sandrel_test::Shell(c.command + " 2>&1", &out));
    EXPECT_NE(out.find("disc_info: "), std::string::npos) << out;
    EXPECT_EQ(out.find("track "), std::string::npos) << out;
    if (c.command.find("lost.cue") != std::string::npos)
      EXPECT_NE(out.find("lost.cue': its FILE line names 'gone.bin', which is not a file beside it"),
                std::string::npos)
          << out;
    if (c.status == 1) {
      EXPECT_NE(out.find("is neither an audio CD nor a video DVD"), std::string::npos) << out;
    }
  }
}

}  // namespace
