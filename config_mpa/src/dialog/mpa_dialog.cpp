// The MPEG audio settings dialog: working copy, presets, display-state mapping and its page.
#include "mpa_dialog.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QVBoxLayout>

#include <cstring>

namespace {

const char kPrefix[] = ":/dlg_mpa";

const int kRates[4][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer I
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 layer II
};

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

using DefaultsFn = int (*)(void*, int);
using CheckFn = int (*)(void* (*)(const char*), void*, ...);

}  // namespace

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

  keyMap.registerStateKey(layerList, "Layer");
  keyMap.registerStateKey(modeList, "Mode");
  keyMap.registerStateKey(bitrateList, "Bitrate");
  keyMap.registerStateKey(psychList, "Psych Model");
  keyMap.registerStateKey(emphasisList, "Emphasis");
  keyMap.registerStateKey(privateCheck, "Private");
  keyMap.registerStateKey(copyrightCheck, "Copyright");
  keyMap.registerStateKey(crcCheck, "Error Protection");
  keyMap.registerStateKey(originalCheck, "Original");
  connect(layerList, &QComboBox::textActivated, this, &MPEGAudioPage::slotChangeLayer);
  for (QComboBox* c : {modeList, bitrateList, psychList, emphasisList})
    connect(c, &QComboBox::textActivated, this, &MPEGAudioPage::slotChangeText);
  for (QCheckBox* b : {privateCheck, copyrightCheck, crcCheck, originalCheck})
    connect(b, &QCheckBox::toggled, this, &MPEGAudioPage::slotToggle);
}

void MPEGAudioPage::fillLists() {
  auto tr_ = [](const char* s) { return QCoreApplication::translate("MPEGAudioPage", s); };
  for (QComboBox* c : {layerList, modeList, bitrateList, psychList, emphasisList}) c->clear();
  for (const char* s : {"Layer 1", "Layer 2"}) layerList->addItem(tr_(s));
  for (const char* s : {"Stereo", "Joint Stereo", "Dual Channel", "Mono"}) modeList->addItem(tr_(s));
  for (const char* s : {"Model 1", "Model 2"}) psychList->addItem(tr_(s));
  for (const char* s : {"Off", "50/15 µs", "CCITT J.17"}) emphasisList->addItem(tr_(s));
}

void MPEGAudioPage::updateBitrateList(const ConfigState& state) {
  const bool was = bitrateList->blockSignals(true);
  bitrateList->clear();
  const int freq = state.value("Audio Frequency").value.toInt();
  const bool layer1 = state.value("Layer").value.toString() == tq("Layer 1");
  const int* t = rateTable(freq, layer1);
  for (int i = 0; i < 14; ++i) bitrateList->addItem(QString::number(t[i]));
  bitrateList->blockSignals(was);
}

void MPEGAudioPage::updateFromState(const ConfigState& state) {
  updateBitrateList(state);
  for (QComboBox* c : {layerList, modeList, bitrateList, psychList, emphasisList})
    keyMap.syncComboBox(c, state);
  for (QCheckBox* b : {privateCheck, copyrightCheck, crcCheck, originalCheck}) keyMap.syncCheckBox(b, state);
}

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
    : QDialog(parent), record_(static_cast<mpa_settings*>(record)), flags_(flags) {
  ui.setupUi(this, "IMPAEncoderDlg",
             QCoreApplication::translate("IMPAEncoderDlg", "Veltrane MPEG-1/2 Audio Encoder Dialog"),
             kPrefix);
  connect(ui.buttonOk, &QPushButton::clicked, this, &MPAEncoderDlg::slotAccept);
  connect(ui.buttonCancel, &QPushButton::clicked, this, &MPAEncoderDlg::slotReject);
  connect(ui.buttonLoad, &QPushButton::clicked, this, &MPAEncoderDlg::slotLoadSettings);
  connect(ui.buttonSave, &QPushButton::clicked, this, &MPAEncoderDlg::slotSaveSettings);
  dlgApplySkin(this, kPrefix, "default");

  const struct {
    const char* name;
    int type;
  } presets[] = {
      {"AVC HD", 44},         {"MPEG-1", 0},         {"MPEG-1 VideoCD", 1},    {"MPEG-1 DVD", 13},
      {"MPEG-1 DVD-VR", 15},  {"MPEG-2", 2},         {"MPEG-2 SuperVCD", 3},   {"MPEG-2 DVD", 4},
      {"MPEG-2 DVD-VR", 14},  {"MPEG-2 HD DVD", 25}, {"MPEG-2 DVB", 8},        {"MPEG-2 MICROMV", 9},
      {"MPEG-2 DVHS", 10},    {"MPEG-2 ATSC", 11},   {"MPEG-2 ATSC high", 12}, {"MPEG-2 HDV HD1", 18},
      {"MPEG-2 HDV HD2", 19}, {"MPEG-2 D10", 23},    {"MPEG-2 CableLabs", 24}, {"MPEG-2 Blu-ray Disc", 27}};
  for (const auto& p : presets)
    presetTypes.insert(QCoreApplication::translate("MPAEncoderDlg", p.name), p.type);
  keyMap.registerStateKey(ui.presetList, "Audio Type");
  keyMap.registerStateKey(ui.presetButton, "Restore Preset");
  for (auto it = presetTypes.cbegin(); it != presetTypes.cend(); ++it) ui.presetList->addItem(it.key());

  // The host's record is guaranteed to hold the module's 4104 bytes, no more.
  memcpy(&work_, record_, sizeof work_);
  normalizeAudioType();

  QPalette pal = ui.errorLog->palette();
  pal.setColor(QPalette::Base, Qt::black);
  ui.errorLog->setPalette(pal);
  dlgSetLogWidget(ui.errorLog);
  if (flags_ & 0x1000) ui.bannerFrame->hide();
  ui.presetList->setEnabled(!(flags_ & 0x2000));
  connect(ui.presetList, &QComboBox::textActivated, this, &MPAEncoderDlg::slotChangePreset);
  connect(ui.presetButton, &QPushButton::clicked, this, &MPAEncoderDlg::slotRestorePreset);
  connect(this, &MPAEncoderDlg::stateChanged, this, &MPAEncoderDlg::slotReceiveState);

  ui.tabWidget->clear();
  if (flags_ & 0x1) {
    basicPage = new MpaBasicPage(ui.tabWidget);
    ui.tabWidget->addTab(basicPage, QCoreApplication::translate("MPAEncoderDlg", "Basic Settings"));
    connect(basicPage, &MpaBasicPage::stateChanged, this, &MPAEncoderDlg::slotReceiveState);
  }
  if (flags_ & 0x10) {
    if (!(flags_ & 0x20)) dlgValidate();
  } else {
    ui.buttonLoad->hide();
    ui.buttonSave->hide();
  }
  DialogLog& log = dlgLog();
  log = DialogLog();
  if (!(flags_ & 0x40)) log.error = log.warning = log.information;
  updating = true;
  settingsToState();
  updating = false;
  ui.tabWidget->setAcceptDrops(true);
  ui.tabWidget->installEventFilter(this);
  installEventFilter(this);
}

MPAEncoderDlg::~MPAEncoderDlg() {
  if (dlgLogWidget() == ui.errorLog) dlgSetLogWidget(nullptr);
}

void MPAEncoderDlg::normalizeAudioType() {
  for (int pass = 0; pass < 1; ++pass) {
    int t = work_.audio_type;
    for (int v : presetTypes)
      if (v == t) return;
    switch (t) {
      case 16:
      case 4114:
        t = 14;
        break;
      case 17:
      case 4115:
        t = 15;
        break;
      case 20:
      case 21:
      case 23:
      case 4163:
        t = 23;
        break;
      case 26:
      case 12289:
        t = 27;
        break;
      case 4096:
        t = 1;
        break;
      case 4097:
        t = 3;
        break;
      case 4112:
        t = 4;
        break;
      case 4113:
        t = 13;
        break;
      case 4116:
        t = 16;
        break;
      case 4117:
        t = 17;
        break;
      case 4128:
      case 4129:
      case 4130:
      case 4131:
      case 4132:
        t = 8 + (t - 4128);
        break;
      case 4133:
        t = 24;
        break;
      case 4144:
      case 4145:
        t = 18 + (t - 4144);
        break;
      case 4160:
      case 4161:
      case 4162:
        t = 20 + (t - 4160);
        break;
      case 8192:
        t = 25;
        break;
      case 10240:
        t = 44;
        break;
      case 12288:
        t = 26;
        break;
      default:
        t = 2;
        break;
    }
    work_.audio_type = t;
  }
}

bool MPAEncoderDlg::dlgValidate() {
  if (updating) return false;
  DialogLog& log = dlgLog();
  log.errors.clear();
  log.warnings.clear();
  log.infos.clear();
  auto check =
      reinterpret_cast<CheckFn>(dlgCheck() ? dlgCheck() : reinterpret_cast<void*>(&mpaLocalChkSettings));
  const int r = check(&dlgGetResource, &work_, work_.audio_type, work_.audio_frequency, 0, 0);
  dlgShowLog();
  return r == 0;
}

void MPAEncoderDlg::settingsToState() {
  normalizeAudioType();
  ConfigState s;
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

void MPAEncoderDlg::stateToSettings(const ConfigState& state) {
  mpa_settings& w = work_;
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
  auto bit = [&](const char* key, int32_t& field) {
    field = state.contains(key) ? (state.value(key).value.toBool() ? 1 : 0) : (field != 0 ? 1 : 0);
  };
  bit("Private", w.extension);
  bit("Error Protection", w.error_protection);
  bit("Copyright", w.copyright);
  bit("Original", w.original);
  settingsToState();
}

void MPAEncoderDlg::slotAccept() {
  if (!dlgValidate()) return;
  memcpy(record_, &work_, sizeof work_);
  accept();
}

void MPAEncoderDlg::slotReject() { reject(); }

void MPAEncoderDlg::slotReceiveState(const ConfigState& state) {
  stateToSettings(state);
  dlgValidate();
}

void MPAEncoderDlg::slotChangePreset(const QString& text) {
  ConfigState s;
  s.insert(keyMap.keyOf(sender()), ConfigValue(text, true));
  emit stateChanged(s);
}

void MPAEncoderDlg::slotRestorePreset() {
  ConfigState s;
  s.insert("Restore Preset", ConfigValue(ui.presetList->currentText(), true));
  emit stateChanged(s);
}

int MPAEncoderDlg::loadSettingsFile(const QString& path) {
  DebugCapture why;
  const int r = MPAConfigLoad(&work_, path.toUtf8().constData());
  if (r != 0) {
    dlgReportFileError(QCoreApplication::translate("MPAEncoderDlg", "Could not load \"%1\".").arg(path),
                       why.lines());
    return r;
  }
  dlgValidate();
  settingsToState();
  return 0;
}

void MPAEncoderDlg::saveSettingsFile(const QString& path) {
  dlgValidate();
  DebugCapture why;
  if (MPAConfigSave(&work_, path.toUtf8().constData()) != 0)
    dlgReportFileError(QCoreApplication::translate("MPAEncoderDlg", "Could not save \"%1\".").arg(path),
                       why.lines());
}

void MPAEncoderDlg::slotLoadSettings() {
  const QString name = QFileDialog::getOpenFileName(
      nullptr, QCoreApplication::translate("MPAEncoderDlg", "Load Config File..."), lastLoadDir,
      QCoreApplication::translate(
          "MPAEncoderDlg",
          "Config Files (*.cfg *.ini);;MPEG Files (*.m2p *.m2t *.m4p *.mp2 *.mp4 *.mpa "
          "*.mpeg *.mpg *.mxf *.trp *.ts *.ifo)"));
  if (name.isEmpty()) return;
  loadSettingsFile(name);
  lastLoadDir = QFileInfo(name).absolutePath();
}

void MPAEncoderDlg::slotSaveSettings() {
  QString name = QFileDialog::getSaveFileName(
      nullptr, QCoreApplication::translate("MPAEncoderDlg", "Save Config File..."), lastSaveDir,
      QCoreApplication::translate("MPAEncoderDlg", "Config Files (*.cfg *.ini)"), nullptr,
      QFileDialog::DontConfirmOverwrite);
  if (name.isEmpty()) return;
  const QString lower = name.toLower();
  if (!lower.endsWith(".cfg") && !lower.endsWith(".ini")) name += ".ini";
  if (QFileInfo::exists(name) &&
      QMessageBox::question(
          nullptr, QCoreApplication::translate("MPAEncoderDlg", "Veltrane MPEG-1/2 Audio Encoder"),
          QCoreApplication::translate("MPAEncoderDlg", "File already exists.\nDo you want to overwrite it?"),
          QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton) == QMessageBox::No)
    return;
  saveSettingsFile(name);
  lastSaveDir = QFileInfo(name).absolutePath();
}

bool MPAEncoderDlg::eventFilter(QObject* watched, QEvent* event) {
  if (!watched->isWidgetType()) return false;
  if (watched == this && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_F5) dlgApplySkin(this, kPrefix, "default");
    if (key == Qt::Key_F6) dlgApplySkin(this, kPrefix, "metal");
  } else if (watched == ui.tabWidget) {
    static const QStringList suffixes = {"cfg", "ini",  "m2p", "m2t", "m4p", "mp2", "mp4",
                                         "mpa", "mpeg", "mpg", "mxf", "trp", "ts",  "ifo"};
    if (event->type() == QEvent::DragEnter) {
      auto* e = static_cast<QDragEnterEvent*>(event);
      if (e->mimeData()->hasUrls() && !e->mimeData()->urls().isEmpty()) {
        const QString suffix = QFileInfo(e->mimeData()->urls().first().toLocalFile()).suffix();
        if (suffixes.contains(suffix, Qt::CaseInsensitive)) e->acceptProposedAction();
      }
    } else if (event->type() == QEvent::Drop) {
      auto* e = static_cast<QDropEvent*>(event);
      if (e->mimeData()->hasUrls() && !e->mimeData()->urls().isEmpty()) {
        loadSettingsFile(e->mimeData()->urls().first().toLocalFile());
        e->acceptProposedAction();
      }
    }
  }
  return false;
}

int MPAConfigDialog(void* settings, int flags, void* host) {
  if (!settings) return 1;
  Q_INIT_RESOURCE(mpa_dialog);
  return dlgRunSettingsDialog(
      kModule, settings, flags, host,
      [](void* record, int f, QWidget* parent) -> QDialog* { return new MPAEncoderDlg(record, f, parent); });
}
