/*
 * Shows the titles of a DVD and lets the user set up each one. The page fills its drive box and
 * title list from the device, and reads the disc again when another drive is chosen or a device
 * comes or goes. Opening a title starts a dialog that writes audio stream, subtitles and trim
 * straight into the device's title object. Its preview is a DirectShow filter graph, built anew
 * when a stream changes; position_ remembers the place shown while the graph is not running. The
 * slider counts in thousandths of the duration.
 */
#include <sandrel_ui/dvd_pages.h>

#include <sandrel/kestrin_doc.h>
#include <sandrel_ui/controls.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/ui_common.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionSlider>
#include <QTimerEvent>

#include <algorithm>

namespace sandrel::ui {

namespace {

template <class W>
W* Named(W* widget, int id) {
  widget->setObjectName(IdName(id));
  return widget;
}

constexpr int kDesignW = 320, kDesignH = 420;
constexpr int kEdge = 2;

}  // namespace

// ---- slider ----

CSliderCtrl::CSliderCtrl(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

// Takes slider values, not times. An end below the start is accepted and makes paintEvent draw no
// selection.
void CSliderCtrl::SetSelection(int start, int end) {
  sel_start_ = start;
  sel_end_ = end;
  update();
}

void CSliderCtrl::paintEvent(QPaintEvent* event) {
  QSlider::paintEvent(event);
  // The second test also keeps x_of from dividing by zero when the range is empty.
  if (sel_end_ < sel_start_ || maximum() <= minimum()) return;
  QStyleOptionSlider option;
  initStyleOption(&option);
  const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
  // Maps a slider value to a pixel: with a range of 0 to 1000 and a groove 400 wide, 250 lies 250
  // * 400 / 1000 = 100 pixels from its left end. The product is formed in 64 bits so that large
  // ranges cannot overflow.
  auto x_of = [&](int v) {
    return groove.left() +
           static_cast<int>(static_cast<long long>(v - minimum()) * groove.width() / (maximum() - minimum()));
  };
  // The corners of a QRect are inclusive, so the bar is three pixels high, and a selection with
  // equal start and end still shows as a mark one pixel wide.
  QPainter painter(this);
  painter.fillRect(
      QRect(QPoint(x_of(sel_start_), groove.bottom() + 2), QPoint(x_of(sel_end_), groove.bottom() + 4)),
      palette().highlight());
}

// ---- page ----

CVideoDVDSrcPage::CVideoDVDSrcPage(CKestrinDoc* doc, sandrel::CVideoDVDSrcDev* device, QWidget* parent)
    : CDevicePage(doc, parent), device_(device) {
  setObjectName(IdName(107));
  resize(kDesignW, kDesignH);
  drive_label_ = Named(new CExStatic(QStringLiteral("DVD drive:"), this), 1027);
  drive_label_->setGeometry(0, 0, 200, 20);
  drives_ = Named(new QComboBox(this), 1026);
  drives_->setGeometry(0, 24, kDesignW - kEdge, 26);
  list_label_ = Named(new CExStatic(QStringLiteral("Title Sets Available on DVD"), this), 1009);
  list_label_->setGeometry(0, 58, kDesignW - kEdge, 20);
  list_ = Named(new CMediaListCtrl(this, true), 1006);
  list_->setGeometry(0, 82, kDesignW - kEdge, kDesignH - 82 - kEdge);
  // The activated signal does not follow setCurrentIndex, so FillDrives can restore the selection
  // without causing another read of the disc.
  connect(drives_, &QComboBox::activated, this, &CVideoDVDSrcPage::OnDriveChanged);
  connect(list_, &CMediaListCtrl::notify, this, &CVideoDVDSrcPage::OnListNotify);
  OnInitDialog();
}

bool CVideoDVDSrcPage::OnInitDialog() {
  CDevicePage::OnInitDialog();
  AddAnchor(1027, ANCHOR_LEFT | ANCHOR_TOP);
  AddAnchor(1026, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT);
  AddAnchor(1009, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT);
  // Tied to all four edges, the list takes up the growth in height; the controls above it keep
  // theirs.
  AddAnchor(1006, ANCHOR_LEFT | ANCHOR_TOP | ANCHOR_RIGHT | ANCHOR_BOTTOM);
  return true;
}

void CVideoDVDSrcPage::SetEraseHandler(CEraseHandler* handler) {
  CDevicePage::SetEraseHandler(handler);
  drive_label_->SetEraseHandler(handler);
  list_label_->SetEraseHandler(handler);
}

// The order matters: FillTitles only shows what ReadDisc has left in the device.
void CVideoDVDSrcPage::OnFirstShow() {
  FillDrives();
  device_->ReadDisc();
  FillTitles();
}

// Both hints repeat the whole first fill, because drives as well as titles may have changed. Other
// hints are ignored.
void CVideoDVDSrcPage::OnUpdate(LPARAM hint, void*) {
  if (hint != HINT_DEVICE_ARRIVAL && hint != HINT_DEVICE_REMOVAL) return;
  OnFirstShow();
}

void CVideoDVDSrcPage::FillDrives() {
  // The selection is kept by position and must be read before clear() drops it. On the first fill
  // it is -1 and becomes 0. If the third of three drives was selected and one goes, index 2 is
  // past the end and the first entry is taken.
  int selected = drives_->currentIndex();
  drives_->clear();
  device_->EnumerateDrives();
  for (const CString& entry : device_->GetDriveList()) drives_->addItem(ToQ(entry));
  if (selected < 0 || selected >= drives_->count()) selected = 0;
  drives_->setCurrentIndex(selected);
}

void CVideoDVDSrcPage::FillTitles() {
  QList<int> checked;
  // The checked rows are noted before the list is emptied and set again by row number at the end.
  list_->GetCheckedItems(checked, false);
  list_->DeleteAllItems();
  CAlphaBitmap bitmap;
  LoadBitmap(bitmap, 342);
  const auto& titles = device_->GetTitles();
  for (size_t n = 0; n < titles.size(); ++n) {
    const sandrel::CTitleInfo& t = *titles[n];
    // A title may have no title set; the texts for no audio and no subtitles then stand in for the
    // stream names.
    const sandrel::CTitleSetInfo* set = t.title_set;
    // The number shown starts at 1, and the duration is split by 60: the title at index 2 with a
    // duration of 5405 is listed as 3, with 90 and 5.
    const CString text = Format(
        LoadString(IDS_TITLE_ITEM),
        {static_cast<long long>(n) + 1, static_cast<long long>(t.duration / 60),
         static_cast<long long>(t.duration % 60), set ? set->GetAudioName(t.audio) : LoadString(IDS_NO_AUDIO),
         set ? set->GetSubtitleName(t.subtitles) : LoadString(IDS_NO_SUBTITLES)});
    list_->InsertBitmapItem(static_cast<int>(n), ToQ(text), &bitmap);
  }
  // Rows beyond the new end are dropped: with rows 1 and 6 checked before and four titles now,
  // only row 1 is checked again.
  for (int row : checked)
    if (row < list_->GetItemCount()) list_->SetCheck(row, true);
}

void CVideoDVDSrcPage::OnDriveChanged(int index) {
  // The device must know the new drive before ReadDisc, which would otherwise read the one
  // selected earlier.
  device_->SetSelectedIndex(index);
  device_->ReadDisc();
  FillTitles();
}

// Replaces the contents of items rather than adding to them. The ask flag goes to the list
// unchanged.
void CVideoDVDSrcPage::GetCheckedItems(std::vector<int>& items, bool ask) {
  QList<int> rows;
  list_->GetCheckedItems(rows, ask);
  items.assign(rows.begin(), rows.end());
}

void CVideoDVDSrcPage::UncheckAll() { list_->UncheckAll(); }

void CVideoDVDSrcPage::OnListNotify(int code) {
  if (code == MLN_ITEM_OPENED) return ShowTitleProperties();
  if (code != MLN_CONTEXT_MENU) return;
  QMenu menu(this);
  QAction* properties = menu.addAction(QStringLiteral("Show &Properties..."));
  menu.setDefaultAction(properties);
  // exec returns null when the menu is dismissed, so nothing opens in that case.
  if (menu.exec(QCursor::pos()) == properties) ShowTitleProperties();
}

void CVideoDVDSrcPage::ShowTitleProperties() {
  const QModelIndexList rows =
      list_->selectionModel() ? list_->selectionModel()->selectedRows() : QModelIndexList();
  const int n = rows.isEmpty() ? -1 : rows.first().row();
  // Covers both an empty selection, turned into -1 above, and a row for which the device has no
  // title.
  if (n < 0 || n >= static_cast<int>(device_->GetTitles().size())) return;
  // The dialog gets a plain pointer to the device's own title, not a copy, so its changes need no
  // copying back.
  CTitlePropertiesDlg dlg(device_, device_->GetTitles()[static_cast<size_t>(n)].get(), this);
  // The rows contain the names of the chosen streams, so they are written again once the dialog is
  // accepted.
  if (RunModal(dlg) == QDialog::Accepted) FillTitles();
}

// ---- title properties ----

CTitlePropertiesDlg::CTitlePropertiesDlg(sandrel::CVideoDVDSrcDev* device, sandrel::CTitleInfo* title,
                                         QWidget* parent)
    : CBaseDialog(parent), device_(device), title_(title) {
  setObjectName(IdName(355));
  setWindowTitle(QStringLiteral("DVD Title Properties"));
  resize(420, 420);
  auto* audio_label = new QLabel(QStringLiteral("Audio stream:"), this);
  audio_label->setGeometry(10, 10, 120, 22);
  audio_ = Named(new QComboBox(this), 1041);
  audio_->setGeometry(130, 10, 280, 24);
  auto* sub_label = new QLabel(QStringLiteral("Subtitles:"), this);
  sub_label->setGeometry(10, 40, 120, 22);
  subtitles_ = Named(new QComboBox(this), 1042);
  subtitles_->setGeometry(130, 40, 280, 24);
  auto* preview_label = new QLabel(QStringLiteral("Video Preview"), this);
  preview_label->setGeometry(10, 72, 200, 20);
  // Only marks the place of the picture. OnInitDialog hides it, and BuildPreview lays the video
  // window over its geometry.
  video_ = Named(new QWidget(this), 1046);
  video_->setGeometry(10, 94, 400, 225);
  slider_ = Named(new CSliderCtrl(this), 1043);
  slider_->setGeometry(10, 324, 400, 26);
  set_start_ = Named(new QPushButton(QStringLiteral("Set start frame"), this), 1044);
  set_start_->setGeometry(10, 356, 120, 26);
  set_stop_ = Named(new QPushButton(QStringLiteral("Set stop frame"), this), 1045);
  set_stop_->setGeometry(136, 356, 120, 26);
  play_ = Named(new QPushButton(Str(241), this), 1047);
  play_->setGeometry(262, 356, 70, 26);
  ok_ = Named(new QPushButton(QStringLiteral("OK"), this), 1);
  ok_->setGeometry(340, 388, 70, 26);
  connect(audio_, &QComboBox::activated, this, &CTitlePropertiesDlg::OnAudioChanged);
  connect(subtitles_, &QComboBox::activated, this, &CTitlePropertiesDlg::OnSubtitlesChanged);
  connect(slider_, &QSlider::sliderMoved, this, &CTitlePropertiesDlg::OnSliderMoved);
  connect(set_start_, &QPushButton::clicked, this, &CTitlePropertiesDlg::OnSetStart);
  connect(set_stop_, &QPushButton::clicked, this, &CTitlePropertiesDlg::OnSetStop);
  connect(play_, &QPushButton::clicked, this, &CTitlePropertiesDlg::OnPlay);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  ReplaceAppNameInTexts();
  // Runs before the dialog is shown, so a failed preview cannot close it yet; BuildPreview leaves
  // end_at_once_ for showEvent to act on.
  OnInitDialog();
}

// The graph is released while the window that owns its video window still exists.
CTitlePropertiesDlg::~CTitlePropertiesDlg() {
  if (timer_) killTimer(timer_);
  ReleasePreview();
}

void CTitlePropertiesDlg::OnInitDialog() {
  // Lives to the end of the method and so covers the building of the preview as well.
  CWaitCursor wait(device_->GetDocument()->Ui());
  const sandrel::CTitleSetInfo* set = title_->title_set;
  const size_t audio_count = set ? set->audio_names.size() : 0;
  for (size_t i = 0; i < audio_count; ++i) audio_->addItem(ToQ(set->audio_names[i]));
  audio_->setCurrentIndex(title_->audio);
  // Every subtitle stream of the set, then "No subtitles"; position i stands for stream i.
  const size_t subtitle_count = set ? set->subtitle_names.size() : 0;
  for (size_t i = 0; i < subtitle_count; ++i) subtitles_->addItem(ToQ(set->subtitle_names[i]));
  subtitles_->addItem(ToQ(LoadString(IDS_NO_SUBTITLES)));
  // Anything outside the set's streams selects the last entry: with three streams, -1 gives
  // position 3, "No subtitles".
  subtitles_->setCurrentIndex(title_->subtitles >= 0 && title_->subtitles < static_cast<int>(subtitle_count)
                                  ? title_->subtitles
                                  : static_cast<int>(subtitle_count));
  slider_->setRange(0, 1000);
  video_->hide();
  // Must come before the trim is drawn, since Duration() asks the graph for the length.
  BuildPreview();
  // -1 stands for a time that is not set; the selection is drawn only when both ends are. A start
  // at 600 in a duration of 2400 is drawn at 600 * 1000 / 2400 = 250.
  if (title_->start_time != -1 && title_->stop_time != -1) {
    const LONGLONG d = Duration();
    slider_->SetSelection(static_cast<int>(title_->start_time * 1000 / d),
                          static_cast<int>(title_->stop_time * 1000 / d));
  }
}

void CTitlePropertiesDlg::showEvent(QShowEvent* event) {
  CBaseDialog::showEvent(event);
  // Queued rather than called directly, so that the dialog closes from the event loop and not in
  // the middle of being shown.
  if (end_at_once_) QMetaObject::invokeMethod(this, &QDialog::accept, Qt::QueuedConnection);
}

// Does nothing without a graph, so it may be called repeatedly. The graph is stopped first; then
// the video window is hidden and its owner cleared, which DirectShow requires before the graph
// goes, since messages could otherwise still be sent to the owner.
void CTitlePropertiesDlg::ReleasePreview() {
  if (!graph_) return;
  ComPtr<IMediaControl> control;
  if (SUCCEEDED(graph_.As(IID_IMediaControl, &control)) && control) control->Stop();
  ComPtr<IVideoWindow> window;
  if (SUCCEEDED(graph_.As(IID_IVideoWindow, &window)) && window) {
    window->put_Visible(0);
    window->put_Owner(0);
  }
  graph_.reset();
}

void CTitlePropertiesDlg::BuildPreview() {
  ReleasePreview();
  ++builds_;
  position_ = 0;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IPin> video, audio;
  HRESULT hr =
      CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void());
  // Runs only when the graph was created, so hr holds the first failure of the two steps.
  if (SUCCEEDED(hr)) hr = device_->BuildDvdGraph(graph.get(), *title_, video.put(), audio.put(), nullptr);
  if (FAILED(hr)) {
    // graph_ stays empty after a failure, and the methods that use it test for that. A visible
    // dialog is closed from here; one not shown yet is closed by showEvent.
    end_at_once_ = true;
    if (isVisible()) QMetaObject::invokeMethod(this, &QDialog::accept, Qt::QueuedConnection);
    return;
  }
  graph_ = graph;
  graph_->Render(video.get());
  graph_->Render(audio.get());
  ComPtr<IVideoWindow> window;
  if (SUCCEEDED(graph_.As(IID_IVideoWindow, &window)) && window) {
    // The owner is the dialog and not video_, so the geometry of video_, which is relative to the
    // dialog, can be used as it is.
    window->put_Owner(reinterpret_cast<OAHWND>(static_cast<QWidget*>(this)));
    window->put_WindowStyle(0x46000000);
    const QRect r = video_->geometry();
    window->SetWindowPosition(r.x(), r.y(), r.width(), r.height());
    window->put_Visible(-1);
  }
  // Started once and kept when the preview is rebuilt; OnTimer does nothing while the graph is not
  // running.
  if (!timer_) timer_ = startTimer(100);
  // The first picture of the title, or of its trim when one is set, shows before Play.
  ShowPictureAt(title_->start_time > 0 && title_->stop_time != -1 ? title_->start_time : 0);
  play_->setText(Str(241));
}

// Leaves the graph paused, which IsRunning counts as not running, so CurrentPosition goes on
// answering with the position stored here.
void CTitlePropertiesDlg::ShowPictureAt(LONGLONG at) {
  ComPtr<IMediaControl> control;
  if (!graph_ || FAILED(graph_.As(IID_IMediaControl, &control)) || !control) return;
  position_ = at;
  LONGLONG stop = Duration();
  ComPtr<IMediaSeeking> seeking;
  if (SUCCEEDED(graph_.As(IID_IMediaSeeking, &seeking)) && seeking)
    seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning);
  // Paused, the video renderer draws the picture at the position and holds it; a stopped graph
  // would drop it before it is drawn and leave the window black until Play.
  control->Pause();
}

// Never returns less than 1, even without a graph or with an unknown length, because callers
// divide by the result.
LONGLONG CTitlePropertiesDlg::Duration() {
  LONGLONG d = 0;
  ComPtr<IMediaSeeking> seeking;
  if (graph_ && SUCCEEDED(graph_.As(IID_IMediaSeeking, &seeking)) && seeking) seeking->GetDuration(&d);
  return d <= 0 ? 1 : d;
}

LONGLONG CTitlePropertiesDlg::CurrentPosition() {
  // A stopped graph starts again where its sources stand and reports 0: the position shown is the
  // last one sought or played to.
  if (!IsRunning()) return position_;
  ComPtr<IMediaSeeking> seeking;
  // Writes into position_ itself, so the last place played to remains known after the graph stops.
  if (graph_ && SUCCEEDED(graph_.As(IID_IMediaSeeking, &seeking)) && seeking)
    seeking->GetCurrentPosition(&position_);
  return position_;
}

// The timeout of 0 asks for the state without waiting for a change still under way. Paused counts
// as not running.
bool CTitlePropertiesDlg::IsRunning() {
  ComPtr<IMediaControl> control;
  OAFilterState state = State_Stopped;
  if (!graph_ || FAILED(graph_.As(IID_IMediaControl, &control)) || !control) return false;
  control->GetState(0, &state);
  return state == State_Running;
}

void CTitlePropertiesDlg::OnAudioChanged(int index) {
  // Choosing the same stream again must not rebuild the graph, which would throw the preview back
  // to its start.
  if (index == title_->audio) return;
  title_->audio = index;
  BuildPreview();
}

void CTitlePropertiesDlg::OnSubtitlesChanged(int index) {
  // The entry after the set's streams, "No subtitles", leaves the title without them.
  const int streams = title_->title_set ? static_cast<int>(title_->title_set->subtitle_names.size()) : 0;
  // With three streams, index 1 is stream 1, while index 3 is the entry after them and gives -1.
  const int stream = index < streams ? index : -1;
  if (stream == title_->subtitles) return;
  title_->subtitles = stream;
  BuildPreview();
}

void CTitlePropertiesDlg::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timer_) OnTimer();
}

void CTitlePropertiesDlg::OnTimer() {
  if (!IsRunning()) return;
  // A position of 300 in a duration of 1200 puts the slider at 250. As long as the slider is not
  // being dragged, setValue sends no sliderMoved, so playback does not seek itself.
  slider_->setValue(static_cast<int>(CurrentPosition() * 1000 / Duration()));
}

void CTitlePropertiesDlg::OnSliderMoved(int position) {
  if (!graph_) return;
  // The reverse of the step in OnTimer: slider 250 in a duration of 1200 gives 300.
  LONGLONG at = static_cast<LONGLONG>(position) * Duration() / 1000;
  // When not playing, the new place is shown as a held picture; a running graph is only sought
  // below and plays on.
  if (!IsRunning()) return ShowPictureAt(at);
  position_ = at;
  LONGLONG stop = Duration();
  ComPtr<IMediaSeeking> seeking;
  if (SUCCEEDED(graph_.As(IID_IMediaSeeking, &seeking)) && seeking)
    seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning);
}

void CTitlePropertiesDlg::OnSetStart() {
  title_->start_time = CurrentPosition();
  const int at = static_cast<int>(title_->start_time * 1000 / Duration());
  // The end moves along when the start passes it: with the end at 200, a new start at 400 puts
  // both at 400. Otherwise the selection would be inverted and not drawn.
  slider_->SetSelection(at, std::max(slider_->GetSelEnd(), at));
}

void CTitlePropertiesDlg::OnSetStop() {
  title_->stop_time = CurrentPosition();
  const int at = static_cast<int>(title_->stop_time * 1000 / Duration());
  // The counterpart for the stop: with the start at 400, a new stop at 200 puts both at 200.
  slider_->SetSelection(std::min(slider_->GetSelStart(), at), at);
}

void CTitlePropertiesDlg::OnPlay() {
  ComPtr<IMediaControl> control;
  if (!graph_ || FAILED(graph_.As(IID_IMediaControl, &control)) || !control) return;
  if (IsRunning()) {
    play_->setText(Str(241));
    // Called for its effect on position_, which it brings up to date. It must come before Stop,
    // after which the graph no longer reports the place reached.
    CurrentPosition();
    control->Stop();
    return;
  }
  play_->setText(Str(238));
  // From the position shown: a stopped graph would count from 0 again.
  LONGLONG at = position_, stop = Duration();
  ComPtr<IMediaSeeking> seeking;
  if (SUCCEEDED(graph_.As(IID_IMediaSeeking, &seeking)) && seeking)
    seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning);
  control->Run();
}

}  // namespace sandrel::ui
