#include <sandrel_ui/audio_cd_page.h>

#include <sandrel/audio_cd_source.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/ui_common.h>

#include <QComboBox>

namespace sandrel::ui {

namespace {
constexpr int kDesignW = 320, kDesignH = 420;
// Controls end this far before the right and bottom edges, so that their anchors hold to them.
constexpr int kEdge = 2;

template <class W>
W* Named(W* widget, int id) {
  widget->setObjectName(IdName(id));
  return widget;
}
}  // namespace

CAudioCDSrcPage::CAudioCDSrcPage(CKestrinDoc* doc, sandrel::CAudioCDSrcDev* device, QWidget* parent)
    : CDevicePage(doc, parent), device_(device) {
  setObjectName(IdName(394));
  resize(kDesignW, kDesignH);
  drive_label_ = Named(new CExStatic(QStringLiteral("CD drive:"), this), 1027);
  drive_label_->setGeometry(0, 0, 200, 20);
  drives_ = Named(new QComboBox(this), 1026);
  drives_->setGeometry(0, 22, kDesignW - kEdge, 26);
  tracks_label_ = Named(new CExStatic(QStringLiteral("Audio Tracks available on CD"), this), 1039);
  tracks_label_->setGeometry(0, 54, kDesignW - kEdge, 20);
  list_ = Named(new CMediaListCtrl(this, true), 1040);
  list_->setGeometry(0, 78, kDesignW - kEdge, kDesignH - 78 - kEdge);
  connect(drives_, qOverload<int>(&QComboBox::activated), this, &CAudioCDSrcPage::OnDriveChanged);
  connect(list_, &CMediaListCtrl::notify, this, &CAudioCDSrcPage::OnListNotify);
  OnInitDialog();
}

bool CAudioCDSrcPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  AddAnchor(1027, ANCHOR_LEFT | ANCHOR_TOP);
  AddAnchor(1026, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT);
  AddAnchor(1039, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT);
  AddAnchor(1040, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT | ANCHOR_BOTTOM);
  return true;
}

void CAudioCDSrcPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  drive_label_->SetEraseHandler(handler);
  tracks_label_->SetEraseHandler(handler);
}

void CAudioCDSrcPage::OnFirstShow() {
  FillDriveCombo();
  FillTrackList();
}

void CAudioCDSrcPage::OnUpdate(LPARAM hint, void*) {
  if (hint != HINT_DEVICE_ARRIVAL && hint != HINT_DEVICE_REMOVAL) return;
  FillDriveCombo();
  FillTrackList();
}

void CAudioCDSrcPage::GetCheckedItems(std::vector<int>& items, bool ask) {
  QList<int> rows;
  list_->GetCheckedItems(rows, ask);
  items.insert(items.end(), rows.begin(), rows.end());
}

void CAudioCDSrcPage::FillDriveCombo() {
  int selected = drives_->currentIndex();
  drives_->clear();
  device_->EnumerateDrives();
  for (const CString& d : device_->GetDrives()) drives_->addItem(ToQ(d));
  if (selected < 0 || selected >= drives_->count()) selected = 0;
  drives_->setCurrentIndex(drives_->count() ? selected : -1);
  device_->SetSelectedIndex(selected);
}

void CAudioCDSrcPage::FillTrackList() {
  QList<int> checked;
  for (int i = 0; i < list_->GetItemCount(); ++i)
    if (list_->GetCheck(i)) checked << i;
  list_->DeleteAllItems();
  device_->ReadTracks();
  int row = 0;
  for (const CString& text : device_->GetTrackTexts()) {
    CAlphaBitmap bitmap;
    LoadBitmap(bitmap, 351);
    list_->InsertBitmapItem(row++, ToQ(text), &bitmap);
  }
  for (int i : checked)
    if (i < list_->GetItemCount()) list_->SetCheck(i, true);
}

void CAudioCDSrcPage::OnDriveChanged(int index) {
  device_->SetSelectedIndex(index);
  FillTrackList();
}

void CAudioCDSrcPage::OnListNotify(int code) {
  if (code != MLN_ITEM_OPENED) return;
  const int row = list_->currentIndex().row();
  if (row < 0) return;
  const CString file =
      Format(u"%s\\Track%.2d.cda", {device_->GetSelectedDrive(), static_cast<long long>(row + 1)});
  Launcher().OpenUrl(ToQ(file));
}

}  // namespace sandrel::ui
