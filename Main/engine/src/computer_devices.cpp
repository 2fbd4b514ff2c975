#include <sandrel/computer_devices.h>

#include <sandrel/kestrin_doc.h>
#include <sandrel/mpeg4_handlers.h>
#include <sandrel/task.h>

namespace sandrel {

namespace {
// {5DDE9C23-5AA0-4EC4-85B6-3B63DBD51B46}
constexpr GUID kComputerTargetId = {
    0x5DDE9C23, 0x5AA0, 0x4EC4, {0x85, 0xB6, 0x3B, 0x63, 0xDB, 0xD5, 0x1B, 0x46}};
constexpr UINT kComputerBitmap = 312;
}  // namespace

CComputerSrcDev::CComputerSrcDev(CKestrinDoc* doc) : CSourceDevice(doc) {
  name_ = LoadString(IDS_MY_COMPUTER);
  bitmap_id_ = kComputerBitmap;
  id_ = CKestrinDoc::kComputerSource;
  page_ = new CFolderPage();
}

CComputerTgtDev::CComputerTgtDev(CKestrinDoc* doc) : CTargetDevice(doc) {
  name_ = LoadString(IDS_MY_COMPUTER);
  bitmap_id_ = kComputerBitmap;
  id_ = kComputerTargetId;
  // The formats in the order of the full list (MPEG-2, MPEG-4, FLV, 3GP, QuickTime, AVI, WMV, Wave,
  // M4A); MPEG-2, AVI, WMV and Wave join it with their handlers.
  handlers_ = {new CMPEG4TargetHandler(), new CFLVTargetHandler(), new C3GPTargetHandler(),
               new CQuickTimeTargetHandler(), new CM4ATargetHandler()};
  selected_ = handlers_.front();
  page_ = new CFolderPage();
}

CComputerTgtDev::~CComputerTgtDev() {
  for (CTargetHandler* h : handlers_) delete h;
}

void CComputerTgtDev::GetHandlerNames(std::vector<CString>& names) {
  names.clear();
  for (CTargetHandler* h : handlers_) names.push_back(h->GetDisplayName());
}

void CComputerTgtDev::SelectHandler(int index) {
  selected_ = index >= 0 && index < static_cast<int>(handlers_.size()) ? handlers_[static_cast<size_t>(index)]
                                                                       : nullptr;
}

HRESULT CComputerTgtDev::BuildGraph(CSourceDevice*, CTranscodeTask* task) {
  if (!selected_) return E_FAIL;
  const CString extension = selected_->GetFileExtension();
  task->SetOutputFile(MakeOutputPath(GetFolderPage()->GetFolderPath(), task, extension));
  IGraphBuilder* graph = task->GetGraph();
  if (!graph) return E_FAIL;
  CString message, link;
  if (FAILED(selected_->CheckComponents(&message, &link))) {
    doc_->Ui().ShowMissingComponent(message, link);
    return E_FAIL;
  }
  DsPtr<IPin> video_in, audio_in;
  HRESULT hr = selected_->AddEncoders(task->GetOutputFile(), graph, video_in.put(), audio_in.put());
  if (FAILED(hr)) return hr;
  task->SetInputPins(video_in.get(), audio_in.get());
  return S_OK;
}

HRESULT CComputerTgtDev::CompleteGraph(CSourceDevice*, CTranscodeTask* task) {
  if (!selected_) return E_FAIL;
  HRESULT hr = selected_->AddMultiplexer();
  if (FAILED(hr)) return hr;
  return task->InsertTimeGrabber();
}

}  // namespace sandrel
