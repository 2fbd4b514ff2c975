/*
 * Creates the page widget that belongs to a device and implements the two pages for folders on the
 * computer, one for the source and one for the target. Their common base keeps a folder combo and
 * a file list on the same folder: a change in either is passed to the other, and then the new path
 * is reported to the device's page model. The derived constructors must create both controls
 * before any of the base methods run. Folders, and on the target page formats and profiles, are
 * filled in by OnFirstShow, not by the constructors.
 */
#include <sandrel_ui/pages.h>

#include <sandrel/audio_cd_source.h>
#include <sandrel/computer_devices.h>
#include <sandrel/itunes_devices.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/portable_devices.h>
#include <sandrel/slideshow_source.h>
#include <sandrel/youtube_source.h>
#include <sandrel/target_handler.h>
#include <sandrel_ui/audio_cd_page.h>
#include <sandrel_ui/bluray_page.h>
#include <sandrel_ui/dialogs.h>
#include <sandrel_ui/disc_pages.h>
#include <sandrel_ui/dvd_pages.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/portable_pages.h>
#include <sandrel_ui/slideshow_page.h>
#include <sandrel_ui/youtube_page.h>
#include <sandrel_ui/ui_common.h>
#include <win32/known_folders.h>

#include <QComboBox>
#include <QPushButton>

namespace sandrel::ui {

namespace {

template <class W>
W* Named(W* widget, int id) {
  widget->setObjectName(IdName(id));
  return widget;
}

// The design size of the page templates; anchors keep the controls on the page's edges.
constexpr int kDesignW = 320, kDesignH = 420;
// Controls end this far before the page's right and bottom edges: an anchored edge is stored as a
// distance from the far edge only when it is negative, so a control that touched the edge would be
// glued to the near one instead.
constexpr int kEdge = 2;

// The path is converted as UTF-8, which is what fromStdString expects.
QString MyVideos() { return QString::fromStdString(win32::known_folder_path(CSIDL_MYVIDEO)); }

}  // namespace

// ---- shared ----

CFolderPageBase::CFolderPageBase(CKestrinDoc* doc, sandrel::CFolderPage* model, QWidget* parent)
    : CDevicePage(doc, parent), model_(model) {
  // The derived constructors place their controls by coordinates meant for this size, so the page
  // must have it before they lay out and anchor anything.
  resize(kDesignW, kDesignH);
}

// Tells the model which folder is open. The path is read from list_, so the list must have been
// moved first. model_ may be null, since the factory gets it from a dynamic_cast.
void CFolderPageBase::FolderShown() {
  if (model_) model_->ShowFolder(FromQ(list_->GetFolderPath()));
}

// Moves list and combo together, then reports the folder. Use this when the change comes from
// neither control.
void CFolderPageBase::GoToFolder(const QString& path) {
  QStringList list = CNameSpaceItem::FromPath(path);
  list_->ShowFolder(&list);
  combo_->SetFolder(list);
  FolderShown();
}

// The combo has already changed here, so only the list has to follow. Codes other than 1000 are
// ignored.
void CFolderPageBase::OnComboNotify(int code) {
  if (code != 1000) return;
  QStringList list = combo_->GetFolder().Items();
  list_->ShowFolder(&list);
  FolderShown();
}

// The counterpart of OnComboNotify: when the list has moved, the combo follows. Deleting or
// renaming leaves the folder the same but changes its content, so that is broadcast as a hint,
// which OnUpdate answers by listing the folder again.
void CFolderPageBase::OnListNotify(int code) {
  switch (code) {
    case MLN_FOLDER_CHANGED:
      combo_->SetFolder(list_->GetFolderItems());
      FolderShown();
      break;
    case MLN_DELETED:
    case MLN_RENAMED:
      doc_->BroadcastHint(HINT_FOLDER_CHANGED, nullptr);
      break;
    default:
      break;
  }
}

// Drops the last element of the folder's item list, so a folder with the items A, B, C leads to A,
// B. The list is moved first and the change then handled like one made in the list, which updates
// combo and model.
void CFolderPageBase::OnParentFolder() {
  CNameSpaceItem parent;
  QStringList items = list_->GetFolderItems();
  parent.Assign(&items);
  parent.RemoveLastItem();
  QStringList up = parent.Items();
  list_->ShowFolder(&up);
  OnListNotify(MLN_FOLDER_CHANGED);
}

// Lists the current folder again after a transfer or a change to its files; an aborted transfer
// counts too, as it may have left files behind. The folder itself stays the same, so the model is
// not told.
void CFolderPageBase::OnUpdate(LPARAM hint, void*) {
  if (hint != HINT_TRANSFER_FINISHED && hint != HINT_TRANSFER_ABORTED && hint != HINT_FOLDER_CHANGED) return;
  QStringList list = combo_->GetFolder().Items();
  list_->ShowFolder(&list);
}

// ---- source ----

CComputerSrcPage::CComputerSrcPage(CKestrinDoc* doc, sandrel::CFolderPage* model, QWidget* parent)
    : CFolderPageBase(doc, model, parent) {
  setObjectName(IdName(110));
  label_ = Named(new CExStatic(QStringLiteral("Source Folder:"), this), 1019);
  label_->setGeometry(0, 0, 200, 20);
  combo_ = Named(new CFolderCombo(this), 1018);
  combo_->setGeometry(0, 24, kDesignW - 34, 26);
  parent_button_ = Named(new CFlatButton(this), 1017);
  // Spans x 292 to 318 and so ends kEdge before the right edge of 320. The combo ends at 286,
  // which leaves a gap of 6.
  parent_button_->setGeometry(kDesignW - 28, 24, 26, 26);
  list_ = Named(new CMediaListCtrl(this, true), 1044);
  list_->setGeometry(0, 56, kDesignW - kEdge, kDesignH - 56 - kEdge);
  // Audio files too.
  list_->show_audio = true;
  connect(combo_, &CFolderCombo::notify, this, &CComputerSrcPage::OnComboNotify);
  connect(list_, &CMediaListCtrl::notify, this, &CComputerSrcPage::OnListNotify);
  connect(parent_button_, &QAbstractButton::clicked, this, &CComputerSrcPage::OnParentFolder);
  // Called last because it anchors the controls by id and sets the button's image, so they must
  // exist. During construction the call reaches this class's version, not one in a class derived
  // from it.
  OnInitDialog();
}

bool CComputerSrcPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  AddAnchor(1019, ANCHOR_LEFT | ANCHOR_TOP);
  AddAnchor(1018, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT);
  AddAnchor(1017, ANCHOR_TOP | ANCHOR_RIGHT);
  AddAnchor(1044, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT | ANCHOR_BOTTOM);
  parent_button_->SetImage(372);
  return true;
}

// The label and the button take the handler as well as the page, so a new handler has to be passed
// to all three.
void CComputerSrcPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  label_->SetEraseHandler(handler);
  parent_button_->SetEraseHandler(handler);
}

void CComputerSrcPage::OnFirstShow() { GoToFolder(MyVideos()); }

// Appends the checked files to the vector; what the caller already has in it is kept.
void CComputerSrcPage::GetSelectedFiles(std::vector<CString>& files) {
  QStringList paths;
  list_->GetCheckedFiles(paths);
  for (const QString& p : paths) files.push_back(FromQ(p));
}

void CComputerSrcPage::ClearSelection() { list_->UncheckAll(); }

// ---- target ----

CComputerTgtPage::CComputerTgtPage(CKestrinDoc* doc, sandrel::CComputerTgtDev* device, QWidget* parent)
    : CFolderPageBase(doc, device->GetFolderPage(), parent), device_(device) {
  setObjectName(IdName(109));
  // Each label is also remembered in labels_, through which SetEraseHandler reaches them all.
  auto label = [&](int id, const QString& text, int y) {
    auto* l = Named(new CExStatic(text, this), id);
    l->setGeometry(0, y, 200, 20);
    labels_ << l;
  };
  label(1007, QStringLiteral("Target folder:"), 0);
  combo_ = Named(new CFolderCombo(this), 1014);
  combo_->setGeometry(0, 22, kDesignW - 32, 26);
  parent_button_ = Named(new CFlatButton(this), 1017);
  parent_button_->setGeometry(kDesignW - 28, 22, 26, 26);
  label(1021, QStringLiteral("Target file format:"), 54);
  format_ = Named(new QComboBox(this), 1015);
  // Ends at x 218; the settings button beside it runs from 224 to 318.
  format_->setGeometry(0, 76, kDesignW - 102, 26);
  settings_ = Named(new QPushButton(QStringLiteral("Settings..."), this), 1016);
  settings_->setGeometry(kDesignW - 96, 76, 94, 26);
  label(1022, QStringLiteral("Profile:"), 108);
  // On this page 1018 is the profile box, while on the source page it is the folder combo. An id
  // has a meaning only within its own page.
  profile_ = Named(new QComboBox(this), 1018);
  profile_->setGeometry(0, 130, kDesignW - kEdge, 26);
  label(1020, QStringLiteral("Current Content of Target Folder"), 164);
  // Widens the label just added from 200 to 318, the width of the list below it.
  labels_.last()->resize(kDesignW - kEdge, 20);
  list_ = Named(new CMediaListCtrl(this, false), 1044);
  list_->setGeometry(0, 188, kDesignW - kEdge, kDesignH - 188 - kEdge);
  list_->show_audio = true;
  connect(combo_, &CFolderCombo::notify, this, &CComputerTgtPage::OnComboNotify);
  connect(list_, &CMediaListCtrl::notify, this, &CComputerTgtPage::OnListNotify);
  connect(parent_button_, &QAbstractButton::clicked, this, &CComputerTgtPage::OnParentFolder);
  // activated is sent only for a choice by the user, so code that sets the index has to call the
  // handler itself, as OnFirstShow does.
  connect(format_, qOverload<int>(&QComboBox::activated), this, &CComputerTgtPage::OnFormatChanged);
  connect(profile_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
    // Without a selected handler there is nothing to set and the choice is ignored.
    if (CTargetHandler* h = device_->GetSelectedHandler()) h->SelectProfile(index);
  });
  connect(settings_, &QPushButton::clicked, this, &CComputerTgtPage::OnSettings);
  OnInitDialog();
}

bool CComputerTgtPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  // Pairs of control id and anchor flags. Every control the constructor names has an entry here; a
  // new one needs its own to follow the page's edges.
  const std::pair<int, int> anchors[] = {{1007, 3}, {1014, 7}, {1017, 6}, {1021, 3}, {1015, 7},
                                         {1022, 3}, {1018, 7}, {1016, 6}, {1020, 7}, {1044, 15}};
  for (const auto& [id, flags] : anchors) AddAnchor(id, flags);
  parent_button_->SetImage(372);
  return true;
}

void CComputerTgtPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  for (CExStatic* l : labels_) l->SetEraseHandler(handler);
  parent_button_->SetEraseHandler(handler);
}

// Fills the format box in the order of GetHandlerNames. That order must be kept, because the box's
// index goes unchanged to SelectHandler.
void CComputerTgtPage::OnFirstShow() {
  std::vector<CString> names;
  device_->GetHandlerNames(names);
  format_->clear();
  for (const CString& n : names) format_->addItem(ToQ(n));
  format_->setCurrentIndex(0);
  // Selects the first handler and fills its profiles, which setting the index above does not do.
  OnFormatChanged(0);
  GoToFolder(MyVideos());
}

void CComputerTgtPage::OnFormatChanged(int index) {
  device_->SelectHandler(index);
  FillProfiles();
}

// Emptied first, so no profiles of the previous format remain when no handler is selected. The
// entries keep the order of GetProfiles, as their index is what SelectProfile receives.
void CComputerTgtPage::FillProfiles() {
  profile_->clear();
  CTargetHandler* h = device_->GetSelectedHandler();
  if (!h) return;
  for (const CTargetProfile* p : h->GetProfiles()) profile_->addItem(ToQ(p->name));
  profile_->setCurrentIndex(0);
}

void CComputerTgtPage::OnSettings() {
  CTargetHandler* h = device_->GetSelectedHandler();
  if (!h) return;
  CFormatDlg dlg(h, this);
  RunModal(dlg);
}

// ---- factory ----

CDevicePage* CreatePageWindow(CKestrinDoc* doc, sandrel::CBaseDevice* device, QWidget* parent) {
  // The first matching test wins, and dynamic_cast also accepts derived classes, so a device class
  // derived from one tested here would have to be tested before it. A device that matches nothing
  // gets a blank page, so the result is not null.
  CDevicePage* page = nullptr;
  // This device is recognised by id and kind rather than by class. The cast gives null if its page
  // is not a folder page, which FolderShown allows for.
  if (device->GetId() == CKestrinDoc::kComputerSource && device->GetKind() == 0)
    page = new CComputerSrcPage(doc, dynamic_cast<sandrel::CFolderPage*>(device->GetPage()), parent);
  else if (auto* target = dynamic_cast<sandrel::CComputerTgtDev*>(device))
    page = new CComputerTgtPage(doc, target, parent);
  else if (auto* dvd_target = dynamic_cast<sandrel::CVideoDVDTgtDev*>(device))
    page = new CVideoDVDTgtPage(doc, dvd_target, parent);
  else if (auto* bluray = dynamic_cast<sandrel::CBluRayTgtDev*>(device))
    page = new CBluRayTgtPage(doc, bluray, parent);
  else if (auto* audio_cd = dynamic_cast<sandrel::CAudioCDTgtDev*>(device))
    page = new CAudioCDTgtPage(doc, audio_cd, parent);
  else if (auto* dvd = dynamic_cast<sandrel::CVideoDVDSrcDev*>(device))
    page = new CVideoDVDSrcPage(doc, dvd, parent);
  else if (auto* cd = dynamic_cast<sandrel::CAudioCDSrcDev*>(device))
    page = new CAudioCDSrcPage(doc, cd, parent);
  else if (auto* console_source = dynamic_cast<sandrel::CSonyPSPSrcDev*>(device))
    page = new CSonyPSPSrcPage(doc, console_source, parent);
  else if (auto* player = dynamic_cast<sandrel::CITunesTgtDev*>(device))
    page = new CITunesTgtPage(doc, player, parent);
  else if (auto* netbook = dynamic_cast<sandrel::CNetbookTgtDev*>(device))
    page = new CNetbookTgtPage(doc, netbook, parent);
  else if (auto* phone = dynamic_cast<sandrel::CCellPhoneTgtDev*>(device))
    page = new CCellPhoneTgtPage(doc, phone, parent);
  else if (auto* console = dynamic_cast<sandrel::CSonyPSPTgtDev*>(device))
    page = new CSonyPSPTgtPage(doc, console, parent);
  else if (auto* tube = dynamic_cast<sandrel::CYouTubeSrcDev*>(device))
    page = new CYouTubeSrcPage(doc, tube, parent);
  else if (auto* slides = dynamic_cast<sandrel::CSlideShowSrcDev*>(device))
    page = new CSlideShowSrcPage(doc, slides, parent);
  else
    page = new CBlankPage(doc, parent);
  // Connects the device's own page object, if it has one, with the new widget. This comes after
  // the choice so that it holds for each kind of page, the blank one included.
  if (device->GetPage()) device->GetPage()->AttachWindow(page);
  return page;
}

}  // namespace sandrel::ui
