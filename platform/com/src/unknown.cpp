/*
 * Supplies the reference counting and identity behind COM objects that can be aggregated, plus two
 * process-wide atomic counters, one for live objects and one for server locks. CBaseObject's
 * constructor and destructor keep the first in step, and can_unload_now reports S_OK only when
 * both are zero.
 */
#include "com/unknown.h"

#include "com/factory.h"

namespace {
volatile LONG g_objects = 0;
volatile LONG g_locks = 0;
}  // namespace

// A null pUnk is not an error: it stores null and returns S_OK.
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = pUnk;
  if (pUnk) pUnk->AddRef();
  return S_OK;
}

CBaseObject::CBaseObject(const char* pName) : m_pName(pName) { com::object_created(); }

CBaseObject::~CBaseObject() { com::object_destroyed(); }

LONG CBaseObject::ObjectsActive() { return com::objects_active(); }

CUnknown::CUnknown(const char* pName, LPUNKNOWN pUnk, HRESULT* /*phr*/)
    : CBaseObject(pName), m_cRef(0), m_inner(this), m_pUnk(pUnk ? pUnk : &m_inner) {}

CUnknown::~CUnknown() = default;

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // Returns the inner identity, not m_pUnk, so an outer object gets a pointer that really controls
  // this one.
  if (riid == IID_IUnknown) return GetInterface(&m_inner, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() {
  return static_cast<ULONG>(__atomic_add_fetch(&m_cRef, 1, __ATOMIC_SEQ_CST));
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
  const LONG ref = __atomic_sub_fetch(&m_cRef, 1, __ATOMIC_SEQ_CST);
  if (ref == 0) {
    // Guards against a second deletion when the destructor hands out and drops a reference.
    m_cRef = 1;
    delete this;
    // The object is gone here, so no member may be read.
    return 0;
  }
  return static_cast<ULONG>(ref);
}

namespace com {

void object_created() { __atomic_add_fetch(&g_objects, 1, __ATOMIC_SEQ_CST); }
void object_destroyed() { __atomic_sub_fetch(&g_objects, 1, __ATOMIC_SEQ_CST); }
LONG objects_active() { return __atomic_load_n(&g_objects, __ATOMIC_SEQ_CST); }
void lock_server(bool lock) { __atomic_add_fetch(&g_locks, lock ? 1 : -1, __ATOMIC_SEQ_CST); }
LONG server_locks() { return __atomic_load_n(&g_locks, __ATOMIC_SEQ_CST); }
// S_FALSE is also a success code; callers must compare with S_OK.
HRESULT can_unload_now() { return objects_active() == 0 && server_locks() == 0 ? S_OK : S_FALSE; }

}  // namespace com
