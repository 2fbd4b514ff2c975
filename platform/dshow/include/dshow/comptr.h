// A small owning interface pointer for code that uses the media framework's interfaces.
#pragma once

#include <dshow/com_base.h>

#include <utility>

template <class T>
class DsPtr {
 public:
  DsPtr() = default;
  DsPtr(T* p) : p_(p) {  // takes a new reference
    if (p_) p_->AddRef();
  }
  DsPtr(const DsPtr& o) : DsPtr(o.p_) {}
  DsPtr(DsPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~DsPtr() { reset(); }
  DsPtr& operator=(DsPtr o) {
    std::swap(p_, o.p_);
    return *this;
  }
  // Adopts a pointer that already carries a reference.
  static DsPtr Attach(T* p) {
    DsPtr r;
    r.p_ = p;
    return r;
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held and hands the slot.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  // QueryInterface into another pointer type.
  template <class U>
  HRESULT As(REFIID iid, DsPtr<U>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid, out->put_void());
  }

 private:
  T* p_ = nullptr;
};
