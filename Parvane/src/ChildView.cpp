/*
 * Shows a paged list of the movies in a folder and plays a chosen one through a DirectShow filter
 * graph, with a transport bar below the picture. graph_ switches between the two: while it is null
 * the list reacts to the mouse, while it is set the widget paints black beneath the video window.
 * A click runs a button's command, which pages the list or starts playback. From then on a 50 ms
 * timer reads graph events and state, shows and hides the bar, updates progress and ends playback
 * through OnStop, which releases the graph.
 */
#include "ChildView.h"

#include <dshow/result_reason.h>

#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "Resource.h"

namespace {

// Window styles given to the video window (the values the platform's IVideoWindow takes).
constexpr LONG kWsChild = 0x40000000;
constexpr LONG kWsClipSiblings = 0x04000000;
constexpr LONG kWsClipChildren = 0x02000000;

// PlaceVideoWindow takes this off the video's height while the bar shows, so the two do not
// overlap.
constexpr int kTransportHeight = 64;
constexpr qint64 kBarShownMs = 2000;
// The timer asks the graph's state without waiting longer than this.
constexpr LONG kStateTimeoutMs = 10;

}  // namespace

CChildView::CChildView(const QString& movie_folder, bool file_given, QWidget* parent)
    : QWidget(parent), folder_(movie_folder), file_given_(file_given) {
  ticks_.start();
  // Qt then does not clear the widget first, so paintEvent has to cover the whole area itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  ScanMovieFolder();
  row_font_ = QFont(QStringLiteral("Arial"), 20);
  title_font_ = QFont(QStringLiteral("Arial"), 20, QFont::Bold);
  transport_ = new CTransportWnd(this);
  transport_->SetCallback(this);
  transport_->hide();
  // Starting from the current position keeps the bar hidden until the mouse really moves.
  last_cursor_ = QCursor::pos();
  timer_.setInterval(50);
  connect(&timer_, &QTimer::timeout, this, &CChildView::OnTimer);
  timer_.start();
}

// Stops the graph before releasing it, as OnStop does, but without emitting closeRequested.
CChildView::~CChildView() {
  timer_.stop();
  if (graph_) {
    ComPtr<IMediaControl> control;
    if (SUCCEEDED(graph_.As(IID_IMediaControl, &control))) control->Stop();
  }
  graph_.reset();
}

// ---- page of files ----

void CChildView::ScanMovieFolder() {
  // Only the paths change here; the buttons follow at the next LayoutButtons.
  paths_.clear();
  QDir dir(folder_);
  // In the order the folder lists them.
  const QFileInfoList files =
      dir.entryInfoList(QStringList{QStringLiteral("*.mp4")}, QDir::Files | QDir::Hidden, QDir::Unsorted);
  for (const QFileInfo& f : files) paths_.push_back(f.absoluteFilePath());
}

// Rebuilds the buttons from first_shown_: rows 60 high every 70 pixels, then Back and Next where
// there is something to go to. rows_per_page_ also counts empty slots, so the paging step depends
// on the height alone. At height 600 the limit is 510 and the row bottoms run from 120 to 470,
// giving six rows. New buttons are not hot until the mouse moves.
void CChildView::LayoutButtons() {
  EdgeRect area{20, 20, width() - 20, height() - 20};
  EdgeRect row{area.left + 40, area.top + 40, area.right, area.top + 100};
  buttons_.clear();
  int next = first_shown_;
  rows_per_page_ = 0;
  while (row.bottom < area.bottom - 70) {
    if (next < paths_.size()) {
      auto b = std::make_unique<CButtonInfo>();
      // The name without folder and without its last extension.
      b->label = QFileInfo(paths_[next]).completeBaseName();
      b->command = QStringLiteral("open:") + paths_[next];
      b->rect = row;
      buttons_.push_back(std::move(b));
      ++next;
    }
    row.top += 70;
    row.bottom += 70;
    ++rows_per_page_;
  }
  if (first_shown_ > 0) {
    auto b = std::make_unique<CButtonInfo>();
    b->label = LoadResString(IDS_BACK);
    b->command = QStringLiteral("back");
    b->rect = EdgeRect{area.left, area.bottom - 60, area.left + 200, area.bottom};
    buttons_.push_back(std::move(b));
  }
  if (next < paths_.size()) {
    auto b = std::make_unique<CButtonInfo>();
    b->label = LoadResString(IDS_NEXT);
    b->command = QStringLiteral("next");
    b->rect = EdgeRect{area.right - 200, area.bottom - 60, area.right, area.bottom};
    buttons_.push_back(std::move(b));
  }
}

void CChildView::DrawFileList(QPainter& p) {
  CAlphaBitmap background;
  if (background.Load(IDB_BACKGROUND))
    CAlphaBitmap::Draw(p, background, 255, 0, 0, width(), height(), 0, 0, background.header.bmWidth,
                       background.header.bmHeight);
  else
    p.fillRect(rect(), Qt::black);

  QRect title_rect = rect().adjusted(20, 20, -20, -20);
  p.setFont(title_font_);
  p.setPen(title_colour_);
  QString title =
      QFontMetrics(title_font_).elidedText(LoadResString(IDS_LIST_TITLE), Qt::ElideRight, title_rect.width());
  p.drawText(title_rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, title);

  // One black pixel stretched over each row at opacity 32 of 255 darkens the background by about
  // an eighth.
  CAlphaBitmap shade;
  CAlphaBitmap::CreateSolid(QColor(0, 0, 0), &shade);
  p.setFont(row_font_);
  for (const auto& b : buttons_) {
    const EdgeRect& r = b->rect;
    CAlphaBitmap::Draw(p, shade, 32, r.left, r.top, r.right, r.bottom, 0, 0, 1, 1);
    // The text starts 60 pixels in, clear of the hot square: in a row 60 high that square is 30
    // wide and covers 15 to 45.
    QRect text(r.left + 10 + 50, r.top + 10, r.width() - 20 - 50, r.height() - 20);
    p.setPen(row_colour_);
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(row_font_).elidedText(b->label, Qt::ElideRight, std::max(0, text.width())));
    if (b->hot) {
      // The square at the left end, as wide as the row is high, shrunk by 15.
      int side = r.height();
      p.fillRect(QRect(r.left + 15, r.top + 15, side - 30, side - 30), hot_brush_);
    }
  }
}

void CChildView::ExecuteCommand(const QString& command) {
  if (command.left(5) == QLatin1String("open:")) {
    OpenAndPlay(command.mid(5));
    return;
  }
  // The limits matter when a resize changed the page size: from first row 6 with 8 rows per page,
  // Back gives 0 rather than -2.
  if (command == QLatin1String("back"))
    first_shown_ = std::max(0, first_shown_ - rows_per_page_);
  else if (command == QLatin1String("next"))
    first_shown_ = std::min(static_cast<int>(paths_.size()) - 1, first_shown_ + rows_per_page_);
  LayoutButtons();
  update();
}

// ---- window events ----

void CChildView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (graph_ || file_given_) {
    p.fillRect(rect(), Qt::black);
    return;
  }
  DrawFileList(p);
}

void CChildView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  PlaceVideoWindow();
  LayoutButtons();
  transport_->setGeometry(0, height() - kTransportHeight, width(), kTransportHeight);
  transport_->update();
}

void CChildView::mouseMoveEvent(QMouseEvent* e) {
  QPoint point = e->position().toPoint();
  if (!graph_) {
    for (auto& b : buttons_) b->hot = b->rect.Contains(point);
    update();
  } else if (transport_->isVisible()) {
    transport_->OnMouseMove(transport_->mapFrom(this, point));
  }
  QWidget::mouseMoveEvent(e);
}

void CChildView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    // Only a button marked hot by an earlier mouse move reacts. The loop must end after the
    // command, since LayoutButtons clears the vector being walked.
    for (auto& b : buttons_) {
      if (!b->hot) continue;
      QString command = b->command;  // the command may lay the buttons out anew
      ExecuteCommand(command);
      return;
    }
  }
  QWidget::mousePressEvent(e);
}

// ---- playback ----

void CChildView::OpenAndPlay(const QString& path) {
  // A row stays hot while its file plays, so a further click can arrive here; it must not replace
  // the running graph.
  if (graph_) return;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder, graph_.put_void());
  if (FAILED(hr) || !graph_) {
    graph_.reset();
    ReportFailure(path, FAILED(hr) ? hr : E_NOINTERFACE);
    // Without a graph nothing would ever stop the player: a player started with a file ends now.
    if (file_given_) emit closeRequested();
    return;
  }
  std::u16string file = path.toStdU16String();
  playing_ = path;
  failure_.clear();
  hr = graph_->RenderFile(file.c_str(), nullptr);
  // A file that does not render stops at the next tick; the user learns why.
  if (FAILED(hr)) ReportFailure(path, hr);
  transport_->SetPlayImage(IDB_PAUSE);
  // Placed twice on purpose: before Run the graph is stopped, so the video window gets its owner
  // and size but stays hidden; the call after Run sees it running and shows it.
  PlaceVideoWindow();
  ComPtr<IMediaControl> control;
  if (SUCCEEDED(graph_.As(IID_IMediaControl, &control))) control->Run();
  PlaceVideoWindow();
  update();
}

// More than a query: it first drains the graph's event queue without waiting, and the events can
// report a failure or stop the graph. Each event's parameters must be freed. An empty failure_ is
// the condition for reporting, so the first error of a file wins, including one from RenderFile.
PlayState CChildView::GetPlayState() {
  if (!graph_) return kNoGraphOrStopped;
  ComPtr<IMediaEventEx> events;
  if (SUCCEEDED(graph_.As(IID_IMediaEventEx, &events))) {
    LONG code;
    LONG_PTR p1, p2;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      if ((code == EC_ERRORABORT || code == EC_ERRORABORTEX) && failure_.isEmpty()) {
        ReportFailure(playing_, FAILED(static_cast<HRESULT>(p1)) ? static_cast<HRESULT>(p1) : E_FAIL);
        ComPtr<IMediaControl> control;
        if (SUCCEEDED(graph_.As(IID_IMediaControl, &control))) control->Stop();
      }
      // A graph keeps running after its last sample. Stopping it here lets a later state read as
      // stopped, on which OnTimer ends playback.
      if (code == EC_COMPLETE) {
        ComPtr<IMediaControl> control;
        if (SUCCEEDED(graph_.As(IID_IMediaControl, &control))) control->StopWhenReady();
      }
      events->FreeEventParams(code, p1, p2);
    }
  }
  ComPtr<IMediaControl> control;
  if (FAILED(graph_.As(IID_IMediaControl, &control))) return kNoGraphOrStopped;
  OAFilterState fs = State_Stopped;
  HRESULT hr = control->GetState(kStateTimeoutMs, &fs);
  // A graph still changing state counts as running.
  if (hr == VFW_S_STATE_INTERMEDIATE) return kRunning;
  if (FAILED(hr)) return kNoGraphOrStopped;
  if (fs == State_Running) return kRunning;
  if (fs == State_Paused) return kPaused;
  return kNoGraphOrStopped;
}

// Fits the picture into the view at its own aspect ratio and centres it. For 16:9 in 800 x 600
// without the bar, full height would need a width of 1066, so w is 800, h is 450 and the top edge
// 75. Must run again whenever the size or the bar's visibility changes.
void CChildView::PlaceVideoWindow() {
  if (!graph_) return;
  int width = this->width();
  int height = this->height() - (transport_->isVisible() ? kTransportHeight : 0);
  ComPtr<IBasicVideo2> video;
  LONG ax = 0, ay = 0;
  if (SUCCEEDED(graph_.As(IID_IBasicVideo2, &video)) && SUCCEEDED(video->GetPreferredAspectRatio(&ax, &ay))) {
    LONG ay1 = ay > 0 ? ay : 1, ax1 = ax > 0 ? ax : 1;
    LONG w = height * ax / ay1 <= width ? height * ax / ay1 : width;
    LONG h = height >= width * ay / ax1 ? width * ay / ax1 : height;
    video->SetDestinationPosition((width - w) / 2, (height - h) / 2, w, h);
  }
  ComPtr<IVideoWindow> window;
  if (SUCCEEDED(graph_.As(IID_IVideoWindow, &window))) {
    // The class has two bases, so the cast to QWidget fixes which address is passed as the window
    // handle.
    OAHWND self = reinterpret_cast<OAHWND>(static_cast<QWidget*>(this));
    window->put_Owner(self);
    window->put_WindowStyle(kWsChild | kWsClipSiblings | kWsClipChildren);
    window->SetWindowPosition(0, 0, width, height);
    window->put_MessageDrain(self);
    PlayState state = GetPlayState();
    bool playing = state == kRunning || state == kPaused;
    window->put_Visible(playing ? OATRUE : OAFALSE);
    if (playing) window->HideCursor(transport_->isVisible() ? OAFALSE : OATRUE);
  }
  if (transport_->isVisible()) transport_->raise();
  update();
}

void CChildView::OnPlayPause() {
  if (!graph_) return;
  ComPtr<IMediaControl> control;
  if (FAILED(graph_.As(IID_IMediaControl, &control))) return;
  // The image shows what the next press will do, not the current state.
  if (GetPlayState() == kRunning) {
    transport_->SetPlayImage(IDB_PLAY);
    control->Pause();
  } else {
    transport_->SetPlayImage(IDB_PAUSE);
    control->Run();
  }
}

// Hides the video window while the graph still exists, then drops the local interfaces before the
// graph itself. The signal goes out last, when graph_ is already null for its receivers.
void CChildView::OnStop() {
  if (!graph_) return;
  ComPtr<IMediaControl> control;
  if (SUCCEEDED(graph_.As(IID_IMediaControl, &control))) control->Stop();
  ComPtr<IVideoWindow> window;
  if (SUCCEEDED(graph_.As(IID_IVideoWindow, &window))) window->put_Visible(OAFALSE);
  window.reset();
  control.reset();
  graph_.reset();
  update();
  if (file_given_) emit closeRequested();
}

void CChildView::OnTimer() {
  if (!graph_) {
    if (transport_->isVisible()) transport_->hide();
    return;
  }
  if (GetPlayState() == kNoGraphOrStopped) {
    OnStop();
    if (!graph_) {
      transport_->hide();
      return;
    }
  }
  // The cursor is polled on the whole screen, so moves over the video window count as well as
  // those over this widget.
  QPoint cursor = QCursor::pos();
  if (cursor != last_cursor_) {
    last_cursor_ = cursor;
    last_move_tick_ = TickCount();
    transport_->show();
    PlaceVideoWindow();
  }
  if (!transport_->isVisible()) return;
  if (TickCount() - last_move_tick_ > kBarShownMs) {
    transport_->hide();
    PlaceVideoWindow();
    return;
  }
  ComPtr<IMediaSeeking> seeking;
  if (graph_ && SUCCEEDED(graph_.As(IID_IMediaSeeking, &seeking))) {
    LONGLONG position = 0, duration = 0;
    seeking->GetCurrentPosition(&position);
    seeking->GetDuration(&duration);
    // DirectShow times are in units of 100 ns: 95000000 becomes 9.5 seconds.
    transport_->SetProgress(static_cast<float>(position / 10000000.0),
                            static_cast<float>(duration / 10000000.0));
    transport_->update();
  }
}

void CChildView::OnSeek(float seconds) {
  if (!graph_) return;
  ComPtr<IMediaSeeking> seeking;
  if (FAILED(graph_.As(IID_IMediaSeeking, &seeking))) return;
  // Multiplied as double because a float holds about seven digits, too few for an hour, which is
  // 36000000000 units. The stop position is set to the duration so that playback runs on to the
  // end.
  LONGLONG start = static_cast<LONGLONG>(static_cast<double>(seconds) * 10000000.0);
  LONGLONG stop = 0;
  seeking->GetDuration(&stop);
  seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning);
}

void CChildView::ReportFailure(const QString& path, HRESULT hr) {
  // The two-argument arg fills both places in one pass, so a "%2" inside a file name stays as it
  // is.
  failure_ = QStringLiteral("cannot play '%1': %2").arg(path, QString::fromStdString(ResultReason(hr)));
  emit playbackFailed(failure_);
}

bool CChildView::OnCommand(int id) {
  switch (id) {
    case ID_PLAY_PAUSE:
      OnPlayPause();
      return true;
    case ID_STOP:
      OnStop();
      return true;
    case ID_PREVIOUS_TITLE:
    case ID_NEXT_TITLE:
      return true;  // nothing to do
  }
  return false;
}
