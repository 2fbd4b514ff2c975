// The MPEG-1/2 multiplexer settings dialog: working copy, presets, enabled options by multiplex
// type, display-state mapping and the four group pages.
#include "mp2m_dialog.h"

#include <QCoreApplication>
#include <QVBoxLayout>

#include <cstring>
#include <vector>

namespace {

const char kPrefix[] = ":/dlg_mp2m";

QString tq(const char* text) { return QCoreApplication::translate("QObject", text); }

// The functions are held as void*, so their type is lost here. The dialog casts to DefaultsFn or
// CheckFn before it calls one, and those must keep matching the signatures of the local functions.
const DialogModule kModule = {
    "mpeg2_muxer",
    "mpeg_mux_writer",
    "mpegOutMP2MuxDefaults",
    "mpegOutMP2MuxChkSettings",
    reinterpret_cast<void*>(&mp2mLocalDefaults),
    reinterpret_cast<void*>(&mp2mLocalChkSettings),
    "MPEG-1/2 Multiplexer Dialog uses %1.dll",
    "MPEG-1/2 Multiplexer Dialog uses local functionality.\n",
    "mpeg2_mux_dialog_",
    "/mpeg2_mux_ui_text.dll",
    "MPEG-1/2 Multiplexer",
};

// The filter text and the list at the end name the same ten extensions, so a new one belongs in
// both.
const SettingsDialogShell::Kind kKind = {
    "IMPEG2MuxerDlg",
    "MPEG2MuxerDlg",
    "Veltrane MPEG-1/2 Multiplexer",
    "Config Files (*.cfg *.ini);;MPEG Files (*.m2p *.m2t *.mp2 *.mpeg *.mpg *.trp *.ts *.ifo)",
    kPrefix,
    {"cfg", "ini", "m2p", "m2t", "mp2", "mpeg", "mpg", "trp", "ts", "ifo"},
};

using DefaultsFn = int (*)(void*, int);
using CheckFn = int (*)(void* (*)(const char*), void*, ...);

// Decides which options settingsToState enables. The two types the dialog adds to the shared
// presets, 5 for transport stream and 7 for off, are not among these.
bool programStream(int t) {
  return t == 0 || t == 1 || t == 2 || t == 3 || t == 4 || t == 13 || t == 14 || t == 15;
}

}  // namespace

// ---- pages

MuxGroupPage::MuxGroupPage(QWidget* parent, const char* objectName, const char* title, int w, int h)
    : QFrame(parent), context_(objectName) {
  // The parameter hides the method of the same name, so this-> is needed to call it.
  if (this->objectName().isEmpty()) setObjectName(objectName);
  resize(w, h);
  setFrameShape(QFrame::Panel);
  setFrameShadow(QFrame::Sunken);
  setWindowTitle(tr_(title));
}

// The page's object name is also its translation context, so the texts of the delay page are
// looked up under "IDelayOptionPage".
QString MuxGroupPage::tr_(const char* s) const {
  return QCoreApplication::translate(context_.toUtf8().constData(), s);
}

// The text is what the user sees, and key is the name the option has in ConfigState. They can
// differ, as in "VBR muxing" and "VBR Muxing"; key must be spelled exactly as in settingsToState
// and stateToSettings, or the box loses its link to the record.
QCheckBox* MuxGroupPage::check(QLayout* l, const char* name, const char* text, const char* key) {
  auto* b = new QCheckBox(tr_(text), this);
  b->setObjectName(name);
  l->addWidget(b);
  keyMap.registerStateKey(b, key);
  connect(b, &QCheckBox::toggled, this, &MuxGroupPage::slotToggle);
  return b;
}

// Puts the box in column 1, next to its label in column 0. The range starts at 0, so negative
// numbers cannot be entered.
QSpinBox* MuxGroupPage::spin(QGridLayout* g, int row, const char* name, int max, const char* key) {
  auto* s = new QSpinBox(this);
  s->setObjectName(name);
  s->setFixedSize(100, 20);
  s->setRange(0, max);
  g->addWidget(s, row, 1);
  keyMap.registerStateKey(s, key);
  connect(s, &QSpinBox::valueChanged, this, &MuxGroupPage::slotInt);
  return s;
}

QLabel* MuxGroupPage::label(QGridLayout* g, int row, int rowSpan, const char* name, const char* text) {
  auto* l = new QLabel(tr_(text), this);
  l->setObjectName(name);
  g->addWidget(l, row, 0, rowSpan, 1);
  return l;
}

GeneralOptionPage::GeneralOptionPage(QWidget* parent)
    : MuxGroupPage(parent, "IGeneralOptionPage", "General Option Page", 345, 420) {
  auto* v = new QVBoxLayout(this);
  v->setObjectName("vboxLayout");
  vbrCheck = check(v, "vbrCheck", "VBR muxing", "VBR Muxing");
  seqHeadCheck = check(v, "seqHeadCheck", "Align Sequence Headers", "Align Sequence Headers");
  progEndCodeCheck = check(v, "progEndCodeCheck", "Write Program End Code", "Write Program End Code");
  vcdAudioCheck = check(v, "vcdAudioCheck", "Pad VCD Audio", "Pad VCD Audio");
  svcdScanCheck = check(v, "svcdScanCheck", "Add SVCD scan offsets", "Add SVCD Scan Offsets");
  // The stretching spacer takes up the free height and keeps the boxes together at the top.
  v->addSpacerItem(new QSpacerItem(20, 191, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

void GeneralOptionPage::updateFromState(const ConfigState& s) {
  for (QCheckBox* b : {vbrCheck, seqHeadCheck, progEndCodeCheck, vcdAudioCheck, svcdScanCheck})
    keyMap.syncCheckBox(b, s);
}

DelayOptionPage::DelayOptionPage(QWidget* parent)
    : MuxGroupPage(parent, "IDelayOptionPage", "Delay Options Page", 369, 457) {
  auto* g = new QGridLayout(this);
  g->setObjectName("gridLayout");
  label(g, 0, 1, "label", "Sector Delay (ms):");
  // QSpinBox works with int, so the limit stays below 2147483647 although the record keeps the
  // delays in 64 bits.
  sectorDelaySpin = spin(g, 0, "sectorDelaySpin", 2000000000, "Sector Delay");
  label(g, 1, 2, "label_2", "Video Delay (ms):");
  videoDelaySpin = spin(g, 1, "videoDelaySpin", 2000000000, "Video Delay");
  audioDelaySpin = spin(g, 2, "audioDelaySpin", 2000000000, "Audio Delay");
  // spin has already put the box in row 2 alone; adding it again moves it so that it spans rows 2
  // and 3, where its label is.
  g->addWidget(audioDelaySpin, 2, 1, 2, 1);
  label(g, 3, 1, "label_3", "Audio Delay (ms):");
  g->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 4, 0);
}

void DelayOptionPage::updateFromState(const ConfigState& s) {
  for (QSpinBox* b : {sectorDelaySpin, videoDelaySpin, audioDelaySpin}) keyMap.syncSpinBox(b, s);
}

PackOptionPage::PackOptionPage(QWidget* parent)
    : MuxGroupPage(parent, "IPackOptionPage", "Pack Options Page", 242, 457) {
  auto* g = new QGridLayout(this);
  g->setObjectName("gridLayout");
  label(g, 0, 1, "sizeLabel", "Sector Size (bytes):");
  sizeSpin = spin(g, 0, "sizeSpin", 4096, "Sector Size");
  label(g, 1, 1, "packetsLabel", "Packets per pack:");
  packetsSpin = spin(g, 1, "packetsSpin", 29, "Packets Per Pack");
  label(g, 2, 1, "rateLabel", "Mux rate (kbps):");
  // Shown in kbit, while the record holds bits per second. The largest entry, 999999, becomes
  // 999999000 and still fits the 32-bit field.
  rateSpin = spin(g, 2, "rateSpin", 999999, "Mux Rate");
  label(g, 3, 1, "paddingLabel", "Extra packets (per sec):");
  paddingSpin = spin(g, 3, "paddingSpin", 9999, "Extra Padding Packets");
  g->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 4, 0);
}

void PackOptionPage::updateFromState(const ConfigState& s) {
  for (QSpinBox* b : {sizeSpin, packetsSpin, rateSpin, paddingSpin}) keyMap.syncSpinBox(b, s);
}

VideoOptionPage::VideoOptionPage(QWidget* parent)
    : MuxGroupPage(parent, "IVideoOptionPage", "Video Options Page", 369, 457) {
  auto* g = new QGridLayout(this);
  g->setObjectName("gridLayout");
  bufferLabel = label(g, 0, 1, "label", "Buffer Size (kbytes):");
  bufferSizeSpin = spin(g, 0, "bufferSizeSpin", 999999, "Video Buffer Size");
  timestampLabel = label(g, 1, 1, "label_2", "Timestamps:");
  auto list = [&](int row, const char* name, const char* key) {
    auto* c = new QComboBox(this);
    c->setObjectName(name);
    c->setFixedSize(100, 20);
    g->addWidget(c, row, 1);
    keyMap.registerStateKey(c, key);
    // textActivated is sent only when the user picks an entry, so filling the list or selecting an
    // entry from code does not come back as a change.
    connect(c, &QComboBox::textActivated, this, &MuxGroupPage::slotText);
    return c;
  };
  timestampList = list(1, "timestampList", "Timestamp Mode");
  telecineLabel = label(g, 2, 1, "label_3", "Telecine / Pulldown:");
  telecineList = list(2, "telecineList", "Telecine Mode");
  g->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 0);
}

void VideoOptionPage::fillLists() {
  // Clearing first means that a second call does not double the entries.
  timestampList->clear();
  telecineList->clear();
  // The order follows the values 0, 1 and 2 of frame_timestamps.
  for (const char* s : {"All frames", "Only I and P", "Only I"})
    timestampList->addItem(QCoreApplication::translate("VideoOptionPage", s));
  // The multiplexer record has no field for a buffer size or telecine, and settingsToState
  // supplies no value for them, so these controls are hidden.
  for (QWidget* w : std::initializer_list<QWidget*>{bufferLabel, bufferSizeSpin, telecineLabel, telecineList})
    w->hide();
}

void VideoOptionPage::updateFromState(const ConfigState& s) {
  keyMap.syncSpinBox(bufferSizeSpin, s);
  keyMap.syncComboBox(timestampList, s);
  keyMap.syncComboBox(telecineList, s);
}

Mp2mBasicPage::Mp2mBasicPage(QWidget* parent) : QFrame(parent) {
  QFrame* frame = setupBasicPageFrame(this);
  general = new GeneralOptionPage(this);
  delay = new DelayOptionPage(this);
  pack = new PackOptionPage(this);
  video = new VideoOptionPage(this);
  // The lists need their entries before the first state arrives, or there would be no timestamp
  // text to select.
  for (MuxGroupPage* p : std::initializer_list<MuxGroupPage*>{general, delay, pack, video}) p->fillLists();
  toolBox = addToolBox(frame, this);
  toolBox->addItem(general, QCoreApplication::translate("BasicPage", "General Options"), kPrefix);
  toolBox->addItem(delay, QCoreApplication::translate("BasicPage", "Delay Options"), kPrefix);
  toolBox->addItem(pack, QCoreApplication::translate("BasicPage", "Pack Options"), kPrefix);
  toolBox->addItem(video, QCoreApplication::translate("BasicPage", "Video Options"), kPrefix);
  // The bold font is meant for the group titles only. Child widgets inherit the tool box's font,
  // so each page is set back to normal weight below.
  QFont bold = toolBox->font();
  bold.setWeight(QFont::Bold);
  toolBox->setFont(bold);
  for (MuxGroupPage* p : std::initializer_list<MuxGroupPage*>{general, delay, pack, video}) {
    QFont normal = p->font();
    normal.setWeight(QFont::Normal);
    p->setFont(normal);
    // Joins the signals of the four pages into one, so the dialog has a single connection to make.
    connect(p, &MuxGroupPage::stateChanged, this, &Mp2mBasicPage::stateChanged);
  }
}

void Mp2mBasicPage::updateFromState(const ConfigState& s) {
  general->updateFromState(s);
  delay->updateFromState(s);
  pack->updateFromState(s);
  video->updateFromState(s);
}

// ---- dialog

MPEG2MuxerDlg::MPEG2MuxerDlg(void* record, int flags, QWidget* parent)
    : SettingsDialogShell(
          kKind, QCoreApplication::translate("IMPEG2MuxerDlg", "Veltrane MPEG-1/2 Multiplexer Dialog"), flags,
          parent),
      record_(static_cast<mp2m_settings*>(record)) {
  // The numbers paired with the names are values of mplex_type; 7 is the one that later disables
  // the options.
  std::vector<Preset> presets = streamTypePresets();
  presets.push_back({"Transport Stream", 5});
  presets.push_back({"Turned OFF", 7});
  fillPresets(presets, "Muxer Type");

  // Edits happen in this copy; the host's record is written only by commitRecord.
  memcpy(&work_, record_, sizeof work_);
  // Looks the type up in presetTypes, so it needs both the presets and the copied record in place.
  normalizeMuxType();

  attachLog();

  ui.tabWidget->clear();
  // Without this flag there is no page at all, which is why settingsToState checks basicPage
  // before using it.
  if (flags_ & 0x1) {
    basicPage = new Mp2mBasicPage(ui.tabWidget);
    ui.tabWidget->addTab(basicPage, QCoreApplication::translate("MPEG2MuxerDlg", "Basic Settings"));
    connect(basicPage, &Mp2mBasicPage::stateChanged, this, &MPEG2MuxerDlg::slotReceiveState);
  }
  finishSetup();
}

// Keeps a type that has a preset. For others dlgPresetFamily picks the replacement, which is
// stored in the working copy, so a later commit hands the changed type to the host.
void MPEG2MuxerDlg::normalizeMuxType() {
  for (int v : presetTypes)
    if (v == work_.mplex_type) return;
  work_.mplex_type = dlgPresetFamily(work_.mplex_type, 7);
}

bool MPEG2MuxerDlg::dlgValidate() {
  return validateWith([this] {
    auto check =
        reinterpret_cast<CheckFn>(dlgCheck() ? dlgCheck() : reinterpret_cast<void*>(&mp2mLocalChkSettings));
    return check(&dlgGetResource, &work_, 0, 0);
  });
}

// Turns the working copy into display values, each paired with whether its control is enabled for
// the current type. It runs again after each change, so the controls follow the type.
void MPEG2MuxerDlg::settingsToState() {
  normalizeMuxType();
  const mp2m_settings& w = work_;
  const int t = w.mplex_type;
  const bool active = t != 7;
  const bool ps = programStream(t);
  // Type 0 is active and a program stream, type 5 is active and transport, and type 7 is none of
  // them, so it disables the options on the pages.
  const bool transport = active && !ps;
  ConfigState s;
  s.insert("Muxer Type", ConfigValue(presetTypes.key(t, QString()), !(flags_ & 0x2000)));
  // The type list belongs to the dialog itself and not to the pages, so it is updated alone and
  // the state is emptied before the page values go in.
  keyMap.syncComboBox(ui.presetList, s);
  s.clear();
  s.insert("VBR Muxing", ConfigValue(w.VBR_multiplex == 1, active));
  // The next options each belong to particular types: sequence header alignment to 0 and 2, audio
  // padding to 1, scan offsets to 3.
  s.insert("Align Sequence Headers", ConfigValue(w.align_sequence_headers == 1, t == 0 || t == 2));
  s.insert("Write Program End Code", ConfigValue(w.write_pec == 1, ps));
  s.insert("Pad VCD Audio", ConfigValue(w.vcd_audio_pad == 1, t == 1));
  s.insert("Add SVCD Scan Offsets", ConfigValue(w.mux_SVCD_scan_offsets == 1, t == 3));
  s.insert("Sector Delay", ConfigValue(qlonglong(w.sectors_delay), active));
  s.insert("Video Delay", ConfigValue(qlonglong(w.video_delay_ms), active));
  s.insert("Audio Delay", ConfigValue(qlonglong(w.audio_delay_ms), active));
  s.insert("Sector Size", ConfigValue(w.sector_size, ps));
  s.insert("Packets Per Pack", ConfigValue(w.packets_per_pack, ps));
  // The division drops the rest: 1234567 is shown as 1234. The record keeps the exact rate until a
  // state with "Mux Rate" arrives, which then stores 1234000.
  s.insert("Mux Rate", ConfigValue(w.user_mux_rate_bps / 1000, active));
  s.insert("Extra Padding Packets", ConfigValue(w.extra_padding_packs, transport));
  s.insert("Timestamp Mode", ConfigValue(w.frame_timestamps == 1   ? tq("Only I and P")
                                         : w.frame_timestamps == 2 ? tq("Only I")
                                                                   : tq("All frames"),
                                         active));
  if (basicPage) basicPage->updateFromState(s);
}

// A state may hold just the option that changed, so a number whose key is missing keeps its value.
void MPEG2MuxerDlg::stateToSettings(const ConfigState& state) {
  mp2m_settings& w = work_;
  auto text = [&](const char* key) { return state.value(key).value.toString(); };
  // A preset replaces the settings as a whole, so other keys in the same state are ignored.
  if (state.contains("Restore Preset")) {
    // A name that is not in the table gives type 0.
    w.mplex_type = presetTypes.value(text("Restore Preset"), 0);
    if (auto defaults = reinterpret_cast<DefaultsFn>(dlgDefaults()))
      defaults(&w, w.mplex_type);
    else
      mp2mLocalDefaults(&w, w.mplex_type);
    settingsToState();
    return;
  }
  // Changes only the type; the other fields stay, unlike with a restored preset.
  if (state.contains("Muxer Type")) w.mplex_type = presetTypes.value(text("Muxer Type"), 0);
  auto bit = [&](const char* key, int32_t& field) {
    // With no key the field is still reduced to 0 or 1, so a stored 2 becomes 0. That agrees with
    // the display, which ticks a box only for 1.
    field = state.contains(key) ? (state.value(key).value.toBool() ? 1 : 0) : (field == 1 ? 1 : 0);
  };
  bit("VBR Muxing", w.VBR_multiplex);
  bit("Align Sequence Headers", w.align_sequence_headers);
  bit("Write Program End Code", w.write_pec);
  bit("Pad VCD Audio", w.vcd_audio_pad);
  bit("Add SVCD Scan Offsets", w.mux_SVCD_scan_offsets);
  if (state.contains("Sector Delay")) w.sectors_delay = state.value("Sector Delay").value.toLongLong();
  if (state.contains("Video Delay")) w.video_delay_ms = state.value("Video Delay").value.toLongLong();
  if (state.contains("Audio Delay")) w.audio_delay_ms = state.value("Audio Delay").value.toLongLong();
  if (state.contains("Sector Size")) w.sector_size = state.value("Sector Size").value.toInt();
  if (state.contains("Packets Per Pack")) w.packets_per_pack = state.value("Packets Per Pack").value.toInt();
  if (state.contains("Mux Rate")) w.user_mux_rate_bps = 1000 * state.value("Mux Rate").value.toInt();
  if (state.contains("Extra Padding Packets"))
    w.extra_padding_packs = state.value("Extra Padding Packets").value.toInt();
  if (state.contains("Timestamp Mode")) {
    const QString m = text("Timestamp Mode");
    // The mode arrives as display text, and any text other than these two means all frames.
    w.frame_timestamps = m == tq("Only I and P") ? 1 : m == tq("Only I") ? 2 : 0;
  }
  // The type may have changed, so the enabled options have to be worked out again.
  settingsToState();
}

int MPEG2MuxerDlg::loadRecord(const char* path) {
  // A zeroed scratch record of the size hosts use: fields the file does not set become 0.
  std::vector<unsigned char> scratch(4316, 0);
  const int r = MP2MConfigLoad(reinterpret_cast<mp2m_settings*>(scratch.data()), path);
  // A failed load leaves the working copy, and so the dialog, as it was.
  if (r == 0) memcpy(&work_, scratch.data(), sizeof work_);
  return r;
}

int MPEG2MuxerDlg::saveRecord(const char* path) {
  // Same size as for loading; the bytes behind the settings stay 0.
  std::vector<unsigned char> scratch(4316, 0);
  memcpy(scratch.data(), &work_, sizeof work_);
  return MP2MConfigSave(reinterpret_cast<mp2m_settings*>(scratch.data()), path);
}

void MPEG2MuxerDlg::commitRecord() { memcpy(record_, &work_, sizeof work_); }

int MP2MConfigDialog(void* settings, int flags, void* host) {
  if (!settings) return 1;
  // Qt resources in a static library are not registered by themselves, so this is done by hand
  // before the dialog is made. The macro must be used outside any namespace.
  Q_INIT_RESOURCE(mp2m_dialog);
  // The lambda captures nothing; all it needs comes in as arguments, so the shared runner decides
  // when the dialog is made and with which parent.
  return dlgRunSettingsDialog(
      kModule, settings, flags, host,
      [](void* record, int f, QWidget* parent) -> QDialog* { return new MPEG2MuxerDlg(record, f, parent); });
}
