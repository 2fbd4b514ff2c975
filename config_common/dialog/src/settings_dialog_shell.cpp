/*
 * Drives the common part of a settings dialog: buttons, preset list, message log, skins, and
 * loading or saving by button or file drop. A preset choice or restore is packed into a
 * ConfigState and emitted as stateChanged, which slotReceiveState applies to the settings and then
 * checks. In the other direction, settingsToState runs after setup and after a successful load.
 * Checks that go through validateWith share one process-wide DialogLog, and the updating flag
 * holds them off during setup.
 */
#include "config_common/settings_dialog_shell.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPalette>

SettingsDialogShell::SettingsDialogShell(const Kind& kind, const QString& caption, int flags, QWidget* parent)
    : QDialog(parent), flags_(flags), kind_(kind) {
  // The widgets must exist before the connects below can refer to them.
  ui.setupUi(this, kind_.formName, caption, kind_.prefix);
  connect(ui.buttonOk, &QPushButton::clicked, this, &SettingsDialogShell::slotAccept);
  connect(ui.buttonCancel, &QPushButton::clicked, this, &SettingsDialogShell::slotReject);
  connect(ui.buttonLoad, &QPushButton::clicked, this, &SettingsDialogShell::slotLoadSettings);
  connect(ui.buttonSave, &QPushButton::clicked, this, &SettingsDialogShell::slotSaveSettings);
  dlgApplySkin(this, kind_.prefix, "default");
}

SettingsDialogShell::~SettingsDialogShell() {
  // Unregisters the log widget only if it is still this dialog's own, so a widget registered since
  // by another dialog stays in place.
  if (dlgLogWidget() == ui.errorLog) dlgSetLogWidget(nullptr);
}

// Looks the text up in the translation context of the dialog's kind, so shared strings can be
// translated separately for each kind.
QString SettingsDialogShell::tr_(const char* text) const {
  return QCoreApplication::translate(kind_.context, text);
}

void SettingsDialogShell::attachLog() {
  QPalette pal = ui.errorLog->palette();
  pal.setColor(QPalette::Base, Qt::black);
  ui.errorLog->setPalette(pal);
  dlgSetLogWidget(ui.errorLog);
  if (flags_ & 0x1000) ui.bannerFrame->hide();
  // textActivated fires only on a user's choice, so setting the current entry from code does not
  // apply a preset.
  connect(ui.presetList, &QComboBox::textActivated, this, &SettingsDialogShell::slotChangePreset);
  connect(ui.presetButton, &QPushButton::clicked, this, &SettingsDialogShell::slotRestorePreset);
  connect(this, &SettingsDialogShell::stateChanged, this, &SettingsDialogShell::slotReceiveState);
}

const std::vector<SettingsDialogShell::Preset>& SettingsDialogShell::streamTypePresets() {
  static const std::vector<Preset> presets = {
      {"AVC HD", 44},         {"MPEG-1", 0},         {"MPEG-1 VideoCD", 1},    {"MPEG-1 DVD", 13},
      {"MPEG-1 DVD-VR", 15},  {"MPEG-2", 2},         {"MPEG-2 SuperVCD", 3},   {"MPEG-2 DVD", 4},
      {"MPEG-2 DVD-VR", 14},  {"MPEG-2 HD DVD", 25}, {"MPEG-2 DVB", 8},        {"MPEG-2 MICROMV", 9},
      {"MPEG-2 DVHS", 10},    {"MPEG-2 ATSC", 11},   {"MPEG-2 ATSC high", 12}, {"MPEG-2 HDV HD1", 18},
      {"MPEG-2 HDV HD2", 19}, {"MPEG-2 D10", 23},    {"MPEG-2 CableLabs", 24}, {"MPEG-2 Blu-ray Disc", 27}};
  return presets;
}

// The translated name is the key of presetTypes, so two names with the same translation would
// collapse into one entry. The combo box is filled from that container and takes its order, not
// the table's.
void SettingsDialogShell::fillPresets(const std::vector<Preset>& presets, const char* stateKey) {
  for (const Preset& p : presets) presetTypes.insert(tr_(p.name), p.type);
  keyMap.registerStateKey(ui.presetList, stateKey);
  keyMap.registerStateKey(ui.presetButton, "Restore Preset");
  for (auto it = presetTypes.cbegin(); it != presetTypes.cend(); ++it) ui.presetList->addItem(it.key());
}

void SettingsDialogShell::finishSetup() {
  // A fresh log: what an earlier dialog of the process set does not carry over.
  DialogLog& log = dlgLog();
  log = DialogLog();
  // 0x10 keeps the load and save buttons and, unless 0x20 is also set, runs a check on opening.
  if (flags_ & 0x10) {
    if (!(flags_ & 0x20)) dlgValidate();
  } else {
    ui.buttonLoad->hide();
    ui.buttonSave->hide();
  }
  // Without 0x40, errors and warnings take the value used for information, so the three look alike
  // in the log.
  if (!(flags_ & 0x40)) log.error = log.warning = log.information;
  // While this is set, validateWith returns before running its check, so filling the controls
  // cannot trigger one on half-filled data.
  updating = true;
  settingsToState();
  updating = false;
  ui.tabWidget->setAcceptDrops(true);
  ui.tabWidget->installEventFilter(this);
  installEventFilter(this);
}

// The three lists are emptied first, so the log shows this run alone. A result of 0 from check
// means success; a false return can also mean that the check was skipped because of updating.
bool SettingsDialogShell::validateWith(const std::function<int()>& check) {
  if (updating) return false;
  DialogLog& log = dlgLog();
  log.errors.clear();
  log.warnings.clear();
  log.infos.clear();
  const int r = check();
  dlgShowLog();
  return r == 0;
}

void SettingsDialogShell::slotAccept() {
  if (!dlgValidate()) return;
  commitRecord();
  accept();
}

void SettingsDialogShell::slotReject() { reject(); }

void SettingsDialogShell::slotReceiveState(const ConfigState& state) {
  stateToSettings(state);
  dlgValidate();
}

void SettingsDialogShell::slotChangePreset(const QString& text) {
  ConfigState s;
  // sender() is valid only while a signal is being delivered, so this slot cannot be called
  // directly.
  s.insert(keyMap.keyOf(sender()), ConfigValue(text, true));
  emit stateChanged(s);
}

void SettingsDialogShell::slotRestorePreset() {
  ConfigState s;
  // The key must match the one fillPresets registers for the button; the value is the preset to
  // restore.
  s.insert("Restore Preset", ConfigValue(ui.presetList->currentText(), true));
  emit stateChanged(s);
}

int SettingsDialogShell::loadSettingsFile(const QString& path) {
  // Created before the load so that its lines can explain a failure. On failure the controls are
  // not refreshed and the code is returned.
  DebugCapture why;
  const int r = loadRecord(path.toUtf8().constData());
  if (r != 0) {
    dlgReportFileError(tr_("Could not load \"%1\".").arg(path), why.lines());
    return r;
  }
  dlgValidate();
  settingsToState();
  return 0;
}

void SettingsDialogShell::saveSettingsFile(const QString& path) {
  // The result is not used: the check updates the log, and saving goes ahead either way.
  dlgValidate();
  DebugCapture why;
  if (saveRecord(path.toUtf8().constData()) != 0)
    dlgReportFileError(tr_("Could not save \"%1\".").arg(path), why.lines());
}

void SettingsDialogShell::slotLoadSettings() {
  const QString name =
      QFileDialog::getOpenFileName(nullptr, tr_("Load Config File..."), lastLoadDir_, tr_(kind_.loadFilter));
  if (name.isEmpty()) return;
  loadSettingsFile(name);
  lastLoadDir_ = QFileInfo(name).absolutePath();
}

void SettingsDialogShell::slotSaveSettings() {
  QString name = QFileDialog::getSaveFileName(nullptr, tr_("Save Config File..."), lastSaveDir_,
                                              tr_("Config Files (*.cfg *.ini)"), nullptr,
                                              QFileDialog::DontConfirmOverwrite);
  if (name.isEmpty()) return;
  const QString lower = name.toLower();
  if (!lower.endsWith(".cfg") && !lower.endsWith(".ini")) name += ".ini";
  if (QFileInfo::exists(name) &&
      QMessageBox::question(nullptr, tr_(kind_.product),
                            tr_("File already exists.\nDo you want to overwrite it?"),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton) == QMessageBox::No)
    return;
  saveSettingsFile(name);
  lastSaveDir_ = QFileInfo(name).absolutePath();
}

// Returns false on every path, so the watched widgets still get their events after the filter has
// acted.
bool SettingsDialogShell::eventFilter(QObject* watched, QEvent* event) {
  if (!watched->isWidgetType()) return false;
  if (watched == this && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_F5) dlgApplySkin(this, kind_.prefix, "default");
    if (key == Qt::Key_F6) dlgApplySkin(this, kind_.prefix, "metal");
  } else if (watched == ui.tabWidget) {
    if (event->type() == QEvent::DragEnter) {
      auto* e = static_cast<QDragEnterEvent*>(event);
      if (e->mimeData()->hasUrls() && !e->mimeData()->urls().isEmpty()) {
        const QString suffix = QFileInfo(e->mimeData()->urls().first().toLocalFile()).suffix();
        // Accepting the drag here is what lets Qt deliver the later Drop. Only the first URL
        // counts, and only its last suffix: "a.b.ini" gives "ini".
        if (kind_.dropSuffixes.contains(suffix, Qt::CaseInsensitive)) e->acceptProposedAction();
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

// Maps a type to a related lower number; unlisted types, including plain ones such as 4, yield
// otherwise. Apply it once only, since some results are inputs too: 4116 gives 16, and 16 gives
// 14.
int dlgPresetFamily(int type, int otherwise) {
  switch (type) {
    case 16:
    case 4114:
      return 14;
    case 17:
    case 4115:
      return 15;
    case 20:
    case 21:
    case 23:
    case 4163:
      return 23;
    case 26:
    case 12289:
      return 27;
    case 4096:
      return 1;
    case 4097:
      return 3;
    case 4112:
      return 4;
    case 4113:
      return 13;
    case 4116:
      return 16;
    case 4117:
      return 17;
    case 4128:
    case 4129:
    case 4130:
    case 4131:
    case 4132:
      // The case labels are consecutive, so the offset picks the result: 4130 gives 8 + 2 = 10.
      return 8 + (type - 4128);
    case 4133:
      return 24;
    case 4144:
    case 4145:
      return 18 + (type - 4144);
    case 4160:
    case 4161:
    case 4162:
      return 20 + (type - 4160);
    case 8192:
      return 25;
    case 10240:
      return 44;
    case 12288:
      return 26;
    default:
      return otherwise;
  }
}
