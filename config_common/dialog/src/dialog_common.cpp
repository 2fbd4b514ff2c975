// Shared settings-dialog code.
#include "config_common/dialog_common.h"

#include <QApplication>
#include <QChildEvent>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLibrary>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QTranslator>
#include <QVBoxLayout>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config_common/dyn_lib.h"
#include "config_common/module_info.h"

// ---- key maps and update helpers

void KeyMap::syncComboBox(QComboBox* box, const ConfigState& state) const {
  ConfigValue v = state.value(keyOf(box));
  const bool was = box->blockSignals(true);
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
  box->setValue(static_cast<int>(qBound(qlonglong(box->minimum()), n, qlonglong(box->maximum()))));
  box->setEnabled(v.enabled);
  box->blockSignals(was);
}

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
  p.setHeightForWidth(scroll->sizePolicy().hasHeightForWidth());
  scroll->setSizePolicy(p);
  scroll->setWidgetResizable(true);
  container_ = new QFrame(this);
  grid_ = new QGridLayout(container_);
  grid_->setAlignment(Qt::AlignTop);
  scroll->setWidget(container_);
  box->addWidget(scroll);
}

void ToolBox::addItem(QWidget* page, const QString& title, const QString& prefix) {
  const int row = grid_->rowCount();
  auto* button = new QPushButton(container_);
  button->setFixedSize(20, 20);
  button->setCheckable(true);
  button->setChecked(true);
  QIcon icon;
  icon.addFile(prefix + "/icons/down.png", QSize(), QIcon::Normal, QIcon::On);
  icon.addFile(prefix + "/icons/right.png", QSize(), QIcon::Normal, QIcon::Off);
  button->setIcon(icon);
  auto* label = new QLabel(title, container_);
  QFont bold = label->font();
  bold.setWeight(QFont::Bold);
  label->setFont(bold);
  grid_->addWidget(button, row, 0);
  grid_->addWidget(label, row, 1);
  grid_->addWidget(page, row + 1, 0, 1, 2);
  QObject::connect(button, &QPushButton::toggled, page, &QWidget::setVisible);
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
  box->addWidget(tb);
  return tb;
}

// ---- window frame

namespace {

QPushButton* iconButton(QWidget* parent, const char* name, const QString& icon) {
  auto* b = new QPushButton(parent);
  b->setObjectName(name);
  b->setFixedSize(24, 24);
  b->setIcon(QIcon(icon));
  return b;
}

}  // namespace

void DialogFrame::setupUi(QDialog* dlg, const char* formName, const QString& title, const QString& prefix) {
  if (dlg->objectName().isEmpty()) dlg->setObjectName(formName);
  dlg->resize(400, 804);
  dlg->setMinimumSize(400, 500);
  dlg->setMaximumWidth(400);
  dlg->setFocusPolicy(Qt::StrongFocus);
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
  presetButton = iconButton(presetFrame, "presetButton", prefix + "/icons/restore.png");
  presetButton->setToolTip(QCoreApplication::translate(
      formName, "Click this button to load/restore the default settings for selected preset."));
  hbox->addWidget(presetButton);
  hbox->addStretch();
  buttonLoad = iconButton(presetFrame, "buttonLoad", prefix + "/icons/load.png");
  buttonLoad->setShortcut(QKeySequence("Alt+L"));
  buttonSave = iconButton(presetFrame, "buttonSave", prefix + "/icons/save.png");
  buttonSave->setShortcut(QKeySequence("Alt+S"));
  hbox->addWidget(buttonLoad);
  hbox->addWidget(buttonSave);
  vbox->addWidget(presetFrame);

  splitter = new QSplitter(Qt::Vertical, dlg);
  splitter->setObjectName("splitter");
  splitter->setChildrenCollapsible(false);
  infoFrame = new QFrame(splitter);
  infoFrame->setObjectName("infoFrame");
  infoFrame->setMinimumHeight(24);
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
  hbox1->addWidget(errorLog);
  tabWidget = new QTabWidget(splitter);
  tabWidget->setObjectName("tabWidget");
  tabWidget->setMinimumSize(320, 200);
  tabWidget->setFocusPolicy(Qt::StrongFocus);
  tabWidget->setTabPosition(QTabWidget::North);
  tabWidget->setUsesScrollButtons(true);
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
  buttonCancel = iconButton(buttonFrame, "buttonCancel", prefix + "/icons/cancel.png");
  buttonOk = iconButton(buttonFrame, "buttonOk", prefix + "/icons/ok.png");
  buttonOk->setFocusPolicy(Qt::StrongFocus);
  buttonOk->setDefault(true);
  hbox2->addWidget(buttonCancel);
  hbox2->addWidget(buttonOk);
  vbox->addWidget(buttonFrame);

  dlg->setWindowTitle(title);
}

// ---- log and message callbacks

namespace {

QPointer<QTextEdit> g_logWidget;
QString g_productTitle;
DialogLog g_log;

enum class Kind { Error, Warning, Info };

int report(Kind kind, const char* format, va_list ap) {
  // Bounded formatting: the buffer of the design holds 532 bytes.
  char buf[532];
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
  return static_cast<int>(strlen(buf));
}

}  // namespace

DialogLog& dlgLog() { return g_log; }
void dlgSetLogWidget(QTextEdit* log) { g_logWidget = log; }
QTextEdit* dlgLogWidget() { return g_logWidget; }
void dlgSetProductTitle(const QString& title) { g_productTitle = title; }

void dlgShowLog() {
  QTextEdit* log = g_logWidget;
  if (!log) return;
  log->setTextColor(g_log.warning);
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

void dlgApplySkin(QWidget* widget, const QString& prefix, const QString& name) {
  QFile f(prefix + "/skins/" + name + ".qss");
  QString sheet;
  if (f.open(QIODevice::ReadOnly)) sheet = QString::fromLatin1(f.readAll());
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
  g_defaults = nullptr;
  g_check = nullptr;
}

int dlgBindLibraries(const DialogModule& m) {
  dlgReleaseLibraries();
  g_engine = new DynLib;
  dynLibInit(g_engine);
  for (const char* base : {m.engineFirst, m.engineSecond}) {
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
  for (const char* base : {"media_import", "mpeg_reader"}) {
    if (dynLibOpen(g_import, base, nullptr)) {
      configDebugOutput(QString(m.logUsed).arg(base).toUtf8().constData());
      break;
    }
  }
  return 0;
}

void dlgInstallTranslator(const DialogModule& m) {
  if (!g_translator) g_translator = new QTranslator;
  QString code;
  const QLocale::Language lang = QLocale::system().language();
  if (lang == QLocale::German)
    code = "de";
  else if (lang == QLocale::Japanese)
    code = "jp";
  if (code.isEmpty()) return;
  for (const QString& dir : QCoreApplication::libraryPaths()) {
    if (g_translator->load(QString(m.catalogPrefix) + code, dir)) {
      QCoreApplication::installTranslator(g_translator);
      QString file = QString(m.localisationFile);
      file.replace(".dll", ".so");
      g_localisation = new QLibrary(dir + file);
      break;
    }
  }
  // The localisation library's text conversion is not used here: its formats could not be
  // checked against the arguments of the check's messages.
}

// ---- native-window host

QWinWidget::QWinWidget(WId nativeParent, QObject* parentObject, Qt::WindowFlags f)
    : QWidget(qobject_cast<QWidget*>(parentObject), f), native_(nativeParent) {
  if (native_) host_ = QWidget::find(native_);
}

void QWinWidget::childEvent(QChildEvent* e) {
  if (e->child()->isWidgetType()) {
    if (e->added()) {
      e->child()->installEventFilter(this);
    } else if (e->removed()) {
      if (reenableParent_ && host_) host_->setEnabled(true);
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
        hide();
        if (w->isModal() && !reenableParent_ && host_) {
          host_->setEnabled(false);
          reenableParent_ = true;
        }
      }
      break;
    case QEvent::Hide:
      if (reenableParent_ && host_) {
        host_->setEnabled(true);
        reenableParent_ = false;
      }
      if (host_) {
        host_->activateWindow();
        host_->setFocus();
      }
      if (w->testAttribute(Qt::WA_DeleteOnClose) && w->isWindow()) deleteLater();
      break;
    case QEvent::Close:
      if (host_) host_->activateWindow();
      if (w->testAttribute(Qt::WA_DeleteOnClose)) deleteLater();
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

// ---- dialog run

int dlgRunSettingsDialog(const DialogModule& m, void* record, int flags, void* host,
                         const DialogFactory& make) {
  if (!record) return 1;
  const bool qtHost = (static_cast<unsigned>(flags) & kDlgQtHost) != 0;
  if (qtHost && !host) return 1;
  dlgBindLibraries(m);
  dlgSetProductTitle(m.productTitle);
  int result = 0;
  if (qtHost) {
    auto* app = static_cast<QApplication*>(host);
    dlgInstallTranslator(m);
    QWidget* parent = QApplication::activeWindow();
    QDialog* dlg = make(record, flags, parent);
    if (!parent) dlg->activateWindow();
    QObject::connect(app, &QGuiApplication::lastWindowClosed, app, &QCoreApplication::quit,
                     Qt::UniqueConnection);
    result = dlg->exec();
    delete dlg;
  } else {
    // A host that is itself a Qt program without saying so keeps its application object.
    static int argc = 1;
    static char arg0[] = "settings";
    static char* argv[] = {arg0, nullptr};
    QApplication* own = nullptr;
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
    if (win && win->hostWidget()) {
      const QRect r = win->hostWidget()->frameGeometry();
      dlg->move((r.left() + r.right()) / 2 - dlg->width() / 2,
                (r.top() + r.bottom()) / 2 - dlg->height() / 2);
    }
    dlg->activateWindow();
    result = dlg->exec();
    delete dlg;
    delete win;
    delete own;
  }
  delete g_localisation;
  g_localisation = nullptr;
  dlgSetLogWidget(nullptr);
  dlgReleaseLibraries();
  return result == QDialog::Accepted ? kDlgAccepted : kDlgRejected;
}
