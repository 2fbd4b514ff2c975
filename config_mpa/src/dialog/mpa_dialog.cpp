// The MPEG audio settings dialog: working copy, presets, display-state mapping and its page.
#include "mpa_dialog.h"

#include <QCoreApplication>
#include <QVBoxLayout>

#include <cstring>

namespace {

// Edits an mpa_settings record through a dialog that works on its own copy, work_. settingsToState
// turns the copy into a ConfigState of keys and label texts for the page to show. Edits leave the
// page as a ConfigState through stateChanged, and stateToSettings writes such a state into the
// copy and refreshes the page. The bit rate is stored as an index whose kbps value depends on
// layer and sampling frequency, so those two must be settled before a rate is shown or parsed.
// commitRecord copies the result back to the caller's record.
const char kPrefix[] = ":/dlg_mpa";

// Column i holds the rate for stored index i + 1. The row order is what rateTable computes, so
// rows can't be moved on their own.
const int kRates[4][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer I
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 layer II
};

// The three low sampling rates select the MPEG-2 rows and any other value, 0 included, the MPEG-1
// rows. For example, 24000 with layer II gives 2 + 1 = row 3.
const int* rateTable(int frequency, bool layer1) {
  const bool low = frequency == 16000 || frequency == 22050 || frequency == 24000;
  return kRates[(low ? 2 : 0) + (layer1 ? 0 : 1)];
}

// Value labels, translated per run so that they always equal the page's items.
QString tq(const char* text) { return QCoreApplication::translate("QObject", text); }

const DialogModule kModule = {
    "mpeg_audio_encoder",
    "mpeg_audio_writer",
    "mpegOutAudioDefaults",
    "mpegOutAudioChkSettings",
    reinterpret_cast<void*>(&mpaLocalDefaults),
    reinterpret_cast<void*>(&mpaLocalChkSettings),
    "MPEG-1/2 Audio Encoder Dialog uses %1.dll",
    "MPEG-1/2 Audio Encoder Dialog uses local functionality.\n",
    "mpeg_audio_dialog_",
    "/mpeg_audio_ui_text.dll",
    "MPEG-1/2 Audio Encoder",
};

// The filter string and the extension list name the same fourteen extensions; a new one has to go
// into both.
const SettingsDialogShell::Kind kKind = {
    "IMPAEncoderDlg",
    "MPAEncoderDlg",
    "Veltrane MPEG-1/2 Audio Encoder",
    "Config Files (*.cfg *.ini);;MPEG Files (*.m2p *.m2t *.m4p *.mp2 *.mp4 *.mpa *.mpeg *.mpg *.mxf *.trp "
    "*.ts *.ifo)",
    kPrefix,
    {"cfg", "ini", "m2p", "m2t", "m4p", "mp2", "mp4", "mpa", "mpeg", "mpg", "mxf", "trp", "ts", "ifo"},
};

using DefaultsFn = int (*)(void*, int);
using CheckFn = int (*)(void* (*)(const char*), void*, ...);

}  // namespace

// Returns an empty string for an index outside 1 to 14, which also keeps the table read in bounds.
// Any layer but 1 counts as layer II: 48000, layer 2, index 10 reads row 1, column 9 and gives
// "192".
QString mpaBitrateText(int frequency, int layer, int index) {
  if (index < 1 || index > 14) return QString();
  return QString::number(rateTable(frequency, layer == 1)[index - 1]);
}

// ---- page

MPEGAudioPage::MPEGAudioPage(QWidget* parent) : QFrame(parent) {
  if (objectName().isEmpty()) setObjectName("IMPEGAudioPage");
  resize(297, 412);
  setFrameShape(QFrame::Panel);
  setFrameShadow(QFrame::Sunken);
  auto tr_ = [](const char* s) { return QCoreApplication::translate("IMPEGAudioPage", s); };
  setWindowTitle(tr_("MPEG Audio Page"));
  auto* vbox = new QVBoxLayout(this);
  vbox->setObjectName("vboxLayout");
  auto* grid = new QGridLayout;
  grid->setObjectName("gridLayout");
  // Builds one label and combo box row and returns the box, still empty; fillLists and
  // updateBitrateList add the items.
  auto row = [&](int r, const char* labelName, const char* text, const char* listName) {
    auto* l = new QLabel(tr_(text), this);
    l->setObjectName(labelName);
    auto* c = new QComboBox(this);
    c->setObjectName(listName);
    c->setFixedSize(70, 20);
    grid->addWidget(l, r, 0);
    grid->addWidget(c, r, 1);
    return c;
  };
  layerList = row(0, "layerLabel", "Layer:", "layerList");
  modeList = row(1, "modeLabel", "Mode:", "modeList");
  bitrateList = row(2, "bitrateLabel", "Bitrate (kbps):", "bitrateList");
  psychList = row(3, "psychLabel", "Psychoacoustic Model:", "psychList");
  emphasisList = row(4, "label_2", "Emphasis:", "emphasisList");
  vbox->addLayout(grid);
  auto* line = new QFrame(this);
  line->setObjectName("frame");
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  line->setMinimumSize(32, 32);
  vbox->addWidget(line);
  auto* grid1 = new QGridLayout;
  grid1->setObjectName("gridLayout1");
  auto check = [&](int r, int c, const char* name, const char* text) {
    auto* b = new QCheckBox(tr_(text), this);
    b->setObjectName(name);
    grid1->addWidget(b, r, c);
    return b;
  };
  privateCheck = check(0, 0, "privateCheck", "Set private bit");
  copyrightCheck = check(0, 1, "copyrightCheck", "Set copyright bit");
  crcCheck = check(1, 0, "crcCheck", "Set error protection bit");
  originalCheck = check(1, 1, "originalCheck", "Set original bit");
  vbox->addLayout(grid1);
  vbox->addSpacerItem(new QSpacerItem(20, 101, QSizePolicy::Minimum, QSizePolicy::Expanding));

  // These key strings must match the ones in settingsToState and stateToSettings letter for
  // letter. The compiler can't catch a mismatch; the control would just lose touch with its field.
  keyMap.registerStateKey(layerList, "Layer");
  keyMap.registerStateKey(modeList, "Mode");
  keyMap.registerStateKey(bitrateList, "Bitrate");
  keyMap.registerStateKey(psychList, "Psych Model");
  keyMap.registerStateKey(emphasisList, "Emphasis");
  keyMap.registerStateKey(privateCheck, "Private");
  keyMap.registerStateKey(copyrightCheck, "Copyright");
  keyMap.registerStateKey(crcCheck, "Error Protection");
  keyMap.registerStateKey(originalCheck, "Original");
  // Layer has its own slot because it also changes which bit rates can be offered. textActivated
  // fires on a user's choice, not when code sets the current item, so refreshing a list doesn't
  // come back as an edit.
  connect(layerList, &QComboBox::textActivated, this, &MPEGAudioPage::slotChangeLayer);
  for (QComboBox* c : {modeList, bitrateList, psychList, emphasisList})
    connect(c, &QComboBox::textActivated, this, &MPEGAudioPage::slotChangeText);
  for (QCheckBox* b : {privateCheck, copyrightCheck, crcCheck, originalCheck})
    connect(b, &QCheckBox::toggled, this, &MPEGAudioPage::slotToggle);
}

// Clears first, so a second call doesn't double the items. The bit-rate list stays empty here,
// since its items depend on the state and come from updateBitrateList.
void MPEGAudioPage::fillLists() {
  auto tr_ = [](const char* s) { return QCoreApplication::translate("MPEGAudioPage", s); };
  for (QComboBox* c : {layerList, modeList, bitrateList, psychList, emphasisList}) c->clear();
  for (const char* s : {"Layer 1", "Layer 2"}) layerList->addItem(tr_(s));
  for (const char* s : {"Stereo", "Joint Stereo", "Dual Channel", "Mono"}) modeList->addItem(tr_(s));
  for (const char* s : {"Model 1", "Model 2"}) psychList->addItem(tr_(s));
  for (const char* s : {"Off", "50/15 µs", "CCITT J.17"}) emphasisList->addItem(tr_(s));
}

// Rebuilds the fourteen rates for the state's layer and frequency. A rebuild loses the current
// selection, so the caller has to select the rate again afterwards.
void MPEGAudioPage::updateBitrateList(const ConfigState& state) {
  // The earlier blocking state is kept and put back, so a caller that already blocks signals stays
  // blocked.
  const bool was = bitrateList->blockSignals(true);
  bitrateList->clear();
  const int freq = state.value("Audio Frequency").value.toInt();
  const bool layer1 = state.value("Layer").value.toString() == tq("Layer 1");
  const int* t = rateTable(freq, layer1);
  for (int i = 0; i < 14; ++i) bitrateList->addItem(QString::number(t[i]));
  bitrateList->blockSignals(was);
}

void MPEGAudioPage::updateFromState(const ConfigState& state) {
  // Must run before the sync below: the rate to select may exist only in the list for the new
  // layer and frequency.
  updateBitrateList(state);
  for (QComboBox* c : {layerList, modeList, bitrateList, psychList, emphasisList})
    keyMap.syncComboBox(c, state);
  for (QCheckBox* b : {privateCheck, copyrightCheck, crcCheck, originalCheck}) keyMap.syncCheckBox(b, state);
}

// Relies on sender() to find the control, as the other two slots do, so it works only when invoked
// by a signal, not by a direct call.
void MPEGAudioPage::slotChangeLayer(const QString& text) {
  ConfigState s = keyMap.textState(sender(), text);
  updateBitrateList(s);
  emit stateChanged(s);
}

void MPEGAudioPage::slotChangeText(const QString& text) {
  emit stateChanged(keyMap.textState(sender(), text));
}
void MPEGAudioPage::slotToggle(bool on) { emit stateChanged(keyMap.boolState(sender(), on)); }

MpaBasicPage::MpaBasicPage(QWidget* parent) : QFrame(parent) {
  QFrame* frame = setupBasicPageFrame(this);
  audioPage = new MPEGAudioPage(this);
  audioPage->fillLists();
  toolBox = addToolBox(frame, this);
  toolBox->addItem(audioPage, QCoreApplication::translate("BasicPage", "Audio Format"), kPrefix);
  // The tool box is bold for its item titles. Child widgets inherit that font, so the page's
  // weight is set back to normal explicitly below.
  QFont bold = toolBox->font();
  bold.setWeight(QFont::Bold);
  toolBox->setFont(bold);
  QFont normal = audioPage->font();
  normal.setWeight(QFont::Normal);
  audioPage->setFont(normal);
  connect(audioPage, &MPEGAudioPage::stateChanged, this, &MpaBasicPage::stateChanged);
}

// ---- dialog

MPAEncoderDlg::MPAEncoderDlg(void* record, int flags, QWidget* parent)
    : SettingsDialogShell(
          kKind, QCoreApplication::translate("IMPAEncoderDlg", "Veltrane MPEG-1/2 Audio Encoder Dialog"),
          flags, parent),
      record_(static_cast<mpa_settings*>(record)) {
  fillPresets(streamTypePresets(), "Audio Type");

  // The host's record is guaranteed to hold the module's 4104 bytes, no more.
  memcpy(&work_, record_, sizeof work_);
  // Needs work_ filled already, because it checks and may replace the type in the copy.
  normalizeAudioType();

  attachLog();
  // Bit 0x2000 locks the preset choice. settingsToState passes the same bit along with the Audio
  // Type value, so the two tests have to stay alike.
  ui.presetList->setEnabled(!(flags_ & 0x2000));

  ui.tabWidget->clear();
  // Without bit 0x1 no page is built, which is why settingsToState tests basicPage before using
  // it.
  if (flags_ & 0x1) {
    basicPage = new MpaBasicPage(ui.tabWidget);
    ui.tabWidget->addTab(basicPage, QCoreApplication::translate("MPAEncoderDlg", "Basic Settings"));
    connect(basicPage, &MpaBasicPage::stateChanged, this, &MPAEncoderDlg::slotReceiveState);
  }
  finishSetup();
}

// Keeps a type that is among the presets and maps any other through dlgPresetFamily, so that the
// preset list has an entry to show for it.
void MPAEncoderDlg::normalizeAudioType() {
  for (int v : presetTypes)
    if (v == work_.audio_type) return;
  work_.audio_type = dlgPresetFamily(work_.audio_type, 2);
}

bool MPAEncoderDlg::dlgValidate() {
  return validateWith([this] {
    // Uses the check function from dlgCheck if there is one, else the built-in one. Both are
    // called through a variadic type, so the compiler doesn't verify the trailing arguments; their
    // order and int type must be kept by hand.
    auto check =
        reinterpret_cast<CheckFn>(dlgCheck() ? dlgCheck() : reinterpret_cast<void*>(&mpaLocalChkSettings));
    return check(&dlgGetResource, &work_, work_.audio_type, work_.audio_frequency, 0, 0);
  });
}

// Shows out-of-range fields as a default label without changing them: layer 0 appears as Layer 2,
// mode 5 as Stereo, emphasis 2 as Off. Only audio_type may be rewritten, by the call below.
void MPAEncoderDlg::settingsToState() {
  normalizeAudioType();
  ConfigState s;
  // The preset list belongs to the dialog, not the page, so it gets a state of its own, cleared
  // before the page's keys go in.
  s.insert("Audio Type", ConfigValue(presetTypes.key(work_.audio_type, QString()), !(flags_ & 0x2000)));
  keyMap.syncComboBox(ui.presetList, s);
  s.clear();
  const mpa_settings& w = work_;
  s.insert("Layer", ConfigValue(w.audio_layer == 1 ? tq("Layer 1") : tq("Layer 2"), true));
  s.insert("Mode", ConfigValue(w.audio_mode == 1   ? tq("Joint Stereo")
                               : w.audio_mode == 2 ? tq("Dual Channel")
                               : w.audio_mode == 3 ? tq("Mono")
                                                   : tq("Stereo"),
                               true));
  // No control shows the frequency; it travels along because updateBitrateList picks its table by
  // it.
  s.insert("Audio Frequency", ConfigValue(w.audio_frequency, true));
  s.insert("Bitrate", ConfigValue(mpaBitrateText(w.audio_frequency, w.audio_layer, w.audio_bitrate), true));
  s.insert("Psych Model", ConfigValue(w.psych_model == 1 ? tq("Model 1") : tq("Model 2"), true));
  s.insert("Emphasis", ConfigValue(w.emphasis == 0 || w.emphasis == 2 ? tq("Off")
                                   : w.emphasis == 1                  ? tq("50/15 µs")
                                                                      : tq("CCITT J.17"),
                                   true));
  s.insert("Private", ConfigValue(w.extension != 0, true));
  s.insert("Error Protection", ConfigValue(w.error_protection != 0, true));
  s.insert("Copyright", ConfigValue(w.copyright != 0, true));
  s.insert("Original", ConfigValue(w.original != 0, true));
  if (basicPage) basicPage->updateFromState(s);
}

// Takes a partial state: a key that is absent leaves its field alone, except for the four flag
// fields at the end.
void MPAEncoderDlg::stateToSettings(const ConfigState& state) {
  mpa_settings& w = work_;
  // A preset restore replaces the other settings, so further keys in the same state are ignored.
  // The type is set first because the defaults function receives it as its argument.
  if (state.contains("Restore Preset")) {
    w.audio_type = typeOf(state.value("Restore Preset").value.toString());
    if (auto defaults = reinterpret_cast<DefaultsFn>(dlgDefaults()))
      defaults(&w, w.audio_type);
    else
      mpaLocalDefaults(&w, w.audio_type);
    settingsToState();
    return;
  }
  auto text = [&](const char* key) { return state.value(key).value.toString(); };
  if (state.contains("Audio Type")) w.audio_type = typeOf(text("Audio Type"));
  if (state.contains("Layer")) w.audio_layer = text("Layer") == tq("Layer 1") ? 1 : 2;
  if (state.contains("Mode")) {
    const QString m = text("Mode");
    w.audio_mode = m == tq("Mono") ? 3 : m == tq("Dual Channel") ? 2 : m == tq("Joint Stereo") ? 1 : 0;
  }
  if (state.contains("Audio Frequency")) w.audio_frequency = state.value("Audio Frequency").value.toInt();
  // Turns the kbps text back into an index, after layer and frequency above have their new values.
  // "160" in layer II is index 9 at 48000 but 14 at 24000. A text that matches no rate, such as an
  // empty one, keeps the old index.
  if (state.contains("Bitrate")) {
    const QString b = text("Bitrate");
    for (int i = 1; i <= 14; ++i)
      if (mpaBitrateText(w.audio_frequency, w.audio_layer, i) == b) w.audio_bitrate = i;
  }
  if (state.contains("Psych Model")) w.psych_model = text("Psych Model") == tq("Model 1") ? 1 : 2;
  if (state.contains("Emphasis")) {
    const QString e = text("Emphasis");
    w.emphasis = e == tq("Off") ? 0 : e == tq("50/15 µs") ? 1 : 3;
  }
  // Reduces the field to 0 or 1 even when its key is absent, so an extension of 4 becomes 1 on an
  // edit to any other control.
  auto bit = [&](const char* key, int32_t& field) {
    field = state.contains(key) ? (state.value(key).value.toBool() ? 1 : 0) : (field != 0 ? 1 : 0);
  };
  bit("Private", w.extension);
  bit("Error Protection", w.error_protection);
  bit("Copyright", w.copyright);
  bit("Original", w.original);
  settingsToState();
}

// Loads into the working copy, so the caller's record keeps its values until commitRecord runs.
int MPAEncoderDlg::loadRecord(const char* path) { return MPAConfigLoad(&work_, path); }

int MPAEncoderDlg::saveRecord(const char* path) { return MPAConfigSave(&work_, path); }

void MPAEncoderDlg::commitRecord() { memcpy(record_, &work_, sizeof work_); }

// Returns 1 at once for a null record, before any dialog is built, since the constructor copies
// from it unconditionally.
int MPAConfigDialog(void* settings, int flags, void* host) {
  if (!settings) return 1;
  // Registers the compiled-in resources by hand, which Qt needs when they are linked from a static
  // library; repeating it does no harm.
  Q_INIT_RESOURCE(mpa_dialog);
  return dlgRunSettingsDialog(
      kModule, settings, flags, host,
      [](void* record, int f, QWidget* parent) -> QDialog* { return new MPAEncoderDlg(record, f, parent); });
}
