// The index sink made by class identifier: its parameters and settings rules, file names and probes,
// and runs through a graph fed by a raw source (unbuffered descriptors, write failures, a File Name
// switch while running).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <win32/registry.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <spl/spl_buffers.h>
#include <suite_test/wait.h>

#include "sink_test_util.h"

namespace {

using namespace sink_test;

class IndexSink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void SetUp() override {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_NO_FATAL_FAILURE(RegisterModules());
    dir = suite_test::make_temp_dir("sink");
    ASSERT_EQ(
        CoCreateInstance(CLSID_IndexSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, sink.put_void()),
        S_OK);
    EXPECT_TRUE(SUCCEEDED(sink.As(IID_IModuleConfig, &config)));
    EXPECT_TRUE(SUCCEEDED(sink.As(IID_IFileSinkFilter, &files)));
    ASSERT_TRUE(config && files);
    // Settings persist from one instance to the next: each test starts from the defaults.
    config->ResetToDefaults();
    ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
  }
  void TearDown() override {
    if (control) control->Stop();
    events.reset();
    control.reset();
    graph.reset();
    config.reset();
    files.reset();
    sink.reset();
  }

  HRESULT Set(const GUID& id, VARIANT v, bool commit = true, std::u16string* reason_text = nullptr) {
    HRESULT hr = config->SetValue(&id, &v);
    if (v.vt == VT_BSTR) SysFreeString(v.bstrVal);
    if (FAILED(hr) || !commit) return hr;
    VARIANT reason;
    VariantInit(&reason);
    hr = config->CommitChanges(&reason);
    if (reason_text && reason.vt == VT_BSTR && reason.bstrVal) *reason_text = reason.bstrVal;
    VariantClear(&reason);
    return hr;
  }
  static VARIANT Int(int v) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_INT;
    r.intVal = v;
    return r;
  }
  static VARIANT U64(unsigned long long v) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_UI8;
    r.ullVal = v;
    return r;
  }
  static VARIANT Uint(unsigned v) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_UINT;
    r.uintVal = v;
    return r;
  }
  long long Get(const GUID& id) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(config->GetValue(&id, &v), S_OK);
    EXPECT_TRUE(SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I8)));
    return v.llVal;
  }
  std::string CurFile() {
    LPOLESTR name = nullptr;
    EXPECT_EQ(files->GetCurFile(&name, nullptr), S_OK);
    std::string s = name ? win32::to_utf8(name) : "";
    CoTaskMemFree(name);
    return s;
  }

  // A graph: raw source with these frames -> sink.
  void Build(std::vector<dshow_test::RawFrame> frames) {
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.put_void()),
              S_OK);
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaControl, &control)));
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaEvent, &events)));
    HRESULT hr = S_OK;
    CMediaType mt(&MEDIATYPE_Stream);
    source = new dshow_test::RawSourceFilter(mt, std::move(frames), &hr);
    source_ref.reset();
    source_ref = ComPtr<IBaseFilter>(static_cast<IBaseFilter*>(source));
    ASSERT_EQ(graph->AddFilter(source, u"source"), S_OK);
    ASSERT_EQ(graph->AddFilter(sink.get(), u"sink"), S_OK);
    auto out = ComPtr<IPin>::Attach(dshow_test::FirstPin(source, PINDIR_OUTPUT));
    auto in = ComPtr<IPin>::Attach(dshow_test::FirstPin(sink.get(), PINDIR_INPUT));
    ASSERT_EQ(graph->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
    ComPtr<IMediaFilter> mf;
    EXPECT_TRUE(SUCCEEDED(graph.As(IID_IMediaFilter, &mf)));
    mf->SetSyncSource(nullptr);
  }
  // Runs to completion; the events seen.
  std::vector<LONG> RunToEnd() {
    std::vector<LONG> seen;
    EXPECT_TRUE(SUCCEEDED(control->Run()));
    LONG code = 0;
    events->WaitForCompletion(120000, &code);
    LONG c;
    LONG_PTR a, b;
    while (events->GetEvent(&c, &a, &b, 0) == S_OK) {
      seen.push_back(c);
      events->FreeEventParams(c, a, b);
    }
    control->Stop();
    return seen;
  }
  static std::vector<dshow_test::RawFrame> Chunks(const std::vector<uint8_t>& d, size_t n) {
    std::vector<dshow_test::RawFrame> v;
    for (size_t off = 0; off < d.size(); off += n) {
      dshow_test::RawFrame f;
      f.data.assign(d.begin() + off, d.begin() + std::min(d.size(), off + n));
      f.start = static_cast<REFERENCE_TIME>(off);
      f.stop = f.start + 1;
      v.push_back(std::move(f));
    }
    return v;
  }

  std::string dir;
  ComPtr<IBaseFilter> sink;
  ComPtr<IModuleConfig> config;
  ComPtr<IFileSinkFilter> files;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  dshow_test::RawSourceFilter* source = nullptr;
  ComPtr<IBaseFilter> source_ref;
};

TEST_F(IndexSink, ParametersInOrderWithTheirNamesAndDefaults) {
  struct P {
    const GUID* id;
    const char* name;
    long long value;
    bool read_only;
    bool visible;
  } table[] = {
      {&SINK_FileName, "File Name", 0, false, false},
      {&SINK_IndexExtension, "Index File Extension", 0, false, false},
      {&SINK_Output, "Output", 1, false, true},
      {&SINK_CropMode, "Crop Mode", 0, false, true},
      {&SINK_CropSize, "Crop Size", 1024, false, true},
      {&SINK_IndexFile, "Index file (MPEG-2 VES/PS/TS only)", 0, false, true},
      {&SINK_StreamType, "Stream Type", 0, false, true},
      {&SINK_StreamId, "Stream ID", 224, false, true},
      {&SINK_StreamPid, "Stream PID", 101, false, true},
      {&SINK_MaxFiles, "Stream ID", 0, false, false},
      {&SINK_StartTime, "Start time (msec)", 0, false, true},
      {&SINK_FileFrames, "File frames", 0, true, true},
      {&SINK_TotalFrames, "Total frames", 0, true, true},
      {&SINK_FileBytes, "File bytes", 0, true, true},
      {&SINK_TotalBytes, "Total bytes", 0, true, true},
      {&SINK_FileTime, "File time", 0, true, true},
      {&SINK_TotalTime, "Total time", 0, true, true},
  };
  LONG count = 0;
  ASSERT_TRUE(SUCCEEDED(config->EnumParamIDs(&count, nullptr)));
  ASSERT_EQ(count, 17);
  std::vector<GUID> ids(17);
  config->EnumParamIDs(&count, ids.data());
  for (int i = 0; i < 17; ++i) {
    const P& p = table[i];
    EXPECT_TRUE(ids[i] == *p.id) << i;
    ComPtr<IParamConfig> pc;
    ASSERT_EQ(config->GetParamConfig(p.id, pc.put()), S_OK);
    BSTR name = nullptr;
    pc->GetName(&name);
    EXPECT_EQ(win32::to_utf8(name), p.name);
    SysFreeString(name);
    BOOL ro = FALSE, vis = FALSE;
    pc->GetReadOnly(&ro);
    pc->GetVisible(&vis);
    EXPECT_EQ(ro != FALSE, p.read_only) << p.name;
    EXPECT_EQ(vis != FALSE, p.visible) << p.name;
    if (i >= 2) {
      EXPECT_EQ(Get(*p.id), p.value) << p.name;
    }
  }
  EXPECT_EQ(CurFile(), "dump.mpg");
  ComPtr<ISpecifyPropertyPages> pages;
  EXPECT_TRUE(SUCCEEDED(sink.As(IID_ISpecifyPropertyPages, &pages)));
  CAUUID u{};
  ASSERT_EQ(pages->GetPages(&u), S_OK);
  ASSERT_EQ(u.cElems, 2u);
  EXPECT_TRUE(u.pElems[0] == CLSID_IndexSinkAboutPage);
  EXPECT_TRUE(u.pElems[1] == CLSID_IndexSinkPropPage);
  CoTaskMemFree(u.pElems);
}

TEST_F(IndexSink, SettingsRules) {
  // An index cannot go with appending or unbuffered output, whichever is set last.
  ASSERT_EQ(Set(SINK_IndexFile, Int(1)), S_OK);
  ASSERT_EQ(Set(SINK_Output, Int(3)), S_OK);
  EXPECT_EQ(Get(SINK_IndexFile), 0);
  ASSERT_EQ(Set(SINK_Output, Int(2)), S_OK);
  ASSERT_EQ(Set(SINK_IndexFile, Int(2)), S_OK);
  EXPECT_EQ(Get(SINK_IndexFile), 0);
  // Crop Size 0 is refused whenever splitting is on, in one commit with Crop Mode or alone.
  ASSERT_EQ(Set(SINK_Output, Int(1)), S_OK);
  std::u16string reason;
  ASSERT_EQ(Set(SINK_CropSize, U64(0), false), S_OK);
  EXPECT_EQ(Set(SINK_CropMode, Int(1), true, &reason), E_FAIL);
  EXPECT_EQ(win32::to_utf8(reason.c_str()), "The cropping size should be greater then 0");
  EXPECT_EQ(Get(SINK_CropMode), 0);
  config->RevertChanges();
  ASSERT_EQ(Set(SINK_CropSize, U64(10), false), S_OK);
  ASSERT_EQ(Set(SINK_CropMode, Int(2)), S_OK);
  reason.clear();
  EXPECT_EQ(Set(SINK_CropSize, U64(0), true, &reason), E_FAIL);
  EXPECT_EQ(win32::to_utf8(reason.c_str()), "The cropping size should be greater then 0");
  EXPECT_EQ(Get(SINK_CropSize), 10);
  config->RevertChanges();
  ASSERT_EQ(Set(SINK_CropMode, Int(0)), S_OK);
  EXPECT_EQ(Set(SINK_CropSize, U64(0)), S_OK);  // no split: any size
  // A stream type that does not exist is ignored; the enumeration refuses it as a value.
  ASSERT_EQ(Set(SINK_StreamType, Int(2)), S_OK);
  EXPECT_TRUE(FAILED(Set(SINK_StreamType, Int(5))));
  EXPECT_EQ(Get(SINK_StreamType), 2);
  // Statistics cannot be written.
  VARIANT five = U64(5);
  EXPECT_TRUE(FAILED(config->SetValue(&SINK_TotalBytes, &five)));
}

TEST_F(IndexSink, StreamIdAndFileLimitAreStoredApart) {
  ASSERT_EQ(Set(SINK_StreamId, Uint(0xC0), false), S_OK);
  ASSERT_EQ(Set(SINK_MaxFiles, Uint(3), false), S_OK);
  ASSERT_EQ(config->CommitChanges(nullptr), S_OK);
  const std::u16string key = u"Software\\Veltrane\\Veltrane Sink Filter\\sink_filter_test";
  ASSERT_EQ(config->SaveToRegistry(HKEY_CURRENT_USER, key.c_str(), TRUE), S_OK);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
  DWORD v = 0, n = sizeof v, type = 0;
  ASSERT_EQ(RegQueryValueExW(h, u"Stream ID", nullptr, &type, reinterpret_cast<BYTE*>(&v), &n),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 0xC0u);
  n = sizeof v;
  ASSERT_EQ(RegQueryValueExW(h, u"Maximum files", nullptr, &type, reinterpret_cast<BYTE*>(&v), &n),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 3u);
  RegCloseKey(h);
  // A new instance of the sink in this program reads the stream id back; the file limit starts at 0.
  sink.reset();
  config.reset();
  files.reset();
  ASSERT_EQ(
      CoCreateInstance(CLSID_IndexSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, sink.put_void()),
      S_OK);
  EXPECT_TRUE(SUCCEEDED(sink.As(IID_IModuleConfig, &config)));
  EXPECT_TRUE(SUCCEEDED(sink.As(IID_IFileSinkFilter, &files)));
  EXPECT_EQ(Get(SINK_StreamId), 0xC0);
  EXPECT_EQ(Get(SINK_MaxFiles), 0);
  ASSERT_EQ(config->LoadFromRegistry(HKEY_CURRENT_USER, key.c_str(), TRUE), S_OK);
  EXPECT_EQ(Get(SINK_StreamId), 0xC0);
  EXPECT_EQ(Get(SINK_MaxFiles), 3);
}

TEST_F(IndexSink, FileNamesAndTheirProbe) {
  // A folder that does not exist: the system's error, File Name empty.
  const HRESULT hr = files->SetFileName(win32::to_utf16((dir + "/missing/a.mpg").c_str()).c_str(), nullptr);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_WIN32);
  EXPECT_EQ(CurFile(), "");
  // Names over 260 characters fail as such, not as success.
  const std::u16string longname(300, u'n');
  EXPECT_EQ(files->SetFileName(longname.c_str(), nullptr), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
  // The probe never touches an existing "~tmp" file of that name.
  WriteFile(dir + "/a.mpg~tmp", {1, 2, 3});
  ASSERT_EQ(files->SetFileName(win32::to_utf16((dir + "/a.mpg").c_str()).c_str(), nullptr), S_OK);
  EXPECT_EQ(ReadFile(dir + "/a.mpg~tmp"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(CurFile(), dir + "/a.mpg");
  // An empty name keeps the name and sinks to null.
  ASSERT_EQ(files->SetFileName(u"", nullptr), S_OK);
  EXPECT_EQ(CurFile(), dir + "/a.mpg");
  EXPECT_EQ(Get(SINK_Output), 0);
  DIR* d = opendir(dir.c_str());
  int entries = 0;
  while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 1);  // no probe file left behind
}

// The descriptor flags of the open file named `path` in this process, or -1.
long OpenFlags(const std::string& path) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  long flags = -1;
  while (dirent* e = readdir(d)) {
    char link[4096];
    const std::string fd = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(fd.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    if (path != link) continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    std::string key;
    while (info >> key) {
      if (key == "flags:") {
        info >> std::oct >> flags;
        break;
      }
    }
  }
  closedir(d);
  return flags;
}

TEST_F(IndexSink, UnbufferedOutputIsOpenedWithoutTheCacheAndKeepsEveryByte) {
  const auto data = Pattern(300000);
  const std::string out = dir + "/u.mpg";
  ASSERT_EQ(files->SetFileName(win32::to_utf16(out.c_str()).c_str(), nullptr), S_OK);
  ASSERT_EQ(Set(SINK_Output, Int(3)), S_OK);
  Build(Chunks(data, 7001));
  // Paused: the file is open, with O_DIRECT.
  ASSERT_TRUE(SUCCEEDED(control->Pause()));
  const long flags = OpenFlags(out);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & O_DIRECT, 0) << std::oct << flags;
  control->Stop();
  const auto seen = RunToEnd();
  EXPECT_NE(std::find(seen.begin(), seen.end(), EC_COMPLETE), seen.end());
  EXPECT_EQ(ReadFile(out), data);
  EXPECT_EQ(Get(SINK_FileBytes), FileSize(out));
}

// Stopping while the source delivers: the stop and a sample being received take the filter's
// two locks, and must take them in one order or the graph and the streaming thread wait forever.
TEST_F(IndexSink, StopWhileSamplesArriveNeverHangs) {
  ASSERT_EQ(files->SetFileName(win32::to_utf16((dir + "/busy.mpg").c_str()).c_str(), nullptr), S_OK);
  Build(Chunks(Pattern(8 << 20), 4096));
  auto stops = std::async(std::launch::async, [&] {
    for (int i = 0; i < 40; ++i) {
      if (FAILED(control->Pause())) return false;
      suite_test::vary_timing(std::chrono::microseconds(200 * (i % 5)));
      if (FAILED(control->Stop())) return false;
    }
    return true;
  });
  if (stops.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "pause and stop hung while samples arrived\n");
    std::abort();  // the deadlocked threads cannot be unwound
  }
  EXPECT_TRUE(stops.get());
}

TEST_F(IndexSink, WriteFailureAbortsTheRun) {
  if (access("/dev/full", W_OK) != 0 || !files) GTEST_SKIP() << "no /dev/full";
  if (FAILED(files->SetFileName(u"/dev/full", nullptr))) GTEST_SKIP() << "/dev is not writable here";
  Build(Chunks(Pattern(100000), 4096));
  const auto seen = RunToEnd();
  EXPECT_NE(std::find(seen.begin(), seen.end(), EC_ERRORABORT), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), EC_COMPLETE), seen.end());
  EXPECT_EQ(Get(SINK_TotalBytes), 0);
}

TEST_F(IndexSink, OpenFailureAtStartFailsTheRun) {
  const std::string out = dir + "/ro/a.mpg";
  ASSERT_EQ(mkdir((dir + "/ro").c_str(), 0755), 0);
  ASSERT_EQ(files->SetFileName(win32::to_utf16(out.c_str()).c_str(), nullptr), S_OK);
  ASSERT_EQ(rmdir((dir + "/ro").c_str()), 0);  // the folder goes away before the run
  Build(Chunks(Pattern(1000), 100));
  EXPECT_TRUE(FAILED(control->Pause()));
  control->Stop();
}

TEST_F(IndexSink, MissingNamesAndIndexFilesFailTheStart) {
  // A File Name emptied by a failed probe: the start fails with the system's code for a bad name.
  EXPECT_TRUE(FAILED(files->SetFileName(win32::to_utf16((dir + "/missing/a.mpg").c_str()).c_str(), nullptr)));
  Build(Chunks(Pattern(1000), 100));
  EXPECT_EQ(control->Pause(), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  control->Stop();
}

TEST_F(IndexSink, IndexFileThatCannotBeMadeFailsTheStart) {
  ASSERT_EQ(files->SetFileName(win32::to_utf16((dir + "/a.mpg").c_str()).c_str(), nullptr), S_OK);
  VARIANT ext;
  VariantInit(&ext);
  ext.vt = VT_BSTR;
  ext.bstrVal = SysAllocString(u"no/such/folder");
  ASSERT_EQ(Set(SINK_IndexExtension, ext), S_OK);
  ASSERT_EQ(Set(SINK_IndexFile, Int(1)), S_OK);
  Build(Chunks(Pattern(1000), 100));
  const HRESULT hr = control->Pause();
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_WIN32);
  control->Stop();
}

TEST_F(IndexSink, ShortStreamWithAnIndexIsWrittenWithoutOne) {
  // Under 1 MiB the index check never runs: at the end the media is written whole, no index stays,
  // and the index mode reads 1 again.
  const auto data = Pattern(200000);
  const std::string out = dir + "/s.mpg";
  ASSERT_EQ(files->SetFileName(win32::to_utf16(out.c_str()).c_str(), nullptr), S_OK);
  ASSERT_EQ(Set(SINK_IndexFile, Int(2)), S_OK);
  Build(Chunks(data, 5000));
  RunToEnd();
  EXPECT_EQ(ReadFile(out), data);
  EXPECT_FALSE(Exists(dir + "/s.index"));
  EXPECT_EQ(Get(SINK_IndexFile), 1);
}

// An MPEG-2 elementary stream of field pictures made bit by bit: 29.97 Hz, GOPs of 6 frames, each
// frame a top field and a bottom field with one temporal reference, I/P for the first frame of a
// GOP and P/P for the others; each field is followed by a slice of filler bytes.
std::vector<uint8_t> FieldPictureStream(int frames, std::vector<int64_t>* frame_starts) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64);
  auto put = [&](const std::function<void(SPL::BitstreamWriter&)>& f) {
    std::fill(buf.begin(), buf.end(), 0);
    SPL::BitstreamWriter w(buf.data(), static_cast<int32_t>(buf.size()));
    f(w);
    out.insert(out.end(), buf.begin(), buf.begin() + w.GetBytePosition());
  };
  for (int k = 0; k < frames; ++k) {
    if (k % 6 == 0) {
      frame_starts->push_back(static_cast<int64_t>(out.size()));
      if (k == 0)
        put([](SPL::BitstreamWriter& w) {
          w.PutBits(0x1B3, 32);
          w.PutBits(720, 12);
          w.PutBits(480, 12);
          w.PutBits(2, 4);       // 4:3
          w.PutBits(4, 4);       // 29.97
          w.PutBits(20000, 18);  // bit rate
          w.PutBits(1, 1);       // marker
          w.PutBits(112, 10);    // vbv buffer
          w.PutBits(0, 3);       // constrained, no matrices
          w.PutBits(0x1B5, 32);  // sequence extension
          w.PutBits(1, 4);
          w.PutBits(0x48, 8);  // main profile, main level
          w.PutBits(0, 1);     // interlaced sequence
          w.PutBits(1, 2);     // 4:2:0
          w.PutBits(0, 4);
          w.PutBits(0, 12);
          w.PutBits(1, 1);
          w.PutBits(0, 8);
          w.PutBits(0, 1);
          w.PutBits(0, 7);
          w.PutBits(0, 8);  // byte alignment
        });
      put([k](SPL::BitstreamWriter& w) {
        w.PutBits(0x1B8, 32);  // group of pictures
        w.PutBits(0, 1);
        w.PutBits(0, 5);
        w.PutBits(0, 6);
        w.PutBits(1, 1);
        w.PutBits(k / 30, 6);
        w.PutBits(k % 30, 6);
        w.PutBits(1, 1);  // closed
        w.PutBits(0, 1);
        w.PutBits(0, 5);
      });
    } else {
      frame_starts->push_back(static_cast<int64_t>(out.size()));
    }
    for (int field = 0; field < 2; ++field) {
      const int type = (k % 6 == 0 && field == 0) ? 1 : 2;
      put([&](SPL::BitstreamWriter& w) {
        w.PutBits(0x100, 32);  // picture header
        w.PutBits(k % 6, 10);
        w.PutBits(type, 3);
        w.PutBits(0xFFFF, 16);
        if (type == 2) w.PutBits(0x7, 4);  // full_pel_forward_vector, forward_f_code
        w.PutBits(0, type == 2 ? 7 : 3);   // extra_bit_picture and alignment
        w.PutBits(0x1B5, 32);              // picture coding extension
        w.PutBits(8, 4);
        w.PutBits(type == 2 ? 0x1 : 0xF, 4);
        w.PutBits(type == 2 ? 0x1 : 0xF, 4);
        w.PutBits(0xF, 4);
        w.PutBits(0xF, 4);
        w.PutBits(0, 2);                   // intra_dc_precision
        w.PutBits(field == 0 ? 1 : 2, 2);  // top field, then bottom field
        w.PutBits(0, 1);                   // top_field_first is 0 in field pictures
        w.PutBits(0, 5);
        w.PutBits(0, 1);  // repeat_first_field
        w.PutBits(0, 1);
        w.PutBits(0, 1);  // progressive_frame
        w.PutBits(0, 1);
        w.PutBits(0, 6);  // alignment
      });
      out.insert(out.end(), {0, 0, 1, 1});
      out.insert(out.end(), 5000, 0xA5);
    }
  }
  out.insert(out.end(), {0, 0, 1, 0xB7});
  return out;
}

TEST_F(IndexSink, FieldPicturesGiveOneRecordPerFrame) {
  std::vector<int64_t> starts;
  const auto data = FieldPictureStream(120, &starts);
  ASSERT_GT(data.size(), 1100000u);
  const std::string out = dir + "/f.m2v";
  ASSERT_EQ(files->SetFileName(win32::to_utf16(out.c_str()).c_str(), nullptr), S_OK);
  ASSERT_EQ(Set(SINK_IndexFile, Int(1)), S_OK);
  Build(Chunks(data, 9000));
  RunToEnd();
  EXPECT_EQ(ReadFile(out), data);
  const IndexFile idx = ReadIndex(dir + "/f.index");
  ASSERT_TRUE(idx.ok);
  ASSERT_EQ(idx.records.size(), 120u);
  EXPECT_EQ(std::string(idx.info.types), "IP");
  for (size_t i = 0; i < idx.records.size(); ++i) {
    const auto& r = idx.records[i];
    EXPECT_EQ(r.number, i);
    EXPECT_EQ(r.type[0], i % 6 == 0 ? 'I' : 'P') << i;
    EXPECT_EQ(r.offset, starts[i]) << i;
    EXPECT_EQ(r.time, static_cast<int64_t>(i) * 333667) << i;  // one frame each, not one per field
  }
}

// MPEG-2 video whose pictures are all P pictures: no group of pictures ever ends.
std::vector<uint8_t> NoIntraStream(size_t bytes) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64);
  auto put = [&](const std::function<void(SPL::BitstreamWriter&)>& f) {
    std::fill(buf.begin(), buf.end(), 0);
    SPL::BitstreamWriter w(buf.data(), static_cast<int32_t>(buf.size()));
    f(w);
    out.insert(out.end(), buf.begin(), buf.begin() + w.GetBytePosition());
  };
  put([](SPL::BitstreamWriter& w) {
    w.PutBits(0x1B3, 32);
    w.PutBits(720, 12);
    w.PutBits(576, 12);
    w.PutBits(2, 4);
    w.PutBits(3, 4);  // 25 Hz
    w.PutBits(20000, 18);
    w.PutBits(1, 1);
    w.PutBits(112, 10);
    w.PutBits(0, 3);
  });
  for (int k = 0; out.size() < bytes; ++k) {
    put([k](SPL::BitstreamWriter& w) {
      w.PutBits(0x100, 32);
      w.PutBits(k % 1024, 10);
      w.PutBits(2, 3);
      w.PutBits(0xFFFF, 16);
      w.PutBits(0x7, 4);
      w.PutBits(0, 7);
    });
    out.insert(out.end(), {0, 0, 1, 1});
    out.insert(out.end(), 60000, 0x5A);
  }
  return out;
}

TEST_F(IndexSink, MediaWithoutIntraPicturesIsWrittenOutAndTheIndexGivenUp) {
  // Held media is bounded: past it everything is written and the run goes on without an index.
  const auto data = NoIntraStream(66u << 20);
  const std::string out = dir + "/p.m2v";
  ASSERT_EQ(files->SetFileName(win32::to_utf16(out.c_str()).c_str(), nullptr), S_OK);
  ASSERT_EQ(Set(SINK_IndexFile, Int(1)), S_OK);
  Build(Chunks(data, 2 << 20));
  const auto seen = RunToEnd();
  EXPECT_NE(std::find(seen.begin(), seen.end(), EC_COMPLETE), seen.end());
  EXPECT_TRUE(ReadFile(out) == data);
  EXPECT_EQ(Get(SINK_TotalBytes), static_cast<long long>(data.size()));
  EXPECT_EQ(Get(SINK_IndexFile), 1);  // off for that run only
  // The records of the pictures seen before (one group per 1024 temporal references) stay.
  const IndexFile idx = ReadIndex(dir + "/p.index");
  ASSERT_TRUE(idx.ok);
  EXPECT_EQ(idx.info.count, idx.records.size());
}

}  // namespace
