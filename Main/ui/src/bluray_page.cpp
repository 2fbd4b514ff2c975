#include <sandrel/kestrin_doc.h>
#include <sandrel_ui/bluray_page.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/ui_common.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>

namespace sandrel::ui {

namespace {
template <class W>
W* Named(W* widget, int id) {
  widget->setObjectName(IdName(id));
  return widget;
}
constexpr int kDesignW = 320, kDesignH = 420, kEdge = 2;
}  // namespace

CBluRayTgtPage::CBluRayTgtPage(CKestrinDoc* doc, CBluRayTgtDev* device, QWidget* parent)
    : CDevicePage(doc, parent), device_(device) {
  setObjectName(IdName(365));
  auto label = [&](int id, const QString& text, int y) {
    auto* l = Named(new CExStatic(text, this), id);
    l->setGeometry(0, y, 200, 20);
    labels_ << l;
  };
  label(1012, QStringLiteral("Title List"), 0);
  list_ = Named(new CMediaListCtrl(this, false), 1004);
  list_->setGeometry(0, 22, kDesignW - kEdge, kDesignH - 22 - 250);
  // The staged pictures are the titles, in folder order; their sound files stay out of the list.
  list_->show_folders = false;
  list_->show_audio = false;
  label(1013, QStringLiteral("Disc type:"), kDesignH - 222);
  disc_type_ = Named(new QComboBox(this), 1005);
  disc_type_->addItems({QStringLiteral("Blu-Ray Disc"), QStringLiteral("DVD-5 Single Layer DVD (AVCHD)"),
                        QStringLiteral("DVD-9 Double Layer DVD (AVCHD)")});
  disc_type_->setGeometry(0, kDesignH - 200, kDesignW - kEdge, 26);
  label(1034, QStringLiteral("Name of Volume:"), kDesignH - 170);
  volume_ = Named(new QLineEdit(this), 1032);
  volume_->setGeometry(0, kDesignH - 148, kDesignW - kEdge, 26);
  label(1015, QStringLiteral("Burning Device:"), kDesignH - 118);
  burners_ = Named(new QComboBox(this), 1033);
  burners_->setGeometry(0, kDesignH - 96, kDesignW - kEdge, 26);
  label(1016, QStringLiteral("Fill level indicator:"), kDesignH - 66);
  fill_ = Named(new CExProgressCtrl(this), 1076);
  fill_->setGeometry(0, kDesignH - 44, kDesignW - 204, 24);
  burn_ = Named(new QPushButton(QStringLiteral("Burn"), this), 1003);
  burn_->setGeometry(kDesignW - 200, kDesignH - 48, 70, 30);
  iso_ = Named(new QPushButton(QStringLiteral("Create ISO Image"), this), 1006);
  iso_->setGeometry(kDesignW - 126, kDesignH - 48, 124, 30);
  connect(list_, &CMediaListCtrl::notify, this, [this](int code) {
    if (code == MLN_DELETED || code == MLN_RENAMED) doc_->BroadcastHint(HINT_FOLDER_CHANGED, nullptr);
  });
  connect(disc_type_, qOverload<int>(&QComboBox::activated), this, &CBluRayTgtPage::OnDiscType);
  connect(volume_, &QLineEdit::textChanged, this,
          [this](const QString& text) { device_->GetTitlePage()->SetVolumeName(FromQ(text)); });
  connect(burn_, &QPushButton::clicked, this, &CBluRayTgtPage::OnBurn);
  connect(iso_, &QPushButton::clicked, this, &CBluRayTgtPage::OnCreateIso);
  OnInitDialog();
}

bool CBluRayTgtPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  const std::pair<int, int> anchors[] = {{1032, 7},  {1012, 7}, {1004, 15}, {1015, 9},  {1033, 13}, {1013, 9},
                                         {1005, 13}, {1016, 9}, {1076, 13}, {1003, 12}, {1006, 12}};
  for (const auto& [id, flags] : anchors) AddAnchor(id, flags);
  fill_->SetRange(0, 1000);
  return true;
}

void CBluRayTgtPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  for (CExStatic* l : labels_) l->SetEraseHandler(handler);
}

void CBluRayTgtPage::OnFirstShow() {
  Refresh();
  std::vector<CString> names;
  device_->GetBurnerNames(names);
  burners_->clear();
  for (const CString& n : names) burners_->addItem(ToQ(n));
  burners_->setCurrentIndex(0);
  disc_type_->setCurrentIndex(0);
  OnDiscType(0);
  volume_->setText(Str(IDS_UNTITLED_VOLUME));
}

void CBluRayTgtPage::Refresh() {
  QStringList list = CNameSpaceItem::FromPath(ToQ(device_->GetWorkFolder()));
  list_->ShowFolder(&list);
  fill_->SetPos(device_->GetFillLevel());
}

void CBluRayTgtPage::OnDiscType(int index) {
  if (index >= 0 && index <= 2) device_->SetDiscType(index);
  fill_->SetPos(device_->GetFillLevel());
}

void CBluRayTgtPage::OnUpdate(LPARAM hint, void*) {
  if (hint == HINT_TRANSFER_FINISHED || hint == HINT_TRANSFER_ABORTED || hint == HINT_FOLDER_CHANGED)
    Refresh();
}

void CBluRayTgtPage::GetAllFiles(std::vector<CString>& files) {
  for (int row = 0; row < list_->GetItemCount(); ++row) {
    QString path;
    if (list_->GetItemPath(row, &path)) files.push_back(FromQ(path));
  }
}

void CBluRayTgtPage::OnBurn() { device_->Burn(FromQ(burners_->currentText().left(2)), false); }

void CBluRayTgtPage::OnCreateIso() {
  QFileDialog save(this, QString(), QString(), QStringLiteral("ISO Image Files (*.iso)"));
  save.setObjectName(QStringLiteral("CreateIsoSave"));
  save.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::ReadOnly);
  save.setAcceptMode(QFileDialog::AcceptSave);
  save.setDefaultSuffix(QStringLiteral("iso"));
  if (RunModal(save) != QDialog::Accepted || save.selectedFiles().isEmpty()) return;
  device_->Burn(FromQ(save.selectedFiles().front()), true);
}

}  // namespace sandrel::ui
