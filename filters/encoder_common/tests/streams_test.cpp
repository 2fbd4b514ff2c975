// Deliver buffer, multi-pass side-file stream, its private folder and the engine host callbacks.
#include <gtest/gtest.h>
#include <suite_test/test_env.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder_streams.h"
#include "engine_callbacks.h"

namespace {

// What one Deliver call passed on. It is copied during the call, because finish deletes the
// context that holds the side records right afterwards.
struct Delivered {
  std::vector<uint8_t> bytes;
  FrameInfo info{};
  picture_stats_info stats{};
  bool had_unit = false;
  // Stays 0 when the call brought no unit record.
  int16_t picture_type = 0;
  bool null_buffer = false;
};

// A deliverer that hands out buffers of a chosen size, can be told to fail, and keeps a record of
// every Deliver call for the tests to check.
class FakeDeliver : public IBufferDeliver {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT GetBuffer(uint8_t** data, uint32_t* size) override {
    ++get_calls;
    if (fail_get) return E_POINTER;
    // When the outer vector grows, the inner ones are moved and keep their memory, so a pointer
    // handed to the stream earlier still holds.
    buffers.emplace_back(buffer_size, 0xEE);
    *data = buffers.back().data();
    *size = buffer_size;
    return S_OK;
  }
  HRESULT Deliver(uint8_t* data, int32_t length, const FrameInfo* fi, const picture_stats_info* stats,
                  const void* unit) override {
    Delivered d;
    d.null_buffer = data == nullptr;
    if (data && length > 0) d.bytes.assign(data, data + length);
    if (fi) d.info = *fi;
    if (stats) d.stats = *stats;
    d.had_unit = unit != nullptr;
    // Reads two bytes at offset 4, where access_unit_info has its picture type. The same offset is
    // used for the raw picture-start record, so both can be compared through one field.
    if (unit) std::memcpy(&d.picture_type, static_cast<const uint8_t*>(unit) + 4, 2);
    calls.push_back(d);
    return S_OK;
  }
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<Delivered> calls;
  uint32_t buffer_size = 64;
  bool fail_get = false;
  int get_calls = 0;
};

// Sends a unit in pieces no larger than the block size, which is read once at the start. On a new
// stream with block size 16, 40 bytes would go as 16, 16 and 8. A failed ASSERT leaves only this
// helper and not the calling test.
void Write(BufferStream* bs, const std::vector<uint8_t>& unit) {
  const uint32_t block = bs->block_size(bs);
  size_t off = 0;
  while (off < unit.size()) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, unit.size() - off));
    uint8_t* p = bs->reserve(bs, n);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, unit.data() + off, n);
    EXPECT_EQ(bs->commit(bs, n), n);
    off += n;
  }
}

access_unit_info Unit(int16_t type) {
  access_unit_info u{};
  u.picture_type = type;
  return u;
}

// Follows one unit from the first reserve to delivery, then a second one and the close, and checks
// at each step what the deliverer has seen.
TEST(AvcFilterDeliverBuffer, UnitInStepsBecomesOneSampleWithSideRecords) {
  FakeDeliver d;
  BufferStream* bs = DeliverBufferStream_Create(&d, 16, 0, nullptr);
  ASSERT_NE(bs, nullptr);
  EXPECT_EQ(bs->block_size(bs), 16u);  // before the first sample: the size given at creation
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bs->data[i], 0u);
  std::vector<uint8_t> unit(40);
  for (size_t i = 0; i < unit.size(); ++i) unit[i] = uint8_t(i);
  // Ids the buffer does not handle change nothing.
  uint8_t seq[24]{};
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_SEQUENCE_START, seq, 24), 0);
  // This first reserve is what fetches the sample; creating the stream did not ask for one.
  uint8_t* p = bs->reserve(bs, 10);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, unit.data(), 10);
  bs->commit(bs, 10);
  EXPECT_EQ(bs->block_size(bs), 64u);  // now the sample's size
  // 64 bytes in the sample less the 10 committed.
  EXPECT_EQ(bs->available(bs), 54u);
  // Points just behind the first 10 bytes of the same sample, which is why the unit arrives in one
  // piece and only one buffer was requested.
  p = bs->reserve(bs, 30);
  std::memcpy(p, unit.data() + 10, 30);
  bs->commit(bs, 30);
  picture_stats_info stats{};
  stats.frames_encoded = 7;
  FrameInfo fi{1000, 2000, 0x19, 0};
  bs->control(bs, 0, STREAM_CTRL_PICTURE_STATS, &stats, sizeof(stats));
  bs->control(bs, 0, STREAM_CTRL_UNIT_TIMES, &fi, 24);
  // Side records are only kept; nothing goes out before the unit is complete.
  EXPECT_TRUE(d.calls.empty());
  access_unit_info u = Unit(3);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_UNIT_COMPLETE, &u, sizeof(u)), 0);
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].bytes, unit);
  EXPECT_EQ(d.calls[0].info.start, 1000);
  EXPECT_EQ(d.calls[0].info.flags, 0x19u);
  EXPECT_EQ(d.calls[0].stats.frames_encoded, 7);
  // In the default mode the payload of the unit-complete call itself is handed on as the unit
  // record.
  EXPECT_EQ(d.calls[0].picture_type, 3);
  EXPECT_EQ(d.get_calls, 1);
  // A second unit takes a new sample.
  Write(bs, {1, 2, 3});
  bs->control(bs, 0, STREAM_CTRL_UNIT_COMPLETE, &u, sizeof(u));
  // The first delivery cleared the buffer pointer, so the reserve for this unit had to ask again.
  EXPECT_EQ(d.get_calls, 2);
  ASSERT_EQ(d.calls.size(), 2u);
  EXPECT_EQ(d.calls[1].bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(d.calls[1].info.start, 1000);  // side records keep their values
  BufferStream_Close(&bs, 1);
  EXPECT_EQ(bs, nullptr);
  // finish with nothing pending still calls Deliver, with no buffer and no unit record.
  ASSERT_EQ(d.calls.size(), 3u);
  EXPECT_TRUE(d.calls[2].null_buffer);
  EXPECT_FALSE(d.calls[2].had_unit);
}

// The unit-complete control needs committed bytes, while finish delivers whatever state it finds.
TEST(AvcFilterDeliverBuffer, CompleteWithoutBytesDeliversNothing) {
  FakeDeliver d;
  BufferStream* bs = DeliverBufferStream_Create(&d, 16, 0, nullptr);
  access_unit_info u = Unit(1);
  bs->control(bs, 0, STREAM_CTRL_UNIT_COMPLETE, &u, sizeof(u));
  EXPECT_TRUE(d.calls.empty());
  // A reserved but uncommitted sample is not delivered either.
  ASSERT_NE(bs->reserve(bs, 4), nullptr);
  bs->control(bs, 0, STREAM_CTRL_UNIT_COMPLETE, &u, sizeof(u));
  EXPECT_TRUE(d.calls.empty());
  // No finish has run, so the context is still there and release finishes by itself.
  bs->release(bs);  // release finishes: one Deliver with the held sample and no bytes
  EXPECT_EQ(d.calls.size(), 1u);
}

TEST(AvcFilterDeliverBuffer, NoSampleOrUnitTooLargeGivesNullReserve) {
  FakeDeliver d;
  d.fail_get = true;
  BufferStream* bs = DeliverBufferStream_Create(&d, 16, 0, nullptr);
  // A failed request leaves no buffer behind, so the next reserve simply tries again and succeeds
  // once the deliverer does.
  EXPECT_EQ(bs->reserve(bs, 4), nullptr);
  d.fail_get = false;
  EXPECT_NE(bs->reserve(bs, 64), nullptr);
  bs->commit(bs, 60);
  // Only 4 of the 64 bytes are left. The refusal does not discard the 60 already committed.
  EXPECT_EQ(bs->reserve(bs, 5), nullptr);  // does not fit the rest of the sample
  EXPECT_EQ(bs->commit(bs, 5), 0u);        // nor can it be counted
  EXPECT_EQ(bs->transfer(bs, nullptr, 3), 0u);
  EXPECT_EQ(bs->split(bs), 0);
  BufferStream_Close(&bs, 0);
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].bytes.size(), 60u);  // finish hands on what was written
}

// In this mode the unit record comes from an earlier picture-start control, and the payload of the
// unit-complete call is ignored.
TEST(AvcFilterDeliverBuffer, PictureStartModeHandsTheKeptPictureStart) {
  FakeDeliver d;
  BufferStream* bs = DeliverBufferStream_Create(&d, 16, 0, nullptr, DELIVER_UNIT_PICTURE_START);
  uint32_t start[6] = {0, 2, 0, 0, 0, 0};  // picture type at byte 4 reads as the second word here
  bs->control(bs, 0, STREAM_CTRL_PICTURE_START, start, 24);
  Write(bs, {9});
  // Type 3 differs from the 2 in the kept record, so the check below can tell which of the two was
  // delivered.
  access_unit_info u = Unit(3);
  bs->control(bs, 0, STREAM_CTRL_UNIT_COMPLETE, &u, sizeof(u));
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_TRUE(d.calls[0].had_unit);
  EXPECT_EQ(d.calls[0].picture_type, 2);  // from the kept record, not the unit's own payload
  BufferStream_Close(&bs, 0);
  // Finish hands on the kept record as well in this mode; in the default mode it passes null.
  EXPECT_TRUE(d.calls[1].had_unit);
}

// ---- multi-pass side files ----

class AvcFilterMultipass : public ::testing::Test {
 protected:
  // Each test gets a folder of its own. The base is only the start of a name; the files themselves
  // carry a number behind it.
  void SetUp() override {
    dir_ = suite_test::make_temp_dir("avcmp");
    base_ = (std::filesystem::path(dir_) / "avc_stat_8243").string();
  }
  // Spells out the naming pattern once more instead of asking the stream, so a change of pattern
  // makes these tests fail.
  std::string Side(int i) { return base_ + ".md" + std::to_string(i); }
  std::string dir_, base_;
};

// Takes one side file through its whole life: write, close, read, rewind, delete, with the calls
// that each state refuses.
TEST_F(AvcFilterMultipass, FileOperations) {
  BufferStream* bs = MultipassFileStream_Create(base_.c_str());
  ASSERT_NE(bs, nullptr);
  // A multi-pass stream fills in only control, finish and release.
  EXPECT_EQ(bs->reserve, nullptr);
  EXPECT_EQ(bs->available, nullptr);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_OPEN_WRITE, nullptr, 0), 0);
  EXPECT_TRUE(std::filesystem::exists(Side(0)));
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_OPEN_WRITE, nullptr, 0), -1);  // open already
  std::vector<uint8_t> block(1234);
  // Each byte depends on its position, for example byte 100 is 700 modulo 256, or 188, so
  // misplaced data shows up in the comparison.
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_WRITE, block.data(), 1000), 0);  // still open after the refusal
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_WRITE, block.data() + 1000, 234), 0);
  // An empty block is refused even though the file is open.
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_WRITE, block.data(), 0), -1);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_DELETE, nullptr, 0), -1);  // open
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_CLOSE, nullptr, 0), 0);
  // Closing a slot that is already closed counts as success.
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_CLOSE, nullptr, 0), 0);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_WRITE, block.data(), 4), -1);  // not open

  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_OPEN_READ, nullptr, 0), 0);
  std::vector<uint8_t> got(1234);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_READ, got.data(), 100), 0);
  uint32_t size = 0;
  // Asked in the middle of reading: the stream seeks to the end for the answer and has to come
  // back to byte 100.
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_SIZE, &size, 4), 0);
  EXPECT_EQ(size, 1234u);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_SIZE, nullptr, 4), -1);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_READ, got.data() + 100, 1134), 0);  // continues where it was
  EXPECT_EQ(got, block);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_READ, got.data(), 1), -1);  // at the end
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_REWIND, nullptr, 0), 0);
  // Rewinding also clears the end-of-file state left by the failed read, so the whole file can be
  // read again.
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_READ, got.data(), 1234), 0);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_CLOSE, nullptr, 0), 0);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_DELETE, nullptr, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(Side(0)));
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_DELETE, nullptr, 0), 0);  // missing is fine
  // Opening for reading does not create the file that was just deleted.
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_OPEN_READ, nullptr, 0), -1);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_REWIND, nullptr, 0), -1);
  // Index 8 and unknown ids are refused.
  EXPECT_EQ(bs->control(bs, 8, STREAM_CTRL_MP_OPEN_WRITE, nullptr, 0), -1);
  EXPECT_EQ(bs->control(bs, 8, STREAM_CTRL_MP_DELETE_ON_CLOSE, nullptr, 0), -1);
  // Not a multi-pass id, so it would go to the inner stream; there is none, which gives -1.
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_UNIT_COMPLETE, nullptr, 0), -1);
  bs->release(bs);
}

// The first stream leaves its files behind and the second one, with the same base name, asks for
// their removal.
TEST_F(AvcFilterMultipass, DeleteOnCloseRemovesSideFilesAtRelease) {
  BufferStream* bs = MultipassFileStream_Create(base_.c_str());
  // First, middle and last index, so that closing has to go over all eight slots and not stop at
  // an empty one.
  for (uint32_t i : {0u, 3u, 7u}) ASSERT_EQ(bs->control(bs, i, STREAM_CTRL_MP_OPEN_WRITE, nullptr, 0), 0);
  bs->control(bs, 3, STREAM_CTRL_MP_CLOSE, nullptr, 0);
  bs->finish(bs, 1);  // closes, keeps the files without delete-on-close
  EXPECT_TRUE(std::filesystem::exists(Side(0)));
  EXPECT_TRUE(std::filesystem::exists(Side(7)));
  // Finish has already closed the slots; release finds them null and only frees the stream.
  bs->release(bs);
  EXPECT_TRUE(std::filesystem::exists(Side(3)));

  bs = MultipassFileStream_Create(base_.c_str());
  ASSERT_EQ(bs->control(bs, 1, STREAM_CTRL_MP_OPEN_WRITE, nullptr, 0), 0);
  // Sent with index 0 while file 1 is the open one: the request holds for the whole stream,
  // whatever the index.
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_DELETE_ON_CLOSE, nullptr, 0), 0);
  bs->release(bs);
  // Files 0, 3 and 7 came from the first stream. They go too, because removal works by name and
  // not by what this stream opened.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(std::filesystem::exists(Side(i))) << i;
}

// A link planted under a side file's name is replaced, never written through; reading refuses
// links and anything that is not a regular file.
TEST_F(AvcFilterMultipass, PlantedLinksAreNotFollowed) {
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "keep me"; }
  ASSERT_EQ(::symlink(victim.c_str(), Side(0).c_str()), 0);
  BufferStream* bs = MultipassFileStream_Create(base_.c_str());
  ASSERT_NE(bs, nullptr);
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_OPEN_READ, nullptr, 0), -1);  // a link
  // The link itself is unlinked first, then a new regular file is created under its name.
  ASSERT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_OPEN_WRITE, nullptr, 0), 0);
  uint8_t block[4] = {1, 2, 3, 4};
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_WRITE, block, 4), 0);
  // Closing also flushes the four bytes, which the size check below depends on.
  EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_CLOSE, nullptr, 0), 0);
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and could report a regular file
  // although the link was still there.
  ASSERT_EQ(::lstat(Side(0).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4);
  // A FIFO is refused at once instead of blocking the engine.
  ASSERT_EQ(::mkfifo(Side(1).c_str(), 0600), 0);
  // The non-blocking open returns although nobody writes to the FIFO, and the file type check then
  // refuses it.
  EXPECT_EQ(bs->control(bs, 1, STREAM_CTRL_MP_OPEN_READ, nullptr, 0), -1);
  // Deleting a link removes the link, not its target.
  ASSERT_EQ(::symlink(victim.c_str(), Side(2).c_str()), 0);
  EXPECT_EQ(bs->control(bs, 2, STREAM_CTRL_MP_DELETE, nullptr, 0), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(Side(2)));
  EXPECT_TRUE(std::filesystem::exists(victim));
  bs->release(bs);
}

// The private folder: made on first use below the temporary folder with mode 0700, a new name for
// every filter, and removed with its files (links removed, their targets kept).
TEST(SideFileFolderTest, PrivateFolderMadeAndRemoved) {
  const std::string tmp = suite_test::make_temp_dir("sidetmp");
  const char* old = std::getenv("TEMP");
  // Copied into a string, because changing the environment can invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("TEMP", tmp.c_str(), 1);
  std::string first, second;
  // Lies beside the private folders and not in them, so it has to survive their removal.
  const std::string outside = tmp + "/outside";
  { std::ofstream(outside) << "x"; }
  {
    // The same prefix twice, to show that the names still differ. No folder exists until Path is
    // called.
    SideFileFolder a("m4v_stat"), b("m4v_stat");
    EXPECT_FALSE(a.Exists());
    first = a.Path();
    second = b.Path();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(a.Path(), first);  // made once
    EXPECT_NE(first, second);
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // path begins with the temporary folder and the prefix.
    EXPECT_EQ(first.rfind(tmp + "/m4v_stat", 0), 0u) << first;
    struct stat st {};
    ASSERT_EQ(::lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    BufferStream* bs = MultipassFileStream_Create((first + "/stat").c_str());
    ASSERT_EQ(bs->control(bs, 0, STREAM_CTRL_MP_OPEN_WRITE, nullptr, 0), 0);
    // Released without delete-on-close, so the side file stays and Remove has to clear it before
    // the folder can go.
    bs->release(bs);
    ASSERT_EQ(::symlink(outside.c_str(), (first + "/link").c_str()), 0);
    a.Remove();
    EXPECT_FALSE(a.Exists());
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_NE(a.Path(), first);  // a new folder after removal
    // Path has made a new folder, so its name is kept for the check after the block.
    first = a.Path();
  }
  // Remove was not called for either of these two folders; the destructors at the end of the block
  // took them away.
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(second));
  // The old pointer is only compared with null here; the value comes from the copy. A variable
  // that was not set before is removed again and not left empty.
  if (old)
    ::setenv("TEMP", saved.c_str(), 1);
  else
    ::unsetenv("TEMP");
}

TEST(AvcFilterMultipassName, BaseNameLimits) {
  EXPECT_EQ(MultipassFileStream_Create(nullptr), nullptr);
  EXPECT_EQ(MultipassFileStream_Create(""), nullptr);
  // 256 characters would leave no place for the terminator in the 256-byte array; 255 just fit.
  // Creating the stream touches no file, so the length matters only there.
  EXPECT_EQ(MultipassFileStream_Create(std::string(256, 'a').c_str()), nullptr);
  BufferStream* bs = MultipassFileStream_Create(std::string(255, 'a').c_str());
  ASSERT_NE(bs, nullptr);
  bs->release(bs);
  char name[64];
  // The helper only formats text, so a path with backslashes passes through unchanged.
  MultipassSideFileName("C:\\Temp\\avc_stat_8243", 0, name, sizeof(name));
  EXPECT_STREQ(name, "C:\\Temp\\avc_stat_8243.md0");
}

TEST(AvcFilterCallbacks, LookupByExactName) {
  EXPECT_NE(LookupEngineCallback("malloc"), nullptr);
  EXPECT_NE(LookupEngineCallback("free"), nullptr);
  void* err = LookupEngineCallback("err_printf");
  void* prg = LookupEngineCallback("prg_printf");
  void* wrn = LookupEngineCallback("wrn_printf");
  ASSERT_NE(err, nullptr);
  ASSERT_NE(prg, nullptr);
  // Warnings and information share one printer, while the error and progress printers are
  // functions of their own.
  EXPECT_EQ(wrn, LookupEngineCallback("inf_printf"));
  EXPECT_NE(err, wrn);
  EXPECT_NE(prg, wrn);
  EXPECT_NE(err, prg);
  EXPECT_EQ(LookupEngineCallback("dbg_printf"), nullptr);
  // The comparison is exact: a capital letter or a trailing blank is enough to get null.
  EXPECT_EQ(LookupEngineCallback("Malloc"), nullptr);
  EXPECT_EQ(LookupEngineCallback("malloc "), nullptr);
  EXPECT_EQ(LookupEngineCallback(nullptr), nullptr);
  // Printers survive texts far beyond their buffer.
  auto msg = reinterpret_cast<int (*)(const char*, ...)>(wrn);
  std::string huge(1000, 'x');
  // 1000 characters are cut to 253 here, where the line end takes two; the progress printer has
  // room for 255 and the error printer for 254.
  msg("%s", huge.c_str());
  // The progress printer takes the value before the format, so it needs a cast of its own.
  reinterpret_cast<int (*)(int, const char*, ...)>(prg)(7, "%s", huge.c_str());
  reinterpret_cast<int (*)(const char*, ...)>(err)("%s", huge.c_str());
  auto m = reinterpret_cast<void* (*)(size_t)>(LookupEngineCallback("malloc"));
  auto f = reinterpret_cast<void (*)(void*)>(LookupEngineCallback("free"));
  // Memory from this pair has to be returned through the pair's own free function.
  void* p = m(100);
  ASSERT_NE(p, nullptr);
  f(p);
}

// The MPEG-4 filter's lookup answers the error printer only: the engine keeps its own defaults.
TEST(AvcFilterCallbacks, ErrorPrinterOnlyLookup) {
  // Both lookups return the same function, so errors look alike whichever one the engine was
  // given.
  EXPECT_EQ(LookupErrorPrinterCallback("err_printf"), LookupEngineCallback("err_printf"));
  for (const char* name : {"malloc", "free", "prg_printf", "wrn_printf", "inf_printf", "dbg_printf",
                           "err_printf ", "Err_printf"})
    EXPECT_EQ(LookupErrorPrinterCallback(name), nullptr) << name;
  EXPECT_EQ(LookupErrorPrinterCallback(nullptr), nullptr);
}

}  // namespace
