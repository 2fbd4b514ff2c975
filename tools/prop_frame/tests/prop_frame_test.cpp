// prop_frame over the registered filter modules, offscreen: the list, the pages as pictures, and
// parameters set from the command line.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <set>
#include <sstream>

#include "cli_testing/run_tool.h"

using cli_testing::run_tool;

namespace {

// Runs the prop_frame executable as a separate process and judges it by exit status, output and
// the pictures it writes. The suite setup first registers the modules with the regsvr tool, since
// prop_frame finds filters through their registration. The table of filters drives both the list
// test and the picture test, so a new filter with pages needs a row there.
const std::string kTool = SUITE_TOOL_DIR "/prop_frame";
const std::string kShots = SUITE_BINARY_DIR "/test-artefacts/prop_frame";

struct Filter {
  const char* clsid;
  const char* name;
  int pages;  // pages the module can create
};
const Filter kFilters[] = {
    {"{7C32A8A2-17B8-4925-9699-9863A9B7BCB8}", "Veltrane Audio Resampler", 2},
    {"{EDEE9686-1FE3-420D-A7BA-ADC57BD943DB}", "Veltrane Sink Filter", 2},
    {"{5294B79E-9E25-4205-80A5-C6898294329A}", "Veltrane MPEG-4 Video Encoder", 3},
    {"{160F2530-4020-4B38-B1C6-E79B646CD7FC}", "Veltrane AVC/H.264 Video Encoder", 3},
    {"{CEAC810E-594C-405C-87C3-23736F7AE274}", "Veltrane MXF Multiplexer", 2},
    {"{209FE7B1-5EC8-4352-846B-06E7493039CD}", "Veltrane MXF Demultiplexer", 2},
    {"{B4FB22A2-3856-4785-85CB-1EBA558E7FAA}", "Veltrane MPEG-4 Video Decoder", 2},
    {"{B4633EA7-2795-4120-8DB1-55A3B1510B61}", "Veltrane MP4 Multiplexer", 2},
};

class PropFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* m :
         {"dshow_runtime", "resampler_filter", "index_sink_filter", "mpeg4_decoder_filter",
          "mpeg4_encoder_filter", "avc_encoder_filter", "mxf_demux", "mxf_mux", "mp4_mux_filter"}) {
      // A failed registration stops the suite here with the module's name, instead of surfacing
      // later as a missing filter.
      const auto r = run_tool({SUITE_TOOL_DIR "/regsvr", std::string(SUITE_MODULE_DIR "/") + m + ".so"});
      ASSERT_EQ(r.status, 0) << m << ": " << r.err;
    }
  }
};

TEST_F(PropFrame, ListsEveryFilterWithPages) {
  const auto r = run_tool({kTool, "--list"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    // The AVC engine prints its own validation notes on creation; only "{CLSID} NAME" lines count.
    if (line.empty() || line[0] != '{') continue;
    // A braced CLSID takes 38 characters, indexes 0 to 37, then a space at 38, so the name starts
    // at 39. More than 40 characters means a name of at least two.
    EXPECT_TRUE(line.size() > 40 && line[0] == '{' && line[37] == '}' && line[38] == ' ') << line;
    EXPECT_TRUE(seen.insert(line).second) << "once: " << line;
  }
  for (const Filter& f : kFilters) EXPECT_EQ(seen.count(std::string(f.clsid) + " " + f.name), 1u) << f.name;
  // Exactly the eight of the table: an extra registered filter fails here even though each
  // expected one was found.
  EXPECT_EQ(seen.size(), 8u) << r.out;
}

TEST_F(PropFrame, ShotsOfEveryPage) {
  for (const Filter& f : kFilters) {
    SCOPED_TRACE(f.name);
    // The eight digits after the opening brace name the folder, for example 7C32A8A2.
    const std::string dir = kShots + "/" + std::string(f.clsid).substr(1, 8);
    // Pictures left by an earlier run would be counted below and make the total wrong.
    std::filesystem::remove_all(dir);
    // By name for some, by class identifier for the others.
    const std::string which = f.pages % 2 ? f.clsid : f.name;
    const auto r = run_tool({kTool, "--shots", dir, which});
    ASSERT_EQ(r.status, 0) << r.err;
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      ++count;
      QImage img(QString::fromStdString(e.path().string()));
      ASSERT_FALSE(img.isNull()) << e.path();
      EXPECT_GE(img.width(), 250);
      EXPECT_GE(img.height(), 150);
      std::set<QRgb> colours;
      // Every third pixel each way is enough: a 250 x 150 picture still gives 84 x 50 = 4200
      // samples.
      for (int y = 0; y < img.height(); y += 3)
        for (int x = 0; x < img.width(); x += 3) colours.insert(img.pixel(x, y));
      // A page showing only a background and one text colour would have two.
      EXPECT_GT(colours.size(), 2u) << "not blank: " << e.path();
    }
    EXPECT_EQ(count, f.pages);
  }
}

TEST_F(PropFrame, ParametersFromTheCommandLine) {
  const std::string dir = kShots + "/resampler-48000";
  // The parameter's name contains a space, so name and value travel as one argument.
  auto r = run_tool({kTool, "-p", "Destination ratio=48000", "--shots", dir, "Veltrane Audio Resampler"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_tool({kTool, "-p", "Destination ratio=0", "--shots", dir, "Veltrane Audio Resampler"});
  // Status 1 stands for a parameter that was refused or not found, 3 for an unknown filter and 2
  // for a call without arguments.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Dst ratio must be > 0"), std::string::npos) << r.err;
  r = run_tool({kTool, "-p", "No such=1", "--shots", dir, "Veltrane Audio Resampler"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no such parameter"), std::string::npos) << r.err;
  r = run_tool({kTool, "--shots", dir, "Nothing registered"});
  EXPECT_EQ(r.status, 3);
  r = run_tool({kTool});
  EXPECT_EQ(r.status, 2);
}

}  // namespace
