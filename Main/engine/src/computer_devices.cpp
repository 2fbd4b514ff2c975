#include <sandrel/computer_devices.h>

#include <sandrel/format_handlers.h>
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
  // All nine formats, in the order of the full list.
  handlers_ = {new CMPEG2TargetHandler(), new CMPEG4TargetHandler(),     new CFLVTargetHandler(),
               new C3GPTargetHandler(),   new CQuickTimeTargetHandler(), new CAVITargetHandler(),
               new CWMVTargetHandler(),   new CWaveTargetHandler(),      new CM4ATargetHandler()};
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
  // A name is taken when any file the format writes for it exists (elementary streams are written
  // beside the output path, not to it).
  CTargetHandler* handler = selected_;
  auto taken = [handler](const CString& path) {
    std::vector<CString> files;
    handler->GetOutputFiles(path, files);
    for (const CString& f : files)
      if (PathExists(f)) return true;
    return false;
  };
  const CString path = MakeOutputPath(GetFolderPage()->GetFolderPath(), task, extension, taken);
  task->SetOutputFile(path);
  std::vector<CString> written;
  selected_->GetOutputFiles(path, written);
  if (written.size() != 1 || written[0] != path) task->SetWrittenFiles(written);
  IGraphBuilder* graph = task->GetGraph();
  if (!graph) return E_FAIL;
  CString message, link;
  if (FAILED(selected_->CheckComponents(&message, &link))) {
    doc_->Ui().ShowMissingComponent(message, link);
    // The transfer error below the notice says the same.
    return REGDB_E_CLASSNOTREG;
  }
  ComPtr<IPin> video_in, audio_in;
  HRESULT hr = selected_->AddEncoders(task->GetWritePath(), graph, video_in.put(), audio_in.put());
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
