// Pieces shared by the settings dialogs: page key maps and update helpers, the collapsible group
// stack, the first tab's frame, the dialog window frame with its log, the message callbacks the
// settings check reports through, skins, the native-window host and the dialog run.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTextEdit>
#include <QWindow>

#include <functional>

#include "config_common/config_state.h"

// widget -> display key of one page or dialog.
class KeyMap {
 public:
  void registerStateKey(QObject* widget, const QString& key) { map_.insert(widget, key); }
  QString keyOf(const QObject* widget) const { return map_.value(const_cast<QObject*>(widget)); }
  void clear() { map_.clear(); }

  void syncComboBox(QComboBox* box, const ConfigState& state) const;
  void syncCheckBox(QAbstractButton* box, const ConfigState& state) const;
  void syncSpinBox(QSpinBox* box, const ConfigState& state) const;
  // The one-entry states of the page slots.
  ConfigState textState(const QObject* sender, const QString& text) const;
  ConfigState boolState(const QObject* sender, bool on) const;
  ConfigState intState(const QObject* sender, int value) const;

 private:
  QHash<QObject*, QString> map_;
};

// A scrollable column of collapsible groups with bold titles.
class ToolBox : public QFrame {
 public:
  explicit ToolBox(QWidget* parent = nullptr, Qt::WindowFlags f = {});
  // resourcePrefix names the module's icons (":/dlg_mpa" ...).
  void addItem(QWidget* page, const QString& title, const QString& resourcePrefix = QString());
  QPushButton* toggleButton(int group) const { return buttons_.value(group); }

 private:
  QFrame* container_;
  QGridLayout* grid_;
  QList<QPushButton*> buttons_;
};

// The frame of the first tab: "IBasicPage" with a "collectionFrame" in "vboxLayout".
QFrame* setupBasicPageFrame(QFrame* page);
// Puts a ToolBox into a container's collection frame: titles bold, pages normal.
ToolBox* addToolBox(QFrame* collectionFrame, QWidget* owner);

// The window frame shared by the settings dialogs.
struct DialogFrame {
  QLabel* bannerFrame;
  QFrame* presetFrame;
  QLabel* presetLabel;
  QComboBox* presetList;
  QPushButton* presetButton;
  QPushButton* buttonLoad;
  QPushButton* buttonSave;
  QSplitter* splitter;
  QFrame* infoFrame;
  QTextEdit* errorLog;
  QTabWidget* tabWidget;
  QFrame* buttonFrame;
  QPushButton* buttonCancel;
  QPushButton* buttonOk;

  // Builds the frame on the dialog; formName is the object name ("IMPAEncoderDlg"), prefix the
  // module's resource prefix.
  void setupUi(QDialog* dlg, const char* formName, const QString& title, const QString& prefix);
};

// Log colours and the three message texts of one check (module-wide).
struct DialogLog {
  QColor error{235, 0, 0};
  QColor warning{235, 192, 0};
  QColor information{235, 255, 255};
  QString errors, warnings, infos;
};
DialogLog& dlgLog();
void dlgSetLogWidget(QTextEdit* log);
QTextEdit* dlgLogWidget();
// Shows the texts of the latest check in the log.
void dlgShowLog();
void dlgSetProductTitle(const QString& title);

// The callback_lookup_fn handed to the settings check.
void* dlgGetResource(const char* name);
int dlgErrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int dlgWrnPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int dlgInfPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int dlgPrgPrintf(const char* format, ...);

// Loads ":/<prefix>/skins/<name>.qss" as the widget's style sheet (empty when missing).
void dlgApplySkin(QWidget* widget, const QString& prefix, const QString& name);

// An icon of the module's resources; the name is remembered for dlgResourceNames.
QIcon dlgIcon(const QString& path);
// Every resource name the dialog code asked for in this process (icons, skins).
QStringList dlgResourceNames();

// Makes a constructed dialog fit its screen: lists and boxes wide enough for their texts, the tab
// order of the layout (preset row, log, tabs and their pages, Cancel, OK), and a size and position
// inside the screen's available area. Run by dlgRunSettingsDialog on every dialog it shows.
void dlgFitDialog(QDialog* dlg);

// Shows a failed load or save in the dialog's log, with the module's reasons when it gave any.
void dlgReportFileError(const QString& text, const QStringList& reasons);

// Collects the module's debug output lines while it lives (the reasons a load or save failed).
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
  const QStringList& lines() const { return lines_; }

 private:
  static void sink(const char* text);
  QStringList lines_;
  DebugCapture* previous_;
};

// True when a converted printf format may replace the original: both hold the same conversions
// (the same argument kinds in the same order, '%%' aside).
bool dlgSameConversions(const char* original, const char* converted);
// The convert-string function of the bound localisation library (tests may set their own).
using LocalizeConvertFn = const char* (*)(const char*);
void dlgSetConvertFunction(LocalizeConvertFn fn);

// What differs between the dialog modules.
struct DialogModule {
  const char* engineFirst;
  const char* engineSecond;
  const char* defaultsExport;
  const char* checkExport;
  void* localDefaults;
  void* localCheck;
  const char* logUsed;  // "%1" is the library's base name
  const char* logLocal;
  const char* catalogPrefix;
  const char* localisationFile;
  const char* productTitle;
};

// The bound engine functions (or the built-in ones) of the running dialog.
void* dlgDefaults();
void* dlgCheck();
int dlgBindLibraries(const DialogModule& m);
void dlgReleaseLibraries();
void dlgInstallTranslator(const DialogModule& m);

constexpr int kDlgAccepted = 1000;
constexpr int kDlgRejected = 1001;
constexpr unsigned kDlgQtHost = 0x10000000;

using DialogFactory = std::function<QDialog*(void* record, int flags, QWidget* parent)>;
// Runs one dialog: 1000 accepted, 1001 closed otherwise, 1 when it could not be shown.
int dlgRunSettingsDialog(const DialogModule& m, void* record, int flags, void* host,
                         const DialogFactory& make);

// The native-window host: a hidden widget standing for the host program's window, parent of the
// dialog. The window id names either a widget of this process or, on X11, a window of another
// program. While a modal child is shown the host window takes no input (the widget is disabled;
// a foreign window is covered by an input-only window of ours) and the dialog is transient for it;
// afterwards the host gets the keyboard focus back. Tab and Shift+Tab at the ends of the focus
// chain hand the focus over to the host window.
class QWinWidget : public QWidget {
 public:
  explicit QWinWidget(WId nativeParent, QObject* parentObject = nullptr, Qt::WindowFlags f = {});
  ~QWinWidget() override;
  WId nativeParent() const { return native_; }
  QWidget* hostWidget() const { return host_; }
  bool isForeign() const { return foreign_; }
  // The host window's rectangle on the desktop; empty when unknown.
  QRect nativeParentGeometry() const;
  // The input-only window covering a foreign host while a modal child is up (0 otherwise).
  WId shieldWindow() const { return shield_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void childEvent(QChildEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void rememberFocus();
  void focusNativeParent();
  void setNativeParentEnabled(bool on);

  WId native_;
  QWidget* host_ = nullptr;
  bool foreign_ = false;
  QWindow* foreignWindow_ = nullptr;
  WId previousFocus_ = 0;
  WId shield_ = 0;
  bool reenableParent_ = false;
};
