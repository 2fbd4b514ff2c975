/*
 * Lets the user put together a slide show: a page with the list of photos and the music file, a
 * dialog for a slide's duration and a preview window. The device owns the data, and the page
 * changes it there and then rebuilds its list with RefreshList. Row numbers therefore equal slide
 * indexes, which adding, editing and removing rely on. The device opens the two dialogs through
 * callbacks that the page's constructor installs.
 */
#include <sandrel_ui/slideshow_page.h>

#include <dshow/comptr.h>
#include <sandrel/slideshow_source.h>
#include <sandrel_ui/controls.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/ui_common.h>

#include <QFileDialog>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace sandrel::ui {

namespace {
constexpr int kDesignW = 320, kDesignH = 420;
constexpr int kEdge = 2;
constexpr LONG kWsChild = 0x40000000;

template <class W>
W* Named(W* widget, int id) {
  widget->setObjectName(IdName(id));
  return widget;
}

// "All supported files (*.bmp;*.jpg)|*.bmp;*.jpg|...||" as the file dialog's filters.
QStringList Filters(const QString& table) {
  // For "Photos (*.bmp;*.jpg)|*.bmp;*.jpg||" the split gives the name, the patterns and two empty
  // parts. The name is cut before its bracket and the patterns are joined with spaces, as Qt
  // expects: "Photos (*.bmp *.jpg)". The empty name at index 2 ends the loop.
  QStringList parts = table.split(QLatin1Char('|'));
  QStringList filters;
  // Parts are taken in pairs; the test on i + 1 ignores a last name that has no patterns after it.
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].isEmpty()) break;
    QString patterns = parts[i + 1];
    filters << parts[i].section(QLatin1Char('('), 0, 0) + QLatin1Char('(') +
                   patterns.replace(QLatin1Char(';'), QLatin1Char(' ')) + QLatin1Char(')');
  }
  return filters;
}

// The chosen file of an open-file dialog run through the dialog runner; empty when cancelled.
QString OpenFile(QWidget* parent, const QString& filter_table) {
  QFileDialog dlg(parent);
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  dlg.setNameFilters(Filters(filter_table));
  // An accepted dialog without a file is treated like a cancelled one, so front() is not called on
  // an empty list.
  if (RunModal(dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
  return dlg.selectedFiles().front();
}

// Takes the later of the two kinds of separator: in "C:\Pics\a.jpg" the last one is at index 7,
// which leaves "a.jpg". A path without a separator is returned whole, and one that ends in a
// separator gives an empty name.
QString FileNameOf(const QString& path) {
  int slash = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
  return slash < 0 ? path : path.mid(slash + 1);
}
}  // namespace

CSlideShowSrcPage::CSlideShowSrcPage(CKestrinDoc* doc, sandrel::CSlideShowSrcDev* device, QWidget* parent)
    : CDevicePage(doc, parent), device_(device) {
  setObjectName(IdName(386));
  resize(kDesignW, kDesignH);
  preview_ = Named(new CFlatButton(this), 1047);
  preview_->SetImage(389);
  preview_->setGeometry(kDesignW - kEdge - 32, 0, 32, 24);
  heading_ = Named(new CExStatic(QStringLiteral("List of Photos in the Slide Show"), this), 1111);
  heading_->setGeometry(0, 2, kDesignW - kEdge - 36, 20);
  list_ = Named(new CMediaListCtrl(this, false), 1107);
  // The 90 pixels below the list hold the button, the label and the music row: the list ends at
  // 420 - 90 = 330 and the button starts at 334.
  list_->setGeometry(0, 28, kDesignW - kEdge, kDesignH - 28 - 90);
  add_ = Named(new QPushButton(QStringLiteral("Add photo..."), this), 1108);
  add_->setGeometry(kDesignW - kEdge - 110, kDesignH - 86, 110, 26);
  audio_label_ = Named(new CExStatic(QStringLiteral("Audio file:"), this), 1109);
  audio_label_->setGeometry(0, kDesignH - 56, kDesignW - kEdge, 20);
  music_ = Named(new QLineEdit(this), 1103);
  music_->setReadOnly(true);
  music_->setGeometry(0, kDesignH - 32, kDesignW - kEdge - 36, 26);
  browse_ = Named(new CFlatButton(this), 1104);
  browse_->SetImage(388);
  browse_->setGeometry(kDesignW - kEdge - 32, kDesignH - 32, 32, 26);
  connect(add_, &QPushButton::clicked, this, &CSlideShowSrcPage::OnAddPhoto);
  connect(browse_, &QAbstractButton::clicked, this, &CSlideShowSrcPage::OnBrowseAudio);
  connect(preview_, &QAbstractButton::clicked, this, [this] { device_->ShowPreview(); });
  connect(list_, &CMediaListCtrl::notify, this, &CSlideShowSrcPage::OnListNotify);
  // Both callbacks block until their dialog is closed, so the device's call returns after the user
  // has finished with it.
  device_->properties_dialog = [this](sandrel::CSlideInfo* slide) {
    CSlidePropertiesDlg dlg(slide, this);
    RunModal(dlg);
  };
  device_->preview_dialog = [this](IGraphBuilder* graph) {
    CSlideShowDlg dlg(graph, this);
    RunModal(dlg);
  };
  OnInitDialog();
}

// The list is the one control tied to both top and bottom, so it takes up a change in height while
// the controls below it move with the bottom edge.
bool CSlideShowSrcPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  AddAnchor(1047, ANCHOR_TOP | ANCHOR_RIGHT);
  AddAnchor(1111, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT);
  AddAnchor(1107, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT | ANCHOR_BOTTOM);
  AddAnchor(1108, ANCHOR_RIGHT | ANCHOR_BOTTOM);
  AddAnchor(1109, ANCHOR_LEFT | ANCHOR_RIGHT | ANCHOR_BOTTOM);
  AddAnchor(1103, ANCHOR_LEFT | ANCHOR_RIGHT | ANCHOR_BOTTOM);
  AddAnchor(1104, ANCHOR_RIGHT | ANCHOR_BOTTOM);
  return true;
}

void CSlideShowSrcPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  heading_->SetEraseHandler(handler);
  audio_label_->SetEraseHandler(handler);
  browse_->SetEraseHandler(handler);
  preview_->SetEraseHandler(handler);
}

// Rebuilds everything from the device, so it must follow each change to the slides or the music.
// Read the selected rows before calling it, because the rows are replaced.
void CSlideShowSrcPage::RefreshList() {
  music_->setText(ToQ(device_->GetMusicPath()));
  list_->DeleteAllItems();
  int row = 0;
  for (const sandrel::CSlideInfo* slide : device_->GetSlides()) {
    const QString path = ToQ(slide->path);
    CString text = Format(FromQ(Str(292)), {FromQ(FileNameOf(path)), static_cast<double>(slide->duration)});
    // A picture on a drive that is not plugged in stays in the show, marked.
    if (const std::string why = sandrel::FileProblem(slide->path); !why.empty())
      text += FromQ(QStringLiteral("\nMissing: ") + QString::fromStdString(why));
    CAlphaBitmap bitmap;
    QImageReader reader(path);
    QImage picture = reader.read();
    // The whole picture squeezed into the thumbnail; one that cannot be read leaves it empty.
    if (!picture.isNull())
      bitmap.Assign(picture.scaled(64, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_RGB888),
                    false);
    // A row is added even without a picture. Leaving it out would shift the rows below it away
    // from their slide indexes.
    list_->InsertBitmapItem(row++, ToQ(text), bitmap.bitmap.isNull() ? nullptr : &bitmap);
  }
}

void CSlideShowSrcPage::OnAddPhoto() {
  const QString path = OpenFile(this, Str(254));
  if (path.isEmpty()) return;
  // The device's slide list takes over this object; RemoveSelectedSlides later deletes it from
  // there.
  auto* slide = new sandrel::CSlideInfo();
  slide->path = FromQ(path);
  slide->duration = 5.0f;
  const QModelIndexList rows = list_->selectionModel()->selectedRows();
  // Finds the topmost selected row, since selectedRows promises no order: rows 4, 2 and 7 give 2.
  // With nothing selected the value stays -1.
  int first = -1;
  for (const QModelIndex& r : rows) first = first < 0 ? r.row() : std::min(first, r.row());
  device_->InsertSlide(first, slide);
  RefreshList();
}

void CSlideShowSrcPage::OnBrowseAudio() {
  const QString path = OpenFile(this, Str(291));
  if (path.isEmpty()) return;
  // GetMusicPath gives a reference, so this assignment changes the device's own path. RefreshList
  // then shows it in the read-only field.
  device_->GetMusicPath() = FromQ(path);
  RefreshList();
}

// Row numbers are copied out before anything is removed. With rows 1 and 3 selected, slide 3 goes
// first and slide 1 keeps its index; the other way round, the old slide 3 would have moved to
// index 2.
void CSlideShowSrcPage::RemoveSelectedSlides() {
  std::vector<int> rows;
  for (const QModelIndex& r : list_->selectionModel()->selectedRows()) rows.push_back(r.row());
  // From the bottom up, so that each removal hits the slide its row showed.
  std::sort(rows.rbegin(), rows.rend());
  auto& slides = device_->GetSlides();
  for (int r : rows) {
    if (r < 0 || r >= static_cast<int>(slides.size())) continue;
    // Erasing removes just the pointer from the vector, so the slide itself has to be deleted
    // first.
    delete slides[static_cast<size_t>(r)];
    slides.erase(slides.begin() + r);
  }
  RefreshList();
}

void CSlideShowSrcPage::OnListNotify(int code) {
  if (code == MLN_ITEM_OPENED) {
    const QModelIndexList rows = list_->selectionModel()->selectedRows();
    int first = -1;
    for (const QModelIndex& r : rows) first = first < 0 ? r.row() : std::min(first, r.row());
    device_->EditSlideProperties(first);
    // The dialog writes the new duration into the slide and not into the list, so the row text has
    // to be built again.
    RefreshList();
  } else if (code == MLN_DELETE_REQUEST) {
    RemoveSelectedSlides();
  }
}

// ---- slide properties ----

CSlidePropertiesDlg::CSlidePropertiesDlg(sandrel::CSlideInfo* slide, QWidget* parent)
    : QDialog(parent), slide_(slide) {
  setObjectName(IdName(392));
  setWindowTitle(QStringLiteral("Slide Properties"));
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  row->addWidget(new QLabel(QStringLiteral("Duration:"), this));
  edit_ = Named(new QLineEdit(this), 1112);
  row->addWidget(edit_);
  spin_ = Named(new QSpinBox(this), 1113);
  // The range limits the spin box alone. OnOK reads the edit field, where other numbers can be
  // typed.
  spin_->setRange(1, 100);
  spin_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  spin_->setFixedWidth(20);
  row->addWidget(spin_);
  row->addWidget(new QLabel(QStringLiteral("seconds"), this));
  layout->addLayout(row);
  auto* buttons = new QHBoxLayout();
  auto* ok = Named(new QPushButton(QStringLiteral("OK"), this), 1);
  auto* cancel = Named(new QPushButton(QStringLiteral("Cancel"), this), 2);
  ok->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  // The up-down control writes its position into the edit, as its buddy.
  connect(spin_, &QSpinBox::valueChanged, this, [this](int v) { edit_->setText(QString::number(v)); });
  spin_->setValue(static_cast<int>(slide_->duration));
  // Setting the spin box does not always fill the edit: at a duration of 1 its value does not
  // change and no signal comes, and at 150 it stops at 100. Writing the text here shows the
  // slide's own whole seconds, so 7.5 appears as 7.
  edit_->setText(QString::number(static_cast<int>(slide_->duration)));
  connect(ok, &QPushButton::clicked, this, &CSlidePropertiesDlg::OnOK);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Text that does not start with a number reads as 0 and is raised to 1, while "12abc" gives 12.
// The slide is written here alone, so Cancel leaves it unchanged.
void CSlidePropertiesDlg::OnOK() {
  int seconds = std::atoi(edit_->text().toUtf8().constData());
  if (seconds < 1) seconds = 1;
  slide_->duration = static_cast<float>(seconds);
  accept();
}

// ---- preview ----

CSlideShowDlg::CSlideShowDlg(IGraphBuilder* graph, QWidget* parent) : QDialog(parent), graph_(graph) {
  setObjectName(IdName(391));
  setWindowTitle(QStringLiteral("Slide Show Preview"));
  resize(400, 340);
  auto* layout = new QVBoxLayout(this);
  area_ = Named(new QLabel(this), 1082);
  area_->setMinimumSize(360, 288);
  layout->addWidget(area_, 1);
  auto* stop = Named(new QPushButton(QStringLiteral("Stop"), this), 1110);
  layout->addWidget(stop, 0, Qt::AlignHCenter);
  connect(stop, &QPushButton::clicked, this, &QDialog::accept);
}

// Stopping the graph here covers both the Stop button and closing the window by other means, as
// the button merely ends the dialog.
CSlideShowDlg::~CSlideShowDlg() {
  if (!graph_) return;
  ComPtr<IMediaControl> control;
  if (SUCCEEDED(graph_->QueryInterface(IID_IMediaControl, control.put_void()))) control->Stop();
}

// Playback waits for the first show because the layout has then given the video area its place.
// The flag keeps a later show event from starting it again.
void CSlideShowDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (started_ || !graph_) return;
  started_ = true;
  const QRect r = area_->geometry();
  ComPtr<IVideoWindow> window;
  if (SUCCEEDED(graph_->QueryInterface(IID_IVideoWindow, window.put_void()))) {
    // The dialog becomes the owner and not the label. The label's geometry is relative to the
    // dialog, so its numbers can be used unchanged below.
    window->put_Owner(reinterpret_cast<OAHWND>(static_cast<QWidget*>(this)));
    window->put_WindowStyle(kWsChild);
    window->put_Left(r.left());
    window->put_Top(r.top());
    window->put_Width(r.width());
    window->put_Height(r.height());
  }
  // Runs after the window has been placed, so that the video starts inside the dialog. The graph
  // is started even if it offers no video window.
  ComPtr<IMediaControl> control;
  if (SUCCEEDED(graph_->QueryInterface(IID_IMediaControl, control.put_void()))) control->Run();
}

}  // namespace sandrel::ui
