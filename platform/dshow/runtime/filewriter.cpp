// File writer: writes what it receives at the sample's byte position (or appends), and offers an
// IStream on its input pin for writers that seek back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// The COM layer names its stream lock kinds like the C library's flock() ones.
#undef LOCK_READ
#undef LOCK_WRITE

#include <win32/strings.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "runtime.h"

namespace dshow_runtime {
namespace {

class CFileWriterFilter;

class CFileWriterPin : public CRenderedInputPin, public IStream {
 public:
  CFileWriterPin(CFileWriterFilter* f, CCritSec* lock, HRESULT* phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IStream || riid == IID_ISequentialStream)
      return GetInterface(static_cast<IStream*>(this), ppv);
    return CRenderedInputPin::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT Active() override;
  HRESULT Inactive() override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;

  // IStream over the open file.
  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  STDMETHODIMP SetSize(ULARGE_INTEGER libNewSize) override;
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

  void CloseFile();

 private:
  HRESULT WriteAt(LONGLONG pos, const BYTE* p, size_t n);
  CFileWriterFilter* writer_;
  CCritSec file_lock_;
  int fd_ = -1;
  LONGLONG pos_ = 0;
  std::atomic<bool> ended_{false};
};

class CFileWriterFilter : public CBaseFilter, public IFileSinkFilter2, public IAMFilterMiscFlags {
 public:
  CFileWriterFilter(LPUNKNOWN pUnk, HRESULT* phr)
      : CBaseFilter("File writer", pUnk, &lock_, CLSID_FileWriter, phr), pin_(this, &lock_, phr) {}
  ~CFileWriterFilter() override { pin_.CloseFile(); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFileSinkFilter || riid == IID_IFileSinkFilter2)
      return GetInterface(static_cast<IFileSinkFilter2*>(this), ppv);
    if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  STDMETHODIMP SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) override {
    if (!pszFileName) return E_POINTER;
    CAutoLock l(&lock_);
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    pin_.CloseFile();
    name_ = pszFileName;
    return S_OK;
  }
  STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override {
    if (!ppszFileName) return E_POINTER;
    if (pmt) std::memset(pmt, 0, sizeof(*pmt));
    if (name_.empty()) {
      *ppszFileName = nullptr;
      return E_FAIL;
    }
    return AMGetWideString(name_.c_str(), ppszFileName);
  }
  STDMETHODIMP SetMode(DWORD dwFlags) override {
    if (dwFlags & ~static_cast<DWORD>(AM_FILE_OVERWRITE)) return E_INVALIDARG;
    mode_ = dwFlags;
    return S_OK;
  }
  STDMETHODIMP GetMode(DWORD* pdwFlags) override {
    if (!pdwFlags) return E_POINTER;
    *pdwFlags = mode_;
    return S_OK;
  }
  const std::u16string& name() const { return name_; }
  DWORD mode() const { return mode_; }

 private:
  CCritSec lock_;
  CFileWriterPin pin_;
  std::u16string name_;
  DWORD mode_ = 0;
};

CFileWriterPin::CFileWriterPin(CFileWriterFilter* f, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin("File writer input", f, lock, phr, u"in"), writer_(f) {}

HRESULT CFileWriterPin::Active() {
  CloseFile();
  ended_ = false;
  CAutoLock l(&file_lock_);
  if (writer_->name().empty()) return E_FAIL;
  std::string path = win32::utf16_to_utf8(writer_->name());
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (writer_->mode() & AM_FILE_OVERWRITE) flags |= O_TRUNC;
  fd_ = open(path.c_str(), flags, 0644);
  if (fd_ < 0) return HRESULT_FROM_WIN32(errno == ENOENT ? 3u /* ERROR_PATH_NOT_FOUND */ : 5u);
  pos_ = 0;
  return CRenderedInputPin::Active();
}

// A stream that has ended closes at the stop. One that has not stays open: the graph stops this
// filter before the ones upstream, and a multiplexer may still complete its file through IStream
// in its own stop, then send the end of stream. Otherwise it closes at the next start, with a new
// file name or with the filter.
HRESULT CFileWriterPin::Inactive() {
  if (ended_) CloseFile();
  return CRenderedInputPin::Inactive();
}

void CFileWriterPin::CloseFile() {
  CAutoLock l(&file_lock_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

HRESULT CFileWriterPin::WriteAt(LONGLONG pos, const BYTE* p, size_t n) {
  if (fd_ < 0) return E_UNEXPECTED;
  while (n > 0) {
    ssize_t w = pwrite(fd_, p, n, pos);
    // A file-size limit is no full disk; any other failure leaves the disk full as the likely cause.
    if (w <= 0) return HRESULT_FROM_WIN32(w < 0 && errno == EFBIG ? 223u /* ERROR_FILE_TOO_LARGE */ : 112u);
    p += w;
    n -= static_cast<size_t>(w);
    pos += w;
  }
  pos_ = pos;
  return S_OK;
}

STDMETHODIMP CFileWriterPin::Receive(IMediaSample* pSample) {
  HRESULT hr = CRenderedInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  CAutoLock l(&file_lock_);
  BYTE* p = nullptr;
  hr = pSample->GetPointer(&p);
  if (FAILED(hr)) return hr;
  LONG n = pSample->GetActualDataLength();
  LONGLONG pos = pos_;
  REFERENCE_TIME start = 0, stop = 0;
  // Byte-stream samples carry their file offset as start time.
  if (m_mt.majortype == MEDIATYPE_Stream && SUCCEEDED(pSample->GetTime(&start, &stop))) pos = start;
  return WriteAt(pos, p, static_cast<size_t>(n > 0 ? n : 0));
}

// The file stays open until the filter stops, so that a writer may still patch it through IStream;
// an end of stream that comes after the stop closes it.
STDMETHODIMP CFileWriterPin::EndOfStream() {
  ended_ = true;
  if (writer_->IsStopped()) {
    CloseFile();
    return S_OK;
  }
  return CRenderedInputPin::EndOfStream();
}

STDMETHODIMP CFileWriterPin::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  CAutoLock l(&file_lock_);
  if (fd_ < 0) return E_UNEXPECTED;
  ssize_t r = pread(fd_, pv, cb, pos_);
  if (r < 0) return STG_E_ACCESSDENIED;
  pos_ += r;
  if (pcbRead) *pcbRead = static_cast<ULONG>(r);
  return S_OK;
}

STDMETHODIMP CFileWriterPin::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  CAutoLock l(&file_lock_);
  if (pcbWritten) *pcbWritten = 0;
  if (!pv) return STG_E_INVALIDPOINTER;
  HRESULT hr = WriteAt(pos_, static_cast<const BYTE*>(pv), cb);
  if (SUCCEEDED(hr) && pcbWritten) *pcbWritten = cb;
  return hr;
}

STDMETHODIMP CFileWriterPin::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  CAutoLock l(&file_lock_);
  if (fd_ < 0) return E_UNEXPECTED;
  LONGLONG base = 0;
  if (dwOrigin == STREAM_SEEK_CUR) {
    base = pos_;
  } else if (dwOrigin == STREAM_SEEK_END) {
    struct stat st {};
    fstat(fd_, &st);
    base = st.st_size;
  } else if (dwOrigin != STREAM_SEEK_SET) {
    return STG_E_INVALIDFUNCTION;
  }
  LONGLONG target = base + dlibMove.QuadPart;
  if (target < 0) return STG_E_INVALIDFUNCTION;
  pos_ = target;
  if (plibNewPosition) plibNewPosition->QuadPart = static_cast<ULONGLONG>(pos_);
  return S_OK;
}

STDMETHODIMP CFileWriterPin::SetSize(ULARGE_INTEGER libNewSize) {
  CAutoLock l(&file_lock_);
  if (fd_ < 0) return E_UNEXPECTED;
  return ftruncate(fd_, static_cast<off_t>(libNewSize.QuadPart)) == 0 ? S_OK : STG_E_ACCESSDENIED;
}

STDMETHODIMP CFileWriterPin::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  if (!pstatstg) return STG_E_INVALIDPOINTER;
  CAutoLock l(&file_lock_);
  if (fd_ < 0) return E_UNEXPECTED;
  std::memset(pstatstg, 0, sizeof(*pstatstg));
  struct stat st {};
  fstat(fd_, &st);
  pstatstg->type = 2;  // STGTY_STREAM
  pstatstg->cbSize.QuadPart = static_cast<ULONGLONG>(st.st_size);
  if (!(grfStatFlag & STATFLAG_NONAME)) AMGetWideString(writer_->name().c_str(), &pstatstg->pwcsName);
  return S_OK;
}

}  // namespace

CUnknown* CreateFileWriter(LPUNKNOWN pUnk, HRESULT* phr) { return new CFileWriterFilter(pUnk, phr); }

}  // namespace dshow_runtime
