// The MPEG-1/2 video settings dialog: working copy, presets and the display-state mapping.
#include "mp2v_dialog.h"

#include <QCoreApplication>

#include <cmath>
#include <cstring>

namespace {

const char kPrefix[] = ":/dlg_mp2v";

// Choice labels are translated when settingsToState sends them out and compared in translated form
// when stateToSettings reads them back. A label changed in one method must be changed in the
// other, or the choice no longer matches.
QString tq(const char* text) { return QCoreApplication::translate("QObject", text); }

// The two built-in functions lose their types in this table. DefaultsFn and CheckFn restore them
// at the call, so a change to either signature must be repeated in those aliases.
const DialogModule kModule = {
    "mpeg2_video_encoder",
    "mpeg_video_writer",
    "mpegOutVideoDefaults",
    "mpegOutVideoChkSettings",
    reinterpret_cast<void*>(&mp2vLocalDefaults),
    reinterpret_cast<void*>(&mp2vLocalChkSettings),
    "MPEG-1/2 Video Encoder Dialog uses %1.dll",
    "MPEG-1/2 Video Encoder Dialog uses local functionality.\n",
    "mpeg2_video_dialog_",
    "/mpeg2_video_ui_text.dll",
    "MPEG-1/2 Video Encoder",
};

const SettingsDialogShell::Kind kKind = {
    "IMPEG2VideoEncoderDlg",
    "MPEG2VideoEncoderDlg",
    "Veltrane MPEG-1/2 Video Encoder",
    "Config Files (*.cfg *.ini);;MPEG Files (*.m2p *.m2t *.m2p*.m4p *.mp2 *.mp4 *.mpeg *.mpg *.mpv *.mxf "
    "*.trp *.ts *.vob *.ifo)",
    kPrefix,
    {"cfg", "ini", "m2p", "m2t", "m2v", "m4p", "mp2", "mp4", "mpeg", "mpg", "mpv", "mxf", "trp", "ts", "vob",
     "ifo"},
};

using DefaultsFn = const char* (*)(void*, int, int);
using CheckFn = int (*)(void* (*)(const char*), void*, int, ...);

// Decides which fields apply and which code tables are used, and a move across this line reloads
// the defaults. Type 17 is included because normalizeVideoType can return it for 0x1015.
bool mpeg1Class(int t) { return t == 0 || t == 1 || t == 13 || t == 15 || t == 17; }

// Searches by number and returns the first match in the map's key order, so a number stored under
// two names gives the name that sorts first. An empty result is how callers recognise a type
// without a preset.
QString nameOf(const QMap<QString, int>& map, int number) {
  for (auto it = map.cbegin(); it != map.cend(); ++it)
    if (it.value() == number) return it.key();
  return QString();
}

// Rounds a rate in kbit/s to whole kbit/s and gives bit/s.
double wholeKbps(double kbps) { return std::round(kbps) * 1000.0; }

}  // namespace

// Maps type numbers that have no preset onto ones that do. Call it only after nameOf has found no
// name: a valid preset number such as 4 is not listed here and would fall through to 2.
int normalizeVideoType(int v) {
  switch (v) {
    // Some results need a second pass: 0x1014 first becomes 16, which has no preset name either,
    // and settingsToState then turns it into 14. In the same way 0x1015 goes through 17 to 15.
    case 16:
    case 0x1012:
      return 14;
    case 17:
    case 0x1013:
      return 15;
    case 0x1000:
      return 1;
    case 0x1001:
      return 3;
    case 0x1010:
      return 4;
    case 0x1011:
      return 13;
    case 0x1014:
      return 16;
    case 0x1015:
      return 17;
    case 0x1020:
    case 0x1021:
    case 0x1022:
    case 0x1023:
    case 0x1024:
      // The codes in this run are consecutive and so are the presets, so the distance from the
      // first code is enough: 0x1022 gives 8 + 2 = 10.
      return 8 + (v - 0x1020);
    case 0x1030:
    case 0x1031:
      return 18 + (v - 0x1030);
    case 0x1040:
    case 0x1041:
    case 0x1042:
      return 20 + (v - 0x1040);
    case 0x1043:
      return 23;
    case 0x1025:
      return 24;
    case 0x2000:
      return 25;
    case 0x3000:
      return 26;
    case 0x3001:
      return 27;
    case 0x10000:
    case 0x10001:
    case 0x10002:
    case 0x10003:
      return 28 + (v - 0x10000);
    case 0x10100:
    case 0x10113:
      return 32;
    case 0x10101:
    case 0x10102:
    case 0x10103:
    case 0x10104:
    case 0x10105:
      // Another consecutive run: 0x10103 gives 33 + 2 = 35. The codes from 0x10110 up do not
      // follow the preset order and are listed singly.
      return 33 + (v - 0x10101);
    case 0x10110:
      return 41;
    case 0x10111:
      return 42;
    case 0x10112:
      return 43;
    case 0x10114:
      return 38;
    case 0x10115:
      return 39;
    case 0x10116:
      return 40;
    case 0x10118:
      return 46;
    default:
      // Unknown numbers become plain MPEG-2, so the preset list has a name to show for any input.
      return 2;
  }
}

void MPEG2VideoEncoderDlg::fillPresetTypes() {
  fillPresets(
      {
          {"MPEG-1", 0},
          {"MPEG-1 VideoCD", 1},
          {"MPEG-1 DVD", 13},
          {"MPEG-1 DVD-VR", 15},
          {"MPEG-2", 2},
          {"MPEG-2 SuperVCD", 3},
          {"MPEG-2 DVD", 4},
          {"MPEG-2 DVD-VR", 14},
          {"MPEG-2 DVB", 8},
          {"MPEG-2 MICROMV", 9},
          {"MPEG-2 DVHS", 10},
          {"MPEG-2 ATSC", 11},
          {"MPEG-2 ATSC high", 12},
          {"MPEG-2 HDV HD1", 18},
          {"MPEG-2 HDV HD2", 19},
          {"MPEG-2 D10 25Mbps", 20},
          {"MPEG-2 D10 30Mbps", 21},
          {"MPEG-2 D10 40Mbps", 22},
          {"MPEG-2 D10 50Mbps", 23},
          {"MPEG-2 CableLabs", 24},
          {"MPEG-2 HD DVD", 25},
          {"MPEG-2 Blu-ray Disc (HDMV)", 27},
          {"XDCAM IMX 422P@ML (25Mbps)", 28},
          {"XDCAM IMX 422P@ML (30Mbps)", 29},
          {"XDCAM IMX 422P@ML (40Mbps)", 30},
          {"XDCAM IMX 422P@ML (50Mbps)", 31},
          {"XDCAM MP@H-14 1080i (25 Mbps)", 32},
          {"XDCAM MP@HL 1080i (17.5 Mbps)", 33},
          {"XDCAM MP@HL 1080i (35 Mbps)", 34},
          {"XDCAM MP@H-14 540i (12.5 Mbps)", 35},
          {"XDCAM MP@HL 540i (8.75 Mbps)", 36},
          {"XDCAM MP@HL 540i (17.5 Mbps)", 37},
          {"XDCAM HD 422P@HL 1080i (50 Mbps)", 39},
          {"XDCAM HD 422P@HL 720p (50 Mbps)", 40},
          {"XDCAM HD 422P@HL 540p (25 Mbps)", 46},
          {"XDCAM HD MP@H-14 1080i (25 Mbps)", 32},
          {"XDCAM HD MP@HL 720p (25 Mbps)", 38},
          {"XDCAM EX MP@HL 1080i (35 Mbps)", 41},
          {"XDCAM EX MP@H-14 1080i (25 Mbps)", 42},
          {"XDCAM EX MP@HL 720p (35 Mbps)", 43},
          {"MPEG-2 Blu-ray Disc", 26},
      },
      "Video Type");
  // These maps serve both directions: nameOf turns a stored code into a label, and stateToSettings
  // looks the label up again. A label missing from the map is stored as 0.
  for (const auto& p : {std::pair{"Simple", 5}, {"Main", 4}, {"High", 1}, {"4:2:2", 7}})
    profileCodes.insert(tr_(p.first), p.second);
  for (const auto& p : {std::pair{"Low", 10}, {"Main", 8}, {"High 1440", 6}, {"High", 4}})
    levelCodes.insert(tr_(p.first), p.second);
}

// Fills the presets first, because the type check below looks names up in them, then copies the
// caller's record and builds the pages that flags asks for. The caller's record must outlive the
// dialog, since only its pointer is kept.
MPEG2VideoEncoderDlg::MPEG2VideoEncoderDlg(void* record, int flags, QWidget* parent)
    : SettingsDialogShell(
          kKind,
          QCoreApplication::translate("MPEG2VideoEncoderDlg", "Veltrane MPEG-1/2 Video Encoder Dialog"),
          flags, parent),
      record_(static_cast<mpeg_v_settings*>(record)) {
  fillPresetTypes();

  // Edits are made on this copy; the caller's record stays as it was until commitRecord writes the
  // copy back.
  memcpy(&work_, record_, sizeof work_);
  if (nameOf(presetTypes, work_.video_type).isEmpty())
    work_.video_type = normalizeVideoType(work_.video_type);

  attachLog();

  ui.tabWidget->clear();
  auto tr_ = [](const char* s) { return QCoreApplication::translate("MPEG2VideoEncoderDlg", s); };
  // Bits 0x1, 0x2 and 0x4 select the three pages. Any of them can be left out, which is why
  // settingsToState tests each page pointer before using it.
  if (flags_ & 0x1) {
    basicPage = new Mp2vBasicPage(ui.tabWidget);
    ui.tabWidget->addTab(basicPage, tr_("Basic Settings"));
    connect(basicPage, &Mp2vBasicPage::stateChanged, this, &MPEG2VideoEncoderDlg::slotReceiveState);
  }
  if (flags_ & 0x2) {
    advancedPage = new AdvancedPage(ui.tabWidget);
    // The page needs the profile and level names in its lists before the first state arrives that
    // selects one of them.
    advancedPage->fillProfileLevelLists(profileCodes, levelCodes);
    ui.tabWidget->addTab(advancedPage, tr_("Advanced Settings"));
    connect(advancedPage, &AdvancedPage::stateChanged, this, &MPEG2VideoEncoderDlg::slotReceiveState);
  }
  if (flags_ & 0x4) {
    miscPage = new MiscPage(ui.tabWidget);
    ui.tabWidget->addTab(miscPage, tr_("Miscellaneous"));
    connect(miscPage, &MiscPage::stateChanged, this, &MPEG2VideoEncoderDlg::slotReceiveState);
  }
  finishSetup();
}

bool MPEG2VideoEncoderDlg::dlgValidate() {
  // Checks the working copy, with the engine's function if one was found and the built-in one
  // otherwise. The check receives a pointer to work_ and not a copy, so anything it corrects lands
  // in the settings being edited.
  return validateWith([this] {
    auto check =
        reinterpret_cast<CheckFn>(dlgCheck() ? dlgCheck() : reinterpret_cast<void*>(&mp2vLocalChkSettings));
    // Options of 0 leave both kMp2vCheckSkipTarget and kMp2vCheckContinue unset. dlgGetResource is
    // the lookup through which the check can ask for callbacks by name.
    return check(&dlgGetResource, &work_, 0, 0);
  });
}

// Writes a type's defaults straight into work_ and leaves the pages alone, so callers follow it
// with settingsToState. hz25 becomes the pal argument, 1 or 0.
void MPEG2VideoEncoderDlg::callDefaults(int type, bool hz25) {
  if (auto defaults = reinterpret_cast<DefaultsFn>(dlgDefaults()))
    defaults(&work_, type, hz25 ? 1 : 0);
  else
    mp2vLocalDefaults(&work_, type, hz25 ? 1 : 0);
}

// Derives the search type and the motion table from one effort level. A positive level also sets
// motion_search_type: level 16 gives (4 + 4) * 2 + 1 = 17, which is search mode 8 with the
// half-pixel bit. A level of 0 or less is worked out from the stored type instead, and 17 leads
// back to 4 * (8 - 4) = 16.
void MPEG2VideoEncoderDlg::motionFromLevel(int level) {
  mpeg_v_settings& s = work_;
  if (level > 0)
    s.motion_search_type = static_cast<uint8_t>(((level / 4) + 4) * 2 + 1);
  else
    level = 4 * std::max(1, (s.motion_search_type >> 1) - 4);
  // Both fields are overwritten on every call. stateToSettings therefore applies the user's noise
  // sensitivity after this method, not before.
  s.rate_control_mode = 1;
  s.qt_noise_sensitivity = 0;
  const int W = s.def_horizontal_size + 32, H = s.def_vertical_size + 32;
  // Ranges grow with the picture size and are rounded up. At level 16 and 720x576, W is 752 and H
  // is 608, giving 25 and 21. From level 23 each step counts double, and the formulas meet there:
  // 12/256 equals 24/512.
  if (level < 23)
    mp2vFillMotionData(&s, (W * (level + 1) + 511) >> 9, (H * (level + 1) + 511) >> 9);
  else
    mp2vFillMotionData(&s, (W * (level - 11) + 255) >> 8, (H * (level - 11) + 255) >> 8);
}

// Gives the range to the longer side of the picture and scales the other side in proportion,
// rounded to nearest. For 720x576 and a range of 50, the divisor is 721 and the results are 50
// across and 40 down.
void MPEG2VideoEncoderDlg::motionFromRange(int r) {
  const int w = work_.def_horizontal_size, h = work_.def_vertical_size;
  // A size of -1 would divide by zero.
  const int m = std::max(std::max(w, h), 0);
  mp2vFillMotionData(&work_, (r * (w + 1) + m / 2) / (m + 1), (r * (h + 1) + m / 2) / (m + 1));
}

// Sets the display size to the coded size, then replaces the width for the types and widths
// listed. Widths that are not listed keep the coded value, and the height is never adjusted.
void MPEG2VideoEncoderDlg::displaySizeForType() {
  mpeg_v_settings& s = work_;
  s.display_horizontal_size = s.def_horizontal_size;
  s.display_vertical_size = s.def_vertical_size;
  const int w = s.def_horizontal_size;
  int d = w;
  switch (s.video_type) {
    case 3:
      if (w == 480) d = 720;
      break;
    case 4:
    case 14:
      if (w == 352)
        d = 360;
      else if (w == 544)
        d = 540;
      else if (w == 704 || w == 720)
        d = 720;
      break;
    case 25:
      // With aspect code 2, which is 4:3, each width is three quarters of the wide one: 1920 gives
      // 1440, and 720 gives 540. The 352 and 544 entries start from 360 and 540, so they give 270
      // and 405.
      if (s.aspectratio == 2) {
        switch (w) {
          case 352:
            d = 270;
            break;
          case 480:
            d = 360;
            break;
          case 544:
            d = 405;
            break;
          case 704:
          case 720:
            d = 540;
            break;
          case 1280:
            d = 960;
            break;
          case 1440:
            d = 1080;
            break;
          case 1920:
            d = 1440;
            break;
          default:
            break;
        }
      } else if (w == 544) {
        d = 540;
      } else if (w == 704 || w == 720) {
        d = 720;
      }
      break;
    default:
      break;
  }
  s.display_horizontal_size = d;
}

// Turns the working copy into labels and numbers, one state per tab, and hands each to its page.
// The flag beside a value is false where the setting does not apply, such as MPEG-2 fields for an
// MPEG-1 type, or where the caller's flags_ lock it. A field whose value has no label is left out
// of the state.
void MPEG2VideoEncoderDlg::settingsToState() {
  mpeg_v_settings& w = work_;
  // A loaded file or an engine call may have left a type without a preset, so the check from the
  // constructor is repeated on every refresh.
  if (nameOf(presetTypes, w.video_type).isEmpty()) w.video_type = normalizeVideoType(w.video_type);
  const bool mp2 = !mpeg1Class(w.video_type);
  ConfigState s;
  s.insert("Video Type", ConfigValue(nameOf(presetTypes, w.video_type), !(flags_ & 0x2000)));
  keyMap.syncComboBox(ui.presetList, s);

  // Basic tab.
  s.clear();
  const int ar = w.aspectratio;
  // The same number means different things in the two families. MPEG-2 uses 1, 2 and 3, while for
  // MPEG-1 both 3 and 6 show as 16:9 and the rest, apart from 1, as 4:3.
  QString arText = mp2 ? (ar == 1   ? "1:1"
                          : ar == 2 ? "4:3"
                                    : "16:9")
                       : (ar == 1                ? "1:1"
                          : (ar == 3 || ar == 6) ? "16:9"
                                                 : "4:3");
  s.insert("Aspect Ratio", ConfigValue(tq(arText.toLatin1().constData()), true));
  static const char* const kRates[] = {"23.98", "24.00", "25.00", "29.97",
                                       "30.00", "50.00", "59.94", "60.00"};
  // The range check protects the table index; with any other code the frame rate is left out of
  // the state.
  if (w.frame_rate_code >= 1 && w.frame_rate_code <= 8) {
    QString text = tq(kRates[w.frame_rate_code - 1]);
    if (w.frame_rate_code == 4 && w.drop_frame_tc != 0) text = tq("29.97 (DF)");
    s.insert("Frame Rate", ConfigValue(text, !(flags_ & 0x8000)));
  }
  // Each pattern has two codes, one for progressive sequences (4, 5, 7) and one for the rest (1,
  // 2, 6). Both show the same label, and stateToSettings picks the code again from prog_seq.
  const int pd = w.video_pulldown_flag;
  const char* tele = pd == 0                ? "Off"
                     : (pd == 1 || pd == 4) ? "2:3"
                     : (pd == 2 || pd == 5) ? "3:2"
                     : (pd == 6 || pd == 7) ? "2:2"
                                            : nullptr;
  if (tele) s.insert("Telecine", ConfigValue(tq(tele), mp2 && w.prog_frame != 0 && w.frame_rate_code < 4));
  s.insert("Progressive Sequence", ConfigValue(w.prog_seq != 0, mp2));
  s.insert("Picture Structure", ConfigValue(w.prog_frame ? tq("Progressive Frame") : tq("Interlaced Frame"),
                                            mp2 && w.prog_seq == 0));
  s.insert("Field Order", ConfigValue(w.topfirst ? tq("Top Field First") : tq("Bot Field First"),
                                      mp2 && w.prog_seq == 0 && w.prog_frame == 0));
  s.insert("Horizontal Size", ConfigValue(int(w.def_horizontal_size), !(flags_ & 0x4000)));
  s.insert("Vertical Size", ConfigValue(int(w.def_vertical_size), !(flags_ & 0x4000)));
  s.insert("Min. I-Frame Distance", ConfigValue(int(w.min_N), true));
  s.insert("Max. I-Frame Distance", ConfigValue(int(w.N), true));
  s.insert("Max. P-Frame Distance", ConfigValue(int(w.M), true));
  s.insert("Closed GOP", ConfigValue(int(w.ClosedGOP_Interval), true));
  const int ff = w.features_flags;
  // Two bits encode four choices: 0x80 alone is "Always", 0x40 alone is "Never", both together are
  // "Only at start" and neither is "Not at start".
  const bool b80 = ff & 0x80, b40 = ff & 0x40;
  s.insert("Leading Bs", ConfigValue(tq(b80 && !b40   ? "Always"
                                        : b40 && !b80 ? "Never"
                                        : b40         ? "Only at start"
                                                      : "Not at start"),
                                     true));
  // Only a single detection bit is recognised. If two are set, the comparison fails for each and
  // the setting shows as "Off".
  const int scd = ff & (0x10 | 0x20 | 0x800);
  s.insert("Auto GOP Placement", ConfigValue(tq(scd == 0x10    ? "SCD Fast"
                                                : scd == 0x800 ? "SCD Regular"
                                                : scd == 0x20  ? "SCD Refined"
                                                               : "Off"),
                                             true));
  const int cb = w.constant_bitrate;
  s.insert("Bitrate Mode", ConfigValue(tq(cb == 1   ? "Constant Bitrate"
                                          : cb == 2 ? "Constant Quantizer"
                                          : cb == 3 ? "Constant Quantizer (strict)"
                                                    : "Variable Bitrate"),
                                       true));
  // Modes other than 1, 2 and 3 are treated as variable bitrate. The rate comes from a different
  // field in each case, and the state carries kbit/s, so 5000000 is sent as 5000.
  if (cb == 1 || (cb != 2 && cb != 3)) {
    const double rate = cb == 1 ? double(w.bit_rate) : double(w.avg_bit_rate);
    s.insert("Target Bitrate", ConfigValue(rate / 1000, true));
    s.insert("Buffer Size", ConfigValue(int(w.vbv_buffer_size), true));
    if (cb != 1) s.insert("Max Bitrate", ConfigValue(double(w.max_bit_rate) / 1000, true));
  } else {
    // Unsigned, so that shifting down the top byte does not bring in sign bits. A nonzero low byte
    // is one quantizer for all picture types; otherwise the next three bytes hold I, P and B. For
    // example, 0x06050400 reads as 4, 5 and 6.
    const uint32_t q = static_cast<uint32_t>(w.mquant_value);
    const int lo = q & 0xFF;
    s.insert("IQuant", ConfigValue(lo ? lo : int((q >> 8) & 0xFF), true));
    s.insert("PQuant", ConfigValue(lo ? lo : int((q >> 16) & 0xFF), true));
    s.insert("BQuant", ConfigValue(lo ? lo : int((q >> 24) & 0xFF), true));
  }
  if (basicPage) basicPage->updateFromState(s);

  // Advanced tab.
  s.clear();
  s.insert("Profile", ConfigValue(nameOf(profileCodes, w.profile), mp2));
  s.insert("Level", ConfigValue(nameOf(levelCodes, w.level), mp2));
  if (w.chroma_format == 1 || w.chroma_format == 2)
    s.insert("Chroma Format", ConfigValue(tq(w.chroma_format == 1 ? "4:2:0" : "4:2:2"), mp2));
  if (w.dc_prec >= 0 && w.dc_prec <= 2)
    s.insert("DC Precision", ConfigValue(tq(w.dc_prec == 0   ? "8 bit"
                                            : w.dc_prec == 1 ? "9 bit"
                                                             : "10 bit"),
                                         mp2));
  // The first of the three entries stands for all of them, which holds for tables set here because
  // stateToSettings writes the same value to each.
  s.insert("Prediction/DCT", ConfigValue(tq(w.frame_pred_dct_tab[0] == 0 ? "field based" : "frame based"),
                                         mp2 && w.prog_seq == 0 && w.prog_frame == 0));
  s.insert("Quantization Scale", ConfigValue(tq(w.qscale_tab[0] == 0 ? "linear" : "non linear"), mp2));
  s.insert("VLC Format", ConfigValue(tq(w.intravlc_tab[0] == 0 ? "B.14" : "B.15"), mp2));
  s.insert("Scanning Order", ConfigValue(tq(w.altscan_tab[0] == 0 ? "zigzag" : "alternate"), mp2));
  const int mst = w.motion_search_type;
  // Bit 0 of the search type is the half-pixel switch and the four bits above it are the mode, so
  // 17 shows as mode 8 with "half".
  s.insert("Search Mode", ConfigValue(tq(QByteArray::number((mst >> 1) & 15).constData()), !autoMotion));
  s.insert("Sub Pixel Mode", ConfigValue(tq((mst & 1) ? "half" : "full"), !autoMotion));
  // The range is read from the second motion row when M is above 1 and from the first row
  // otherwise. The larger of the two directions is shown as the single range.
  const int row = w.M > 1 ? 1 : 0;
  s.insert("Search Range",
           ConfigValue(std::max(int(w.motion_data[row].sxf), int(w.motion_data[row].syf)), !autoMotion));
  s.insert("Noise Sensitivity", ConfigValue(int(w.qt_noise_sensitivity & 31), true));
  auto mat = [](const uint8_t* m) { return QByteArray(reinterpret_cast<const char*>(m), 64); };
  // Bit 1 of the mask (value 2) belongs to the chroma matrix and bit 0 to the luma one, so the two
  // switches share a field without disturbing each other.
  s.insert("Use Intra Matrix", ConfigValue(bool(w.user_iquant & 1), mp2));
  s.insert("Intra Matrix", ConfigValue(mat(w.intra_q), mp2 && (w.user_iquant & 1)));
  s.insert("Use Inter Matrix", ConfigValue(bool(w.user_niquant & 1), mp2));
  s.insert("Inter Matrix", ConfigValue(mat(w.inter_q), mp2 && (w.user_niquant & 1)));
  s.insert("Use Chroma Intra Matrix", ConfigValue(bool(w.user_iquant & 2), mp2));
  s.insert("Chroma Intra Matrix", ConfigValue(mat(w.chroma_intra_q), mp2 && (w.user_iquant & 2)));
  s.insert("Use Chroma Inter Matrix", ConfigValue(bool(w.user_niquant & 2), mp2));
  s.insert("Chroma Inter Matrix", ConfigValue(mat(w.chroma_inter_q), mp2 && (w.user_niquant & 2)));
  if (advancedPage) advancedPage->updateFromState(s);

  // Miscellaneous tab.
  s.clear();
  s.insert("Inverse Color Range", ConfigValue(bool(ff & 0x200), true));
  // Either bit means that the incoming order is used; which one is set tells top (0x100000) from
  // bottom (0x200000).
  const bool incoming = ff & (0x100000 | 0x200000);
  s.insert("Use Incoming Field Order", ConfigValue(incoming, mp2));
  s.insert("Incoming Field Order",
           ConfigValue(tq((ff & 0x100000) ? "Top Field First" : "Bot Field First"), mp2 && incoming));
  s.insert("Write SMPTE 328M Timecode", ConfigValue(bool(ff & 0x2000000), mp2));
  s.insert("Write Picture Display Extension", ConfigValue(w.write_pde != 0, mp2));
  s.insert("Write Sequence Display Extension", ConfigValue(w.write_sde != 0, mp2));
  s.insert("Write Sequence Header Every GOP", ConfigValue(w.write_sh != 0, mp2));
  s.insert("Write Sequence End Code", ConfigValue(w.write_sec != 0, mp2));
  if (miscPage) miscPage->updateFromState(s);
}

// Applies a page's state to the working copy, repairs combinations that do not fit together, and
// refreshes the pages with the result. A state may hold only some keys, and most fields keep their
// value when their key is missing. The order matters: type and size come first, then the fields
// that depend on them, and the consistency pass comes last.
void MPEG2VideoEncoderDlg::stateToSettings(const ConfigState& state) {
  mpeg_v_settings& w = work_;
  // Codes 3 and 6 are 25 and 50 frames per second. The result selects the defaults, the MPEG-1
  // aspect codes and the video format below.
  const bool hz25 = w.frame_rate_code == 3 || w.frame_rate_code == 6;
  auto has = [&](const char* k) { return state.contains(k); };
  auto text = [&](const char* k) { return state.value(k).value.toString(); };
  auto num = [&](const char* k) { return state.value(k).value.toInt(); };
  auto flag = [&](const char* k) { return state.value(k).value.toBool(); };
  auto setFlag = [&](int bit, bool on) {
    w.features_flags = on ? (w.features_flags | bit) : (w.features_flags & ~bit);
  };

  // Restoring a preset replaces the settings as a whole, so the method returns at once and any
  // other keys in the same state are ignored.
  if (has("Restore Preset")) {
    const int type = presetTypes.value(text("Restore Preset"), 0);
    w.video_type = type;
    callDefaults(type, hz25);
    settingsToState();
    return;
  }
  if (has("Video Type")) {
    // The old family must be noted before the type is overwritten. A change within one family
    // keeps the user's settings, while crossing between MPEG-1 and MPEG-2 loads the new type's
    // defaults, since codes such as the aspect ratio do not carry over.
    const bool wasMp1 = mpeg1Class(w.video_type);
    w.video_type = presetTypes.value(text("Video Type"), 0);
    if (mpeg1Class(w.video_type) != wasMp1) {
      callDefaults(w.video_type, hz25);
      settingsToState();
      return;
    }
  }
  const bool mp2 = !mpeg1Class(w.video_type);
  if (has("Horizontal Size")) w.def_horizontal_size = num("Horizontal Size");
  if (has("Vertical Size")) w.def_vertical_size = num("Vertical Size");
  // Called even when no size key came, because a new video type alone can change the display
  // width.
  displaySizeForType();
  if (has("Aspect Ratio")) {
    const QString a = text("Aspect Ratio");
    if (a == tq("Custom") || a == tq("1:1"))
      w.aspectratio = 1;
    else if (a == tq("4:3"))
      w.aspectratio = mp2 ? 2 : hz25 ? 8 : 12;
    else if (a == tq("16:9"))
      w.aspectratio = (mp2 || hz25) ? 3 : 6;
  }
  if (has("Frame Rate")) {
    // The label is rounded but the stored rate is exact: "23.98" stores 24000/1001. Code, rate and
    // drop-frame flag are set from one row so that they agree, and choosing a rate other than
    // "29.97 (DF)" clears the flag.
    static const struct {
      const char* text;
      int code;
      double rate;
      int df;
    } kRates[] = {{"23.98", 1, 24000.0 / 1001, 0},
                  {"24.00", 2, 24, 0},
                  {"25.00", 3, 25, 0},
                  {"29.97", 4, 30000.0 / 1001, 0},
                  {"29.97 (DF)", 4, 30000.0 / 1001, 1},
                  {"30.00", 5, 30, 0},
                  {"50.00", 6, 50, 0},
                  {"59.94", 7, 60000.0 / 1001, 0},
                  {"60.00", 8, 60, 0}};
    for (const auto& r : kRates)
      if (text("Frame Rate") == tq(r.text)) {
        w.frame_rate_code = r.code;
        w.frame_rate = r.rate;
        w.drop_frame_tc = r.df;
      }
  }
  if (has("Picture Structure")) w.prog_frame = text("Picture Structure") == tq("Progressive Frame") ? 1 : 0;
  // Must come before the telecine block, which chooses between two codes by this field. Without
  // the key, an old nonzero value is still reduced to 1.
  w.prog_seq =
      has("Progressive Sequence") ? (flag("Progressive Sequence") ? 1 : 0) : (w.prog_seq != 0 ? 1 : 0);
  if (has("Field Order")) w.topfirst = text("Field Order") == tq("Top Field First") ? 1 : 0;
  if (has("Telecine")) {
    const QString t = text("Telecine");
    if (t == tq("Off"))
      w.video_pulldown_flag = 0;
    else if (t == tq("2:3"))
      w.video_pulldown_flag = w.prog_seq ? 4 : 1;
    else if (t == tq("3:2"))
      w.video_pulldown_flag = w.prog_seq ? 5 : 2;
    else if (t == tq("2:2"))
      w.video_pulldown_flag = w.prog_seq ? 7 : 6;
  }
  if (has("Min. I-Frame Distance")) w.min_N = num("Min. I-Frame Distance");
  if (has("Max. I-Frame Distance")) w.N = num("Max. I-Frame Distance");
  if (has("Max. P-Frame Distance")) w.M = num("Max. P-Frame Distance");
  if (has("Closed GOP")) w.ClosedGOP_Interval = num("Closed GOP");
  if (has("Leading Bs")) {
    const QString t = text("Leading Bs");
    // Both bits are cleared first, so "Not at start" needs no branch of its own: it is the state
    // with neither bit set.
    w.features_flags &= ~(0x40 | 0x80);
    if (t == tq("Always"))
      w.features_flags |= 0x80;
    else if (t == tq("Never"))
      w.features_flags |= 0x40;
    else if (t == tq("Only at start"))
      w.features_flags |= 0xC0;
  }
  if (has("Auto GOP Placement")) {
    const QString t = text("Auto GOP Placement");
    w.features_flags &= ~(0x10 | 0x20 | 0x800);
    if (t == tq("SCD Fast"))
      w.features_flags |= 0x10;
    else if (t == tq("SCD Refined"))
      w.features_flags |= 0x20;
    else if (t == tq("SCD Regular"))
      w.features_flags |= 0x800;
  }
  if (has("Bitrate Mode")) {
    const QString t = text("Bitrate Mode");
    if (t == tq("Constant Bitrate")) {
      w.constant_bitrate = 1;
      w.fixed_vbv_delay = 0;
    } else {
      // A label that matches neither quantizer mode gives 0, variable bitrate. fixed_vbv_delay
      // follows the mode: 0 for constant bitrate and 1 for the others.
      w.constant_bitrate = t == tq("Constant Quantizer") ? 2 : t == tq("Constant Quantizer (strict)") ? 3 : 0;
      w.fixed_vbv_delay = 1;
    }
  }
  const int cb = w.constant_bitrate;
  if (cb == 1) {
    // The stored rate is rounded to whole kbit/s even when no new one was given, so 1499600
    // becomes 1500000 on any change.
    w.bit_rate =
        wholeKbps(has("Target Bitrate") ? state.value("Target Bitrate").value.toDouble() : w.bit_rate / 1000);
    if (has("Buffer Size")) w.vbv_buffer_size = num("Buffer Size");
  } else if (cb != 2 && cb != 3) {
    w.avg_bit_rate = wholeKbps(has("Target Bitrate") ? state.value("Target Bitrate").value.toDouble()
                                                     : w.avg_bit_rate / 1000);
    if (has("Buffer Size")) w.vbv_buffer_size = num("Buffer Size");
    w.max_bit_rate =
        wholeKbps(has("Max Bitrate") ? state.value("Max Bitrate").value.toDouble() : w.max_bit_rate / 1000);
    // A maximum of 0 would divide by zero.
    const double avg = w.avg_bit_rate, mx = w.max_bit_rate;
    // The minimum is derived and never entered by the user. An average of 6000000 and a maximum of
    // 9000000 give 0.85 * 36 / 9 = 3.4 million.
    w.min_bit_rate = mx > 0 ? 0.85 * avg * avg / mx : 0;
  } else {
    const uint32_t q = static_cast<uint32_t>(w.mquant_value);
    const int lo = q & 0xFF;
    // A quantizer missing from the state is taken from the stored value, unpacked as in
    // settingsToState, so changing one of the three keeps the other two.
    const int i = has("IQuant") ? num("IQuant") : (lo ? lo : int((q >> 8) & 0xFF));
    const int p = has("PQuant") ? num("PQuant") : (lo ? lo : int((q >> 16) & 0xFF));
    const int b = has("BQuant") ? num("BQuant") : (lo ? lo : int((q >> 24) & 0xFF));
    // The single-value form is kept only if it was in use and all three still agree. Otherwise the
    // values are packed above an empty low byte: 4, 5 and 6 give 1024 + 327680 + 100663296, which
    // is 0x06050400.
    if (lo != 0 && i == p && p == b)
      w.mquant_value = i;
    else
      w.mquant_value =
          static_cast<int32_t>(uint32_t(i) * 256u + uint32_t(p) * 65536u + uint32_t(b) * 16777216u);
  }
  if (has("Profile")) w.profile = profileCodes.value(text("Profile"), 0);
  if (has("Level")) w.level = levelCodes.value(text("Level"), 0);
  if (has("Chroma Format")) {
    const QString t = text("Chroma Format");
    if (t == tq("4:2:0"))
      w.chroma_format = 1;
    else if (t == tq("4:2:2"))
      w.chroma_format = 2;
  }
  if (has("DC Precision")) {
    const QString t = text("DC Precision");
    if (t == tq("8 bit"))
      w.dc_prec = 0;
    else if (t == tq("9 bit"))
      w.dc_prec = 1;
    else if (t == tq("10 bit"))
      w.dc_prec = 2;
  }
  auto three = [&](const char* key, int32_t* tab, const char* one) {
    if (!has(key)) return;
    const int v = text(key) == tq(one) ? 1 : 0;
    for (int i = 0; i < 3; ++i) tab[i] = v;
  };
  // The labels are decoded into this aligned array first. The setters then assign the record's
  // members by name, so no int32_t pointer into the packed record is needed.
  int32_t tab[3];
  auto apply3 = [&](const char* key, const char* one, auto set) {
    if (!has(key)) return;
    three(key, tab, one);
    set(tab[0]);
  };
  apply3("Prediction/DCT", "frame based", [&](int v) {
    for (int i = 0; i < 3; ++i) w.frame_pred_dct_tab[i] = v;
  });
  apply3("Quantization Scale", "non linear", [&](int v) {
    for (int i = 0; i < 3; ++i) w.qscale_tab[i] = v;
  });
  apply3("VLC Format", "B.15", [&](int v) {
    for (int i = 0; i < 3; ++i) w.intravlc_tab[i] = v;
  });
  apply3("Scanning Order", "alternate", [&](int v) {
    for (int i = 0; i < 3; ++i) w.altscan_tab[i] = v;
  });
  if (has("ME Auto Adjust")) autoMotion = flag("ME Auto Adjust");
  // The automatic setting is remembered between calls. While it is on, every change rebuilds the
  // motion data from level 16 for the current picture size, and the manual search keys are
  // ignored.
  if (autoMotion) {
    motionFromLevel(16);
  } else {
    // Each key replaces its own bits and keeps the others: mode 8 with the half-pixel bit already
    // set gives 16 | 1 = 17.
    if (has("Search Mode"))
      w.motion_search_type =
          static_cast<uint8_t>((w.motion_search_type & 1) | ((num("Search Mode") * 2) & 0xFE));
    if (has("Sub Pixel Mode"))
      w.motion_search_type = static_cast<uint8_t>((w.motion_search_type & 0xFE) |
                                                  (text("Sub Pixel Mode") == tq("half") ? 1 : 0));
    if (has("Search Range")) motionFromRange(num("Search Range"));
  }
  // Placed after the motion block because motionFromLevel resets this field to 0.
  if (has("Noise Sensitivity")) w.qt_noise_sensitivity = num("Noise Sensitivity");
    // Packed fields: no references to them, so macros instead of helpers taking one.
#define USE_BIT(key, field, bit) \
  if (has(key)) w.field = flag(key) ? (w.field | (bit)) : (w.field & ~(bit))
  auto matrix = [&](const char* key, uint8_t* m) {
    if (!has(key)) return;
    const QByteArray a = state.value(key).value.toByteArray();
    // At most 64 bytes are taken; a shorter array changes only the leading entries and the rest of
    // the matrix stays.
    for (int i = 0; i < 64 && i < a.size(); ++i) m[i] = static_cast<uint8_t>(a[i]);
  };
  USE_BIT("Use Intra Matrix", user_iquant, 1);
  matrix("Intra Matrix", w.intra_q);
  USE_BIT("Use Inter Matrix", user_niquant, 1);
  matrix("Inter Matrix", w.inter_q);
  USE_BIT("Use Chroma Intra Matrix", user_iquant, 2);
  matrix("Chroma Intra Matrix", w.chroma_intra_q);
  USE_BIT("Use Chroma Inter Matrix", user_niquant, 2);
  matrix("Chroma Inter Matrix", w.chroma_inter_q);
  if (has("Inverse Color Range")) setFlag(0x200, flag("Inverse Color Range"));
  if (has("Use Incoming Field Order")) {
    w.features_flags &= ~(0x100000 | 0x200000);
    // Switching this on starts with the bottom field; the next block replaces that if the state
    // also names an order.
    if (flag("Use Incoming Field Order")) w.features_flags |= 0x200000;
  }
  if (has("Incoming Field Order")) {
    w.features_flags &= ~(0x100000 | 0x200000);
    w.features_flags |= text("Incoming Field Order") == tq("Top Field First") ? 0x100000 : 0x200000;
  }
  if (has("Write SMPTE 328M Timecode")) setFlag(0x2000000, flag("Write SMPTE 328M Timecode"));
// Stores exactly 0 or 1, and reduces another nonzero value to 1 even when the key is missing.
#define SWITCH(key, field) w.field = has(key) ? (flag(key) ? 1 : 0) : (w.field != 0 ? 1 : 0)
  SWITCH("Write Picture Display Extension", write_pde);
  SWITCH("Write Sequence Display Extension", write_sde);
  SWITCH("Write Sequence Header Every GOP", write_sh);
  SWITCH("Write Sequence End Code", write_sec);
#undef SWITCH
#undef USE_BIT

  // Consistency pass.
  if (w.prog_seq) {
    // A progressive sequence can contain only progressive frames. Pulldown codes move to their
    // progressive twins, so switching the sequence type keeps the chosen pattern: 1 becomes 4, and
    // back to 1 in the other branch.
    w.prog_frame = 1;
    if (w.video_pulldown_flag == 6)
      w.video_pulldown_flag = 7;
    else if (w.video_pulldown_flag == 1)
      w.video_pulldown_flag = 4;
    else if (w.video_pulldown_flag == 2)
      w.video_pulldown_flag = 5;
  } else {
    if (w.video_pulldown_flag == 7)
      w.video_pulldown_flag = 6;
    else if (w.video_pulldown_flag == 4)
      w.video_pulldown_flag = 1;
    else if (w.video_pulldown_flag == 5)
      w.video_pulldown_flag = 2;
  }
  // For progressive frames the field order and field-based prediction have no use, so fixed values
  // override whatever was chosen above. This runs after the branch before it, which may just have
  // set prog_frame.
  if (w.prog_frame) {
    w.topfirst = 0;
    for (int i = 0; i < 3; ++i) w.frame_pred_dct_tab[i] = 1;
  } else {
    w.repeatfirst = 0;
    w.video_pulldown_flag = 0;
    // A choice of prediction made in this state is kept for interlaced frames; without the key the
    // tables go back to field based.
    if (!has("Prediction/DCT"))
      for (int i = 0; i < 3; ++i) w.frame_pred_dct_tab[i] = 0;
  }
  // Only the PAL and NTSC codes, 1 and 2, are switched to suit the rate; other formats are left as
  // they are.
  if (w.video_format == 1 || w.video_format == 2) w.video_format = hz25 ? 1 : 2;
  // One code serves all three colour fields. Pictures of at least 960x540 get 1, so 1280x720 does;
  // smaller ones get 5 at 25 or 50 frames per second and 6 otherwise.
  const int colour = (w.def_horizontal_size >= 960 && w.def_vertical_size >= 540) ? 1 : hz25 ? 5 : 6;
  w.color_primaries = w.transfer_characteristics = w.matrix_coefficients = colour;
  // Sends the corrected values back, so the pages show what was stored and not only what the user
  // entered.
  settingsToState();
}

// Loads into a scratch record and copies it over only on success, so a failed load leaves the
// current edits untouched. The loader's result is returned unchanged, with 0 meaning success.
int MPEG2VideoEncoderDlg::loadRecord(const char* path) {
  mpeg_v_settings scratch;
  // Fields that the load does not fill are then 0 and not leftover stack contents.
  memset(&scratch, 0, sizeof scratch);
  const int r = MP2VConfigLoad(&scratch, path);
  if (r == 0) memcpy(&work_, &scratch, sizeof work_);
  return r;
}

// The save works on a copy, so changes it makes to the record it is given do not reach the
// settings being edited.
int MPEG2VideoEncoderDlg::saveRecord(const char* path) {
  mpeg_v_settings scratch;
  memcpy(&scratch, &work_, sizeof scratch);
  return MP2VConfigSave(&scratch, path);
}

// Overwrites the caller's whole record, including the reserved bytes, which the constructor copied
// in along with the rest.
void MPEG2VideoEncoderDlg::commitRecord() { memcpy(record_, &work_, sizeof work_); }

// Opens the dialog on the caller's record and returns the runner's result, or 1 if there is no
// record. The runner receives a function that creates the dialog, so it can do its own preparation
// with kModule before the constructor runs.
int MP2VConfigDialog(void* settings, int flags, void* host) {
  if (!settings) return 1;
  // Registers the embedded resources by hand, which Qt needs when they are linked from a static
  // library. It is done before the dialog is built because the ":/" paths depend on it.
  Q_INIT_RESOURCE(mp2v_dialog);
  return dlgRunSettingsDialog(kModule, settings, flags, host,
                              [](void* record, int f, QWidget* parent) -> QDialog* {
                                return new MPEG2VideoEncoderDlg(record, f, parent);
                              });
}
