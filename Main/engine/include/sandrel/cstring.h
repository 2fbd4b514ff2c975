// Text of the main program: wide strings, the string table and printf-style formatting of its
// entries ("%d", "%s", "%.2f", "%%").
#pragma once

#include <win32/types.h>

#include <string>
#include <variant>
#include <vector>

namespace sandrel {

using CString = std::u16string;

// One argument of Format: an integer, a real or a text.
using FormatArg = std::variant<long long, double, CString>;

// Printf-style formatting with the conversions the string table uses: %d, %u, %s, %f with an
// optional precision, %c (a character code), %%; a conversion without an argument is left out.
CString Format(const CString& format, const std::vector<FormatArg>& args);

// The string table entry, or an empty string for an unknown id.
CString LoadString(UINT id);
// Every "§APPNAME§" replaced by the application's name (string 57344).
CString ReplaceAppName(const CString& text);

// String table ids used by name in the code.
enum StringId : UINT {
  IDS_OLE_INIT_FAILED = 100,
  IDS_UNTITLED_VOLUME = 103,
  IDS_SOCKETS_INIT_FAILED = 104,
  IDS_MY_COMPUTER = 197,
  IDS_VIDEO_DVD = 198,
  IDS_TRANSFERS_LEFT = 218,
  IDS_SONY_PSP = 220,
  IDS_TRANSFER_ERROR = 219,
  IDS_NO_DISC = 221,
  IDS_AUDIO_CD = 229,
  IDS_CELL_PHONE = 246,
  IDS_BLU_RAY_VIDEO = 253,
  IDS_UNKNOWN_AUDIO_FORMAT = 233,
  IDS_SURROUND_51 = 234,
  IDS_N_CHANNELS = 235,
  IDS_STEREO = 236,
  IDS_NO_AUDIO = 237,
  IDS_STOP = 238,
  IDS_TITLE_ITEM = 239,
  IDS_NO_SUBTITLES = 240,
  IDS_PLAY = 241,
  IDS_TITLE_TASK_NAME = 242,
  IDS_YOUTUBE = 243,
  IDS_SEND_TO_FAILED = 280,
  IDS_SLIDE_SHOW = 289,
  IDS_NONE_MARKED = 293,
  IDS_REDUCE_BIT_RATE = 295,
  IDS_NO_FREE_SPACE = 296,
  IDS_ISO_BURNED = 297,
  IDS_ERASE_DISC = 308,
  IDS_ABORT = 285,
  IDS_INSERT_BLANK_DISC = 286,
  IDS_DISC_READ_ERROR = 302,
  IDS_NOT_A_VIDEO_DVD = 305,
  IDS_ISO_FILTER = 283,
  IDS_TRANSFERRING = 294,
  IDS_CD_TRACK = 299,
  IDS_FORMAT_NOT_SUPPORTED = 300,
  IDS_CD_TRACK_NAME = 301,
  IDS_NETBOOK = 309,
  IDS_MORE_COLORS = 196,
  IDS_PICTURE_FILTER = 254,
  IDS_PRESET_EXISTS = 262,
  IDS_TEMPLATE_EXISTS = 263,
  IDS_PRESET_NOT_DELETABLE = 264,
  IDS_DIVX_MISSING = 404,
  IDS_AAC_ENCODER = 10006,
  IDS_AVC_ENCODER = 10007,
  IDS_MPEG4_ENCODER = 10008,
  IDS_LAYER2_ENCODER = 10034,
  IDS_MPEG2_ENCODER = 10035,
  IDS_PCM_AUDIO = 10064,
  IDS_DIVX_ENCODER = 10065,
  IDS_DV_ENCODER = 10066,
  IDS_WMA_ENCODER = 10073,
  IDS_WMV_ENCODER = 10074,
  IDS_UNSPECIFIED_LANGUAGE = 2144,
  IDS_APP_NAME = 57344,
  IDS_NO_DISC_ENGINE = 57400,
  IDS_BAD_TEMPLATE_FILE = 57410,
  IDS_BAD_TEMPLATE_NAME = 57411,
  IDS_TEMPLATE_NOT_SAVED = 57412,
};

}  // namespace sandrel
