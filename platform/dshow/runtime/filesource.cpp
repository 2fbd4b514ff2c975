// File Source (Async): an output pin offering IAsyncReader over pread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// The COM layer names its stream lock kinds like the C library's flock() ones.
#undef LOCK_READ
#undef LOCK_WRITE

#include <win32/strings.h>

#include <cstring>
#include <string>

#include <dshow/asyncpin.h>

#include "runtime.h"

namespace dshow_runtime {
namespace {

class CAsyncReaderFilter;

class CAsyncOutputPin : public CAsyncReaderPin {
 public:
  CAsyncOutputPin(CAsyncReaderFilter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;

 protected:
  HRESULT ReadAt(LONGLONG position, LONG length, BYTE* buffer, LONG* got) override;
  void StreamLength(LONGLONG* total, LONGLONG* available) override;

 private:
  CAsyncReaderFilter* reader_;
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
    : CAsyncReaderPin("Async output pin", filter, lock, phr, "Async reader allocator"), reader_(filter) {}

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

HRESULT CAsyncOutputPin::ReadAt(LONGLONG position, LONG length, BYTE* buffer, LONG* got) {
  *got = 0;
  const ssize_t n = pread(reader_->fd(), buffer, static_cast<size_t>(length), position);
  if (n < 0) return HRESULT_FROM_WIN32(30u /* ERROR_READ_FAULT */);
  *got = static_cast<LONG>(n);
  return n < length ? S_FALSE : S_OK;
}

void CAsyncOutputPin::StreamLength(LONGLONG* total, LONGLONG* available) {
  *total = *available = reader_->size();
}

}  // namespace

CUnknown* CreateAsyncReader(LPUNKNOWN pUnk, HRESULT* phr) { return new CAsyncReaderFilter(pUnk, phr); }

}  // namespace dshow_runtime
