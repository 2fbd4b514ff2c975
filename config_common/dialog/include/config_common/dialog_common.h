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
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTextEdit>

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

// Stand-in for the native-window host: the host passes a window id; when it names a widget of
// this process, that widget is the dialog's parent, disabled while the modal dialog is shown and
// given the focus again afterwards. Without one the dialog is a top-level window.
class QWinWidget : public QWidget {
 public:
  explicit QWinWidget(WId nativeParent, QObject* parentObject = nullptr, Qt::WindowFlags f = {});
  WId nativeParent() const { return native_; }
  QWidget* hostWidget() const { return host_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void childEvent(QChildEvent* e) override;

 private:
  WId native_;
  QWidget* host_ = nullptr;
  bool reenableParent_ = false;
};
