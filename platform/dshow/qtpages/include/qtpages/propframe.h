// The property frame: one tab per page of the objects (titles from GetPageInfo), OK, Cancel and
// Apply, and a page site per page. Apply is enabled while a page is dirty; OK applies every
// dirty page and closes only when all succeed; Cancel (and closing the window) deactivates the
// pages and disconnects them from the objects, so that their pending values revert.
#pragma once

#include <dshow/proppage.h>

#include <QDialog>
#include <QImage>
#include <QString>
#include <memory>
#include <vector>

class QPushButton;
class QTabWidget;

namespace qtpages {

class QtWindow;

class PropertyFrame : public QDialog {
 public:
  // Creates the pages by class identifier; pages that cannot be created are left out.
  PropertyFrame(const QString& caption, std::vector<IUnknown*> objects, std::vector<CLSID> pages,
                QWidget* parent = nullptr);
  ~PropertyFrame() override;

  int PageCount() const { return static_cast<int>(pages_.size()); }
  IPropertyPage* Page(int i) const;
  QString PageTitle(int i) const;
  QWidget* PageWidget(int i) const;
  // The page's dialog as the window layer sees it (null for a page without one).
  HWND PageDialog(int i) const;
  QTabWidget* Tabs() const { return tabs_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }
  QPushButton* ApplyButton() const { return apply_; }
  // The page as a person sees it, at its own size.
  QImage Grab(int i);

  // What the buttons do; false when a page refused to apply (the frame stays open).
  bool ApplyAll();
  bool Ok();
  void Cancel();
  // The frame has let go of its pages.
  bool Closed() const { return closed_; }
  // Re-reads every page's dirty state (the sites call it).
  void UpdateButtons();

  void reject() override;

 private:
  struct Entry;
  void CloseAll();

  QTabWidget* tabs_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QPushButton* apply_;
  std::vector<ComPtr<IUnknown>> objects_;
  std::vector<std::unique_ptr<Entry>> pages_;
  bool closed_ = false;
};

}  // namespace qtpages

// The OLE call: shows the frame modally over the objects' pages.
HRESULT OleCreatePropertyFrame(HWND hwndOwner, UINT x, UINT y, LPCOLESTR lpszCaption, ULONG cObjects,
                               IUnknown** ppUnk, ULONG cPages, const CLSID* pPageClsID, LCID lcid,
                               DWORD dwReserved, void* pvReserved);
