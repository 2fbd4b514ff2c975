// The group pages and tab containers of the MPEG-1/2 video settings dialog.
#pragma once

#include <QFrame>
#include <QItemDelegate>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTableView>

#include "config_common/dialog_common.h"

// Base of every video page: key map and the one-entry states of user actions.
class VideoPage : public QFrame {
  Q_OBJECT
 public:
  VideoPage(QWidget* parent, const char* objectName, const char* title, int w, int h);
  // Does nothing by default, so a page without lists to fill, such as StreamStructurePage or
  // QuantMatPage, need not override it.
  virtual void fillLists() {}
  // Pure virtual, so a page class can be created only once it has its own way of taking a state.
  virtual void updateFromState(const ConfigState& state) = 0;
  // The three slots pass their sender to this map to build the one-entry state, so a widget
  // connected to them has to be known to it.
  KeyMap keyMap;

 signals:
  void stateChanged(const ConfigState& state);

 public slots:
  // sender() is valid only while a signal is being delivered, so these slots have to be reached
  // through a connection; a direct call would hand keyMap a null sender.
  void slotBool(bool on) { emit stateChanged(keyMap.boolState(sender(), on)); }
  void slotInt(int v) { emit stateChanged(keyMap.intState(sender(), v)); }
  void slotText(const QString& t) { emit stateChanged(keyMap.textState(sender(), t)); }

 protected:
  QString tr_(const char* s) const;
  QString context_;
  QCheckBox* check(QBoxLayout* l, const char* name, const char* text, const char* key);
  QComboBox* list(QBoxLayout* row, const char* name, int w, const char* key);
  QSpinBox* spin(QBoxLayout* row, const char* name, int w, int lo, int hi, int initial, const char* key);
  QHBoxLayout* row(QVBoxLayout* v, const char* labelName, const char* text);
  void fill(QComboBox* box, std::initializer_list<const char*> items, const char* context);
};

// Declares no signals or slots of its own, so it carries no Q_OBJECT and relies on the inherited
// slots and stateChanged.
class StreamStructurePage : public VideoPage {
 public:
  explicit StreamStructurePage(QWidget* parent = nullptr);
  void updateFromState(const ConfigState& s) override;
  QCheckBox *writeSMPTE328MCheck, *writePDECheck, *writeSDECheck, *writeSeqHdrCheck, *writeSECCheck;
};

class InputFormatPage : public VideoPage {
 public:
  explicit InputFormatPage(QWidget* parent = nullptr);
  void fillLists() override;
  void updateFromState(const ConfigState& s) override;
  QCheckBox *incomingFieldOrderCheck, *inverseColorRangeCheck;
  QComboBox* incomingFieldOrderList;
};

class PictureCodingPage : public VideoPage {
 public:
  explicit PictureCodingPage(QWidget* parent = nullptr);
  void fillLists() override;
  void updateFromState(const ConfigState& s) override;
  QComboBox *chromaFormatList, *dcPrecList, *predDCTList, *qScaleList, *vlcFormatList, *scanOrderList;
};

class MotionEstimationPage : public VideoPage {
 public:
  explicit MotionEstimationPage(QWidget* parent = nullptr);
  void fillLists() override;
  void updateFromState(const ConfigState& s) override;
  QCheckBox* autoModeCheck;
  QComboBox *subPelModeList, *searchModeList;
  QSpinBox *searchRangeSpin, *noiseSpin;
};

// Needs its own Q_OBJECT because it adds slots to those of VideoPage; without the macro, moc would
// not register them.
class BitratePage : public VideoPage {
  Q_OBJECT
 public:
  explicit BitratePage(QWidget* parent = nullptr);
  void fillLists() override;
  void updateFromState(const ConfigState& s) override;
  void applyMode(const QString& mode);
  QComboBox* brModeList;
  QSpinBox *targetRateSpin, *maxRateSpin, *bufferSizeSpin, *iQuantSpin, *pQuantSpin, *bQuantSpin;
  QLabel *targetRateLabel, *maxRateLabel, *bufferSizeLabel, *iQuantLabel, *pQuantLabel, *bQuantLabel;
 public slots:
  void slotChangeMode(const QString& text);
  void slotChangeTargetRate(int v);
  void slotChangeMaxRate(int v);
};

class GOPStructurePage : public VideoPage {
 public:
  explicit GOPStructurePage(QWidget* parent = nullptr);
  void fillLists() override;
  void updateFromState(const ConfigState& s) override;
  QSpinBox *minIDistanceSpin, *maxIDistanceSpin, *maxPDistanceSpin, *closedGOPSpin;
  QComboBox *leadingBList, *autoGOPList;
};

class VideoFormatPage : public VideoPage {
  Q_OBJECT
 public:
  explicit VideoFormatPage(QWidget* parent = nullptr);
  void fillLists() override;
  void updateFromState(const ConfigState& s) override;
  QSpinBox *widthSpin, *heightSpin;
  QCheckBox *aspectRatioCheck, *progSeqCheck;
  QComboBox *aspectRatioList, *picStructList, *fieldOrderList, *fpsList, *telecineList;
 public slots:
  void slotChangeWidth(int w);
  void slotChangeHeight(int h);

 private:
  double factor(double w, double h) const;
};

class MatrixModel : public QStandardItemModel {
 public:
  MatrixModel(int rows, int columns, QObject* parent = nullptr);
  void setCellEditable(int row, int column, bool flag);
};

class MatrixEntry : public QItemDelegate {
 public:
  // In the initializer list, minimum(minimum) sets the member from the parameter of the same name;
  // the base class gets only the parent.
  MatrixEntry(int minimum, int maximum, QObject* parent = nullptr)
      : QItemDelegate(parent), minimum(minimum), maximum(maximum) {}
  // The four overrides form Qt's editing cycle for a cell: the view asks for an editor, places it,
  // loads it from the model and writes the result back.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override;
  int minimum, maximum;
};

class QuantMatPage : public VideoPage {
  Q_OBJECT
 public:
  // Takes a name because MatrixCollection holds four pages of this one class, which a fixed name
  // could not tell apart.
  QuantMatPage(QWidget* parent, const QString& name);
  void updateFromState(const ConfigState& s) override;
  QByteArray matrix() const;
  QCheckBox* matrixCheck;
  QTableView* matrixTable;
  MatrixModel* model;
  MatrixEntry* delegate;
 public slots:
  // Takes the editor widget, which is the argument that a Qt delegate's commitData signal carries.
  void slotCommitMatrix(QWidget* editor);
};

// Is a QFrame and not a VideoPage, so it declares its own stateChanged and cannot be handled
// through a VideoPage pointer.
class MatrixCollection : public QFrame {
  Q_OBJECT
 public:
  explicit MatrixCollection(QWidget* parent = nullptr);
  void fillLists() {}
  void updateFromState(const ConfigState& s);
  QuantMatPage* pages[4];
  QStackedWidget* stack;
 signals:
  void stateChanged(const ConfigState& state);
 public slots:
  void slotSelectPrevMatrix();
  void slotSelectNextMatrix();
};

// Groups three pages in one frame with a stateChanged signal of its own; unlike AdvancedPage it
// has no key map, as it declares no combo boxes itself.
class Mp2vBasicPage : public QFrame {
  Q_OBJECT
 public:
  explicit Mp2vBasicPage(QWidget* parent = nullptr);
  void updateFromState(const ConfigState& s);
  VideoFormatPage* videoFormat;
  GOPStructurePage* gop;
  BitratePage* bitrate;
  ToolBox* toolBox;
 signals:
  void stateChanged(const ConfigState& state);
};

class AdvancedPage : public QFrame {
  Q_OBJECT
 public:
  explicit AdvancedPage(QWidget* parent = nullptr);
  // Takes both lists as maps from text to number; a QMap iterates in key order, so by text and not
  // by number.
  void fillProfileLevelLists(const QMap<QString, int>& profiles, const QMap<QString, int>& levels);
  void updateFromState(const ConfigState& s);
  QComboBox *profileList, *levelList;
  PictureCodingPage* pictureCoding;
  MotionEstimationPage* motion;
  MatrixCollection* matrices;
  ToolBox* toolBox;
  // Held here because profileList and levelList belong to this frame and not to a VideoPage, which
  // would have brought its own map.
  KeyMap keyMap;
 signals:
  void stateChanged(const ConfigState& state);
 public slots:
  // As in VideoPage, the sender decides which key the text goes to, so both slots have the same
  // body and differ only in the widget connected to them.
  void slotChangeProfile(const QString& t) { emit stateChanged(keyMap.textState(sender(), t)); }
  void slotChangeLevel(const QString& t) { emit stateChanged(keyMap.textState(sender(), t)); }
};

class MiscPage : public QFrame {
  Q_OBJECT
 public:
  explicit MiscPage(QWidget* parent = nullptr);
  void updateFromState(const ConfigState& s);
  InputFormatPage* inputFormat;
  StreamStructurePage* streamStructure;
  ToolBox* toolBox;
 signals:
  void stateChanged(const ConfigState& state);
};
