// Target rules of the built-in check: for each rule a row that fails at its limit and, where the
// rule has one, a row just inside it.
#include <gtest/gtest.h>

#include "mp2v_check_rows.h"

// Sets the flags that MPEG-2 ties together: a progressive sequence needs progressive frames and
// frame prediction with frame DCT. Setting prog_seq alone would also trip general rules and hide
// the target rule a row is after. The trailing semicolon lets the literal join directly to the
// next edit.
#define PROG "prog_seq=1;prog_frame=1;frame_pred_dct_tab[0]=1;frame_pred_dct_tab[1]=1;frame_pred_dct_tab[2]=1;"
// Progressive frames inside a sequence that is not marked progressive. The DVD row for film-rate
// material with pulldown uses it, because there the coded frames are progressive while the
// sequence is not.
#define PFRAME "prog_frame=1;frame_pred_dct_tab[0]=1;frame_pred_dct_tab[1]=1;frame_pred_dct_tab[2]=1;"
// The two fields change together so that the buffer delay setting agrees with the variable rate
// mode. It is needed where a type's defaults are constant rate, as in the VCD row that expects the
// bitrate mode message.
#define VBR "constant_bitrate=0;fixed_vbv_delay=1;"
// The counterpart for constant rate. Rows that test bit_rate on types with variable rate defaults
// start with it, since the limit on bit_rate is checked in constant mode and the limit on
// max_bit_rate in variable mode.
#define CBR "constant_bitrate=1;fixed_vbv_delay=0;"
// The record holds the rate twice, as a code and as a number, and both have to be edited to stay
// in step. The number is 30000 / 1001 to eight decimals.
#define NTSC_RATE "frame_rate_code=4;frame_rate=29.97002997;"
// Code 1 with 24000 / 1001. For DVD the same rate is refused by itself and accepted once a
// pulldown flag goes with it.
#define FILM "frame_rate_code=1;frame_rate=23.976023976;"
// Doubles the PAL rate. For 720 x 576 that is 20736000 luminance samples a second where 25 fps
// gives 10368000, so at main level the general level rules speak up before the target rule does.
#define RATE50 "frame_rate_code=6;frame_rate=50;"
#define RATE5994 "frame_rate_code=7;frame_rate=59.94005994;"

// Type 1 is VCD and type 3 is SVCD. The VCD rate is a closed window, so it is probed on both
// sides: 1139999 and 1151930 fail, and 1140000 passes. SVCD upper limits are probed at the limit
// and one above it: N = 18 passes and 19 fails for NTSC, and 2646848 passes and 2646849 fails for
// both bit_rate and max_bit_rate. A row for a new limit should come in such a pair where the rule
// allows it.
TEST(settings_mp2v_target, VcdAndSvcd) {
  // A row gives the video type, 1 for PAL or 0 for NTSC, the edits made to that type's defaults,
  // the expected result code and the expected messages; code 0 goes with an empty list. Where
  // several messages are listed, the code belongs to the first, so their order matters. For
  // example, a height of 288 on NTSC VCD makes 22 x 18 = 396 macroblocks, about 11868 a second at
  // 29.97 fps, which is over the constrained-parameters limit of 9900. That general rule reports
  // first and supplies 0x20030, and the VCD height rule follows.
  runRows({
      {1, 0, "frame_rate_code=2", 0x100, {"V089:Invalid video frame rate (24.00 fps) for VCD, should be 23.98, 25.0 or 29.97 fps."}},
      {1, 0, "frame_rate_code=1", 0, {}},
      {1, 1, "def_vertical_size=240", 0x102, {"V090:Invalid video vertical size (240) for VCD, should be 288."}},
      {1, 0, "def_vertical_size=288", 0x20030,
       {"V139:Invalid video constrained parameters setting (1) for width/height/frame rate.",
        "V091:Invalid video vertical size (288) for VCD, should be 240."}},
      {1, 1, "def_horizontal_size=336", 0x101, {"V092:Invalid video horizontal size (336) for VCD, should be 352."}},
      {1, 1, VBR "max_bit_rate=1150000", 0x103, {"V093:Invalid video bitrate mode (VBR) for VCD, should be CBR"}},
      {1, 1, "bit_rate=1139999", 0x104, {"V094:Invalid video bit rate (1139999) for VCD, range is 1140000 .. 1151929."}},
      {1, 1, "bit_rate=1151930", 0x104, {"V094:Invalid video bit rate (1151930) for VCD, range is 1140000 .. 1151929."}},
      {1, 1, "bit_rate=1140000", 0, {}},
      {3, 0, FILM, 0x800, {"V095:Invalid video frame rate (23.98 fps) for SVCD, should be 25.0 or 29.97 fps."}},
      {3, 1, "N=16", 0x801, {"V096:Invalid video I frame distance (16) for PAL SVCD, should be <= 15."}},
      {3, 1, "def_vertical_size=480", 0x802, {"V097:Invalid video vertical size (480) for PAL SVCD, should be 576."}},
      {3, 0, "N=19", 0x801, {"V098:Invalid video I frame distance (19) for NTSC SVCD, should be <= 18."}},
      {3, 0, "N=18", 0, {}},
      {3, 0, "def_vertical_size=576", 0x802, {"V099:Invalid video vertical size (576) for NTSC SVCD, should be 480."}},
      {3, 0, "def_horizontal_size=528", 0x803, {"V100:Invalid video horizontal size (528) for SVCD, should be 480."}},
      {3, 0, "M=4;fill=17,17", 0x804, {"V101:Invalid video P frame distance (4) for SVCD, should be <= 3."}},
      {3, 0, "profile=5", 0x20022,
       {"V073:Invalid video profile/ P frame distance(3) combination.", "V102:Invalid video profile for SVCD, should be main"}},
      {3, 0, "level=6", 0x806, {"V103:Invalid video level for SVCD, should be main"}},
      {3, 0, "embed_SVCD_user_blocks=0", 0x807,
       {"V104:Invalid video svcd embed SVCD user blocks settings (0), should be 1."}},
      {3, 0, PROG, 0x808, {"V105:Invalid video progressive sequence (1) for SVCD, should be 0."}},
      {3, 0, "aspectratio=1", 0x809, {"V106:Invalid video aspect ratio for SVCD, should be 4:3 or 16:9"}},
      {3, 0, "aspectratio=3", 0, {}},
      {3, 0, CBR "bit_rate=2646849", 0x80A, {"V107:Invalid video bit rate (2646849) for SVCD, should be <= 2646848."}},
      {3, 0, CBR "bit_rate=2646848", 0, {}},
      {3, 0, "max_bit_rate=2646849", 0x80B, {"V108:Invalid video maximum bit rate (2646849) for SVCD, should be <= 2646848."}},
      {3, 0, "max_bit_rate=2646848", 0, {}},
      {3, 0, "vbv_buffer_size=113", 0x2000D,
       {"V088:Invalid video vbv buffer size(113)/level combination, must be <= 112.",
        "V109:Invalid video vbv buffer size (113) for SVCD, should be <= 112."}},
  });
}

// Type 4 is DVD and type 14 is DVD-VR. They share most rules, so the pairs that differ are the
// ones to keep: a width of 480 is refused for type 4 and accepted for type 14, and a width of 352
// may be displayed as 352 on type 4 but must be 270 or 360 on type 14. Colour and display size
// rows turn on write_sde, and frame centre rows turn on write_pde, so that the extension carrying
// the edited field is really in use.
TEST(settings_mp2v_target, DvdAndDvdVr) {
  // The allowed horizontal offset depends on the coded width: 1440 for 720, 1312 for 704, 1080 for
  // 544, 960 for 480 and 656 for 352, in both directions. An offset of 1400 therefore passes at
  // the default width of 720 and fails at 704. A height can be valid for the standard and still be
  // wrong for the width: 288 is accepted with 352 but not with 704. A height of 500 breaks both
  // rules and lists two messages, with the code 0x4003 taken from the first.
  runRows({
      {4, 0, FILM, 0x4000, {"V110:Invalid video frame rate (23.98) for DVD, should be 25.0 or 29.97 fps."}},
      {4, 0, FILM PFRAME "video_pulldown_flag=2", 0, {}},
      {4, 1, "N=16", 0x4001, {"V111:Invalid video I frame distance (16) for PAL DVD, should be <= 15."}},
      {4, 1, "N=15", 0, {}},
      {4, 1, "def_vertical_size=480", 0x4003, {"V112:Invalid video vertical size (480) for PAL DVD, should be 576 or 288."}},
      {4, 1, "write_sde=1;transfer_characteristics=4", 0x4004,
       {"V113:Invalid video transfer characteristics for PAL DVD, should be ITU-R BT.470-2 System B,G"}},
      {4, 1, "write_sde=1;color_primaries=4", 0x4005,
       {"V114:Invalid video color primaries for PAL DVD, should be ITU-R BT.470-2 System B,G"}},
      {4, 1, "write_sde=1", 0, {}},
      {4, 0, "N=19", 0x4001, {"V115:Invalid video I frame distance (19) for NTSC DVD, should be <= 18."}},
      {4, 0, "N=18", 0, {}},
      {4, 0, "def_vertical_size=576", 0x2002B,
       {"V086:Invalid video horizontal size(720)/vertical size(576)/frame rate(29.97 fps) combination.",
        "V116:Invalid video vertical size (576) for NTSC DVD, should be 480 or 240."}},
      {4, 0, "write_sde=1;transfer_characteristics=5", 0x4004,
       {"V117:Invalid video transfer characteristics for NTSC DVD, should be ITU-R BT.470-2 System M or SMPTE 170M"}},
      {4, 0, "write_sde=1;color_primaries=5", 0x4005,
       {"V118:Invalid video color primaries for NTSC DVD, should be ITU-R BT.470-2 System M or SMPTE 170M"}},
      {4, 0, "write_sde=1;transfer_characteristics=6;color_primaries=6", 0, {}},
      {4, 0, "profile=1", 0x4007, {"V120:Invalid video profile for DVD, should be simple or main"}},
      {4, 0, "level=6", 0x4008, {"V121:Invalid video level for DVD, should be main"}},
      {4, 0, "write_sh=0", 0x4011, {"V166:Invalid write sequence header setting (disabled) for DVD, should be enabled"}},
      {4, 0, "def_horizontal_size=352;def_vertical_size=240", 0x4009,
       {"V122:Invalid video progressive sequence(0)/vertical size(240) combination for DVD, progressive sequence should "
        "be 1."}},
      {4, 0, "aspectratio=4", 0x400A, {"V123:Invalid video aspect ratio for DVD, should be 4:3 or 16:9"}},
      {4, 0, PROG "aspectratio=3;def_horizontal_size=352;def_vertical_size=240", 0x400A,
       {"V124:Invalid video aspect ratio/horizontal size(352) combination for DVD, aspect ratio should be 4:3."}},
      {4, 0, "aspectratio=3", 0, {}},
      {4, 0, CBR "bit_rate=9800001", 0x400B, {"V125:Invalid video bit rate (9800001) for DVD, should be <= 9800000."}},
      {4, 0, CBR "bit_rate=9800000", 0, {}},
      {4, 0, "max_bit_rate=9800001", 0x400C, {"V126:Invalid video maximum bit rate (9800001) for DVD, should be <= 9800000."}},
      {4, 1, "def_horizontal_size=352;write_sde=1;display_horizontal_size=704", 0x400D,
       {"V129:Invalid video horizontal size(352)/display horizontal size(704) combination for DVD, display size should "
        "be 352 or 360."}},
      {4, 1, "def_horizontal_size=352;write_sde=1;display_horizontal_size=360", 0, {}},
      {4, 1, "def_horizontal_size=352;def_vertical_size=288", 0, {}},
      {14, 1, "def_horizontal_size=352;write_sde=1;display_horizontal_size=352", 0x4015,
       {"V255:Invalid video horizontal size(352)/display horizontal size(352) combination for DVD-VR, display size "
        "should be 270 or 360."}},
      {14, 1, "def_horizontal_size=480;write_sde=1;display_horizontal_size=720", 0x4015,
       {"V255:Invalid video horizontal size(480)/display horizontal size(720) combination for DVD-VR, display size "
        "should be 480 or 540."}},
      {14, 1, "def_horizontal_size=480;write_sde=1;display_horizontal_size=540", 0, {}},
      {14, 1, "def_horizontal_size=544;def_vertical_size=500", 0x4003,
       {"V112:Invalid video vertical size (500) for PAL DVD, should be 576 or 288.",
        "V128:Invalid video horizontal size(544)/vertical size(500) combination for DVD, vertical size should be 480 or "
        "576."}},
      {4, 1, "def_horizontal_size=704;def_vertical_size=288", 0x4002,
       {"V128:Invalid video horizontal size(704)/vertical size(288) combination for DVD, vertical size should be 480 or "
        "576."}},
      {4, 1, "def_horizontal_size=480", 0x4002, {"V130:Invalid video horizontal size (480) for DVD, should be 720, 704 or 352."}},
      {14, 1, "def_horizontal_size=480", 0, {}},
      {4, 1, "write_sde=1;display_horizontal_size=704", 0x400D,
       {"V127:Invalid video horizontal size(720)/display horizontal size(704) combination for DVD, display size should "
        "be 720 or 540."}},
      {4, 1, "write_sde=1;display_horizontal_size=540", 0, {}},
      {4, 1, "write_pde=1;frame_centre_horizontal_offset=1441", 0x400E,
       {"V131:Invalid video horizontal size(720)/frame centre horizontal offset(1441) combination for DVD, offset range "
        "is -1440 .. 1440."}},
      {4, 1, "write_pde=1;frame_centre_horizontal_offset=1400", 0, {}},
      {4, 1, "def_horizontal_size=704;write_pde=1;frame_centre_horizontal_offset=1400", 0x400E,
       {"V132:Invalid video horizontal size(704)/frame centre horizontal offset(1400) combination for DVD, offset range "
        "is -1312 .. 1312."}},
      {4, 1, "def_horizontal_size=704;write_pde=1;frame_centre_horizontal_offset=-1312", 0, {}},
      {14, 1, "def_horizontal_size=544;write_pde=1;frame_centre_horizontal_offset=1081", 0x4016,
       {"V256:Invalid video horizontal size(544)/frame centre horizontal offset(1081) combination for DVD-VR, offset "
        "range is -1080 .. 1080."}},
      {14, 1, "def_horizontal_size=480;write_pde=1;frame_centre_horizontal_offset=-961", 0x4016,
       {"V256:Invalid video horizontal size(480)/frame centre horizontal offset(-961) combination for DVD-VR, offset "
        "range is -960 .. 960."}},
      {14, 1, "def_horizontal_size=352;write_pde=1;frame_centre_horizontal_offset=657", 0x4016,
       {"V256:Invalid video horizontal size(352)/frame centre horizontal offset(657) combination for DVD-VR, offset "
        "range is -656 .. 656."}},
      {14, 1, "def_horizontal_size=352;write_pde=1;frame_centre_horizontal_offset=656", 0, {}},
      {4, 1, "write_pde=1;frame_centre_vertical_offset=1", 0x400F,
       {"V133:Invalid video frame centre vertical offset (1) for DVD, should be 0."}},
      {4, 1, "write_sde=1;display_vertical_size=480", 0x4006,
       {"V119:Invalid video vertical size(576)/display vertical size(480) combination for DVD, they should be equal."}},
      {4, 1, "write_sde=1;matrix_coefficients=4", 0x4010,
       {"V134:Invalid video matrix coefficients for DVD, should be ITU-R BT.470-2 System B,G or SMPTE 170M"}},
      {4, 1, "write_sde=1;matrix_coefficients=6", 0, {}},
  });
}

// Type 13 is MPEG-1 DVD and type 15 is MPEG-1 DVD-VR. The recording type accepts one more aspect
// code for each standard: 3 beside 8 for PAL, and 6 beside 12 for NTSC. The value required of
// constrparms depends on the rest of the record. With the NTSC defaults it must be 0, and with a
// constant rate of 1800000 it must be 1, so both wrong settings are tested and share the code
// 0x4017.
TEST(settings_mp2v_target, Mpeg1Dvd) {
  // The first row changes a single field and expects four messages. Once the rate code is no
  // longer the PAL one, the NTSC size and aspect rules apply to a record that still has PAL
  // values, and 396 macroblocks at 30 fps give 11880 a second, above the constrained limit of
  // 9900. Here the general message comes after the target messages, the reverse of the VCD row, so
  // the order cannot be copied from one type to another. The last row reaches into motion_data by
  // index, and its message has to name that same element.
  runRows({
      {13, 1, "frame_rate_code=5", 0x4000,
       {"V110:Invalid video frame rate (30.00) for DVD, should be 25.0 or 29.97 fps.",
        "V252:Invalid video vertical size (288) for MPEG-1 NTSC DVD, should be 240.",
        "V253:Invalid video aspect ratio for MPEG-1 NTSC DVD, should be 12(4:3)",
        "V139:Invalid video constrained parameters setting (1) for width/height/frame rate."}},
      {13, 1, "def_horizontal_size=336", 0x4012, {"V248:Invalid video horizontal size (336) for MPEG-1 DVD, should be 352."}},
      {13, 1, "N=16", 0x4001, {"V111:Invalid video I frame distance (16) for PAL DVD, should be <= 15."}},
      {13, 1, "def_vertical_size=240", 0x4014, {"V249:Invalid video vertical size (240) for MPEG-1 PAL DVD, should be 288."}},
      {13, 1, "aspectratio=3", 0x4013, {"V250:Invalid video aspect ratio for MPEG-1 PAL DVD, should be 8(4:3)"}},
      {15, 1, "aspectratio=12", 0x4013,
       {"V251:Invalid video aspect ratio for MPEG-1 PAL DVD-VR, should be 8(4:3) or 3(16:9)"}},
      {15, 1, "aspectratio=3", 0, {}},
      {13, 0, "N=19", 0x4001, {"V115:Invalid video I frame distance (19) for NTSC DVD, should be <= 18."}},
      {13, 0, "def_vertical_size=288", 0x4014,
       {"V252:Invalid video vertical size (288) for MPEG-1 NTSC DVD, should be 240.",
        "V139:Invalid video constrained parameters setting (1) for width/height/frame rate."}},
      {13, 0, "aspectratio=8", 0x4013, {"V253:Invalid video aspect ratio for MPEG-1 NTSC DVD, should be 12(4:3)"}},
      {15, 0, "aspectratio=8", 0x4013,
       {"V254:Invalid video aspect ratio for MPEG-1 NTSC DVD-VR, should be 12(4:3) or 6(16:9)"}},
      {15, 0, "aspectratio=6", 0, {}},
      {13, 0, "write_sh=0", 0x4011, {"V166:Invalid write sequence header setting (disabled) for DVD, should be enabled"}},
      {13, 0, CBR "bit_rate=1800000", 0x4017, {"V257:Invalid constrained parameters flag (0) for MPEG-1 DVD, should be 1."}},
      {13, 0, CBR "bit_rate=1800000;constrparms=1", 0, {}},
      {13, 0, "constrparms=1", 0x4017, {"V257:Invalid constrained parameters flag (1) for MPEG-1 DVD, should be 0."}},
      // The constrained-parameter limits apply whatever the flag says.
      {13, 0, "vbv_buffer_size=21", 0x2000D, {"V141:Invalid video vbv buffer(21)/constrained(1) combination, must be <= 20."}},
      {13, 0, "motion_data[1].back_vert_f_code=5", 0x2001C,
       {"V145:Invalid video motion_data[1].back_vert_f_code (5) for MPEG-1, must be <= 4."}},
  });
}

// Type 8 is DVB and type 9 is MicroMV. For DVB the level decides which family of rules applies:
// level=4 brings the HDTV aspect rule, and once the aspect is 3 even a height of 1000 passes,
// because the SDTV size rules no longer take part. MicroMV has a fixed width of 720 and tighter
// limits on N, so 13 fails for PAL, where 12 is the limit, and 16 fails for NTSC, where it is 15.
TEST(settings_mp2v_target, DvbAndMicroMV) {
  // Several edits cross a general limit on the way to the target rule, and then the general
  // messages must be listed first. At 29.97 fps, 720 x 576 is about 12.4 million samples a second,
  // over the main level limit of 10368000, so V086 comes before the height message. Editing
  // frame_rate alone to 26 avoids this and leaves just the target message, which prints the
  // number; in the VCD rows it is the code that is edited and the printed rate follows the code.
  // The row with M=4 carries a fill edit too, as in the SVCD test.
  runRows({
      {8, 0, "profile=1", 0x12000, {"V167:Invalid video profile (1) for DVB, should be simple or main."}},
      {8, 1, "def_vertical_size=480", 0x12001, {"V168:Invalid video vertical size (480) for PAL DVB SDTV, should be 576 or 288."}},
      {8, 1, RATE50, 0x20028,
       {"V079:Invalid video level/frame rate(50.00 fps) combination.",
        "V086:Invalid video horizontal size(720)/vertical size(576)/frame rate(50.00 fps) combination.",
        "V169:Invalid video frame rate (50.00) for PAL DVB SDTV, should be 25.0 fps."}},
      {8, 0, "def_vertical_size=576", 0x2002B,
       {"V086:Invalid video horizontal size(720)/vertical size(576)/frame rate(29.97 fps) combination.",
        "V170:Invalid video vertical size (576) for NTSC DVB SDTV, should be 480 or 240."}},
      {8, 0, "frame_rate=26", 0x12002,
       {"V171:Invalid video frame rate (26.00) for NTSC DVB SDTV, should be 23.98, 24.0, 29.97 or 30.0 fps."}},
      {8, 0, "frame_rate_code=2;frame_rate=24", 0, {}},
      {8, 0, "chroma_format=2", 0x20023,
       {"V074:Invalid video profile/chroma format combination",
        "V086:Invalid video horizontal size(720)/vertical size(480)/frame rate(29.97 fps) combination.",
        "V172:Invalid video chroma format for DVB, must be 4:2:0."}},
      {8, 0, "write_sh=0", 0x12004, {"V173:Invalid write sequence header setting (disabled) for DVB, should be enabled."}},
      {8, 0, "level=4", 0x12005, {"V174:Invalid video aspect ratio for DVB HDTV, should be 16:9 or 2.21:1."}},
      {8, 0, "level=4;aspectratio=3;def_vertical_size=1000", 0, {}},
      {8, 0, "def_horizontal_size=544;def_vertical_size=240", 0x12006,
       {"V175:Invalid video horizontal size(544)/vertical size(240) combination for DVB SDTV, vertical size should be 480 "
        "or 576."}},
      {8, 1, "def_horizontal_size=640", 0x12006,
       {"V176:Invalid video horizontal size(640)/vertical size(576) combination for DVB SDTV, vertical size should be "
        "480."}},
      {8, 1, "def_horizontal_size=352;def_vertical_size=480", 0x12001,
       {"V168:Invalid video vertical size (480) for PAL DVB SDTV, should be 576 or 288.",
        "V177:Invalid video horizontal size(352)/vertical size(480) combination for DVB SDTV, vertical size should be 576 "
        "or 288."}},
      {8, 0, "def_horizontal_size=352;def_vertical_size=576", 0x12001,
       {"V170:Invalid video vertical size (576) for NTSC DVB SDTV, should be 480 or 240.",
        "V178:Invalid video horizontal size(352)/vertical size(576) combination for DVB SDTV, vertical size should be 480 "
        "or 240."}},
      {8, 0, "def_horizontal_size=352;def_vertical_size=240", 0, {}},
      {8, 0, "def_horizontal_size=704", 0x12006,
       {"V179:Invalid video horizontal size (704) for DVB, should be 720, 640, 544, 480 or 352."}},
      {9, 0, "profile=1", 0x13000, {"V180:Invalid video profile for MicroMV, should be main"}},
      {9, 0, "level=6", 0x13001, {"V181:Invalid video level for MicroMV, should be main"}},
      {9, 1, "N=13", 0x13002, {"V182:Invalid video I frame distance (13) for PAL MicroMV, should be <= 12."}},
      {9, 1, "def_vertical_size=480", 0x13003, {"V183:Invalid video vertical size (480) for PAL MicroMV, should be 576."}},
      {9, 1, RATE50, 0x20028,
       {"V079:Invalid video level/frame rate(50.00 fps) combination.",
        "V086:Invalid video horizontal size(720)/vertical size(576)/frame rate(50.00 fps) combination.",
        "V184:Invalid video frame rate (50.00) for PAL MicroMV, should be 25.0 fps"}},
      {9, 0, "N=16", 0x13002, {"V185:Invalid video I frame distance (16) for NTSC MicroMV, should be <= 15."}},
      {9, 0, "def_vertical_size=576", 0x2002B,
       {"V086:Invalid video horizontal size(720)/vertical size(576)/frame rate(29.97 fps) combination.",
        "V186:Invalid video vertical size (576) for NTSC MicroMV, should be 480."}},
      {9, 0, "frame_rate_code=5;frame_rate=30", 0x13004,
       {"V187:Invalid video frame rate (30.00) for NTSC MicroMV, should be 29.97 fps."}},
      {9, 0, "M=4;fill=25,17", 0x13005, {"V188:Invalid video P frame distance (4) for MicroMV, should be <= 3."}},
      {9, 0, "write_sh=0", 0x13006, {"V189:Invalid write sequence header setting (disabled) for MicroMV, should be enabled"}},
      {9, 0, "aspectratio=4", 0x13007, {"V190:Invalid video aspect ratio for MicroMV, should be 4:3 or 16:9"}},
      {9, 0, "def_horizontal_size=704", 0x13008, {"V191:Invalid video horizontal size(704) for MicroMV, should be 720."}},
  });
}

// Turns the DVHS defaults, which are 1280 x 720 at 50 or 59.94 fps, into a standard definition
// record. Level, size, rate and buffer size have to move together, or a row would fail on the
// level before it reached its own rule. It does not touch the progressive flags.
#define SD_NTSC "level=8;def_horizontal_size=720;def_vertical_size=480;" NTSC_RATE "vbv_buffer_size=112;fill=25,17;"
// The PAL form, with 576 lines at 25 fps. A row can put further edits after it, and the later
// value for a field wins: SD_PAL followed by def_vertical_size=480 is reported with a height of
// 480.
#define SD_PAL "level=8;def_horizontal_size=720;def_vertical_size=576;frame_rate_code=3;frame_rate=25;vbv_buffer_size=112;fill=25,17;"
// Leaves the level as the defaults have it and switches to interlaced, because DVHS wants a
// progressive sequence at 1280 wide but refuses one at 1440. Without the last two edits the
// accepting row would fail.
#define HD1440_PAL "def_horizontal_size=1440;def_vertical_size=1080;frame_rate_code=3;frame_rate=25;prog_seq=0;prog_frame=0;"
// The same frame at the NTSC rate. Rows append a rate, an aspect ratio or the progressive flags to
// it, breaking one rule of a record that is otherwise accepted.
#define HD1440_NTSC "def_horizontal_size=1440;def_vertical_size=1080;" NTSC_RATE "prog_seq=0;prog_frame=0;"
// The full-width frame. It also serves the PAL row, where RATE50 comes after it and replaces the
// rate, so the NTSC rate in it never reaches the check there.
#define HD1920_NTSC "def_horizontal_size=1920;def_vertical_size=1080;" NTSC_RATE "prog_seq=0;prog_frame=0;"

// Type 10 is DVHS, and the level splits its rules into SDTV and HDTV. A PAL frame of 720 x 576
// shows the split: with SD_PAL it is accepted at 25 fps, while at the default level it must run at
// 50 fps and 25 is refused with V204. The width then picks the branch, which is why many rows edit
// the width first and the field under test after it. An HDTV row that changes the width alone
// meets the height rule of its new branch, as the row with 720 and the default height shows.
TEST(settings_mp2v_target, Dvhs) {
  // The progressive rule depends on width and rate. At 1280 the sequence must be progressive and
  // at 1440 it must not be; at 1920 interlaced is accepted at 29.97 fps but refused at 24. In
  // SDTV, 24 fps needs it as well, and that row passes without an edit because the defaults are
  // already progressive. High frame rates meet the general sample limit first: 1440 x 1080 x 50 is
  // 77760000, above the high level limit of 62668800, so V086 leads the list and its code is the
  // one expected.
  runRows({
      {10, 0, "profile=1", 0x14000, {"V192:Invalid video profile for DVHS, should be main"}},
      {10, 0, SD_NTSC, 0, {}},
      {10, 1, SD_PAL, 0, {}},
      {10, 1, SD_PAL "def_vertical_size=480", 0x14002,
       {"V194:Invalid video vertical size (480) for PAL DVHS SDTV, should be 576 or 288."}},
      {10, 1, SD_PAL RATE50, 0x20028,
       {"V079:Invalid video level/frame rate(50.00 fps) combination.",
        "V086:Invalid video horizontal size(720)/vertical size(576)/frame rate(50.00 fps) combination.",
        "V195:Invalid video frame rate (50.00) for PAL DVHS SDTV, should be 25.0 fps."}},
      {10, 0, SD_NTSC "def_vertical_size=576", 0x2002B,
       {"V086:Invalid video horizontal size(720)/vertical size(576)/frame rate(29.97 fps) combination.",
        "V196:Invalid video vertical size (576) for NTSC DVHS SDTV, should be 480 or 240."}},
      {10, 0, SD_NTSC "frame_rate=26", 0x14003,
       {"V197:Invalid video frame rate (26.00) for NTSC DVHS SDTV, should be 23.98, 24.0, 29.97 or 30.0 fps."}},
      {10, 0, SD_NTSC "frame_rate_code=2;frame_rate=24;prog_seq=0;prog_frame=0", 0x14008,
       {"V222:Invalid video progressive sequence (0) for DVHS SDTV, should be 1."}},
      {10, 0, SD_NTSC "frame_rate_code=2;frame_rate=24", 0, {}},
      {10, 0, SD_NTSC "def_horizontal_size=544;def_vertical_size=240", 0x14006,
       {"V223:Invalid video horizontal size(544)/vertical size(240) combination for DVHS SDTV, vertical size should be "
        "480 or 576."}},
      {10, 1, SD_PAL "def_horizontal_size=704", 0x14006,
       {"V224:Invalid video horizontal size(704)/vertical size(576) combination for DVHS SDTV, vertical size should be "
        "480."}},
      {10, 1, SD_PAL "def_horizontal_size=352;def_vertical_size=480", 0x14002,
       {"V194:Invalid video vertical size (480) for PAL DVHS SDTV, should be 576 or 288.",
        "V225:Invalid video horizontal size(352)/vertical size(480) combination for DVHS SDTV, vertical size should be "
        "576 or 288."}},
      {10, 0, SD_NTSC "def_horizontal_size=352;def_vertical_size=576", 0x14002,
       {"V196:Invalid video vertical size (576) for NTSC DVHS SDTV, should be 480 or 240.",
        "V226:Invalid video horizontal size(352)/vertical size(576) combination for DVHS SDTV, vertical size should be "
        "480 or 240."}},
      {10, 1, SD_PAL "def_horizontal_size=352;def_vertical_size=288;prog_seq=0;prog_frame=0", 0x14008,
       {"V227:Invalid video progressive sequence (0) for DVHS SDTV, should be 1."}},
      {10, 1, SD_PAL "def_horizontal_size=352;def_vertical_size=288", 0, {}},
      {10, 1, SD_PAL "def_horizontal_size=528", 0x14006,
       {"V228:Invalid video horizontal size (528) for DVHS, should be 720, 704, 640, 544, 480 or 352."}},
      {10, 1, "def_vertical_size=1000", 0x2002B,
       {"V086:Invalid video horizontal size(1280)/vertical size(1000)/frame rate(50.00 fps) combination.",
        "V198:Invalid video vertical size (1000) for PAL DVHS HDTV, should be 576, 720 or 1080.",
        "V207:Invalid video horizontal size(1280)/vertical size(1000) combination for DVHS HDTV, vertical size should be "
        "720."}},
      {10, 0, "def_vertical_size=1000", 0x2002B,
       {"V086:Invalid video horizontal size(1280)/vertical size(1000)/frame rate(59.94 fps) combination.",
        "V199:Invalid video vertical size (1000) for NTSC DVHS HDTV, should be 480, 720 or 1080.",
        "V207:Invalid video horizontal size(1280)/vertical size(1000) combination for DVHS HDTV, vertical size should be "
        "720."}},
      {10, 0, "chroma_format=2", 0x20023,
       {"V074:Invalid video profile/chroma format combination",
        "V086:Invalid video horizontal size(1280)/vertical size(720)/frame rate(59.94 fps) combination.",
        "V200:Invalid video chroma format for DVHS, must be 4:2:0"}},
      {10, 0, "write_sh=0", 0x14005, {"V201:Invalid write sequence header setting (disabled) for DVHS, should be enabled"}},
      {10, 1, "def_horizontal_size=720;def_vertical_size=576", 0, {}},
      {10, 1, "def_horizontal_size=720", 0x14006,
       {"V202:Invalid video horizontal size(720)/vertical size(720) combination for DVHS HDTV, vertical size should be "
        "480 or 576."}},
      {10, 1, "def_horizontal_size=720;def_vertical_size=576;aspectratio=1", 0x14007,
       {"V203:Invalid video aspect ratio for 720 DVHS HDTV, should be 4:3 or 16:9"}},
      {10, 1, "def_horizontal_size=720;def_vertical_size=576;frame_rate_code=3;frame_rate=25", 0x14003,
       {"V204:Invalid video frame rate (25.00) for PAL DVHS 720 HDTV, should be 50.0 fps."}},
      {10, 0, "def_horizontal_size=720;def_vertical_size=480;" NTSC_RATE, 0x14003,
       {"V205:Invalid video frame rate (29.97) for NTSC DVHS 720 HDTV, should be 59.94 fps."}},
      {10, 1, "def_horizontal_size=720;def_vertical_size=576;prog_seq=0;prog_frame=0", 0x14008,
       {"V206:Invalid video progressive sequence (0) for DVHS 720 HDTV, should be 1."}},
      {10, 0, "def_vertical_size=1080", 0x2002B,
       {"V086:Invalid video horizontal size(1280)/vertical size(1080)/frame rate(59.94 fps) combination.",
        "V207:Invalid video horizontal size(1280)/vertical size(1080) combination for DVHS HDTV, vertical size should be "
        "720."}},
      {10, 0, "aspectratio=2", 0x14007, {"V208:Invalid video aspect ratio for DVHS HDTV, should be 16:9"}},
      {10, 0, "prog_seq=0;prog_frame=0", 0x14008, {"V209:Invalid video progressive sequence (0) for DVHS HDTV, should be 1."}},
      {10, 1, HD1440_PAL, 0, {}},
      {10, 1, HD1440_PAL "def_vertical_size=720", 0x14006,
       {"V210:Invalid video horizontal size(1440)/vertical size(720) combination for PAL DVHS HDTV, vertical size should "
        "be 1080."}},
      {10, 1, HD1440_PAL RATE50, 0x2002B,
       {"V086:Invalid video horizontal size(1440)/vertical size(1080)/frame rate(50.00 fps) combination.",
        "V211:Invalid video frame rate (50.00) for PAL DVHS HDTV, should be 25.0 fps."}},
      {10, 0, HD1440_NTSC, 0, {}},
      {10, 0, HD1440_NTSC "def_vertical_size=720", 0x14006,
       {"V212:Invalid video horizontal size(1440)/vertical size(720) combination for NTSC DVHS HDTV, vertical size should "
        "be 1080."}},
      {10, 0, HD1440_NTSC "frame_rate_code=2;frame_rate=24", 0x14003,
       {"V213:Invalid video frame rate (24.00) for NTSC DVHS HDTV, should be 29.97 or 30.0 fps."}},
      {10, 0, HD1440_NTSC "aspectratio=2", 0x14007, {"V214:Invalid video aspect ratio for DVHS HDTV, should be 16:9."}},
      {10, 0, HD1440_NTSC "prog_seq=1;prog_frame=1", 0x14008,
       {"V215:Invalid video progressive sequence (1) for DVHS HDTV, should be 0."}},
      {10, 0, HD1920_NTSC, 0, {}},
      {10, 0, HD1920_NTSC "def_vertical_size=720", 0x14006,
       {"V216:Invalid video horizontal size(1920)/vertical size(720) combination for PAL DVHS HDTV, vertical size should "
        "be 1080."}},
      {10, 1, HD1920_NTSC RATE50, 0x2002B,
       {"V086:Invalid video horizontal size(1920)/vertical size(1080)/frame rate(50.00 fps) combination.",
        "V217:Invalid video frame rate (50.00) for PAL DVHS HDTV, should be 25.0 fps."}},
      {10, 0, HD1920_NTSC "frame_rate=26", 0x14003,
       {"V218:Invalid video frame rate (26.00) for NTSC DVHS HDTV, should be 23.98, 24.0, 29.97 or 30.0 fps."}},
      {10, 0, HD1920_NTSC "aspectratio=2", 0x14007, {"V219:Invalid video aspect ratio for DVHS HDTV, should be 16:9."}},
      {10, 0, HD1920_NTSC "frame_rate_code=2;frame_rate=24", 0x14008,
       {"V220:Invalid video progressive sequence (0) for DVHS HDTV, should be 1."}},
      {10, 0, "def_horizontal_size=1000", 0x14006,
       {"V221:Invalid video horizontal size (1000) for DVHS HDTV, should be 720, 1280, 1440 or 1920."}},
  });
}

// Type 11 is ATSC and type 12 is its high data rate form. The NTSC rate limit is 19400000 for type
// 11 and 38800000 for type 12, and the row with 19400001 on PAL passes, which shows that the lower
// limit is not applied there. The defaults are 1920 x 1080 interlaced, so an edit that moves to a
// smaller size can also trip the rule asking for a progressive sequence; the rows for 640 and 1280
// list that message last.
TEST(settings_mp2v_target, Atsc) {
  // Height and aspect are judged by width. NTSC 704 x 480 passes while 720 x 480 is refused, and
  // aspect code 1 passes at 1920 but fails at 720 x 576. The accepted row for 352 x 288 adds
  // topfirst=0 to PROG, since MPEG-2 ties the field order flag to zero in a progressive sequence
  // without repeated fields. Setting frame_rate to 26 is expected to report twice, once from the
  // common rate rule and once from the rule for the width of 1920, so both messages must stay in
  // the list.
  runRows({
      {11, 0, "profile=1", 0x15000, {"V229:Invalid video profile (1) for ATSC HDTV, should be main."}},
      {11, 1, "def_vertical_size=1000", 0x15001,
       {"V230:Invalid video vertical size (1000) for PAL ATSC HDTV, should be 288, 576, 720 or 1080.",
        "V245:Invalid video horizontal size(1920)/vertical size(1000) combination for ATSC HDTV, vertical size should be "
        "1080."}},
      {11, 0, "def_vertical_size=1000", 0x15001,
       {"V231:Invalid video vertical size (1000) for NTSC ATSC HDTV, should be 480, 720 or 1080.",
        "V245:Invalid video horizontal size(1920)/vertical size(1000) combination for ATSC HDTV, vertical size should be "
        "1080."}},
      {11, 0, "frame_rate=26", 0x15002,
       {"V232:Invalid video frame rate (26.00) for ATSC HDTV, should be 23.98, 24.0, 25.0, 29.97 or 30.0 fps.",
        "V246:Invalid video frame rate (26.00) for ATSC HDTV, should be 23.98, 24.0, 25.0, 29.97 or 30.0 fps."}},
      {12, 0, "max_bit_rate=38800001", 0x15003, {"V233:Invalid video bit rate(38800001) for ATSC HDR, must be <= 38800000."}},
      {12, 0, "max_bit_rate=38800000", 0, {}},
      {11, 0, "max_bit_rate=19400001", 0x15003, {"V234:Invalid video bit rate(19400001) for ATSC, must be <= 19400000."}},
      {11, 1, "max_bit_rate=19400001", 0, {}},
      {11, 0, "chroma_format=2", 0x20023,
       {"V074:Invalid video profile/chroma format combination",
        "V086:Invalid video horizontal size(1920)/vertical size(1080)/frame rate(29.97 fps) combination.",
        "V235:Invalid video chroma format for ATSC HDTV, must be 4:2:0"}},
      {11, 0, "vbv_buffer_size=489", 0x15005, {"V236:Invalid video vbv buffer size (489) for ATSC HDTV, should be <= 488."}},
      {11, 0, "write_sh=0", 0x15006, {"V237:Invalid write sequence header setting (disabled) for ATSC HDTV, should be enabled."}},
      {11, 0, "def_horizontal_size=352;def_vertical_size=480", 0x15007,
       {"V238:Invalid video horizontal size(352)/vertical size(480) combination for ATSC HDTV, vertical size should be "
        "288 or 576."}},
      {11, 1, "def_horizontal_size=720;def_vertical_size=576;aspectratio=1", 0x15008,
       {"V239:Invalid video aspect ratio for ATSC HDTV, should be 4:3 or 16:9."}},
      {11, 1, "def_horizontal_size=352;def_vertical_size=288", 0x15009,
       {"V240:Invalid video progressive sequence (0) for ATSC HDTV, should be 1."}},
      {11, 1, PROG "topfirst=0;def_horizontal_size=352;def_vertical_size=288", 0, {}},
      {11, 0, "def_horizontal_size=720;def_vertical_size=480", 0x15007,
       {"V241:Invalid video horizontal size(720)/vertical size(480) combination for ATSC HDTV, vertical size should be "
        "576."}},
      {11, 0, "def_horizontal_size=704;def_vertical_size=480", 0, {}},
      {11, 1, "def_horizontal_size=640;def_vertical_size=576", 0x15007,
       {"V241:Invalid video horizontal size(640)/vertical size(576) combination for ATSC HDTV, vertical size should be "
        "480.",
        "V242:Invalid video aspect ratio for ATSC HDTV, should be square or 4:3.",
        "V240:Invalid video progressive sequence (0) for ATSC HDTV, should be 1."}},
      {11, 0, "def_horizontal_size=1280;def_vertical_size=1080", 0x15007,
       {"V243:Invalid video horizontal size(1280)/vertical size(1080) combination for ATSC HDTV, vertical size should be "
        "720.",
        "V240:Invalid video progressive sequence (0) for ATSC HDTV, should be 1."}},
      {11, 0, "aspectratio=2", 0x15008, {"V244:Invalid video aspect ratio for ATSC HDTV, should be square or 16:9."}},
      {11, 0, "aspectratio=1", 0, {}},
      {11, 0, "frame_rate_code=2;frame_rate=24", 0x15009,
       {"V240:Invalid video progressive sequence (0) for ATSC HDTV, should be 1."}},
      {11, 0, "def_horizontal_size=1000", 0x15007,
       {"V247:Invalid video horizontal size (1000) for ATSC HDTV, should be 352, 480, 544, 640, 704, 720, 1280 or 1920."}},
  });
}
