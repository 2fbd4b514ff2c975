#include <sandrel/video_dvd_target.h>

#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>

namespace sandrel {

namespace {
constexpr UINT kDvdBitmap = 353;
constexpr int kPalProfile = 1, kNtscProfile = 2;
constexpr int kLowestRate = 500;  // kbit/s

BSTR Bstr(const CString& text) { return SysAllocString(text.c_str()); }
}  // namespace

CVideoDVDTgtDev::CVideoDVDTgtDev(CKestrinDoc* doc) : CTargetDevice(doc) {
  name_ = LoadString(IDS_VIDEO_DVD);
  bitmap_id_ = kDvdBitmap;
  id_ = CKestrinDoc::kVideoDvdTarget;
  work_folder_ = MakeWorkFolder(u"DVD Video Burning");
  page_ = new CWorkFolderPage(work_folder_, u"*.mpeg", true);
  ChooseProfile();
  InitMenuTemplate(&menu_design_, 0);
  engine_hr_ = CoCreateInstance(CLSID_DvdEngine, nullptr, CLSCTX_ALL, IID_IDvdEngine, engine_.put_void());
  if (SUCCEEDED(engine_hr_) && !engine_) engine_hr_ = E_NOINTERFACE;
}

CVideoDVDTgtDev::~CVideoDVDTgtDev() = default;

void CVideoDVDTgtDev::ChooseProfile() {
  const size_t count = handler_.GetProfiles().size();
  if (GetVideoSystem() == 1 && count > kNtscProfile)
    handler_.SelectProfile(kNtscProfile);
  else if (count > kPalProfile)
    handler_.SelectProfile(kPalProfile);
}

bool CVideoDVDTgtDev::PrepareTransfer(CSourceDevice* source) {
  // Also undoes a bit-rate reduction of an earlier transfer.
  ChooseProfile();
  return CheckSize(source ? source->GetSelectedDuration() : 0);
}

bool CVideoDVDTgtDev::CheckSize(double duration) {
  const LONGLONG video = handler_.CurrentVideo().bit_rate, audio = handler_.CurrentAudio().bit_rate;
  const auto new_bytes = static_cast<LONGLONG>(duration * 1000 * static_cast<double>(video + audio) * 0.125);
  const LONGLONG used = GetFolderSize(work_folder_ + u"/*.mpeg");
  const LONGLONG capacity = GetCapacity();
  if (used + new_bytes <= capacity) return true;
  IUiServices& ui = doc_->Ui();
  // Nothing to spread the remaining room over: no rate can make it fit.
  if (duration <= 0) {
    ui.MessageBox(LoadString(IDS_NO_FREE_SPACE), MB_OK);
    return false;
  }
  const double video_bytes =
      static_cast<double>(capacity - used) - static_cast<double>(audio) * duration * 1000 * 0.125;
  const auto rate = static_cast<LONGLONG>(video_bytes * 8 / (duration * 1000));
  if (rate <= kLowestRate) {
    ui.MessageBox(LoadString(IDS_NO_FREE_SPACE), MB_OK);
    return false;
  }
  if (ui.MessageBox(LoadString(IDS_REDUCE_BIT_RATE), MB_OKCANCEL) != IDOK) return false;
  handler_.CurrentVideo().bit_rate = static_cast<int32_t>(rate);
  return true;
}

HRESULT CVideoDVDTgtDev::BuildGraph(CSourceDevice*, CTranscodeTask* task) {
  const CString path = MakeOutputPath(work_folder_, task, handler_.GetFileExtension());
  task->SetOutputFile(path);
  IGraphBuilder* graph = task->GetGraph();
  if (!graph) return E_FAIL;
  DsPtr<IPin> video_in, audio_in;
  HRESULT hr = handler_.AddEncoders(path, graph, video_in.put(), audio_in.put());
  if (FAILED(hr)) return hr;
  task->SetInputPins(video_in.get(), audio_in.get());
  return S_OK;
}

HRESULT CVideoDVDTgtDev::CompleteGraph(CSourceDevice*, CTranscodeTask* task) {
  HRESULT hr = handler_.AddMultiplexer();
  if (FAILED(hr)) return hr;
  return task->InsertTimeGrabber();
}

bool CVideoDVDTgtDev::GetTitleList(std::vector<CDeviceTitle>& titles) {
  std::vector<CString> files;
  GetTitlePage()->GetAllFiles(files);
  for (const CString& f : files) titles.push_back({ItemNameOf(f), CString(), 0});
  return true;
}

int CVideoDVDTgtDev::GetFillLevel() const {
  return static_cast<int>(GetFolderSize(work_folder_ + u"/*.mpeg") * 1000 / GetCapacity());
}

void CVideoDVDTgtDev::GetBurnerNames(std::vector<CString>& names) {
  names.clear();
  if (!engine_) return;
  SHORT count = 0;
  if (FAILED(engine_->GetBurnerCount(&count))) return;
  for (SHORT i = 0; i < count; ++i) {
    BSTR name = nullptr;
    if (SUCCEEDED(engine_->GetBurnerName(i, &name)) && name) names.emplace_back(name, SysStringLen(name));
    SysFreeString(name);
  }
}

DsPtr<IMenuDesign> CVideoDVDTgtDev::GetMenuInterface() const {
  DsPtr<IMenuDesign> menu;
  if (engine_) engine_.As(IID_IMenuDesign, &menu);
  return menu;
}

void CVideoDVDTgtDev::PrepareProject() {
  if (!engine_) return;
  engine_->ResetProject();
  BSTR volume = Bstr(GetVolumeName());
  engine_->SetVolumeName(volume);
  SysFreeString(volume);
  engine_->SetVideoSystem(GetVideoSystem() == 1 ? 1 : 0);
  std::vector<CString> files;
  GetTitlePage()->GetAllFiles(files);
  for (const CString& f : files) {
    BSTR path = Bstr(f);
    engine_->AddTitle(path);
    SysFreeString(path);
  }
}

HRESULT CVideoDVDTgtDev::BurnTitles(const CString& target, bool iso_image) {
  if (!engine_) return engine_hr_;
  DeleteFolderFiles(work_folder_ + u"/VIDEO_TS");
  DeleteFolderFiles(work_folder_ + u"/AUDIO_TS");
  BSTR where = Bstr(target);
  VARIANT_BOOL used = VARIANT_FALSE;
  engine_->IsDiscUsed(where, &used);
  if (used && doc_->Ui().MessageBox(LoadString(IDS_ERASE_DISC), MB_YESNO | MB_ICONERROR) == IDYES) {
    engine_->EraseDisc(where);
    // The wait is the progress window's: it ends with the erase and can abort it.
    if (!doc_->Ui().RunBurnProgress(engine_.get())) {
      SysFreeString(where);
      return E_ABORT;
    }
  }
  PrepareProject();
  BSTR work = Bstr(work_folder_);
  const HRESULT hr = engine_->Burn(work, where, iso_image ? VARIANT_TRUE : VARIANT_FALSE);
  SysFreeString(work);
  SysFreeString(where);
  return hr;
}

bool CVideoDVDTgtDev::Burn(const CString& target, bool iso_image) {
  if (!engine_) {
    doc_->Ui().MessageBox(LoadString(IDS_NO_DISC_ENGINE), MB_OK | MB_ICONERROR);
    return false;
  }
  DsPtr<IDvdEngine> engine = engine_;
  // The burn goes on with the engine's own menu when the design cannot be applied.
  if (DsPtr<IMenuDesign> menu = GetMenuInterface()) ApplyMenuDesign(menu.get(), menu_design_);
  const HRESULT hr = BurnTitles(target, iso_image);
  if (hr == E_ABORT) return false;
  if (FAILED(hr)) {
    doc_->Ui().MessageBox(LoadString(IDS_NO_DISC_ENGINE), MB_OK | MB_ICONERROR);
    return false;
  }
  return doc_->Ui().RunBurnProgress(engine.get());
}

}  // namespace sandrel
