// The online video source's page: the search box, a page of ten results with thumbnails, paging
// and the status line; a double click opens a result's player page in the browser.
#pragma once

#include <sandrel_ui/device_page.h>

#include <QImage>

class QLineEdit;

namespace sandrel {
class CYouTubeSrcDev;
}

namespace sandrel::ui {

class CExStatic;
class CFlatButton;
class CMediaListCtrl;

// A 64 x 48 picture of the thumbnail at that address; bitmap 342 (with alpha) when the address is
// empty or the picture cannot be fetched or decoded.
QImage DownloadThumbnail(const CString& url, bool* alpha);

class CYouTubeSrcPage : public CDevicePage {
  Q_OBJECT
 public:
  CYouTubeSrcPage(CKestrinDoc* doc, sandrel::CYouTubeSrcDev* device, QWidget* parent = nullptr);
  int GetTemplateId() const override { return 357; }
  bool OnInitDialog() override;
  void SetEraseHandler(CEraseHandler* handler) override;
  void GetCheckedItems(std::vector<int>& items, bool ask) override;
  void ClearSelection() override;

  void OnSearch();
  void OnNext();
  void OnPrevious();
  void OpenInBrowser();
  QLineEdit* SearchEdit() const { return edit_; }
  CMediaListCtrl* List() const { return list_; }
  CExStatic* Status() const { return status_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ShowResults();
  sandrel::CYouTubeSrcDev* device_;
  CExStatic* label_;
  QLineEdit* edit_;
  CFlatButton* search_;
  CMediaListCtrl* list_;
  CFlatButton* previous_;
  CFlatButton* next_;
  CExStatic* status_;
};

}  // namespace sandrel::ui
