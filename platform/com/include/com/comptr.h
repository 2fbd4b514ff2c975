// The owning interface pointer: holds one reference and releases it when it goes.
//
//   ComPtr<IPin> pin;                                  // empty
//   hr = filter->FindPin(L"In", pin.put());            // out-parameter: old value released first
//   ComPtr<IPin> kept(raw);                            // takes a new reference (AddRef)
//   auto adopted = ComPtr<IPin>::Attach(raw);          // adopts a reference the caller owned
//   ComPtr<IMediaSeeking> seek = com::Query<IMediaSeeking>(graph, IID_IMediaSeeking);
//   *ppOut = pin.detach();                             // hands the reference on
#pragma once

#include "com/unknown.h"

#include <cstddef>
#include <type_traits>
#include <utility>

template <class T>
class ComPtr {
 public:
  using element_type = T;

  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(T* p) : p_(p) {  // takes a new reference
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(ComPtr<U>&& o) noexcept : p_(o.detach()) {}
  ~ComPtr() { reset(); }

  // Copy-and-swap: safe when assigning a pointer to itself or to what it already holds.
  ComPtr& operator=(ComPtr o) noexcept {
    swap(o);
    return *this;
  }

  // Adopts a pointer that already carries a reference (no AddRef).
  static ComPtr Attach(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  // Releases what is held and adopts p's reference.
  void attach(T* p) {
    T* old = std::exchange(p_, p);
    if (old) old->Release();
  }
  // Gives up the reference without releasing it; the caller owns it now.
  [[nodiscard]] T* detach() { return std::exchange(p_, nullptr); }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  void swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // For out-parameters: releases what is held and hands the empty slot.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

  // Hands out a new reference (AddRef) through an out-parameter.
  [[nodiscard]] HRESULT copy_to(T** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }

  // QueryInterface into another pointer type; *out is emptied first.
  template <class U>
  [[nodiscard]] HRESULT As(REFIID iid, ComPtr<U>* out) const {
    if (!out) return E_POINTER;
    if (!p_) {
      out->reset();
      return E_POINTER;
    }
    return p_->QueryInterface(iid, out->put_void());
  }

 private:
  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) {
  return a.get() == b.get();
}
template <class T>
bool operator==(const ComPtr<T>& a, std::nullptr_t) {
  return !a;
}

namespace com {

// QueryInterface on any interface pointer; empty when it is null or does not answer iid.
template <class I>
ComPtr<I> Query(IUnknown* from, REFIID iid) {
  ComPtr<I> out;
  if (from) from->QueryInterface(iid, out.put_void());
  return out;
}

}  // namespace com
