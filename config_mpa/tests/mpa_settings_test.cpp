/*
 * Tests the audio settings module mostly as a host sees it, through the lookup function of the
 * shared library, and calls linked-in functions directly where the module does not export them.
 * Records filled from a seeded generator go through save, load and stream import. Comparing the
 * keyed fields by table offset, and the engine's bytes as a block, then shows what was written and
 * what was left alone. Refused input has to leave the record unchanged. Import depends on a second
 * library being loaded in the process, so the test that needs it absent skips itself when it is
 * already there.
 */
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include "config_common/cfg_file.h"
#include "mpa_settings.h"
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

// Opens the module anew for each test that declares one and offers its entries as get, load and
// save, typed for this record.
struct Module : suite_test::SettingsModule<mpa_settings> {
  Module() : SettingsModule(SUITE_MODULE_DIR "/mpeg_audio_settings.so", "MPAConfigGetAPIExt") {}
};

// A record whose 11 keyed fields hold distinct values and whose engine bytes hold a pattern.
mpa_settings patterned(unsigned seed) {
  mpa_settings s;
  std::mt19937 rng(seed);
  for (auto& b : s.engine_rest) b = static_cast<uint8_t>(rng());
  unsigned char* base = reinterpret_cast<unsigned char*>(&s);
  for (const CfgKeyDef& k : kMpaKeys) {
    // The full 32-bit range is used, so negative numbers also have to survive the text form.
    int32_t v = static_cast<int32_t>(rng());
    memcpy(base + k.offset, &v, 4);
  }
  return s;
}

// Loads the fake import library by path, so that the module finds it by name.
void* preloadImport() { return dlopen(FAKE_IMPORT_PATH, RTLD_NOW | RTLD_GLOBAL); }

}  // namespace

TEST(settings_mpa, ExportAndInformation) {
  Module m;
  ASSERT_NE(m.get, nullptr);
  auto info = reinterpret_cast<int (*)(int, void*)>(m.get(1));
  ASSERT_NE(info, nullptr);
  char buf[128] = {};
  EXPECT_EQ(info(1, buf), 0);
  EXPECT_STREQ(buf, "Veltrane MPEG-1/2 Audio Encoder Configuration Module");
  EXPECT_EQ(m.get(0), nullptr);
  // The save id exists but this one has no case in the lookup, which must answer null rather than
  // a wrong function.
  EXPECT_EQ(m.get(0x2003), nullptr);
  // Internal functions must stay hidden in the library; only the lookup function is meant to be
  // found by name.
  EXPECT_EQ(dlsym(m.handle, "cfgTransferValue"), nullptr);
  EXPECT_EQ(dlsym(m.handle, "mpaLocalDefaults"), nullptr);
}

TEST(settings_mpa, KeysSitAtTheRecordsOffsets) {
  const char* names[11] = {"audio_type",       "audio_frequency", "audio_mode", "audio_layer",
                           "psych_model",      "audio_bitrate",   "emphasis",   "extension",
                           "error_protection", "copyright",       "original"};
  // Table order is not memory order: the first two keys lie behind the 4096 bytes of the engine's
  // part, the other nine at its start. mpaLocalDefaults relies on the same border when it clears
  // the record.
  const size_t offsets[11] = {4096, 4100, 0, 4, 8, 12, 16, 20, 24, 28, 32};
  mpa_settings s = patterned(3);
  CfgNode* list = cfgNewText("# config file");
  EXPECT_EQ(MPATransferSettings("save", list, &s), 0);
  for (int i = 0; i < 11; ++i) {
    EXPECT_STREQ(kMpaKeys[i].key, names[i]);
    EXPECT_EQ(kMpaKeys[i].offset, offsets[i]);
    int32_t want;
    memcpy(&want, reinterpret_cast<char*>(&s) + offsets[i], 4);
    const char* v = cfgFindValue(list, kMpaSection, names[i]);
    // Has to stop the test here, since building a std::string from null is undefined.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), std::to_string(want)) << names[i];
  }
  cfgFreeList(list);
}

TEST(settings_mpa, RoundTripIsByteIdenticalAfterTheFirstSave) {
  Module m;
  ASSERT_NE(m.save, nullptr);
  std::string dir = suite_test::make_temp_dir("mpa");
  for (unsigned seed : {1u, 2u}) {
    mpa_settings s = patterned(seed);
    std::string path = dir + "/s" + std::to_string(seed) + ".cfg";
    ASSERT_EQ(m.save(&s, path.c_str()), 0);
    std::string first = suite_test::read_file(path);
    // The target starts with other values, so fields that match afterwards must have come from the
    // file.
    mpa_settings back = patterned(seed + 100);
    ASSERT_EQ(m.load(&back, path.c_str()), 0);
    for (const CfgKeyDef& k : kMpaKeys)
      EXPECT_EQ(memcmp(reinterpret_cast<char*>(&s) + k.offset, reinterpret_cast<char*>(&back) + k.offset, 4),
                0)
          << k.key;
    // The engine's own bytes are not in the file and stay.
    mpa_settings other = patterned(seed + 100);
    // A record rebuilt from the target's seed shows that loading wrote nothing outside the keyed
    // fields.
    EXPECT_EQ(memcmp(back.engine_rest, other.engine_rest, sizeof other.engine_rest), 0);
    ASSERT_EQ(m.save(&back, path.c_str()), 0);
    // Saving over an existing file must replace its values in place, without repeated keys or
    // extra blank lines.
    EXPECT_EQ(suite_test::read_file(path), first);
  }
  mpa_settings s = patterned(9);
  s.audio_type = 4;
  std::string path = dir + "/new.ini";
  ASSERT_EQ(m.save(&s, path.c_str()), 0);
  std::string text = suite_test::read_file(path);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("# config file\n\n[MPA Settings]\naudio_type                      = 4\n", 0), 0u)
      << text;
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // Comment line, blank line and section header make three, followed by one line for each of the
  // 11 keys.
  EXPECT_EQ(lines, 3u + 11u);
}

TEST(settings_mpa, ForeignContentSurvivesAndPythonReadsTheFile) {
  Module m;
  std::string dir = suite_test::make_temp_dir("mpapy");
  std::string path = dir + "/mixed.ini";
  const std::string head = "[MP2V Settings]\nN = 12 # gop\n\n";
  // Holds a key the module does not know, which must stay, and one it does, whose value must be
  // replaced.
  write_text(path, head + "[MPA Settings]\nhost_key=keep\naudio_layer = 1\n");
  mpa_settings s = patterned(4);
  ASSERT_EQ(m.save(&s, path.c_str()), 0);
  std::string text = suite_test::read_file(path);
  EXPECT_EQ(text.rfind("\n" + head, 0), 0u) << text;  // section lines begin with a blank line
  EXPECT_NE(text.find("\nhost_key=keep\n"), std::string::npos);
  // Comes after the checks that need no Python, so those still run where it is not installed.
  if (!suite_test::have_program("python3")) GTEST_SKIP() << "python3 not installed";
  std::string script = dir + "/read.py";
  write_text(
      script,
      "import configparser, sys\n"
      "p = configparser.ConfigParser(inline_comment_prefixes=('#',), strict=False, interpolation=None)\n"
      "p.read(sys.argv[1])\n"
      "for k, v in p['MPA Settings'].items():\n"
      "    print(k + '=' + v)\n");
  std::string out;
  ASSERT_EQ(suite_test::run_command("python3 '" + script + "' '" + path + "'", &out), 0) << out;
  // The added line break lets the first printed key match the same pattern as the others. Matching
  // from break to break also keeps a value such as 1 from being found inside 12.
  out = "\n" + out;
  for (const CfgKeyDef& k : kMpaKeys) {
    int32_t v;
    memcpy(&v, reinterpret_cast<char*>(&s) + k.offset, 4);
    EXPECT_NE(out.find("\n" + std::string(k.key) + "=" + std::to_string(v) + "\n"), std::string::npos)
        << k.key;
  }
}

TEST(settings_mpa, BadInputIsRefusedAndChangesNothing) {
  Module m;
  std::string dir = suite_test::make_temp_dir("mpabad");
  const mpa_settings good = patterned(11);
  mpa_settings s = good;
  auto unchanged = [&] { return memcmp(&s, &good, sizeof s) == 0; };
  // Every refused text is loaded into the same record, so one comparison at the end catches a
  // change made by any of them.
  auto loadText = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    write_text(path, text);
    return m.load(&s, path.c_str());
  };
  EXPECT_EQ(m.load(&s, (dir + "/missing.cfg").c_str()), 1);
  EXPECT_EQ(loadText("empty.cfg", ""), 1);
  EXPECT_EQ(loadText("noext", "[MPA Settings]\naudio_layer = 1\n"), 1);
  EXPECT_EQ(loadText("a.txt", "[MPA Settings]\naudio_layer = 1\n"), 1);
  EXPECT_EQ(loadText("a.m2v", "36 i 1\n"), 1);  // a video-only extension
  EXPECT_EQ(loadText("nosection.cfg", "[MP2V Settings]\naudio_layer = 1\n"), 1);
  EXPECT_EQ(loadText("nokey.cfg", "[MPA Settings]\nother = 1\n"), 1);
  // The number is beyond 32 bits. The valid layer in front of it must not be stored either: a load
  // takes effect as a whole or not at all.
  EXPECT_EQ(loadText("range.cfg", "[MPA Settings]\naudio_layer = 1\naudio_bitrate = 9999999999\n"), 1);
  // One comment line of 5000 characters is enough to refuse the file, although the key before it
  // is good.
  EXPECT_EQ(loadText("long.cfg", "[MPA Settings]\naudio_layer = 1\n# " + std::string(5000, 'c') + "\n"), 1);
  EXPECT_EQ(m.load(nullptr, (dir + "/a.cfg").c_str()), 1);
  EXPECT_EQ(m.load(&s, nullptr), 1);
  EXPECT_TRUE(unchanged());
  // Saves: settings extensions only, case ignored; an unwritable file fails.
  EXPECT_EQ(m.save(&s, (dir + "/a.mpa").c_str()), 1);
  EXPECT_EQ(m.save(&s, (dir + "/missing/a.cfg").c_str()), 1);
  EXPECT_EQ(m.save(&s, (dir + "/a.INI").c_str()), 0);
  // A partial file loads what it holds; case of the extension is ignored.
  EXPECT_EQ(loadText("part.CFG", "[mpa settings]\naudio_layer = 1\n"), 0);
  // Section names match without regard to case, and a key absent from the file keeps the value the
  // record already had.
  EXPECT_EQ(s.audio_layer, 1);
  EXPECT_EQ(s.audio_mode, good.audio_mode);
}

TEST(settings_mpa, LocalDefaultsAndCheck) {
  mpa_settings s = patterned(5);
  const mpa_settings before = s;
  EXPECT_EQ(mpaLocalDefaults(&s, 4), 0);
  // Every field the dialog shows is set; the rest of the engine's part is cleared.
  EXPECT_EQ(s.audio_layer, 2);
  EXPECT_EQ(s.audio_mode, 0);
  EXPECT_EQ(s.psych_model, 2);
  EXPECT_EQ(s.original, 1);
  // Type 4 gets the disc index 11, provided the sampling rate is none of 16000, 22050 and 24000.
  EXPECT_EQ(s.audio_bitrate, 11);
  const mpa_settings zero{};
  EXPECT_EQ(memcmp(s.engine_rest, zero.engine_rest, sizeof s.engine_rest), 0);
  // The four fields joined by OR give zero only if each of them is zero.
  EXPECT_EQ(s.emphasis | s.extension | s.error_protection | s.copyright, 0);
  EXPECT_EQ(s.audio_type, before.audio_type);
  EXPECT_EQ(s.audio_frequency, before.audio_frequency);
  // The bit-rate index follows the table of the sampling rate.
  s.audio_frequency = 22050;
  mpaLocalDefaults(&s, 2);
  // At 22050 Hz the rate decides before the type is looked at, giving 12; back at 48000 Hz, type 8
  // is no disc type and gets 10.
  EXPECT_EQ(s.audio_bitrate, 12);
  s.audio_frequency = 48000;
  mpaLocalDefaults(&s, 8);
  EXPECT_EQ(s.audio_bitrate, 10);
  EXPECT_EQ(mpaLocalChkSettings(nullptr, &s, 4, 48000, 0, 0), 0);
}

TEST(settings_mpa, ImportWithoutTheLibraryFails) {
  // RTLD_NOLOAD only asks whether the library is already in the process and does not load it.
  if (dlopen("media_import.so", RTLD_NOW | RTLD_NOLOAD)) GTEST_SKIP() << "import library already loaded";
  Module m;
  std::string dir = suite_test::make_temp_dir("mpanoimp");
  // Both values the import requires to be non-zero are present, so the missing library is the only
  // reason left to fail.
  write_text(dir + "/a.mpa", "128 i 1\n3320 i 1\n");
  mpa_settings s = patterned(1);
  const mpa_settings before = s;
  EXPECT_EQ(m.load(&s, (dir + "/a.mpa").c_str()), 1);
  EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
}

TEST(settings_mpa, ImportThroughTheLibrary) {
  // Must come before the first import, which then picks up this copy by name.
  void* imp = preloadImport();
  ASSERT_NE(imp, nullptr) << dlerror();
  Module m;
  std::string dir = suite_test::make_temp_dir("mpaimp");
  // Each line gives an offset in the stream description, a kind and a value: 3268 with 13 arrives
  // as audio_bitrate 13, and 140 with 48000 as the sampling rate.
  const std::string audio =
      "128 i 1\n3320 i 1\n3304 i 4\n156 i 1\n3260 i 2\n3268 i 13\n3296 i 1\n3280 i 1\n3288 i 1\n3292 i "
      "1\n140 i 48000\n";
  struct Case {
    const char* name;
    std::string text;
    int result;
    // The inverse of the value at offset 3264: 0 gives 1 and 1 gives 0, while a text without that
    // line also gives 1. In the failing cases -1 is a filler that is never compared.
    int error_protection;
  } cases[] = {
      {"crc.MPA", audio + "3264 i 0\n", 0, 1},        {"nocrc.mpg", audio + "3264 i 1\n", 0, 0},
      {"novideo_ok.ts", audio + "36 i 0\n", 0, 1},    {"noaudio.mpa", "128 i 1\n3320 i 0\n3304 i 4\n", 1, -1},
      {"noaudio2.mp2", "128 i 0\n3320 i 1\n", 1, -1}, {"failed.mpa", audio + "fail\n", 1, -1},
  };
  for (const Case& c : cases) {
    write_text(dir + "/" + c.name, c.text);
    mpa_settings s = patterned(2);
    const mpa_settings before = s;
    ASSERT_EQ(m.load(&s, (dir + "/" + c.name).c_str()), c.result) << c.name;
    if (c.result != 0) {
      // The required values are checked before the first field is written, so a refused stream
      // leaves no half-filled record.
      EXPECT_EQ(memcmp(&s, &before, sizeof s), 0) << c.name;
      continue;
    }
    EXPECT_EQ(s.audio_type, 4);
    EXPECT_EQ(s.audio_mode, 1);
    EXPECT_EQ(s.audio_layer, 2);
    EXPECT_EQ(s.audio_bitrate, 13);
    EXPECT_EQ(s.emphasis, 1);
    EXPECT_EQ(s.extension, 1);
    EXPECT_EQ(s.copyright, 1);
    EXPECT_EQ(s.original, 1);
    EXPECT_EQ(s.audio_frequency, 48000);
    EXPECT_EQ(s.error_protection, c.error_protection) << c.name;
    // Does not come from the stream: the import always sets model 2.
    EXPECT_EQ(s.psych_model, 2);
    EXPECT_EQ(memcmp(s.engine_rest, before.engine_rest, sizeof s.engine_rest), 0);
  }
  // A missing stream file is a failed import.
  mpa_settings s = patterned(2);
  EXPECT_EQ(m.load(&s, (dir + "/none.mpa").c_str()), 1);
  dlclose(imp);
}

TEST(settings_mpa, HostToolRunsTheModule) {
  std::string host = SUITE_TOOL_DIR "/settings_host";
  std::string mod = SUITE_MODULE_DIR "/mpeg_audio_settings.so";
  std::string dir = suite_test::make_temp_dir("mpahost");
  std::string out;
  ASSERT_EQ(suite_test::run_command(host + " " + mod + " info", &out), 0);
  EXPECT_EQ(out.rfind("1: Veltrane MPEG-1/2 Audio Encoder Configuration Module\n", 0), 0u);
  out.clear();
  ASSERT_EQ(suite_test::run_command(
                host + " " + mod + " save " + dir + "/h.ini audio_layer=2 audio_frequency=44100", &out),
            0)
      << out;
  out.clear();
  ASSERT_EQ(suite_test::run_command(host + " " + mod + " load " + dir + "/h.ini", &out), 0);
  // The save command named only layer and sampling rate, so type 4 and mode 0 come from the record
  // the tool starts with. The listing follows the order of the key table.
  EXPECT_EQ(out.rfind("audio_type = 4\naudio_frequency = 44100\naudio_mode = 0\naudio_layer = 2\n", 0), 0u)
      << out;
  // The AVC module has no dialog.
  EXPECT_NE(suite_test::run_command(host + " " + SUITE_MODULE_DIR "/avc_settings.so dialog " + dir +
                                    "/a.cfg 2>/dev/null"),
            0);
}
