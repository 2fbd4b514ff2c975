/*
 * Builds the pages that show the content of portable devices: a console as source and as target, a
 * USB stick, a cell phone and the iTunes work folder. A constructor creates the controls at fixed
 * positions and then calls OnInitDialog, which anchors them by numeric id. Content is listed on
 * the first show, mostly through ShowPath, and the pages with an OnUpdate list it again when a
 * document hint says that a transfer ended or the folder or device changed. The stick and phone
 * pages also offer a profile choice and pass the folder they show to the device's folder page as
 * the target folder.
 */
#include <sandrel_ui/portable_pages.h>

#include <sandrel/itunes_devices.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/portable_devices.h>
#include <sandrel/target_handler.h>
#include <sandrel_ui/controls.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/ui_common.h>
#include <win32/drives.h>

#include <QComboBox>

namespace sandrel::ui {

namespace {

// Stores the id as the object name. OnInitDialog later hands the same number to AddAnchor, so the
// two must stay equal when a control is renumbered.
template <class W>
W* Named(W* widget, int id) {
  widget->setObjectName(IdName(id));
  return widget;
}

// The constructors compute positions from this size. A console list starting at y 110, for
// example, gets the height 420 - 110 - 2 = 308 and so ends at 418, two pixels above the bottom
// edge.
constexpr int kDesignW = 320, kDesignH = 420;
// Controls end this far before the page's right and bottom edges (see pages.cpp).
constexpr int kEdge = 2;

// The folder a drive root such as "F:\" stands for; empty when the drive holds no folder.
QString DriveFolder(const QString& root) {
  // Looks at the first character alone, so a longer path such as "F:\Video" gives the folder of
  // drive F and not of the subfolder. ShowPath adds the rest.
  win32::DriveInfo info;
  if (root.isEmpty() || !win32::find_drive(root.at(0).toLatin1(), &info)) return {};
  return QString::fromStdString(info.root);
}

// Lists a folder given by a path that may start with a drive letter; an empty path empties the list.
void ShowPath(CMediaListCtrl* list, const QString& path) {
  QString folder = path;
  // With a drive letter the first three characters are replaced by the drive's folder:
  // "F:\Video\New" becomes that folder plus "/Video/New", while "F:\" becomes the folder alone. A
  // path without a colon in second place is used unchanged.
  if (path.size() >= 2 && path.at(1) == QLatin1Char(':')) {
    folder = DriveFolder(path);
    if (!folder.isEmpty() && path.size() > 3)
      folder += QLatin1Char('/') + path.mid(3).replace(QLatin1Char('\\'), QLatin1Char('/'));
  }
  // Reached for an empty path and also for a drive letter that DriveFolder could not resolve. The
  // rows of the previous folder must go in both cases, or they would pass for the content of the
  // new one.
  if (folder.isEmpty()) {
    list->DeleteAllItems();
    return;
  }
  QStringList items = CNameSpaceItem::FromPath(folder);
  list->ShowFolder(&items);
}

// Rows keep the order of the handler's profiles, so a row index can go straight to SelectProfile.
// Setting the index from code does not emit activated, so filling the combo does not count as a
// choice by the user.
void FillProfiles(QComboBox* combo, CTargetHandler* handler, int selected) {
  combo->clear();
  for (const CTargetProfile* p : handler->GetProfiles()) combo->addItem(ToQ(p->name));
  combo->setCurrentIndex(selected);
}

}  // namespace

// Shared by the console source page and the console target page.
const char kConsoleInstructions[] =
    "To transfer videos, please connect your Sony PSP to your computer using the included USB cable. On your "
    "Sony PSP, choose \"Settings\" from the main menu, choose \"USB Connection\" and press the \"X\" key.";

// ---- console source ----

CSonyPSPSrcPage::CSonyPSPSrcPage(CKestrinDoc* doc, sandrel::CSonyPSPSrcDev* device, QWidget* parent)
    : CDevicePage(doc, parent), device_(device) {
  setObjectName(IdName(356));
  resize(kDesignW, kDesignH);
  auto* text = Named(new CExStatic(QString::fromUtf8(kConsoleInstructions), this), 1093);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setGeometry(0, 0, kDesignW - kEdge, 80);
  auto* videos = Named(new CExStatic(QStringLiteral("Videos on Device"), this), 1020);
  videos->setGeometry(0, 86, kDesignW - kEdge, 20);
  labels_ << text << videos;
  // The source page passes true where the target pages of this document pass false. Its files are
  // chosen by check marks, which GetSelectedFiles reads and ClearSelection removes.
  list_ = Named(new CMediaListCtrl(this, true), 1044);
  list_->setGeometry(0, 110, kDesignW - kEdge, kDesignH - 110 - kEdge);
  list_->show_folders = false;
  // Deleting or renaming in this list changes a folder that other pages may show as well, so the
  // change goes out through the document. OnUpdate answers the same hint here by listing the
  // folder again.
  connect(list_, &CMediaListCtrl::notify, this, [this](int code) {
    if (code == MLN_DELETED || code == MLN_RENAMED) doc_->BroadcastHint(HINT_FOLDER_CHANGED, nullptr);
  });
  // Comes last because the anchors refer to controls by id, so the controls must exist by now. A
  // virtual call from a constructor runs this class's version, not an override in a derived class.
  OnInitDialog();
}

bool CSonyPSPSrcPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  AddAnchor(1093, 7);
  AddAnchor(1020, 7);
  AddAnchor(1044, 15);
  return true;
}

// Labels get the handler one by one in addition to the base class. A label added to the page must
// also go into labels_, or it is left out here.
void CSonyPSPSrcPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  for (CExStatic* l : labels_) l->SetEraseHandler(handler);
}

void CSonyPSPSrcPage::OnFirstShow() { ShowConsoleFolder(); }

// The first test is a numeric range, so it depends on the order of the hint values: a hint placed
// between these two would also cause a new listing.
void CSonyPSPSrcPage::OnUpdate(LPARAM hint, void*) {
  if ((hint >= HINT_TRANSFER_FINISHED && hint <= HINT_DEVICE_REMOVAL) || hint == HINT_FOLDER_CHANGED)
    ShowConsoleFolder();
}

// Asks the device anew on each call, so one method serves both arrival and removal. An unavailable
// device empties the list before its video folder is asked for.
void CSonyPSPSrcPage::ShowConsoleFolder() {
  if (!device_->IsAvailable()) {
    list_->DeleteAllItems();
    return;
  }
  ShowPath(list_, ToQ(device_->GetVideoFolder()));
}

// Appends to the caller's vector and leaves what it already holds in place.
void CSonyPSPSrcPage::GetSelectedFiles(std::vector<CString>& files) {
  QStringList paths;
  list_->GetCheckedFiles(paths);
  for (const QString& p : paths) files.push_back(FromQ(p));
}

void CSonyPSPSrcPage::ClearSelection() { list_->UncheckAll(); }

// ---- netbook ----

CNetbookTgtPage::CNetbookTgtPage(CKestrinDoc* doc, sandrel::CNetbookTgtDev* device, QWidget* parent)
    : CDevicePage(doc, parent), device_(device) {
  setObjectName(IdName(397));
  resize(kDesignW, kDesignH);
  // Creates a label of fixed height and also records it in labels_, from where SetEraseHandler
  // reaches it.
  auto label = [&](int id, const QString& text, int y) {
    auto* l = Named(new CExStatic(text, this), id);
    l->setGeometry(0, y, kDesignW - kEdge, 20);
    labels_ << l;
  };
  label(1054, QStringLiteral("Drive with USB Stick:"), 0);
  drives_ = Named(new CFolderCombo(this), 1053);
  drives_->setGeometry(0, 22, kDesignW - kEdge, 26);
  label(1022, QStringLiteral("Profile:"), 54);
  profile_ = Named(new QComboBox(this), 1018);
  profile_->setGeometry(0, 76, kDesignW - kEdge, 26);
  label(1020, QStringLiteral("Current Content of USB Stick"), 110);
  list_ = Named(new CMediaListCtrl(this, false), 1044);
  list_->setGeometry(0, 134, kDesignW - kEdge, kDesignH - 134 - kEdge);
  list_->show_folders = false;
  connect(drives_, &CFolderCombo::notify, this, &CNetbookTgtPage::OnDriveChanged);
  // The handler is looked up at the moment of the choice and not kept, since the device may have
  // none selected. The choice then has no effect.
  connect(profile_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
    if (CTargetHandler* h = device_->GetSelectedHandler()) h->SelectProfile(index);
  });
  connect(list_, &CMediaListCtrl::notify, this, [this](int code) {
    if (code == MLN_DELETED || code == MLN_RENAMED) doc_->BroadcastHint(HINT_FOLDER_CHANGED, nullptr);
  });
  OnInitDialog();
}

bool CNetbookTgtPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  const std::pair<int, int> anchors[] = {{1054, 3}, {1053, 7}, {1022, 3}, {1018, 7}, {1020, 7}, {1044, 15}};
  for (const auto& [id, flags] : anchors) AddAnchor(id, flags);
  return true;
}

void CNetbookTgtPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  for (CExStatic* l : labels_) l->SetEraseHandler(handler);
}

// Drives come first, so the target folder is already set or cleared when the selected handler is
// asked for. Without a handler the profile combo is left unfilled.
void CNetbookTgtPage::OnFirstShow() {
  FillDriveCombo();
  CTargetHandler* h = device_->GetSelectedHandler();
  if (h) FillProfiles(profile_, h, h->GetSelectedProfile());
}

// Reads the stick drives afresh and then sets the target folder to match. With no drive left the
// target folder becomes empty, so that it does not keep naming a removed stick. The list is not
// touched in that case; OnUpdate empties it.
void CNetbookTgtPage::FillDriveCombo() {
  std::vector<CString> roots;
  ListStickDrives(roots);
  QStringList drives;
  for (const CString& r : roots) drives << ToQ(r);
  drives_->SetDrives(drives);
  if (drives_->count() == 0) {
    device_->GetFolderPage()->SetTargetFolder({});
    return;
  }
  ShowDrive();
}

// Other codes from the combo do not change the target folder or the list.
void CNetbookTgtPage::OnDriveChanged(int code) {
  if (code == 1000) ShowDrive();
}

// Sets the target folder and the list from the same path, so that what the user sees is also where
// the files go.
void CNetbookTgtPage::ShowDrive() {
  device_->GetFolderPage()->SetTargetFolder(FromQ(GetTargetFolder()));
  ShowPath(list_, GetTargetFolder());
}

QString CNetbookTgtPage::GetTargetFolder() const { return drives_->GetDrive(); }

// A device coming or going can change the set of drives, so the combo is rebuilt. The other hints
// concern files alone, and listing the current drive again is enough; with no drive there is
// nothing to list.
void CNetbookTgtPage::OnUpdate(LPARAM hint, void*) {
  if (hint == HINT_DEVICE_ARRIVAL || hint == HINT_DEVICE_REMOVAL) {
    FillDriveCombo();
    if (drives_->count() == 0) list_->DeleteAllItems();
  } else if (hint == HINT_TRANSFER_FINISHED || hint == HINT_TRANSFER_ABORTED || hint == HINT_FOLDER_CHANGED) {
    if (drives_->count() > 0) ShowPath(list_, GetTargetFolder());
  }
}

// ---- cell phone ----

CCellPhoneTgtPage::CCellPhoneTgtPage(CKestrinDoc* doc, sandrel::CCellPhoneTgtDev* device, QWidget* parent)
    : CFolderPageBase(doc, nullptr, parent), device_(device) {
  setObjectName(IdName(361));
  auto label = [&](int id, const QString& text, int y, int h = 20) {
    auto* l = Named(new CExStatic(text, this), id);
    l->setGeometry(0, y, kDesignW - kEdge, h);
    labels_ << l;
  };
  label(
      1093,
      QStringLiteral("Please connect your cell phone to your computer and browse to the video folder of your "
                     "cell phone."),
      0, 40);
  // Relies on label() having just appended the instruction text, so these two lines must stay
  // directly after that call.
  labels_.last()->setWordWrap(true);
  labels_.last()->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label(1007, QStringLiteral("Target folder:"), 44);
  combo_ = Named(new CFolderCombo(this), 1014);
  // The combo shares its row with the button: it ends at 320 - 32 = 288, and the button runs from
  // 292 to 318, level with the right edge of the list.
  combo_->setGeometry(0, 66, kDesignW - 32, 26);
  parent_button_ = Named(new CFlatButton(this), 1017);
  parent_button_->setGeometry(kDesignW - 28, 66, 26, 26);
  label(1022, QStringLiteral("Profile:"), 98);
  profile_ = Named(new QComboBox(this), 1018);
  profile_->setGeometry(0, 120, kDesignW - kEdge, 26);
  label(1020, QStringLiteral("Videos on Device"), 154);
  list_ = Named(new CMediaListCtrl(this, false), 1044);
  list_->setGeometry(0, 178, kDesignW - kEdge, kDesignH - 178 - kEdge);
  connect(combo_, &CFolderCombo::notify, this, &CCellPhoneTgtPage::OnComboNotify);
  connect(list_, &CMediaListCtrl::notify, this, [this](int code) {
    // Only a new folder matters here; this page sends no hints.
    if (code == MLN_FOLDER_CHANGED) OnListNotify(code);
  });
  connect(parent_button_, &QAbstractButton::clicked, this, &CCellPhoneTgtPage::OnParentFolder);
  connect(profile_, qOverload<int>(&QComboBox::activated), this,
          [this](int index) { device_->GetHandler()->SelectProfile(index); });
  OnInitDialog();
}

// The list and the profile combo can still be read here, because Qt deletes child widgets in the
// base destructor, after this body has run.
CCellPhoneTgtPage::~CCellPhoneTgtPage() {
  StoreSettings();
  // Follows StoreSettings and clears the target folder, so that it does not outlast the page that
  // chose it.
  device_->GetFolderPage()->SetTargetFolder({});
}

bool CCellPhoneTgtPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  const std::pair<int, int> anchors[] = {{1093, 7}, {1007, 3},  {1014, 7}, {1017, 6},
                                         {1020, 7}, {1044, 15}, {1022, 3}, {1018, 7}};
  for (const auto& [id, flags] : anchors) AddAnchor(id, flags);
  parent_button_->SetImage(372);
  return true;
}

void CCellPhoneTgtPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  for (CExStatic* l : labels_) l->SetEraseHandler(handler);
  parent_button_->SetEraseHandler(handler);
}

// The flag is set last, once the stored folder and profile have been put into the controls. Until
// then StoreSettings does nothing, which keeps an unopened page from overwriting the stored values
// with blank ones.
void CCellPhoneTgtPage::OnFirstShow() {
  GoToFolder(ToQ(device_->GetStoredFolder()));
  FillProfiles(profile_, device_->GetHandler(), device_->GetStoredProfile());
  shown_ = true;
}

// Makes the target folder follow the list while the user browses. The path comes from the list and
// not from the combo's text.
void CCellPhoneTgtPage::FolderShown() { device_->GetFolderPage()->SetTargetFolder(FromQ(GetTargetFolder())); }

QString CCellPhoneTgtPage::GetTargetFolder() const { return list_->GetFolderPath(); }

void CCellPhoneTgtPage::StoreSettings() {
  // A page never shown has nothing of its own to keep.
  if (!shown_) return;
  // The index is -1 when the combo holds no profiles.
  device_->StoreSettings(FromQ(GetTargetFolder()), profile_->currentIndex());
}

// ---- portable console ----

CSonyPSPTgtPage::CSonyPSPTgtPage(CKestrinDoc* doc, sandrel::CSonyPSPTgtDev* device, QWidget* parent)
    : CDevicePage(doc, parent), device_(device) {
  setObjectName(IdName(327));
  resize(kDesignW, kDesignH);
  auto* text = Named(new CExStatic(QString::fromUtf8(kConsoleInstructions), this), 1093);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setGeometry(0, 0, kDesignW - kEdge, 80);
  auto* videos = Named(new CExStatic(QStringLiteral("Videos on Device"), this), 1020);
  videos->setGeometry(0, 86, kDesignW - kEdge, 20);
  labels_ << text << videos;
  list_ = Named(new CMediaListCtrl(this, false), 1044);
  list_->setGeometry(0, 110, kDesignW - kEdge, kDesignH - 110 - kEdge);
  list_->show_folders = false;
  OnInitDialog();
}

bool CSonyPSPTgtPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  AddAnchor(1093, 7);
  AddAnchor(1020, 7);
  AddAnchor(1044, 15);
  return true;
}

void CSonyPSPTgtPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  for (CExStatic* l : labels_) l->SetEraseHandler(handler);
}

void CSonyPSPTgtPage::OnFirstShow() { ShowVideoFolder(); }

// Takes the same hints as the source page, so a deletion or renaming reported there also updates
// this list. This page sends no hints itself.
void CSonyPSPTgtPage::OnUpdate(LPARAM hint, void*) {
  if ((hint >= HINT_TRANSFER_FINISHED && hint <= HINT_DEVICE_REMOVAL) || hint == HINT_FOLDER_CHANGED)
    ShowVideoFolder();
}

void CSonyPSPTgtPage::ShowVideoFolder() {
  if (!device_->IsAvailable()) {
    list_->DeleteAllItems();
    return;
  }
  ShowPath(list_, ToQ(device_->GetVideoFolder()));
}

// ---- iTunes players ----

CITunesTgtPage::CITunesTgtPage(CKestrinDoc* doc, sandrel::CITunesTgtDev* device, QWidget* parent)
    : CDevicePage(doc, parent), device_(device) {
  setObjectName(IdName(360));
  resize(kDesignW, kDesignH);
  label_ = Named(new CExStatic(QStringLiteral("Current Content of Target Folder"), this), 1020);
  label_->setGeometry(0, 0, kDesignW - kEdge, 20);
  list_ = Named(new CMediaListCtrl(this, false), 1044);
  list_->setGeometry(0, 24, kDesignW - kEdge, kDesignH - 24 - kEdge);
  // The one page here that turns on audio files in its list.
  list_->show_audio = true;
  list_->show_folders = false;
  OnInitDialog();
}

bool CITunesTgtPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  AddAnchor(1020, 7);
  AddAnchor(1044, 15);
  return true;
}

void CITunesTgtPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  label_->SetEraseHandler(handler);
}

// Also serves as the refresh in OnUpdate, so it must stay fit to run more than once.
void CITunesTgtPage::OnFirstShow() { ShowPath(list_, ToQ(device_->GetWorkFolder())); }

void CITunesTgtPage::OnUpdate(LPARAM hint, void*) {
  if (hint == HINT_TRANSFER_FINISHED || hint == HINT_TRANSFER_ABORTED) OnFirstShow();
}

}  // namespace sandrel::ui
