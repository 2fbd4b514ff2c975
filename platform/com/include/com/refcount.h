// IUnknown for small heap objects that implement one interface (with its bases) and are never
// aggregated: enumerators, class factories, streams, proxies.
//
//   class CEnumThings final : public com::RefCounted<IEnumThings, IID_IEnumThings> { ... };
//
// QueryInterface answers IID_IUnknown and every listed IID with the interface pointer; the count
// is atomic and starts at `initial` (0 when the creator hands the object out through
// QueryInterface, 1 when it hands out the new pointer itself); the last Release deletes the object,
// so clean-up belongs in its destructor. A class with more interfaces overrides QueryInterface and
// falls back on this one.
#pragma once

#include <atomic>

#include "com/unknown.h"

namespace com {

template <class Interface, const GUID&... Iids>
class RefCounted : public Interface {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || ((riid == Iids) || ...)) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return m_cRef.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }

 protected:
  explicit RefCounted(ULONG initial = 0) : m_cRef(initial) {}
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> m_cRef;
};

}  // namespace com
