#include <sandrel_ui/disc_pages.h>

#include <sandrel/kestrin_doc.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/ui_common.h>

#include <QComboBox>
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

CAudioCDTgtPage::CAudioCDTgtPage(CKestrinDoc* doc, CAudioCDTgtDev* device, QWidget* parent)
    : CDevicePage(doc, parent), device_(device) {
  setObjectName(IdName(328));
  auto label = [&](int id, const QString& text, int y) {
    auto* l = Named(new CExStatic(text, this), id);
    l->setGeometry(0, y, 200, 20);
    labels_ << l;
  };
  label(1039, QStringLiteral("Track list"), 0);
  list_ = Named(new CMediaListCtrl(this, false), 1040);
  list_->setGeometry(0, 22, kDesignW - kEdge, kDesignH - 22 - 160);
  list_->show_audio = true;
  list_->show_video = false;
  list_->show_folders = false;
  label(1015, QStringLiteral("Burning Device:"), kDesignH - 132);
  burners_ = Named(new QComboBox(this), 1033);
  burners_->setGeometry(0, kDesignH - 110, kDesignW - kEdge, 26);
  label(1016, QStringLiteral("Fill level indicator:"), kDesignH - 78);
  fill_ = Named(new CExProgressCtrl(this), 1076);
  fill_->setGeometry(0, kDesignH - 56, kDesignW - 100, 24);
  burn_ = Named(new QPushButton(QStringLiteral("Burn"), this), 1003);
  burn_->setGeometry(kDesignW - 94, kDesignH - 60, 92, 30);
  connect(list_, &CMediaListCtrl::notify, this, &CAudioCDTgtPage::OnListNotify);
  connect(burn_, &QPushButton::clicked, this, &CAudioCDTgtPage::OnBurn);
  OnInitDialog();
}

bool CAudioCDTgtPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  const std::pair<int, int> anchors[] = {{1039, 7},  {1040, 15}, {1015, 9}, {1033, 13},
                                         {1003, 12}, {1016, 9},  {1076, 13}};
  for (const auto& [id, flags] : anchors) AddAnchor(id, flags);
  fill_->SetRange(0, 1000);
  return true;
}

void CAudioCDTgtPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  for (CExStatic* l : labels_) l->SetEraseHandler(handler);
}

void CAudioCDTgtPage::OnFirstShow() {
  Refresh();
  std::vector<CString> names;
  device_->GetBurnerNames(names);
  burners_->clear();
  for (const CString& n : names) burners_->addItem(ToQ(n));
  burners_->setCurrentIndex(0);
  // Without its engine the target cannot burn: the page says so by its empty burner list.
  burn_->setEnabled(device_->GetEngine() != nullptr);
}

void CAudioCDTgtPage::Refresh() {
  QStringList list = CNameSpaceItem::FromPath(ToQ(device_->GetWorkFolder()));
  list_->ShowFolder(&list);
  fill_->SetPos(device_->GetFillLevel());
}

void CAudioCDTgtPage::OnUpdate(LPARAM hint, void*) {
  if (hint == HINT_TRANSFER_FINISHED || hint == HINT_TRANSFER_ABORTED || hint == HINT_FOLDER_CHANGED)
    Refresh();
}

void CAudioCDTgtPage::OnListNotify(int code) {
  if (code == MLN_DELETED || code == MLN_RENAMED) doc_->BroadcastHint(HINT_FOLDER_CHANGED, nullptr);
}

void CAudioCDTgtPage::GetAllFiles(std::vector<CString>& files) {
  for (int row = 0; row < list_->GetItemCount(); ++row) {
    QString path;
    if (list_->GetItemPath(row, &path)) files.push_back(FromQ(path));
  }
}

void CAudioCDTgtPage::OnBurn() { device_->Burn(); }

}  // namespace sandrel::ui
