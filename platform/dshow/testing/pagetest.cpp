/*
 * Hosts a property page on a headless window: creates it, gives it a site, one object and a host,
 * and undoes those steps in reverse order on closing.
 */
#include <com/factory.h>

#include "pagetest.h"

namespace dshow_test {

HeadlessPage::HeadlessPage(IUnknown* object, REFCLSID page, SIZE size)
    : host_(nullptr, WindowKind::Dialog, 0, u"", RECT{0, 0, size.cx, size.cy}, 0) {
  created = CoCreateInstance(page, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                             reinterpret_cast<void**>(&page_));
  if (FAILED(created) || !page_) return;
  page_->SetPageSite(&site);
  connected = page_->SetObjects(1, &object);
  RECT r{0, 0, size.cx, size.cy};
  activated = page_->Activate(&host_, &r, TRUE);
}

HeadlessPage::~HeadlessPage() { Close(); }

void HeadlessPage::Close() {
  // A caller may close before the destructor does; the null page_ then makes the second call
  // return at once.
  if (!page_) return;
  if (SUCCEEDED(activated)) page_->Deactivate();
  page_->SetObjects(0, nullptr);
  page_->SetPageSite(nullptr);
  page_->Release();
  page_ = nullptr;
}

}  // namespace dshow_test
