// A small modal dialog over the AVC settings record.
#include "h264_settings.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

#include <memory>

namespace {

struct Profile {
  const char* name;
  int id;
};
const Profile kProfiles[] = {{"Baseline", 0}, {"Main", 1}, {"High", 3}};

int runDialog(h264_settings* s, int videoType, int pal) {
  QDialog dlg;
  dlg.setObjectName("AvcSettingsDialog");
  dlg.setWindowTitle("AVC Settings");
  auto* layout = new QVBoxLayout(&dlg);
  auto* called = new QLabel(QString("Video type %1, %2").arg(videoType).arg(pal ? "PAL" : "NTSC"));
  called->setObjectName("videoType");
  layout->addWidget(called);
  auto* form = new QFormLayout;
  auto* profile = new QComboBox;
  profile->setObjectName("profile");
  for (const Profile& p : kProfiles) {
    profile->addItem(p.name, p.id);
    if (p.id == s->profile_id) profile->setCurrentIndex(profile->count() - 1);
  }
  auto* entropy = new QComboBox;
  entropy->setObjectName("entropy");
  entropy->addItems({"CAVLC", "CABAC"});
  entropy->setCurrentIndex(s->entropy_coding_mode ? 1 : 0);
  auto* bitRate = new QSpinBox;
  bitRate->setObjectName("bitRate");
  bitRate->setRange(1, 1000000);
  bitRate->setSuffix(" kbit/s");
  bitRate->setValue(s->bit_rate / 1000);
  auto* idr = new QSpinBox;
  idr->setObjectName("idrInterval");
  idr->setRange(0, 1000);
  idr->setValue(s->idr_interval);
  form->addRow("Profile", profile);
  form->addRow("Entropy coding", entropy);
  form->addRow("Average bit rate", bitRate);
  form->addRow("IDR interval", idr);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  layout->addWidget(buttons);
  if (dlg.exec() != QDialog::Accepted) return 1001;
  s->profile_id = profile->currentData().toInt();
  s->entropy_coding_mode = entropy->currentIndex();
  s->bit_rate = bitRate->value() * 1000;
  s->idr_interval = idr->value();
  return 1000;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t h264OutDialog(h264_settings* settings,
                                                                        int32_t video_type, int32_t pal,
                                                                        int32_t, int32_t) {
  if (!settings) return 1;
  // The library may be unloaded after the call: an application object made here goes with it.
  static int argc = 1;
  static char arg0[] = "avc_settings_dialog";
  static char* argv[] = {arg0, nullptr};
  std::unique_ptr<QApplication> own;
  if (!QApplication::instance()) own = std::make_unique<QApplication>(argc, argv);
  return runDialog(settings, video_type, pal);
}
