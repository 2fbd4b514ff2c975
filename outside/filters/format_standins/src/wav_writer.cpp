// WAV writer: a renderer with one input pin "In" that takes integer PCM and writes it into the file
// given through IFileSinkFilter, as a RIFF WAVE file whose sizes are written back at the end of
// the stream. A write that fails, or a file that would pass the format's 4 GiB, stops the graph
// with an error.
#include <format_standins/ids.h>
#include <win32/strings.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common.h"
#include "riff_wave.h"

namespace {

using namespace format_standins;

// Owns the descriptor; -1 means closed, which lets Close run repeatedly.
class CFileSink : public IByteSink {
 public:
  ~CFileSink() override { Close(); }
  HRESULT Open(const std::u16string& name) {
    Close();
    fd_ = open(win32::utf16_to_utf8(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Only ENOENT is told apart; any other failure is reported as code 5, access denied.
    if (fd_ < 0) return HRESULT_FROM_WIN32(errno == ENOENT ? 3u /* ERROR_PATH_NOT_FOUND */ : 5u);
    return S_OK;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // pwrite takes an explicit position, so patching the header sizes does not disturb where data
  // goes. It may write less than asked, hence the loop.
  bool WriteAt(uint64_t position, const void* data, size_t size) override {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t w = pwrite(fd_, p, size, static_cast<off_t>(position));
      // Zero counts as failure too, since the loop would otherwise make no progress.
      if (w <= 0) return false;
      p += w;
      size -= static_cast<size_t>(w);
      position += static_cast<uint64_t>(w);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

class CWavWriter;

// Does the file work for the filter: Active opens the file and writes the header, Receive appends,
// and EndOfStream or Inactive completes the sizes.
class CWavInputPin : public CRenderedInputPin {
 public:
  CWavInputPin(CWavWriter* f, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override {
    Pcm f;
    return PcmOf(*mt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Active() override;
  HRESULT Inactive() override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP ReceiveCanBlock() override { return S_OK; }

 private:
  HRESULT Failed(HRESULT hr);
  CWavWriter* owner_;
  // Guards file_, wave_, open_ and failure_. Active takes the filter's lock inside it through
  // FileName, so code holding the filter's lock should not wait for this one.
  CCritSec file_lock_;
  CFileSink file_;
  // Keeps a pointer to file_, so it must stay declared after it.
  CRiffWave wave_{&file_};
  bool open_ = false;
  // The first failure of a run; it stays until the next successful Active.
  HRESULT failure_ = S_OK;
};

class CWavWriter : public CBaseFilter, public IFileSinkFilter, public IAMFilterMiscFlags {
 public:
  CWavWriter(LPUNKNOWN pUnk, HRESULT* phr)
      : CBaseFilter("WAV Writer", pUnk, &lock_, CLSID_WavWriter, phr), pin_(this, &lock_, phr) {}
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CWavWriter(pUnk, phr); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
    if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

  STDMETHODIMP SetFileName(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
    if (!name) return E_POINTER;
    CAutoLock l(&lock_);
    // The name is read when the pin becomes active, so it may change only while stopped.
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    name_ = name;
    return S_OK;
  }
  STDMETHODIMP GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE* mt) override {
    if (!name) return E_POINTER;
    if (mt) std::memset(mt, 0, sizeof(*mt));
    CAutoLock l(&lock_);
    if (name_.empty()) {
      *name = nullptr;
      return E_FAIL;
    }
    // Hands out a copy that the caller frees with CoTaskMemFree.
    return AMGetWideString(name_.c_str(), name);
  }

  // Returns a copy, so the pin can use the name after the lock is released.
  std::u16string FileName() {
    CAutoLock l(&lock_);
    return name_;
  }
  HRESULT Notify(LONG code, LONG_PTR p1) { return NotifyEvent(code, p1, 0); }

 private:
  CCritSec lock_;
  CWavInputPin pin_;
  std::u16string name_;
};

CWavInputPin::CWavInputPin(CWavWriter* f, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin("WAV writer input", f, lock, phr, u"In"), owner_(f) {}

// A missing name or a failed open or header write keeps the filter from starting. An existing file
// is truncated at this point, before any data arrives.
HRESULT CWavInputPin::Active() {
  {
    CAutoLock l(&file_lock_);
    const std::u16string name = owner_->FileName();
    if (name.empty()) return E_FAIL;
    HRESULT hr = file_.Open(name);
    if (FAILED(hr)) return hr;
    hr = wave_.Begin(m_mt.pbFormat, m_mt.cbFormat);
    if (FAILED(hr)) {
      file_.Close();
      return hr;
    }
    // Set only once the header is written, so Receive never appends to a file without one.
    open_ = true;
    failure_ = S_OK;
  }
  return CRenderedInputPin::Active();
}

// After a normal end of stream, Finish has already run and does nothing here. After a failure the
// sizes are not written back.
HRESULT CWavInputPin::Inactive() {
  {
    CAutoLock l(&file_lock_);
    // A stream stopped before its end still leaves a file whose sizes match its data.
    if (open_ && SUCCEEDED(failure_)) wave_.Finish();
    file_.Close();
    open_ = false;
  }
  return CRenderedInputPin::Inactive();
}

// Called with file_lock_ held. Only the first failure is stored and sent as EC_ERRORABORT, so the
// graph gets one abort event per run.
HRESULT CWavInputPin::Failed(HRESULT hr) {
  if (SUCCEEDED(failure_)) {
    failure_ = hr;
    owner_->Notify(EC_ERRORABORT, hr);
  }
  return hr;
}

// The base class checks the sample first, and any result other than S_OK, S_FALSE included, goes
// back unchanged with nothing written.
STDMETHODIMP CWavInputPin::Receive(IMediaSample* sample) {
  HRESULT hr = CRenderedInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  CAutoLock l(&file_lock_);
  // After a failure later samples get the same error and the file is left alone.
  if (FAILED(failure_)) return failure_;
  if (!open_) return E_UNEXPECTED;
  BYTE* p = nullptr;
  if (const HRESULT got = sample->GetPointer(&p); FAILED(got)) return got;
  const LONG n = sample->GetActualDataLength();
  hr = wave_.Append(p, static_cast<size_t>(n > 0 ? n : 0));
  return FAILED(hr) ? Failed(hr) : S_OK;
}

// The sizes are written before the base class is told of the end, so completion is not signalled
// for a file that could not be finished.
STDMETHODIMP CWavInputPin::EndOfStream() {
  {
    CAutoLock l(&file_lock_);
    if (FAILED(failure_)) return failure_;
    if (open_) {
      HRESULT hr = wave_.Finish();
      if (FAILED(hr)) return Failed(hr);
    }
  }
  return CRenderedInputPin::EndOfStream();
}

const AMOVIESETUP_MEDIATYPE kIn = {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"In"), TRUE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kIn}};
// With this merit the writer is not chosen by automatic graph building.
const AMOVIESETUP_FILTER kSetup = {&CLSID_WavWriter, u"WAV Writer", MERIT_DO_NOT_USE, 1, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"WAV Writer", &CLSID_WavWriter, CWavWriter::CreateInstance, nullptr, &kSetup},
};
// Must match the number of entries in g_Templates.
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
