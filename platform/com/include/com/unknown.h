// IUnknown, the non-delegating IUnknown and CUnknown, the base of every COM object of the suite.
//
// CUnknown follows the media framework's base classes: an object created with an outer IUnknown
// (aggregation) forwards QueryInterface, AddRef and Release of its interfaces to the outer object
// (GetOwner), while the outer object controls the inner one through its non-delegating IUnknown.
// Derived classes put DECLARE_IUNKNOWN in their class body and answer their own interfaces in
// NonDelegatingQueryInterface, passing every other IID to the base.
#pragma once

#include "com/guid.h"

#include <cstddef>

// Method declaration helpers of the COM headers.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODV(method) virtual HRESULT method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI HRESULT STDAPICALLTYPE
#define STDAPI_(type) type STDAPICALLTYPE
#define PURE = 0
#define THIS_
#define THIS void
#define DECLARE_INTERFACE(iface) struct iface
#define DECLARE_INTERFACE_(iface, baseiface) struct iface : public baseiface

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
  [[nodiscard]] virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
using LPUNKNOWN = IUnknown*;

struct INonDelegatingUnknown {
  [[nodiscard]] virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};
using PNDUNKNOWN = INonDelegatingUnknown*;

// Hands out an interface pointer with a new reference: *ppv = pUnk, pUnk->AddRef(). E_POINTER for null ppv.
[[nodiscard]] PLATFORM_API HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

// Counts live objects for DllCanUnloadNow. The count is process-wide: the platform's base classes
// live in shared libraries, so an object cannot tell which module's code it runs; a module is
// unloaded only when no object derived from CBaseObject is alive anywhere in the process.
class PLATFORM_API CBaseObject {
 public:
  explicit CBaseObject(const char* pName);
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;
  ~CBaseObject();
  // Number of live objects (and class factories) in the process.
  static LONG ObjectsActive();
  // The name the object was created with (may be null).
  const char* Name() const { return m_pName; }

 private:
  const char* m_pName;
};

class PLATFORM_API CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  // pUnk: the outer object when aggregated, else null. phr is left as it is (nothing here fails).
  CUnknown(const char* pName, LPUNKNOWN pUnk, HRESULT* phr = nullptr);
  virtual ~CUnknown();

  // Answers IID_IUnknown with the non-delegating IUnknown; E_NOINTERFACE otherwise.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  // Deletes the object when the count reaches zero.
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // The IUnknown that QueryInterface, AddRef and Release of every interface go to: the outer
  // object when aggregated, else this object's non-delegating IUnknown.
  LPUNKNOWN GetOwner() const { return m_pUnk; }
  // This object's non-delegating IUnknown seen as an IUnknown (what an aggregating outer holds).
  LPUNKNOWN GetNonDelegatingUnknown() { return &m_inner; }

 protected:
  volatile LONG m_cRef;

 private:
  // Routes IUnknown calls to the non-delegating methods.
  struct Inner final : IUnknown {
    explicit Inner(CUnknown* o) : owner(o) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
      return owner->NonDelegatingQueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner->NonDelegatingAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return owner->NonDelegatingRelease(); }
    CUnknown* owner;
  };
  Inner m_inner;
  LPUNKNOWN const m_pUnk;
};

// Implements IUnknown of a class derived from CUnknown and from its interfaces.
#define DECLARE_IUNKNOWN                                                                                 \
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) { return GetOwner()->QueryInterface(riid, ppv); } \
  STDMETHODIMP_(ULONG) AddRef() { return GetOwner()->AddRef(); }                                         \
  STDMETHODIMP_(ULONG) Release() { return GetOwner()->Release(); }

namespace com {
// Process-wide counts behind DllCanUnloadNow. Objects not derived from CBaseObject that keep a
// module's code in use count themselves with object_created/object_destroyed.
PLATFORM_API void object_created();
PLATFORM_API void object_destroyed();
PLATFORM_API LONG objects_active();
// Class-factory locks (IClassFactory::LockServer).
PLATFORM_API void lock_server(bool lock);
PLATFORM_API LONG server_locks();
// S_OK when no object is alive and no server lock is held, else S_FALSE.
[[nodiscard]] PLATFORM_API HRESULT can_unload_now();
}  // namespace com
