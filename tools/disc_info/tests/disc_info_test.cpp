// disc_info against cd-info on BIN/CUE images of sox tones, and its refusals.
#include <sandrel_test/transfer_fixture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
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
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, std::regex(R"(track (\d+) start (\d+) length (\d+))")))
      tracks.push_back({std::stol(m[2]), std::stol(m[3])});
    else if (std::regex_match(line, m, std::regex(R"(leadout (\d+))")))
      *leadout = std::stol(m[1]);
  }
  return tracks;
}

// cd-info's track list: "  N: MM:SS:FF  LSN type ..." lines, 170 the lead-out.
std::vector<Track> CdInfo(const std::string& out, long* leadout) {
  std::vector<long> starts;
  std::istringstream in(out);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!std::regex_search(line, m, std::regex(R"(^\s*(\d+): \d\d:\d\d:\d\d\s+(\d+) (\w+))"))) continue;
    starts.push_back(std::stol(m[2]));
    if (m[1] == "170") break;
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
  const std::string env = "SUITE_DRIVE_MAP='" + folder + "/drives.map' ";
  const std::vector<std::string> commands = {
      "'" + Tool() + "' '" + folder + "/notes.txt'",  // a plain file
      "'" + Tool() + "' '" + folder + "'",            // a folder without a disc's files
      "'" + Tool() + "' '" + data_only + "'",         // a disc of data only
      "'" + Tool() + "' '" + folder + "/missing.cue'",
      env + "'" + Tool() + "' G:",  // an empty drive
      env + "'" + Tool() + "' Q:",  // no such drive
      "'" + Tool() + "'",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    std::string out;
    EXPECT_EQ(1, sandrel_test::Shell(command + " 2>&1", &out));
    EXPECT_NE(out.find("disc_info: "), std::string::npos) << out;
    EXPECT_EQ(out.find("track "), std::string::npos) << out;
  }
}

}  // namespace
