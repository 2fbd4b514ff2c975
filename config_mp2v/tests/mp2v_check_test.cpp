/*
 * Drives mp2vLocalChkSettings with default records that carry small changes and compares its code
 * and its messages word for word. The table tests hand rows to runRows, which builds the record,
 * runs the check and confirms that the record stayed the same. Where several rules fail, the
 * expected code belongs to the first message, so both the order of the messages and the code
 * depend on the order in which the check applies its rules. Direct calls cover a null record and a
 * missing printer. A seeded random test then compares runs that go on after a failure with runs
 * that stop.
 */
#include <gtest/gtest.h>

#include "mp2v_check_rows.h"

#include <cmath>
#include <random>

TEST(settings_mp2v_check, TypeAndGopRules) {
  // Rows that raise M also refill the motion data, because the check looks at M rows and the
  // defaults were made for M = 3. Without the fill, the added rows could bring motion messages
  // into a test about distances. M=0 needs no fill, since it leaves no row to look at.
  runRows({
      {45, 0, "", 0, {}},
      {2, 0, "video_type=44", 0x2002C, {"V135:Invalid video mpeg type (44), range is 0 .. 15."}},
      {2, 0, "N=129", 0x2002D, {"V136:Invalid video I frame distance (129), range is 1 .. 128."}},
      {2, 0, "N=128", 0, {}},
      {2, 0, "N=0", 0x2002D,
       {"V136:Invalid video I frame distance (0), range is 1 .. 128.",
        "V138:Invalid video I frame distance(0)/P frame distance(3) combination, I distance must be a greater then the "
        "P distance."}},
      {2, 0, "M=9;fill=25,17", 0x2002E, {"V137:Invalid video P frame distance (9), range is 1 .. 8."}},
      {2, 0, "M=8;fill=25,17", 0, {}},
      {2, 0, "M=0", 0x2002E, {"V137:Invalid video P frame distance (0), range is 1 .. 8."}},
      {2, 0, "N=4;M=5;fill=25,17", 0x2002F,
       {"V138:Invalid video I frame distance(4)/P frame distance(5) combination, I distance must be a greater then the "
        "P distance."}},
      {2, 0, "N=5;M=5;fill=25,17", 0, {}},
  });
}

// The first two rows hold the same broken record and differ only in the option: 0 stops after
// V135, while kMp2vCheckContinue goes on to V138. The code is 0x2002C both times, so going on adds
// messages but does not change the result.
TEST(settings_mp2v_check, StopsAtTheFirstFailureUnlessAskedToGoOn) {
  // The last row keeps kMp2vCheckContinue beside kMp2vCheckSkipTarget, so a failure of any rule
  // still in force would show up as a message.
  runRows({
      {2, 0, "video_type=44;N=4;M=5;fill=25,17", 0x2002C, {"V135:Invalid video mpeg type (44), range is 0 .. 15."}, 0},
      {2, 0, "video_type=44;N=4;M=5;fill=25,17", 0x2002C,
       {"V135:Invalid video mpeg type (44), range is 0 .. 15.",
        "V138:Invalid video I frame distance(4)/P frame distance(5) combination, I distance must be a greater then the "
        "P distance."}},
      // Option 0x1 skips the target rules.
      {4, 1, "def_horizontal_size=704;def_vertical_size=480", 0, {}, kMp2vCheckContinue | kMp2vCheckSkipTarget},
  });
  // A null record is reported even without a printer.
  gMessages.clear();
  // A null record has a result of its own, 2, outside the 0x200xx codes used for broken settings.
  EXPECT_EQ(mp2vLocalChkSettings(lookup, nullptr, 0), 2);
  EXPECT_EQ(gMessages, std::vector<std::string>{"V165:Invalid mpeg_v_settings parameter."});
  // With neither a printer nor a record the result is still 2, so a caller can rely on the code
  // without supplying a lookup.
  EXPECT_EQ(mp2vLocalChkSettings(nullptr, nullptr, 0), 2);
  mpeg_v_settings s;
  // Type 44 makes a record that fails without further changes, which is enough to show that a
  // missing printer does not alter the code.
  mp2vLocalDefaults(&s, 44, 0);
  EXPECT_EQ(mp2vLocalChkSettings(nullptr, &s, 0), 0x2002C);  // debug output
}

// Covers the values written to the stream headers, mostly as pairs on either side of a limit.
// Several limits depend on the video type: an aspect ratio of 14 passes for type 0, while type 2
// ends at 4. Frame rate code 0 with a rate of 25 passes for type 2 and fails for type 0. The
// display fields are checked only under write_sde=1: a video_format of 6 fails with it and passes
// without it.
TEST(settings_mp2v_check, StreamParameterRules) {
  // Type 2 starts with variable rate, an average of 4200000 and a maximum of 8000000, so its
  // bit_rate rows must switch constant_bitrate to 1 and fixed_vbv_delay to 0; leaving the delay at
  // 1 would add V159. Equal rates are allowed: a minimum of 4200000 passes and 4200001 fails. With
  // all rates zero, V300 appears for constant_bitrate 0 but not for 2. The pulldown rows set
  // prog_frame=1, which in turn requires all three frame_pred_dct_tab entries to be 1.
  runRows({
      {0, 0, "aspectratio=15", 0x20007, {"V037:Invalid video aspect ratio (15) for MPEG-1, range is 1 .. 14."}},
      {0, 0, "aspectratio=14", 0, {}},
      {2, 0, "aspectratio=5", 0x20007, {"V038:Invalid video aspect ratio (5) for MPEG-2, range is 1 .. 4."}},
      {2, 0, "aspectratio=4", 0, {}},
      {2, 0, "frame_rate_code=9", 0x20008, {"V039:Invalid video frame rate code (9), range is 1 .. 8."}},
      {2, 0, "frame_rate_code=8", 0, {}},
      {2, 1, "frame_rate_code=0;frame_rate=25", 0, {}},
      {0, 1, "frame_rate_code=0;frame_rate=25", 0x20008, {"V039:Invalid video frame rate code (0), range is 1 .. 8."}},
      {0, 0, "bit_rate=191999", 0x20009, {"V040:Invalid video bit rate (191999) for MPEG-1, range is 192000 .. 15000000."}},
      {0, 0, "bit_rate=192000", 0, {}},
      {0, 0, "bit_rate=15000001", 0x20009,
       {"V040:Invalid video bit rate (15000001) for MPEG-1, range is 192000 .. 15000000."}},
      {0, 0, "bit_rate=15000000", 0, {}},
      {2, 0, "constant_bitrate=1;fixed_vbv_delay=0;bit_rate=191999", 0x20009,
       {"V041:Invalid video bit rate (191999) for MPEG-2, range is 192000 .. 300000000."}},
      {2, 0, "constant_bitrate=1;fixed_vbv_delay=0;bit_rate=192000", 0, {}},
      {2, 0, "constant_bitrate=1;fixed_vbv_delay=0;bit_rate=300000001", 0x20009,
       {"V041:Invalid video bit rate (300000001) for MPEG-2, range is 192000 .. 300000000.",
        "V087:Invalid video bit rate(300000001)/level combination, must be <= 15000000."}},
      {2, 0, "min_bit_rate=-1", 0x2000C, {"V042:Invalid video minimum bit rate (-1), must be >= 0."}},
      {2, 0, "min_bit_rate=0", 0, {}},
      {2, 0, "min_bit_rate=4200001", 0x2000B,
       {"V043:Invalid video average bit rate (4200000), must be >= minimum bit rate (4200001)."}},
      {2, 0, "min_bit_rate=4200000", 0, {}},
      {2, 0, "avg_bit_rate=8000001", 0x2000A,
       {"V044:Invalid video maximum bit rate (8000000), must be >= average bit rate (8000001)."}},
      {2, 0, "avg_bit_rate=8000000", 0, {}},
      {0, 0, "constant_bitrate=0;fixed_vbv_delay=1;max_bit_rate=15000001", 0x2000A,
       {"V045:Invalid video maximum bit rate (15000001) for MPEG-1, maximum is 15000000."}},
      {0, 0, "constant_bitrate=0;fixed_vbv_delay=1;max_bit_rate=15000000", 0, {}},
      {2, 0, "level=4;max_bit_rate=300000001", 0x2000A,
       {"V046:Invalid video maximum bit rate (300000001) for MPEG-2, maximum is 300000000 (high level).",
        "V087:Invalid video bit rate(300000001)/level combination, must be <= 80000000."}},
      {2, 0, "profile=7;level=4;chroma_format=2;max_bit_rate=300000000", 0, {}},
      {2, 0, "avg_bit_rate=0;max_bit_rate=0;min_bit_rate=0", 0x2000A,
       {"V300:Invalid video maximum bit rate (0) for constant quantization, recommended is max. allowed (level "
        "limit)."}},
      {2, 0, "constant_bitrate=2;avg_bit_rate=0;max_bit_rate=0;min_bit_rate=0", 0, {}},
      // A huge rate is printed as the largest int, not as the bits of a double.
      {2, 0, "max_bit_rate=1e300", 0x2000A,
       {"V046:Invalid video maximum bit rate (2147483647) for MPEG-2, maximum is 300000000 (high level).",
        "V087:Invalid video bit rate(2147483647)/level combination, must be <= 15000000."}},
      {0, 0, "vbv_buffer_size=1024", 0x2000D, {"V047:Invalid video vbv buffer size (1024) for MPEG-1, range is 0 .. 1023."}},
      {0, 0, "vbv_buffer_size=1023", 0, {}},
      {2, 0, "vbv_buffer_size=-1", 0x2000D, {"V048:Invalid video vbv buffer size (-1) for MPEG-2, range is 0 .. 262143."}},
      {2, 0, "profile=7;level=4;chroma_format=2;vbv_buffer_size=262144", 0x2000D,
       {"V048:Invalid video vbv buffer size (262144) for MPEG-2, range is 0 .. 262143.",
        "V088:Invalid video vbv buffer size(262144)/level combination, must be <= 2880."}},
      {2, 0, "vbv_buffer_size=0", 0, {}},
      {2, 0, "chroma_format=4", 0x2000E,
       {"V049:Invalid video chroma format (4), range is 1 .. 3.", "V074:Invalid video profile/chroma format combination"}},
      {2, 0, "profile=1;chroma_format=3", 0x20024, {"V075:Invalid video profile/chroma format combination"}},
      {2, 0, "write_sde=1;video_format=6", 0x2000F, {"V050:Invalid video format (6), range is 0 .. 5."}},
      {2, 0, "write_sde=1;video_format=5", 0, {}},
      {2, 0, "write_sde=0;video_format=6", 0, {}},
      {2, 0, "write_sde=1;color_primaries=3", 0x20010, {"V051:Invalid video color primaries (3), should be 1, 2 or 4 .. 7."}},
      {2, 0, "write_sde=1;color_primaries=8", 0x20010, {"V051:Invalid video color primaries (8), should be 1, 2 or 4 .. 7."}},
      {2, 0, "write_sde=1;color_primaries=7", 0, {}},
      {2, 0, "write_sde=1;transfer_characteristics=13", 0x20011,
       {"V052:Invalid video transfer characteristics (13), should be 1, 2 or 4 .. 12."}},
      {2, 0, "write_sde=1;transfer_characteristics=12", 0, {}},
      {2, 0, "write_sde=1;matrix_coefficients=9", 0x20012,
       {"V053:Invalid video matrix coefficients (9), should be 1, 2 or 4 .. 8."}},
      {2, 0, "write_sde=1;matrix_coefficients=0", 0x20012,
       {"V053:Invalid video matrix coefficients (0), should be 1, 2 or 4 .. 8."}},
      {2, 0, "write_sde=1;matrix_coefficients=8", 0, {}},
      {2, 0, "write_sde=1;display_horizontal_size=16384", 0x20013,
       {"V054:Invalid video display horizontal size (16384), range is 0 .. 16383."}},
      {2, 0, "write_sde=1;display_horizontal_size=16383", 0, {}},
      {2, 0, "write_sde=1;display_vertical_size=-1", 0x20014,
       {"V055:Invalid video display vertical size (-1), range is 0 .. 16383."}},
      {2, 0, "write_sde=1;display_vertical_size=0", 0, {}},
      {2, 0, "profile=1;dc_prec=4", 0x20015, {"V056:Invalid video dc precision (4), range is 0 .. 3."}},
      {2, 0, "profile=1;dc_prec=3", 0, {}},
      {2, 0, "video_pulldown_flag=3;prog_frame=1;frame_pred_dct_tab[0]=1;frame_pred_dct_tab[1]=1;frame_pred_dct_tab[2]=1",
       0x20016, {"V057:Invalid video pulldown flag (3), range is 0 .. 7."}},
      {2, 0, "video_pulldown_flag=8;prog_frame=1;frame_pred_dct_tab[0]=1;frame_pred_dct_tab[1]=1;frame_pred_dct_tab[2]=1",
       0x20016, {"V057:Invalid video pulldown flag (8), range is 0 .. 7."}},
      {2, 0, "video_pulldown_flag=7;prog_frame=1;frame_pred_dct_tab[0]=1;frame_pred_dct_tab[1]=1;frame_pred_dct_tab[2]=1",
       0, {}},
  });
}

// Checks every motion row in use for three things: the code's range, a search distance above zero,
// and a distance that the code can express. The range ends at 7 for MPEG-1 and at 9 for MPEG-2,
// but the level can lower it further. The type 2 rows that try 9 or 10 therefore set level=4,
// whose horizontal limit is 9; at the default level it is 8, and a 9 would fail V080.
TEST(settings_mp2v_check, MotionDataRules) {
  // A code of 0 often breaks two rules. It is below the range, and it reaches only 4 x 1 - 1 = 3,
  // so a distance of 30 fails V162 as well. Code 4 reaches 4 x 16 - 1 = 63, so 63 passes and 64
  // fails; code 3 reaches 31 in the same way. The result code tells which field is wrong and the
  // message which rule: 0x20017 stands for forw_hor_f_code under V058, V060, V080 and V142 alike.
  runRows({
      {0, 0, "motion_data[1].forw_hor_f_code=8", 0x20017,
       {"V058:Invalid video motion_data[1].forw_hor_f_code (8) for MPEG-1, range is 1 .. 7."}},
      {0, 0, "motion_data[1].forw_hor_f_code=7", 0, {}},
      {0, 0, "motion_data[0].forw_vert_f_code=0", 0x20018,
       {"V059:Invalid video motion_data[0].forw_vert_f_code (0) for MPEG-1, range is 1 .. 7.",
        "V162:Invalid video motion_data[0].syf(30)/forw_vert_f_code(0) combination."}},
      {2, 0, "level=4;motion_data[0].forw_hor_f_code=10", 0x20017,
       {"V060:Invalid video motion_data[0].forw_hor_f_code (10) for MPEG-2, range is 1 .. 9.",
        "V080:Invalid video motion_data[0].forw_hor_f_code (10), must be <= 9."}},
      {2, 0, "level=4;motion_data[0].forw_hor_f_code=9", 0, {}},
      {2, 0, "level=4;motion_data[2].forw_vert_f_code=0", 0x20018,
       {"V061:Invalid video motion_data[2].forw_vert_f_code (0) for MPEG-2, range is 1 .. 9.",
        "V162:Invalid video motion_data[2].syf(34)/forw_vert_f_code(0) combination."}},
      {2, 0, "motion_data[0].sxf=0", 0x20019, {"V062:Invalid video motion_data[0].sxf (0), must be > 0."}},
      {2, 0, "motion_data[0].sxf=1", 0, {}},
      {2, 0, "motion_data[2].syf=0", 0x2001A, {"V063:Invalid video motion_data[2].syf (0), must be > 0."}},
      {0, 0, "motion_data[2].back_hor_f_code=0", 0x2001B,
       {"V064:Invalid video motion_data[2].back_hor_f_code (0) for MPEG-1, range is 1 .. 7.",
        "V163:Invalid video motion_data[2].sxb(13)/back_hor_f_code(0) combination."}},
      {0, 0, "motion_data[2].back_vert_f_code=8", 0x2001C,
       {"V065:Invalid video motion_data[2].back_vert_f_code (8) for MPEG-1, range is 1 .. 7."}},
      {0, 0, "motion_data[2].back_vert_f_code=7", 0, {}},
      // Row 0 has no backward vectors.
      {0, 0, "motion_data[0].back_vert_f_code=8;motion_data[0].sxb=0", 0, {}},
      {2, 0, "level=4;motion_data[1].back_hor_f_code=10", 0x2001B,
       {"V066:Invalid video motion_data[1].back_hor_f_code (10) for MPEG-2, range is 1 .. 9.",
        "V082:Invalid video motion_data[1].back_hor_f_code (10), must be <= 9."}},
      {2, 0, "motion_data[1].back_vert_f_code=0", 0x2001C,
       {"V067:Invalid video motion_data[1].back_vert_f_code (0) for MPEG-2, range is 1 .. 9.",
        "V164:Invalid video motion_data[1].syb(34)/back_vert_f_code(0) combination."}},
      {2, 0, "motion_data[1].sxb=0", 0x2001D, {"V068:Invalid video motion_data[1].sxb (0), must be > 0."}},
      {2, 0, "motion_data[1].syb=0", 0x2001E, {"V069:Invalid video motion_data[1].syb (0), must be > 0."}},
      {2, 0, "motion_data[1].syb=1", 0, {}},
      // L(f) = 4 x 2^f - 1.
      {2, 0, "motion_data[1].forw_hor_f_code=4;motion_data[1].sxf=64", 0x2003F,
       {"V160:Invalid video motion_data[1].sxf(64)/forw_hor_f_code(4) combination."}},
      {2, 0, "motion_data[1].forw_hor_f_code=4;motion_data[1].sxf=63", 0, {}},
      {2, 0, "motion_data[1].syf=32", 0x20040, {"V162:Invalid video motion_data[1].syf(32)/forw_vert_f_code(3) combination."}},
      {2, 0, "motion_data[1].syf=31", 0, {}},
      {2, 0, "motion_data[2].sxb=32", 0x20041, {"V163:Invalid video motion_data[2].sxb(32)/back_hor_f_code(3) combination."}},
      {2, 0, "motion_data[2].syb=32", 0x20042, {"V164:Invalid video motion_data[2].syb(32)/back_vert_f_code(3) combination."}},
      {2, 0, "motion_data[2].syb=31", 0, {}},
  });
}

// Three layers of size rules meet here: the absolute range of the format, the limit of the level,
// and the limit of profile and level together. One bad size can therefore give two or three
// messages. A width of 1921 at level 4 breaks the format's range and the profile limit. A width of
// 721 at the default level breaks the level, the profile limit and the sample rate. Profile 7 with
// level 15 has a range of its own, up to 16384.
TEST(settings_mp2v_check, PictureSizeRules) {
  // V086 compares width x height x frame rate with a limit. At the default level, 720 x 480 at
  // 29.97 fps is about 10.358 million samples per second and passes, while 721 x 480 is about
  // 10.372 million and fails. At level 10, 353 x 288 at 29.97 fps is about 3.05 million and fails.
  // The PAL row with 352 x 289 at 25 fps is only about 2.54 million, so it reports the height
  // alone.
  runRows({
      {0, 0, "def_horizontal_size=15", 0x20000, {"V027:Invalid video horizontal size (15) for MPEG-1, range is 16 .. 4095."}},
      {0, 0, "def_horizontal_size=16", 0, {}},
      {0, 0, "def_vertical_size=4096", 0x20001, {"V028:Invalid video vertical size (4096) for MPEG-1, range is 16 .. 4095."}},
      {0, 0, "def_vertical_size=4095", 0, {}},
      {2, 0, "def_horizontal_size=15", 0x20002, {"V029:Invalid video horizontal size (15) for MPEG-2, range is 16 .. 1920."}},
      {2, 0, "def_horizontal_size=16", 0, {}},
      {2, 0, "level=4;def_horizontal_size=1921", 0x20002,
       {"V029:Invalid video horizontal size (1921) for MPEG-2, range is 16 .. 1920.",
        "V084:Invalid video horizontal size(1921)/profile/level combination, must be <= 1920."}},
      {2, 0, "level=4;def_horizontal_size=1920", 0, {}},
      {2, 0, "level=4;def_vertical_size=1153", 0x20003,
       {"V030:Invalid video vertical size (1153) for MPEG-2, range is 16 .. 1152.",
        "V085:Invalid video vertical size(1153)/profile/level combination, must be <= 1152."}},
      {2, 0, "level=4;def_vertical_size=1152", 0, {}},
      {2, 0, "profile=7;level=15;chroma_format=2;def_horizontal_size=16385", 0x20002,
       {"V301:Invalid video horizontal size (16385) for MPEG-2, range is 16 .. 16384."}},
      {2, 0, "profile=7;level=15;chroma_format=2;def_horizontal_size=16384", 0, {}},
      {2, 0, "profile=7;level=15;chroma_format=2;def_vertical_size=16385", 0x20003,
       {"V302:Invalid video vertical size (16385) for MPEG-2, range is 16 .. 16384."}},
      {2, 0, "level=6;def_horizontal_size=1441", 0x20004,
       {"V031:Invalid video horizontal size(1441)/level combination.",
        "V084:Invalid video horizontal size(1441)/profile/level combination, must be <= 1440."}},
      {2, 0, "level=6;def_horizontal_size=1440", 0, {}},
      {2, 0, "def_horizontal_size=721", 0x20004,
       {"V032:Invalid video horizontal size(721)/level combination.",
        "V084:Invalid video horizontal size(721)/profile/level combination, must be <= 720.",
        "V086:Invalid video horizontal size(721)/vertical size(480)/frame rate(29.97 fps) combination."}},
      {2, 1, "profile=7;chroma_format=2;def_vertical_size=609", 0x20005,
       {"V033:Invalid video vertical size(609)/level combination.",
        "V086:Invalid video horizontal size(720)/vertical size(609)/frame rate(25.00 fps) combination."}},
      {2, 1, "profile=7;chroma_format=2;def_vertical_size=608", 0, {}},
      {2, 0, "level=10;def_horizontal_size=353;def_vertical_size=288;max_bit_rate=4000000;avg_bit_rate=4000000", 0x20004,
       {"V034:Invalid video horizontal size(353)/level combination.",
        "V084:Invalid video horizontal size(353)/profile/level combination, must be <= 352.",
        "V086:Invalid video horizontal size(353)/vertical size(288)/frame rate(29.97 fps) combination."}},
      {2, 1, "level=10;def_horizontal_size=352;def_vertical_size=289;max_bit_rate=4000000;avg_bit_rate=4000000", 0x20005,
       {"V035:Invalid video vertical size(289)/level combination.",
        "V085:Invalid video vertical size(289)/profile/level combination, must be <= 288."}},
      {2, 1, "level=10;def_horizontal_size=352;def_vertical_size=288;vbv_buffer_size=29;max_bit_rate=4000000;avg_bit_rate=4000000;"
             "min_bit_rate=0;fill=13,11",
       0, {}},
  });
}

// An unknown profile, an unknown level or a pair that does not go together leaves the limits at 0,
// which is why one wrong value expects so many messages. Each limit then fails in turn: two for
// motion row 0, four each for rows 1 and 2, then width, height, sample rate and bit rate. With
// level=9 the size rules come before the level rule, so the code is 0x20004 and not one for the
// level.
TEST(settings_mp2v_check, ProfileAndLevelRules) {
  const char* k422 = "profile=7;chroma_format=2;";
  (void)k422;
  // Rows with repeatfirst=1 need prog_frame=1 to satisfy V156, and that needs the three
  // frame_pred_dct_tab entries to satisfy V157; only then is the rule under test alone. The rate
  // rules read frame_rate, not its code: code 5 with 30.01 fails V079. The sample limit is 720 x
  // 576 x 25 = 10368000, which 720 x 480 x 30 also meets exactly, while 25.01 fps gives about
  // 10372147 and fails. With fieldpic=1 the vertical code limit drops from 5 to 4.
  runRows({
      {2, 0, "profile=3", 0x2001F,
       {"V070:Invalid video MPEG-2 profile (3), must be 1, 4, 5 or 7.",
        "V080:Invalid video motion_data[0].forw_hor_f_code (5), must be <= 0.",
        "V081:Invalid video motion_data[0].forw_vert_f_code (4), must be <= 0.",
        "V080:Invalid video motion_data[1].forw_hor_f_code (3), must be <= 0.",
        "V081:Invalid video motion_data[1].forw_vert_f_code (3), must be <= 0.",
        "V082:Invalid video motion_data[1].back_hor_f_code (4), must be <= 0.",
        "V083:Invalid video motion_data[1].back_vert_f_code (4), must be <= 0.",
        "V080:Invalid video motion_data[2].forw_hor_f_code (4), must be <= 0.",
        "V081:Invalid video motion_data[2].forw_vert_f_code (4), must be <= 0.",
        "V082:Invalid video motion_data[2].back_hor_f_code (3), must be <= 0.",
        "V083:Invalid video motion_data[2].back_vert_f_code (3), must be <= 0.",
        "V084:Invalid video horizontal size(720)/profile/level combination, must be <= 0.",
        "V085:Invalid video vertical size(480)/profile/level combination, must be <= 0.",
        "V086:Invalid video horizontal size(720)/vertical size(480)/frame rate(29.97 fps) combination.",
        "V087:Invalid video bit rate(8000000)/level combination, must be <= 0."}},
      {2, 0, "profile=5;M=1;fill=25,17", 0, {}},
      {2, 0, "level=9", 0x20004,
       {"V034:Invalid video horizontal size(720)/level combination.",
        "V035:Invalid video vertical size(480)/level combination.",
        "V071:Invalid video MPEG-2 level (9), must be 4, 6, 8 or 10.", "V072:Invalid video profile/level combination.",
        "V080:Invalid video motion_data[0].forw_hor_f_code (5), must be <= 0.",
        "V081:Invalid video motion_data[0].forw_vert_f_code (4), must be <= 0.",
        "V080:Invalid video motion_data[1].forw_hor_f_code (3), must be <= 0.",
        "V081:Invalid video motion_data[1].forw_vert_f_code (3), must be <= 0.",
        "V082:Invalid video motion_data[1].back_hor_f_code (4), must be <= 0.",
        "V083:Invalid video motion_data[1].back_vert_f_code (4), must be <= 0.",
        "V080:Invalid video motion_data[2].forw_hor_f_code (4), must be <= 0.",
        "V081:Invalid video motion_data[2].forw_vert_f_code (4), must be <= 0.",
        "V082:Invalid video motion_data[2].back_hor_f_code (3), must be <= 0.",
        "V083:Invalid video motion_data[2].back_vert_f_code (3), must be <= 0.",
        "V084:Invalid video horizontal size(720)/profile/level combination, must be <= 0.",
        "V085:Invalid video vertical size(480)/profile/level combination, must be <= 0.",
        "V086:Invalid video horizontal size(720)/vertical size(480)/frame rate(29.97 fps) combination.",
        "V087:Invalid video bit rate(8000000)/level combination, must be <= 0."}},
      {2, 0, "profile=5;level=4", 0x20021,
       {"V072:Invalid video profile/level combination.",
        "V073:Invalid video profile/ P frame distance(3) combination.",
        "V080:Invalid video motion_data[0].forw_hor_f_code (5), must be <= 0.",
        "V081:Invalid video motion_data[0].forw_vert_f_code (4), must be <= 0.",
        "V080:Invalid video motion_data[1].forw_hor_f_code (3), must be <= 0.",
        "V081:Invalid video motion_data[1].forw_vert_f_code (3), must be <= 0.",
        "V082:Invalid video motion_data[1].back_hor_f_code (4), must be <= 0.",
        "V083:Invalid video motion_data[1].back_vert_f_code (4), must be <= 0.",
        "V080:Invalid video motion_data[2].forw_hor_f_code (4), must be <= 0.",
        "V081:Invalid video motion_data[2].forw_vert_f_code (4), must be <= 0.",
        "V082:Invalid video motion_data[2].back_hor_f_code (3), must be <= 0.",
        "V083:Invalid video motion_data[2].back_vert_f_code (3), must be <= 0.",
        "V084:Invalid video horizontal size(720)/profile/level combination, must be <= 0.",
        "V085:Invalid video vertical size(480)/profile/level combination, must be <= 0.",
        "V086:Invalid video horizontal size(720)/vertical size(480)/frame rate(29.97 fps) combination.",
        "V087:Invalid video bit rate(8000000)/level combination, must be <= 0."}},
      {2, 0, "profile=5", 0x20022, {"V073:Invalid video profile/ P frame distance(3) combination."}},
      {2, 0, "chroma_format=2", 0x20023,
       {"V074:Invalid video profile/chroma format combination",
        "V086:Invalid video horizontal size(720)/vertical size(480)/frame rate(29.97 fps) combination."}},
      {2, 0, "profile=1;chroma_format=2", 0, {}},
      {2, 0, "repeatfirst=1;prog_frame=1;frame_rate_code=2;frame_rate=24;frame_pred_dct_tab[0]=1;frame_pred_dct_tab[1]=1;"
             "frame_pred_dct_tab[2]=1",
       0x20025, {"V076:Invalid video profile/frame rate(24.00 fps)/repeatfirst(1) combination."}},
      {2, 0, "repeatfirst=1;prog_frame=1;frame_rate_code=3;frame_rate=25;frame_pred_dct_tab[0]=1;frame_pred_dct_tab[1]=1;"
             "frame_pred_dct_tab[2]=1",
       0, {}},
      {2, 0, "repeatfirst=1;prog_seq=1;prog_frame=1;frame_rate_code=6;frame_rate=50;frame_pred_dct_tab[0]=1;"
             "frame_pred_dct_tab[1]=1;frame_pred_dct_tab[2]=1;level=4",
       0x20026, {"V077:Invalid video profile/frame rate(50.00 fps)/progressive sequence(1)/repeatfirst(1) combination."}},
      {2, 0, "repeatfirst=1;prog_seq=1;prog_frame=1;frame_rate_code=7;frame_rate=59.94;frame_pred_dct_tab[0]=1;"
             "frame_pred_dct_tab[1]=1;frame_pred_dct_tab[2]=1;level=4",
       0, {}},
      {2, 0, "dc_prec=3", 0x20027, {"V078:Invalid video profile/DC precision combination"}},
      {2, 0, "frame_rate_code=5;frame_rate=30.01", 0x20028,
       {"V079:Invalid video level/frame rate(30.01 fps) combination.",
        "V086:Invalid video horizontal size(720)/vertical size(480)/frame rate(30.01 fps) combination."}},
      {2, 0, "frame_rate_code=5;frame_rate=30", 0, {}},
      {2, 0, "motion_data[2].forw_hor_f_code=9", 0x20017,
       {"V080:Invalid video motion_data[2].forw_hor_f_code (9), must be <= 8."}},
      {2, 0, "motion_data[2].forw_vert_f_code=6", 0x20018,
       {"V081:Invalid video motion_data[2].forw_vert_f_code (6), must be <= 5."}},
      {2, 0, "fieldpic=1;motion_data[2].forw_vert_f_code=5", 0x20018,
       {"V081:Invalid video motion_data[2].forw_vert_f_code (5), must be <= 4."}},
      {2, 0, "motion_data[2].forw_vert_f_code=5", 0, {}},
      {2, 0, "motion_data[1].back_hor_f_code=9", 0x2001B,
       {"V082:Invalid video motion_data[1].back_hor_f_code (9), must be <= 8."}},
      {2, 0, "motion_data[1].back_vert_f_code=6", 0x2001C,
       {"V083:Invalid video motion_data[1].back_vert_f_code (6), must be <= 5."}},
      {2, 1, "def_vertical_size=608", 0x2002A,
       {"V085:Invalid video vertical size(608)/profile/level combination, must be <= 576.",
        "V086:Invalid video horizontal size(720)/vertical size(608)/frame rate(25.00 fps) combination."}},
      // 720 x 576 progressive at 25 fps is exactly the main-level sample rate.
      {2, 1, "prog_seq=1;prog_frame=1;frame_pred_dct_tab[0]=1;frame_pred_dct_tab[1]=1;frame_pred_dct_tab[2]=1", 0, {}},
      {2, 1, "prog_seq=1;prog_frame=1;frame_pred_dct_tab[0]=1;frame_pred_dct_tab[1]=1;frame_pred_dct_tab[2]=1;"
             "frame_rate_code=0;frame_rate=25.01",
       0x2002B, {"V086:Invalid video horizontal size(720)/vertical size(576)/frame rate(25.01 fps) combination."}},
      {2, 0, "max_bit_rate=15000001", 0x20009,
       {"V087:Invalid video bit rate(15000001)/level combination, must be <= 15000000."}},
      {2, 0, "max_bit_rate=15000000", 0, {}},
      {2, 0, "vbv_buffer_size=113", 0x2000D, {"V088:Invalid video vbv buffer size(113)/level combination, must be <= 112."}},
      {2, 0, "vbv_buffer_size=112", 0, {}},
      {2, 0, "constrparms=1", 0x20038, {"V153:Invalid video constrained parameters flag (1) for MPEG-2, must be 0."}},
  });
}

// With constrparms=1 an MPEG-1 stream must keep tighter limits than MPEG-1 itself sets: 1856000
// for the bit rate instead of 15000000, 20 for the vbv buffer instead of 1023, and 4 for the
// motion codes instead of 7. The values just above these limits are still valid for plain MPEG-1,
// so each such row reports only the constrained rule.
TEST(settings_mp2v_check, ConstrainedParameterRules) {
  // Frame rate code 5 passes with the NTSC defaults and fails with the PAL ones, because V139
  // weighs width, height and frame rate together. The backward codes are tried on rows 1 and 2
  // only, since row 0 has none.
  runRows({
      {0, 1, "constrparms=1", 0, {}},
      {0, 0, "constrparms=1;frame_rate_code=5", 0, {}},
      {0, 1, "constrparms=1;frame_rate_code=5", 0x20030,
       {"V139:Invalid video constrained parameters setting (1) for width/height/frame rate."}},
      {0, 1, "constrparms=1;def_horizontal_size=368", 0x20030,
       {"V139:Invalid video constrained parameters setting (1) for width/height/frame rate."}},
      {0, 1, "constrparms=1;bit_rate=1856001", 0x20009,
       {"V140:Invalid video bit rate(1856001)/constrained(1) combination, must be <= 1856000."}},
      {0, 1, "constrparms=1;bit_rate=1856000", 0, {}},
      {0, 1, "constrparms=1;vbv_buffer_size=21", 0x2000D,
       {"V141:Invalid video vbv buffer(21)/constrained(1) combination, must be <= 20."}},
      {0, 1, "constrparms=1;vbv_buffer_size=20", 0, {}},
      {0, 1, "constrparms=1;motion_data[0].forw_hor_f_code=5", 0x20017,
       {"V142:Invalid video motion_data[0].forw_hor_f_code (5) for MPEG-1, must be <= 4."}},
      {0, 1, "constrparms=1;motion_data[1].forw_vert_f_code=5", 0x20018,
       {"V143:Invalid video motion_data[1].forw_vert_f_code (5) for MPEG-1, must be <= 4."}},
      {0, 1, "constrparms=1;motion_data[1].back_hor_f_code=5", 0x2001B,
       {"V144:Invalid video motion_data[1].back_hor_f_code (5) for MPEG-1, must be <= 4."}},
      {0, 1, "constrparms=1;motion_data[2].back_vert_f_code=5", 0x2001C,
       {"V145:Invalid video motion_data[2].back_vert_f_code (5) for MPEG-1, must be <= 4."}},
      {0, 1, "constrparms=1;motion_data[2].back_vert_f_code=4", 0, {}},
  });
}

// The first rows hold MPEG-1 to the fixed values it has no choice in; the rest test picture flags
// that depend on one another in MPEG-2. A progressive sequence needs progressive frames, and
// progressive frames rule out field pictures and need frame_pred_dct_tab at 1 in all three
// entries. Without progressive frames, repeatfirst must be 0.
TEST(settings_mp2v_check, Mpeg1AndPictureFlagRules) {
  // The table row lists qscale_tab[2] first but expects the messages in order of index: 0, 1, then
  // 2. The check walks the three entries and looks at all the tables for each one, so the code
  // comes from intravlc_tab[0]. In the V157 row only entry 1 is set, so entries 0 and 2 are each
  // reported. For constant rate, a fixed_vbv_delay of 2 passes and 1 fails; variable rate fails
  // with 0.
  runRows({
      {0, 0, "prog_seq=0", 0x20031, {"V146:Invalid video progressive sequence (0) for MPEG-1, must be 1."}},
      {0, 0, "chroma_format=2", 0x20032, {"V147:Invalid video chroma format for MPEG-1, must be 4:2:0."}},
      {0, 0, "dc_prec=1", 0x20033, {"V148:Invalid video DC precision for MPEG-1, must be 8 bit."}},
      {0, 0, "video_pulldown_flag=4", 0x20034, {"V149:Invalid video pulldown flag for MPEG-1, must be none."}},
      {0, 0, "qscale_tab[2]=1;intravlc_tab[0]=1;altscan_tab[1]=2", 0x20036,
       {"V151:Invalid video intravlc_tab[0] (1) for MPEG-1, must be 0.",
        "V152:Invalid video altscan_tab[1] (2) for MPEG-1, must be 0.",
        "V150:Invalid video qscale_tab[2] (1) for MPEG-1, must be 0."}},
      {2, 0, "prog_seq=1", 0x20039,
       {"V154:Invalid video progressive sequence(1)/progressive frame(0) combination, progressive frame must be 1."}},
      {2, 0, "prog_frame=1;fieldpic=1;frame_pred_dct_tab[0]=1;frame_pred_dct_tab[1]=1;frame_pred_dct_tab[2]=1", 0x2003A,
       {"V155:Invalid video progressive frame(1)/fieldpic(1) combination, fieldpic must be 0."}},
      {2, 0, "fieldpic=1", 0, {}},
      {2, 0, "repeatfirst=1", 0x2003B,
       {"V156:Invalid video progressive frame(0)/repeatfirst(1) combination, repeatfirst must be 0."}},
      {2, 0, "prog_frame=1;frame_pred_dct_tab[1]=1", 0x2003C,
       {"V157:Invalid video progressive frame (1)/frame_pred_dct_tab[0](0) combination, must be 1.",
        "V157:Invalid video progressive frame (1)/frame_pred_dct_tab[2](0) combination, must be 1."}},
      {2, 0, "prog_seq=1;prog_frame=1;frame_pred_dct_tab[0]=1;frame_pred_dct_tab[1]=1;frame_pred_dct_tab[2]=1;topfirst=1",
       0x2003D, {"V158:Invalid video progressive sequence(1)/repeatfirst(0)/topfirst(1) combination, must be 0."}},
      {2, 0, "prog_seq=1;prog_frame=1;frame_pred_dct_tab[0]=1;frame_pred_dct_tab[1]=1;frame_pred_dct_tab[2]=1;topfirst=1;"
             "repeatfirst=1;profile=1",
       0, {}},
      {2, 0, "fixed_vbv_delay=0", 0x2003E,
       {"V159:Invalid video constant bitrate(0)/fixed vbv delay(0) combination, must be 0 for CBR or 1 for VBR."}},
      {2, 0, "constant_bitrate=1;bit_rate=6000000;fixed_vbv_delay=1", 0x2003E,
       {"V159:Invalid video constant bitrate(1)/fixed vbv delay(1) combination, must be 0 for CBR or 1 for VBR."}},
      {2, 0, "constant_bitrate=1;bit_rate=6000000;fixed_vbv_delay=2", 0, {}},
  });
}

// Random records: the check reads nothing outside the record, never divides by zero, never
// overflows, and never changes the settings, with and without the option to go on.
TEST(settings_mp2v_check, RandomRecordsAreCheckedSafely) {
  // The fixed seed gives the same 4000 records on every run, so a failure can be repeated.
  std::mt19937 rng(877);
  const int types[] = {0, 1, 3, 4, 8, 9, 10, 11, 13, 14, 18, 19, 20, 24, 25, 26, 27, 32, 35, 38, 39, 42, 43, 46};
  for (int iter = 0; iter < 4000; ++iter) {
    mpeg_v_settings s;
    mp2vLocalDefaults(&s, types[rng() % (sizeof types / sizeof types[0])], rng() & 1);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&s);
    // One to six edits per record, so some records break a single rule and others break many
    // together.
    int edits = 1 + rng() % 6;
    for (int e = 0; e < edits; ++e) {
      // The remainder is taken before the mask. The offset is thus at most the size less 4,
      // rounded down to a multiple of 4, and the 4-byte write stays inside the record.
      size_t at = rng() % (sizeof s - 3) & ~size_t(3);
      uint32_t v;
      // Four kinds of value: arbitrary bits, small numbers from -5 to 14 that fall around many
      // limits, the two ends of the int range, and zero for divisors and empty fields.
      switch (rng() % 4) {
        case 0: v = rng(); break;
        case 1: v = static_cast<uint32_t>(static_cast<int32_t>(rng() % 20) - 5); break;
        case 2: v = 0x80000000u - (rng() & 1); break;
        default: v = 0; break;
      }
      // Edits ignore field borders: one may replace half of a double or four single-byte fields at
      // once.
      memcpy(bytes + at, &v, 4);
    }
    // Arbitrary bits seldom form a telling double, so about one record in eight gets a chosen one:
    // zero, negative, huge, tiny or NaN.
    if (rng() % 8 == 0) {
      double odd[] = {0.0, -1.0, 1e300, -1e300, std::nan(""), 29.97, 1e-300};
      double d = odd[rng() % 7];
      // Comes after the integer edits so that they cannot overwrite it.
      memcpy(bytes + (rng() % 2 ? offsetof(mpeg_v_settings, frame_rate) : offsetof(mpeg_v_settings, max_bit_rate)), &d, 8);
    }
    mpeg_v_settings before;
    // Copied and compared as bytes, so NaN fields, which never compare equal as numbers, do not
    // disturb the test.
    memcpy(&before, &s, sizeof s);
    gMessages.clear();
    int all = mp2vLocalChkSettings(lookup, &s, kMp2vCheckContinue);
    // Must be read before the messages are cleared for the second run.
    size_t printed = gMessages.size();
    gMessages.clear();
    // Runs on the same record, which is valid only because the first run must leave it unchanged;
    // the comparison below covers both runs.
    int first = mp2vLocalChkSettings(lookup, &s, 0);
    ASSERT_EQ(memcmp(&before, &s, sizeof s), 0);
    // Stopping at the first failure gives the same code and exactly one message.
    ASSERT_EQ(first, all);
    ASSERT_EQ(gMessages.size(), all ? 1u : 0u);
    // A message and a nonzero code go together: no failure may stay silent, and no message may
    // come with a result of 0.
    ASSERT_EQ(printed == 0, all == 0);
    // The list now holds only the second run's output, so this looks at the first failure's
    // message, which must start with its V number.
    for (const std::string& m : gMessages) ASSERT_EQ(m[0], 'V');
  }
}
