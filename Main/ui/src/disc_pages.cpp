/*
 * Builds the pages on which a disc is put together and burned: a shared base with list, labels and
 * fill level, an audio CD page, and a video disc page with disc type, volume name, ISO and menu
 * buttons. The derived constructors create the controls and then call OnInitDialog, which anchors
 * them by id. OnFirstShow fills them from the device, and later document hints lead to Refresh,
 * which lists the work folder again. What the user chooses is handed to the device, which does the
 * burning.
 */
#include <sandrel_ui/disc_pages.h>

#include <sandrel/kestrin_doc.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/menu_designer.h>
#include <sandrel_ui/ui_common.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>

namespace sandrel::ui {

namespace {
// Returns the widget with its own type, so that a control is created, named and stored in one
// expression. The id must be the one later given to AddAnchor.
template <class W>
W* Named(W* widget, int id) {
  widget->setObjectName(IdName(id));
  return widget;
}
constexpr int kDesignW = 320, kDesignH = 420, kEdge = 2;
}  // namespace

// ---- shared ----

CDiscListPage::CDiscListPage(CKestrinDoc* doc, QWidget* parent) : CDevicePage(doc, parent) {
  // The anchors measure the controls against the page at its design size.
  resize(kDesignW, kDesignH);
}

// Labels are collected in labels_ because SetEraseHandler reaches them through it; a label created
// another way would not get the handler.
void CDiscListPage::AddLabel(int id, const QString& text, int y, int width) {
  auto* l = Named(new CExStatic(text, this), id);
  l->setGeometry(0, y, width, 20);
  labels_ << l;
}

void CDiscListPage::AddList(int id, int top, int height) {
  list_ = Named(new CMediaListCtrl(this, false), id);
  list_->setGeometry(0, top, kDesignW - kEdge, height);
  list_->show_folders = false;
  // A deletion or rename made in the list goes out through the document as HINT_FOLDER_CHANGED,
  // the hint on which OnUpdate refreshes both list and fill level.
  connect(list_, &CMediaListCtrl::notify, this, [this](int code) {
    if (code == MLN_DELETED || code == MLN_RENAMED) doc_->BroadcastHint(HINT_FOLDER_CHANGED, nullptr);
  });
}

// Reaches only the labels added so far, so call it after the derived constructor has run.
void CDiscListPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  for (CExStatic* l : labels_) l->SetEraseHandler(handler);
}

// Clearing first keeps a repeated call from doubling the entries. Without names the box stays
// empty and has no current entry.
void CDiscListPage::ShowBurners(const std::vector<CString>& names) {
  burners_->clear();
  for (const CString& n : names) burners_->addItem(ToQ(n));
  burners_->setCurrentIndex(0);
}

// Uses list_ and fill_, which the derived constructors create, so it must not run before they have
// finished.
void CDiscListPage::Refresh() {
  QStringList list = CNameSpaceItem::FromPath(ToQ(GetWorkFolder()));
  list_->ShowFolder(&list);
  fill_->SetPos(GetFillLevel());
}

// An aborted transfer counts like a finished one, since it may have left files behind too.
void CDiscListPage::OnUpdate(LPARAM hint, void*) {
  if (hint == HINT_TRANSFER_FINISHED || hint == HINT_TRANSFER_ABORTED || hint == HINT_FOLDER_CHANGED)
    Refresh();
}

// Appends to files without clearing it. Rows that yield no path are left out, so fewer paths than
// rows may be added.
void CDiscListPage::GetAllFiles(std::vector<CString>& files) {
  for (int row = 0; row < list_->GetItemCount(); ++row) {
    QString path;
    if (list_->GetItemPath(row, &path)) files.push_back(FromQ(path));
  }
}

// ---- audio CD ----

CAudioCDTgtPage::CAudioCDTgtPage(CKestrinDoc* doc, CAudioCDTgtDev* device, QWidget* parent)
    : CDiscListPage(doc, parent), device_(device) {
  setObjectName(IdName(328));
  AddLabel(1039, QStringLiteral("Track list"), 0);
  // The height is 420 - 22 - 160 = 238, so the list ends at 260, above the burner label at 420 -
  // 132 = 288.
  AddList(1040, 22, kDesignH - 22 - 160);
  list_->show_audio = true;
  list_->show_video = false;
  AddLabel(1015, QStringLiteral("Burning Device:"), kDesignH - 132);
  burners_ = Named(new QComboBox(this), 1033);
  burners_->setGeometry(0, kDesignH - 110, kDesignW - kEdge, 26);
  AddLabel(1016, QStringLiteral("Fill level indicator:"), kDesignH - 78);
  fill_ = Named(new CExProgressCtrl(this), 1076);
  fill_->setGeometry(0, kDesignH - 56, kDesignW - 100, 24);
  burn_ = Named(new QPushButton(QStringLiteral("Burn"), this), 1003);
  burn_->setGeometry(kDesignW - 94, kDesignH - 60, 92, 30);
  connect(burn_, &QPushButton::clicked, this, &CAudioCDTgtPage::OnBurn);
  // Must come last, as it uses fill_ and the ids of the controls. Called from a constructor, it
  // runs the version of this class, not one of a further derived class.
  OnInitDialog();
}

bool CAudioCDTgtPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  const std::pair<int, int> anchors[] = {{1039, 7},  {1040, 15}, {1015, 9}, {1033, 13},
                                         {1003, 12}, {1016, 9},  {1076, 13}};
  for (const auto& [id, flags] : anchors) AddAnchor(id, flags);
  // The bar counts in thousandths: a fill level of 500 fills half of it.
  fill_->SetRange(0, 1000);
  return true;
}

void CAudioCDTgtPage::OnFirstShow() {
  Refresh();
  std::vector<CString> names;
  device_->GetBurnerNames(names);
  ShowBurners(names);
}

void CAudioCDTgtPage::OnBurn() { device_->Burn(); }

// ---- video discs ----

CVideoDiscPage::CVideoDiscPage(CKestrinDoc* doc, CDiscTargetDevice* device, int template_id,
                               const QStringList& disc_types, int menu_anchor, QWidget* parent)
    : CDiscListPage(doc, parent), device_(device), template_id_(template_id), menu_anchor_(menu_anchor) {
  setObjectName(IdName(template_id));
  // The heading ends before the Menu Designer button on its row.
  AddLabel(1012, QStringLiteral("Title List"), 0, kDesignW - kEdge - 130 - 6);
  // The list starts at 30 to clear the Menu Designer button, which is 28 high. Its height of 420 -
  // 30 - 250 = 140 ends it at 170, above the disc type label at 198.
  AddList(1004, 30, kDesignH - 30 - 250);
  AddLabel(1013, QStringLiteral("Disc type:"), kDesignH - 222);
  disc_type_ = Named(new QComboBox(this), 1005);
  disc_type_->addItems(disc_types);
  disc_type_->setGeometry(0, kDesignH - 200, kDesignW - kEdge, 26);
  AddLabel(1034, QStringLiteral("Name of Volume:"), kDesignH - 170);
  volume_ = Named(new QLineEdit(this), 1032);
  volume_->setGeometry(0, kDesignH - 148, kDesignW - kEdge, 26);
  AddLabel(1015, QStringLiteral("Burning Device:"), kDesignH - 118);
  burners_ = Named(new QComboBox(this), 1033);
  burners_->setGeometry(0, kDesignH - 96, kDesignW - kEdge, 26);
  AddLabel(1016, QStringLiteral("Fill level indicator:"), kDesignH - 66);
  fill_ = Named(new CExProgressCtrl(this), 1076);
  // The buttons start below the fill level's label.
  fill_->setGeometry(0, kDesignH - 44, kDesignW - 222, 24);
  burn_ = Named(new QPushButton(QStringLiteral("Burn"), this), 1003);
  // The bottom row adds up across the 320 wide page: the fill level ends at 98, Burn runs from 102
  // to 184 and the ISO button from 188 to 318, which leaves kEdge free.
  burn_->setGeometry(kDesignW - 218, kDesignH - 46, 82, 30);
  iso_ = Named(new QPushButton(QStringLiteral("Create ISO Image"), this), 1006);
  iso_->setGeometry(kDesignW - 132, kDesignH - 46, 130, 30);
  menu_ = Named(new QPushButton(QStringLiteral("Menu Designer..."), this), 1077);
  menu_->setGeometry(kDesignW - kEdge - 130, 0, 130, 28);
  // The activated signal comes only from a choice by the user, not from setCurrentIndex.
  connect(disc_type_, qOverload<int>(&QComboBox::activated), this, &CVideoDiscPage::OnDiscType);
  // Unlike activated, textChanged also follows setText, so the default name set in OnFirstShow
  // reaches the title page as well.
  connect(volume_, &QLineEdit::textChanged, this,
          [this](const QString& text) { device_->GetTitlePage()->SetVolumeName(FromQ(text)); });
  connect(burn_, &QPushButton::clicked, this, &CVideoDiscPage::OnBurn);
  connect(iso_, &QPushButton::clicked, this, &CVideoDiscPage::OnCreateIso);
  connect(menu_, &QPushButton::clicked, this, &CVideoDiscPage::OnMenuDesigner);
  OnInitDialog();
}

bool CVideoDiscPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  // The volume name and its label go with the other fields below the list; the heading keeps its
  // width so that it never runs under the Menu Designer button.
  const std::pair<int, int> anchors[] = {{1034, 9}, {1032, 13}, {1012, 3},  {1004, 15},
                                         {1015, 9}, {1033, 13}, {1013, 9},  {1005, 13},
                                         {1016, 9}, {1076, 13}, {1003, 12}, {1006, 12}};
  for (const auto& [id, flags] : anchors) AddAnchor(id, flags);
  // A menu anchor of 0 leaves the button without one, as the DVD page does.
  if (menu_anchor_) AddAnchor(1077, menu_anchor_);
  fill_->SetRange(0, 1000);
  return true;
}

void CVideoDiscPage::OnFirstShow() {
  Refresh();
  std::vector<CString> names;
  device_->GetBurnerNames(names);
  ShowBurners(names);
  disc_type_->setCurrentIndex(0);
  // Called by hand because setCurrentIndex does not trigger OnDiscType; the device would otherwise
  // not be told of the first entry.
  OnDiscType(0);
  volume_->setText(Str(IDS_UNTITLED_VOLUME));
}

void CVideoDiscPage::OnDiscType(int index) {
  // Entries beyond the disc's types leave the type.
  device_->SetDiscType(index);
  // Asked for only after the type is set, so that the level can reflect the new type.
  fill_->SetPos(device_->GetFillLevel());
}

// Only the first two characters of the burner entry are passed on: an entry beginning with "D:"
// gives "D:". The names from the device must therefore start with what Burn expects.
void CVideoDiscPage::OnBurn() { device_->Burn(FromQ(burners_->currentText().left(2)), false); }

void CVideoDiscPage::OnMenuDesigner() { RunMenuDesigner(device_, this); }

void CVideoDiscPage::OnCreateIso() {
  QFileDialog save(this, QString(), QString(), QStringLiteral("ISO Image Files (*.iso)"));
  save.setObjectName(QStringLiteral("CreateIsoSave"));
  // The ReadOnly option keeps the dialog from creating, renaming or deleting files and folders.
  save.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::ReadOnly);
  save.setAcceptMode(QFileDialog::AcceptSave);
  // A name typed without an ending gets one: "film" comes back as "film.iso".
  save.setDefaultSuffix(QStringLiteral("iso"));
  if (RunModal(save) != QDialog::Accepted || save.selectedFiles().isEmpty()) return;
  // With true the first argument is the path of the image; OnBurn passes false and the start of a
  // burner entry instead.
  device_->Burn(FromQ(save.selectedFiles().front()), true);
}

CVideoDVDTgtPage::CVideoDVDTgtPage(CKestrinDoc* doc, CVideoDVDTgtDev* device, QWidget* parent)
    : CVideoDiscPage(doc, device, 108,
                     {QStringLiteral("DVD-5 Single Layer DVD"), QStringLiteral("DVD-9 Dual Layer DVD")}, 0,
                     parent) {
  // Set after the base constructor has created the list and before OnFirstShow fills it.
  list_->sort_by_date = true;
}

}  // namespace sandrel::ui
