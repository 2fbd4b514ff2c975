/*
 * Drives the built mpeg2_video_settings.so the way a separate host would, through the functions
 * its single export hands out, and checks how records go to and from text files. A record normally
 * starts from mp2vLocalDefaults, is saved or overwritten by a load, and is then compared as raw
 * bytes, so a refused load has to leave the bytes exactly as they were. Each test makes its own
 * temporary directory and module object, so they share no files. Some tests read the same file a
 * second way, through the linked config reader, Python's configparser or the settings_host tool,
 * so the module is not its own only witness.
 */
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include "mp2v_settings.h"
#include "config_common/cfg_file.h"
#include "suite_test/settings_module.h"
#include "suite_test/test_env.h"

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using suite_test::write_text;

// The module as an outside host sees it: loaded by path, functions from its one export.
struct Module : suite_test::SettingsModule<mpeg_v_settings> {
  int (*info)(int, void*) = nullptr;
  // The base class is given the library path and the name of the export. Its get turns a numeric
  // id into a function pointer, and the tests take load, save and handle from the base as well.
  Module() : SettingsModule(SUITE_MODULE_DIR "/mpeg2_video_settings.so", "MP2VConfigGetAPIExt") {
    // With no entry point, info stays null, so the ASSERT_NE in the first test stops there instead
    // of calling through a null pointer.
    if (!get) return;
    info = reinterpret_cast<int (*)(int, void*)>(get(1));
    // Ids are part of the contract with the host: 0x2008 must resolve and 0x2003 must give null.
    // These are EXPECT checks because gtest's fatal ASSERT macros cannot be used in a constructor.
    EXPECT_NE(get(0x2008), nullptr);
    EXPECT_EQ(get(0x2003), nullptr);
  }
};

// Calls the copy of mp2vLocalDefaults linked into the test program, so the reference record does
// not come through the module.
mpeg_v_settings defaults(int type, int pal) {
  mpeg_v_settings s;
  mp2vLocalDefaults(&s, type, pal);
  return s;
}

}  // namespace

TEST(settings_mp2v_file, ExportAndInformation) {
  Module m;
  ASSERT_NE(m.info, nullptr);
  char buf[128] = {};
  EXPECT_EQ(m.info(1, buf), 0);
  EXPECT_STREQ(buf, "Veltrane MPEG-1/2 Video Encoder Configuration Module");
  // A selector outside the 1 to 5 that the host tool lists returns 1, where selector 1 returned 0.
  EXPECT_EQ(m.info(9, buf), 1);
  // The module exports nothing but its entry point.
  EXPECT_EQ(dlsym(m.handle, "cfgReadFile"), nullptr);
  // dlsym on a handle looks in that library and its dependencies, not in the test program, so the
  // copies linked here cannot satisfy the lookup.
  EXPECT_EQ(dlsym(m.handle, "mp2vLocalDefaults"), nullptr);
}

TEST(settings_mp2v_file, SaveLoadRoundTripAndStableSecondSave) {
  Module m;
  ASSERT_NE(m.save, nullptr);
  std::string dir = suite_test::make_temp_dir("mp2v");
  for (int type : {1, 4, 19, 22, 27, 39}) {
    for (int pal : {0, 1}) {
      mpeg_v_settings s = defaults(type, pal);
      // These values differ from plain defaults on purpose: 17 and 1 sit in neighbouring one-byte
      // fields, and -3 shows that the sign survives the text form.
      s.motion_search_type = 17;
      s.frame_alignement_power_two = 1;
      s.adaptive_quant_strength[0] = -3;
      std::string path = dir + "/t" + std::to_string(type) + "_" + std::to_string(pal) + ".cfg";
      ASSERT_EQ(m.save(&s, path.c_str()), 0);
      std::string first = suite_test::read_file(path);
      mpeg_v_settings back;
      // Starting from zeros, a field that the load failed to set shows up as a difference in the
      // comparisons below.
      memset(&back, 0, sizeof back);
      ASSERT_EQ(m.load(&back, path.c_str()), 0);
      // Every keyed field comes back; NTSC rates snap back to their exact values.
      EXPECT_EQ(memcmp(&s, &back, offsetof(mpeg_v_settings, reserved_384)), 0) << type;
      // Compares bytes 392 to 511, and the next check bytes 544 to 840. The offsets are literal,
      // so a change to the record's layout has to be carried over here by hand.
      EXPECT_EQ(memcmp(reinterpret_cast<char*>(&s) + 392, reinterpret_cast<char*>(&back) + 392, 512 - 392),
                0);
      EXPECT_EQ(memcmp(reinterpret_cast<char*>(&s) + 544, reinterpret_cast<char*>(&back) + 544, 841 - 544),
                0);
      // Unary plus passes a promoted temporary to EXPECT_EQ, not a reference to the field, and a
      // one-byte field then prints as a number.
      EXPECT_EQ(+back.frame_alignement_power_two, 1);
      EXPECT_EQ(+back.motion_search_type, 17);
      // Saves over the file that already exists. Identical text proves that keys are replaced in
      // place and that no number drifts through parsing and printing.
      ASSERT_EQ(m.save(&back, path.c_str()), 0);
      EXPECT_EQ(suite_test::read_file(path), first);
    }
  }
  mpeg_v_settings s = defaults(4, 1);
  std::string path = dir + "/new.cfg";
  ASSERT_EQ(m.save(&s, path.c_str()), 0);
  std::string text = suite_test::read_file(path);
  // rfind with position 0 can match only at the start, so this is a prefix test. It pins the
  // header, the section name and the padding that lines up the equals signs.
  EXPECT_EQ(text.rfind("# config file\n\n[MP2V Settings]\nvideo_type                      = 4\n"
                       "video_pulldown_flag             = 0\n",
                       0),
            0u);
  // Eight numbers are written per row and M rows are written, so these 24 numbers are the three
  // rows of this record.
  EXPECT_NE(text.find("\nmotion_data                     = {5,4,75,63,0,0,0,0,3,3,25,21,4,4,50,42,"
                      "4,4,50,42,3,3,25,21}\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nframe_rate                      = 25.0000000000\n"), std::string::npos);
}

TEST(settings_mp2v_file, ForeignContentSurvivesAndPythonReadsTheFile) {
  Module m;
  std::string dir = suite_test::make_temp_dir("mp2vpy");
  std::string path = dir + "/mixed.ini";
  const std::string foreign_head = "; host notes\n\n[Host]\nwindow = 10,20 # position\n\n";
  const std::string foreign_tail = "\n[MPA Settings]\nbitrate = 224\n";
  // N is a key of the module and gets a new value, while host_key is unknown to it and must keep
  // its own spacing.
  write_text(path, foreign_head + "[MP2V Settings]\nN = 12\nhost_key=keep me\n" + foreign_tail);
  mpeg_v_settings s = defaults(8, 0);
  ASSERT_EQ(m.save(&s, path.c_str()), 0);
  std::string text = suite_test::read_file(path);
  EXPECT_EQ(text.rfind(foreign_head + "[MP2V Settings]\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nhost_key=keep me\n"), std::string::npos);
  EXPECT_NE(text.find(foreign_tail), std::string::npos);
  // The skip comes after the checks on foreign text, so those run even where Python is absent.
  if (!suite_test::have_program("python3")) GTEST_SKIP() << "python3 not installed";
  std::string script = dir + "/read.py";
  // strict=False accepts repeated keys and interpolation=None leaves percent signs alone, so the
  // script prints the values as they are written.
  write_text(
      script,
      "import configparser, sys\n"
      "p = configparser.ConfigParser(inline_comment_prefixes=('#',), strict=False, interpolation=None)\n"
      "p.read(sys.argv[1])\n"
      "for k, v in p['MP2V Settings'].items():\n"
      "    print(k + '=' + v)\n");
  std::string out;
  ASSERT_EQ(suite_test::run_command("python3 '" + script + "' '" + path + "'", &out), 0) << out;
  // Every key of the table with the value text the module wrote.
  CfgNode* list = cfgReadFile(path.c_str());
  int seen = 0;
  for (const Mp2vKey& k : kMp2vKeys) {
    const char* v = cfgFindValue(list, kMp2vSection, k.key);
    ASSERT_NE(v, nullptr) << k.key;
    // configparser lower-cases option names, so the key is lowered before the search.
    std::string lower = k.key;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    // The newlines on both sides force a whole-line match: without them "n=12" would also be found
    // inside "min_n=12". The newline put before out lets the first line match too.
    EXPECT_NE(("\n" + out).find("\n" + lower + "=" + v + "\n"), std::string::npos) << lower << " = " << v;
    ++seen;
  }
  cfgFreeList(list);
  // Pins the size of the key table, so adding or dropping a key means changing this number as
  // well.
  EXPECT_EQ(seen, 71);
}

TEST(settings_mp2v_file, LoadRulesAndBadInput) {
  Module m;
  std::string dir = suite_test::make_temp_dir("mp2vbad");
  mpeg_v_settings good = defaults(4, 0);
  mpeg_v_settings s = good;
  auto unchanged = [&] { return memcmp(&s, &good, sizeof s) == 0; };
  // Loads into the shared s, so successful loads build on one another and refused ones must leave
  // it alone.
  auto loadText = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    write_text(path, text);
    return m.load(&s, path.c_str());
  };
  // Missing file, no extension, other extensions, stream files without the import library.
  EXPECT_EQ(m.load(&s, (dir + "/missing.cfg").c_str()), 1);
  EXPECT_EQ(loadText("noext", "[MP2V Settings]\nN = 4\n"), 1);
  EXPECT_EQ(loadText("a.txt", "[MP2V Settings]\nN = 4\n"), 1);
  EXPECT_EQ(loadText("a.mpg", "not a stream"), 1);
  EXPECT_EQ(m.load(nullptr, "a.cfg"), 1);
  EXPECT_EQ(m.load(&s, nullptr), 1);
  EXPECT_TRUE(unchanged());
  // A file without the section is refused (it would otherwise load as success).
  EXPECT_EQ(loadText("other.cfg", "[MPA Settings]\nbitrate = 224\n"), 1);
  EXPECT_EQ(loadText("empty_section.cfg", "[MP2V Settings]\n# nothing\n"), 1);
  // Out of range values, a huge M and a motion_data list longer than the record are refused.
  EXPECT_EQ(loadText("range.cfg", "[MP2V Settings]\nN = 3000000000\n"), 1);
  // The 8 is valid and the 300 does not fit a byte; the one bad element refuses the whole file.
  EXPECT_EQ(loadText("byte.cfg", "[MP2V Settings]\nintra_q = {8,300}\n"), 1);
  EXPECT_EQ(loadText("hugeM.cfg", "[MP2V Settings]\nM = 100000\nmotion_data = {1,2,3}\n"), 1);
  // Builds 65 ones, a single value more than the 8 rows of 8 that the record holds.
  std::string many = "{";
  for (int i = 0; i < 65; ++i) many += (i ? ",1" : "1");
  EXPECT_EQ(loadText("many.cfg", "[MP2V Settings]\nM = 8\nmotion_data = " + many + "}\n"), 1);
  // The valid N = 4 comes before the overlong line, so its value must not reach the record either.
  EXPECT_EQ(loadText("long.cfg", "[MP2V Settings]\nN = 4\nx = " + std::string(5000, 'x') + "\n"), 1);
  EXPECT_TRUE(unchanged());
  // Upper-case extension; a partial file loads what it holds; frame rates snap to NTSC values.
  EXPECT_EQ(loadText("part.CFG", "[mp2v settings]\nN = 4\nframe_rate = 29.97\nM = 2\n"), 0);
  EXPECT_EQ(+s.N, 4);
  EXPECT_EQ(+s.M, 2);
  EXPECT_EQ(+s.frame_rate, 30000.0 / 1001);
  EXPECT_EQ(+s.video_type, 4);  // not in the file: kept
  // 29.98 is close to 29.97 but is kept as written, which bounds how far the snapping reaches.
  EXPECT_EQ(loadText("rate.ini", "[MP2V Settings]\nframe_rate = 29.98\n"), 0);
  EXPECT_EQ(+s.frame_rate, 29.98);
  EXPECT_EQ(loadText("rate2.ini", "[MP2V Settings]\nframe_rate = 23.976\n"), 0);
  EXPECT_EQ(+s.frame_rate, 24000.0 / 1001);
  // With M = 2 only 16 motion values move.
  s = good;
  // The list has 18 numbers and M = 2 takes 2 x 8 = 16, so the two nines, which would fall in row
  // 2, are dropped.
  EXPECT_EQ(
      loadText("m2.cfg", "[MP2V Settings]\nM = 2\nmotion_data = {1,1,1,1,1,1,1,1,2,2,2,2,2,2,2,2,9,9}\n"), 0);
  EXPECT_EQ(+s.motion_data[1].syb, 2);
  EXPECT_EQ(+s.motion_data[2].forw_hor_f_code, good.motion_data[2].forw_hor_f_code);
  // motion_search_type loads into its one byte, next to frame_alignement_power_two.
  EXPECT_EQ(loadText("mst.cfg", "[MP2V Settings]\nmotion_search_type = 17\nframe_alignement_power_two = 1\n"),
            0);
  EXPECT_EQ(+s.motion_search_type, 17);
  EXPECT_EQ(+s.frame_alignement_power_two, 1);
  mpeg_v_settings kept = s;
  // 273 is 256 + 17, so cutting it to one byte would give a believable 17. The load has to refuse
  // it instead.
  EXPECT_EQ(loadText("mst2.cfg", "[MP2V Settings]\nmotion_search_type = 273\n"), 1);
  EXPECT_EQ(memcmp(&kept, &s, sizeof s), 0);
}

TEST(settings_mp2v_file, SaveRules) {
  Module m;
  std::string dir = suite_test::make_temp_dir("mp2vsave");
  mpeg_v_settings s = defaults(2, 0);
  EXPECT_EQ(m.save(&s, (dir + "/a.txt").c_str()), 1);
  EXPECT_EQ(m.save(&s, (dir + "/noext").c_str()), 1);
  EXPECT_EQ(m.save(nullptr, (dir + "/a.cfg").c_str()), 1);
  // A file that cannot be written fails the save.
  EXPECT_EQ(m.save(&s, (dir + "/missing/a.cfg").c_str()), 1);
  // A file whose lines are too long to keep is not rewritten.
  std::string path = dir + "/long.ini";
  std::string original = "[Host]\nnote = " + std::string(5000, 'n') + "\n";
  write_text(path, original);
  // Refusing is what protects the host's own text: the file must still be byte for byte what it
  // was.
  EXPECT_EQ(m.save(&s, path.c_str()), 1);
  EXPECT_EQ(suite_test::read_file(path), original);
  // M above the record's rows saves the 8 rows there are.
  s.M = 12;
  path = dir + "/bigm.cfg";
  EXPECT_EQ(m.save(&s, path.c_str()), 0);
  CfgNode* list = cfgReadFile(path.c_str());
  int count = 64;
  int32_t rows[64];
  // Twelve rows would need 96 numbers. The buffer has room for 64, and 8 x 8 = 64 is what must
  // come back.
  EXPECT_EQ(cfgTransferValue(list, "load", kMp2vSection, "motion_data", "int", rows, &count), 0);
  EXPECT_EQ(count, 64);
  cfgFreeList(list);
}

TEST(settings_mp2v_file, HostToolRunsTheModule) {
  std::string host = SUITE_TOOL_DIR "/settings_host";
  std::string mod = SUITE_MODULE_DIR "/mpeg2_video_settings.so";
  std::string dir = suite_test::make_temp_dir("mp2vhost");
  std::string out;
  // The comma operator empties out before the command runs, so text from an earlier command cannot
  // satisfy a check.
  ASSERT_EQ((out.clear(), suite_test::run_command(host + " " + mod + " info", &out)), 0);
  EXPECT_EQ(out,
            "1: Veltrane MPEG-1/2 Video Encoder Configuration Module\n2: 0\n3: 2\n4: 8.5.0.9062\n5: "
            "VXPLATFORM_IA32\n");
  ASSERT_EQ((out.clear(), 0) +
                suite_test::run_command(host + " " + mod + " save " + dir + "/h.cfg N=9 bit_rate=5e6", &out),
            0);
  ASSERT_EQ((out.clear(), 0) + suite_test::run_command(host + " " + mod + " load " + dir + "/h.cfg", &out),
            0);
  EXPECT_NE(out.find("\nN = 9\n"), std::string::npos);
  EXPECT_NE(out.find("\nbit_rate = 5000000.0000000000\n"), std::string::npos);
  EXPECT_NE((out.clear(), 0) +
                suite_test::run_command(host + " " + mod + " load " + dir + "/none.cfg 2>/dev/null", &out),
            0);
  EXPECT_EQ((out.clear(), 0) + suite_test::run_command(host + " " + mod + " check 4 PAL", &out), 0);
  EXPECT_EQ(out, "result = 0x0\n");
  // 1313 is one past the limit of 1312 for a width of 704, so the tool must exit with a failure
  // and print the rule and its code.
  EXPECT_NE((out.clear(), 0) + suite_test::run_command(host + " " + mod +
                                                           " check 4 PAL def_horizontal_size=704 write_pde=1 "
                                                           "frame_centre_horizontal_offset=1313",
                                                       &out),
            0);
  EXPECT_EQ(out,
            "V132:Invalid video horizontal size(704)/frame centre horizontal offset(1313) combination for "
            "DVD, offset "
            "range is -1312 .. 1312.\nresult = 0x400E\n");
}

// Values that are not wholly numbers of their field's range keep the record's values: the file is
// refused, and the debug output names the line.
TEST(settings_mp2v_file, ValuesThatAreNotNumbersAreRefusedWithTheirLine) {
  std::string dir = suite_test::make_temp_dir("mp2vnum");
  // Covers empty text, words, trailing characters, a decimal comma, nan, 1e308 for an integer
  // field and 1e999, which is beyond the range of a double.
  const struct {
    const char* key;
    const char* value;
  } rows[] = {{"N", ""},        {"N", "abc"},          {"N", "nan"},           {"N", "12abc"},
              {"N", "1e308"},   {"bit_rate", "nan"},   {"bit_rate", "abc"},    {"bit_rate", "6000000,5"},
              {"bit_rate", ""}, {"bit_rate", "1e999"}, {"frame_rate", "25fps"}};
  Module m;
  for (const auto& r : rows) {
    const std::string path = dir + "/bad.cfg";
    write_text(path, std::string("[MP2V Settings]\nvideo_type = 2\n") + r.key + " = " + r.value + "\n");
    mpeg_v_settings s = defaults(4, 1);
    const mpeg_v_settings before = s;
    EXPECT_EQ(m.load(&s, path.c_str()), 1) << r.key << " = " << r.value;
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0) << r.key << " = " << r.value;
    std::string out;
    // 2>&1 folds the error stream into out, so the message naming the line is caught wherever the
    // tool prints it.
    EXPECT_NE(suite_test::run_command(
                  std::string(SUITE_TOOL_DIR) +
                      "/settings_host " SUITE_MODULE_DIR "/mpeg2_video_settings.so load '" + path + "' 2>&1",
                  &out),
              0);
    EXPECT_NE(out.find("line 3: MP2V Settings/" + std::string(r.key)), std::string::npos) << out;
  }
  // The same keys with whole numbers load.
  write_text(dir + "/good.cfg", "[MP2V Settings]\nN = 15\nbit_rate = 6000000.5\nframe_rate = 25\n");
  mpeg_v_settings s = defaults(4, 1);
  ASSERT_EQ(m.load(&s, (dir + "/good.cfg").c_str()), 0);
  EXPECT_EQ(+s.N, 15);
  // 6000000.5 is exact in binary, so plain equality is enough.
  EXPECT_EQ(+s.bit_rate, 6000000.5);
}
