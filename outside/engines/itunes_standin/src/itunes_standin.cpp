// The iTunes stand-in: an in-process automation server that appends each call to the file named by
// ITUNES_STANDIN_LOG ("create", "library playlist", "add file PATH", "update") and fails the call
// that ITUNES_STANDIN_FAIL names with E_FAIL ("create" fails the object's creation).
#include <com/bstr.h>
#include <com/factory.h>
#include <itunes/itunes.h>
#include <win32/strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Does nothing when the variable is unset or empty, and drops the line if the file cannot be
// opened. The file is opened for appending and closed again on each call, so a line is already in
// the file when the logged call returns.
void Log(const std::string& line) {
  const char* path = std::getenv("ITUNES_STANDIN_LOG");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Logs the call; true when the test asked it to fail.
bool Call(const char* what, const std::string& detail = {}) {
  // With a detail the line is the name, a space and the detail: "add file" with /m/a.mp3 gives
  // "add file /m/a.mp3". Logging comes before the failure check, so a call made to fail still
  // appears in the log.
  Log(detail.empty() ? what : std::string(what) + " " + detail);
  const char* fail = std::getenv("ITUNES_STANDIN_FAIL");
  // Compares the bare name without the detail, so "add file" fails for every path. The match is
  // exact and names one call at a time.
  return fail && std::strcmp(fail, what) == 0;
}

// IDispatch without a type library: nothing is reached by name.
template <class I>
class CDispatchStub : public CUnknown, public I {
 public:
  DECLARE_IUNKNOWN
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 protected:
  explicit CDispatchStub(const char* name) : CUnknown(name, nullptr) {}
  HRESULT Answer(REFIID riid, REFIID own, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == own || riid == IID_IDispatch) return GetInterface(static_cast<I*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
};

class COperationStatus : public CDispatchStub<IITOperationStatus> {
 public:
  COperationStatus() : CDispatchStub("iTunes operation status") {}
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    return Answer(riid, IID_IITOperationStatus, ppv);
  }
  // An import has ended by the time AddFile returns, so a caller that polls stops at its first
  // look.
  STDMETHODIMP get_InProgress(VARIANT_BOOL* in_progress) override {
    if (!in_progress) return E_POINTER;
    *in_progress = VARIANT_FALSE;
    return S_OK;
  }
};

class CLibraryPlaylist : public CDispatchStub<IITLibraryPlaylist> {
 public:
  CLibraryPlaylist() : CDispatchStub("iTunes library playlist") {}
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    return Answer(riid, IID_IITLibraryPlaylist, ppv);
  }
  STDMETHODIMP AddFile(BSTR path, IITOperationStatus** status) override {
    // Cleared first, so every failing return before the query leaves the caller a null pointer.
    if (status) *status = nullptr;
    if (!path) return E_POINTER;
    // The length comes from the BSTR itself, not from a search for a terminator; the path is
    // logged as UTF-8.
    if (Call("add file", win32::utf16_to_utf8(std::u16string(path, SysStringLen(path))))) return E_FAIL;
    // The caller may pass no status pointer; the add is logged and succeeds without creating a
    // status object.
    if (!status) return S_OK;
    auto* op = new (std::nothrow) COperationStatus();
    if (!op) return E_OUTOFMEMORY;
    return op->NonDelegatingQueryInterface(IID_IITOperationStatus, reinterpret_cast<void**>(status));
  }
};

class CApplication : public CDispatchStub<IiTunes> {
 public:
  static CUnknown* Create(LPUNKNOWN, HRESULT* phr) {
    if (Call("create")) {
      *phr = E_FAIL;
      return nullptr;
    }
    return new (std::nothrow) CApplication();
  }
  CApplication() : CDispatchStub("iTunes application") {}
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    return Answer(riid, IID_IiTunes, ppv);
  }
  STDMETHODIMP get_LibraryPlaylist(IITLibraryPlaylist** playlist) override {
    if (!playlist) return E_POINTER;
    *playlist = nullptr;
    // Comes after the null check, so a call with a null pointer is not logged. Each successful
    // call creates a new playlist object.
    if (Call("library playlist")) return E_FAIL;
    auto* p = new (std::nothrow) CLibraryPlaylist();
    if (!p) return E_OUTOFMEMORY;
    return p->NonDelegatingQueryInterface(IID_IITLibraryPlaylist, reinterpret_cast<void**>(playlist));
  }
  STDMETHODIMP UpdateIPod() override { return Call("update") ? E_FAIL : S_OK; }
};

// The one table behind both class lookup and registration; a class added here reaches both, as the
// count is derived from it.
const com::ClassEntry kClasses[] = {
    {&CLSID_iTunesApp, u"iTunes Application (stand-in)", &CApplication::Create, u"Both"},
};
constexpr int kClassCount = sizeof kClasses / sizeof kClasses[0];

}  // namespace

MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return com::get_class_object(kClasses, kClassCount, rclsid, riid, ppv);
}

MODULE_EXPORT HRESULT DllCanUnloadNow() { return com::can_unload_now(); }

MODULE_EXPORT HRESULT DllRegisterServer() {
  return com::register_classes(kClasses, kClassCount, com::this_module_path().c_str(), true);
}

// Differs from registration only in the last argument, false to remove the entries.
MODULE_EXPORT HRESULT DllUnregisterServer() {
  return com::register_classes(kClasses, kClassCount, com::this_module_path().c_str(), false);
}
