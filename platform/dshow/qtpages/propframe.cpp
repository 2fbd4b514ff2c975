#include "qtpages/propframe.h"

#include <com/factory.h>
#include <dshow/comptr.h>

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "qtpages/qt_window.h"

namespace qtpages {

// The site of one page: reports status changes to the frame.
class PageSite final : public IPropertyPageSite {
 public:
  virtual ~PageSite() = default;
  explicit PageSite(PropertyFrame* f) : frame_(f) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
      *ppv = static_cast<IPropertyPageSite*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  STDMETHODIMP OnStatusChange(DWORD) override {
    if (frame_) frame_->UpdateButtons();
    return S_OK;
  }
  STDMETHODIMP GetLocaleID(LCID* id) override {
    if (!id) return E_POINTER;
    *id = 0x0409;
    return S_OK;
  }
  STDMETHODIMP GetPageContainer(IUnknown**) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(MSG*) override { return E_NOTIMPL; }
  PropertyFrame* frame_;

 private:
  ULONG refs_ = 1;
};

struct PropertyFrame::Entry {
  ComPtr<IPropertyPage> page;
  ComPtr<PageSite> site;
  QWidget* tab = nullptr;
  QtWindow* host = nullptr;
  QString title;
  QSize size;
  bool active = false;
};

PropertyFrame::PropertyFrame(const QString& caption, std::vector<IUnknown*> objects, std::vector<CLSID> pages,
                             QWidget* parent)
    : QDialog(parent), objects_(objects.begin(), objects.end()) {
  setWindowTitle(caption);
  tabs_ = new QTabWidget(this);
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QDialogButtonBox::Ok);
  cancel_ = buttons->addButton(QDialogButtonBox::Cancel);
  apply_ = buttons->addButton(QDialogButtonBox::Apply);
  ok_->setDefault(true);  // Enter in a page is OK, as in any property sheet
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addWidget(buttons);
  connect(ok_, &QPushButton::clicked, this, [this] { Ok(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { Cancel(); });
  connect(apply_, &QPushButton::clicked, this, [this] { ApplyAll(); });

  QSize largest(0, 0);
  for (const CLSID& id : pages) {
    ComPtr<IPropertyPage> page;
    if (FAILED(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, page.put_void())) ||
        !page)
      continue;
    auto e = std::make_unique<Entry>();
    e->page = std::move(page);
    e->site = ComPtr<PageSite>::Attach(new PageSite(this));  // born with one reference
    e->page->SetPageSite(e->site.get());
    std::vector<IUnknown*> objs;
    for (const ComPtr<IUnknown>& o : objects_) objs.push_back(o.get());
    e->page->SetObjects(static_cast<ULONG>(objs.size()), objs.empty() ? nullptr : objs.data());
    PROPPAGEINFO info{};
    info.cb = sizeof(info);
    if (SUCCEEDED(e->page->GetPageInfo(&info))) {
      if (info.pszTitle) e->title = QString::fromUtf16(info.pszTitle);
      e->size = QSize(info.size.cx, info.size.cy);
      CoTaskMemFree(info.pszTitle);
      CoTaskMemFree(info.pszDocString);
      CoTaskMemFree(info.pszHelpFile);
    }
    e->tab = new QWidget();
    e->tab->setFont(DialogFont());
    e->tab->setMinimumSize(e->size);
    e->tab->resize(e->size);
    tabs_->addTab(e->tab, e->title);
    largest = largest.expandedTo(e->size);
    pages_.push_back(std::move(e));
  }
  // The pages' windows exist once the tabs have their size; every page is active while the
  // frame is open, as the frame applies every dirty page.
  for (const auto& e : pages_) {
    e->tab->resize(largest.expandedTo(e->size));
    e->host = new QtWindow(e->tab);
    RECT r{0, 0, e->tab->width(), e->tab->height()};
    e->active = SUCCEEDED(e->page->Activate(e->host, &r, TRUE));
    if (e->active) e->page->Show(1);
  }
  // The dialogs are laid out with this display's font, which may be wider than the size the
  // pages announce: every tab takes the largest dialog.
  for (const auto& e : pages_) {
    if (!e->host || e->host->Children().empty()) continue;
    const RECT d = e->host->Children().front()->Rect();
    largest = largest.expandedTo(QSize(d.right - d.left, d.bottom - d.top));
  }
  for (const auto& e : pages_) {
    e->tab->setMinimumSize(largest);
    e->tab->resize(largest);
  }
  UpdateButtons();
}

PropertyFrame::~PropertyFrame() {
  CloseAll();
  pages_.clear();
}

IPropertyPage* PropertyFrame::Page(int i) const { return pages_.at(static_cast<size_t>(i))->page.get(); }
QString PropertyFrame::PageTitle(int i) const { return pages_.at(static_cast<size_t>(i))->title; }
QWidget* PropertyFrame::PageWidget(int i) const { return pages_.at(static_cast<size_t>(i))->tab; }

HWND PropertyFrame::PageDialog(int i) const {
  QtWindow* host = pages_.at(static_cast<size_t>(i))->host;
  return host && !host->Children().empty() ? host->Children().front() : nullptr;
}

QImage PropertyFrame::Grab(int i) {
  tabs_->setCurrentIndex(i);
  QWidget* w = PageWidget(i);
  return w->grab().toImage();
}

void PropertyFrame::UpdateButtons() {
  bool dirty = false;
  for (const auto& e : pages_)
    if (e->page && e->page->IsPageDirty() == S_OK) dirty = true;
  apply_->setEnabled(dirty && !closed_);
}

bool PropertyFrame::ApplyAll() {
  bool ok = true;
  for (const auto& e : pages_) {
    if (!e->page || e->page->IsPageDirty() != S_OK) continue;
    if (FAILED(e->page->Apply())) ok = false;
  }
  UpdateButtons();
  return ok;
}

bool PropertyFrame::Ok() {
  if (!ApplyAll()) return false;  // a refused commit keeps the frame open
  CloseAll();
  accept();
  return true;
}

void PropertyFrame::Cancel() {
  CloseAll();
  QDialog::reject();
}

void PropertyFrame::reject() { Cancel(); }

void PropertyFrame::CloseAll() {
  if (closed_) return;
  closed_ = true;
  for (const auto& e : pages_) {
    if (e->active) e->page->Deactivate();
    e->active = false;
    e->page->SetObjects(0, nullptr);
    e->page->SetPageSite(nullptr);
    e->site->frame_ = nullptr;
    e->site.reset();
    e->page.reset();
    delete e->host;
    e->host = nullptr;
  }
  apply_->setEnabled(false);
}

}  // namespace qtpages

HRESULT OleCreatePropertyFrame(HWND hwndOwner, UINT x, UINT y, LPCOLESTR lpszCaption, ULONG cObjects,
                               IUnknown** ppUnk, ULONG cPages, const CLSID* pPageClsID, LCID, DWORD, void*) {
  if ((cObjects && !ppUnk) || (cPages && !pPageClsID)) return E_POINTER;
  std::vector<IUnknown*> objects(ppUnk, ppUnk + cObjects);
  std::vector<CLSID> pages(pPageClsID, pPageClsID + cPages);
  qtpages::PropertyFrame frame(lpszCaption ? QString::fromUtf16(lpszCaption) : QString(), objects, pages,
                               static_cast<QWidget*>(hwndOwner));
  frame.move(static_cast<int>(x), static_cast<int>(y));
  frame.exec();
  return S_OK;
}
