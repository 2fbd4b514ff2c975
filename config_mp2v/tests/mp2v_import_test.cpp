// Import of video settings from a stream file described by the outside import library (a test
// stand-in that stores the "OFFSET i|d VALUE" lines of the file it is given).
#include <gtest/gtest.h>

#include "mp2v_settings.h"
#include "suite_test/settings_module.h"
#include "suite_test/test_env.h"

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

using suite_test::write_text;

using LoadFn = int (*)(mpeg_v_settings*, const char*);

struct Imported {
  void* imp = dlopen(FAKE_IMPORT_PATH, RTLD_NOW | RTLD_GLOBAL);
  void* mod = dlopen(SUITE_MODULE_DIR "/mpeg2_video_settings.so", RTLD_NOW | RTLD_LOCAL);
  LoadFn load = nullptr;
  std::string dir = suite_test::make_temp_dir("mp2vimp");
  Imported() {
    if (!mod) return;
    // The export maps ids to functions, and 0x2001 is the load function.
    auto get = reinterpret_cast<void* (*)(int)>(dlsym(mod, "MP2VConfigGetAPIExt"));
    load = reinterpret_cast<LoadFn>(get(0x2001));
  }
  ~Imported() {
    if (imp) dlclose(imp);
  }
  // The name matters as much as the text, because its extension decides whether the file is
  // treated as a stream.
  int run(mpeg_v_settings* s, const std::string& name, const std::string& text) {
    write_text(dir + "/" + name, text);
    return load(s, (dir + "/" + name).c_str());
  }
};

// A 25 fps MPEG-2 DVD stream, CBR 6 Mbit/s, with a sequence display extension.
const std::string kDvd =
    "36 i 1\n3304 i 4\n44 i 720\n48 i 576\n416 i 1\n376 i 3\n384 i 112\n52 i 1\n64 d 25\n72 d 25\n"
    "344 i 4\n348 i 8\n400 i 1\n492 i 2\n496 i 3\n396 i 0\n524 i 0\n500 i 1\n512 i 1\n504 i 0\n1668 i "
    "1\n1672 i 1\n"
    "1680 i 1\n420 i 1\n424 i 5\n428 i 9\n432 i 0\n436 i 704\n440 i 576\n372 i 3\n364 i 12\n360 i 3\n456 i "
    "15000\n"
    "56 d 6000000\n604 i 1\n608 i 0\n612 i 2\n616 i 7\n600 i 0\n388 i 0\n368 i 1\n";

}  // namespace

TEST(settings_mp2v_import, WithoutTheLibraryImportFails) {
  // RTLD_NOLOAD returns a handle only when the library is already in the process; in that case the
  // premise of this test is false and it is skipped.
  if (dlopen("media_import.so", RTLD_NOW | RTLD_NOLOAD)) GTEST_SKIP() << "import library already loaded";
  void* mod = dlopen(SUITE_MODULE_DIR "/mpeg2_video_settings.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(mod, nullptr);
  auto get = reinterpret_cast<void* (*)(int)>(dlsym(mod, "MP2VConfigGetAPIExt"));
  auto load = reinterpret_cast<LoadFn>(get(0x2001));
  std::string dir = suite_test::make_temp_dir("mp2vnoimp");
  write_text(dir + "/a.m2v", kDvd);
  mpeg_v_settings s;
  mp2vLocalDefaults(&s, 2, 0);
  const mpeg_v_settings before = s;
  EXPECT_EQ(load(&s, (dir + "/a.m2v").c_str()), 1);
  // The stream text itself is good, so a changed byte here would mean that the import began
  // writing before it knew the library was there.
  EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
}

TEST(settings_mp2v_import, DvdStreamFillsTheRecord) {
  Imported t;
  ASSERT_NE(t.imp, nullptr) << dlerror();
  ASSERT_NE(t.load, nullptr);
  mpeg_v_settings s;
  mp2vLocalDefaults(&s, 2, 0);
  s.user_iquant = 0;
  // The upper-case extension shows that stream names are matched without regard to case.
  ASSERT_EQ(t.run(&s, "dvd.VOB", kDvd), 0);
  EXPECT_EQ(+s.video_type, 4);
  EXPECT_EQ(+s.def_horizontal_size, 720);
  EXPECT_EQ(+s.def_vertical_size, 576);
  EXPECT_EQ(+s.frame_rate_code, 3);
  EXPECT_EQ(+s.frame_rate, 25.0);
  EXPECT_EQ(+s.vbv_buffer_size, 112);
  EXPECT_EQ(+s.video_pulldown_flag, 0);
  EXPECT_EQ(+s.profile, 4);
  EXPECT_EQ(+s.level, 8);
  EXPECT_EQ(+s.dc_prec, 2);
  EXPECT_EQ(+s.fieldpic, 0);
  EXPECT_EQ(+s.topfirst, 1);
  EXPECT_EQ(+s.intravlc_tab[2], 1);
  EXPECT_EQ(+s.altscan_tab[1], 1);
  EXPECT_EQ(+s.qscale_tab[0], 1);
  EXPECT_EQ(+s.write_sde, 1);
  EXPECT_EQ(+s.color_primaries, 5);
  EXPECT_EQ(+s.transfer_characteristics, 2);  // 9 is outside 1 .. 8
  EXPECT_EQ(+s.matrix_coefficients, 2);       // 0 is outside 1 .. 7
  EXPECT_EQ(+s.display_horizontal_size, 704);
  EXPECT_EQ(+s.write_pde, 0);
  EXPECT_EQ(+s.aspectratio, 3);
  EXPECT_EQ(+s.N, 12);
  EXPECT_EQ(+s.M, 3);
  EXPECT_EQ(+s.min_N, 3);
  EXPECT_EQ(+s.bit_rate, 6000000.0);
  EXPECT_EQ(+s.constant_bitrate, 1);
  EXPECT_EQ(+s.fixed_vbv_delay, 0);
  // One hour, no minutes and two seconds are 3602 seconds; at 25 fps that is 90050 frames, and 7
  // pictures make 90057.
  EXPECT_EQ(+s.tc0, (3600 + 2) * 25 + 7);
  EXPECT_EQ(+s.ClosedGOP_Interval, 1);
  EXPECT_EQ(+s.user_iquant, 0);
}

// Takes the mapping rules one at a time with short texts. The record s is reused, so where there
// is no fresh call to mp2vLocalDefaults it still holds values from the run before.
TEST(settings_mp2v_import, RulesOfTheMapping) {
  Imported t;
  ASSERT_NE(t.imp, nullptr);
  mpeg_v_settings s;
  // VBR: the average and minimum follow the new maximum.
  mp2vLocalDefaults(&s, 2, 0);
  // The average is already below the coming maximum of 10000000 and is still replaced. The old
  // minimum of 8500000 would end up above the new average of 8000000.
  s.avg_bit_rate = 9000000;
  s.min_bit_rate = 8500000;
  ASSERT_EQ(t.run(&s, "vbr.mpg", "36 i 1\n456 i 65535\n56 d 10000000\n360 i 2\n"), 0);
  EXPECT_EQ(+s.max_bit_rate, 10000000.0);
  EXPECT_EQ(+s.avg_bit_rate, 8000000.0);
  EXPECT_EQ(+s.min_bit_rate, 8000000.0);
  EXPECT_EQ(+s.constant_bitrate, 0);
  EXPECT_EQ(+s.fixed_vbv_delay, 1);
  // 30 fps non-drop: T x 30 plus the picture count.
  ASSERT_EQ(t.run(&s, "tc.m2v", "36 i 1\n376 i 5\n64 d 30\n612 i 10\n616 i 5\n"), 0);
  // 10 seconds x 30 + 5 pictures = 305.
  EXPECT_EQ(+s.tc0, 305);
  EXPECT_EQ(+s.frame_rate, 30.0);
  // 29.97 drop-frame: ceil(rate x T).
  ASSERT_EQ(t.run(&s, "df.m2v", "36 i 1\n376 i 4\n64 d 29.97\n600 i 1\n612 i 10\n"), 0);
  // 10 seconds at 29.97 fps are 299.7 frames, which round up to 300.
  EXPECT_EQ(+s.tc0, 300);
  EXPECT_EQ(+s.drop_frame_tc, 1);
  EXPECT_EQ(+s.frame_rate, 30000.0 / 1001);
  // Frame rate extension.
  ASSERT_EQ(t.run(&s, "ext.m2v", "36 i 1\n376 i 3\n408 i 1\n412 i 0\n"), 0);
  // Code 3 is 25 fps and the extension scales it by (1 + 1) / (0 + 1), giving 50.
  EXPECT_EQ(+s.frame_rate, 50.0);
  // Pulldown: interlaced 3:2 from 29.97 coded 23.976 (code 4 becomes 1).
  struct Pull {
    // The first four members go into the stream text, while flag and newcode are the results
    // expected. Rows one and two differ only in f200 and give flags 1 and 2; the last two differ
    // only in prog and give 7 and 6.
    int code, prog, f200, f232, flag, newcode;
  } pulls[] = {{4, 0, 0, 0, 1, 1}, {4, 0, 1, 0, 2, 1}, {5, 1, 0, 1, 5, 2},
               {8, 1, 0, 0, 4, 2}, {6, 1, 0, 0, 7, 6}, {6, 0, 0, 0, 6, 6}};
  for (const Pull& p : pulls) {
    // Fresh defaults on each pass keep the pulldown flag of one row out of the next.
    mp2vLocalDefaults(&s, 2, 0);
    std::string text = "36 i 1\n52 i 1\n64 d 29.97\n72 d 23.976\n376 i " + std::to_string(p.code) +
                       "\n396 i " + std::to_string(p.prog) + "\n200 i " + std::to_string(p.f200) +
                       "\n232 i " + std::to_string(p.f232) + "\n";
    ASSERT_EQ(t.run(&s, "pd.m2v", text), 0);
    EXPECT_EQ(+s.video_pulldown_flag, p.flag) << p.code << " " << p.prog;
    EXPECT_EQ(+s.frame_rate_code, p.newcode) << p.code;
  }
  // 4:2:2 chroma forces the 4:2:2 profile; picture display offsets only with their flag.
  ASSERT_EQ(
      t.run(&s, "422.mxf", "36 i 1\n52 i 1\n344 i 1\n400 i 2\n1684 i 1\n1676 i 1\n552 i -16\n564 i 8\n"), 0);
  // The text gives 1 for entry 344, the one that supplied the profile in the DVD stream, but the
  // chroma format overrides it.
  EXPECT_EQ(+s.profile, 7);
  EXPECT_EQ(+s.write_pde, 1);
  EXPECT_EQ(+s.frame_centre_horizontal_offset, -16);
  EXPECT_EQ(+s.frame_centre_vertical_offset, 8);
  // User matrices: the low byte of each 32-bit entry.
  std::string mat = "36 i 1\n1652 i 1\n1656 i 1\n";
  // The tables are 64 entries of 4 bytes, so the second starts at 628 + 256 = 884. The last intra
  // value is 256 + 8 + 63 = 327, whose low byte is 71; the last inter value is 16 + 63 = 79.
  for (int i = 0; i < 64; ++i)
    mat += std::to_string(628 + 4 * i) + " i " + std::to_string(256 + 8 + i) + "\n" +
           std::to_string(884 + 4 * i) + " i " + std::to_string(16 + i) + "\n";
  ASSERT_EQ(t.run(&s, "mat.mpg", mat), 0);
  EXPECT_EQ(+s.user_iquant, 1);
  EXPECT_EQ(+s.intra_q[0], 8);
  EXPECT_EQ(+s.intra_q[63], 71);
  EXPECT_EQ(+s.inter_q[63], 79);
  // MPEG-1 targets set the constrained-parameters flag.
  ASSERT_EQ(t.run(&s, "vcd.mpg", "36 i 1\n3304 i 1\n388 i 0\n"), 0);
  // The stream's own entry 388 is 0 here and 1 in the next run, and both times the record ends up
  // with the opposite, so the target and rate mode decide the flag.
  EXPECT_EQ(+s.constrparms, 1);
  ASSERT_EQ(t.run(&s, "dvd1.mpg", "36 i 1\n3304 i 13\n388 i 1\n456 i 65535\n"), 0);
  EXPECT_EQ(+s.constrparms, 0);
  // An anchor distance the record has no rows for is held to eight; zero lengths become one.
  ASSERT_EQ(t.run(&s, "m.mpg", "36 i 1\n360 i 40\n364 i 0\n"), 0);
  EXPECT_EQ(+s.M, 8);
  EXPECT_EQ(+s.N, 1);
}

TEST(settings_mp2v_import, FailuresChangeNothing) {
  Imported t;
  ASSERT_NE(t.imp, nullptr);
  mpeg_v_settings s;
  mp2vLocalDefaults(&s, 4, 1);
  const mpeg_v_settings before = s;
  // The width of 352 would be visible in the record if it were copied before the check for a video
  // stream.
  EXPECT_EQ(t.run(&s, "novideo.mpg", "36 i 0\n3304 i 4\n44 i 352\n"), 1);
  EXPECT_EQ(t.run(&s, "fail.ts", "36 i 1\nfail\n"), 1);
  EXPECT_EQ(t.load(&s, (t.dir + "/missing.vob").c_str()), 1);
  EXPECT_EQ(t.run(&s, "other.avi", "36 i 1\n"), 1);
  // One comparison covers the four failures above, since nothing resets s between them.
  EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
}
