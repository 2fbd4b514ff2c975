#include <sandrel_ui/youtube_page.h>

#include <sandrel/youtube_source.h>
#include <sandrel_ui/controls.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/ui_common.h>
#include <win32/strings.h>

#include <QKeyEvent>
#include <QLineEdit>

#include <utility>

namespace sandrel::ui {

namespace {
constexpr int kDesignW = 320, kDesignH = 420;
constexpr int kEdge = 2;

template <class W>
W* Named(W* widget, int id) {
  widget->setObjectName(IdName(id));
  return widget;
}
}  // namespace

QImage DownloadThumbnail(const CString& url, bool* alpha) {
  std::string body;
  QImage picture;
  if (!url.empty() && HttpGet(win32::utf16_to_utf8(url), "Sandrel", &body))
    picture = QImage::fromData(reinterpret_cast<const uchar*>(body.data()), static_cast<int>(body.size()));
  if (picture.isNull()) {
    // The placeholder also stands in for a thumbnail that is missing or not a picture.
    CAlphaBitmap placeholder;
    LoadBitmap(placeholder, 342);
    *alpha = true;
    return placeholder.bitmap;
  }
  *alpha = false;
  return picture.scaled(64, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_RGB888);
}

CYouTubeSrcPage::CYouTubeSrcPage(CKestrinDoc* doc, sandrel::CYouTubeSrcDev* device, QWidget* parent)
    : CDevicePage(doc, parent), device_(device) {
  setObjectName(IdName(357));
  resize(kDesignW, kDesignH);
  label_ = Named(new CExStatic(QStringLiteral("Search:"), this), 1047);
  label_->setGeometry(0, 4, 50, 20);
  edit_ = Named(new QLineEdit(this), 1048);
  edit_->setGeometry(52, 0, kDesignW - kEdge - 52 - 36, 26);
  search_ = Named(new CFlatButton(this), 1049);
  search_->SetImage(374);
  search_->setGeometry(kDesignW - kEdge - 32, 0, 32, 26);
  list_ = Named(new CMediaListCtrl(this, true), 1044);
  list_->setGeometry(0, 32, kDesignW - kEdge, kDesignH - 32 - 40);
  previous_ = Named(new CFlatButton(this), 1051);
  previous_->SetImage(333);
  // The paging buttons as large as their 32-pixel arrows.
  previous_->setGeometry(0, kDesignH - 36, 34, 34);
  next_ = Named(new CFlatButton(this), 1050);
  next_->SetImage(332);
  next_->setGeometry(36, kDesignH - 36, 34, 34);
  status_ = Named(new CExStatic(QStringLiteral("No results"), this), 1052);
  status_->setGeometry(74, kDesignH - 30, kDesignW - kEdge - 74, 22);
  connect(search_, &QAbstractButton::clicked, this, &CYouTubeSrcPage::OnSearch);
  // Return in the search box reaches the page's key handler, which searches: the box's own
  // returnPressed would send the same search a second time.
  connect(previous_, &QAbstractButton::clicked, this, &CYouTubeSrcPage::OnPrevious);
  connect(next_, &QAbstractButton::clicked, this, &CYouTubeSrcPage::OnNext);
  connect(list_, &CMediaListCtrl::notify, this, [this](int code) {
    if (code == MLN_ITEM_OPENED) OpenInBrowser();
  });
  OnInitDialog();
}

bool CYouTubeSrcPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  AddAnchor(1047, ANCHOR_LEFT | ANCHOR_TOP);
  AddAnchor(1048, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT);
  AddAnchor(1049, ANCHOR_TOP | ANCHOR_RIGHT);
  AddAnchor(1044, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT | ANCHOR_BOTTOM);
  AddAnchor(1050, ANCHOR_LEFT | ANCHOR_BOTTOM);
  AddAnchor(1051, ANCHOR_LEFT | ANCHOR_BOTTOM);
  AddAnchor(1052, ANCHOR_LEFT | ANCHOR_RIGHT | ANCHOR_BOTTOM);
  return true;
}

void CYouTubeSrcPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  label_->SetEraseHandler(handler);
  search_->SetEraseHandler(handler);
  previous_->SetEraseHandler(handler);
  next_->SetEraseHandler(handler);
  status_->SetEraseHandler(handler);
}

void CYouTubeSrcPage::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    OnSearch();
    return;
  }
  CDevicePage::keyPressEvent(event);
}

void CYouTubeSrcPage::GetCheckedItems(std::vector<int>& items, bool ask) {
  QList<int> rows;
  list_->GetCheckedItems(rows, ask);
  items.insert(items.end(), rows.begin(), rows.end());
}

void CYouTubeSrcPage::ClearSelection() { list_->UncheckAll(); }

void CYouTubeSrcPage::OnSearch() {
  device_->GetResultsPage()->Search(FromQ(edit_->text()));
  ShowResults();
}

void CYouTubeSrcPage::OnNext() {
  device_->GetResultsPage()->Next(FromQ(edit_->text()));
  ShowResults();
}

void CYouTubeSrcPage::OnPrevious() {
  device_->GetResultsPage()->Previous(FromQ(edit_->text()));
  ShowResults();
}

void CYouTubeSrcPage::ShowResults() {
  list_->DeleteAllItems();
  int n = 0;
  for (CVideoSearchResult* r : device_->GetResultsPage()->Results()) {
    CAlphaBitmap bitmap;
    bool alpha = false;
    QImage picture = DownloadThumbnail(r->GetThumbnailUrl(), &alpha);
    bitmap.Assign(std::move(picture), alpha);
    list_->InsertBitmapItem(n++, ToQ(r->GetTitle() + u"\n" + r->GetDescription()), &bitmap);
  }
  status_->setText(ToQ(device_->GetResultsPage()->StatusText()));
  status_->update();
}

void CYouTubeSrcPage::OpenInBrowser() {
  const int row = list_->currentIndex().row();
  const auto& results = device_->GetResultsPage()->Results();
  if (row < 0 || row >= static_cast<int>(results.size())) return;
  Launcher().OpenUrl(ToQ(results[static_cast<size_t>(row)]->GetPlayerUrl()));
}

}  // namespace sandrel::ui
