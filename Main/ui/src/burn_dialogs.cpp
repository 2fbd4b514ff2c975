#include <sandrel_ui/burn_dialogs.h>

#include <sandrel/ui_services.h>
#include <sandrel_ui/ui_common.h>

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

}  // namespace sandrel::ui
