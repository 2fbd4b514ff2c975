// The disc copy worker: every file of a mapped disc copied byte for byte (".vob" files through the
// DVD source filter), with the folders it needs; short reads, a cancel and an empty source end
// without a partial file.
#include <dvd_source/dvd_source.h>
#include <gtest/gtest.h>

#include <com/factory.h>
#include <sandrel/disc_copy.h>
#include <sandrel_test/transfer_fixture.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace sandrel;

// A reader of `length` bytes whose reads are scripted: S_OK in full, else the given answer.
class ScriptedReader final : public IUnknown {
 public:
  ScriptedReader(LONGLONG length, int full_reads, HRESULT then, CopyJob* cancel_job = nullptr)
      : length_(length), full_reads_(full_reads), then_(then), cancel_job_(cancel_job) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IDvdSectorReader) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  virtual HRESULT STDMETHODCALLTYPE AddRange(LONG, LONG) { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ClearRanges() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE GetLength(LONGLONG* length) {
    *length = length_;
    return S_OK;
  }
  virtual HRESULT STDMETHODCALLTYPE SetPosition(LONG, LONG) { return S_OK; }
  virtual HRESULT STDMETHODCALLTYPE Read(BYTE* buffer, LONG count) {
    std::memset(buffer, 'v', static_cast<size_t>(count));
    if (reads_++ < full_reads_) return S_OK;
    if (cancel_job_) cancel_job_->cancel = 1;
    return then_;
  }

 private:
  std::atomic<ULONG> refs_{0};
  LONGLONG length_;
  int full_reads_, reads_ = 0;
  HRESULT then_;
  CopyJob* cancel_job_;
};

class DiscCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    std::string missing;
    ASSERT_TRUE(sandrel_test::RegisterTransferModules(&missing)) << missing;
    dir_ = suite_test::make_temp_dir("disccopy");
    source_ = dir_ + "/disc";
    mkdir(source_.c_str(), 0755);
    mkdir((source_ + "/VIDEO_TS").c_str(), 0755);
    mkdir((source_ + "/AUDIO_TS").c_str(), 0755);
    // A VOB of 600 sectors (two chunks through the filter) and a file one byte over a chunk.
    std::string vob;
    for (int i = 0; i < 600 * 2048; ++i) vob += static_cast<char>(i * 13 + i / 2048);
    std::ofstream(source_ + "/VIDEO_TS/VTS_01_1.VOB", std::ios::binary) << vob;
    std::ofstream(source_ + "/VIDEO_TS/VIDEO_TS.IFO", std::ios::binary) << std::string(1048577, 'i');
    target_ = dir_ + "/copy";
  }
  void TearDown() override { SetVobReaderFactory(nullptr); }
  HRESULT Copy(CopyJob* job) {
    InitCopyJob(job, win32::utf8_to_utf16(source_), win32::utf8_to_utf16(target_));
    CopyThreadProc(job);
    EXPECT_EQ(job->done, 1);
    return job->result;
  }
  bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  }
  std::string dir_, source_, target_;
};

TEST_F(DiscCopyTest, EveryFileIsCopiedWholeIntoFoldersItMakes) {
  auto job = std::make_unique<CopyJob>();
  ASSERT_EQ(Copy(job.get()), S_OK);
  for (const char* f : {"/VIDEO_TS/VTS_01_1.VOB", "/VIDEO_TS/VIDEO_TS.IFO"})
    EXPECT_EQ(suite_test::read_file(target_ + f), suite_test::read_file(source_ + f)) << f;
  EXPECT_TRUE(Exists(target_ + "/AUDIO_TS"));
  EXPECT_EQ(job->total_bytes, 600u * 2048 + 1048577);
  EXPECT_EQ(job->copied_bytes, job->total_bytes.load());
}

TEST_F(DiscCopyTest, DiscWithoutAudioFolderGetsOne) {
  rmdir((source_ + "/AUDIO_TS").c_str());
  auto job = std::make_unique<CopyJob>();
  ASSERT_EQ(Copy(job.get()), S_OK);
  EXPECT_TRUE(Exists(target_ + "/AUDIO_TS"));
  EXPECT_EQ(suite_test::read_file(target_ + "/VIDEO_TS/VIDEO_TS.IFO"), std::string(1048577, 'i'));
}

TEST_F(DiscCopyTest, FailedWriteEndsTheCopyWithoutPartialFile) {
  // Every write into the first file fails as on a full disk; the link is removed, not its target.
  mkdir(target_.c_str(), 0755);
  mkdir((target_ + "/VIDEO_TS").c_str(), 0755);
  ASSERT_EQ(symlink("/dev/full", (target_ + "/VIDEO_TS/VIDEO_TS.IFO").c_str()), 0);
  auto job = std::make_unique<CopyJob>();
  EXPECT_EQ(Copy(job.get()), E_FAIL);
  struct stat st {};
  EXPECT_NE(lstat((target_ + "/VIDEO_TS/VIDEO_TS.IFO").c_str(), &st), 0);
  EXPECT_FALSE(Exists(target_ + "/VIDEO_TS/VTS_01_1.VOB"));
  EXPECT_TRUE(Exists("/dev/full"));
}

TEST_F(DiscCopyTest, FailuresAndCancelsLeaveNoPartialFile) {
  struct Case {
    const char* name;
    int full_reads;
    HRESULT then;
    bool cancel_in_read;
    HRESULT result;
  } cases[] = {
      {"short read", 1, S_FALSE, false, E_FAIL},
      {"read error", 0, E_FAIL, false, E_FAIL},
      {"cancel during the file", 1, S_OK, true, S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    suite_test::run_command("rm -rf '" + target_ + "'");
    auto job = std::make_unique<CopyJob>();
    CopyJob* raw = job.get();
    SetVobReaderFactory([&c, raw](const CString&, IUnknown** reader) {
      *reader = new ScriptedReader(3 * 1048576, c.full_reads, c.then, c.cancel_in_read ? raw : nullptr);
      (*reader)->AddRef();
      return S_OK;
    });
    EXPECT_EQ(Copy(raw), c.result);
    EXPECT_FALSE(Exists(target_ + "/VIDEO_TS/VTS_01_1.VOB"));
  }
  // Nothing under the source root: nothing to copy is a failure too.
  suite_test::run_command("rm -rf '" + source_ + "'/*");
  auto job = std::make_unique<CopyJob>();
  EXPECT_EQ(Copy(job.get()), E_FAIL);
}

}  // namespace
