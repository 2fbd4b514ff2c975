/*
 * Tests the AVC settings module from three sides: through its loaded shared library, through the
 * key table and transfer function directly, and through outside programs (Python and a host tool).
 * Most cases fill a record from a seeded generator, save it to a temporary directory, then load or
 * parse the file and compare. The table's offsets drive both the filling and the comparing, so a
 * separate test pins some of them to fixed numbers.
 */
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include "avc_settings.h"
#include "config_common/cfg_file.h"
#include "suite_test/settings_module.h"
#include "suite_test/test_env.h"

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using suite_test::write_text;

struct Module : suite_test::SettingsModule<h264_settings> {
  Module() : SettingsModule(SUITE_MODULE_DIR "/avc_settings.so", "AVCConfigGetAPIExt") {}
  ~Module() {
    // The handle is null when the library did not open, and dlclose must not be given that.
    if (handle) dlclose(handle);
  }
};

// Bytes per element, not per key: an array key occupies count times this width.
size_t widthOf(const AvcKey& k) {
  return std::string(k.type) == "byte" ? 1 : std::string(k.type) == "dbl" ? 8 : 4;
}

// A record whose 125 keyed fields hold distinct values and whose other bytes are zero.
h264_settings patterned(unsigned seed) {
  h264_settings s;
  // Clearing first also zeroes padding and fields without a key, which lets the tests compare
  // whole records with memcmp.
  memset(&s, 0, sizeof s);
  // The standard fixes mt19937's sequence for a seed, so a failing seed can be repeated on another
  // machine.
  std::mt19937 rng(seed);
  unsigned char* base = reinterpret_cast<unsigned char*>(&s);
  for (const AvcKey& k : kAvcKeys) {
    for (int i = 0; i < k.count; ++i) {
      unsigned char* at = base + k.offset + i * widthOf(k);
      std::string t = k.type;
      if (t == "byte") {
        *at = static_cast<unsigned char>(rng());
      } else if (t == "dbl") {
        // Yields 0 to 99.999 in steps of 0.001. The loader snaps some frame rates: a generated
        // 29.975 would come back as 30000/1001 and fail a byte comparison, so check a new seed for
        // that.
        double d = static_cast<double>(rng() % 100000) / 1000;
        memcpy(at, &d, 8);
      } else {
        int32_t v = static_cast<int32_t>(rng());
        memcpy(at, &v, 4);
      }
    }
  }
  return s;
}

}  // namespace

TEST(settings_avc, ExportAndInformation) {
  Module m;
  ASSERT_NE(m.get, nullptr);
  auto info = reinterpret_cast<int (*)(int, void*)>(m.get(1));
  ASSERT_NE(info, nullptr);
  char buf[128] = {};
  EXPECT_EQ(info(1, buf), 0);
  // The module passes only the part from "AVC/H.264" on; configModuleInfo puts the leading word
  // before it.
  EXPECT_STREQ(buf, "Veltrane AVC/H.264 Encoder Configuration Module");
  // Ids that the export's switch does not list give null.
  EXPECT_EQ(m.get(0x2008), nullptr);
  EXPECT_EQ(m.get(0), nullptr);
  // The transfer helper is linked into the module and has to stay hidden there, so that it cannot
  // clash with a copy in the host or in another module.
  EXPECT_EQ(dlsym(m.handle, "cfgTransferValue"), nullptr);
}

TEST(settings_avc, KeysSitAtTheRecordsOffsets) {
  // Spot checks beside the compile-time table: the first, an odd gap, arrays and the last.
  EXPECT_EQ(kAvcKeys[0].offset, 0u);
  EXPECT_STREQ(kAvcKeys[8].key, "frame_rate");
  EXPECT_EQ(kAvcKeys[8].offset, 32u);
  EXPECT_EQ(kAvcKeys[36].offset, 160u);
  EXPECT_EQ(kAvcKeys[36].count, 4);
  EXPECT_EQ(kAvcKeys[42].offset, 1804u);
  // The "[16]" belongs to the key's name and says nothing about its length: this key has 64
  // elements.
  EXPECT_STREQ(kAvcKeys[124].key, "inter_y_8x8_scaling_list[16]");
  EXPECT_EQ(kAvcKeys[124].offset, 6664u);
  EXPECT_EQ(kAvcKeys[124].count, 64);
  // A value planted at each key's offset is written under that key's name.
  h264_settings s = patterned(7);
  // The transfer adds to an existing list, so one text node is enough to start from.
  CfgNode* list = cfgNewText("# config file");
  AVCTransferSettings("save", list, &s);
  for (const AvcKey& k : kAvcKeys) {
    const char* v = cfgFindValue(list, kAvcSection, k.key);
    ASSERT_NE(v, nullptr) << k.key;
    // Only single ints have a text form that std::to_string reproduces; for arrays, bytes and
    // doubles the test just requires that the key is present.
    if (k.count == 1 && std::string(k.type) == "int") {
      int32_t want;
      memcpy(&want, reinterpret_cast<char*>(&s) + k.offset, 4);
      EXPECT_EQ(std::string(v), std::to_string(want)) << k.key;
    }
  }
  cfgFreeList(list);
}

TEST(settings_avc, LoadsItsOwnFileByteForByte) {
  Module m;
  ASSERT_NE(m.save, nullptr);
  std::string dir = suite_test::make_temp_dir("avc");
  for (unsigned seed : {1u, 2u, 3u}) {
    h264_settings s = patterned(seed);
    std::string path = dir + "/s" + std::to_string(seed) + ".cfg";
    ASSERT_EQ(m.save(&s, path.c_str()), 0);
    std::string first = suite_test::read_file(path);
    h264_settings back;
    memset(&back, 0, sizeof back);
    ASSERT_EQ(m.load(&back, path.c_str()), 0);
    // Holds for the bytes without a key as well, because they are zero in both records and the
    // load leaves them alone.
    EXPECT_EQ(memcmp(&s, &back, sizeof s), 0);
    ASSERT_EQ(m.save(&back, path.c_str()), 0);
    // Saving the loaded record over the same path must not move, repeat or reformat a line.
    EXPECT_EQ(suite_test::read_file(path), first);
  }
}

TEST(settings_avc, EngineDefaultsRoundTrip) {
  void* engine = dlopen(SUITE_MODULE_DIR "/avc_encoder.so", RTLD_NOW | RTLD_LOCAL);
  // The engine is a separate library that a build may leave out; the test is then skipped, not
  // failed.
  if (!engine) GTEST_SKIP() << "avc_encoder not built";
  using DefaultsFn = const char* (*)(h264_settings*, int32_t, int32_t);
  auto defaults = reinterpret_cast<DefaultsFn>(dlsym(engine, "h264OutVideoDefaults"));
  ASSERT_NE(defaults, nullptr);
  Module m;
  std::string dir = suite_test::make_temp_dir("avcdef");
  // The two passes write d0.ini and d1.ini, which also takes the second accepted extension through
  // save and load.
  for (int pal : {0, 1}) {
    h264_settings s;
    memset(&s, 0, sizeof s);
    defaults(&s, 0, pal);
    std::string path = dir + "/d" + std::to_string(pal) + ".ini";
    ASSERT_EQ(m.save(&s, path.c_str()), 0);
    h264_settings back;
    memset(&back, 0, sizeof back);
    ASSERT_EQ(m.load(&back, path.c_str()), 0);
    // Compares key by key because the defaults may fill fields that settings files do not carry; a
    // memcmp of the whole record would report those.
    for (const AvcKey& k : kAvcKeys)
      EXPECT_EQ(memcmp(reinterpret_cast<char*>(&s) + k.offset, reinterpret_cast<char*>(&back) + k.offset,
                       k.count * widthOf(k)),
                0)
          << k.key;
  }
  // Closed after the loop because `defaults` points into this library.
  dlclose(engine);
}

TEST(settings_avc, LoadAndSaveRules) {
  Module m;
  std::string dir = suite_test::make_temp_dir("avcrules");
  h264_settings good = patterned(11);
  // One record serves the whole test: after the refused loads it must still equal `good`, and the
  // accepted loads further down build on each other.
  h264_settings s = good;
  auto unchanged = [&] { return memcmp(&s, &good, sizeof s) == 0; };
  auto loadText = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    write_text(path, text);
    return m.load(&s, path.c_str());
  };
  // Extensions are compared exactly.
  EXPECT_EQ(loadText("a.CFG", "[AVC Settings]\nprofile_id = 77\n"), 1);
  EXPECT_EQ(m.save(&s, (dir + "/b.Ini").c_str()), 1);
  EXPECT_EQ(loadText("noext", "[AVC Settings]\nprofile_id = 77\n"), 1);
  // The extension is fine here; the load fails because the file yields an empty list.
  EXPECT_EQ(m.load(&s, (dir + "/missing.cfg").c_str()), 1);
  EXPECT_EQ(m.load(nullptr, (dir + "/a.cfg").c_str()), 1);
  // Bad input changes nothing.
  EXPECT_EQ(loadText("nosection.cfg", "[MP2V Settings]\nprofile_id = 77\n"), 1);
  // profile_id is valid and comes first, yet it must not reach the record once level_id turns out
  // not to fit 32 bits.
  EXPECT_EQ(loadText("range.cfg", "[AVC Settings]\nprofile_id = 77\nlevel_id = 99999999999\n"), 1);
  // Five elements for a key that holds four.
  EXPECT_EQ(loadText("list.cfg", "[AVC Settings]\nmax_frame_size = {1,2,3,4,5}\n"), 1);
  // 256 is one more than a byte can hold.
  EXPECT_EQ(loadText("bytes.cfg", "[AVC Settings]\nintra_y_4x4_scaling_list[16] = {16,256}\n"), 1);
  // The overlong line is a mere comment, but a line that cannot be read whole makes the loader
  // refuse the file.
  EXPECT_EQ(loadText("long.cfg", "[AVC Settings]\nprofile_id = 77\n# " + std::string(4100, 'c') + "\n"), 1);
  EXPECT_TRUE(unchanged());
  // A partial file loads what it holds; frame rates snap to the NTSC values.
  EXPECT_EQ(loadText("part.cfg", "[AVC Settings]\nprofile_id = 77\nframe_rate = 23.98\n"), 0);
  EXPECT_EQ(s.profile_id, 77);
  EXPECT_EQ(s.frame_rate, 24000.0 / 1001);
  EXPECT_EQ(s.level_id, good.level_id);
  // 23.99 scales to 2399, which is no snap case, so the exact value stays.
  EXPECT_EQ(loadText("rate.ini", "[AVC Settings]\nframe_rate = 23.99\n"), 0);
  EXPECT_EQ(s.frame_rate, 23.99);
  EXPECT_EQ(loadText("rate2.ini", "[AVC Settings]\nframe_rate = 59.94\n"), 0);
  EXPECT_EQ(s.frame_rate, 60000.0 / 1001);
  // A new file holds the default line, the section and all 125 keys.
  std::string path = dir + "/new.cfg";
  ASSERT_EQ(m.save(&s, path.c_str()), 0);
  std::string text = suite_test::read_file(path);
  // A find at position 0 means "starts with".
  EXPECT_EQ(text.rfind("# config file\n\n[AVC Settings]\nprofile_id                      = 77\n", 0), 0u);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // Three lines come before the keys: the comment, a blank line and the section header.
  EXPECT_EQ(lines, 3u + 125u);
  // Names are padded to 32 columns: this one has 28 characters and gets 4 spaces.
  EXPECT_NE(text.find("\nintra_y_8x8_scaling_list[16]    = {"), std::string::npos);
  // The directory does not exist, so the write itself fails.
  EXPECT_EQ(m.save(&s, (dir + "/missing/x.cfg").c_str()), 1);
}

// Reads the file with an independent parser, so an error shared by this module's reader and writer
// cannot hide.
TEST(settings_avc, PythonReadsTheSavedFile) {
  if (!suite_test::have_program("python3")) GTEST_SKIP() << "python3 not installed";
  Module m;
  std::string dir = suite_test::make_temp_dir("avcpy");
  h264_settings s = patterned(5);
  std::string path = dir + "/p.cfg";
  ASSERT_EQ(m.save(&s, path.c_str()), 0);
  std::string script = dir + "/read.py";
  write_text(
      script,
      "import configparser, sys\n"
      "p = configparser.ConfigParser(inline_comment_prefixes=('#',), strict=False, interpolation=None)\n"
      "p.read(sys.argv[1])\n"
      "for k, v in p['AVC Settings'].items():\n"
      "    print(k + '=' + v)\n");
  std::string out;
  ASSERT_EQ(suite_test::run_command("python3 '" + script + "' '" + path + "'", &out), 0) << out;
  // The added newline lets the first key match the same "\nkey=value\n" pattern as the others.
  out = "\n" + out;
  CfgNode* list = cfgReadFile(path.c_str());
  for (const AvcKey& k : kAvcKeys) {
    const char* v = cfgFindValue(list, kAvcSection, k.key);
    ASSERT_NE(v, nullptr);
    std::string lower = k.key;  // configparser folds key names to lower case
    for (char& c : lower) c = static_cast<char>(tolower(c));
    EXPECT_NE(out.find("\n" + lower + "=" + v + "\n"), std::string::npos) << k.key;
  }
  cfgFreeList(list);
}

TEST(settings_avc, HostToolLoadsAndSaves) {
  std::string host = SUITE_TOOL_DIR "/settings_host";
  std::string mod = SUITE_MODULE_DIR "/avc_settings.so";
  std::string dir = suite_test::make_temp_dir("avchost");
  std::string out;
  ASSERT_EQ(suite_test::run_command(host + " " + mod + " save " + dir +
                                        "/h.cfg profile_id=100 "
                                        "max_frame_size={1,2,3,4}",
                                    &out),
            0)
      << out;
  out.clear();
  ASSERT_EQ(suite_test::run_command(host + " " + mod + " load " + dir + "/h.cfg", &out), 0);
  // The tool's listing begins with the first key of the table.
  EXPECT_EQ(out.rfind("profile_id = 100\n", 0), 0u);
  EXPECT_NE(out.find("\nmax_frame_size = {1,2,3,4}\n"), std::string::npos);
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 125u);
  // An unknown key name must fail the command instead of being dropped.
  EXPECT_NE(suite_test::run_command(host + " " + mod + " save " + dir + "/x.cfg no_such_key=1 2>/dev/null"),
            0);
  // The module offers information, load and save, so asking for a check has to fail.
  EXPECT_NE(suite_test::run_command(host + " " + mod + " check 4 PAL 2>/dev/null"), 0);
}
