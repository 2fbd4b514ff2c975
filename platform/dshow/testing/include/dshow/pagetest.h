// Pages in tests: a page site that records, and a page opened as a property frame opens it on
// the headless window layer.
#pragma once

#include <dshow/streams.h>
#include <dshow/window.h>

namespace dshow_test {

// A page site that remembers the last status.
class RecordingPageSite : public IPropertyPageSite {
 public:
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP OnStatusChange(DWORD flags) override {
    last = flags;
    return S_OK;
  }
  STDMETHODIMP GetLocaleID(LCID*) override { return E_NOTIMPL; }
  STDMETHODIMP GetPageContainer(IUnknown**) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(MSG*) override { return E_NOTIMPL; }
  DWORD last = 0;
};

// A page as a property frame opens it, on the headless window layer: created by class
// identifier, given a site and the object, activated at the given size.
class HeadlessPage {
 public:
  HeadlessPage(IUnknown* object, REFCLSID page, SIZE size = SIZE{420, 300});
  ~HeadlessPage();
  // Deactivates and disconnects (a frame's Cancel).
  void Close();
  IPropertyPage* Page() const { return page_; }
  HWND Dialog() const { return host_.Children().empty() ? nullptr : host_.Children().front(); }
  CWindow* Item(int id) const { return AsWindow(GetDlgItem(Dialog(), id)); }
  CWindow& Host() { return host_; }
  // What CoCreateInstance, SetObjects and Activate answered.
  HRESULT created = E_FAIL, connected = E_FAIL, activated = E_FAIL;
  RecordingPageSite site;

 private:
  CWindow host_;
  IPropertyPage* page_ = nullptr;
};

}  // namespace dshow_test
