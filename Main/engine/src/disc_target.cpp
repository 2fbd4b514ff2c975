#include <sandrel/disc_target.h>

#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>

namespace sandrel {

CDiscTargetDevice::CDiscTargetDevice(CKestrinDoc* doc, Layout layout)
    : CTargetDevice(doc),
      staged_(std::move(layout.staged)),
      authored_(std::move(layout.authored)),
      capacities_(std::move(layout.capacities)),
      pal_profile_(layout.pal_profile),
      ntsc_profile_(layout.ntsc_profile) {
  work_folder_ = MakeWorkFolder(layout.folder);
  RemoveStaleStaging(work_folder_);
  page_ = new CWorkFolderPage(work_folder_, layout.title_mask, layout.by_date);
  ChooseProfile();
  InitMenuTemplate(&menu_design_, 0);
}

CDiscTargetDevice::~CDiscTargetDevice() = default;

void CDiscTargetDevice::ChooseProfile() {
  const size_t count = handler_.GetProfiles().size();
  if (GetVideoSystem() == 1 && count > static_cast<size_t>(ntsc_profile_))
    handler_.SelectProfile(ntsc_profile_);
  else if (count > static_cast<size_t>(pal_profile_))
    handler_.SelectProfile(pal_profile_);
}

HRESULT CDiscTargetDevice::BuildGraph(CSourceDevice*, CTranscodeTask* task) {
  return AddStagingEncoders(GetStagingHandler(), work_folder_, task);
}

HRESULT CDiscTargetDevice::CompleteGraph(CSourceDevice*, CTranscodeTask* task) {
  return CompleteStagingGraph(GetStagingHandler(), task);
}

HRESULT CDiscTargetDevice::FinishTransfer(CTranscodeTask* task) {
  return FinishStaging(task, work_folder_, handler_.GetFileExtension());
}

bool CDiscTargetDevice::GetTitleList(std::vector<CDeviceTitle>& titles) {
  std::vector<CString> files;
  GetTitlePage()->GetAllFiles(files);
  for (const CString& f : files) titles.push_back({ItemNameOf(f), CString(), 0});
  return true;
}

LONGLONG CDiscTargetDevice::GetUsedBytes() const {
  LONGLONG used = 0;
  for (const char16_t* mask : staged_) used += GetFolderSize(work_folder_ + u"/" + mask);
  return used;
}

void CDiscTargetDevice::EmptyAuthoredFolders() {
  for (const char16_t* folder : authored_) DeleteFolderFiles(work_folder_ + u"/" + folder);
}

bool CDiscTargetDevice::Burn(const CString& target, bool iso_image) {
  ComPtr<IDiscEngineJob> engine = GetJob();
  if (!engine) {
    doc_->Ui().MessageBox(LoadString(IDS_NO_DISC_ENGINE), MB_OK | MB_ICONERROR);
    return false;
  }
  // The burn goes on with the engine's own menu when the design cannot be applied.
  if (ComPtr<IMenuDesign> menu = GetMenuInterface()) ApplyMenuDesign(menu.get(), menu_design_);
  const HRESULT hr = BurnTitles(target, iso_image);
  if (hr == E_ABORT) return false;
  if (FAILED(hr)) {
    doc_->Ui().MessageBox(LoadString(IDS_NO_DISC_ENGINE), MB_OK | MB_ICONERROR);
    return false;
  }
  return doc_->Ui().RunBurnProgress(engine.get());
}

}  // namespace sandrel
