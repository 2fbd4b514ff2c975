#include <sandrel_ui/dialogs.h>

#include <sandrel/kestrin_app.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/target_handler.h>
#include <sandrel/task.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/ui_common.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimerEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace sandrel::ui {

namespace {

QPushButton* Button(QWidget* parent, int id, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(IdName(id));
  return b;
}

template <class W>
W* Named(W* widget, int id) {
  widget->setObjectName(IdName(id));
  return widget;
}

QString WithoutScheme(QString url) {
  static const QRegularExpression scheme(QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*://"));
  return url.remove(scheme);
}

QLabel* StopIcon(QWidget* parent) {
  auto* icon = Named(new QLabel(parent), 1119);
  icon->setPixmap(parent->style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop);
  return icon;
}

}  // namespace

// ---- task list ----

CTaskListDlg::CTaskListDlg(CKestrinDoc* doc, bool send_to, QWidget* parent)
    : CBaseDialog(parent), doc_(doc), send_to_(send_to) {
  setObjectName(IdName(362));
  setWindowTitle(QStringLiteral("Task List"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Pending Tasks"), this));
  list_ = Named(new QListWidget(this), 1055);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  layout->addWidget(list_);
  QPushButton* abort_selected = Button(this, 1056, QStringLiteral("Abort task(s)"));
  layout->addWidget(abort_selected, 0, Qt::AlignRight);
  layout->addWidget(new QLabel(QStringLiteral("Current task:"), this));
  current_ = Named(new QLabel(this), 1088);
  current_->setMinimumWidth(360);
  layout->addWidget(current_);
  auto* row = new QHBoxLayout;
  progress_ = Named(new QProgressBar(this), 1089);
  progress_->setRange(0, 100);
  row->addWidget(progress_, 1);
  QPushButton* abort = Button(this, 1057, QStringLiteral("Abort"));
  row->addWidget(abort);
  layout->addLayout(row);
  QPushButton* ok = Button(this, 1, QStringLiteral("OK"));
  ok->setDefault(true);
  layout->addWidget(ok, 0, Qt::AlignRight);
  connect(abort_selected, &QPushButton::clicked, this, &CTaskListDlg::OnAbortSelected);
  connect(abort, &QPushButton::clicked, this, &CTaskListDlg::OnAbortCurrent);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  ReplaceAppNameInTexts();
}

void CTaskListDlg::showEvent(QShowEvent*) {
  if (!timer_.isActive()) timer_.start(100, this);
}

void CTaskListDlg::hideEvent(QHideEvent*) { timer_.stop(); }

void CTaskListDlg::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timer_.timerId()) OnTimer();
}

void CTaskListDlg::OnTimer() {
  const auto& queue = doc_->GetQueue();
  if (static_cast<int>(queue.size()) != shown_count_) {
    shown_count_ = static_cast<int>(queue.size());
    list_->clear();
    shown_.assign(queue.begin(), queue.end());
    for (ITask* t : queue) list_->addItem(ToQ(t->GetDescription()));
  }
  CString status;
  float progress = 0;
  bool idle = false;
  doc_->ProcessQueue(&status, &progress, &idle);
  if (idle) {
    if (send_to_) {
      accept();
      return;
    }
    progress_->setValue(0);
    current_->setText(QString());
    return;
  }
  progress_->setValue(static_cast<int>(progress * 100));
  if (doc_->GetCurrentTask()) current_->setText(ToQ(doc_->GetCurrentTask()->GetDescription()));
}

void CTaskListDlg::OnAbortCurrent() { doc_->AbortCurrentTask(); }

void CTaskListDlg::OnAbortSelected() {
  // The tasks the selected rows showed, wherever they are in the queue now: a task started since
  // the last refill is no longer queued and stays.
  std::vector<size_t> positions;
  const auto& queue = doc_->GetQueue();
  for (int row = 0; row < list_->count(); ++row) {
    if (!list_->item(row)->isSelected() || row >= static_cast<int>(shown_.size())) continue;
    auto at = std::find(queue.begin(), queue.end(), shown_[static_cast<size_t>(row)]);
    if (at != queue.end()) positions.push_back(static_cast<size_t>(at - queue.begin()));
  }
  doc_->RemoveQueuedTasks(positions);
  shown_count_ = -1;
  shown_.clear();
  list_->clear();
}

// ---- format ----

QString CFormatDlg::FrameRateText(int rate) {
  if (rate == 0) return Str(129);
  return QString::asprintf("%.2f", std::abs(rate) / 100.0);
}

CFormatDlg::CFormatDlg(CTargetHandler* handler, QWidget* parent) : CBaseDialog(parent), handler_(handler) {
  setObjectName(IdName(363));
  setWindowTitle(QStringLiteral("Format Settings"));
  auto* layout = new QVBoxLayout(this);
  auto* base = new QFormLayout;
  profile_ = Named(new QComboBox(this), 1018);
  base->addRow(QStringLiteral("Base profile:"), profile_);
  layout->addLayout(base);

  auto* video = new QGroupBox(QStringLiteral("Video"), this);
  auto* vf = new QFormLayout(video);
  video_codec_ = Named(new QComboBox(video), 1061);
  resolution_ = Named(new QComboBox(video), 1063);
  frame_rate_ = Named(new QComboBox(video), 1060);
  video_rate_ = Named(new QSpinBox(video), 1071);
  video_rate_->setAccelerated(true);
  vf->addRow(QStringLiteral("Codec:"), video_codec_);
  vf->addRow(QStringLiteral("Resolution:"), resolution_);
  auto* fr = new QHBoxLayout;
  fr->addWidget(frame_rate_, 1);
  fr->addWidget(new QLabel(QStringLiteral("frames per second"), video));
  vf->addRow(QStringLiteral("Frame rate:"), fr);
  auto* vr = new QHBoxLayout;
  vr->addWidget(video_rate_, 1);
  vr->addWidget(new QLabel(QStringLiteral("kbit per second"), video));
  vf->addRow(QStringLiteral("Bitrate:"), vr);
  layout->addWidget(video);

  auto* audio = new QGroupBox(QStringLiteral("Audio"), this);
  auto* af = new QFormLayout(audio);
  audio_codec_ = Named(new QComboBox(audio), 1064);
  sample_rate_ = Named(new QComboBox(audio), 1069);
  audio_rate_ = Named(new QComboBox(audio), 1067);
  af->addRow(QStringLiteral("Codec:"), audio_codec_);
  auto* sr = new QHBoxLayout;
  sr->addWidget(sample_rate_, 1);
  sr->addWidget(new QLabel(QStringLiteral("samples per second"), audio));
  af->addRow(QStringLiteral("Sample rate:"), sr);
  auto* ar = new QHBoxLayout;
  ar->addWidget(audio_rate_, 1);
  ar->addWidget(new QLabel(QStringLiteral("kbit per second"), audio));
  af->addRow(QStringLiteral("Bitrate:"), ar);
  layout->addWidget(audio);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = Button(this, 1, QStringLiteral("OK"));
  QPushButton* cancel = Button(this, 2, QStringLiteral("Cancel"));
  buttons->addButton(ok, QDialogButtonBox::AcceptRole);
  buttons->addButton(cancel, QDialogButtonBox::RejectRole);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CFormatDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CFormatDlg::reject);

  // Initialisation.
  for (const CTargetProfile* p : handler_->GetProfiles()) profile_->addItem(ToQ(p->name));
  profile_->setCurrentIndex(handler_->GetSelectedProfile());
  for (int i = 0; i < handler_->GetAudioEncoderCount(); ++i) {
    CString name;
    GUID clsid{};
    handler_->GetAudioEncoder(i, &name, &clsid);
    audio_codec_->addItem(ToQ(name));
  }
  audio_codec_->setEnabled(handler_->GetAudioEncoderCount() > 1);
  for (int i = 0; i < handler_->GetVideoEncoderCount(); ++i) {
    CString name;
    GUID clsid{};
    handler_->GetVideoEncoder(i, &name, &clsid);
    video_codec_->addItem(ToQ(name));
  }
  video_codec_->setEnabled(handler_->GetVideoEncoderCount() > 1);
  FillControls();
  connect(profile_, qOverload<int>(&QComboBox::activated), this, &CFormatDlg::OnProfileChanged);
  ReplaceAppNameInTexts();
}

void CFormatDlg::FillControls() {
  const TargetVideoFormat& v = handler_->CurrentVideo();
  const TargetAudioFormat& a = handler_->CurrentAudio();
  const int video_encoders = handler_->GetVideoEncoderCount();
  auto reselect = [](QComboBox* combo, int count, const GUID& current, auto get) {
    combo->setCurrentIndex(-1);
    for (int i = 0; i < count; ++i) {
      CString name;
      GUID clsid{};
      get(i, &name, &clsid);
      if (clsid == current) combo->setCurrentIndex(i);
    }
  };
  reselect(audio_codec_, handler_->GetAudioEncoderCount(), a.encoder,
           [&](int i, CString* n, GUID* c) { handler_->GetAudioEncoder(i, n, c); });
  reselect(video_codec_, video_encoders, v.encoder,
           [&](int i, CString* n, GUID* c) { handler_->GetVideoEncoder(i, n, c); });

  std::vector<std::pair<int, int>> sizes;
  handler_->GetFrameSizes(sizes);
  resolution_->clear();
  resolution_->setCurrentIndex(-1);
  for (const auto& [w, h] : sizes) {
    resolution_->addItem(w == 0 ? Str(129) : QStringLiteral("%1 x %2").arg(w).arg(h));
    if (w == v.width && h == v.height) resolution_->setCurrentIndex(resolution_->count() - 1);
  }
  if (resolution_->currentIndex() >= 0 &&
      (sizes[static_cast<size_t>(resolution_->currentIndex())].first != v.width))
    resolution_->setCurrentIndex(-1);
  resolution_->setEnabled(sizes.size() > 1 && video_encoders >= 1);

  int lo = 0, hi = 0;
  handler_->GetVideoBitRateRange(&lo, &hi);
  video_rate_->setRange(std::clamp(lo, -32768, 32767), std::clamp(hi, -32768, 32767));
  video_rate_->setValue(v.bit_rate);
  video_rate_->setEnabled(hi >= 1 && video_encoders >= 1);

  auto fill = [](QComboBox* combo, const std::vector<int>& values, int current, auto text) {
    combo->clear();
    for (int value : values) combo->addItem(text(value));
    combo->setCurrentIndex(-1);
    for (size_t i = 0; i < values.size(); ++i)
      if (values[i] == current) combo->setCurrentIndex(static_cast<int>(i));
    combo->setEnabled(values.size() > 1);
  };
  auto number = [](int value) { return value == 0 ? Str(129) : QString::number(value); };
  std::vector<int> rates;
  handler_->GetFrameRates(rates);
  fill(frame_rate_, rates, v.frame_rate, &CFormatDlg::FrameRateText);
  frame_rate_->setEnabled(rates.size() > 1 && video_encoders >= 1);
  std::vector<int> samples;
  handler_->GetSampleRates(samples);
  fill(sample_rate_, samples, a.sample_rate, number);
  std::vector<int> audio_rates;
  handler_->GetAudioBitRates(audio_rates);
  fill(audio_rate_, audio_rates, a.bit_rate, number);
}

void CFormatDlg::OnProfileChanged(int index) {
  handler_->SelectProfile(index);
  FillControls();
}

void CFormatDlg::accept() {
  TargetVideoFormat& v = handler_->CurrentVideo();
  TargetAudioFormat& a = handler_->CurrentAudio();
  std::vector<std::pair<int, int>> sizes;
  handler_->GetFrameSizes(sizes);
  const int size_index = resolution_->currentIndex();
  if (size_index >= 0 && size_index < static_cast<int>(sizes.size())) {
    v.width = sizes[static_cast<size_t>(size_index)].first;
    v.height = sizes[static_cast<size_t>(size_index)].second;
    if (v.width > 0) v.size_mode = 1;
  }
  auto pick = [](QComboBox* combo, const std::vector<int>& values, int32_t* out) {
    const int i = combo->currentIndex();
    if (i >= 0 && i < static_cast<int>(values.size())) *out = values[static_cast<size_t>(i)];
  };
  std::vector<int> list;
  handler_->GetAudioBitRates(list);
  pick(audio_rate_, list, &a.bit_rate);
  handler_->GetSampleRates(list = {});
  pick(sample_rate_, list, &a.sample_rate);
  handler_->GetFrameRates(list = {});
  pick(frame_rate_, list, &v.frame_rate);
  CString name;
  if (video_codec_->currentIndex() >= 0 && video_codec_->currentIndex() < handler_->GetVideoEncoderCount())
    handler_->GetVideoEncoder(video_codec_->currentIndex(), &name, &v.encoder);
  if (audio_codec_->currentIndex() >= 0 && audio_codec_->currentIndex() < handler_->GetAudioEncoderCount())
    handler_->GetAudioEncoder(audio_codec_->currentIndex(), &name, &a.encoder);
  video_rate_->interpretText();
  v.bit_rate = video_rate_->value();
  QDialog::accept();
}

// ---- error ----

CErrorDialog::CErrorDialog(const QString& message, QWidget* parent) : QDialog(parent) {
  setObjectName(IdName(396));
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setWindowTitle(AppName());
  auto* layout = new QGridLayout(this);
  layout->addWidget(StopIcon(this), 0, 0);
  text_ = Named(new QTextEdit(this), 1118);
  text_->setReadOnly(true);
  text_->setPlainText(message);
  text_->setLineWrapMode(QTextEdit::WidgetWidth);
  QPalette pal = text_->palette();
  pal.setColor(QPalette::Base, palette().color(QPalette::Button));
  text_->setPalette(pal);
  text_->setMinimumSize(320, 90);
  layout->addWidget(text_, 0, 1);
  QPushButton* ok = Button(this, 1, QStringLiteral("OK"));
  layout->addWidget(ok, 1, 1, Qt::AlignRight);
  connect(ok, &QPushButton::clicked, this, &QDialog::close);
  show();
  if (parent) move(parent->geometry().center() - rect().center());
}

QString CErrorDialog::Message() const { return text_->toPlainText(); }

void CErrorDialog::AddMessage(const QString& message) {
  text_->append(QString());
  text_->append(message);
  raise();
}

// ---- properties ----

CPropertiesDlg::CPropertiesDlg(QWidget* parent) : CBaseDialog(parent), buckets_(17) {
  setObjectName(IdName(370));
  setWindowTitle(QStringLiteral("File Properties"));
  auto* layout = new QVBoxLayout(this);
  list_ = Named(new QTableWidget(0, 2, this), 1087);
  list_->setHorizontalHeaderLabels({Str(222), Str(265)});
  list_->setColumnWidth(0, 200);
  list_->setColumnWidth(1, 200);
  list_->verticalHeader()->hide();
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setMinimumSize(420, 260);
  layout->addWidget(list_);
  QPushButton* ok = Button(this, 1, QStringLiteral("OK"));
  layout->addWidget(ok, 0, Qt::AlignRight);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  ReplaceAppNameInTexts();
}

void CPropertiesDlg::AddProperty(const QString& name, const QString& value) {
  uint32_t h = 0;
  for (QChar c : name) h = h * 33 + c.unicode();
  auto& bucket = buckets_[h % 17];
  for (auto& entry : bucket)
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  bucket.insert(bucket.begin(), {name, value});
}

QList<QPair<QString, QString>> CPropertiesDlg::Rows() const {
  QList<QPair<QString, QString>> rows;
  for (const auto& bucket : buckets_)
    for (const auto& entry : bucket) rows.append(entry);
  return rows;
}

void CPropertiesDlg::Fill() {
  const auto rows = Rows();
  list_->setRowCount(static_cast<int>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    list_->setItem(i, 0, new QTableWidgetItem(rows[i].first));
    list_->setItem(i, 1, new QTableWidgetItem(rows[i].second));
  }
}

// ---- close while busy ----

CCloseAppDlg::CCloseAppDlg(QWidget* parent) : CBaseDialog(parent) {
  setObjectName(IdName(393));
  setWindowTitle(QStringLiteral("Close \u00A7APPNAME\u00A7"));
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(
      QStringLiteral(
          "There are active transfer tasks. Do you want to close \u00A7APPNAME\u00A7 and abort the active "
          "tasks?"),
      this);
  text->setWordWrap(true);
  layout->addWidget(text);
  yes_ = Named(new QRadioButton(QStringLiteral("Yes"), this), 1115);
  no_ = Named(new QRadioButton(QStringLiteral("No"), this), 1116);
  turn_off_ =
      Named(new QRadioButton(QStringLiteral("No, turn off the computer when tasks completed"), this), 1117);
  layout->addWidget(yes_);
  layout->addWidget(no_);
  layout->addWidget(turn_off_);
  no_->setChecked(true);
  QPushButton* ok = Button(this, 1, QStringLiteral("OK"));
  layout->addWidget(ok, 0, Qt::AlignRight);
  connect(ok, &QPushButton::clicked, this, &CCloseAppDlg::accept);
  ReplaceAppNameInTexts();
}

void CCloseAppDlg::accept() {
  result_ = turn_off_->isChecked() ? 1117 : yes_->isChecked() ? 1115 : 1116;
  QDialog::accept();
}

// ---- missing component ----

CMissingComponentDlg::CMissingComponentDlg(const QString& message, const QString& url, QWidget* parent)
    : QDialog(parent) {
  setObjectName(IdName(401));
  setWindowTitle(AppName());
  auto* layout = new QGridLayout(this);
  layout->addWidget(StopIcon(this), 0, 0, 2, 1);
  auto* text = Named(new QLabel(ReplaceAppName(message), this), 1118);
  text->setWordWrap(true);
  layout->addWidget(text, 0, 1);
  auto* link = Named(new CHyperLink(this), 1141);
  link->setText(WithoutScheme(url));
  link->SetURL(url);
  layout->addWidget(link, 1, 1);
  QPushButton* ok = Button(this, 1, QStringLiteral("OK"));
  layout->addWidget(ok, 2, 1, Qt::AlignRight);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// ---- power-off wait ----

CPowerOffWaitDlg::CPowerOffWaitDlg(QWidget* parent) : CBaseDialog(parent) {
  setObjectName(IdName(347));
  setWindowTitle(QStringLiteral("Waiting"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(
      new QLabel(QStringLiteral("Waiting for all tasks to complete before shutting computer down..."), this));
  QPushButton* cancel = Button(this, 2, QStringLiteral("Cancel"));
  layout->addWidget(cancel, 0, Qt::AlignRight);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  ReplaceAppNameInTexts();
}

// ---- setup wizard ----

namespace {
struct WizardRow {
  unsigned icon;
  UINT text;
  UINT value;
};
constexpr WizardRow kWizardRows[] = {{340, 247, 220}, {319, 249, 245}, {371, 250, 261}, {320, 251, 246}};
}  // namespace

CSetupWizard::CSetupWizard(QWidget* parent) : CBaseDialog(parent) {
  setObjectName(IdName(364));
  setWindowTitle(QStringLiteral("Setup Wizard"));
  resize(520, 520);
  auto* layout = new QVBoxLayout(this);
  auto* welcome = new QLabel(
      QStringLiteral(
          "Welcome to \u00A7APPNAME\u00A7. Please choose the devices you have from the list below and "
          "select the video system you are using (US or European television standard)."),
      this);
  welcome->setWordWrap(true);
  layout->addWidget(welcome);
  list_ = Named(new CMediaListCtrl(this, true), 1033);
  list_->setMinimumHeight(260);
  layout->addWidget(list_, 1);
  auto* system = new QGroupBox(QStringLiteral("Video System Settings"), this);
  auto* sl = new QVBoxLayout(system);
  pal_ = Named(new QRadioButton(QStringLiteral("PAL Video (European television standard)"), system), 1061);
  ntsc_ = Named(new QRadioButton(QStringLiteral("NTSC Video (American television standard)"), system), 1062);
  sl->addWidget(pal_);
  sl->addWidget(ntsc_);
  layout->addWidget(system);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(Button(this, 1, QStringLiteral("OK")), QDialogButtonBox::AcceptRole);
  buttons->addButton(Button(this, 2, QStringLiteral("Cancel")), QDialogButtonBox::RejectRole);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CSetupWizard::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CSetupWizard::reject);

  int row = 0;
  for (const WizardRow& r : kWizardRows) {
    CAlphaBitmap icon;
    LoadBitmap(icon, r.icon);
    list_->InsertBitmapItem(row, Str(r.text), &icon);
    list_->SetCheck(row, CKestrinApp::GetProfileInt(u"Devices", FromQ(Str(r.value)), 1) != 0);
    ++row;
  }
  // The disc targets take "NTSC" in any case; so does the wizard.
  const bool ntsc =
      ToQ(CKestrinApp::GetVideoSystem()).compare(QLatin1String("NTSC"), Qt::CaseInsensitive) == 0;
  (ntsc ? ntsc_ : pal_)->setChecked(true);
  ReplaceAppNameInTexts();
}

void CSetupWizard::accept() {
  int row = 0;
  for (const WizardRow& r : kWizardRows) {
    CKestrinApp::WriteProfileInt(u"Devices", FromQ(Str(r.value)), list_->GetCheck(row) ? 1 : 0);
    ++row;
  }
  CKestrinApp::WriteProfileString(u"Devices", u"Video System", pal_->isChecked() ? u"PAL" : u"NTSC");
  QDialog::accept();
}

// ---- splash and about ----

namespace {
constexpr int kVersion[4] = {1, 0, 0, 1};
}

CSplashScreen::CSplashScreen(bool about, QWidget* parent) : CBaseDialog(parent) {
  setObjectName(IdName(about ? 100 : 384));
  if (about) {
    setWindowTitle(QStringLiteral("About \u00A7APPNAME\u00A7"));
  } else {
    setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint);
  }
  auto* picture = new QLabel(this);
  EnsureResources();
  picture->setPixmap(QPixmap(QStringLiteral(":/sandrel/346.png")));
  picture->setFixedSize(400, 300);
  picture->move(0, 0);
  auto* version = Named(new QLabel(this), 1087);
  version->setText(ReplaceAppName(ToQ(sandrel::Format(
      FromQ(Str(230)), {static_cast<long long>(kVersion[0]), static_cast<long long>(kVersion[1]),
                        static_cast<long long>(kVersion[2]), static_cast<long long>(kVersion[3])}))));
  // Black text on the picture.
  QPalette black = version->palette();
  black.setColor(QPalette::WindowText, Qt::black);
  version->setPalette(black);
  version->setGeometry(24, 140, 352, 100);
  auto* link = Named(new CHyperLink(this), 1141);
  link->setText(WithoutScheme(Str(403)));
  link->SetURL(Str(403));
  link->move(24, 250);
  int height = 300;
  if (about) {
    QPushButton* ok = Button(this, 1, QStringLiteral("OK"));
    ok->setGeometry(310, 306, 80, 28);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    height = 340;
  }
  setFixedSize(400, height);
  ReplaceAppNameInTexts();
}

void CSplashScreen::StartTimer(int ms) { timer_.start(ms, this); }

void CSplashScreen::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_.timerId()) return;
  timer_.stop();
  reject();
}

}  // namespace sandrel::ui
