/*
 * Delivers converted files to iTunes for two devices that differ only in id, name, bitmap and
 * video profile. BuildGraph and CompleteGraph let one of two handlers, chosen by the kind of item,
 * put first its encoders and then its multiplexer into the task's graph. When the hint for a
 * finished transfer comes round, OnUpdate picks out the tasks of its own device and passes their
 * files to AddToITunes, which adds them to the library and starts the device update.
 */
#include <sandrel/itunes_devices.h>

#include <com/bstr.h>
#include <com/comptr.h>
#include <com/factory.h>
#include <itunes/itunes.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/mpeg4_handlers.h>
#include <sandrel/task.h>
#include <sandrel/ui_services.h>
#include <win32/file.h>
#include <win32/known_folders.h>

#include <new>

namespace sandrel {

// {D39C35EB-B174-4827-982D-8C8D0AA4BA43}
const GUID CIPodTgtDev::kId = {0xD39C35EB, 0xB174, 0x4827, {0x98, 0x2D, 0x8C, 0x8D, 0x0A, 0xA4, 0xBA, 0x43}};
// {B81A5614-E2B1-460E-B42D-5B4017E0034F}
const GUID CIPhoneTgtDev::kId = {
    0xB81A5614, 0xE2B1, 0x460E, {0xB4, 0x2D, 0x5B, 0x40, 0x17, 0xE0, 0x03, 0x4F}};

namespace {

// The path up to its last separator, without it.
CString FolderOf(const CString& path) {
  // Both separators count, because the work folder is joined with a slash while the system's part
  // of the path may use backslashes.
  const size_t sep = path.find_last_of(u"\\/");
  return sep == CString::npos ? CString() : path.substr(0, sep);
}

}  // namespace

CITunesTgtDev::CITunesTgtDev(CKestrinDoc* doc, UINT name_id, UINT bitmap, const GUID& id, int profile)
    : CTargetDevice(doc), video_(new CMPEG4TargetHandler()), audio_(new CM4ATargetHandler()) {
  name_ = LoadString(name_id);
  bitmap_id_ = bitmap;
  id_ = id;
  // An index past the end is skipped and the handler keeps its current profile: index 3 needs a
  // list of at least four.
  if (static_cast<int>(video_->GetProfiles().size()) > profile) video_->SelectProfile(profile);
  WCHAR videos[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_MYVIDEO | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, videos);
  work_folder_ = CString(videos) + u"/iTunes";
  // The result is not looked at, as the call also fails when the folder is already there.
  CreateDirectoryW(reinterpret_cast<LPCWSTR>(work_folder_.c_str()), nullptr);
  page_ = new CDevicePage();
}

CITunesTgtDev::~CITunesTgtDev() {
  delete video_;
  delete audio_;
}

CTargetHandler* CITunesTgtDev::HandlerFor(CTranscodeTask* task) const {
  return task->IsAudioItem() ? audio_ : video_;
}

HRESULT CITunesTgtDev::BuildGraph(CSourceDevice*, CTranscodeTask* task) {
  CTargetHandler* handler = HandlerFor(task);
  const CString path = MakeOutputPath(work_folder_, task, handler->GetFileExtension());
  task->SetOutputFile(path);
  IGraphBuilder* graph = task->GetGraph();
  if (!graph) return E_FAIL;
  ComPtr<IPin> video_in, audio_in;
  HRESULT hr = handler->AddEncoders(task->GetWritePath(), graph, video_in.put(), audio_in.put());
  if (FAILED(hr)) return hr;
  task->SetInputPins(video_in.get(), audio_in.get());
  return S_OK;
}

HRESULT CITunesTgtDev::CompleteGraph(CSourceDevice*, CTranscodeTask* task) {
  // The multiplexer is given no graph or path here, so it must come from the same handler that
  // BuildGraph gave them to.
  HRESULT hr = HandlerFor(task)->AddMultiplexer();
  if (FAILED(hr)) return hr;
  return task->InsertTimeGrabber();
}

void CITunesTgtDev::OnUpdate(LPARAM hint, void* object) {
  if (hint != HINT_TRANSFER_FINISHED || !object) return;
  // The pointer must have been an ITask* before it became void*, as in CKestrinDoc::ProcessQueue;
  // a cast straight to CTranscodeTask* could give a wrong address.
  auto* task = dynamic_cast<CTranscodeTask*>(static_cast<ITask*>(object));
  // Every device receives the hint, so the id keeps a file from being added once per iTunes
  // device.
  if (!task || !task->GetTargetDevice() || task->GetTargetDevice()->GetId() != id_) return;
  // A failed transfer left no file to hand over.
  if (task->HasFailed() || task->GetOutputFile().empty()) return;
  if (FAILED(AddToITunes(task->GetOutputFile())))
    doc_->Ui().ShowErrorDialog(
        Format(u"The files were added to iTunes, but an error occured during the "
               u"synchronisation. You can find your files in the folder %s.",
               {FolderOf(task->GetOutputFile())}));
}

HRESULT CITunesTgtDev::AddToITunes(const CString& path) {
  CWaitCursor wait(doc_->Ui());
  ComPtr<IiTunes> app;
  if (FAILED(CoCreateInstance(CLSID_iTunesApp, nullptr, CLSCTX_ALL, IID_IiTunes, app.put_void())) || !app) {
    doc_->Ui().ShowErrorDialog(
        Format(u"iTunes could not be opened. Please download and install iTunes. The files "
               u"were copied to %s and you can transfer them manually as soon as iTunes "
               u"is properly installed.",
               {FolderOf(path)}));
    // S_FALSE does not count as a failure for FAILED(), so OnUpdate puts no second message after
    // this one.
    return S_FALSE;
  }
  ComPtr<IITLibraryPlaylist> playlist;
  HRESULT hr = app->get_LibraryPlaylist(playlist.put());
  if (FAILED(hr)) return hr;
  if (!playlist) return E_POINTER;
  BSTR name = SysAllocString(reinterpret_cast<const OLECHAR*>(path.c_str()));
  if (!name) throw std::bad_alloc();
  ComPtr<IITOperationStatus> status;
  hr = playlist->AddFile(name, status.put());
  SysFreeString(name);
  if (FAILED(hr)) return hr;
  // The import goes on inside iTunes; nothing waits for it.
  return app->UpdateIPod() == S_OK ? S_OK : E_FAIL;
}

CIPodTgtDev::CIPodTgtDev(CKestrinDoc* doc) : CITunesTgtDev(doc, 245, 319, kId, 2) {}

CIPhoneTgtDev::CIPhoneTgtDev(CKestrinDoc* doc) : CITunesTgtDev(doc, 261, 371, kId, 3) {}

}  // namespace sandrel
