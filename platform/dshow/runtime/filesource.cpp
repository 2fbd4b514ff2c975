// File Source (Async): an output pin offering IAsyncReader over pread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// The COM layer names its stream lock kinds like the C library's flock() ones.
#undef LOCK_READ
#undef LOCK_WRITE

#include <win32/strings.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "runtime.h"

namespace dshow_runtime {
namespace {

class CAsyncReaderFilter;

class CAsyncOutputPin : public CBasePin, public IAsyncReader {
 public:
  CAsyncOutputPin(CAsyncReaderFilter* filter, CCritSec* lock, HRESULT* phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  // IPin and IAsyncReader share these two; an output pin only gets the reader's meaning.
  STDMETHODIMP BeginFlush() override { return ReaderFlush(true); }
  STDMETHODIMP EndFlush() override { return ReaderFlush(false); }
  STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }

  // IAsyncReader
  STDMETHODIMP RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                IMemAllocator** ppActual) override;
  STDMETHODIMP Request(IMediaSample* pSample, DWORD_PTR dwUser) override;
  STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override;
  STDMETHODIMP SyncReadAligned(IMediaSample* pSample) override;
  STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
  STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;

 private:
  HRESULT ReadSample(IMediaSample* s);
  CAsyncReaderFilter* reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Done {
    IMediaSample* sample;
    DWORD_PTR user;
    HRESULT hr;
  };
  std::deque<Done> done_;
  bool flushing_ = false;
  LONG align_ = 1;

 public:
  HRESULT ReaderFlush(bool begin);
};

class CAsyncReaderFilter : public CBaseFilter, public IFileSourceFilter {
 public:
  CAsyncReaderFilter(LPUNKNOWN pUnk, HRESULT* phr)
      : CBaseFilter("File Source (Async.)", pUnk, &lock_, CLSID_AsyncReader, phr), pin_(this, &lock_, phr) {}
  ~CAsyncReaderFilter() override {
    if (fd_ >= 0) close(fd_);
  }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return fd_ >= 0 ? 1 : 0; }
  CBasePin* GetPin(int n) override { return (n == 0 && fd_ >= 0) ? &pin_ : nullptr; }

  STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override {
    if (!pszFileName) return E_POINTER;
    CAutoLock l(&lock_);
    if (fd_ >= 0) return E_UNEXPECTED;
    std::string path = win32::utf16_to_utf8(pszFileName);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return HRESULT_FROM_WIN32(errno == ENOENT ? 2u /* ERROR_FILE_NOT_FOUND */ : 5u);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return VFW_E_INVALID_FILE_FORMAT;
    }
    fd_ = fd;
    name_ = pszFileName;
    type_.InitMediaType();
    type_.SetType(&MEDIATYPE_Stream);
    if (pmt) {
      type_ = *pmt;
    } else {
      type_.SetSubtype(&GUID_NULL);
      Sniff();
    }
    IncrementPinVersion();
    return S_OK;
  }
  STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override {
    if (!ppszFileName) return E_POINTER;
    if (fd_ < 0) {
      *ppszFileName = nullptr;
      return E_FAIL;
    }
    HRESULT hr = AMGetWideString(name_.c_str(), ppszFileName);
    if (SUCCEEDED(hr) && pmt) CopyMediaType(pmt, &type_);
    return hr;
  }

  int fd() const { return fd_; }
  const CMediaType& type() const { return type_; }
  LONGLONG size() const {
    struct stat st {};
    return (fd_ >= 0 && fstat(fd_, &st) == 0) ? static_cast<LONGLONG>(st.st_size) : 0;
  }

 private:
  // The stream subtype from the first bytes, where it is one the platform names.
  void Sniff() {
    BYTE b[4 * 188 + 16] = {};
    ssize_t n = pread(fd_, b, sizeof(b), 0);
    if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0) {
      type_.SetSubtype(&MEDIASUBTYPE_Avi);
    } else if (n >= 5 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA) {
      type_.SetSubtype((b[4] & 0xC0) == 0x40 ? &MEDIASUBTYPE_MPEG2_PROGRAM : &MEDIASUBTYPE_MPEG1System);
    } else if (n >= 3 * 188 + 1 && b[0] == 0x47 && b[188] == 0x47 && b[376] == 0x47) {
      type_.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    }
  }
  CCritSec lock_;
  CAsyncOutputPin pin_;
  int fd_ = -1;
  std::u16string name_;
  CMediaType type_;
};

CAsyncOutputPin::CAsyncOutputPin(CAsyncReaderFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBasePin("Async output pin", filter, lock, phr, u"Output", PINDIR_OUTPUT), reader_(filter) {}

HRESULT CAsyncOutputPin::CheckMediaType(const CMediaType* pmt) {
  const CMediaType& mine = reader_->type();
  if (pmt->majortype != mine.majortype) return S_FALSE;
  if (pmt->subtype != mine.subtype && pmt->subtype != GUID_NULL) return S_FALSE;
  return S_OK;
}

HRESULT CAsyncOutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition == 0) {
    *pmt = reader_->type();
    return S_OK;
  }
  if (iPosition == 1 && reader_->type().subtype != GUID_NULL) {
    *pmt = reader_->type();
    pmt->SetSubtype(&GUID_NULL);
    return S_OK;
  }
  return VFW_S_NO_MORE_ITEMS;
}

STDMETHODIMP CAsyncOutputPin::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                               IMemAllocator** ppActual) {
  if (!pProps || !ppActual) return E_POINTER;
  *ppActual = nullptr;
  ALLOCATOR_PROPERTIES req = *pProps, actual{};
  if (req.cbAlign <= 0) req.cbAlign = 1;
  if (req.cBuffers <= 0) req.cBuffers = 1;
  if (pPreferred) {
    HRESULT hr = pPreferred->SetProperties(&req, &actual);
    if (SUCCEEDED(hr) && actual.cbAlign >= 1) {
      align_ = actual.cbAlign;
      *ppActual = pPreferred;
      pPreferred->AddRef();
      return S_OK;
    }
  }
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator("Async reader allocator", nullptr, &hr);
  a->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = a->SetProperties(&req, &actual);
  if (FAILED(hr)) {
    a->NonDelegatingRelease();
    return hr;
  }
  align_ = actual.cbAlign;
  *ppActual = a;
  return S_OK;
}

HRESULT CAsyncOutputPin::ReadSample(IMediaSample* s) {
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT hr = s->GetTime(&start, &stop);
  if (FAILED(hr)) return hr;
  LONGLONG pos = start / UNITS;
  LONGLONG len = (stop - start) / UNITS;
  if (len > s->GetSize()) len = s->GetSize();
  if (len < 0) return E_INVALIDARG;
  BYTE* p = nullptr;
  hr = s->GetPointer(&p);
  if (FAILED(hr)) return hr;
  if (!p) return E_POINTER;
  ssize_t n = pread(reader_->fd(), p, static_cast<size_t>(len), pos);
  if (n < 0) return HRESULT_FROM_WIN32(30u /* ERROR_READ_FAULT */);
  hr = s->SetActualDataLength(static_cast<LONG>(n));
  if (FAILED(hr)) return hr;
  return n < len ? S_FALSE : S_OK;
}

STDMETHODIMP CAsyncOutputPin::Request(IMediaSample* pSample, DWORD_PTR dwUser) {
  if (!pSample) return E_POINTER;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (flushing_) return VFW_E_WRONG_STATE;
  }
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(pSample->GetTime(&start, &stop))) return VFW_E_SAMPLE_TIME_NOT_SET;
  if ((start / UNITS) % align_ != 0) return VFW_E_BADALIGN;
  if (start / UNITS > reader_->size()) return HRESULT_FROM_WIN32(38u /* ERROR_HANDLE_EOF */);
  pSample->AddRef();
  HRESULT hr = ReadSample(pSample);
  {
    std::lock_guard<std::mutex> lk(mu_);
    done_.push_back(Done{pSample, dwUser, hr});
  }
  cv_.notify_all();
  return S_OK;
}

STDMETHODIMP CAsyncOutputPin::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) {
  if (!ppSample || !pdwUser) return E_POINTER;
  *ppSample = nullptr;
  std::unique_lock<std::mutex> lk(mu_);
  auto ready = [this] { return !done_.empty() || flushing_; };
  if (dwTimeout == INFINITE)
    cv_.wait(lk, ready);
  else if (!cv_.wait_for(lk, std::chrono::milliseconds(dwTimeout), ready))
    return VFW_E_TIMEOUT;
  if (done_.empty()) return VFW_E_WRONG_STATE;
  Done d = done_.front();
  done_.pop_front();
  *ppSample = d.sample;
  *pdwUser = d.user;
  return flushing_ ? VFW_E_WRONG_STATE : d.hr;
}

STDMETHODIMP CAsyncOutputPin::SyncReadAligned(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(pSample->GetTime(&start, &stop))) return VFW_E_SAMPLE_TIME_NOT_SET;
  if ((start / UNITS) % align_ != 0) return VFW_E_BADALIGN;
  return ReadSample(pSample);
}

STDMETHODIMP CAsyncOutputPin::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) {
  if (!pBuffer) return E_POINTER;
  if (lLength < 0 || llPosition < 0) return E_INVALIDARG;
  ssize_t n = pread(reader_->fd(), pBuffer, static_cast<size_t>(lLength), llPosition);
  if (n < 0) return HRESULT_FROM_WIN32(30u);
  return n < lLength ? S_FALSE : S_OK;
}

STDMETHODIMP CAsyncOutputPin::Length(LONGLONG* pTotal, LONGLONG* pAvailable) {
  if (!pTotal || !pAvailable) return E_POINTER;
  *pTotal = *pAvailable = reader_->size();
  return S_OK;
}

HRESULT CAsyncOutputPin::ReaderFlush(bool begin) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    flushing_ = begin;
  }
  cv_.notify_all();
  return S_OK;
}

}  // namespace

CUnknown* CreateAsyncReader(LPUNKNOWN pUnk, HRESULT* phr) { return new CAsyncReaderFilter(pUnk, phr); }

}  // namespace dshow_runtime
