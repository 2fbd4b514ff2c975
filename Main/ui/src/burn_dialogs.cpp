#include <sandrel_ui/burn_dialogs.h>

#include <sandrel/disc_copy.h>
#include <sandrel/dvd_source_device.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/ui_services.h>
#include <sandrel/video_dvd_target.h>
#include <sandrel_ui/ui_common.h>

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>

namespace sandrel::ui {

namespace {
template <class W>
W* Named(W* widget, int id) {
  widget->setObjectName(IdName(id));
  return widget;
}

QString TakeText(BSTR text) {
  const QString q = text ? QString::fromUtf16(text, static_cast<qsizetype>(SysStringLen(text))) : QString();
  SysFreeString(text);
  return q;
}
}  // namespace

CBurnProgressDlg::CBurnProgressDlg(IDiscEngineJob* engine, QWidget* parent)
    : CBaseDialog(parent), engine_(engine) {
  setObjectName(IdName(350));
  setWindowTitle(QStringLiteral("Burning Progress"));
  auto* layout = new QVBoxLayout(this);
  status_ = Named(new QLabel(this), 1038);
  status_->setMinimumWidth(320);
  layout->addWidget(status_);
  current_ = Named(new QProgressBar(this), 1037);
  current_->setRange(0, 100);
  layout->addWidget(current_);
  total_ = Named(new QProgressBar(this), 1036);
  total_->setRange(0, 100);
  layout->addWidget(total_);
  auto* abort = Named(new QPushButton(QStringLiteral("Abort"), this), 2);
  layout->addWidget(abort, 0, Qt::AlignRight);
  connect(abort, &QPushButton::clicked, this, &CBurnProgressDlg::reject);
  ReplaceAppNameInTexts();
}

void CBurnProgressDlg::showEvent(QShowEvent*) {
  if (!ended_ && !timer_.isActive()) timer_.start(100, this);
}

void CBurnProgressDlg::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timer_.timerId()) OnTimer();
}

void CBurnProgressDlg::OnTimer() {
  if (ended_ || !engine_) return;
  float total = 0, current = 0;
  BSTR status = nullptr;
  VARIANT_BOOL done = VARIANT_FALSE;
  engine_->GetProgress(&total, &current, &status, &done);
  current_->setValue(static_cast<int>(current * 100));
  total_->setValue(static_cast<int>(total * 100));
  status_->setText(TakeText(status));
  if (!done) return;
  timer_.stop();
  ended_ = true;
  VARIANT_BOOL failed = VARIANT_FALSE;
  BSTR message = nullptr;
  engine_->GetResult(&failed, &message);
  const QString text = TakeText(message);
  success_ = !failed;
  if (failed) ShowMessageBox(this, text, MB_OK | MB_ICONERROR);
  QDialog::accept();
}

void CBurnProgressDlg::reject() {
  timer_.stop();
  // Closing while the engine still burns would leave it burning with nobody watching.
  if (!ended_ && engine_) engine_->Abort();
  ended_ = true;
  QDialog::reject();
}

CSelectBurnerDlg::CSelectBurnerDlg(IDvdEngine* engine, QWidget* parent)
    : CBaseDialog(parent), engine_(engine) {
  setObjectName(IdName(379));
  setWindowTitle(QStringLiteral("Burner Device"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Please choose the burner device to use:"), this));
  burners_ = Named(new QComboBox(this), 1033);
  layout->addWidget(burners_);
  SHORT count = 0;
  if (engine_ && SUCCEEDED(engine_->GetBurnerCount(&count)))
    for (SHORT i = 0; i < count; ++i) {
      BSTR name = nullptr;
      if (SUCCEEDED(engine_->GetBurnerName(i, &name))) burners_->addItem(TakeText(name));
    }
  burners_->setCurrentIndex(0);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* ok = Named(new QPushButton(QStringLiteral("OK"), this), 1);
  ok->setDefault(true);
  auto* cancel = Named(new QPushButton(QStringLiteral("Cancel"), this), 2);
  row->addWidget(ok);
  row->addWidget(cancel);
  layout->addLayout(row);
  connect(ok, &QPushButton::clicked, this, &CSelectBurnerDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  ReplaceAppNameInTexts();
}

void CSelectBurnerDlg::accept() {
  drive_ = FromQ(burners_->currentText().left(2));
  QDialog::accept();
}

void BurnIsoImage(CKestrinDoc& doc, QWidget* parent) {
  QFileDialog open(parent, QString(), QString(), QStringLiteral("ISO Image Files (*.iso)"));
  open.setObjectName(QStringLiteral("BurnIsoOpen"));
  open.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::ReadOnly);
  open.setFileMode(QFileDialog::ExistingFile);
  open.setAcceptMode(QFileDialog::AcceptOpen);
  open.setDefaultSuffix(QStringLiteral("iso"));
  if (RunModal(open) != QDialog::Accepted || open.selectedFiles().isEmpty()) return;
  const QString image = open.selectedFiles().front();
  auto* dvd = dynamic_cast<CVideoDVDTgtDev*>(doc.FindDeviceById(CKestrinDoc::kVideoDvdTarget));
  IDvdEngine* engine = dvd ? dvd->GetEngine() : nullptr;
  if (!engine) {
    ShowMessageBox(parent, Str(IDS_NO_DISC_ENGINE), MB_OK | MB_ICONERROR);
    return;
  }
  CSelectBurnerDlg select(engine, parent);
  if (RunModal(select) != QDialog::Accepted) return;
  BSTR path = SysAllocString(FromQ(image).c_str());
  BSTR drive = SysAllocString(select.GetDrive().c_str());
  const HRESULT hr = engine->BurnImage(path, drive);
  SysFreeString(path);
  SysFreeString(drive);
  if (FAILED(hr)) {
    ShowMessageBox(parent, Str(IDS_NO_DISC_ENGINE), MB_OK | MB_ICONERROR);
    return;
  }
  CBurnProgressDlg progress(engine, parent);
  RunModal(progress);
  if (progress.Succeeded()) ShowMessageBox(parent, Str(IDS_ISO_BURNED), MB_OK | MB_ICONINFORMATION);
}

// ---- disc copy ----

CString CCopyDiscDlg::CopyFolder(CVideoDVDTgtDev* target) { return target->GetWorkFolder() + u"/Disc Copy"; }

CCopyDiscDlg::CCopyDiscDlg(CVideoDVDSrcDev* source, CVideoDVDTgtDev* target, QWidget* parent)
    : CBaseDialog(parent), source_(source), target_(target), job_(std::make_unique<CopyJob>()) {
  setObjectName(IdName(380));
  setWindowTitle(QStringLiteral("Copy Disc"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Source drive:"), this));
  sources_ = Named(new QComboBox(this), 1091);
  layout->addWidget(sources_);
  layout->addWidget(new QLabel(QStringLiteral("Target drive:"), this));
  burners_ = Named(new QComboBox(this), 1092);
  layout->addWidget(burners_);
  progress_ = Named(new QProgressBar(this), 1089);
  progress_->setRange(0, 100);
  layout->addWidget(progress_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  start_ = Named(new QPushButton(QStringLiteral("Start"), this), 1);
  cancel_ = Named(new QPushButton(QStringLiteral("Cancel"), this), 2);
  row->addWidget(start_);
  row->addWidget(cancel_);
  layout->addLayout(row);
  connect(start_, &QPushButton::clicked, this, &CCopyDiscDlg::OnStart);
  connect(cancel_, &QPushButton::clicked, this, &CCopyDiscDlg::reject);
  source_->EnumerateDrives();
  for (const CString& d : source_->GetDriveList()) sources_->addItem(ToQ(d));
  sources_->setCurrentIndex(0);
  std::vector<CString> names;
  target_->GetBurnerNames(names);
  for (const CString& n : names) burners_->addItem(ToQ(n));
  SelectTargetApartFromSource();
  // A burner that is also the chosen source is left for another while one is offered.
  connect(sources_, &QComboBox::currentIndexChanged, this, [this] { SelectTargetApartFromSource(); });
  ReplaceAppNameInTexts();
}

void CCopyDiscDlg::SelectTargetApartFromSource() {
  const QString source = sources_->currentText().left(2);
  if (burners_->currentIndex() >= 0 && burners_->currentText().left(2) != source) return;
  for (int i = 0; i < burners_->count(); ++i)
    if (burners_->itemText(i).left(2) != source) {
      burners_->setCurrentIndex(i);
      return;
    }
  burners_->setCurrentIndex(burners_->count() > 0 ? 0 : -1);
}

CCopyDiscDlg::~CCopyDiscDlg() {
  if (worker_.joinable()) {
    job_->cancel = 1;
    worker_.join();
  }
}

void CCopyDiscDlg::OnStart() {
  if (started_) return;
  const CString root = FromQ(sources_->currentText().left(2)) + u"\\";
  const CString folder = CopyFolder(target_);
  DeleteFolderFiles(folder + u"/VIDEO_TS");
  DeleteFolderFiles(folder + u"/AUDIO_TS");
  InitCopyJob(job_.get(), root, folder);
  if (sources_->currentText().size() < 2 || !CTargetDevice::PathExists(root + u"VIDEO_TS")) {
    ShowMessageBox(this, Str(IDS_NOT_A_VIDEO_DVD), MB_OK | MB_ICONERROR);
    return;
  }
  started_ = true;
  CopyJob* job = job_.get();
  worker_ = std::thread([job] { CopyThreadProc(job); });
  timer_.start(100, this);
  start_->setEnabled(false);
  cancel_->setText(Str(IDS_ABORT));
}

void CCopyDiscDlg::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timer_.timerId()) OnTimer();
}

void CCopyDiscDlg::Finish(int result) {
  timer_.stop();
  if (worker_.joinable()) worker_.join();
  done(result);
}

void CCopyDiscDlg::OnTimer() {
  if (!started_) return;
  IDvdEngine* engine = target_->GetEngine();
  if (burning_) {
    float total = 0, current = 0;
    BSTR status = nullptr;
    VARIANT_BOOL done = VARIANT_FALSE;
    engine->GetProgress(&total, &current, &status, &done);
    SysFreeString(status);
    progress_->setValue(50 + static_cast<int>(total * 50));
    if (!done) return;
    timer_.stop();
    VARIANT_BOOL failed = VARIANT_FALSE;
    BSTR message = nullptr;
    engine->GetResult(&failed, &message);
    const QString text = TakeText(message);
    burning_ = false;
    if (failed) ShowMessageBox(this, text, MB_OK);
    Finish(QDialog::Accepted);
    return;
  }
  if (!job_->done) {
    const uint64_t total = job_->total_bytes;
    progress_->setValue(total ? static_cast<int>(job_->copied_bytes * 50 / total) : 0);
    return;
  }
  timer_.stop();
  if (worker_.joinable()) worker_.join();
  const HRESULT result = job_->result;
  if (result != S_OK) {
    if (FAILED(result)) ShowMessageBox(this, Str(IDS_DISC_READ_ERROR), MB_OK | MB_ICONERROR);
    Finish(QDialog::Rejected);
    return;
  }
  progress_->setValue(50);
  if (!engine || burners_->count() == 0) {
    ShowMessageBox(this, Str(IDS_NO_DISC_ENGINE), MB_OK | MB_ICONERROR);
    Finish(QDialog::Rejected);
    return;
  }
  const CString target_drive = FromQ(burners_->currentText().left(2));
  if (!WaitForBlankDisc(target_drive, engine, [this] {
        return ShowMessageBox(this, Str(IDS_INSERT_BLANK_DISC), MB_OKCANCEL | MB_ICONINFORMATION) == IDOK;
      })) {
    Finish(QDialog::Rejected);
    return;
  }
  BSTR folder = SysAllocString(CString(job_->target_folder).c_str());
  BSTR drive = SysAllocString(target_drive.c_str());
  const HRESULT hr = engine->BurnFolder(folder, drive);
  SysFreeString(folder);
  SysFreeString(drive);
  if (FAILED(hr)) {
    ShowMessageBox(this, Str(IDS_NO_DISC_ENGINE), MB_OK | MB_ICONERROR);
    Finish(QDialog::Rejected);
    return;
  }
  burning_ = true;
  timer_.start(100, this);
}

void CCopyDiscDlg::reject() {
  if (started_ && !job_->done) job_->cancel = 1;
  // Closing while the engine writes would leave it burning with nobody watching.
  if (burning_ && target_->GetEngine()) target_->GetEngine()->Abort();
  burning_ = false;
  Finish(QDialog::Rejected);
}

void CopyVideoDvd(CKestrinDoc& doc, QWidget* parent) {
  auto* source = dynamic_cast<CVideoDVDSrcDev*>(doc.FindDeviceById(CKestrinDoc::kVideoDvdSource));
  auto* target = dynamic_cast<CVideoDVDTgtDev*>(doc.FindDeviceById(CKestrinDoc::kVideoDvdTarget));
  if (!source || !target) return;
  CCopyDiscDlg dlg(source, target, parent);
  RunModal(dlg);
}

}  // namespace sandrel::ui
