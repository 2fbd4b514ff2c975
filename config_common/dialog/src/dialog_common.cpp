// Shared settings-dialog code.
#include "config_common/dialog_common.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QChildEvent>
#include <QDir>
#include <QFile>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLibrary>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QTranslator>
#include <QVBoxLayout>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config_common/dyn_lib.h"
#include "config_common/module_info.h"
#include "native_window.h"

// ---- key maps and update helpers

void KeyMap::syncComboBox(QComboBox* box, const ConfigState& state) const {
  // A key the state lacks reads as an enabled, empty value, so the widget is cleared instead of
  // keeping its content. Syncing therefore needs a state that holds the keys of all widgets being
  // synced.
  ConfigValue v = state.value(keyOf(box));
  // Signals stay off while the state is put into the widget; otherwise the change would go out
  // again as if the user had made it. The former blocking state is restored, so nested calls work.
  const bool was = box->blockSignals(true);
  // A text that is not in the list gives index -1, which leaves the box without a selection.
  box->setCurrentIndex(box->findText(v.value.toString(), Qt::MatchExactly | Qt::MatchCaseSensitive));
  box->setEnabled(v.enabled);
  box->blockSignals(was);
}

void KeyMap::syncCheckBox(QAbstractButton* box, const ConfigState& state) const {
  ConfigValue v = state.value(keyOf(box));
  const bool was = box->blockSignals(true);
  box->setChecked(v.value.toBool());
  box->setEnabled(v.enabled);
  box->blockSignals(was);
}

void KeyMap::syncSpinBox(QSpinBox* box, const ConfigState& state) const {
  ConfigValue v = state.value(keyOf(box));
  const bool was = box->blockSignals(true);
  // 64-bit values (the multiplexer's delays) are shown through the spin box's range.
  const qlonglong n = v.value.toLongLong();
  // The clamp runs in 64 bits before the cast. With a maximum of 100, a value of 5000000000 shows
  // as 100; cast first, it would wrap to 705032704.
  box->setValue(static_cast<int>(qBound(qlonglong(box->minimum()), n, qlonglong(box->maximum()))));
  box->setEnabled(v.enabled);
  box->blockSignals(was);
}

// The key is looked up from the sender, so one slot can serve several widgets, provided they were
// registered; an unregistered sender yields an entry with an empty key.
ConfigState KeyMap::textState(const QObject* sender, const QString& text) const {
  ConfigState s;
  s.insert(keyOf(sender), ConfigValue(text, true));
  return s;
}

ConfigState KeyMap::boolState(const QObject* sender, bool on) const {
  ConfigState s;
  s.insert(keyOf(sender), ConfigValue(on, true));
  return s;
}

ConfigState KeyMap::intState(const QObject* sender, int value) const {
  ConfigState s;
  s.insert(keyOf(sender), ConfigValue(value, true));
  return s;
}

// ---- group stack

ToolBox::ToolBox(QWidget* parent, Qt::WindowFlags f) : QFrame(parent, f) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  QSizePolicy p(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
  // A newly built QSizePolicy has height-for-width off, so the scroll area's own setting is
  // carried over.
  p.setHeightForWidth(scroll->sizePolicy().hasHeightForWidth());
  scroll->setSizePolicy(p);
  // Lets the container follow the width of the view instead of staying at its size hint.
  scroll->setWidgetResizable(true);
  container_ = new QFrame(this);
  grid_ = new QGridLayout(container_);
  grid_->setAlignment(Qt::AlignTop);
  scroll->setWidget(container_);
  box->addWidget(scroll);
}

void ToolBox::addItem(QWidget* page, const QString& title, const QString& prefix) {
  // A group takes two rows at the end of the grid: its header, then the page across both columns.
  // With 3 rows present the header goes to row 3 and the page to row 4, and the next group starts
  // at 5.
  const int row = grid_->rowCount();
  auto* button = new QPushButton(container_);
  button->setFixedSize(20, 20);
  button->setCheckable(true);
  // Checked before the signal is connected, so adding a group does not touch its page's
  // visibility. Checked means open, which is why the down arrow is the On icon.
  button->setChecked(true);
  QIcon icon;
  const QIcon down = dlgIcon(prefix + "/icons/down.png"), right = dlgIcon(prefix + "/icons/right.png");
  icon.addPixmap(down.pixmap(16, 16), QIcon::Normal, QIcon::On);
  icon.addPixmap(right.pixmap(16, 16), QIcon::Normal, QIcon::Off);
  button->setIcon(icon);
  // The button shows just an arrow, so screen readers need the group's title as its name.
  button->setAccessibleName(title);
  button->setToolTip(QCoreApplication::translate("ToolBox", "Show or hide the group \"%1\"").arg(title));
  auto* label = new QLabel(title, container_);
  QFont bold = label->font();
  bold.setWeight(QFont::Bold);
  label->setFont(bold);
  grid_->addWidget(button, row, 0);
  grid_->addWidget(label, row, 1);
  grid_->addWidget(page, row + 1, 0, 1, 2);
  QObject::connect(button, &QPushButton::toggled, page, &QWidget::setVisible);
  // The position in this list is the group number that toggleButton takes; groups count from 0 in
  // the order they were added.
  buttons_.append(button);
}

QFrame* setupBasicPageFrame(QFrame* page) {
  if (page->objectName().isEmpty()) page->setObjectName("IBasicPage");
  page->resize(410, 328);
  page->setAutoFillBackground(false);
  auto* vbox = new QVBoxLayout(page);
  vbox->setObjectName("vboxLayout");
  auto* frame = new QFrame(page);
  frame->setObjectName("collectionFrame");
  frame->setFrameShape(QFrame::NoFrame);
  frame->setFrameShadow(QFrame::Raised);
  vbox->addWidget(frame);
  page->setWindowTitle(QCoreApplication::translate("IBasicPage", "Basic Page"));
  page->setStyleSheet(QString());
  return frame;
}

ToolBox* addToolBox(QFrame* collectionFrame, QWidget* owner) {
  auto* tb = new ToolBox(owner);
  auto* box = new QVBoxLayout(collectionFrame);
  box->setContentsMargins(0, 0, 0, 0);
  // Adding the box to the layout makes collectionFrame its parent in place of owner.
  box->addWidget(tb);
  return tb;
}

// ---- window frame

namespace {

// These buttons carry no text, so the accessible name and the tip are what tells the user their
// purpose. The fixed size stays as it is in fitWidgets, which skips buttons without text.
QPushButton* iconButton(QWidget* parent, const char* name, const QString& icon, const QString& accessible,
                        const QString& tip) {
  auto* b = new QPushButton(parent);
  b->setObjectName(name);
  b->setFixedSize(24, 24);
  b->setIcon(dlgIcon(icon));
  b->setAccessibleName(accessible);
  b->setToolTip(tip);
  return b;
}

}  // namespace

// Builds the window from top to bottom: banner, preset row, a splitter with log and tabs, then
// Cancel and OK. The object names matter beyond style sheets: setLayoutTabOrder finds the widgets
// by them, so a renamed widget would drop out of the tab order.
void DialogFrame::setupUi(QDialog* dlg, const char* formName, const QString& title, const QString& prefix) {
  if (dlg->objectName().isEmpty()) dlg->setObjectName(formName);
  // The size of the form; dlgFitDialog brings it inside the screen. The width may grow with the
  // pages' texts.
  dlg->resize(400, 804);
  // dlgFitDialog lowers this minimum on a screen that is too small for it.
  dlg->setMinimumSize(400, 500);
  dlg->setFocusPolicy(Qt::StrongFocus);
  auto tr_ = [formName](const char* s) { return QCoreApplication::translate(formName, s); };
  dlg->setSizeGripEnabled(false);
  auto* vbox = new QVBoxLayout(dlg);
  vbox->setObjectName("vboxLayout");
  vbox->setSpacing(6);
  vbox->setContentsMargins(11, 11, 11, 11);

  bannerFrame = new QLabel(dlg);
  bannerFrame->setObjectName("bannerFrame");
  bannerFrame->setFixedHeight(75);
  bannerFrame->setMinimumWidth(16);
  bannerFrame->setFrameShape(QFrame::Panel);
  bannerFrame->setFrameShadow(QFrame::Sunken);
  vbox->addWidget(bannerFrame);

  presetFrame = new QFrame(dlg);
  presetFrame->setObjectName("presetFrame");
  presetFrame->setMaximumHeight(50);
  presetFrame->setFrameShape(QFrame::StyledPanel);
  presetFrame->setFrameShadow(QFrame::Sunken);
  auto* hbox = new QHBoxLayout(presetFrame);
  hbox->setObjectName("hboxLayout");
  presetLabel = new QLabel(QCoreApplication::translate(formName, "Preset:"), presetFrame);
  presetLabel->setObjectName("presetLabel");
  QFont bold = presetLabel->font();
  bold.setWeight(QFont::Bold);
  presetLabel->setFont(bold);
  hbox->addWidget(presetLabel);
  hbox->addStretch();
  presetList = new QComboBox(presetFrame);
  presetList->setObjectName("presetList");
  presetList->setMinimumSize(140, 20);
  hbox->addWidget(presetList);
  presetList->setAccessibleName(tr_("Preset"));
  presetButton =
      iconButton(presetFrame, "presetButton", prefix + "/icons/restore.png", tr_("Restore Preset"),
                 tr_("Click this button to load/restore the default settings for selected preset."));
  hbox->addWidget(presetButton);
  hbox->addStretch();
  buttonLoad = iconButton(presetFrame, "buttonLoad", prefix + "/icons/load.png", tr_("Load"),
                          tr_("Load settings from a settings file or an MPEG stream (Alt+L)"));
  buttonLoad->setShortcut(QKeySequence("Alt+L"));
  buttonSave = iconButton(presetFrame, "buttonSave", prefix + "/icons/save.png", tr_("Save"),
                          tr_("Save the settings to a settings file (Alt+S)"));
  buttonSave->setShortcut(QKeySequence("Alt+S"));
  hbox->addWidget(buttonLoad);
  hbox->addWidget(buttonSave);
  vbox->addWidget(presetFrame);

  splitter = new QSplitter(Qt::Vertical, dlg);
  splitter->setObjectName("splitter");
  // Keeps the user from dragging the log or the tabs down to nothing.
  splitter->setChildrenCollapsible(false);
  infoFrame = new QFrame(splitter);
  infoFrame->setObjectName("infoFrame");
  infoFrame->setMinimumHeight(24);
  // With the log pane capped at 98 pixels, further height goes to the tabs.
  infoFrame->setMaximumHeight(98);
  infoFrame->setFrameShape(QFrame::StyledPanel);
  infoFrame->setFrameShadow(QFrame::Sunken);
  infoFrame->setToolTip(QCoreApplication::translate(formName, "Info Window"));
  auto* hbox1 = new QHBoxLayout(infoFrame);
  hbox1->setObjectName("hboxLayout1");
  errorLog = new QTextEdit(infoFrame);
  errorLog->setObjectName("errorLog");
  errorLog->setMinimumSize(100, 2);
  errorLog->setMaximumHeight(80);
  errorLog->setReadOnly(true);
  errorLog->setAutoFormatting(QTextEdit::AutoBulletList);
  errorLog->setAccessibleName(tr_("Info Window"));
  hbox1->addWidget(errorLog);
  tabWidget = new QTabWidget(splitter);
  tabWidget->setObjectName("tabWidget");
  tabWidget->setMinimumSize(320, 200);
  tabWidget->setFocusPolicy(Qt::StrongFocus);
  tabWidget->setTabPosition(QTabWidget::North);
  tabWidget->setUsesScrollButtons(true);
  tabWidget->setAccessibleName(tr_("Settings"));
  // Both panes joined the splitter when they were created with it as parent; adding them again
  // fixes their order, log above tabs.
  splitter->addWidget(infoFrame);
  splitter->addWidget(tabWidget);
  vbox->addWidget(splitter);

  buttonFrame = new QFrame(dlg);
  buttonFrame->setObjectName("buttonFrame");
  buttonFrame->setFrameShape(QFrame::StyledPanel);
  buttonFrame->setFrameShadow(QFrame::Sunken);
  auto* hbox2 = new QHBoxLayout(buttonFrame);
  hbox2->setObjectName("hboxLayout2");
  hbox2->addSpacerItem(new QSpacerItem(299, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  buttonCancel = iconButton(buttonFrame, "buttonCancel", prefix + "/icons/cancel.png", tr_("Cancel"),
                            tr_("Close the dialog without keeping the changes"));
  buttonOk = iconButton(buttonFrame, "buttonOk", prefix + "/icons/ok.png", tr_("OK"),
                        tr_("Check the settings and keep them"));
  buttonOk->setFocusPolicy(Qt::StrongFocus);
  // Enter presses OK unless the focused widget takes the key itself.
  buttonOk->setDefault(true);
  hbox2->addWidget(buttonCancel);
  hbox2->addWidget(buttonOk);
  vbox->addWidget(buttonFrame);

  dlg->setWindowTitle(title);
}

// ---- log and message callbacks

namespace {

// A QPointer turns null by itself when the log widget is destroyed, so a message that arrives
// later finds no log instead of a dangling pointer.
QPointer<QTextEdit> g_logWidget;
QString g_productTitle;
// report() appends to these texts and dlgShowLog reads them without emptying them; whoever starts
// a new check has to clear them through dlgLog() first.
DialogLog g_log;

enum class Kind { Error, Warning, Info };

LocalizeConvertFn g_convert = nullptr;

// One conversion of a printf format, as far as it decides what argument is read: '*' widths and
// precisions, the length modifier and the conversion letter. Flags, digits and the text around
// do not matter.
std::string conversions(const char* f) {
  // Gives one entry per conversion, closed by '|'. "%-5d of %s" and "%d: %s" both give "d|s|" and
  // match, while "%*.2lf" gives "*lf|" because the star reads an extra int.
  std::string out;
  for (const char* p = f; p && *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    std::string one;
    while (*p && strchr("-+ #0'", *p)) ++p;
    // Positional arguments ("%2$s") are kept whole: they must match exactly.
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    // Leading digits may be an argument position or a width, and the character after them decides.
    // With '$' they are recorded; otherwise the scan returns to them and skips them as a width.
    if (*p == '$') {
      one.append(digits, p + 1);
      ++p;
      while (*p && strchr("-+ #0'", *p)) ++p;
    } else {
      p = digits;
    }
    if (*p == '*') {
      one += '*';
      ++p;
    }
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        one += ".*";
        ++p;
      }
      while (*p >= '0' && *p <= '9') ++p;
    }
    while (*p && strchr("hlLqjzt", *p)) one += *p++;
    if (!*p) {
      // Stopping here keeps the outer loop from stepping past the terminating null.
      out += "?|";  // a format that ends inside a conversion
      break;
    }
    one += *p;
    out += one + "|";
  }
  return out;
}

// Formats one message and sends it one of two ways. With a log widget that is not visible yet, the
// user gets a message box at once; with a visible log, or none, the text is collected by kind
// until dlgShowLog shows it.
int report(Kind kind, const char* format, va_list ap) {
  // A converted format is used only when it reads the same arguments as the original.
  if (format && g_convert) {
    const char* converted = g_convert(format);
    if (converted && dlgSameConversions(format, converted)) format = converted;
  }
  // Bounded formatting: the buffer of the design holds 532 bytes.
  char buf[532];
  // Given a size of 531, this stores at most 530 characters and the terminating null; longer
  // messages are cut.
  vsnprintf(buf, sizeof buf - 1, format ? format : "", ap);
  QString text = QString::fromUtf8(buf) + "\n";
  QTextEdit* log = g_logWidget;
  if (log && !log->isVisible()) {
    QWidget* parent = log->parentWidget();
    const QString title = QCoreApplication::translate("QObject", "Veltrane") + " " + g_productTitle;
    if (kind == Kind::Error)
      QMessageBox::critical(parent, title, text, QMessageBox::Ok);
    else if (kind == Kind::Warning)
      QMessageBox::warning(parent, title, text, QMessageBox::Ok);
    else
      QMessageBox::information(parent, title, text, QMessageBox::Ok);
  } else {
    (kind == Kind::Error ? g_log.errors : kind == Kind::Warning ? g_log.warnings : g_log.infos) += text;
  }
  // Returns the length of the text as stored, so a cut message counts as cut, unlike the result of
  // vsnprintf.
  return static_cast<int>(strlen(buf));
}

}  // namespace

bool dlgSameConversions(const char* original, const char* converted) {
  // A missing text counts as different, so the caller keeps the original format.
  if (!original || !converted) return false;
  return conversions(original) == conversions(converted);
}

void dlgSetConvertFunction(LocalizeConvertFn fn) { g_convert = fn; }

DialogLog& dlgLog() { return g_log; }
void dlgSetLogWidget(QTextEdit* log) { g_logWidget = log; }
QTextEdit* dlgLogWidget() { return g_logWidget; }
void dlgSetProductTitle(const QString& title) { g_productTitle = title; }

void dlgShowLog() {
  QTextEdit* log = g_logWidget;
  if (!log) return;
  // The colour applies to text inserted after it is set, so it has to change before each block.
  log->setTextColor(g_log.warning);
  // Runs even without warnings, because replacing the text is what removes the previous check's
  // output. Errors and information are appended, and skipped when empty to avoid a blank line.
  log->setPlainText(g_log.warnings);
  log->setTextColor(g_log.error);
  if (!g_log.errors.isEmpty()) log->append(g_log.errors);
  log->setTextColor(g_log.information);
  if (!g_log.infos.isEmpty()) log->append(g_log.infos);
}

int dlgErrPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = report(Kind::Error, format, ap);
  va_end(ap);
  return n;
}

int dlgWrnPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = report(Kind::Warning, format, ap);
  va_end(ap);
  return n;
}

int dlgInfPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = report(Kind::Info, format, ap);
  va_end(ap);
  return n;
}

// Looks up a function by name and returns it untyped: the receiver must cast it to its exact
// signature, such as int(const char*, ...) for "err_printf". An unknown name gives null.
void* dlgGetResource(const char* name) {
  if (!name) return nullptr;
  if (strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(&malloc);
  if (strcmp(name, "free") == 0) return reinterpret_cast<void*>(&free);
  if (strcmp(name, "err_printf") == 0) return reinterpret_cast<void*>(&dlgErrPrintf);
  if (strcmp(name, "wrn_printf") == 0) return reinterpret_cast<void*>(&dlgWrnPrintf);
  if (strcmp(name, "inf_printf") == 0) return reinterpret_cast<void*>(&dlgInfPrintf);
  if (strcmp(name, "prg_printf") == 0) return reinterpret_cast<void*>(&dlgPrgPrintf);
  return nullptr;
}

namespace {
QStringList g_resourceNames;
void remember(const QString& name) {
  if (!g_resourceNames.contains(name)) g_resourceNames.append(name);
}
}  // namespace

QIcon dlgIcon(const QString& path) {
  // Noted before loading, so the list also holds names for which no icon exists.
  remember(path);
  return QIcon(path);
}

QStringList dlgResourceNames() { return g_resourceNames; }

void dlgApplySkin(QWidget* widget, const QString& prefix, const QString& name) {
  remember(prefix + "/skins/" + name + ".qss");
  QFile f(prefix + "/skins/" + name + ".qss");
  QString sheet;
  if (f.open(QIODevice::ReadOnly)) sheet = QString::fromLatin1(f.readAll());
  // An empty sheet is set as well, which removes a skin applied earlier.
  widget->setStyleSheet(sheet);
}

// ---- library binding

namespace {

DynLib* g_engine = nullptr;
DynLib* g_import = nullptr;
void* g_defaults = nullptr;
void* g_check = nullptr;
QTranslator* g_translator = nullptr;
QLibrary* g_localisation = nullptr;

// Takes the pointer by reference and nulls it, so releasing twice does nothing the second time.
void closeLib(DynLib*& lib) {
  if (!lib) return;
  dynLibClose(lib);
  dynLibDone(lib);
  delete lib;
  lib = nullptr;
}

}  // namespace

void* dlgDefaults() { return g_defaults; }
void* dlgCheck() { return g_check; }

void dlgReleaseLibraries() {
  closeLib(g_engine);
  closeLib(g_import);
  // The two pointers may lead into the engine just closed, so they go with it.
  g_defaults = nullptr;
  g_check = nullptr;
}

int dlgBindLibraries(const DialogModule& m) {
  // A previous run's libraries are released first; otherwise their handles would be overwritten
  // and lost.
  dlgReleaseLibraries();
  g_engine = new DynLib;
  dynLibInit(g_engine);
  for (const char* base : {m.engineFirst, m.engineSecond}) {
    // The first library that opens ends the search, even if it lacks an export; the built-in pair
    // then takes over and the second name is not tried.
    if (dynLibOpen(g_engine, base, nullptr)) {
      configDebugOutput(QString(m.logUsed).arg(base).toUtf8().constData());
      g_defaults = dynLibSymbol(g_engine, m.defaultsExport);
      g_check = dynLibSymbol(g_engine, m.checkExport);
      break;
    }
  }
  if (!g_defaults || !g_check) {
    // Both from one place: never an engine Defaults with the built-in check.
    g_defaults = m.localDefaults;
    g_check = m.localCheck;
    configDebugOutput(m.logLocal);
  }
  g_import = new DynLib;
  dynLibInit(g_import);
  // Keeps the first of these that opens loaded until dlgReleaseLibraries. No symbol is looked up
  // in it here, and the function returns 0 with or without it.
  for (const char* base : {"media_import", "mpeg_reader"}) {
    if (dynLibOpen(g_import, base, nullptr)) {
      configDebugOutput(QString(m.logUsed).arg(base).toUtf8().constData());
      break;
    }
  }
  return 0;
}

void dlgInstallTranslator(const DialogModule& m) {
  // Made once and used again by later runs in the same process.
  if (!g_translator) g_translator = new QTranslator;
  QString code;
  const QLocale::Language lang = QLocale::system().language();
  if (lang == QLocale::German)
    code = "de";
  else if (lang == QLocale::Japanese)
    code = "jp";
  // Other languages keep the source texts and get no conversion function.
  if (code.isEmpty()) return;
  for (const QString& dir : QCoreApplication::libraryPaths()) {
    if (g_translator->load(QString(m.catalogPrefix) + code, dir)) {
      QCoreApplication::installTranslator(g_translator);
      QString file = QString(m.localisationFile);
      file.replace(".dll", ".so");
      // Taken from the directory that supplied the catalogue, so the two belong together. The
      // strings are joined without a separator, so localisationFile must begin with one.
      g_localisation = new QLibrary(dir + file);
      break;
    }
  }
  if (!g_localisation) return;
  // Converted message formats pass dlgSameConversions before they are used (report()).
  g_convert = reinterpret_cast<LocalizeConvertFn>(g_localisation->resolve("localizeConvertStr"));
  using SetLanguageFn = void (*)(int);
  // Other languages returned above, so 17 stands for the Japanese case.
  if (auto setLanguage = reinterpret_cast<SetLanguageFn>(g_localisation->resolve("localizeSetLanguage")))
    setLanguage(lang == QLocale::German ? 7 : 17);
}

// ---- native-window host

QWinWidget::QWinWidget(WId nativeParent, QObject* parentObject, Qt::WindowFlags f)
    : QWidget(qobject_cast<QWidget*>(parentObject), f), native_(nativeParent) {
  if (!native_) return;
  // Three cases follow from here: a widget of this process (host_), a foreign X11 window
  // (foreign_), or neither, in which case the focus and enable helpers below do nothing.
  host_ = QWidget::find(native_);
  // A window of another program: only X11 lets us reach one.
  if (!host_ && native_window::isX11Window(native_)) {
    foreign_ = true;
    foreignWindow_ = QWindow::fromWinId(native_);
  }
}

QWinWidget::~QWinWidget() {
  // If the widget goes away while a modal child is up, the cover must go too, or the host's window
  // would stay without input.
  if (shield_) native_window::destroyShield(shield_);
  delete foreignWindow_;  // the wrapper only; the host's window stays
}

QRect QWinWidget::nativeParentGeometry() const {
  // A top-level host counts with its frame; an embedded widget has to be mapped from its own
  // coordinates to the desktop.
  if (host_)
    return host_->isWindow() ? host_->frameGeometry()
                             : QRect(host_->mapToGlobal(QPoint(0, 0)), host_->size());
  if (foreign_) return native_window::geometry(native_);
  return {};
}

void QWinWidget::setNativeParentEnabled(bool on) {
  if (host_) {
    host_->setEnabled(on);
  } else if (foreign_) {
    // The checks on shield_ make repeated calls harmless: disabling twice creates one cover, and
    // enabling without one does nothing.
    if (!on && !shield_) shield_ = native_window::createShield(native_);
    if (on && shield_) {
      native_window::destroyShield(shield_);
      shield_ = 0;
    }
  }
}

void QWinWidget::rememberFocus() {
  // The first window remembered is kept, so showing a second dialog does not replace it with one
  // of ours.
  if (previousFocus_) return;
  if (foreign_) previousFocus_ = native_window::inputFocus();
  // Falls back to the host window when it is a widget of this process or the focus query gave
  // nothing.
  if (!previousFocus_) previousFocus_ = native_;
}

void QWinWidget::focusNativeParent() {
  if (host_) {
    host_->activateWindow();
    host_->setFocus(Qt::OtherFocusReason);
  } else if (foreign_) {
    native_window::setInputFocus(native_);
  }
}

void QWinWidget::childEvent(QChildEvent* e) {
  if (e->child()->isWidgetType()) {
    if (e->added()) {
      // Watching children as they are added lets a dialog work with the host merely by having this
      // widget as parent; it needs no code of its own for that.
      e->child()->installEventFilter(this);
    } else if (e->removed()) {
      // Covers a dialog that is deleted or moved to another parent without a Hide event, which
      // would otherwise leave the host disabled.
      if (reenableParent_) setNativeParentEnabled(true);
      reenableParent_ = false;
      e->child()->removeEventFilter(this);
    }
  }
  QWidget::childEvent(e);
}

bool QWinWidget::eventFilter(QObject* watched, QEvent* event) {
  auto* w = qobject_cast<QWidget*>(watched);
  if (!w) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Show:
      if (w->isWindow()) {
        // The focus is noted before the host is disabled and the dialog takes the keyboard;
        // afterwards the old owner could not be found.
        rememberFocus();
        hide();
        // The show event comes before the window is mapped: the window manager sees the dialog
        // as belonging to the host from the start.
        if (foreignWindow_ && w->windowHandle()) w->windowHandle()->setTransientParent(foreignWindow_);
        if (w->isModal() && !reenableParent_) {
          // reenableParent_ records that the host was disabled here, so a repeated Show does not
          // do it again and Hide undoes it once.
          setNativeParentEnabled(false);
          reenableParent_ = true;
        }
      }
      break;
    case QEvent::Hide:
      if (reenableParent_) {
        // Enabling comes before the focus calls below, because a disabled widget does not accept
        // focus.
        setNativeParentEnabled(true);
        reenableParent_ = false;
      }
      if (host_) {
        host_->activateWindow();
        host_->setFocus();
      } else if (foreign_ && !native_window::setInputFocus(previousFocus_ ? previousFocus_ : native_)) {
        native_window::setInputFocus(native_);
      }
      // With a dialog that deletes itself, this host widget has no further use. The deletion is
      // deferred because its own event filter is still running.
      if (w->testAttribute(Qt::WA_DeleteOnClose) && w->isWindow()) deleteLater();
      break;
    case QEvent::Close:
      if (host_)
        host_->activateWindow();
      else if (foreign_)
        native_window::setInputFocus(native_);
      if (w->testAttribute(Qt::WA_DeleteOnClose)) deleteLater();
      break;
    case QEvent::WindowDeactivate:
      if (w->isModal() && w->isHidden()) {
        if (host_)
          host_->raise();
        else if (foreign_)
          native_window::raise(native_);
      }
      break;
    default:
      break;
  }
  // The events are observed, not consumed, so the child still handles them.
  return QWidget::eventFilter(watched, event);
}

bool QWinWidget::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
  // The host moved the keyboard focus into this window: continue in the focus chain, backwards
  // when Shift is held.
  if (eventType == "xcb_generic_event_t" && message) {
    const auto* e = static_cast<const unsigned char*>(message);
    constexpr unsigned char kFocusIn = 9;  // XCB_FOCUS_IN
    // X11 sets the top bit of the type for events sent by another client; masking it makes 0x89
    // count as 9 too.
    if ((e[0] & 0x7F) == kFocusIn) {
      const bool shift = QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier;
      QFocusEvent in(QEvent::FocusIn, shift ? Qt::BacktabFocusReason : Qt::TabFocusReason);
      // Passes the change on as an ordinary Qt focus event, which focusInEvent turns into a move
      // to a Tab stop.
      QCoreApplication::sendEvent(this, &in);
    }
  }
  return QWidget::nativeEvent(eventType, message, result);
}

void QWinWidget::focusInEvent(QFocusEvent* e) {
  // Other reasons, such as a mouse click, must not move the focus along the chain.
  if (e->reason() != Qt::TabFocusReason && e->reason() != Qt::BacktabFocusReason) return;
  QWidget* candidate = this;
  do {
    // The focus chain is a ring, so coming back to this widget means there is no Tab stop, and the
    // focus stays.
    candidate = candidate->nextInFocusChain();
  } while (candidate != this && !(candidate->focusPolicy() & Qt::TabFocus));
  if (candidate == this) return;
  candidate->setFocus(e->reason());
  candidate->setAttribute(Qt::WA_KeyboardFocusChange);
  candidate->window()->setAttribute(Qt::WA_KeyboardFocusChange);
  // The search above stops at the first Tab stop, but entering backwards should land on the last.
  // One step back wraps around to it. The base version is called because the override would hand
  // the focus to the host again.
  if (e->reason() == Qt::BacktabFocusReason) QWidget::focusNextPrevChild(false);
}

// Decides whether Tab stays inside the dialog or leaves for the host window. The chain is a ring
// through the window itself, so passing a window before finding a usable Tab stop means the end
// was reached.
bool QWinWidget::focusNextPrevChild(bool next) {
  QWidget* current = focusWidget();
  if (!current) return QWidget::focusNextPrevChild(next);
  auto tabStop = [](const QWidget* w) {
    return (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled();
  };
  if (next) {
    // A window boundary before the next Tab stop: the focus leaves for the host window.
    for (QWidget* w = current->nextInFocusChain(); w && w != current; w = w->nextInFocusChain()) {
      if (w->isWindow()) {
        focusNativeParent();
        return true;
      }
      if (tabStop(w)) break;
    }
    return QWidget::focusNextPrevChild(true);
  }
  if (current->isWindow()) {
    focusNativeParent();
    return true;
  }
  // The first Tab stop after a window boundary hands the focus back to the host window.
  QWidget* boundary = nullptr;
  // Walks the whole ring forward because the chain is followed in one direction here. For a ring
  // of window, A, B: from A the walk meets B, then the window, so the boundary stands and the
  // focus leaves; from B it meets the window, then A, which clears the boundary, and the focus
  // moves back to A.
  for (QWidget* w = current->nextInFocusChain(); w && w != current; w = w->nextInFocusChain()) {
    if (w->isWindow())
      boundary = w;
    else if (tabStop(w))
      boundary = nullptr;
  }
  if (boundary) {
    focusNativeParent();
    return true;
  }
  return QWidget::focusNextPrevChild(false);
}

// ---- fitting a dialog to its screen

namespace {

// True when the maximum is below the needed width, or when minimum and maximum contradict each
// other.
bool relaxedWidth(QWidget* w, int need) {
  return w->maximumWidth() < need || w->minimumWidth() > w->maximumWidth();
}

// Lists, boxes, labels and buttons whose fixed sizes are smaller than their texts need grow.
void fitWidgets(QWidget* root) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (auto* c = qobject_cast<QComboBox*>(w)) {
      // The page's minimum width stays as a lower bound while the other limits go, so the box can
      // grow to its longest entry but not shrink below the design.
      const int floor = c->minimumWidth();
      c->setSizeAdjustPolicy(QComboBox::AdjustToContents);
      c->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
      c->setMinimumSize(floor, 0);
      c->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    } else if (auto* b = qobject_cast<QAbstractSpinBox*>(w)) {
      const int floor = b->minimumWidth();
      b->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
      b->setMinimumSize(floor, 0);
      b->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    } else if (qobject_cast<QLabel*>(w) ||
               (qobject_cast<QAbstractButton*>(w) && !static_cast<QAbstractButton*>(w)->text().isEmpty())) {
      // These are loosened just where the text needs more room, so a limit that already fits
      // stays.
      const QSize hint = w->sizeHint();
      if (relaxedWidth(w, hint.width())) w->setMaximumWidth(QWIDGETSIZE_MAX);
      if (w->maximumHeight() < hint.height()) w->setMaximumHeight(QWIDGETSIZE_MAX);
    }
  }
}

QWidget* child(QDialog* dlg, const char* name) { return dlg->findChild<QWidget*>(name); }

// The order of the layout: the preset row, the log, the tabs with their pages, Cancel, OK.
void setLayoutTabOrder(QDialog* dlg) {
  QList<QWidget*> order;
  for (const char* name : {"presetList", "presetButton", "buttonLoad", "buttonSave", "errorLog", "tabWidget"})
    if (QWidget* w = child(dlg, name)) order.append(w);
  if (auto* tabs = qobject_cast<QTabWidget*>(child(dlg, "tabWidget"))) {
    for (int i = 0; i < tabs->count(); ++i)
      for (QWidget* w : tabs->widget(i)->findChildren<QWidget*>())
        if (w->focusPolicy() & Qt::TabFocus && !w->focusProxy() && w->window() == dlg) order.append(w);
  }
  for (const char* name : {"buttonCancel", "buttonOk"})
    if (QWidget* w = child(dlg, name)) order.append(w);
  // The pairs have to be linked from front to back, since each call places the second widget right
  // behind the first.
  for (int i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

}  // namespace

void dlgFitDialog(QDialog* dlg) {
  if (!dlg) return;
  // Has to come before the size hint is read below, because it changes how wide the contents want
  // to be.
  fitWidgets(dlg);
  setLayoutTabOrder(dlg);
  QScreen* screen = dlg->screen() ? dlg->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // Room for a window manager's frame and title bar.
  const QRect avail = screen->availableGeometry().adjusted(0, 0, -16, -40);
  // Makes the layout take in the changed limits now, so the hint is current.
  if (dlg->layout()) dlg->layout()->activate();
  const QSize hint = dlg->sizeHint();
  // Width may grow to the hint, height may only shrink. With 1024 x 728 available, a dialog of 400
  // x 804 whose hint is 450 wide becomes 450 x 728.
  const int w = qMin(qMax(dlg->width(), hint.width()), avail.width());
  const int h = qMin(dlg->height(), avail.height());
  // The minimum is lowered first, or resize would be held at the old one: with 460 pixels
  // available, a minimum height of 500 becomes 460.
  dlg->setMinimumSize(qMin(dlg->minimumWidth(), w), qMin(dlg->minimumHeight(), h));
  dlg->resize(w, h);
  dlg->move(avail.x() + (avail.width() - w) / 2, avail.y() + (avail.height() - h) / 2);
}

void dlgReportFileError(const QString& text, const QStringList& reasons) {
  QTextEdit* log = g_logWidget;
  if (!log) return;
  log->setTextColor(g_log.error);
  // Appends to what the log shows, so the messages of the last check stay readable above it.
  log->append(text);
  for (const QString& r : reasons) log->append(r.trimmed());
  log->moveCursor(QTextCursor::End);
}

static DebugCapture* g_capture = nullptr;

// Captures nest: the newest receives the lines and remembers the one before it. They must
// therefore end in reverse order, as local objects do.
DebugCapture::DebugCapture() : previous_(g_capture) {
  g_capture = this;
  configSetDebugSink(&DebugCapture::sink);
}

DebugCapture::~DebugCapture() {
  g_capture = previous_;
  // The sink stays installed while an outer capture is alive, which then receives lines again.
  if (!g_capture) configSetDebugSink(nullptr);
}

void DebugCapture::sink(const char* text) {
  // The sink is a plain function without an object, so it finds its receiver through g_capture.
  if (g_capture && text) g_capture->lines_.append(QString::fromUtf8(text).trimmed());
}

// ---- dialog run

int dlgRunSettingsDialog(const DialogModule& m, void* record, int flags, void* host,
                         const DialogFactory& make) {
  if (!record) return 1;
  const bool qtHost = (static_cast<unsigned>(flags) & kDlgQtHost) != 0;
  // With kDlgQtHost set, host is the caller's QApplication and is required; without the flag it is
  // a window id and may be null.
  if (qtHost && !host) return 1;
  // Without a window system Qt would end the host's process: the host gets an error instead.
  QString why;
  if (!qtHost && !QApplication::instance() && !native_window::displayAvailable(&why)) {
    configDebugOutput((QString(m.productTitle) + " Dialog cannot be shown: " + why).toUtf8().constData());
    return 1;
  }
  // Bound before the dialog is made, so that its constructor can already use dlgDefaults and
  // dlgCheck.
  dlgBindLibraries(m);
  dlgSetProductTitle(m.productTitle);
  int result = 0;
  if (qtHost) {
    auto* app = static_cast<QApplication*>(host);
    dlgInstallTranslator(m);
    QWidget* parent = QApplication::activeWindow();
    QDialog* dlg = make(record, flags, parent);
    dlgFitDialog(dlg);
    if (!parent) dlg->activateWindow();
    // The unique connection keeps a second run in the same host from adding the link again.
    QObject::connect(app, &QGuiApplication::lastWindowClosed, app, &QCoreApplication::quit,
                     Qt::UniqueConnection);
    result = dlg->exec();
    delete dlg;
  } else {
    // A host that is itself a Qt program without saying so keeps its application object.
    static int argc = 1;
    // Static because QApplication keeps referring to argc and argv for as long as it lives.
    static char arg0[] = "settings";
    static char* argv[] = {arg0, nullptr};
    QApplication* own = nullptr;
    // `own` stays null when the host already has an application, so the delete at the end leaves
    // that one alone.
    if (!QApplication::instance()) own = new QApplication(argc, argv);
    dlgInstallTranslator(m);
    QWinWidget* win = nullptr;
    QWidget* parent = nullptr;
    if (host) {
      win = new QWinWidget(reinterpret_cast<WId>(host));
      if (QScreen* screen = QGuiApplication::primaryScreen()) win->setGeometry(screen->virtualGeometry());
      parent = win;
    }
    QDialog* dlg = make(record, flags, parent);
    dlgFitDialog(dlg);
    // dlgFitDialog has already centred the dialog on its screen; without a valid host rectangle
    // that position stands.
    const QRect r = win ? win->nativeParentGeometry() : QRect();
    if (r.isValid()) {
      // Centred on the host window, kept on its screen.
      int x = (r.left() + r.left() + r.width()) / 2 - dlg->width() / 2;
      int y = (r.top() + r.top() + r.height()) / 2 - dlg->height() / 2;
      if (QScreen* screen = QGuiApplication::screenAt(r.center()) ? QGuiApplication::screenAt(r.center())
                                                                  : QGuiApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        // The inner maximum matters when the dialog is wider than the screen: the upper bound
        // would fall below the lower one, which qBound does not allow. The left edge then wins.
        x = qBound(avail.left(), x, qMax(avail.left(), avail.left() + avail.width() - dlg->width()));
        y = qBound(avail.top(), y, qMax(avail.top(), avail.top() + avail.height() - dlg->height()));
      }
      dlg->move(x, y);
    }
    dlg->activateWindow();
    result = dlg->exec();
    // The order matters: the dialog goes before the host widget that is its parent, and the
    // application last, since widgets must not outlive it.
    delete dlg;
    delete win;
    delete own;
  }
  delete g_localisation;
  g_localisation = nullptr;
  // The function was resolved from the localisation library, so it is dropped together with it;
  // one set through dlgSetConvertFunction is cleared here as well.
  g_convert = nullptr;
  dlgSetLogWidget(nullptr);
  dlgReleaseLibraries();
  return result == QDialog::Accepted ? kDlgAccepted : kDlgRejected;
}
