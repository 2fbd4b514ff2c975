// The typed null renderer over the media framework's base classes: a renderer with one input pin
// "In" that accepts only the media type it was told to (any type until then) and drops what it
// receives, or, once given a file name through IFileSinkFilter, writes it into that file.
#include "typed_null_renderer/typed_null_renderer.h"

#include <dshow/streams.h>
#include <fcntl.h>
#include <unistd.h>
#include <win32/strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "com/comptr.h"
#include "com/factory.h"

namespace typed_null_renderer {
namespace {

// The pin keeps a pointer to the filter, while the filter holds the pin by value. The pin's class
// must therefore be complete before the filter's, and the pin methods that call the filter stand
// below both classes.
class CTypedNullRenderer;

class CNullInputPin : public CRenderedInputPin {
 public:
  CNullInputPin(CTypedNullRenderer* f, CCritSec* lock, HRESULT* phr);
  // Covers a filter destroyed without passing through Inactive, so the descriptor is not leaked.
  ~CNullInputPin() override { CloseFile(); }
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;

 private:
  void CloseFile();
  HRESULT Failed(HRESULT hr);
  CTypedNullRenderer* owner_;
  // Guards fd_ and failure_, which the streaming calls and the state changes both use. Receive
  // holds it for its whole write, so it is separate from the filter's lock.
  CCritSec file_lock_;
  int fd_ = -1;
  // The first write error since the last Active. While it is set, Receive writes nothing more and
  // EndOfStream is not passed on.
  HRESULT failure_ = S_OK;
};

class CTypedNullRenderer : public CBaseFilter,
                           public ITypedNullRenderer,
                           public IAMFilterMiscFlags,
                           public IFileSinkFilter {
 public:
  CTypedNullRenderer(LPUNKNOWN pUnk, HRESULT* phr)
      : CBaseFilter("Typed Null Renderer", pUnk, &lock_, CLSID_TypedNullRenderer, phr),
        pin_(this, &lock_, phr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ITypedNullRenderer) return GetInterface(static_cast<ITypedNullRenderer*>(this), ppv);
    if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
    if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
      CAutoLock l(&lock_);
      // Seeking goes through a helper that passes requests upstream by way of the input pin. It is
      // made on first request, under the lock so that two callers cannot make two, and then kept.
      if (!seeking_) {
        HRESULT hr = CreatePosPassThru(GetOwner(), TRUE, &pin_, seeking_.put());
        if (FAILED(hr)) return hr;
      }
      return seeking_->QueryInterface(riid, ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  // A GUID_NULL in either place leaves that half open. The change counts at the next
  // CheckMediaType; a connection already made is not looked at again here.
  STDMETHODIMP SetAcceptedType(REFGUID major, REFGUID subtype) override {
    CAutoLock l(&lock_);
    major_ = major;
    subtype_ = subtype;
    return S_OK;
  }
  // The two halves are tested independently. With a video major type and a null subtype, every
  // video subtype passes and audio fails; with a null major type the subtype alone decides.
  bool Accepts(const CMediaType& mt) {
    CAutoLock l(&lock_);
    if (major_ != GUID_NULL && mt.majortype != major_) return false;
    return subtype_ == GUID_NULL || mt.subtype == subtype_;
  }

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

  // The file what arrives is written into; none (the default) drops it.
  STDMETHODIMP SetFileName(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
    if (!name) return E_POINTER;
    CAutoLock l(&lock_);
    // The pin opens the file when the filter leaves the stopped state, so a name changed later
    // would not match the file being written.
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    name_ = name;
    return S_OK;
  }
  STDMETHODIMP GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE* mt) override {
    if (!name) return E_POINTER;
    // Cleared before the name is looked at, so the caller gets a defined media type even when
    // E_FAIL follows.
    if (mt) std::memset(mt, 0, sizeof(*mt));
    CAutoLock l(&lock_);
    if (name_.empty()) {
      *name = nullptr;
      return E_FAIL;
    }
    // The caller receives its own allocated copy and has to free it with CoTaskMemFree.
    return AMGetWideString(name_.c_str(), name);
  }
  // Returns a copy, so the pin can go on using the name after the lock is released.
  std::u16string FileName() {
    CAutoLock l(&lock_);
    return name_;
  }
  void Abort(HRESULT hr) { NotifyEvent(EC_ERRORABORT, hr, 0); }

 private:
  CCritSec lock_;
  CNullInputPin pin_;
  // Declared after pin_ and so destroyed before it: the helper was given a pointer to the pin.
  ComPtr<IUnknown> seeking_;
  GUID major_ = GUID_NULL;
  GUID subtype_ = GUID_NULL;
  std::u16string name_;
};

CNullInputPin::CNullInputPin(CTypedNullRenderer* f, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin("Typed null renderer input", f, lock, phr, u"In"), owner_(f) {}

HRESULT CNullInputPin::CheckMediaType(const CMediaType* mt) {
  return owner_->Accepts(*mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// Opens the file before the base class activates the pin, so a file that cannot be opened makes
// the state change fail instead of losing data later.
HRESULT CNullInputPin::Active() {
  {
    CAutoLock l(&file_lock_);
    failure_ = S_OK;
    const std::u16string name = owner_->FileName();
    if (!name.empty()) {
      CloseFile();
      // O_TRUNC empties the file on each activation, so stopping and starting again replaces the
      // earlier recording rather than adding to it.
      fd_ = open(win32::utf16_to_utf8(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // ENOENT becomes Win32 error 3; every other errno becomes 5, for instance EISDIR when the
      // name is a directory.
      if (fd_ < 0) return HRESULT_FROM_WIN32(errno == ENOENT ? 3u /* ERROR_PATH_NOT_FOUND */ : 5u);
    }
  }
  return CRenderedInputPin::Active();
}

HRESULT CNullInputPin::Inactive() {
  {
    // Waits for a Receive that is still writing. A sample that takes the lock afterwards finds fd_
    // at -1 and is dropped.
    CAutoLock l(&file_lock_);
    CloseFile();
  }
  return CRenderedInputPin::Inactive();
}

// Can be called repeatedly, because fd_ goes back to -1. Active and Inactive call it with
// file_lock_ held.
void CNullInputPin::CloseFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Records and reports only the first failure, so the graph gets one abort event per activation
// however many samples follow. The caller holds file_lock_.
HRESULT CNullInputPin::Failed(HRESULT hr) {
  if (SUCCEEDED(failure_)) {
    failure_ = hr;
    owner_->Abort(hr);
  }
  return hr;
}

STDMETHODIMP CNullInputPin::Receive(IMediaSample* sample) {
  HRESULT hr = CRenderedInputPin::Receive(sample);
  // S_FALSE, which the base class gives while flushing, also ends here, so flushed samples never
  // reach the file.
  if (hr != S_OK) return hr;
  CAutoLock l(&file_lock_);
  if (fd_ < 0) return S_OK;
  if (FAILED(failure_)) return failure_;
  BYTE* p = nullptr;
  if (const HRESULT got = sample->GetPointer(&p); FAILED(got)) return got;
  LONG n = sample->GetActualDataLength();
  // write may take less than it was given: of 1000 bytes it may take 600, and the next turn then
  // offers the remaining 400 from p + 600. Zero ends the loop as an error does, since it would
  // otherwise repeat without progress.
  while (n > 0) {
    const ssize_t w = write(fd_, p, static_cast<size_t>(n));
    if (w <= 0) return Failed(HRESULT_FROM_WIN32(112u /* ERROR_DISK_FULL */));
    p += w;
    n -= static_cast<LONG>(w);
  }
  return S_OK;
}

STDMETHODIMP CNullInputPin::EndOfStream() {
  {
    CAutoLock l(&file_lock_);
    // After a failed write the graph has already been told to abort, so the normal completion is
    // withheld.
    if (FAILED(failure_)) return failure_;
  }
  return CRenderedInputPin::EndOfStream();
}

}  // namespace

// The object is returned even when its constructor reported a failure through hr, so the caller
// has to look at both results.
CUnknown* create_instance(LPUNKNOWN outer, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* r = new CTypedNullRenderer(outer, &hr);
  if (phr) *phr = hr;
  return r;
}

HRESULT register_class(DWORD* cookie) {
  const ComPtr<com::ClassFactory> factory(new com::ClassFactory(CLSID_TypedNullRenderer, &create_instance));
  return CoRegisterClassObject(CLSID_TypedNullRenderer, static_cast<IClassFactory*>(factory.get()),
                               CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, cookie);
}

}  // namespace typed_null_renderer
