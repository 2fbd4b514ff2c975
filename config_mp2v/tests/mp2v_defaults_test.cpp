/*
 * Checks the settings that mp2vLocalDefaults produces against a hand-written table, and checks
 * that those settings satisfy mp2vLocalChkSettings. The first test walks the table: it fills a
 * structure, compares it with the row, then runs the check with a lookup function that hands out a
 * message-capturing callback. Messages land in one global list, so a test must clear that list
 * before a check whose output it compares. The other tests prove that the table has no gaps, pin
 * values that have no column, map preset codes to types, and confirm that rejected types fail with
 * a single message.
 */
#include <gtest/gtest.h>

#include "mp2v_settings.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One expected result, for a type and standard pair. Rows are initialised by position, so a new or
// moved member means editing all rows. A fractional rate that slips into an int column is a
// narrowing error and won't compile, but two swapped int columns compile silently and show up only
// as a failing comparison.
struct DefaultsRow {
  // Passed as the requested type and also expected back in video_type. Type 100 lies outside the
  // range the coverage test scans, so nothing but its own two rows demands it.
  int type;
  // Must be exactly 0 or 1: the coverage test compares it by equality, although the trace label
  // only tests it for non-zero.
  int pal;
  // The string the defaults call should return. Null means the call itself should return null, as
  // for types 16, 17, 45 and 100, whose settings must still pass the check.
  const char* name;
  // h is the expected coded height and the expected display height. Width needs its own display
  // column because type 3 is 480 wide but displayed at 720.
  int w, h, dw;
  // frc is checked twice: directly as frame_rate_code, and through mp2vTableRate as the expected
  // frame_rate.
  int aspect, N, M, frc;
  // Bits per second, held as double to match the fractional products below. The type 24 rows have
  // 0 for avg and max, so max can't be used as a divisor without a test.
  double bit, avg, max;
  // cbr also selects the expected fixed_vbv_delay and whether min_bit_rate is compared, and prog
  // stands for both prog_seq and prog_frame. Don't derive one standard's row from the other: vbv
  // is 112 against 82 for type 9 and 301 against 361 for type 18.
  int cbr, vbv, profile, level, chroma, prog;
  // Compared, in this order, with color_primaries, transfer_characteristics, matrix_coefficients
  // and video_format.
  int cp, tc, mc, vf;
};

// Scales megabits to bits, so 1.856 * M_ stands for 1856000 bits per second. Some rows write the
// full number instead, and both forms mean the same.
constexpr double M_ = 1000000.0;

// Expected values transcribed from the defaults tables, NTSC and PAL for every type.
const DefaultsRow kRows[] = {
    // type pal name                                   w     h     dw    ar  N   M  frc  bit        avg        max         cbr vbv  pr lv ch prog cp tc mc vf
    {0,          0,        "MPEG-1 NTSC video",
     352,        240,      352,
     12,         15,       3,
     4,          1.7 * M_, 1.7 * M_,
     1.856 * M_, 1,        0,
     4,          8,        1,
     1,          4,        4,
     5,          2},
    {0,          1,        "MPEG-1 PAL video",
     352,        288,      352,
     8,          15,       3,
     3,          1.7 * M_, 1.7 * M_,
     1.856 * M_, 1,        0,
     4,          8,        1,
     1,          5,        5,
     5,          1},
    {1,       0,       "MPEG-1 VideoCD NTSC video",
     352,     240,     352,
     12,      18,      3,
     4,       1150000, 1140000,
     1151929, 1,       20,
     4,       8,       1,
     1,       4,       4,
     5,       2},
    {1,       1,       "MPEG-1 VideoCD PAL video",
     352,     288,     352,
     8,       15,      3,
     3,       1150000, 1140000,
     1151929, 1,       20,
     4,       8,       1,
     1,       5,       5,
     5,       1},
    {2, 0, "MPEG-2 NTSC video", 720, 480, 720, 2, 15, 3, 4, 6 * M_, 4.2 * M_, 8 * M_, 0, 0, 4, 8, 1, 0, 4, 4,
     5, 2},
    {2, 1, "MPEG-2 PAL video", 720, 576, 720, 2, 12, 3, 3, 6 * M_, 4.2 * M_, 8 * M_, 0, 0, 4, 8, 1, 0, 5, 5,
     5, 1},
    {3,       0,       "MPEG-2 SuperVCD NTSC video",
     480,     480,     720,
     2,       15,      3,
     4,       2375000, 2376000,
     2420000, 0,       112,
     4,       8,       1,
     0,       4,       4,
     5,       2},
    {3,       1,       "MPEG-2 SuperVCD PAL video",
     480,     576,     720,
     2,       15,      3,
     3,       2375000, 2376000,
     2420000, 0,       112,
     4,       8,       1,
     0,       5,       5,
     5,       1},
    {4,        0,      "MPEG-2 DVD-Video NTSC video",
     720,      480,    720,
     2,        15,     3,
     4,        6 * M_, 6 * M_,
     9.5 * M_, 0,      112,
     4,        8,      1,
     0,        4,      4,
     5,        2},
    {4,        1,      "MPEG-2 DVD-Video PAL video",
     720,      576,    720,
     2,        12,     3,
     3,        6 * M_, 6 * M_,
     9.5 * M_, 0,      112,
     4,        8,      1,
     0,        5,      5,
     5,        1},
    {14,       0,      "MPEG-2 DVD-VR NTSC video",
     720,      480,    720,
     2,        15,     3,
     4,        6 * M_, 6 * M_,
     9.5 * M_, 0,      112,
     4,        8,      1,
     0,        4,      4,
     5,        2},
    {14,       1,      "MPEG-2 DVD-VR PAL video",
     720,      576,    720,
     2,        12,     3,
     3,        6 * M_, 6 * M_,
     9.5 * M_, 0,      112,
     4,        8,      1,
     0,        5,      5,
     5,        1},
    {8,      0,      "MPEG-2 DVB NTSC video",
     720,    480,    720,
     2,      15,     3,
     4,      6 * M_, 6 * M_,
     8 * M_, 0,      112,
     4,      8,      1,
     0,      6,      6,
     6,      2},
    {8,      1,      "MPEG-2 DVB PAL video",
     720,    576,    720,
     2,      12,     3,
     3,      6 * M_, 6 * M_,
     8 * M_, 0,      112,
     4,      8,      1,
     0,      5,      5,
     5,      1},
    {9,       0,       "MPEG-2 MicroMV NTSC video",
     720,     480,     720,
     2,       15,      3,
     4,       12 * M_, 8 * M_,
     12 * M_, 1,       112,
     4,       8,       1,
     0,       6,       6,
     6,       2},
    {9,       1,       "MPEG-2 MicroMV PAL video",
     720,     576,     720,
     2,       12,      3,
     3,       12 * M_, 8 * M_,
     12 * M_, 1,       82,
     4,       8,       1,
     0,       5,       5,
     5,       1},
    {13,      0,       "MPEG-1 DVD NTSC video",
     352,     240,     352,
     12,      15,      3,
     4,       1856000, 1.7 * M_,
     1856000, 0,       20,
     4,       8,       1,
     1,       4,       4,
     5,       2},
    {13,      1,       "MPEG-1 DVD PAL video",
     352,     288,     352,
     8,       15,      3,
     3,       1856000, 1.7 * M_,
     1856000, 0,       20,
     4,       8,       1,
     1,       5,       5,
     5,       1},
    {15,      0,       "MPEG-1 DVD-VR NTSC video",
     352,     240,     352,
     12,      15,      3,
     4,       1856000, 1.7 * M_,
     1856000, 0,       20,
     4,       8,       1,
     1,       4,       4,
     5,       2},
    {15,      1,       "MPEG-1 DVD-VR PAL video",
     352,     288,     352,
     8,       15,      3,
     3,       1856000, 1.7 * M_,
     1856000, 0,       20,
     4,       8,       1,
     1,       5,       5,
     5,       1},
    {24,  0,       "MPEG-2 CableLabs NTSC video",
     528, 480,     528,
     2,   15,      3,
     4,   3180000, 0,
     0,   1,       112,
     4,   8,       1,
     0,   4,       4,
     5,   2},
    {24, 1, "MPEG-2 CableLabs PAL video", 528, 576, 528, 2, 12, 3, 3, 3180000, 0, 0, 1, 112, 4, 8, 1, 0, 5, 5,
     5,  1},
    {26,      0,      "MPEG-2 Blu Ray NTSC video",
     720,     480,    720,
     2,       15,     2,
     4,       8 * M_, 8 * M_,
     10 * M_, 1,      112,
     4,       8,      1,
     0,       6,      6,
     6,       2},
    {26,      1,      "MPEG-2 Blu Ray PAL video",
     720,     576,    720,
     2,       12,     2,
     3,       8 * M_, 8 * M_,
     10 * M_, 1,      112,
     4,       8,      1,
     0,       5,      5,
     5,       1},
    {16, 0, nullptr, 720, 480, 720, 2, 15, 3, 4, 6 * M_, 4.2 * M_, 6 * M_, 0, 112, 4, 8, 1, 0, 4, 4, 5, 2},
    {17, 1, nullptr, 720, 576, 720, 2, 12, 3, 3, 6 * M_, 4.2 * M_, 6 * M_, 0, 112, 4, 8, 1, 0, 5, 5, 5, 1},
    {45, 0, nullptr, 720, 480, 720, 2, 15, 3, 4, 6 * M_, 4.2 * M_, 6 * M_, 0, 112, 4, 8, 1, 0, 4, 4, 5, 2},
    {100, 1, nullptr, 720, 576, 720, 2, 12, 3, 3, 6 * M_, 4.2 * M_, 6 * M_, 0, 112, 4, 8, 1, 0, 5, 5, 5, 1},
    // high definition
    {10,      0,         "MPEG-2 DVHS NTSC video",
     1280,    720,       1280,
     3,       15,        3,
     7,       10.4 * M_, 10.4 * M_,
     12 * M_, 0,         224,
     4,       4,         1,
     1,       1,         1,
     1,       2},
    {10,      1,         "MPEG-2 DVHS PAL video",
     1280,    720,       1280,
     3,       12,        3,
     6,       10.4 * M_, 10.4 * M_,
     12 * M_, 0,         224,
     4,       4,         1,
     1,       1,         1,
     1,       1},
    {11,        0,       "MPEG-2 ATSC NTSC video",
     1920,      1080,    1920,
     3,         15,      3,
     4,         18 * M_, 18 * M_,
     19.4 * M_, 0,       488,
     4,         4,       1,
     0,         1,       1,
     1,         2},
    {11,        1,       "MPEG-2 ATSC PAL video",
     1920,      1080,    1920,
     3,         12,      3,
     3,         18 * M_, 18 * M_,
     19.4 * M_, 0,       488,
     4,         4,       1,
     0,         1,       1,
     1,         1},
    {12,        0,       "MPEG-2 ATSC HDR NTSC video",
     1920,      1080,    1920,
     3,         15,      3,
     4,         18 * M_, 18 * M_,
     19.4 * M_, 0,       488,
     4,         4,       1,
     0,         1,       1,
     1,         2},
    {12,        1,       "MPEG-2 ATSC HDR PAL video",
     1920,      1080,    1920,
     3,         12,      3,
     3,         18 * M_, 18 * M_,
     19.4 * M_, 0,       488,
     4,         4,       1,
     0,         1,       1,
     1,         1},
    {18,        0,         "MPEG-2 HDV HD1 NTSC video",
     1280,      720,       1280,
     3,         6,         3,
     4,         18.3 * M_, 15.3 * M_,
     18.3 * M_, 1,         301,
     4,         6,         1,
     1,         1,         1,
     1,         2},
    {18,        1,         "MPEG-2 HDV HD1 PAL video",
     1280,      720,       1280,
     3,         6,         3,
     3,         18.3 * M_, 15.3 * M_,
     18.3 * M_, 1,         361,
     4,         6,         1,
     1,         1,         1,
     1,         1},
    {19,      0,       "MPEG-2 HDV HD2 NTSC video",
     1440,    1080,    1440,
     3,       15,      3,
     4,       25 * M_, 22 * M_,
     25 * M_, 1,       448,
     4,       6,       1,
     0,       1,       1,
     1,       0},
    {19,      1,       "MPEG-2 HDV HD2 PAL video",
     1440,    1080,    1440,
     3,       12,      3,
     3,       25 * M_, 22 * M_,
     25 * M_, 1,       448,
     4,       6,       1,
     0,       1,       1,
     1,       0},
    {25,      0,       "MPEG-2 DVD-HD NTSC video",
     1920,    1080,    1920,
     3,       15,      3,
     4,       20 * M_, 20 * M_,
     24 * M_, 0,       112,
     4,       4,       1,
     0,       1,       1,
     1,       2},
    {25,      1,       "MPEG-2 DVD-HD PAL video",
     1920,    1080,    1920,
     3,       12,      3,
     3,       20 * M_, 20 * M_,
     24 * M_, 0,       112,
     4,       4,       1,
     0,       1,       1,
     1,       1},
    {27,      0,       "MPEG-2 Blu Ray HD video",
     1920,    1080,    1920,
     3,       15,      2,
     4,       30 * M_, 30 * M_,
     34 * M_, 0,       597,
     4,       4,       1,
     0,       1,       1,
     1,       2},
    {27,      1,       "MPEG-2 Blu Ray HD PAL video",
     1920,    1080,    1920,
     3,       12,      2,
     3,       30 * M_, 30 * M_,
     34 * M_, 0,       597,
     4,       4,       1,
     0,       1,       1,
     1,       1},
    // D10
    {20,      0,       "MPEG-2 D10 NTSC video",
     720,     512,     720,
     2,       1,       1,
     4,       25 * M_, 25 * M_,
     25 * M_, 1,       0,
     7,       8,       2,
     0,       4,       4,
     5,       2},
    {21,      1,       "MPEG-2 D10 PAL video",
     720,     608,     720,
     2,       1,       1,
     3,       30 * M_, 30 * M_,
     30 * M_, 1,       0,
     7,       8,       2,
     0,       5,       5,
     5,       1},
    {22,      0,       "MPEG-2 D10 NTSC video",
     720,     512,     720,
     2,       1,       1,
     4,       40 * M_, 40 * M_,
     40 * M_, 1,       0,
     7,       8,       2,
     0,       4,       4,
     5,       2},
    {23,      1,       "MPEG-2 D10 PAL video",
     720,     608,     720,
     2,       1,       1,
     3,       50 * M_, 50 * M_,
     50 * M_, 1,       0,
     7,       8,       2,
     0,       5,       5,
     5,       1},
    {28,      1,       "MPEG-2 D10 PAL video",
     720,     608,     720,
     2,       1,       1,
     3,       25 * M_, 25 * M_,
     25 * M_, 1,       0,
     7,       8,       2,
     0,       5,       5,
     5,       1},
    {29,      0,       "MPEG-2 D10 NTSC video",
     720,     512,     720,
     2,       1,       1,
     4,       30 * M_, 30 * M_,
     30 * M_, 1,       0,
     7,       8,       2,
     0,       4,       4,
     5,       2},
    {30,      1,       "MPEG-2 D10 PAL video",
     720,     608,     720,
     2,       1,       1,
     3,       40 * M_, 40 * M_,
     40 * M_, 1,       0,
     7,       8,       2,
     0,       5,       5,
     5,       1},
    {31,      0,       "MPEG-2 D10 NTSC video",
     720,     512,     720,
     2,       1,       1,
     4,       50 * M_, 50 * M_,
     50 * M_, 1,       0,
     7,       8,       2,
     0,       4,       4,
     5,       2},
    // XDCAM
    {32,      0,       "MPEG-2 XDCAM video",
     1440,    1080,    1440,
     3,       15,      3,
     4,       25 * M_, 25 * M_,
     25 * M_, 1,       448,
     4,       6,       1,
     0,       1,       1,
     1,       0},
    {33,
     1,
     "MPEG-2 XDCAM video",
     1440,
     1080,
     1440,
     3,
     15,
     3,
     3,
     13.125 * M_,
     13.125 * M_,
     17.5 * M_,
     0,
     597,
     4,
     4,
     1,
     0,
     1,
     1,
     1,
     0},
    {34,      0,          "MPEG-2 XDCAM video",
     1440,    1080,       1440,
     3,       15,         3,
     4,       26.25 * M_, 26.25 * M_,
     35 * M_, 0,          597,
     4,       4,          1,
     0,       1,          1,
     1,       0},
    {35,        1,         "MPEG-2 XDCAM video",
     1440,      540,       1440,
     3,         15,        3,
     3,         12.5 * M_, 12.5 * M_,
     12.5 * M_, 1,         448,
     4,         6,         1,
     1,         1,         1,
     1,         0},
    {36,
     0,
     "MPEG-2 XDCAM video",
     1440,
     540,
     1440,
     3,
     15,
     3,
     4,
     6.5625 * M_,
     6.5625 * M_,
     8.75 * M_,
     0,
     597,
     4,
     4,
     1,
     1,
     1,
     1,
     1,
     0},
    {37,
     1,
     "MPEG-2 XDCAM video",
     1440,
     540,
     1440,
     3,
     15,
     3,
     3,
     13.125 * M_,
     13.125 * M_,
     17.5 * M_,
     0,
     597,
     4,
     4,
     1,
     1,
     1,
     1,
     1,
     0},
    {38,      0,          "MPEG-2 XDCAM video",
     1280,    720,        1280,
     3,       12,         3,
     7,       26.25 * M_, 26.25 * M_,
     35 * M_, 0,          597,
     4,       4,          1,
     1,       1,          1,
     1,       0},
    {38,      1,          "MPEG-2 XDCAM video",
     1280,    720,        1280,
     3,       12,         3,
     6,       26.25 * M_, 26.25 * M_,
     35 * M_, 0,          597,
     4,       4,          1,
     1,       1,          1,
     1,       0},
    {39,      0,       "MPEG-2 XDCAM video",
     1920,    1080,    1920,
     3,       15,      3,
     4,       50 * M_, 50 * M_,
     50 * M_, 1,       1088,
     7,       4,       2,
     0,       1,       1,
     1,       0},
    {40,      1,       "MPEG-2 XDCAM video",
     1280,    720,     1280,
     3,       12,      3,
     6,       50 * M_, 50 * M_,
     50 * M_, 1,       1088,
     7,       4,       2,
     1,       1,       1,
     1,       0},
    {41,      0,          "MPEG-2 XDCAM video",
     1920,    1080,       1920,
     3,       15,         3,
     4,       26.25 * M_, 26.25 * M_,
     35 * M_, 0,          597,
     4,       4,          1,
     0,       1,          1,
     1,       0},
    {41,      1,          "MPEG-2 XDCAM video",
     1920,    1080,       1920,
     3,       12,         3,
     3,       26.25 * M_, 26.25 * M_,
     35 * M_, 0,          597,
     4,       4,          1,
     0,       1,          1,
     1,       0},
    {42,      0,       "MPEG-2 XDCAM video",
     1440,    1080,    1440,
     3,       15,      3,
     4,       25 * M_, 25 * M_,
     25 * M_, 1,       448,
     4,       6,       1,
     0,       1,       1,
     1,       0},
    {42,      1,       "MPEG-2 XDCAM video",
     1440,    1080,    1440,
     3,       12,      3,
     3,       25 * M_, 25 * M_,
     25 * M_, 1,       448,
     4,       6,       1,
     0,       1,       1,
     1,       0},
    {43,      0,          "MPEG-2 XDCAM video",
     1280,    720,        1280,
     3,       12,         3,
     7,       26.25 * M_, 26.25 * M_,
     35 * M_, 0,          597,
     4,       4,          1,
     1,       1,          1,
     1,       0},
    {46,      1,       "MPEG-2 XDCAM video",
     1920,    540,     1920,
     3,       15,      3,
     3,       25 * M_, 25 * M_,
     25 * M_, 1,       1088,
     7,       4,       2,
     1,       1,       1,
     1,       0},
    // the other standard of the types above
    {16, 1, nullptr, 720, 576, 720, 2, 12, 3, 3, 6 * M_, 4.2 * M_, 6 * M_, 0, 112, 4, 8, 1, 0, 5, 5, 5, 1},
    {17, 0, nullptr, 720, 480, 720, 2, 15, 3, 4, 6 * M_, 4.2 * M_, 6 * M_, 0, 112, 4, 8, 1, 0, 4, 4, 5, 2},
    {45, 1, nullptr, 720, 576, 720, 2, 12, 3, 3, 6 * M_, 4.2 * M_, 6 * M_, 0, 112, 4, 8, 1, 0, 5, 5, 5, 1},
    {100, 0, nullptr, 720, 480, 720, 2, 15, 3, 4, 6 * M_, 4.2 * M_, 6 * M_, 0, 112, 4, 8, 1, 0, 4, 4, 5, 2},
    {20,      1,       "MPEG-2 D10 PAL video",
     720,     608,     720,
     2,       1,       1,
     3,       25 * M_, 25 * M_,
     25 * M_, 1,       0,
     7,       8,       2,
     0,       5,       5,
     5,       1},
    {21,      0,       "MPEG-2 D10 NTSC video",
     720,     512,     720,
     2,       1,       1,
     4,       30 * M_, 30 * M_,
     30 * M_, 1,       0,
     7,       8,       2,
     0,       4,       4,
     5,       2},
    {22,      1,       "MPEG-2 D10 PAL video",
     720,     608,     720,
     2,       1,       1,
     3,       40 * M_, 40 * M_,
     40 * M_, 1,       0,
     7,       8,       2,
     0,       5,       5,
     5,       1},
    {23,      0,       "MPEG-2 D10 NTSC video",
     720,     512,     720,
     2,       1,       1,
     4,       50 * M_, 50 * M_,
     50 * M_, 1,       0,
     7,       8,       2,
     0,       4,       4,
     5,       2},
    {28,      0,       "MPEG-2 D10 NTSC video",
     720,     512,     720,
     2,       1,       1,
     4,       25 * M_, 25 * M_,
     25 * M_, 1,       0,
     7,       8,       2,
     0,       4,       4,
     5,       2},
    {29,      1,       "MPEG-2 D10 PAL video",
     720,     608,     720,
     2,       1,       1,
     3,       30 * M_, 30 * M_,
     30 * M_, 1,       0,
     7,       8,       2,
     0,       5,       5,
     5,       1},
    {30,      0,       "MPEG-2 D10 NTSC video",
     720,     512,     720,
     2,       1,       1,
     4,       40 * M_, 40 * M_,
     40 * M_, 1,       0,
     7,       8,       2,
     0,       4,       4,
     5,       2},
    {31,      1,       "MPEG-2 D10 PAL video",
     720,     608,     720,
     2,       1,       1,
     3,       50 * M_, 50 * M_,
     50 * M_, 1,       0,
     7,       8,       2,
     0,       5,       5,
     5,       1},
    {32,      1,       "MPEG-2 XDCAM video",
     1440,    1080,    1440,
     3,       15,      3,
     3,       25 * M_, 25 * M_,
     25 * M_, 1,       448,
     4,       6,       1,
     0,       1,       1,
     1,       0},
    {33,
     0,
     "MPEG-2 XDCAM video",
     1440,
     1080,
     1440,
     3,
     15,
     3,
     4,
     13.125 * M_,
     13.125 * M_,
     17.5 * M_,
     0,
     597,
     4,
     4,
     1,
     0,
     1,
     1,
     1,
     0},
    {34,      1,          "MPEG-2 XDCAM video",
     1440,    1080,       1440,
     3,       15,         3,
     3,       26.25 * M_, 26.25 * M_,
     35 * M_, 0,          597,
     4,       4,          1,
     0,       1,          1,
     1,       0},
    {35,        0,         "MPEG-2 XDCAM video",
     1440,      540,       1440,
     3,         15,        3,
     4,         12.5 * M_, 12.5 * M_,
     12.5 * M_, 1,         448,
     4,         6,         1,
     1,         1,         1,
     1,         0},
    {36,
     1,
     "MPEG-2 XDCAM video",
     1440,
     540,
     1440,
     3,
     15,
     3,
     3,
     6.5625 * M_,
     6.5625 * M_,
     8.75 * M_,
     0,
     597,
     4,
     4,
     1,
     1,
     1,
     1,
     1,
     0},
    {37,
     0,
     "MPEG-2 XDCAM video",
     1440,
     540,
     1440,
     3,
     15,
     3,
     4,
     13.125 * M_,
     13.125 * M_,
     17.5 * M_,
     0,
     597,
     4,
     4,
     1,
     1,
     1,
     1,
     1,
     0},
    {39,      1,       "MPEG-2 XDCAM video",
     1920,    1080,    1920,
     3,       15,      3,
     3,       50 * M_, 50 * M_,
     50 * M_, 1,       1088,
     7,       4,       2,
     0,       1,       1,
     1,       0},
    {40,      0,       "MPEG-2 XDCAM video",
     1280,    720,     1280,
     3,       12,      3,
     7,       50 * M_, 50 * M_,
     50 * M_, 1,       1088,
     7,       4,       2,
     1,       1,       1,
     1,       0},
    {43,      1,          "MPEG-2 XDCAM video",
     1280,    720,        1280,
     3,       12,         3,
     6,       26.25 * M_, 26.25 * M_,
     35 * M_, 0,          597,
     4,       4,          1,
     1,       1,          1,
     1,       0},
    {46,      0,       "MPEG-2 XDCAM video",
     1920,    540,     1920,
     3,       15,      3,
     4,       25 * M_, 25 * M_,
     25 * M_, 1,       1088,
     7,       4,       2,
     1,       1,       1,
     1,       0},
};

// Global because the printf-style callback has no context argument through which a test could pass
// its own list. It keeps growing across rows and tests until someone clears it.
std::vector<std::string> gMessages;

// Stands in for the error printer: formats each message and stores it instead of printing it. The
// variadic signature has to stay printf-like, since the function travels as an untyped pointer and
// the compiler can't check the call made through it.
int capture(const char* fmt, ...) {
  // vsnprintf cuts longer output to 1023 characters plus the terminator, so an overlong message is
  // stored shortened and doesn't overrun the buffer.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The string copies the text, which is needed because buf ends with this call.
  gMessages.push_back(buf);
  // Constant, not the printf-style character count.
  return 0;
}

// Resolves callbacks by name for the settings check. Only the exact, case-sensitive name
// "err_printf" yields a function; for other names the null return says that no such callback is
// offered.
void* lookup(const char* name) {
  // Turning a function pointer into void* is only conditionally supported in C++, and it relies on
  // a platform where both kinds of pointer have the same size.
  return strcmp(name, "err_printf") == 0 ? reinterpret_cast<void*>(&capture) : nullptr;
}

}  // namespace

// Runs each row through three stages: the returned name, the individual fields, then the full
// check. Most comparisons are EXPECT, so one run lists all wrong fields of a row rather than only
// the first.
TEST(settings_mp2v_defaults, EveryTypeMatchesItsTableAndPassesTheCheck) {
  for (const DefaultsRow& r : kRows) {
    // Adds a label such as "type 4 PAL" to failures raised in this iteration. Without it a failure
    // would show only the values and not the row they belong to.
    SCOPED_TRACE("type " + std::to_string(r.type) + (r.pal ? " PAL" : " NTSC"));
    mpeg_v_settings s;
    // Fills the structure with a non-zero pattern first. A field that the defaults call forgets
    // then reads as 0x5A bytes and fails, whereas in zeroed memory an expected 0 would pass by
    // accident.
    memset(&s, 0x5A, sizeof s);
    const char* name = mp2vLocalDefaults(&s, r.type, r.pal);
    if (r.name) {
      // A null here leaves the whole test function, so the remaining rows are not examined in that
      // run.
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, r.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
    // The unary plus, used on the fields throughout, makes a temporary copy and widens small
    // integers to int. gtest then binds its reference parameters to the copy, not to the member,
    // and prints character-sized fields as numbers.
    EXPECT_EQ(+s.video_type, r.type);
    EXPECT_EQ(+s.def_horizontal_size, r.w);
    EXPECT_EQ(+s.def_vertical_size, r.h);
    EXPECT_EQ(+s.display_horizontal_size, r.dw);
    // Uses the coded height again, as there is no separate display height column.
    EXPECT_EQ(+s.display_vertical_size, r.h);
    EXPECT_EQ(+s.aspectratio, r.aspect);
    EXPECT_EQ(+s.N, r.N);
    EXPECT_EQ(+s.M, r.M);
    EXPECT_EQ(+s.frame_rate_code, r.frc);
    // An exact floating-point comparison, so frame_rate has to be the very value mp2vTableRate
    // gives for the row's code, not a rounded equivalent.
    EXPECT_EQ(+s.frame_rate, mp2vTableRate(r.frc));
    // Allows a few units in the last place, because expected rates such as 4.2 * M_ are
    // floating-point products.
    EXPECT_DOUBLE_EQ(+s.bit_rate, r.bit);
    EXPECT_DOUBLE_EQ(+s.avg_bit_rate, r.avg);
    EXPECT_DOUBLE_EQ(+s.max_bit_rate, r.max);
    EXPECT_EQ(+s.constant_bitrate, r.cbr);
    EXPECT_EQ(+s.vbv_buffer_size, r.vbv);
    EXPECT_EQ(+s.profile, r.profile);
    EXPECT_EQ(+s.level, r.level);
    EXPECT_EQ(+s.chroma_format, r.chroma);
    EXPECT_EQ(+s.prog_seq, r.prog);
    EXPECT_EQ(+s.prog_frame, r.prog);
    EXPECT_EQ(+s.color_primaries, r.cp);
    EXPECT_EQ(+s.transfer_characteristics, r.tc);
    EXPECT_EQ(+s.matrix_coefficients, r.mc);
    EXPECT_EQ(+s.video_format, r.vf);
    // Values common to every type.
    EXPECT_EQ(+s.features_flags & 0x830, 0x800);
    EXPECT_EQ(+s.write_sh, 1);
    EXPECT_EQ(+s.min_frame_percent, 25);
    EXPECT_EQ(+s.motion_search_type, 17);
    EXPECT_EQ(+s.rate_control_mode, 1);
    EXPECT_EQ(+s.qt_noise_sensitivity, 5);
    // The opposite of the constant-bitrate flag: 0 for constant and 1 for variable bitrate.
    EXPECT_EQ(+s.fixed_vbv_delay, r.cbr ? 0 : 1);
    // Depends on ClosedGOP_Interval, which has no column and is therefore read from the result
    // itself. Type 18 has M = 3 and the interval set, so 4 is expected; with the interval at 0 it
    // would be 3.
    EXPECT_EQ(+s.min_N, s.ClosedGOP_Interval ? s.M + 1 : s.M);
    // Samples a few entries of the quantiser matrices, among them the first and last of the 64
    // intra values. The same numbers are expected for each type in the table, so a matrix made
    // type-specific would need a column here.
    EXPECT_EQ(+s.intra_q[0], 8);
    EXPECT_EQ(+s.intra_q[63], 83);
    EXPECT_EQ(+s.chroma_inter_q[7], 23);
    EXPECT_EQ(+s.inter_q[56], 23);
    EXPECT_EQ(+s.inter_q[63], 35);
    // The minimum is only predicted for variable bitrate. The test on max keeps the formula from
    // dividing by zero if a variable-bitrate row ever has no maximum.
    if (r.cbr != 1 && r.max > 0) {
      // For type 2 this gives 0.85 * 4.2M * 4.2M / 8M = 1874250 bits per second.
      EXPECT_DOUBLE_EQ(+s.min_bit_rate, 0.85 * r.avg * r.avg / r.max);
    }
    // Reserved bytes are cleared.
    EXPECT_EQ(+s.reserved_384[0] | s.reserved_841[3] | s.reserved_853[0], 0);
    // The defaults of every target pass the built-in check, target rules included.
    gMessages.clear();
    // Goes last because it judges the combination of fields; a wrong single default has already
    // been reported by the comparisons above.
    EXPECT_EQ(mp2vLocalChkSettings(lookup, &s, kMp2vCheckContinue), 0);
    // Catches messages that were reported even though the result is 0. Comparing whole vectors,
    // not sizes, makes gtest print the offending text.
    EXPECT_EQ(gMessages, std::vector<std::string>{});
  }
}

// Guards the table-driven test, which can't notice a missing row by itself. Whoever adds a type up
// to 47 must supply both an NTSC and a PAL row.
TEST(settings_mp2v_defaults, TableCoversEveryTypeInBothStandards) {
  for (int type = 0; type <= 47; ++type) {
    // Types 5, 6, 7 and 44 are handled by the rejection test at the end; 47 is exempt here as well
    // and has no rows.
    if (type == 5 || type == 6 || type == 7 || type == 44 || type == 47) continue;
    for (int pal : {0, 1}) {
      bool found = false;
      // The assignment binds last, so this ORs in "type and standard both match" for each row. One
      // hit keeps found true; duplicate rows are not detected.
      for (const DefaultsRow& r : kRows) found |= r.type == type && r.pal == pal;
      // Non-fatal, so a single run names all missing pairs.
      EXPECT_TRUE(found) << "type " << type << (pal ? " PAL" : " NTSC");
    }
  }
}

// Pins fields that have no table column, using a few representative types. One structure is reused
// without clearing, so each call also has to overwrite what the previous type left: topfirst, for
// example, is 1 for type 22 and must be back to 0 for type 35.
TEST(settings_mp2v_defaults, TypeSpecificValues) {
  mpeg_v_settings s;
  mp2vLocalDefaults(&s, 1, 1);  // VCD PAL
  EXPECT_EQ(+s.constrparms, 1);
  EXPECT_EQ(+s.user_iquant, 1);
  EXPECT_EQ(+s.user_niquant, 1);
  EXPECT_EQ(+s.mquant_value, 8);
  // The expected widths fit a per-frame step multiplied by the M of 3: 39 = 3 * 13 and 33 = 3 *
  // 11. Both exceed 32, the reach of f_code 3, so 4 is expected, which reaches 64.
  EXPECT_EQ(+s.motion_data[0].sxf, 39);
  EXPECT_EQ(+s.motion_data[0].syf, 33);
  EXPECT_EQ(+s.motion_data[0].forw_hor_f_code, 4);
  EXPECT_EQ(+s.motion_data[0].forw_vert_f_code, 4);

  mp2vLocalDefaults(&s, 2, 0);  // MPEG-2 NTSC: v = r(480) = 17
  const auto& r1 = s.motion_data[1];
  // Row 1 expects one step forward, 25 by 17, and two steps backward, 50 by 34, which add up to M
  // = 3 steps. An f_code f reaches 8 << (f - 1): 25 and 17 fit in 32, giving 3, while 50 and 34
  // need 64, giving 4.
  EXPECT_EQ(+r1.sxf, 25);
  EXPECT_EQ(+r1.syf, 17);
  EXPECT_EQ(+r1.sxb, 50);
  EXPECT_EQ(+r1.syb, 34);
  EXPECT_EQ(+r1.forw_hor_f_code, 3);
  EXPECT_EQ(+r1.forw_vert_f_code, 3);
  EXPECT_EQ(+r1.back_hor_f_code, 4);
  EXPECT_EQ(+r1.back_vert_f_code, 4);
  // Row 0 spans all three steps: 3 * 25 = 75 and 3 * 17 = 51. The two directions get different
  // codes because 75 needs the 128 of f_code 5 while 51 still fits the 64 of f_code 4.
  EXPECT_EQ(+s.motion_data[0].sxf, 75);
  EXPECT_EQ(+s.motion_data[0].syf, 51);
  EXPECT_EQ(+s.motion_data[0].forw_hor_f_code, 5);
  EXPECT_EQ(+s.motion_data[0].forw_vert_f_code, 4);
  // Row 0 has no backward search, so its backward code stays 0.
  EXPECT_EQ(+s.motion_data[0].back_hor_f_code, 0);
  EXPECT_EQ(+s.motion_data[3].sxf, 0);  // rows beyond M stay clear
  EXPECT_EQ(+s.dc_prec, 1);
  EXPECT_EQ(+s.qscale_tab[2], 1);
  // Type 2 is interlaced (prog is 0 in its rows). The progressive types 35 and 0 further down
  // expect 1 in this table.
  EXPECT_EQ(+s.frame_pred_dct_tab[0], 0);

  mp2vLocalDefaults(&s, 4, 1);  // DVD PAL, VBR
  // 0.85 * 6M * 6M / 9.5M = 3221052.63. The tolerance is there because the literal is rounded to
  // two decimals.
  EXPECT_NEAR(+s.min_bit_rate, 3221052.63, 0.01);

  mp2vLocalDefaults(&s, 3, 0);  // SVCD
  EXPECT_EQ(+s.embed_SVCD_user_blocks, 1);
  // Differs from type 2, where 1 is expected, so the DC precision can't be one shared MPEG-2
  // default.
  EXPECT_EQ(+s.dc_prec, 0);
  EXPECT_EQ(+s.mquant_value, 12);

  mp2vLocalDefaults(&s, 19, 1);  // HDV HD2
  EXPECT_EQ(+s.write_sec, 0);
  EXPECT_EQ(+s.write_sde, 1);
  EXPECT_EQ(+s.topfirst, 1);
  // Compares the full word, where the table test masks it with 0x830. Here 0x80 is set on top of
  // the common 0x800; the mask leaves 0x80 out because not all types have it.
  EXPECT_EQ(+s.features_flags, 0x880);

  mp2vLocalDefaults(&s, 18, 0);  // HDV HD1
  EXPECT_EQ(+s.ClosedGOP_Interval, 1);
  // The row's M of 3 plus one, because ClosedGOP_Interval is set.
  EXPECT_EQ(+s.min_N, 4);

  mp2vLocalDefaults(&s, 22, 0);  // D10
  // The common 0x800 plus 0x3000000. Type 35 below expects only 0x2000000 of those two high bits,
  // together with 0x80.
  EXPECT_EQ(+s.features_flags, 0x3000800);
  EXPECT_EQ(+s.dc_prec, 2);
  EXPECT_EQ(+s.topfirst, 1);
  EXPECT_EQ(+s.write_sde, 1);
  EXPECT_EQ(+s.altscan_tab[1], 0);

  mp2vLocalDefaults(&s, 35, 0);  // XDCAM progressive
  EXPECT_EQ(+s.features_flags, 0x2000880);
  EXPECT_EQ(+s.topfirst, 0);
  // Expected to be 1 because type 35 has prog set, in contrast to type 2.
  EXPECT_EQ(+s.frame_pred_dct_tab[2], 1);

  mp2vLocalDefaults(&s, 0, 0);  // MPEG-1 coding tools
  // MPEG-1 has fixed 8-bit DC precision, frame prediction only and a single intra VLC table, hence
  // 0, 1 and 0 here. The type 22 call above expected a dc_prec of 2, so this also shows that the
  // value is reset.
  EXPECT_EQ(+s.dc_prec, 0);
  EXPECT_EQ(+s.frame_pred_dct_tab[1], 1);
  EXPECT_EQ(+s.intravlc_tab[0], 0);
  EXPECT_EQ(+s.mquant_value, 6);
}

// Callers may pass a preset code in place of a type, and video_type must then hold the mapped
// type, not the code. The mapping isn't one to one: 0x10100 and 0x10113 both give type 32, while
// 0x10114 and 0x10117 both give 38.
TEST(settings_mp2v_defaults, PresetCodesMapToTypes) {
  struct {
    int code;
    int type;
  } map[] = {
      {0x1000, 1},   {0x1001, 3},   {0x1010, 4},   {0x1011, 13},  {0x1012, 14},  {0x1013, 15},  {0x1014, 16},
      {0x1015, 17},  {0x1020, 8},   {0x1024, 12},  {0x1025, 24},  {0x1030, 18},  {0x1031, 19},  {0x1040, 20},
      {0x1043, 23},  {0x2000, 25},  {0x3000, 26},  {0x3001, 27},  {0x10000, 28}, {0x10003, 31}, {0x10100, 32},
      {0x10113, 32}, {0x10101, 33}, {0x10105, 37}, {0x10110, 41}, {0x10112, 43}, {0x10114, 38}, {0x10117, 38},
      {0x10115, 39}, {0x10116, 40}, {0x10118, 46},
  };
  mpeg_v_settings a, b;
  for (auto m : map) {
    // Only the PAL flag is used for the mapping; the comparison after the loop uses NTSC.
    mp2vLocalDefaults(&a, m.code, 1);
    // The code is printed in hexadecimal so that a failure can be matched with the list above.
    EXPECT_EQ(+a.video_type, m.type) << std::hex << m.code;
  }
  // 0x10117 and type 38 differ only in the CBR 25 Mbit/s row.
  mp2vLocalDefaults(&a, 0x10117, 0);
  // The plain type serves as the reference: variable bitrate, 26.25 Mbit/s on average with a 35
  // Mbit/s maximum.
  mp2vLocalDefaults(&b, 38, 0);
  // These checks have to come before the copying below, which overwrites the very fields that set
  // the preset apart.
  EXPECT_EQ(+a.constant_bitrate, 1);
  EXPECT_EQ(+a.bit_rate, 25 * M_);
  EXPECT_EQ(+a.max_bit_rate, 25 * M_);
  EXPECT_EQ(+a.fixed_vbv_delay, 0);
  // With a constant bitrate no minimum is derived. For type 38 the formula gives 0.85 * 26.25M *
  // 26.25M / 35M = 16734375.
  EXPECT_EQ(+a.min_bit_rate, 0);
  // Levels out the six fields that may differ, so that the comparison below covers all the rest.
  // vbv_buffer_size is deliberately not among them and must already agree.
  a.constant_bitrate = b.constant_bitrate;
  a.bit_rate = b.bit_rate;
  a.avg_bit_rate = b.avg_bit_rate;
  a.max_bit_rate = b.max_bit_rate;
  a.fixed_vbv_delay = b.fixed_vbv_delay;
  a.min_bit_rate = b.min_bit_rate;
  // Compares raw bytes, including reserved and any padding bytes. Neither structure was cleared
  // beforehand and a has been through many other presets, so this holds only if the defaults call
  // sets the entire structure. A new difference between the two presets needs its own copy line
  // above.
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

// Shows that unsupported types still get otherwise acceptable settings, because the type is the
// one thing the check complains about.
TEST(settings_mp2v_defaults, RejectedTypesFailOnlyTheTypeRule) {
  for (int type : {5, 6, 7, 44}) {
    for (int pal : {0, 1}) {
      mpeg_v_settings s;
      // Null alone doesn't mean rejection, since types 16, 17, 45 and 100 return it too and pass.
      // Only the check below tells them apart.
      EXPECT_EQ(mp2vLocalDefaults(&s, type, pal), nullptr);
      // Removes the message of the previous iteration, which would otherwise make the exact
      // comparison fail from the second pass on.
      gMessages.clear();
      EXPECT_EQ(mp2vLocalChkSettings(lookup, &s, kMp2vCheckContinue), 0x2002C);
      // Matches the whole list, so a second message fails the test just as different wording does.
      // The number in the text comes from the requested type, for example "(5)", so the defaults
      // call must have stored the type even though it is rejected.
      EXPECT_EQ(gMessages, std::vector<std::string>{"V135:Invalid video mpeg type (" + std::to_string(type) +
                                                    "), range is 0 .. 15."});
    }
  }
}
