#include <sandrel_ui/burn_dialogs.h>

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

}  // namespace sandrel::ui
