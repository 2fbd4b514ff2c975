// The input pin's indexing path driven directly, as the sink's fuzz targets drive it: an MPEG-2
// elementary, program or transport stream cut into samples of any size gives the same pictures.
#include "sink_filter.h"
#include "sink_test_util.h"

namespace {

using namespace sink_test;
using namespace index_sink_filter;

void Set(CSink* sink, const GUID& id, VARTYPE vt, uint32_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.uintVal = value;
  ASSERT_EQ(sink->SetValue(&id, &v), S_OK);
}

// Pictures indexed from `data` fed in samples of `chunk` bytes (Sink to Null: no files).
int64_t IndexedPictures(const std::vector<uint8_t>& data, uint32_t type, uint32_t pid, size_t chunk) {
  HRESULT hr = S_OK;
  auto* sink = new CSink(nullptr, &hr);
  sink->NonDelegatingAddRef();
  Set(sink, SINK_Output, VT_INT, SinkToNull);
  Set(sink, SINK_IndexFile, VT_INT, Create);
  Set(sink, SINK_StreamType, VT_INT, type);
  Set(sink, SINK_StreamPid, VT_UINT, pid);
  EXPECT_EQ(sink->CommitChanges(nullptr), S_OK);
  CSinkInputPin* pin = sink->Pin();
  pin->Active();
  EXPECT_TRUE(pin->CheckIndexable(data.data(), data.size()));
  sink->indexStarted = true;
  for (size_t at = 0; at < data.size(); at += chunk) {
    const size_t n = std::min(chunk, data.size() - at);
    EXPECT_EQ(pin->ReceiveIndexed(data.data() + at, static_cast<long>(n)), S_OK) << at;
  }
  pin->Inactive();
  const auto pictures = static_cast<int64_t>(sink->Params().totalFrames);
  sink->NonDelegatingRelease();
  return pictures;
}

TEST(IndexSinkChunks, SamplesOfAnySizeIndexTheSamePictures) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t pid;
    const char* format;
  };
  const Case cases[] = {
      {"es", MPEG2VES, 0x100, "-f mpeg2video"},
      {"ps", MPEG2ProgramStream, 0x100, "-c:a mp2 -f vob"},
      {"ts", MPEG2TransportStream, 0x100, "-c:a mp2 -f mpegts"},
      // 192-byte packets with the video on 0x1011, as in Blu-ray clips.
      {"m2ts", MPEG2TransportStream, 0x1011, "-f mpegts -mpegts_m2ts_mode 1"},
  };
  const std::string dir = suite_test::make_temp_dir("sink_chunks");
  for (const Case& c : cases) {
    const std::string file = dir + "/" + c.name;
    Shell(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25 ") +
          "-f lavfi -i sine=sample_rate=48000 -frames:v 25 -t 1 -c:v mpeg2video -g 6 -bf 2 " + c.format +
          " '" + file + "'");
    const auto data = ReadFile(file);
    ASSERT_FALSE(data.empty()) << c.name;
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{188}, size_t{4096}, data.size()})
      EXPECT_EQ(IndexedPictures(data, c.type, c.pid, chunk), 25) << c.name << " in samples of " << chunk;
  }
}

}  // namespace
