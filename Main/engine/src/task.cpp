#include <sandrel/task.h>

#include <sandrel/device.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/transfer_failure.h>
#include <win32/drives.h>
#include <win32/path.h>
#include <win32/strings.h>

#include <cli/report.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "outside_ids.h"

namespace sandrel {

CTranscodeTask::CTranscodeTask(CSourceDevice* source, CTargetDevice* target, const CString& item_name,
                               const CString& source_location, bool audio_item, IGraphBuilder* graph)
    : item_name_(item_name),
      source_location_(source_location),
      audio_item_(audio_item),
      source_(source),
      target_(target) {
  if (graph)
    graph_ = graph;
  else if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   graph_.put_void())))
    graph_.reset();  // the transfer reports the missing graph when it runs
}

CTranscodeTask::~CTranscodeTask() = default;

// A disc title's descriptor or a CD track ("D:4") means nothing to the user: such items are named
// as the task list names them.
const CString& CTranscodeTask::FailureSourceName() const {
  const bool path =
      source_location_.find_first_of(u"/\\") != CString::npos && source_location_.rfind(u"vobfile=", 0) != 0;
  return path ? source_location_ : item_name_;
}

HRESULT CTranscodeTask::GetAudioInputPin(IPin** pin) {
  if (!pin) return E_POINTER;
  *pin = audio_pin_.get();
  if (!*pin) return E_FAIL;
  (*pin)->AddRef();
  return S_OK;
}

HRESULT CTranscodeTask::GetVideoInputPin(IPin** pin) {
  if (!pin) return E_POINTER;
  *pin = video_pin_.get();
  if (!*pin) return E_FAIL;
  (*pin)->AddRef();
  return S_OK;
}

void CTranscodeTask::SetOutputFile(const CString& path) {
  pending_.discard();
  output_file_ = path;
  // Where no temporary file can be made the writer is given the name itself and fails there with
  // the reason the user can act on (a read-only or missing folder).
  if (!path.empty()) pending_.make(win32::native_path(path), true);
}

CString CTranscodeTask::GetWritePath() const {
  return pending_.temp().empty() ? output_file_ : win32::utf8_to_utf16(pending_.temp());
}

void CTranscodeTask::SetWrittenFiles(std::vector<CString> files) {
  written_files_ = std::move(files);
  if (pending_.temp().empty()) return;
  for (const CString& f : written_files_) {
    const std::string final_path = win32::native_path(f);
    pending_.also(pending_.temp_for(final_path), final_path);
  }
}

CString CTranscodeTask::GetDescription() { return Format(LoadString(IDS_TRANSFERRING), {item_name_}); }

bool CTranscodeTask::Start() {
  IUiServices& ui = source_->GetDocument()->Ui();
  HRESULT hr = E_FAIL;
  TransferStep step = TransferStep::kPrepareTarget;
  {
    CWaitCursor wait(ui);
    if (graph_) hr = target_->BuildGraph(source_, this);
    if (SUCCEEDED(hr)) {
      step = TransferStep::kOpenSource;
      hr = audio_item_ ? source_->BuildAudioGraph(target_, this) : source_->BuildVideoGraph(target_, this);
    }
    if (SUCCEEDED(hr)) {
      step = TransferStep::kCompleteTarget;
      hr = target_->CompleteGraph(source_, this);
    }
    if (SUCCEEDED(hr)) {
      step = TransferStep::kCompleteSource;
      hr = source_->CompleteGraph(target_, this);
    }
    if (SUCCEEDED(hr)) {
      step = TransferStep::kStart;
      ComPtr<IMediaFilter> filter;
      ComPtr<IMediaControl> control;
      if (SUCCEEDED(graph_.As(IID_IMediaFilter, &filter)) &&
          SUCCEEDED(graph_.As(IID_IMediaControl, &control)) && filter && control) {
        // No reference clock: the transfer runs as fast as its filters allow.
        filter->SetSyncSource(nullptr);
        hr = control->Run();
      } else {
        hr = E_NOINTERFACE;
      }
    }
  }
  if (SUCCEEDED(hr)) return true;
  // A start that failed half way leaves no output behind.
  if (graph_) {
    ComPtr<IMediaControl> control;
    if (SUCCEEDED(graph_.As(IID_IMediaControl, &control)) && control) control->Stop();
  }
  DeleteOutput();
  failed_ = true;
  failure_ = DescribeTransferFailure(step, hr, FailureSourceName(), output_file_, failure_reason_);
  ShowTransferError(ui, failure_);
  return false;
}

void CTranscodeTask::Abort() {
  if (!graph_) return;
  ComPtr<IMediaControl> control;
  if (FAILED(graph_.As(IID_IMediaControl, &control)) || !control) return;
  control->Stop();
  graph_.reset();
  DeleteOutput();
}

void CTranscodeTask::Fail(HRESULT hr) {
  Abort();
  failed_ = true;
  failure_ = DescribeTransferFailure(TransferStep::kWrite, hr, FailureSourceName(), output_file_);
  ShowTransferError(source_->GetDocument()->Ui(), failure_);
}

void CTranscodeTask::FailDriveGone() {
  Abort();
  failed_ = true;
  CString drive = output_drive_;
  while (!drive.empty() && win32::is_separator(drive.back())) drive.pop_back();
  failure_ = Format(u"cannot write '%s' from '%s': the drive %s was removed",
                    {output_file_, FailureSourceName(), drive});
  ShowTransferError(source_->GetDocument()->Ui(), failure_);
}

namespace {

CString FolderOf(const CString& path) {
  const size_t sep = path.find_last_of(u"/\\");
  return sep == CString::npos ? CString(u".") : path.substr(0, sep);
}

// The events of a graph stopped by an error: the transfer failed.
bool StopsWithError(LONG code) {
  return code == EC_ERRORABORT || code == EC_ERRORABORTEX || code == EC_STREAM_ERROR_STOPPED ||
         code == EC_USERABORT;
}

bool FolderExists(const CString& folder) {
  struct stat st {};
  return stat(win32::native_path(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void CTranscodeTask::FailFolderGone() {
  Abort();
  failed_ = true;
  const CString folder = FolderOf(output_file_);
  failure_ = FolderExists(folder) ? Format(u"cannot write '%s' from '%s': the unfinished file was removed",
                                           {output_file_, FailureSourceName()})
                                  : Format(u"cannot write '%s' from '%s': the folder '%s' was removed",
                                           {output_file_, FailureSourceName(), folder});
  ShowTransferError(source_->GetDocument()->Ui(), failure_);
}

bool CTranscodeTask::CommitOutput() {
  ComPtr<IMediaEvent> events;
  if (graph_ && SUCCEEDED(graph_.As(IID_IMediaEvent, &events)) && events) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // A writer that fails while it closes its file says so as the graph stops.
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      const HRESULT result = static_cast<HRESULT>(p1);
      events->FreeEventParams(code, p1, p2);
      if (StopsWithError(code)) {
        Fail(code == EC_USERABORT || SUCCEEDED(result) ? E_ABORT : result);
        return false;
      }
    }
  }
  if (pending_.temp().empty()) return true;
  struct stat st {};
  if (stat(pending_.temp().c_str(), &st) != 0) {
    FailFolderGone();
    return false;
  }
  // Only the files really written take their names: with side files the reserved one goes.
  if (pending_.commit(written_files_.empty())) return true;
  const int err = errno;
  if (!FolderExists(FolderOf(output_file_))) {
    FailFolderGone();
    return false;
  }
  Abort();
  failed_ = true;
  failure_ = Format(u"cannot write '%s' from '%s': %s",
                    {output_file_, FailureSourceName(), win32::utf8_to_utf16(cli::errno_text(err))});
  ShowTransferError(source_->GetDocument()->Ui(), failure_);
  return false;
}

void CTranscodeTask::DeleteOutput() {
  // The graph writes temporary files: those are what an unfinished transfer leaves.
  if (!pending_.temp().empty()) {
    pending_.discard();
    return;
  }
  // No temporary file could be made, so the writers were given the names, which were free when
  // the target chose them: whatever is there was written by this task.
  if (!written_files_.empty()) {
    for (const CString& f : written_files_) unlink(win32::native_path(f).c_str());
    return;
  }
  if (!output_file_.empty()) unlink(win32::native_path(output_file_).c_str());
}

bool CTranscodeTask::Poll() {
  if (!graph_) return false;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  if (FAILED(graph_.As(IID_IMediaControl, &control)) || FAILED(graph_.As(IID_IMediaEvent, &events)))
    return false;
  OAFilterState state = State_Stopped;
  control->GetState(10, &state);
  if (state == State_Stopped) {
    // Stopped at its stop position (an aborted or failed task has no graph any more).
    Finish();
    return false;
  }
  if (!output_drive_.empty() &&
      GetDriveTypeW(reinterpret_cast<LPCWSTR>(output_drive_.c_str())) == DRIVE_NO_ROOT_DIR) {
    FailDriveGone();
    return false;
  }
  // The temporary file is there from the start: gone, the folder went with it.
  struct stat st {};
  if (!pending_.temp().empty() && stat(pending_.temp().c_str(), &st) != 0 && errno == ENOENT) {
    FailFolderGone();
    return false;
  }
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    // The error events carry the failed result first.
    const HRESULT result = static_cast<HRESULT>(p1);
    events->FreeEventParams(code, p1, p2);
    if (code == EC_COMPLETE) {
      control->StopWhenReady();
      Finish();
      return false;
    }
    // A graph stopped by an error has not written its file: the transfer failed.
    if (StopsWithError(code)) {
      Fail(code == EC_USERABORT || SUCCEEDED(result) ? E_ABORT : result);
      return false;
    }
  }
  source_->GetDocument()->Power().KeepSystemAwake();
  return true;
}

void CTranscodeTask::Finish() {
  if (finished_ || !graph_) return;
  finished_ = true;
  if (!CommitOutput()) return;
  const HRESULT hr = target_->FinishTransfer(this);
  if (FAILED(hr)) Fail(hr);
}

float CTranscodeTask::GetProgress() {
  ComPtr<IMediaSeeking> seeking = seeking_;
  if (!seeking && graph_ && FAILED(graph_.As(IID_IMediaSeeking, &seeking))) return 0;
  if (!seeking) return 0;
  if (duration_ == -1 && FAILED(seeking->GetDuration(&duration_))) {
    duration_ = -1;
    return 0;
  }
  DWORD caps = 0;
  seeking->GetCapabilities(&caps);
  LONGLONG position = 0;
  if (time_grabber_) {
    position = time_grabber_->GetCurrentTime();
  } else if (caps & AM_SEEKING_CanGetCurrentPos) {
    seeking->GetCurrentPosition(&position);
    LONGLONG stop = 0;
    // Sources that never signal their end are stopped once they reach their stop position.
    if ((caps & AM_SEEKING_CanGetStopPos) && SUCCEEDED(seeking->GetStopPosition(&stop)) && position >= stop &&
        graph_) {
      ComPtr<IMediaControl> control;
      if (SUCCEEDED(graph_.As(IID_IMediaControl, &control)) && control) control->StopWhenReady();
    }
  }
  const double divisor = duration_ < 1 ? 1.0 : static_cast<double>(duration_);
  return static_cast<float>(static_cast<double>(position) / divisor);
}

HRESULT CTranscodeTask::InsertTimeGrabber() {
  if (!graph_) return E_FAIL;
  ComPtr<IPin> guarded = audio_item_ ? audio_pin_ : video_pin_;
  if (!guarded) return E_FAIL;
  ComPtr<IPin> upstream;
  HRESULT hr = guarded->ConnectedTo(upstream.put());
  if (FAILED(hr)) return hr;
  graph_->Disconnect(upstream.get());
  graph_->Disconnect(guarded.get());
  ComPtr<IBaseFilter> grabber;
  hr = CoCreateInstance(CLSID_StandinTimeGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        grabber.put_void());
  if (FAILED(hr)) return hr;
  hr = graph_->AddFilter(grabber.get(), u"Time Grabber");
  if (FAILED(hr)) return hr;
  ComPtr<ITimeGrabber> time;
  hr = grabber->QueryInterface(IID_ITimeGrabber, time.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IEnumPins> e;
  hr = grabber->EnumPins(e.put());
  if (FAILED(hr)) return hr;
  IPin* pins[2] = {nullptr, nullptr};
  ULONG got = 0;
  e->Next(2, pins, &got);
  ComPtr<IPin> in = ComPtr<IPin>::Attach(pins[0]), out = ComPtr<IPin>::Attach(pins[1]);
  if (got < 2) return E_FAIL;
  hr = graph_->ConnectDirect(upstream.get(), in.get(), nullptr);
  if (FAILED(hr)) return hr;
  hr = graph_->ConnectDirect(out.get(), guarded.get(), nullptr);
  if (FAILED(hr)) return hr;
  time_grabber_ = time;
  return S_OK;
}

}  // namespace sandrel
