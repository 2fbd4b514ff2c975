/*
 * Checks the multiplexer settings record, its key table and defaults, and the shared module that
 * loads and saves the record as a file. Most tests open the built module through Module and call
 * its load and save, while the key table, MP2MTransferSettings and MP2MMuxDefaults are used
 * directly. patterned() makes a repeatable record from a seed, and stringOf() gives the text a
 * field should have in a file. The two import tests depend on process state: the first needs the
 * import library to be absent, and the second loads a fake one.
 */
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include "config_common/cfg_file.h"
#include "mp2m_settings.h"
#include "suite_test/settings_module.h"
#include "suite_test/test_env.h"

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

using suite_test::write_text;

// The base class supplies the get, load, save and handle members used below; this type only names
// the library and its entry point.
struct Module : suite_test::SettingsModule<mp2m_settings> {
  Module() : SettingsModule(SUITE_MODULE_DIR "/mpeg2_mux_settings.so", "MP2MConfigGetAPIExt") {}
};

// Any type name other than "int64" counts as 4 bytes, so a key type of another width must be added
// here, or patterned() and stringOf() copy the wrong number of bytes.
size_t widthOf(const CfgKeyDef& k) { return std::string(k.type) == "int64" ? 8 : 4; }

// Distinct values in the 20 keyed fields (delays signed and below 2^53), a pattern in the rest.
mp2m_settings patterned(unsigned seed) {
  mp2m_settings s;
  std::mt19937 rng(seed);
  // The reserved bytes come from the same generator, so equal seeds give equal records to the last
  // byte. The round-trip test relies on this when it rebuilds a record to compare.
  for (auto& b : s.reserved) b = static_cast<uint8_t>(rng());
  unsigned char* base = reinterpret_cast<unsigned char*>(&s);
  for (const CfgKeyDef& k : kMp2mKeys) {
    if (widthOf(k) == 8) {
      // The cast comes before the subtraction so that the arithmetic is signed. The range is
      // -2000000 to 1999999; a remainder of 5 gives -1999995.
      int64_t v = static_cast<int64_t>(rng() % 4000000) - 2000000;
      // Copied bytewise because the 8-byte fields start at offsets 4, 12 and 20, which are not
      // multiples of 8.
      memcpy(base + k.offset, &v, 8);
    } else {
      int32_t v = static_cast<int32_t>(rng());
      memcpy(base + k.offset, &v, 4);
    }
  }
  return s;
}

// Reads the field at the key's own offset, so a wrong offset in the table also changes the
// expected text. The offsets therefore have a separate test against fixed numbers.
std::string stringOf(const CfgKeyDef& k, const mp2m_settings& s) {
  const char* at = reinterpret_cast<const char*>(&s) + k.offset;
  if (widthOf(k) == 8) {
    int64_t v;
    memcpy(&v, at, 8);
    return std::to_string(v);
  }
  int32_t v;
  memcpy(&v, at, 4);
  return std::to_string(v);
}

}  // namespace

TEST(settings_mp2m, ExportAndInformation) {
  Module m;
  ASSERT_NE(m.get, nullptr);
  auto info = reinterpret_cast<int (*)(int, void*)>(m.get(1));
  ASSERT_NE(info, nullptr);
  char buf[128] = {};
  EXPECT_EQ(info(1, buf), 0);
  EXPECT_STREQ(buf, "Veltrane MPEG-1/2 Multiplexer Configuration Module");
  EXPECT_EQ(m.get(2), nullptr);
  // The defaults function is not reachable through the module, so the tests below call the one
  // linked into the test program.
  EXPECT_EQ(dlsym(m.handle, "MP2MMuxDefaults"), nullptr);
}

TEST(settings_mp2m, KeysSitAtTheRecordsOffsets) {
  // The steps of 8 after 4, 12 and 20 are the int64 fields. The last field starts at 88 and ends
  // at 92, the length that the round-trip test compares.
  const size_t offsets[20] = {0, 4, 12, 20, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76, 80, 84, 88};
  mp2m_settings s = patterned(3);
  CfgNode* list = cfgNewText("# config file");
  EXPECT_EQ(MP2MTransferSettings("save", list, &s), 0);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(kMp2mKeys[i].offset, offsets[i]) << kMp2mKeys[i].key;
    const char* v = cfgFindValue(list, kMp2mSection, kMp2mKeys[i].key);
    // This has to stop the test, since building a std::string from a null pointer is undefined.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), stringOf(kMp2mKeys[i], s)) << kMp2mKeys[i].key;
  }
  EXPECT_STREQ(kMp2mKeys[12].key, "VBR_multiplex");
  EXPECT_STREQ(kMp2mKeys[1].type, "int64");
  cfgFreeList(list);
}

TEST(settings_mp2m, RoundTripIsByteIdenticalAfterTheFirstSave) {
  Module m;
  ASSERT_NE(m.save, nullptr);
  std::string dir = suite_test::make_temp_dir("mp2m");
  for (unsigned seed : {1u, 2u, 3u}) {
    mp2m_settings s = patterned(seed);
    std::string path = dir + "/s" + std::to_string(seed) + ".cfg";
    ASSERT_EQ(m.save(&s, path.c_str()), 0);
    std::string first = suite_test::read_file(path);
    // The target starts with another seed's values, so a field that the load skipped would show up
    // as a difference.
    mp2m_settings back = patterned(seed + 50);
    ASSERT_EQ(m.load(&back, path.c_str()), 0);
    EXPECT_EQ(memcmp(&s, &back, 92), 0);
    mp2m_settings other = patterned(seed + 50);
    // Reserved bytes are not in the file, so the load must leave the target's own bytes as they
    // were.
    EXPECT_EQ(memcmp(back.reserved, other.reserved, sizeof other.reserved), 0);
    ASSERT_EQ(m.save(&back, path.c_str()), 0);
    EXPECT_EQ(suite_test::read_file(path), first);
  }
  // The defaults of every listed type survive a round trip too.
  for (int type : {0, 1, 3, 4, 8, 11, 19, 29, 44, 26}) {
    mp2m_settings s;
    MP2MMuxDefaults(&s, type);
    std::string path = dir + "/d" + std::to_string(type) + ".ini";
    ASSERT_EQ(m.save(&s, path.c_str()), 0);
    mp2m_settings back{};
    ASSERT_EQ(m.load(&back, path.c_str()), 0);
    // The whole record can be compared here, because the defaults set the reserved bytes to zero
    // and the target also starts as zeros.
    EXPECT_EQ(memcmp(&s, &back, sizeof s), 0) << type;
  }
}

TEST(settings_mp2m, PythonReadsTheSavedFile) {
  if (!suite_test::have_program("python3")) GTEST_SKIP() << "python3 not installed";
  Module m;
  std::string dir = suite_test::make_temp_dir("mp2mpy");
  mp2m_settings s = patterned(7);
  std::string path = dir + "/p.cfg";
  ASSERT_EQ(m.save(&s, path.c_str()), 0);
  std::string script = dir + "/read.py";
  write_text(
      script,
      "import configparser, sys\n"
      "p = configparser.ConfigParser(inline_comment_prefixes=('#',), strict=False, interpolation=None)\n"
      "p.read(sys.argv[1])\n"
      "for k, v in p['MP2M Settings'].items():\n"
      "    print(k + '=' + v)\n");
  std::string out;
  ASSERT_EQ(suite_test::run_command("python3 '" + script + "' '" + path + "'", &out), 0) << out;
  // The added newline lets the first printed key match the same pattern as the others. Searching
  // from newline to newline also stops a key from matching the tail of a longer name.
  out = "\n" + out;
  for (const CfgKeyDef& k : kMp2mKeys) {
    std::string lower = k.key;
    // Python's configparser turns option names into lower case, so VBR_multiplex is printed as
    // vbr_multiplex.
    for (char& c : lower) c = static_cast<char>(tolower(c));
    EXPECT_NE(out.find("\n" + lower + "=" + stringOf(k, s) + "\n"), std::string::npos) << k.key;
  }
}

TEST(settings_mp2m, BadInputIsRefusedAndChangesNothing) {
  Module m;
  std::string dir = suite_test::make_temp_dir("mp2mbad");
  const mp2m_settings good = patterned(11);
  mp2m_settings s = good;
  auto unchanged = [&] { return memcmp(&s, &good, sizeof s) == 0; };
  // Each call loads into the same s, so the one unchanged() check further down covers all the
  // refused loads before it.
  auto loadText = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    write_text(path, text);
    return m.load(&s, path.c_str());
  };
  EXPECT_EQ(m.load(&s, (dir + "/missing.ini").c_str()), 1);
  EXPECT_EQ(loadText("noext", "[MP2M Settings]\nmplex_type = 1\n"), 1);
  EXPECT_EQ(loadText("a.mpa", "[MP2M Settings]\nmplex_type = 1\n"), 1);  // not a multiplexer extension
  EXPECT_EQ(loadText("a.mp4", "32 i 1\n"), 1);
  EXPECT_EQ(loadText("nosection.cfg", "[MPA Settings]\nmplex_type = 1\n"), 1);
  EXPECT_EQ(loadText("nokey.cfg", "[MP2M Settings]\n"), 1);
  // The value is one below the smallest int32. The valid mplex_type ahead of it must not reach the
  // record either, so a load applies everything or nothing.
  EXPECT_EQ(loadText("range.cfg", "[MP2M Settings]\nmplex_type = 1\nsector_size = -2147483649\n"), 1);
  // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits instead of refused.
  EXPECT_EQ(loadText("range2.cfg", "[MP2M Settings]\nsector_size = 4294967296\n"), 1);
  EXPECT_EQ(m.load(nullptr, (dir + "/a.cfg").c_str()), 1);
  EXPECT_TRUE(unchanged());
  EXPECT_EQ(m.save(&s, (dir + "/a.ts").c_str()), 1);
  EXPECT_EQ(m.save(&s, (dir + "/missing/a.cfg").c_str()), 1);
  // A partial file loads what it holds; negative delays load.
  EXPECT_EQ(loadText("part.Ini", "[MP2M Settings]\nmplex_type = 4\naudio_delay_ms = -120\n"), 0);
  EXPECT_EQ(s.mplex_type, 4);
  // The unary plus passes a copy, because the check takes its arguments by reference and the delay
  // is a packed 64-bit field.
  EXPECT_EQ(+s.audio_delay_ms, -120);
  EXPECT_EQ(s.sector_size, good.sector_size);
}

TEST(settings_mp2m, DefaultsPerType) {
  struct Row {
    int type, stored, sector, rate, flags;
    bool closing;
  } rows[] = {
      {0, 0, 2048, 0, 0, true},
      {1, 1, 2324, 1411200, 0, true},
      {2, 2, 2048, 0, 0, true},
      {3, 3, 2324, 2788800, 0, true},
      {4, 4, 2048, 10080000, 0, false},
      {13, 13, 2048, 10080000, 0, false},
      {15, 15, 2048, 10080000, 0, false},
      {5, 5, 188, 0, 0, true},
      {9, 9, 188, 0, 0, true},
      {8, 8, 188, 0, 4, true},
      {11, 11, 188, 19392658, 0, true},
      {12, 12, 188, 38785316, 0, true},
      {18, 18, 188, 19700000, 0, true},
      {19, 19, 188, 0, 0, true},
      {24, 24, 188, 0, 16, true},
      {27, 27, 188, 0, 1, true},
      {44, 44, 188, 0, 1, true},
      {29, 5, 188, 0, 0, true},
      {26, 7, 0, 0, 0, false},
      {7, 7, 0, 0, 0, false},
      {-1, 7, 0, 0, 0, false},
      {45, 7, 0, 0, 0, false},
  };
  for (const Row& r : rows) {
    // Starting from a pattern instead of zeros shows up any checked field that the defaults fail
    // to set.
    mp2m_settings s = patterned(1);
    MP2MMuxDefaults(&s, r.type);
    EXPECT_EQ(s.mplex_type, r.stored) << r.type;
    EXPECT_EQ(s.sector_size, r.sector) << r.type;
    EXPECT_EQ(s.user_mux_rate_bps, r.rate) << r.type;
    EXPECT_EQ(s.feature_flags, r.flags) << r.type;
    EXPECT_EQ(s.reset_clocks, r.closing) << r.type;
    EXPECT_EQ(s.write_end_codes, r.closing) << r.type;
    EXPECT_EQ(s.set_broken_link, r.closing) << r.type;
    EXPECT_EQ(s.packets_per_pack, 1);
    EXPECT_EQ(s.write_pec, (r.type == 4 || r.type == 13 || r.type == 15) ? 0 : 1) << r.type;
    for (uint8_t b : s.reserved) ASSERT_EQ(b, 0);
  }
  mp2m_settings s;
  MP2MMuxDefaults(&s, 1);
  EXPECT_EQ(+s.sectors_delay, 400);
  EXPECT_EQ(+s.video_delay_ms, 344);
  EXPECT_EQ(+s.audio_delay_ms, 344);
  EXPECT_EQ(s.vcd_audio_pad, 1);
  MP2MMuxDefaults(&s, 4);
  EXPECT_EQ(s.put_private2, 1);
  EXPECT_EQ(s.frame_timestamps, 2);
  EXPECT_EQ(s.align_sequence_headers, 1);
  MP2MMuxDefaults(&s, 19);
  EXPECT_EQ(+s.video_delay_ms, 400);
  MP2MMuxDefaults(nullptr, 1);
  // The local replacements: the module's own defaults of the type, every record accepted.
  s = patterned(2);
  EXPECT_EQ(mp2mLocalDefaults(&s, 4), 0);
  mp2m_settings dvd = patterned(3);
  MP2MMuxDefaults(&dvd, 4);
  // The two records started from different patterns, so equality shows that no old byte survived
  // either call.
  EXPECT_EQ(memcmp(&s, &dvd, sizeof s), 0);
  EXPECT_EQ(s.mplex_type, 4);
  EXPECT_EQ(mp2mLocalChkSettings(nullptr, &s, 0, 0), 0);
}

TEST(settings_mp2m, ImportWithoutTheLibraryFails) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, in which case the
  // expected failure could not be tested.
  if (dlopen("media_import.so", RTLD_NOW | RTLD_NOLOAD)) GTEST_SKIP() << "import library already loaded";
  Module m;
  std::string dir = suite_test::make_temp_dir("mp2mnoimp");
  write_text(dir + "/a.mpg", "32 i 2\n");
  mp2m_settings s = patterned(1);
  const mp2m_settings before = s;
  EXPECT_EQ(m.load(&s, (dir + "/a.mpg").c_str()), 1);
  EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
}

TEST(settings_mp2m, ImportChoosesTheMultiplexType) {
  void* imp = dlopen(FAKE_IMPORT_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(imp, nullptr) << dlerror();
  Module m;
  std::string dir = suite_test::make_temp_dir("mp2mimp");
  // The first three numbers go into the file read by the fake library; the rest are the expected
  // return value, type and sector size. Kind 2 with video and target 3 gives type 3 and 2324, but
  // without video, target 4 gives type 2.
  struct Case {
    int kind, video, target;
    int result, mplex, sector;
  } cases[] = {
      {1, 1, 1, 0, 1, 2324}, {1, 1, 4, 0, 0, 2048},  {1, 0, 13, 0, 0, 2048}, {1, 1, 15, 0, 15, 2048},
      {2, 1, 4, 0, 4, 2048}, {2, 1, 3, 0, 3, 2324},  {2, 0, 4, 0, 2, 2048},  {2, 1, 1, 0, 2, 2048},
      {3, 0, 19, 0, 5, 188}, {3, 1, 19, 0, 19, 188}, {3, 1, 26, 0, 7, 0},    {3, 1, 4, 0, 5, 188},
      {5, 1, 4, 0, 7, 0},    {6, 0, 0, 0, 5, 188},   {7, 1, 4, 1, 0, 0},     {-1, 1, 4, 1, 0, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = dir + "/s" + std::to_string(i++) + ".m2p";
    write_text(path, "32 i " + std::to_string(c.kind) + "\n36 i " + std::to_string(c.video) + "\n3304 i " +
                         std::to_string(c.target) + "\n");
    mp2m_settings s = patterned(4);
    const mp2m_settings before = s;
    ASSERT_EQ(m.load(&s, path.c_str()), c.result) << c.kind << " " << c.target;
    // After a failed import only the untouched record matters, so the zeros in the last two
    // columns of those rows are not checked.
    if (c.result) {
      EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
      continue;
    }
    EXPECT_EQ(s.mplex_type, c.mplex) << c.kind << " " << c.target;
    EXPECT_EQ(s.sector_size, c.sector) << c.kind << " " << c.target;
  }
  // A DVD program stream: the DVD row of the defaults.
  write_text(dir + "/dvd.VOB.mpg", "32 i 2\n36 i 1\n3304 i 4\n");
  mp2m_settings s = patterned(4);
  ASSERT_EQ(m.load(&s, (dir + "/dvd.VOB.mpg").c_str()), 0);
  EXPECT_EQ(s.user_mux_rate_bps, 10080000);
  EXPECT_EQ(s.write_pec, 0);
  // Kinds 0 and 4 change only the multiplex type.
  for (int kind : {0, 4}) {
    write_text(dir + "/k.ts", "32 i " + std::to_string(kind) + "\n36 i 1\n3304 i 4\n");
    s = patterned(5);
    mp2m_settings want = s;
    want.mplex_type = 7;
    ASSERT_EQ(m.load(&s, (dir + "/k.ts").c_str()), 0);
    // Comparing with a copy that differs in one field proves that the sector size, rates and
    // reserved bytes were kept.
    EXPECT_EQ(memcmp(&s, &want, sizeof s), 0);
  }
  write_text(dir + "/f.trp", "32 i 2\nfail\n");
  s = patterned(5);
  const mp2m_settings before = s;
  EXPECT_EQ(m.load(&s, (dir + "/f.trp").c_str()), 1);
  EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
  dlclose(imp);
}
