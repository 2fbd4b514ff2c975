// "CDDA Source" created by class identifier from its module registered with regsvr, over BIN/CUE
// images of sox tones on the drive map: the bytes of a track, seeking, and what it refuses.
#include <cdda_source/ids.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testfilters.h"

using namespace dshow_test;

namespace {

// Tracks of 150, 225 and 300 sectors; with `data_first` the first is a MODE1/2352 data track.
std::string MakeImage(const std::string& dir, bool data_first) {
  const int sectors[] = {150, 225, 300};
  std::string cue = "FILE \"disc.bin\" BINARY\n";
  int at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string cmd = "sox -r 44100 -c 2 -n -b 16 -e signed-integer -L -t raw - synth " +
                            std::to_string(sectors[i] * 588) + "s sine " + std::to_string(300 + 200 * i) +
                            " gain -6" + " >> '" + dir + "/disc.bin'";
    if (suite_test::run_command(cmd) != 0) return {};
    char track[80];
    std::snprintf(track, sizeof track, "  TRACK %02d %s\n    INDEX 01 %02d:%02d:%02d\n", i + 1,
                  i == 0 && data_first ? "MODE1/2352" : "AUDIO", at / 75 / 60, at / 75 % 60, at % 75);
    cue += track;
    at += sectors[i];
  }
  std::ofstream(dir + "/disc.cue") << cue;
  return dir + "/disc.cue";
}

std::string Slice(const std::string& bin, long sector, long count) {
  std::ifstream in(bin, std::ios::binary);
  std::string out(static_cast<size_t>(count) * 2352, '\0');
  in.seekg(sector * 2352);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

class CddaSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    // Registered as a user does it.
    std::string out;
    ASSERT_EQ(0, suite_test::run_command("'" + std::string(SUITE_TOOL_DIR) + "/regsvr' '" + SUITE_MODULE_DIR +
                                             "/cdda_source.so' 2>&1",
                                         &out))
        << out;
  }
  void SetUp() override {
    dir = suite_test::make_temp_dir("cdda");
    std::filesystem::create_directories(dir + "/folder");
    std::filesystem::create_directories(dir + "/mixed");
    audio = MakeImage(dir, false);
    mixed = MakeImage(dir + "/mixed", true);
    ASSERT_FALSE(audio.empty());
    ASSERT_FALSE(mixed.empty());
    std::ofstream(dir + "/drives.map") << "D: optical " << audio << "\nE: optical " << mixed
                                       << "\nF: optical " << dir << "/folder\nG: optical -\n";
    setenv("SUITE_DRIVE_MAP", (dir + "/drives.map").c_str(), 1);
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     graph.put_void()));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaControl, &control)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaEvent, &events)));
    ComPtr<IMediaFilter> mf;
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaFilter, &mf)));
    mf->SetSyncSource(nullptr);
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_CddaSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     source.put_void()));
    ASSERT_TRUE(SUCCEEDED(graph->AddFilter(source.get(), u"CDDA Source")));
    ASSERT_TRUE(SUCCEEDED(source.As(IID_ICddaSource, &cdda)));
  }
  void TearDown() override {
    if (control) control->Stop();
    unsetenv("SUITE_DRIVE_MAP");
  }
  HRESULT Select(const char16_t* drive, short track) {
    BSTR b = SysAllocString(drive);
    HRESULT hr = cdda->SetDrive(b);
    SysFreeString(b);
    return FAILED(hr) ? hr : cdda->SetTrack(track);
  }
  RecordingSinkFilter* Connect() {
    HRESULT hr = S_OK;
    auto* sink = new RecordingSinkFilter(&hr);
    ComPtr<IBaseFilter> hold(sink);
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(sink, u"Sink")));
    ComPtr<IPin> out = ComPtr<IPin>::Attach(FirstPin(source.get(), PINDIR_OUTPUT));
    ComPtr<IPin> in = ComPtr<IPin>::Attach(FirstPin(sink, PINDIR_INPUT));
    EXPECT_EQ(S_OK, graph->ConnectDirect(out.get(), in.get(), nullptr));
    return sink;
  }
  std::string Run(RecordingSinkFilter* sink) {
    EXPECT_EQ(S_OK, control->Run());
    LONG code = 0;
    EXPECT_EQ(S_OK, events->WaitForCompletion(60000, &code));
    EXPECT_EQ(EC_COMPLETE, code);
    control->Stop();
    std::string bytes;
    for (const Record& r : sink->Records())
      bytes.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    return bytes;
  }

  std::string dir, audio, mixed;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IBaseFilter> source;
  ComPtr<ICddaSource> cdda;
};

TEST_F(CddaSourceTest, ATrackIsTheImagesSectorsAsCdAudio) {
  ASSERT_EQ(S_OK, Select(u"D:", 1));
  ComPtr<IPin> out = ComPtr<IPin>::Attach(FirstPin(source.get(), PINDIR_OUTPUT));
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(S_OK, out->EnumMediaTypes(types.put()));
  AM_MEDIA_TYPE* first = nullptr;
  ASSERT_EQ(S_OK, types->Next(1, &first, nullptr));
  const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(first->pbFormat);
  EXPECT_EQ(first->majortype, MEDIATYPE_Audio);
  EXPECT_EQ(wf->nSamplesPerSec, 44100u);
  EXPECT_EQ(wf->nChannels, 2);
  EXPECT_EQ(wf->wBitsPerSample, 16);
  DeleteMediaType(first);
  ComPtr<IMediaSeeking> seeking;
  ASSERT_TRUE(SUCCEEDED(out.As(IID_IMediaSeeking, &seeking)));
  LONGLONG duration = 0;
  seeking->GetDuration(&duration);
  EXPECT_EQ(duration, 225LL * 10000000 / 75);
  RecordingSinkFilter* sink = Connect();
  EXPECT_TRUE(Run(sink) == Slice(dir + "/disc.bin", 150, 225)) << "track 2 is sectors 150 to 374";
  EXPECT_EQ(sink->Records().front().start, 0);
}

TEST_F(CddaSourceTest, SeekingStartsAtTheSectorOfTheTime) {
  ASSERT_EQ(S_OK, Select(u"D:", 2));
  RecordingSinkFilter* sink = Connect();
  ComPtr<IPin> out = ComPtr<IPin>::Attach(FirstPin(source.get(), PINDIR_OUTPUT));
  ComPtr<IMediaSeeking> seeking;
  ASSERT_TRUE(SUCCEEDED(out.As(IID_IMediaSeeking, &seeking)));
  LONGLONG from = 2 * 10000000LL, to = 3 * 10000000LL;  // seconds 2 to 3 of the third track
  ASSERT_TRUE(SUCCEEDED(
      seeking->SetPositions(&from, AM_SEEKING_AbsolutePositioning, &to, AM_SEEKING_AbsolutePositioning)));
  EXPECT_TRUE(Run(sink) == Slice(dir + "/disc.bin", 375 + 150, 75));
}

// A data file shorter than its cue sheet: the sectors past its end cannot be read, so the track
// ends with an error (not a stream that never ends), after the sectors that are there; a stop
// while it is read returns.
TEST_F(CddaSourceTest, AShortDataFileEndsTheTrackWithAnErrorAndStopReturns) {
  const std::string shorter = dir + "/short";
  std::filesystem::create_directories(shorter);
  std::filesystem::copy_file(dir + "/disc.cue", shorter + "/disc.cue");
  std::filesystem::copy_file(dir + "/disc.bin", shorter + "/disc.bin");
  std::filesystem::resize_file(shorter + "/disc.bin", (150 + 30) * 2352);  // 30 sectors of track 2
  std::ofstream(dir + "/drives.map") << "H: optical " << shorter << "/disc.cue\n";
  ASSERT_EQ(S_OK, Select(u"H:", 1));
  RecordingSinkFilter* sink = Connect();
  ASSERT_EQ(S_OK, control->Run());
  LONG code = 0;
  EXPECT_EQ(S_OK, events->WaitForCompletion(60000, &code));
  EXPECT_EQ(EC_ERRORABORT, code);
  EXPECT_EQ(S_OK, control->Stop());
  std::string bytes;
  for (const Record& r : sink->Records())
    bytes.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
  EXPECT_TRUE(bytes == Slice(dir + "/disc.bin", 150, 30).substr(0, bytes.size()))
      << "what is there, as stored";
  EXPECT_LE(bytes.size(), 30u * 2352);
  // Run again and stop at once, while the reader may be anywhere in the track.
  ASSERT_EQ(S_OK, control->Run());
  EXPECT_EQ(S_OK, control->Stop());
}

TEST_F(CddaSourceTest, RefusesDataTracksAndWhatHoldsNoAudio) {
  struct Case {
    const char16_t* drive;
    short track;
    bool ok;
  };
  const Case cases[] = {
      {u"E:", 0, false},                      // the data track of a mixed disc
      {u"E:", 1, true},                       // its audio tracks
      {u"D:", 3, false},                      // past the last track
      {u"D:", -1, false}, {u"F:", 0, false},  // a folder
      {u"G:", 0, false},                      // an empty drive
      {u"Q:", 0, false},                      // no such drive
      {u"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(win32::utf16_to_utf8(c.drive) + std::to_string(c.track));
    EXPECT_EQ(SUCCEEDED(Select(c.drive, c.track)), c.ok);
  }
}

}  // namespace
