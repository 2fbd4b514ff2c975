// Group pages and tab containers of the MPEG-1/2 video settings dialog.
#include "mp2v_pages.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace {

// Builds the dialog's pages, whose values travel as ConfigState maps keyed by setting name. Pages
// register their controls under these keys, and an edit goes out through stateChanged, which the
// container pages forward upward. In the other direction updateFromState hands one state down the
// tree, and each page picks out its own keys. Combo boxes are empty until fillLists or
// fillProfileLevelLists has run, so those calls have to come before the first state. This prefix
// also locates the icons in the Qt resources.
const char kPrefix[] = ":/dlg_mp2v";

QString tq(const char* text) { return QCoreApplication::translate("QObject", text); }

// Fonts propagate from parent to child widgets, so a bold tool box would make the page contents
// bold too. Giving each page an explicit normal weight stops that, while the titles drawn by the
// box stay bold.
void boldTitlesNormalPages(ToolBox* tb, std::initializer_list<QWidget*> pages) {
  QFont bold = tb->font();
  bold.setWeight(QFont::Bold);
  tb->setFont(bold);
  for (QWidget* p : pages) {
    QFont normal = p->font();
    normal.setWeight(QFont::Normal);
    p->setFont(normal);
  }
}

}  // namespace

// ---- base

VideoPage::VideoPage(QWidget* parent, const char* objectName, const char* title, int w, int h)
    : QFrame(parent), context_(objectName) {
  // The parameter hides QObject::objectName(), so this-> is needed to reach the getter. The same
  // literal is kept in context_ as the translation context, which means that renaming a page also
  // changes where its captions are looked up.
  if (this->objectName().isEmpty()) setObjectName(objectName);
  resize(w, h);
  setFrameShape(QFrame::Panel);
  setFrameShadow(QFrame::Sunken);
  setWindowTitle(tr_(title));
}

// Uses the page's own context instead of the class name that QObject::tr() would supply, so the
// shared helpers below translate with the context of the concrete page. The temporary byte array
// lives until the call returns, which keeps the pointer valid.
QString VideoPage::tr_(const char* s) const {
  return QCoreApplication::translate(context_.toUtf8().constData(), s);
}

// A null key leaves the box purely local: it is neither registered nor connected, so toggling it
// reports nothing by itself. With a key, note that toggled also fires when code changes the check
// state, unlike the textActivated signal used for lists.
QCheckBox* VideoPage::check(QBoxLayout* l, const char* name, const char* text, const char* key) {
  auto* b = new QCheckBox(tr_(text), this);
  b->setObjectName(name);
  l->addWidget(b);
  if (key) {
    keyMap.registerStateKey(b, key);
    connect(b, &QCheckBox::toggled, this, &VideoPage::slotBool);
  }
  return b;
}

QComboBox* VideoPage::list(QBoxLayout* row, const char* name, int w, const char* key) {
  auto* c = new QComboBox(this);
  c->setObjectName(name);
  c->setFixedSize(w, 20);
  row->addWidget(c);
  keyMap.registerStateKey(c, key);
  // textActivated fires for a choice made by the user, not when code fills the list or changes its
  // current entry. Loading a state therefore does not come back as an edit through this
  // connection.
  connect(c, &QComboBox::textActivated, this, &VideoPage::slotText);
  return c;
}

QSpinBox* VideoPage::spin(QBoxLayout* row, const char* name, int w, int lo, int hi, int initial,
                          const char* key) {
  auto* s = new QSpinBox(this);
  s->setObjectName(name);
  s->setFixedSize(w, 20);
  // The range has to be set before the value, because setValue() clamps to the current range. A
  // new QSpinBox covers 0 to 99, so an initial 9999 would end up as 99 if these two lines were
  // swapped.
  s->setRange(lo, hi);
  s->setValue(initial);
  s->setAlignment(Qt::AlignRight);
  row->addWidget(s);
  // No change signal is connected here. Callers do that themselves once the initial value is in
  // place, so construction reports no edit and a page can choose its own slot, as the linked
  // bitrates and the picture size do.
  keyMap.registerStateKey(s, key);
  return s;
}

// The label is the first item in the returned layout, and BitratePage fetches it back by that
// position. Keep it at index 0 if more widgets are added here.
QHBoxLayout* VideoPage::row(QVBoxLayout* v, const char* labelName, const char* text) {
  auto* h = new QHBoxLayout;
  auto* l = new QLabel(tr_(text), this);
  l->setObjectName(labelName);
  h->addWidget(l);
  v->addLayout(h);
  return h;
}

// Clearing first makes a repeated call replace the entries instead of doubling them. Callers pass
// a context such as "BitratePage", which differs from the "IBitratePage" that tr_() uses, so list
// entries and captions are looked up separately.
void VideoPage::fill(QComboBox* box, std::initializer_list<const char*> items, const char* context) {
  box->clear();
  for (const char* s : items) box->addItem(QCoreApplication::translate(context, s));
}

// ---- Miscellaneous tab pages

StreamStructurePage::StreamStructurePage(QWidget* parent)
    : VideoPage(parent, "IStreamStructurePage", "Stream Structure Page", 290, 206) {
  auto* v = new QVBoxLayout(this);
  v->setObjectName("vboxLayout");
  writeSMPTE328MCheck =
      check(v, "writeSMPTE328MCheck", "Write SMPTE 328M Timecode", "Write SMPTE 328M Timecode");
  // The caption is a translation source and the last argument is the state key, so the two are
  // independent strings. Here the caption has a double space and the key a single one; aligning
  // them would change one of the lookups.
  writePDECheck =
      check(v, "writePDECheck", "Write Picture  Display Extension", "Write Picture Display Extension");
  writeSDECheck =
      check(v, "writeSDECheck", "Write Sequence Display Extension", "Write Sequence Display Extension");
  writeSeqHdrCheck =
      check(v, "writeSeqHdrCheck", "Write Sequence Header every GOP", "Write Sequence Header Every GOP");
  writeSECCheck = check(v, "writeSECCheck", "Write Sequence End Code", "Write Sequence End Code");
  v->addSpacerItem(new QSpacerItem(233, 109, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

void StreamStructurePage::updateFromState(const ConfigState& s) {
  for (QCheckBox* b : {writeSMPTE328MCheck, writePDECheck, writeSDECheck, writeSeqHdrCheck, writeSECCheck})
    keyMap.syncCheckBox(b, s);
}

InputFormatPage::InputFormatPage(QWidget* parent)
    : VideoPage(parent, "IInputFormatPage", "Input Format Page", 290, 157) {
  auto* v = new QVBoxLayout(this);
  v->setObjectName("vboxLayout");
  auto* h = new QHBoxLayout;
  h->setObjectName("hboxLayout");
  v->addLayout(h);
  // The check box and the list are two separate state entries: "Use Incoming Field Order" is the
  // switch and "Incoming Field Order" the value. Toggling the box is not wired to enable or
  // disable the list on this page.
  incomingFieldOrderCheck =
      check(h, "incomingFieldOrderCheck", "Specify Incoming Field Order", "Use Incoming Field Order");
  incomingFieldOrderList = list(h, "incomingFieldOrderList", 100, "Incoming Field Order");
  inverseColorRangeCheck =
      check(v, "inverseColorRangeCheck", "Invert Incoming Color Range", "Inverse Color Range");
  v->addSpacerItem(new QSpacerItem(233, 109, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

// Called by MiscPage right after construction, not by this page's own constructor.
void InputFormatPage::fillLists() {
  fill(incomingFieldOrderList, {"Top Field First", "Bot Field First"}, "InputFormatPage");
}

void InputFormatPage::updateFromState(const ConfigState& s) {
  keyMap.syncCheckBox(inverseColorRangeCheck, s);
  keyMap.syncCheckBox(incomingFieldOrderCheck, s);
  keyMap.syncComboBox(incomingFieldOrderList, s);
}

// ---- Advanced tab pages

PictureCodingPage::PictureCodingPage(QWidget* parent)
    : VideoPage(parent, "IPictureCodingPage", "Picture Coding Page", 272, 384) {
  auto* v = new QVBoxLayout(this);
  v->setObjectName("vboxLayout");
  chromaFormatList =
      list(row(v, "chromaFormatLabel", "Chroma Format:"), "chromaFormatList", 100, "Chroma Format");
  dcPrecList = list(row(v, "dcPrecLabel", "DC Precision:"), "dcPrecList", 100, "DC Precision");
  predDCTList = list(row(v, "predDCTLabel", "Prediction/DCT:"), "predDCTList", 100, "Prediction/DCT");
  qScaleList = list(row(v, "qScaleLabel", "Quantization Scale:"), "qScaleList", 100, "Quantization Scale");
  vlcFormatList = list(row(v, "vlcFormatLabel", "VLC Format:"), "vlcFormatList", 100, "VLC Format");
  scanOrderList = list(row(v, "scanOrderLabel", "Scanning Order:"), "scanOrderList", 100, "Scanning Order");
  v->addSpacerItem(new QSpacerItem(20, 161, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

void PictureCodingPage::fillLists() {
  const char* c = "PictureCodingPage";
  fill(chromaFormatList, {"4:2:0", "4:2:2"}, c);
  fill(dcPrecList, {"8 bit", "9 bit", "10 bit"}, c);
  fill(predDCTList, {"field based", "frame based"}, c);
  fill(qScaleList, {"linear", "non linear"}, c);
  fill(vlcFormatList, {"B.14", "B.15"}, c);
  fill(scanOrderList, {"zigzag", "alternate"}, c);
}

void PictureCodingPage::updateFromState(const ConfigState& s) {
  for (QComboBox* b : {chromaFormatList, dcPrecList, predDCTList, qScaleList, vlcFormatList, scanOrderList})
    keyMap.syncComboBox(b, s);
}

MotionEstimationPage::MotionEstimationPage(QWidget* parent)
    : VideoPage(parent, "IMotionEstimationPage", "Motion Estimation Page", 243, 306) {
  auto* v = new QVBoxLayout(this);
  v->setObjectName("vboxLayout");
  autoModeCheck = check(v, "autoModeCheck", "Auto Adjust", "ME Auto Adjust");
  subPelModeList = list(row(v, "subPelModeLabel", "Sub Pixel Mode:"), "subPelModeList", 50, "Sub Pixel Mode");
  searchModeList = list(row(v, "searchModeLabel", "Search Mode:"), "searchModeList", 50, "Search Mode");
  searchRangeSpin =
      spin(row(v, "searchRangeLabel", "Search Range:"), "searchRangeSpin", 50, 0, 127, 0, "Search Range");
  noiseSpin =
      spin(row(v, "noiseLabel", "Noise Sensitivity:"), "noiseSpin", 50, 0, 31, 0, "Noise Sensitivity");
  // Overrides the right alignment that spin() applies. The special text replaces the lowest value
  // of the range, so 0 is displayed as "Auto" while value() still returns 0.
  noiseSpin->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  noiseSpin->setButtonSymbols(QAbstractSpinBox::PlusMinus);
  noiseSpin->setSpecialValueText(tr_("Auto"));
  for (QSpinBox* s : {searchRangeSpin, noiseSpin})
    connect(s, &QSpinBox::valueChanged, this, &VideoPage::slotInt);
  v->addSpacerItem(new QSpacerItem(223, 91, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

void MotionEstimationPage::fillLists() {
  // Produces the entries "0" to "15", so that an entry's text equals its index. The numbers pass
  // through a byte array because translate() takes a C string.
  searchModeList->clear();
  for (int i = 0; i < 16; ++i)
    searchModeList->addItem(
        QCoreApplication::translate("MotionEstimationPage", QByteArray::number(i).constData()));
  fill(subPelModeList, {"full", "half"}, "MotionEstimationPage");
}

void MotionEstimationPage::updateFromState(const ConfigState& s) {
  keyMap.syncComboBox(subPelModeList, s);
  keyMap.syncComboBox(searchModeList, s);
  keyMap.syncSpinBox(searchRangeSpin, s);
  keyMap.syncSpinBox(noiseSpin, s);
}

// ---- Basic tab pages

BitratePage::BitratePage(QWidget* parent) : VideoPage(parent, "IBitratePage", "Bitrate Page", 244, 314) {
  auto* v = new QVBoxLayout(this);
  v->setObjectName("vboxLayout");
  // Built by hand because list() would fix the width and connect slotText. This box has to grow
  // with its longest entry, and its choice must also switch the visible rows, which slotChangeMode
  // does.
  brModeList = new QComboBox(this);
  brModeList->setObjectName("brModeList");
  brModeList->setMinimumSize(100, 20);
  brModeList->setFixedHeight(20);
  brModeList->setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
  row(v, "brModeLabel", "Bitrate Mode:")->addWidget(brModeList);
  keyMap.registerStateKey(brModeList, "Bitrate Mode");
  connect(brModeList, &QComboBox::textActivated, this, &BitratePage::slotChangeMode);
  auto* line = new QFrame(this);
  line->setObjectName("frame");
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  v->addWidget(line);
  // Creates a caption and spin box pair and hands the caption back through the last argument.
  // applyMode needs both pointers, since hiding only the spin box would leave its caption standing
  // alone.
  auto labelled = [&](const char* labelName, const char* text, const char* name, int lo, int hi, int init,
                      const char* key, QLabel** label) {
    QHBoxLayout* h = row(v, labelName, text);
    *label = qobject_cast<QLabel*>(h->itemAt(0)->widget());
    QSpinBox* s = spin(h, name, 60, lo, hi, init, key);
    s->setButtonSymbols(QAbstractSpinBox::PlusMinus);
    return s;
  };
  targetRateSpin = labelled("targetRateLabel", "Target Bitrate (kbps):", "targetRateSpin", 100, 999999, 9999,
                            "Target Bitrate", &targetRateLabel);
  maxRateSpin = labelled("maxRateLabel", "Maximum Bitrate (kbps):", "maxRateSpin", 100, 999999, 9999,
                         "Max Bitrate", &maxRateLabel);
  bufferSizeSpin = labelled("bufferSizeLabel", "Buffer Size (16 kbit):", "bufferSizeSpin", 0, 999999, 9999,
                            "Buffer Size", &bufferSizeLabel);
  // 0 is the bottom of this range and is displayed as "Auto", so a stored buffer size of 0 shows
  // up as that word.
  bufferSizeSpin->setSpecialValueText(tr_("Auto"));
  iQuantSpin = labelled("iQuantLabel", "I Quant:", "iQuantSpin", 1, 31, 1, "IQuant", &iQuantLabel);
  pQuantSpin = labelled("pQuantLabel", "P Quant:", "pQuantSpin", 1, 31, 1, "PQuant", &pQuantLabel);
  bQuantSpin = labelled("bQuantLabel", "B Quant:", "bQuantSpin", 1, 31, 1, "BQuant", &bQuantLabel);
  // The two rates get slots of their own because changing one may have to move the other. The
  // remaining four values are independent and share the generic slot.
  connect(targetRateSpin, &QSpinBox::valueChanged, this, &BitratePage::slotChangeTargetRate);
  connect(maxRateSpin, &QSpinBox::valueChanged, this, &BitratePage::slotChangeMaxRate);
  for (QSpinBox* s : {bufferSizeSpin, iQuantSpin, pQuantSpin, bQuantSpin})
    connect(s, &QSpinBox::valueChanged, this, &VideoPage::slotInt);
  v->addSpacerItem(new QSpacerItem(111, 132, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

void BitratePage::fillLists() {
  fill(brModeList,
       {"Constant Bitrate", "Variable Bitrate", "Constant Quantizer", "Constant Quantizer (strict)"},
       "BitratePage");
}

// Shows only the rows that matter for the mode. "Constant Bitrate" leaves target and buffer size,
// "Variable Bitrate" adds the maximum, and both quantizer modes leave the I, P and B values. A
// text that matches none of the four hides all six rows. Hiding does not touch the values, so they
// reappear when the mode is switched back.
void BitratePage::applyMode(const QString& m) {
  const bool cbr = m == tq("Constant Bitrate"), vbr = m == tq("Variable Bitrate");
  const bool cq = m == tq("Constant Quantizer") || m == tq("Constant Quantizer (strict)");
  auto show = [](QLabel* l, QSpinBox* s, bool on) {
    l->setVisible(on);
    s->setVisible(on);
  };
  show(targetRateLabel, targetRateSpin, cbr || vbr);
  show(maxRateLabel, maxRateSpin, vbr);
  show(bufferSizeLabel, bufferSizeSpin, cbr || vbr);
  show(iQuantLabel, iQuantSpin, cq);
  show(pQuantLabel, pQuantSpin, cq);
  show(bQuantLabel, bQuantSpin, cq);
}

void BitratePage::updateFromState(const ConfigState& s) {
  keyMap.syncComboBox(brModeList, s);
  for (QSpinBox* b : {targetRateSpin, maxRateSpin, bufferSizeSpin, iQuantSpin, pQuantSpin, bQuantSpin})
    keyMap.syncSpinBox(b, s);
  // Changing the combo box from code does not fire textActivated, so slotChangeMode will not run
  // and the rows must be switched here. The mode is read without a contains() check, so callers
  // are expected to pass a state that holds it.
  applyMode(s.value("Bitrate Mode").value.toString());
}

// The key comes from sender(), which is only meaningful while a signal is being delivered, so this
// slot cannot be called directly. The rows change before the signal goes out, so listeners already
// see the new layout.
void BitratePage::slotChangeMode(const QString& text) {
  ConfigState s = keyMap.textState(sender(), text);
  applyMode(text);
  emit stateChanged(s);
}

// Keeps the maximum at or above the target. With a maximum of 6000, raising the target to 8000
// puts 8000 under both keys and emits them as one change. If the sync sets off slotChangeMaxRate,
// 8000 is not below the new target, so the adjustment stops there. The mode is not consulted, so a
// maximum hidden in constant bitrate mode is raised as well.
void BitratePage::slotChangeTargetRate(int v) {
  ConfigState s;
  s.insert("Target Bitrate", ConfigValue(v, true));
  if (maxRateSpin->value() < v) {
    s.insert("Max Bitrate", ConfigValue(v, true));
    keyMap.syncSpinBox(maxRateSpin, s);
  }
  emit stateChanged(s);
}

// Mirror of slotChangeTargetRate: with a target of 6000, lowering the maximum to 4000 pulls the
// target down to 4000. The comparison is strict, so equal rates stay as they are and only the
// maximum is reported.
void BitratePage::slotChangeMaxRate(int v) {
  ConfigState s;
  s.insert("Max Bitrate", ConfigValue(v, true));
  if (v < targetRateSpin->value()) {
    s.insert("Target Bitrate", ConfigValue(v, true));
    keyMap.syncSpinBox(targetRateSpin, s);
  }
  emit stateChanged(s);
}

GOPStructurePage::GOPStructurePage(QWidget* parent)
    : VideoPage(parent, "IGOPStructurePage", "GOP Structure Page", 402, 748) {
  auto* v = new QVBoxLayout(this);
  v->setObjectName("vboxLayout");
  QHBoxLayout* r1 = row(v, "iDistanceLabel", "I Frame Distance (min/max):");
  minIDistanceSpin = spin(r1, "minIDistanceSpin", 45, 0, 128, 128, "Min. I-Frame Distance");
  maxIDistanceSpin = spin(r1, "maxIDistanceSpin", 45, 0, 128, 128, "Max. I-Frame Distance");
  maxPDistanceSpin = spin(row(v, "pDistanceLabel", "P Frame Distance:"), "maxPDistanceSpin", 45, 0, 128, 128,
                          "Max. P-Frame Distance");
  closedGOPSpin =
      spin(row(v, "closedGOPLabel", "Closed GOP Interval:"), "closedGOPSpin", 45, 0, 99, 0, "Closed GOP");
  for (QSpinBox* s : {minIDistanceSpin, maxIDistanceSpin, maxPDistanceSpin, closedGOPSpin}) {
    s->setButtonSymbols(QAbstractSpinBox::PlusMinus);
    connect(s, &QSpinBox::valueChanged, this, &VideoPage::slotInt);
  }
  leadingBList = list(row(v, "leadingBLabel", "Leading B's:"), "leadingBList", 96, "Leading Bs");
  autoGOPList = list(row(v, "autoGOPLabel", "Auto GOP Placement:"), "autoGOPList", 96, "Auto GOP Placement");
  v->addSpacerItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

void GOPStructurePage::fillLists() {
  fill(leadingBList, {"Always", "Never", "Not at start", "Only at start"}, "GOPStructurePage");
  fill(autoGOPList, {"Off", "SCD Fast", "SCD Refined", "SCD Regular"}, "GOPStructurePage");
}

void GOPStructurePage::updateFromState(const ConfigState& s) {
  for (QSpinBox* b : {minIDistanceSpin, maxIDistanceSpin, maxPDistanceSpin, closedGOPSpin})
    keyMap.syncSpinBox(b, s);
  keyMap.syncComboBox(leadingBList, s);
  keyMap.syncComboBox(autoGOPList, s);
}

VideoFormatPage::VideoFormatPage(QWidget* parent)
    : VideoPage(parent, "IVideoFormatPage", "Video Format Page", 255, 304) {
  setAutoFillBackground(false);
  auto* v = new QVBoxLayout(this);
  v->setObjectName("vboxLayout");
  QHBoxLayout* r1 = row(v, "resolutionLabel", "Resolution:");
  widthSpin = spin(r1, "widthSpin", 60, 16, 1920, 352, "Horizontal Size");
  auto* x = new QLabel(tr_("x"), this);
  x->setObjectName("textLabel5_2_2_2");
  x->setFixedWidth(10);
  x->setAlignment(Qt::AlignCenter);
  r1->addWidget(x);
  heightSpin = spin(r1, "heightSpin", 60, 16, 4096, 288, "Vertical Size");
  // spin() pinned both boxes at exactly 60x20, but in this row they should be able to shrink. The
  // first call lifts both limits, then the minimum drops to 0 and the maximum returns to 60x20.
  for (QSpinBox* s : {widthSpin, heightSpin}) {
    s->setFixedSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    s->setMinimumSize(0, 0);
    s->setMaximumSize(60, 20);
    s->setButtonSymbols(QAbstractSpinBox::PlusMinus);
  }
  // Connected only after the 352x288 defaults are set, so those do not count as edits.
  connect(widthSpin, &QSpinBox::valueChanged, this, &VideoFormatPage::slotChangeWidth);
  connect(heightSpin, &QSpinBox::valueChanged, this, &VideoFormatPage::slotChangeHeight);
  auto* r2 = new QHBoxLayout;
  v->addLayout(r2);
  // Has no key because the lock is an editing aid, not a setting. The two size slots read the box
  // directly when a dimension changes.
  aspectRatioCheck = check(r2, "aspectRatioCheck", "Keep Aspect Ratio", nullptr);
  aspectRatioList = list(r2, "aspectRatioList", 60, "Aspect Ratio");
  aspectRatioList->setFixedSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  aspectRatioList->setMinimumSize(0, 0);
  aspectRatioList->setMaximumSize(60, 20);
  auto* line = new QFrame(this);
  line->setObjectName("frame");
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  line->setMinimumSize(32, 32);
  v->addWidget(line);
  progSeqCheck = check(v, "progSeqCheck", "Progressive Sequence", "Progressive Sequence");
  picStructList =
      list(row(v, "picStructLabel", "Picture Structure:"), "picStructList", 140, "Picture Structure");
  fieldOrderList = list(row(v, "fieldOrderLabel", "Field Order:"), "fieldOrderList", 140, "Field Order");
  fpsList = list(row(v, "fpsLabel", "Frame Rate:"), "fpsList", 80, "Frame Rate");
  telecineList = list(row(v, "telecineLabel", "Telecine / Pulldown:"), "telecineList", 80, "Telecine");
  v->addSpacerItem(new QSpacerItem(233, 16, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

void VideoFormatPage::fillLists() {
  const char* c = "VideoFormatPage";
  fill(aspectRatioList, {"Custom", "1:1", "4:3", "16:9"}, c);
  fill(fpsList, {"23.98", "24.00", "25.00", "29.97", "29.97 (DF)", "30.00", "50.00", "59.94", "60.00"}, c);
  fill(picStructList, {"Progressive Frame", "Interlaced Frame"}, c);
  fill(fieldOrderList, {"Top Field First", "Bot Field First"}, c);
  fill(telecineList, {"Off", "2:3", "3:2", "2:2"}, c);
}

void VideoFormatPage::updateFromState(const ConfigState& s) {
  keyMap.syncSpinBox(widthSpin, s);
  keyMap.syncSpinBox(heightSpin, s);
  keyMap.syncComboBox(aspectRatioList, s);
  keyMap.syncCheckBox(progSeqCheck, s);
  for (QComboBox* b : {picStructList, fieldOrderList, fpsList, telecineList}) keyMap.syncComboBox(b, s);
  // The lock only makes sense while both dimensions can be edited. It reads the enabled flags of
  // the spin boxes, so it must stay after their syncs.
  aspectRatioCheck->setEnabled(widthSpin->isEnabled() && heightSpin->isEnabled());
}

// The ratio is width over height, so slotChangeWidth divides by it to get a height and
// slotChangeHeight multiplies by it to get a width.
double VideoFormatPage::factor(double w, double h) const {
  const QString a = aspectRatioList->currentText();
  if (a == tq("4:3")) return 4.0 / 3.0;
  if (a == tq("16:9")) return 16.0 / 9.0;
  return w / h;
}

void VideoFormatPage::slotChangeWidth(int w) {
  const int h0 = heightSpin->value();
  ConfigState s;
  s.insert("Horizontal Size", ConfigValue(w, true));
  if (aspectRatioCheck->isChecked()) {
    // The cast drops the fraction instead of rounding: at 16:9 a width of 700 gives 393.75, which
    // becomes 393.
    const int h = static_cast<int>(w / factor(w, h0));
    // The derived value has to be in the state before the sync, because syncSpinBox takes it from
    // there. Both dimensions then leave in a single stateChanged.
    s.insert("Vertical Size", ConfigValue(h, true));
    keyMap.syncSpinBox(heightSpin, s);
  }
  emit stateChanged(s);
}

void VideoFormatPage::slotChangeHeight(int h) {
  const int w0 = widthSpin->value();
  ConfigState s;
  s.insert("Vertical Size", ConfigValue(h, true));
  if (aspectRatioCheck->isChecked()) {
    // Truncates as well: at 4:3 a height of 400 gives 533.33, so the width becomes 533.
    const int w = static_cast<int>(factor(w0, h) * h);
    s.insert("Horizontal Size", ConfigValue(w, true));
    keyMap.syncSpinBox(widthSpin, s);
  }
  emit stateChanged(s);
}

// ---- matrices

MatrixModel::MatrixModel(int rows, int columns, QObject* parent) : QStandardItemModel(rows, columns, parent) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      // QStandardItemModel starts with null items, and setCellEditable dereferences what item()
      // returns, so each cell gets a real one. setItem() passes ownership to the model.
      auto* item = new QStandardItem;
      item->setTextAlignment(Qt::AlignCenter);
      setItem(r, c, item);
    }
}

// The cell must lie inside the model, since item() returns null elsewhere and the result is not
// checked. Clearing both flags greys the cell out and stops an editor from opening.
void MatrixModel::setCellEditable(int row, int column, bool flag) {
  QStandardItem* it = item(row, column);
  it->setEnabled(flag);
  it->setEditable(flag);
}

QWidget* MatrixEntry::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
  auto* s = new QSpinBox(parent);
  s->setFrame(false);
  s->setAlignment(Qt::AlignCenter);
  s->setButtonSymbols(QAbstractSpinBox::NoButtons);
  // The limits act only on values entered through this editor. Values written straight into the
  // model, as QuantMatPage::updateFromState does, do not pass through them.
  s->setRange(minimum, maximum);
  return s;
}

void MatrixEntry::setEditorData(QWidget* editor, const QModelIndex& index) const {
  // The cast relies on createEditor above, which returns nothing but a QSpinBox. Changing the
  // editor type there means changing this method and setModelData too.
  static_cast<QSpinBox*>(editor)->setValue(index.model()->data(index, Qt::DisplayRole).toInt());
}

void MatrixEntry::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  auto* s = static_cast<QSpinBox*>(editor);
  // Turns text that is still being typed into a value first; otherwise value() could return the
  // number from before the edit.
  s->interpretText();
  model->setData(index, s->value(), Qt::EditRole);
}

void MatrixEntry::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                       const QModelIndex&) const {
  editor->setGeometry(option.rect);
}

QuantMatPage::QuantMatPage(QWidget* parent, const QString& name)
    : VideoPage(parent, "IQuantMatPage", "QuantMat Page", 230, 255) {
  setMinimumSize(230, 255);
  setFrameShape(QFrame::NoFrame);
  auto* g = new QGridLayout(this);
  g->setObjectName("gridLayout");
  matrixCheck = new QCheckBox(this);
  matrixCheck->setObjectName("matrixCheck");
  matrixTable = new QTableView(this);
  matrixTable->setObjectName("matrixTable");
  // Matches the unchecked box above it. From here on the toggled connection below keeps the two in
  // step.
  matrixTable->setEnabled(false);
  matrixTable->setFixedSize(210, 210);
  matrixTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  matrixTable->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  matrixTable->setAutoScroll(false);
  matrixTable->setTabKeyNavigation(false);
  matrixTable->setDropIndicatorShown(false);
  matrixTable->setDragDropOverwriteMode(false);
  matrixTable->setSelectionMode(QAbstractItemView::SingleSelection);
  matrixTable->setTextElideMode(Qt::ElideNone);
  g->addWidget(matrixCheck, 0, 0);
  g->addWidget(matrixTable, 1, 0);
  // The name yields both keys: "Intra Matrix" gives "Use Intra Matrix" for the switch and "Intra
  // Matrix" for the table. An empty name falls back to "Use Quant Matrix" and "Quant Matrix". The
  // switch key also serves as the caption.
  const QString useKey = name.isEmpty() ? QString("Use Quant Matrix") : QString("Use %1").arg(name);
  const QString tableKey = name.isEmpty() ? QString("Quant Matrix") : name;
  keyMap.registerStateKey(matrixCheck, useKey);
  keyMap.registerStateKey(matrixTable, tableKey);
  matrixCheck->setText(QCoreApplication::translate("QuantMatPage", useKey.toUtf8().constData()));
  model = new MatrixModel(8, 8, this);
  delegate = new MatrixEntry(1, 255, this);
  matrixTable->setModel(model);
  matrixTable->setItemDelegate(delegate);
  // Locks the first cell for "Intra Matrix" and "Chroma Intra Matrix"; the two inter names do not
  // contain the word. In MPEG video the intra DC coefficient is not scaled by the matrix, so that
  // entry is not for the user to change. matrix() still includes it.
  if (tableKey.contains("Intra")) model->setCellEditable(0, 0, false);
  // Eight cells of 26 pixels take up 208 of the 210 pixel table, so the whole matrix fits and the
  // scroll bars can stay off.
  for (int i = 0; i < 8; ++i) {
    matrixTable->setColumnWidth(i, 26);
    matrixTable->setRowHeight(i, 26);
  }
  matrixTable->horizontalHeader()->hide();
  matrixTable->verticalHeader()->hide();
  connect(matrixCheck, &QCheckBox::toggled, matrixTable, &QWidget::setEnabled);
  connect(matrixCheck, &QCheckBox::toggled, this, &VideoPage::slotBool);
  // The view connects itself to the same signal in setItemDelegate(), and Qt runs slots in
  // connection order. This line must therefore come after that call: the view first writes the
  // edited value into the model, and slotCommitMatrix then reads the updated matrix.
  connect(delegate, &QAbstractItemDelegate::commitData, this, &QuantMatPage::slotCommitMatrix);
}

// Packs the cells row by row into 64 bytes, so row 2, column 3 lands at index 19. Values above 127
// may turn negative as char, but the bit pattern is kept and updateFromState restores it. A cell
// without data counts as 0.
QByteArray QuantMatPage::matrix() const {
  QByteArray m(64, 0);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      m[r * 8 + c] = static_cast<char>(model->data(model->index(r, c), Qt::DisplayRole).toInt());
  return m;
}

// One edited cell sends the complete matrix, because the state holds it as a single value.
void QuantMatPage::slotCommitMatrix(QWidget*) {
  ConfigState s;
  s.insert(keyMap.keyOf(matrixTable), ConfigValue(matrix(), true));
  emit stateChanged(s);
}

void QuantMatPage::updateFromState(const ConfigState& s) {
  const QString useKey = keyMap.keyOf(matrixCheck), tableKey = keyMap.keyOf(matrixTable);
  // A key missing from the state leaves its control untouched, so a partial state may be passed.
  if (s.contains(useKey)) {
    // A change here fires toggled, which also enables or disables the table. The table's own flag
    // is applied further down and must stay there, so that the state has the last word.
    matrixCheck->setChecked(s.value(useKey).value.toBool());
    matrixCheck->setEnabled(s.value(useKey).enabled);
  }
  if (s.contains(tableKey)) {
    const QByteArray m = s.value(tableKey).value.toByteArray();
    // A short array fills only the leading cells, and bytes beyond 64 are ignored. Going through
    // uint8_t keeps large entries positive: a stored 200 would otherwise read as -56 where char is
    // signed.
    for (int i = 0; i < 64 && i < m.size(); ++i)
      model->setData(model->index(i / 8, i % 8), static_cast<int>(static_cast<uint8_t>(m[i])), Qt::EditRole);
    matrixTable->setEnabled(s.value(tableKey).enabled);
  }
}

MatrixCollection::MatrixCollection(QWidget* parent) : QFrame(parent) {
  setObjectName("IQuantMatrices");
  setFrameShape(QFrame::Panel);
  setFrameShadow(QFrame::Sunken);
  QSizePolicy p(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
  p.setHeightForWidth(sizePolicy().hasHeightForWidth());
  setSizePolicy(p);
  stack = new QStackedWidget(this);
  // These names become the state keys of the pages, and their order is the order in which the
  // buttons step through them.
  const char* names[4] = {"Intra Matrix", "Inter Matrix", "Chroma Intra Matrix", "Chroma Inter Matrix"};
  for (int i = 0; i < 4; ++i) {
    pages[i] = new QuantMatPage(stack, names[i]);
    stack->addWidget(pages[i]);
    connect(pages[i], &VideoPage::stateChanged, this, &MatrixCollection::stateChanged);
  }
  // The frame has no layout, so the stack must be placed and sized by hand. This has to follow the
  // loop, because the size hint comes from the pages added there.
  stack->move(4, 4);
  stack->resize(stack->sizeHint());
  auto* prev = new QPushButton(dlgIcon(QString(kPrefix) + "/icons/prev.png"), QString(), this);
  prev->setObjectName("prevButton");
  // The button shows only an icon, so this name is what a screen reader can announce.
  prev->setAccessibleName(QCoreApplication::translate("MatrixCollection", "Previous matrix"));
  prev->setToolTip(QCoreApplication::translate("MatrixCollection", "Show the previous matrix"));
  prev->setFixedSize(20, 20);
  // Lies over the stack's top right area. The buttons are created after the stack and so are drawn
  // above it; creating them earlier would hide them behind the pages.
  prev->move(176, 12);
  auto* next = new QPushButton(dlgIcon(QString(kPrefix) + "/icons/next.png"), QString(), this);
  next->setObjectName("nextButton");
  next->setAccessibleName(QCoreApplication::translate("MatrixCollection", "Next matrix"));
  next->setToolTip(QCoreApplication::translate("MatrixCollection", "Show the next matrix"));
  next->setFixedSize(20, 20);
  next->move(200, 12);
  // Without a layout the frame has no size of its own to report, so the minimum keeps the tool box
  // from squeezing the table.
  setMinimumSize(stack->sizeHint());
  connect(prev, &QPushButton::clicked, this, &MatrixCollection::slotSelectPrevMatrix);
  connect(next, &QPushButton::clicked, this, &MatrixCollection::slotSelectNextMatrix);
}

void MatrixCollection::updateFromState(const ConfigState& s) {
  // Updates hidden pages too, so stepping to another matrix needs no refresh.
  for (QuantMatPage* p : pages) p->updateFromState(s);
}

// Wraps around: from index 0 it goes to the last page, index 3.
void MatrixCollection::slotSelectPrevMatrix() {
  const int i = stack->currentIndex();
  stack->setCurrentIndex(i == 0 ? stack->count() - 1 : i - 1);
}

// Wraps the other way, from index 3 back to 0.
void MatrixCollection::slotSelectNextMatrix() {
  const int i = stack->currentIndex();
  stack->setCurrentIndex(i == stack->count() - 1 ? 0 : i + 1);
}

// ---- containers

Mp2vBasicPage::Mp2vBasicPage(QWidget* parent) : QFrame(parent) {
  QFrame* frame = setupBasicPageFrame(this);
  videoFormat = new VideoFormatPage(this);
  gop = new GOPStructurePage(this);
  bitrate = new BitratePage(this);
  // The lists are filled before the constructor returns, so a state can be applied as soon as the
  // page exists.
  videoFormat->fillLists();
  gop->fillLists();
  bitrate->fillLists();
  toolBox = addToolBox(frame, this);
  toolBox->addItem(videoFormat, QCoreApplication::translate("BasicPage", "Video Format"), kPrefix);
  toolBox->addItem(gop, QCoreApplication::translate("BasicPage", "GOP Structure"), kPrefix);
  toolBox->addItem(bitrate, QCoreApplication::translate("BasicPage", "Bitrate"), kPrefix);
  boldTitlesNormalPages(toolBox, {videoFormat, gop, bitrate});
  // The element type is spelled out because the three pointers have different types, from which a
  // plain braced list could not deduce a common one.
  for (VideoPage* p : std::initializer_list<VideoPage*>{videoFormat, gop, bitrate})
    connect(p, &VideoPage::stateChanged, this, &Mp2vBasicPage::stateChanged);
}

void Mp2vBasicPage::updateFromState(const ConfigState& s) {
  videoFormat->updateFromState(s);
  gop->updateFromState(s);
  bitrate->updateFromState(s);
}

AdvancedPage::AdvancedPage(QWidget* parent) : QFrame(parent) {
  if (objectName().isEmpty()) setObjectName("IAdvancedPage");
  resize(406, 403);
  setWindowTitle(QCoreApplication::translate("IAdvancedPage", "Advanced Page"));
  auto* g = new QGridLayout(this);
  g->setObjectName("gridLayout");
  // Builds a bold caption and combo box row. AdvancedPage derives from QFrame, not VideoPage, so
  // the row() and list() helpers are not available here.
  auto pair = [&](int r, const char* labelName, const char* text, const char* listName) {
    auto* h = new QHBoxLayout;
    auto* l = new QLabel(QCoreApplication::translate("IAdvancedPage", text), this);
    l->setObjectName(labelName);
    QFont bold = l->font();
    bold.setWeight(QFont::Bold);
    l->setFont(bold);
    auto* c = new QComboBox(this);
    c->setObjectName(listName);
    c->setFixedSize(120, 20);
    h->addWidget(l);
    h->addWidget(c);
    g->addLayout(h, r, 0);
    return c;
  };
  // Both lists stay empty until fillProfileLevelLists supplies the entries. They sit above the
  // tool box, so they remain visible whichever section is open.
  profileList = pair(0, "profileLabel", "Profile:", "profileList");
  levelList = pair(1, "levelLabel", "Level:", "levelList");
  auto* frame = new QFrame(this);
  frame->setObjectName("collectionFrame");
  frame->setFrameShape(QFrame::NoFrame);
  frame->setFrameShadow(QFrame::Raised);
  g->addWidget(frame, 2, 0);
  keyMap.registerStateKey(profileList, "Profile");
  keyMap.registerStateKey(levelList, "Level");
  pictureCoding = new PictureCodingPage(this);
  pictureCoding->fillLists();
  motion = new MotionEstimationPage(this);
  motion->fillLists();
  matrices = new MatrixCollection(this);
  toolBox = addToolBox(frame, this);
  toolBox->addItem(pictureCoding, QCoreApplication::translate("AdvancedPage", "Picture Coding Style"),
                   kPrefix);
  toolBox->addItem(motion, QCoreApplication::translate("AdvancedPage", "Motion Estimation"), kPrefix);
  toolBox->addItem(matrices, QCoreApplication::translate("AdvancedPage", "Quantization Matrices"), kPrefix);
  boldTitlesNormalPages(toolBox, {pictureCoding, motion, matrices});
  connect(pictureCoding, &VideoPage::stateChanged, this, &AdvancedPage::stateChanged);
  connect(motion, &VideoPage::stateChanged, this, &AdvancedPage::stateChanged);
  connect(matrices, &MatrixCollection::stateChanged, this, &AdvancedPage::stateChanged);
  connect(profileList, &QComboBox::textActivated, this, &AdvancedPage::slotChangeProfile);
  connect(levelList, &QComboBox::textActivated, this, &AdvancedPage::slotChangeLevel);
}

// Only the names are shown; the numeric codes stay with the caller. QMap iterates in key order, so
// entries appear sorted by name, not by code. Clearing drops the current choice, so a state has to
// be applied afterwards to select the right entries again.
void AdvancedPage::fillProfileLevelLists(const QMap<QString, int>& profiles,
                                         const QMap<QString, int>& levels) {
  profileList->clear();
  for (auto it = profiles.cbegin(); it != profiles.cend(); ++it) profileList->addItem(it.key());
  levelList->clear();
  for (auto it = levels.cbegin(); it != levels.cend(); ++it) levelList->addItem(it.key());
}

void AdvancedPage::updateFromState(const ConfigState& s) {
  keyMap.syncComboBox(profileList, s);
  keyMap.syncComboBox(levelList, s);
  pictureCoding->updateFromState(s);
  motion->updateFromState(s);
  matrices->updateFromState(s);
}

MiscPage::MiscPage(QWidget* parent) : QFrame(parent) {
  if (objectName().isEmpty()) setObjectName("IMiscPage");
  resize(406, 403);
  setWindowTitle(QCoreApplication::translate("IMiscPage", "Miscellaneous Page"));
  auto* v = new QVBoxLayout(this);
  v->setObjectName("vboxLayout");
  auto* frame = new QFrame(this);
  frame->setObjectName("collectionFrame");
  frame->setFrameShape(QFrame::NoFrame);
  frame->setFrameShadow(QFrame::Raised);
  v->addWidget(frame);
  inputFormat = new InputFormatPage(this);
  inputFormat->fillLists();
  // Holds nothing but check boxes, so unlike the page above it has no lists to fill.
  streamStructure = new StreamStructurePage(this);
  toolBox = addToolBox(frame, this);
  toolBox->addItem(inputFormat, QCoreApplication::translate("MiscPage", "Input Format"), kPrefix);
  toolBox->addItem(streamStructure, QCoreApplication::translate("MiscPage", "Stream Structure"), kPrefix);
  boldTitlesNormalPages(toolBox, {inputFormat, streamStructure});
  connect(inputFormat, &VideoPage::stateChanged, this, &MiscPage::stateChanged);
  connect(streamStructure, &VideoPage::stateChanged, this, &MiscPage::stateChanged);
}

void MiscPage::updateFromState(const ConfigState& s) {
  inputFormat->updateFromState(s);
  streamStructure->updateFromState(s);
}
