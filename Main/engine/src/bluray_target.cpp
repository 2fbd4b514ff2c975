#include <sandrel/bluray_target.h>

#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>

namespace sandrel {

namespace {
constexpr UINT kBluRayBitmap = 367;
constexpr int kPalProfile = 3, kNtscProfile = 4;

BSTR Bstr(const CString& text) { return SysAllocString(text.c_str()); }
}  // namespace

// {F297F89C-3B72-4C22-A26F-42EF885424F4}
const GUID CBluRayTgtDev::kId = {
    0xF297F89C, 0x3B72, 0x4C22, {0xA2, 0x6F, 0x42, 0xEF, 0x88, 0x54, 0x24, 0xF4}};

CBluRayTgtDev::CBluRayTgtDev(CKestrinDoc* doc) : CTargetDevice(doc) {
  name_ = LoadString(IDS_BLU_RAY_VIDEO);
  bitmap_id_ = kBluRayBitmap;
  id_ = kId;
  work_folder_ = MakeWorkFolder(u"Blu-Ray Video Burning");
  // The titles are the video halves of the staged pairs, in folder order.
  page_ = new CWorkFolderPage(work_folder_, u"*.mpv");
  // Chosen once: a new video system takes effect at the next start.
  const size_t count = handler_.GetProfiles().size();
  if (GetVideoSystem() == 1 && count > kNtscProfile)
    handler_.SelectProfile(kNtscProfile);
  else if (count > kPalProfile)
    handler_.SelectProfile(kPalProfile);
  engine_hr_ =
      CoCreateInstance(CLSID_BluRayEngine, nullptr, CLSCTX_ALL, IID_IBluRayEngine, engine_.put_void());
  if (SUCCEEDED(engine_hr_) && !engine_) engine_hr_ = E_NOINTERFACE;
}

CBluRayTgtDev::~CBluRayTgtDev() = default;

HRESULT CBluRayTgtDev::BuildGraph(CSourceDevice*, CTranscodeTask* task) {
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

HRESULT CBluRayTgtDev::CompleteGraph(CSourceDevice*, CTranscodeTask* task) {
  HRESULT hr = handler_.AddMultiplexer();
  if (FAILED(hr)) return hr;
  return task->InsertTimeGrabber();
}

bool CBluRayTgtDev::GetTitleList(std::vector<CDeviceTitle>& titles) {
  std::vector<CString> files;
  GetTitlePage()->GetAllFiles(files);
  for (const CString& f : files) titles.push_back({ItemNameOf(f), CString(), 0});
  return true;
}

int CBluRayTgtDev::GetFillLevel() const {
  // The profile stages elementary streams, never "*.mpeg".
  const LONGLONG used = GetFolderSize(work_folder_ + u"/*.mpv") + GetFolderSize(work_folder_ + u"/*.wav");
  return static_cast<int>(used * 1000 / GetCapacity());
}

void CBluRayTgtDev::GetBurnerNames(std::vector<CString>& names) {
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

void CBluRayTgtDev::PrepareProject() {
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

HRESULT CBluRayTgtDev::BurnTitles(const CString& target, bool iso_image) {
  if (!engine_) return engine_hr_;
  DeleteFolderFiles(work_folder_ + u"/BDMV");
  DeleteFolderFiles(work_folder_ + u"/CERTIFICATE");
  PrepareProject();
  BSTR work = Bstr(work_folder_);
  BSTR where = Bstr(target);
  const HRESULT hr = engine_->Burn(work, where, iso_image ? VARIANT_TRUE : VARIANT_FALSE);
  SysFreeString(work);
  SysFreeString(where);
  return hr;
}

bool CBluRayTgtDev::Burn(const CString& target, bool iso_image) {
  if (!engine_ || FAILED(BurnTitles(target, iso_image))) {
    doc_->Ui().MessageBox(LoadString(IDS_NO_DISC_ENGINE), MB_OK | MB_ICONERROR);
    return false;
  }
  DsPtr<IBluRayEngine> engine = engine_;
  return doc_->Ui().RunBurnProgress(engine.get());
}

}  // namespace sandrel
