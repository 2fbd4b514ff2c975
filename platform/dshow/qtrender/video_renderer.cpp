// The video renderer: pictures in YV12, I420, YUY2 or RGB32 are held until their stream time by the
// graph clock, converted and scaled to the destination rectangle with libswscale on the streaming
// thread, and shown by a widget on the application's thread. Pictures whose time has passed are
// dropped; drawn and dropped pictures are counted.
#include <dshow/qt_renderers.h>

#include <QApplication>
#include <QCursor>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "gui.h"
#include "renderers.h"
#include "trace.h"
#include "video_widget.h"

namespace qtrender {
namespace {

// In units of 100 ns, so 10 ms. Queue raises a shorter or missing duration to it.
constexpr REFERENCE_TIME kMinFrameSpan = 10 * 10000;  // a picture lasts at least this long
// How far past its end a picture may still be shown: a moment without the processor (the machine
// is busy) does not cost pictures, a decoder that cannot keep up does.
constexpr REFERENCE_TIME kLateSlack = 100 * 10000;

// The picture layout of a connection.
struct VideoFormat {
  GUID subtype{};
  int width = 0, height = 0;  // visible picture
  int stride = 0;             // pixels per row in the buffer
  int rows = 0;               // rows in the buffer
  bool bottom_up = false;     // RGB with a positive height
  // Frame duration from the media type in units of 100 ns; 0 when the type gives none.
  REFERENCE_TIME avg_frame = 0;
  // Filled from VIDEOINFOHEADER2 alone; with the older header both stay 0 and
  // GetPreferredAspectRatio falls back to the picture size.
  LONG aspect_x = 0, aspect_y = 0;
};

// Checks a media type and turns it into a VideoFormat. The result is built in a local and copied
// out at the end, so a refused type leaves *f as it was. CheckMediaType and SetFormat both go
// through here, so what is accepted and what is stored follow the same rules.
bool ParseFormat(const CMediaType& mt, VideoFormat* f) {
  if (mt.majortype != MEDIATYPE_Video) return false;
  const GUID& s = mt.subtype;
  if (s != MEDIASUBTYPE_YV12 && s != MEDIASUBTYPE_I420 && s != MEDIASUBTYPE_IYUV && s != MEDIASUBTYPE_YUY2 &&
      s != MEDIASUBTYPE_RGB32)
    return false;
  const BITMAPINFOHEADER* bmi = nullptr;
  const RECT* target = nullptr;
  VideoFormat out;
  // The length is tested before the cast, so a format block that is too short is refused instead
  // of being read past its end.
  if (mt.formattype == FORMAT_VideoInfo && mt.FormatLength() >= sizeof(VIDEOINFOHEADER)) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format());
    bmi = &v->bmiHeader;
    target = &v->rcTarget;
    out.avg_frame = v->AvgTimePerFrame;
  } else if (mt.formattype == FORMAT_VideoInfo2 && mt.FormatLength() >= sizeof(VIDEOINFOHEADER2)) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.Format());
    bmi = &v->bmiHeader;
    target = &v->rcTarget;
    out.avg_frame = v->AvgTimePerFrame;
    out.aspect_x = static_cast<LONG>(v->dwPictAspectRatioX);
    out.aspect_y = static_cast<LONG>(v->dwPictAspectRatioY);
  } else {
    return false;
  }
  if (bmi->biWidth <= 0 || bmi->biHeight == 0) return false;
  out.subtype = s;
  out.stride = bmi->biWidth;
  out.rows = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
  // The sign of the height matters for RGB only; YUV rows run from the top down with either sign.
  out.bottom_up = s == MEDIASUBTYPE_RGB32 && bmi->biHeight > 0;
  // Chroma of 4:2:0 and 4:2:2 is laid out for even sizes only.
  bool planar = s != MEDIASUBTYPE_YUY2 && s != MEDIASUBTYPE_RGB32;
  if (s != MEDIASUBTYPE_RGB32 && (out.stride & 1)) return false;
  if (planar && (out.rows & 1)) return false;
  // The target rectangle, when given, is the visible part of the buffer.
  int tw = target->right - target->left, th = target->bottom - target->top;
  // A buffer of 1920x1088 with a target of 1920x1080 gives width 1920 and height 1080, while
  // stride and rows stay 1920 and 1088. A side that is empty or larger than the buffer falls back
  // to the buffer's own size.
  out.width = tw > 0 && tw <= out.stride ? tw : out.stride;
  out.height = th > 0 && th <= out.rows ? th : out.rows;
  // Rounded down to even so that halving for the chroma planes is exact: 1079 becomes 1078.
  if (planar) out.width &= ~1, out.height &= ~1;
  *f = out;
  return true;
}

// Bytes of one whole buffer, counted from stride and rows, not from the visible size. A 4:2:0
// buffer of 640x480 takes 640 * 480 * 3 / 2 = 460800. The product is formed in 64 bits so that
// large sizes do not overflow an int. Convert and Md5Of refuse a sample smaller than this.
LONGLONG BufferSize(const VideoFormat& f) {
  int h = f.rows;
  if (f.subtype == MEDIASUBTYPE_YUY2) return static_cast<LONGLONG>(f.stride) * 2 * h;
  if (f.subtype == MEDIASUBTYPE_RGB32) return static_cast<LONGLONG>(f.stride) * 4 * h;
  return static_cast<LONGLONG>(f.stride) * h * 3 / 2;
}

class CQtVideoRenderer;

// The filter's one input. Receive and EndOfStream hold receive_lock_ while they may block in the
// renderer. Whoever wants them out first wakes them without that lock (BeginFlush, StopStreaming)
// and takes it afterwards (EndFlush, Inactive), which proves that the streaming thread has left.
class CVideoInputPin : public CRenderedInputPin {
 public:
  CVideoInputPin(CQtVideoRenderer* f, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP EndOfStream() override;
  HRESULT Active() override;
  HRESULT Inactive() override;

 private:
  // A plain back pointer: the pin is a member of the renderer it points to, so it cannot outlive
  // it.
  CQtVideoRenderer* renderer_;
  // Held across the waits in Queue and WaitQueueDone, so code that must end those waits has to
  // signal before it takes this lock.
  CCritSec receive_lock_;
};

// Three threads meet here: the streaming thread converts and queues, the presenter takes pictures
// off the queue at their time, and the application's thread owns the widget. queue_mu_ guards the
// queue and its flags, format_mu_ the picture layout, surface_->mu what is shared with the widget.
// None of the three is held while another is taken; keep it so, or an order between them becomes
// necessary.
class CQtVideoRenderer : public CBaseFilter,
                         public IVideoWindow,
                         public IBasicVideo2,
                         public IQualProp,
                         public IAMFilterMiscFlags {
  friend class CVideoInputPin;

 public:
  CQtVideoRenderer(LPUNKNOWN pUnk, HRESULT* phr);
  ~CQtVideoRenderer() override;
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  // IVideoWindow
  STDMETHODIMP put_Caption(BSTR strCaption) override;
  STDMETHODIMP get_Caption(BSTR* strCaption) override;
  STDMETHODIMP put_WindowStyle(LONG v) override { return SetLong(&style_, v); }
  STDMETHODIMP get_WindowStyle(LONG* v) override { return GetLong(style_, v); }
  STDMETHODIMP put_WindowStyleEx(LONG v) override { return SetLong(&style_ex_, v); }
  STDMETHODIMP get_WindowStyleEx(LONG* v) override { return GetLong(style_ex_, v); }
  STDMETHODIMP put_AutoShow(LONG v) override { return SetLong(&auto_show_, v); }
  STDMETHODIMP get_AutoShow(LONG* v) override { return GetLong(auto_show_, v); }
  STDMETHODIMP put_WindowState(LONG v) override { return SetLong(&window_state_, v); }
  STDMETHODIMP get_WindowState(LONG* v) override { return GetLong(window_state_, v); }
  STDMETHODIMP put_BackgroundPalette(LONG v) override { return SetLong(&palette_, v); }
  STDMETHODIMP get_BackgroundPalette(LONG* v) override { return GetLong(palette_, v); }
  STDMETHODIMP put_Visible(LONG Visible) override;
  STDMETHODIMP get_Visible(LONG* pVisible) override;
  // The setters for one side pass the other three stored values along, so placing a window side by
  // side moves it up to four times; SetWindowPosition does it in one step.
  STDMETHODIMP put_Left(LONG v) override { return MoveWindowTo(v, top_, width_, height_); }
  STDMETHODIMP get_Left(LONG* v) override { return GetLong(left_, v); }
  STDMETHODIMP put_Width(LONG v) override { return MoveWindowTo(left_, top_, v, height_); }
  STDMETHODIMP get_Width(LONG* v) override { return GetLong(width_, v); }
  STDMETHODIMP put_Top(LONG v) override { return MoveWindowTo(left_, v, width_, height_); }
  STDMETHODIMP get_Top(LONG* v) override { return GetLong(top_, v); }
  STDMETHODIMP put_Height(LONG v) override { return MoveWindowTo(left_, top_, width_, v); }
  STDMETHODIMP get_Height(LONG* v) override { return GetLong(height_, v); }
  STDMETHODIMP put_Owner(OAHWND Owner) override;
  STDMETHODIMP get_Owner(OAHWND* Owner) override;
  STDMETHODIMP put_MessageDrain(OAHWND Drain) override;
  STDMETHODIMP get_MessageDrain(OAHWND* Drain) override;
  STDMETHODIMP get_BorderColor(LONG* Color) override;
  STDMETHODIMP put_BorderColor(LONG Color) override;
  STDMETHODIMP get_FullScreenMode(LONG* v) override { return GetLong(OAFALSE, v); }
  STDMETHODIMP put_FullScreenMode(LONG) override { return E_NOTIMPL; }
  STDMETHODIMP SetWindowForeground(LONG) override { return S_OK; }
  STDMETHODIMP NotifyOwnerMessage(OAHWND, LONG, LONG_PTR, LONG_PTR) override { return S_OK; }
  STDMETHODIMP SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) override {
    return MoveWindowTo(Left, Top, Width, Height);
  }
  STDMETHODIMP GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override;
  STDMETHODIMP GetMinIdealImageSize(LONG* w, LONG* h) override { return GetVideoSize(w, h); }
  STDMETHODIMP GetMaxIdealImageSize(LONG* w, LONG* h) override { return GetVideoSize(w, h); }
  STDMETHODIMP GetRestorePosition(LONG* l, LONG* t, LONG* w, LONG* h) override {
    return GetWindowPosition(l, t, w, h);
  }
  STDMETHODIMP HideCursor(LONG hide) override;
  STDMETHODIMP IsCursorHidden(LONG* hidden) override {
    return GetLong(cursor_hidden_ ? OATRUE : OAFALSE, hidden);
  }

  // IBasicVideo2
  STDMETHODIMP get_AvgTimePerFrame(REFTIME* t) override;
  STDMETHODIMP get_BitRate(LONG* r) override { return GetLong(0, r); }
  STDMETHODIMP get_BitErrorRate(LONG* r) override { return GetLong(0, r); }
  STDMETHODIMP get_VideoWidth(LONG* w) override {
    // GetVideoSize refuses null pointers, so the half that is not wanted needs a variable too.
    LONG h;
    return GetVideoSize(w, &h);
  }
  STDMETHODIMP get_VideoHeight(LONG* h) override {
    LONG w;
    return GetVideoSize(&w, h);
  }
  STDMETHODIMP put_SourceLeft(LONG v) override { return SetSource(v, src_.top, src_.right, src_.bottom); }
  STDMETHODIMP get_SourceLeft(LONG* v) override { return GetRectPart(&RECT::left, true, v); }
  STDMETHODIMP put_SourceWidth(LONG v) override { return SetSource(src_.left, src_.top, v, src_.bottom); }
  // RECT::right and RECT::bottom stand for width and height in these getters, because GetRectPart
  // packs its values that way.
  STDMETHODIMP get_SourceWidth(LONG* v) override { return GetRectPart(&RECT::right, true, v); }
  STDMETHODIMP put_SourceTop(LONG v) override { return SetSource(src_.left, v, src_.right, src_.bottom); }
  STDMETHODIMP get_SourceTop(LONG* v) override { return GetRectPart(&RECT::top, true, v); }
  STDMETHODIMP put_SourceHeight(LONG v) override { return SetSource(src_.left, src_.top, src_.right, v); }
  STDMETHODIMP get_SourceHeight(LONG* v) override { return GetRectPart(&RECT::bottom, true, v); }
  STDMETHODIMP put_DestinationLeft(LONG v) override;
  STDMETHODIMP get_DestinationLeft(LONG* v) override { return GetRectPart(&RECT::left, false, v); }
  STDMETHODIMP put_DestinationWidth(LONG v) override;
  STDMETHODIMP get_DestinationWidth(LONG* v) override { return GetRectPart(&RECT::right, false, v); }
  STDMETHODIMP put_DestinationTop(LONG v) override;
  STDMETHODIMP get_DestinationTop(LONG* v) override { return GetRectPart(&RECT::top, false, v); }
  STDMETHODIMP put_DestinationHeight(LONG v) override;
  STDMETHODIMP get_DestinationHeight(LONG* v) override { return GetRectPart(&RECT::bottom, false, v); }
  STDMETHODIMP SetSourcePosition(LONG l, LONG t, LONG w, LONG h) override { return SetSource(l, t, w, h); }
  STDMETHODIMP GetSourcePosition(LONG* l, LONG* t, LONG* w, LONG* h) override;
  STDMETHODIMP SetDefaultSourcePosition() override;
  STDMETHODIMP SetDestinationPosition(LONG l, LONG t, LONG w, LONG h) override;
  STDMETHODIMP GetDestinationPosition(LONG* l, LONG* t, LONG* w, LONG* h) override;
  STDMETHODIMP SetDefaultDestinationPosition() override;
  STDMETHODIMP GetVideoSize(LONG* w, LONG* h) override;
  STDMETHODIMP GetVideoPaletteEntries(LONG, LONG, LONG*, LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetCurrentImage(LONG*, LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP IsUsingDefaultSource() override;
  STDMETHODIMP IsUsingDefaultDestination() override;
  STDMETHODIMP GetPreferredAspectRatio(LONG* x, LONG* y) override;

  // IQualProp
  STDMETHODIMP get_FramesDroppedInRenderer(int* n) override { return GetInt(dropped_, n); }
  STDMETHODIMP get_FramesDrawn(int* n) override { return GetInt(drawn_, n); }
  STDMETHODIMP get_AvgFrameRate(int* n) override { return GetInt(0, n); }
  STDMETHODIMP get_Jitter(int* n) override { return GetInt(0, n); }
  STDMETHODIMP get_AvgSyncOffset(int* n) override { return GetInt(0, n); }
  STDMETHODIMP get_DevSyncOffset(int* n) override { return GetInt(0, n); }

  HRESULT SetFormat(const CMediaType& mt);
  // A picture from the input pin, converted at once and queued for its time. S_FALSE when a flush
  // or stop ended the wait for room.
  HRESULT Queue(IMediaSample* s);
  // The end of the stream waits until every queued picture had its turn (false when aborted).
  bool WaitQueueDone();
  void StartStreaming();
  void StopStreaming();
  void BeginFlushing();
  void EndFlushing();
  void Running();

 private:
  static HRESULT GetLong(LONG v, LONG* out) {
    if (!out) return E_POINTER;
    *out = v;
    return S_OK;
  }
  static HRESULT GetInt(int v, int* out) {
    if (!out) return E_POINTER;
    *out = v;
    return S_OK;
  }
  HRESULT SetLong(LONG* field, LONG v) {
    *field = v;
    return S_OK;
  }
  HRESULT MoveWindowTo(LONG l, LONG t, LONG w, LONG h);
  HRESULT SetSource(LONG l, LONG t, LONG w, LONG h);
  HRESULT GetRectPart(LONG RECT::*part, bool source, LONG* v);
  HRESULT SetDestination(LONG l, LONG t, LONG w, LONG h);
  // The window, made on the application's thread when first needed.
  void EnsureWindowOnGui();
  void ApplyWindowOnGui();
  // A converted picture waiting for its time (stream time of its segment).
  struct Picture {
    // Null when the destination was empty at conversion; such a picture still takes its turn and
    // is counted.
    QImage image;
    // False for a sample without a time stamp, which is then shown without waiting for the clock.
    bool timed = false;
    // rel is what the presenter compares with the clock; span is at least kMinFrameSpan for a
    // timed picture. Both are in units of 100 ns.
    REFERENCE_TIME rel = 0, span = 0;
    REFERENCE_TIME start = -1;  // its own start time, for the trace
    std::string md5;
  };
  // The presenting thread: shows each picture at its time by the clock, drops the late ones; while
  // paused it shows the first picture and holds the rest.
  void Present();
  void Show(Picture& p);
  bool Convert(const BYTE* data, LONG size, QImage* out, QSize target);
  std::string Md5Of(const BYTE* data, LONG size);

  CCritSec lock_;
  CVideoInputPin pin_;
  ComPtr<IUnknown> seeking_;

  std::mutex format_mu_;
  VideoFormat format_;
  bool connected_ = false;

  // Window state (set from any thread, applied on the application's thread).
  std::shared_ptr<VideoSurface> surface_ = std::make_shared<VideoSurface>();
  // A QPointer turns null when the widget is deleted, so the host may destroy the owner or the
  // drain before the filter.
  QPointer<QWidget> owner_;
  QPointer<QWidget> drain_;
  QPointer<CVideoWidget> widget_alive_;  // owned by its parent (the owner), else by the renderer
  LONG style_ = 0, style_ex_ = 0, auto_show_ = OATRUE, window_state_ = 0, palette_ = 0;
  LONG left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = false, cursor_hidden_ = false;
  QString caption_ = QStringLiteral("Video Renderer");
  RECT src_{};  // left, top, width, height; a zero width means the whole picture

  // Streaming.
  SwsContext* sws_ = nullptr;
  // Guards queue_, presenting_, quit_, flushing_, poster_shown_ and ready_.
  std::mutex queue_mu_;
  // Serves several conditions at once: room in the queue, a picture to present, a finished queue
  // and a change of state. Hence notify_all throughout: notify_one could wake a waiter whose
  // condition does not hold and leave the right one asleep.
  std::condition_variable queue_cv_;
  std::deque<Picture> queue_;
  // An empty queue does not yet mean that the last picture had its turn, so WaitQueueDone looks at
  // this flag as well.
  bool presenting_ = false;  // the presenter is showing a picture taken from the queue
  // Starts as true so that the first StartStreaming finds nothing to stop.
  bool quit_ = true;         // the presenter ends (stopped)
  bool flushing_ = false;
  // Set when a picture is taken while not running; it lets no second one through until the run,
  // and is cleared by a start or the end of a flush.
  bool poster_shown_ = false;
  bool ready_ = false;  // a picture (or the end) arrived since the start or the last flush
  std::condition_variable ready_cv_;
  std::thread presenter_;
  // Signalled by the reference clock when the time asked for with AdviseTime is reached.
  HANDLE clock_event_ = nullptr;
  HANDLE wake_event_ = nullptr;  // flush, pause, run, stop: the presenter looks again
  // Atomic because the presenter counts while the host may read them through IQualProp.
  std::atomic<int> drawn_{0}, dropped_{0};
};

// ---- input pin ----

constexpr size_t kQueueDepth = 6;  // pictures converted ahead of their time

CVideoInputPin::CVideoInputPin(CQtVideoRenderer* f, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin("Video renderer input", f, lock, phr, u"Input"), renderer_(f) {}

HRESULT CVideoInputPin::CheckMediaType(const CMediaType* pmt) {
  VideoFormat f;
  return ParseFormat(*pmt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// The base class keeps the type itself, the renderer the parsed layout that Queue, Convert and
// Md5Of read. If the base call fails, the old layout stays in use.
HRESULT CVideoInputPin::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = CRenderedInputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return renderer_->SetFormat(*pmt);
}

HRESULT CVideoInputPin::Active() {
  // Comes before the base class's part, so that the flags are reset and the presenter runs once
  // the pin is active; with quit_ still set, Queue would turn samples away.
  renderer_->StartStreaming();
  return CRenderedInputPin::Active();
}

HRESULT CVideoInputPin::Inactive() {
  renderer_->StopStreaming();  // a waiting Receive returns
  // Taken after StopStreaming, not before: a Receive blocked in Queue holds this lock, and the
  // other order would deadlock.
  CAutoLock l(&receive_lock_);
  return CRenderedInputPin::Inactive();
}

// Does not take receive_lock_, because a Receive that waits for room is holding it. Setting
// flushing_ ends that wait with S_FALSE, and the streaming thread gets out.
STDMETHODIMP CVideoInputPin::BeginFlush() {
  renderer_->BeginFlushing();
  return CRenderedInputPin::BeginFlush();
}

STDMETHODIMP CVideoInputPin::EndFlush() {
  // Waits until the Receive woken by BeginFlush has left, so that no picture from before the flush
  // can be queued once flushing_ is cleared.
  CAutoLock l(&receive_lock_);
  renderer_->EndFlushing();
  return CRenderedInputPin::EndFlush();
}

// Holds the end back so that the base class reports completion after the last picture, not when
// the decoder is done. If a flush or stop ends the wait, the end belongs to discarded data and is
// dropped with S_OK. receive_lock_ is released before the base class takes over.
STDMETHODIMP CVideoInputPin::EndOfStream() {
  {
    CAutoLock l(&receive_lock_);
    if (CheckStreaming() != S_OK) return CRenderedInputPin::EndOfStream();
    // The end is reached once the last picture had its turn.
    if (!renderer_->WaitQueueDone()) return S_OK;
  }
  return CRenderedInputPin::EndOfStream();
}

STDMETHODIMP CVideoInputPin::Receive(IMediaSample* pSample) {
  CAutoLock l(&receive_lock_);
  HRESULT hr = CRenderedInputPin::Receive(pSample);
  // The base call checks the streaming state and fills m_SampleProps, which is read below.
  // S_FALSE, as during a flush, goes back to the sender unchanged.
  if (hr != S_OK) return hr;
  // A change of format travels with the first sample that uses it, so the layout has to be
  // switched before this sample is converted. Pictures in the queue are converted already and are
  // not affected.
  if (m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
    CMediaType mt(*m_SampleProps.pMediaType);
    if (CheckMediaType(&mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    SetMediaType(&mt);
  }
  return renderer_->Queue(pSample);
}

// ---- filter ----

CQtVideoRenderer::CQtVideoRenderer(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter("Video Renderer", pUnk, &lock_, CLSID_QtVideoRenderer, phr), pin_(this, &lock_, phr) {
  // Both events reset themselves: one signal ends one wait. A wake set while the presenter is not
  // waiting stays for its next wait, which then just looks at the state again and goes on.
  clock_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  wake_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if ((!clock_event_ || !wake_event_) && phr) *phr = E_OUTOFMEMORY;
}

CQtVideoRenderer::~CQtVideoRenderer() {
  // The presenter has to be joined before its events are closed and the members go; destroying a
  // std::thread that is still joinable would end the program.
  StopStreaming();
  seeking_.reset();
  if (sws_) sws_freeContext(sws_);
  if (clock_event_) CloseHandle(clock_event_);
  if (wake_event_) CloseHandle(wake_event_);
  // A window of our own goes with us; a child of an owner that still exists is taken from it.
  CVideoWidget* w = widget_alive_.data();
  // Widgets may be deleted on the application's thread only, so from elsewhere the deletion is
  // posted to it. Without an application object the widget is left alone.
  if (w && QCoreApplication::instance()) {
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
      delete w;
    else
      w->deleteLater();
  }
}

STDMETHODIMP CQtVideoRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IVideoWindow) return GetInterface(static_cast<IVideoWindow*>(this), ppv);
  // IBasicVideo2 derives from IBasicVideo, so one pointer answers for both. The casts matter: each
  // interface base has its own address within the object.
  if (riid == IID_IBasicVideo || riid == IID_IBasicVideo2)
    return GetInterface(static_cast<IBasicVideo2*>(this), ppv);
  if (riid == IID_IQualProp) return GetInterface(static_cast<IQualProp*>(this), ppv);
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    CAutoLock l(&lock_);
    // Made at the first request and kept, so later requests reach the same object. It passes
    // seeking calls on through the input pin to the filters upstream; lock_ keeps two callers from
    // making two.
    if (!seeking_) {
      HRESULT hr = CreatePosPassThru(GetOwner(), TRUE, &pin_, seeking_.put());
      if (FAILED(hr)) return hr;
    }
    return seeking_->QueryInterface(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CQtVideoRenderer::Pause() {
  {
    // Covers the change of state alone; it is not held while put_Visible hands work to the
    // application's thread.
    CAutoLock l(&lock_);
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr)) return hr;
  }
  SetEvent(wake_event_);  // a picture waiting for its time waits for the run now
  // Shown with the first pause unless the host says otherwise.
  if (auto_show_ == OATRUE && !visible_ && pin_.IsConnected()) put_Visible(OATRUE);
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::Run(REFERENCE_TIME tStart) {
  HRESULT hr;
  {
    CAutoLock l(&lock_);
    // The state and start time must be in place before Running wakes the presenter, which reads
    // m_State and m_tStart as soon as it looks again.
    hr = CBaseFilter::Run(tStart);
  }
  Running();  // the held pictures go on
  return hr;
}

// The presenter is ended through the pin: the base class calls Inactive on it, and that calls
// StopStreaming.
STDMETHODIMP CQtVideoRenderer::Stop() { return CBaseFilter::Stop(); }

// Paused and still without a picture: the change to paused is not complete.
STDMETHODIMP CQtVideoRenderer::GetState(DWORD dwMSecs, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  *State = m_State;
  if (m_State != State_Paused || !pin_.IsConnected()) return S_OK;
  std::unique_lock<std::mutex> lk(queue_mu_);
  // Waits up to dwMSecs for a first picture or the end of the stream. quit_ counts too, so that a
  // stop does not leave the caller waiting out its time.
  if (ready_cv_.wait_for(lk, std::chrono::milliseconds(dwMSecs), [this] { return ready_ || quit_; }))
    return S_OK;
  return VFW_S_STATE_INTERMEDIATE;
}

// Begins afresh: ends a presenter that is left over, clears the queue, flags and counters, then
// starts the thread. The thread comes last because Present returns at once when it finds quit_
// set.
void CQtVideoRenderer::StartStreaming() {
  StopStreaming();
  {
    std::lock_guard<std::mutex> lk(queue_mu_);
    queue_.clear();
    quit_ = false;
    flushing_ = false;
    poster_shown_ = false;
    ready_ = false;
  }
  drawn_ = 0;
  dropped_ = 0;
  presenter_ = std::thread([this] { Present(); });
}

// Ends the presenter and waits for it. Inactive, StartStreaming and the destructor all call it;
// the early return makes a repeated call do nothing, so it does not trace a second stop line
// either.
void CQtVideoRenderer::StopStreaming() {
  {
    std::lock_guard<std::mutex> lk(queue_mu_);
    if (quit_ && !presenter_.joinable()) return;
    quit_ = true;
    queue_.clear();
  }
  // The presenter may be waiting on queue_cv_ or for the clock, so both must be signalled before
  // the join or it could hang. Queue and WaitQueueDone also leave through queue_cv_, and GetState
  // through ready_cv_.
  queue_cv_.notify_all();
  ready_cv_.notify_all();
  SetEvent(wake_event_);
  // Joined without queue_mu_, which the presenter needs on its way out.
  if (presenter_.joinable()) presenter_.join();
  if (TraceEnabled())
    TraceLine("video-stop drawn=" + std::to_string(drawn_.load()) +
              " dropped=" + std::to_string(dropped_.load()));
}

// Discards what is queued and makes blocked calls return, while the presenter thread lives on. A
// picture it has already taken is no longer in the queue; Present finds flushing_ set and drops
// that one itself.
void CQtVideoRenderer::BeginFlushing() {
  {
    std::lock_guard<std::mutex> lk(queue_mu_);
    flushing_ = true;
    queue_.clear();
  }
  queue_cv_.notify_all();
  SetEvent(wake_event_);
}

// Afterwards the filter is like one just paused: GetState waits for a new picture, and the first
// one to arrive is shown even without a run, as after a seek while paused.
void CQtVideoRenderer::EndFlushing() {
  std::lock_guard<std::mutex> lk(queue_mu_);
  flushing_ = false;
  poster_shown_ = false;
  ready_ = false;
}

// Wakes the presenter wherever it waits: on queue_cv_ with pictures held back by a pause, or on
// wake_event_ in the middle of a clock wait.
void CQtVideoRenderer::Running() {
  queue_cv_.notify_all();
  SetEvent(wake_event_);
}

// Called for a connection and again when a sample brings a new type. The type is parsed before the
// lock is taken, and the layout is replaced as a whole, so readers get the old or the new one, not
// a mix.
HRESULT CQtVideoRenderer::SetFormat(const CMediaType& mt) {
  VideoFormat f;
  if (!ParseFormat(mt, &f)) return VFW_E_TYPE_NOT_ACCEPTED;
  std::lock_guard<std::mutex> lk(format_mu_);
  format_ = f;
  connected_ = true;
  return S_OK;
}

// Runs on the streaming thread. Converting and hashing are done before queue_mu_ is taken, so they
// do not hold up the presenter. Once the queue is full this call blocks, which slows the decoder
// down to playing speed.
HRESULT CQtVideoRenderer::Queue(IMediaSample* s) {
  Picture p;
  REFERENCE_TIME start = 0, stop = 0;
  // S_OK brings both times and VFW_S_NO_STOP_TIME a start alone, so stop is used only with S_OK. A
  // failure means no time stamp, and the picture stays untimed.
  HRESULT th = s->GetTime(&start, &stop);
  if (SUCCEEDED(th)) {
    p.timed = true;
    p.start = start;
    // With CurrentStartTime at 10 s, a sample starting at 12 s gets rel = 2 s, and one at 9.96 s
    // gets -0.04 s and is skipped. The skip returns S_OK so that the decoder keeps sending.
    p.rel = start - pin_.CurrentStartTime();
    // Before the position asked for (pictures decoded from the key frame before it): not shown.
    if (p.rel < 0) return S_OK;
    // Takes the longest of the sample's duration, the average frame and the minimum. Start 0 and
    // stop 0 with an average of 400000 give 0, then 400000, which is above 100000 and stays: 40
    // ms.
    REFERENCE_TIME span = th == S_OK && stop > start ? stop - start : 0;
    {
      std::lock_guard<std::mutex> lk(format_mu_);
      span = std::max(span, format_.avg_frame);
    }
    p.span = std::max(span, kMinFrameSpan);
  }
  BYTE* data = nullptr;
  if (FAILED(s->GetPointer(&data)) || !data) return E_POINTER;
  LONG size = s->GetActualDataLength();
  QSize target;
  {
    // The size is copied and the lock released, so the destination can be changed during the
    // conversion; this picture keeps the size read here.
    std::lock_guard<std::mutex> lk(surface_->mu);
    target = surface_->Target().size();
  }
  // An empty destination skips the conversion but not the queue, so the picture is still timed,
  // counted and traced. A failed conversion loses the picture without touching either counter and
  // lets the stream go on.
  if (!target.isEmpty() && !Convert(data, size, &p.image, target)) return S_OK;
  // Taken from the sample as it came, so the sum does not depend on the size of the destination.
  if (TraceMd5()) p.md5 = Md5Of(data, size);
  std::unique_lock<std::mutex> lk(queue_mu_);
  queue_cv_.wait(lk, [this] { return queue_.size() < kQueueDepth || flushing_ || quit_; });
  // Tested again because room and a flush can come together: emptying the queue also makes room,
  // and an old picture must not enter it.
  if (flushing_ || quit_) return S_FALSE;
  queue_.push_back(std::move(p));
  ready_ = true;
  lk.unlock();
  ready_cv_.notify_all();
  queue_cv_.notify_all();
  SetEvent(wake_event_);
  return S_OK;
}

bool CQtVideoRenderer::WaitQueueDone() {
  {
    std::lock_guard<std::mutex> lk(queue_mu_);
    // The end counts as ready. A stream without a picture to show would otherwise keep GetState at
    // its intermediate answer.
    ready_ = true;
  }
  ready_cv_.notify_all();
  std::unique_lock<std::mutex> lk(queue_mu_);
  // While paused with more than the first picture queued, this waits for the run, since the
  // presenter holds the rest.
  queue_cv_.wait(lk, [this] { return (queue_.empty() && !presenting_) || flushing_ || quit_; });
  return !flushing_ && !quit_;
}

// Each round handles one picture: take it, wait for its time, then show it, count it as late or
// drop it silently. It is moved out of the queue first, so queue_mu_ is free during the clock wait
// and the streaming thread can refill.
void CQtVideoRenderer::Present() {
  for (;;) {
    Picture p;
    bool poster = false;
    {
      std::unique_lock<std::mutex> lk(queue_mu_);
      queue_cv_.wait(
          lk, [this] { return quit_ || (!queue_.empty() && (m_State == State_Running || !poster_shown_)); });
      if (quit_) return;
      // Paused: the first picture is shown at once, the others wait for the run.
      poster = m_State != State_Running;
      p = std::move(queue_.front());
      queue_.pop_front();
      // Set in the same locked step as the pop. Otherwise WaitQueueDone could see an empty queue
      // while a picture is still in hand, and report the end too early.
      presenting_ = true;
      if (poster) poster_shown_ = true;
    }
    queue_cv_.notify_all();  // room for the next picture
    bool show = true, late = false;
    IReferenceClock* clock = m_pClock;
    // Without a clock or a time stamp there is nothing to wait for, and the picture is shown as
    // soon as it is taken.
    if (!poster && p.timed && clock) {
      // Starts over after each wake, because a pause followed by a run changes m_tStart and the
      // stream time has to be worked out again.
      for (;;) {
        REFERENCE_TIME now = 0;
        clock->GetTime(&now);
        REFERENCE_TIME stream_now = now - m_tStart;
        // With rel at 1 s and a span of 40 ms the limit is 1 s + 40 ms + 100 ms: at 1.13 s the
        // picture is still shown, from 1.14 s on it is dropped.
        if (stream_now >= p.rel + p.span + kLateSlack) {
          show = false;  // its time is over
          late = true;
          break;
        }
        if (stream_now >= p.rel) break;
        DWORD_PTR cookie = 0;
        // Asks for a signal at m_tStart + rel. If the clock refuses, the picture is shown now,
        // since a wait without the signal might not end.
        if (FAILED(clock->AdviseTime(m_tStart, p.rel, clock_event_, &cookie))) break;
        HANDLE waits[2] = {clock_event_, wake_event_};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // Cancelled so that a request which has not fired is not left to signal clock_event_
        // during the wait for a later picture.
        clock->Unadvise(cookie);
        if (r == WAIT_OBJECT_0) break;
        // Woken: a flush or stop drops the picture; a pause holds it until the run.
        std::unique_lock<std::mutex> lk(queue_mu_);
        if (quit_ || flushing_) {
          show = false;
          break;
        }
        if (m_State != State_Running) {
          // Waits for the run here and not on the clock, which goes on while the filter is paused
          // and would let the picture through.
          queue_cv_.wait(lk, [this] { return quit_ || flushing_ || m_State == State_Running; });
          if (quit_ || flushing_) {
            show = false;
            break;
          }
        }
      }
    }
    {
      std::lock_guard<std::mutex> lk(queue_mu_);
      // A flush or stop may also come after the clock wait, or with a picture that had none. The
      // picture then counts neither as drawn nor as dropped.
      if (flushing_ || quit_) show = late = false;
    }
    // Called without queue_mu_, as it writes the trace and takes the surface's lock.
    if (show) Show(p);
    if (late) ++dropped_;
    {
      std::lock_guard<std::mutex> lk(queue_mu_);
      // Cleared after showing and counting, so that the end of the stream is not reported before
      // the last picture was handed over.
      presenting_ = false;
    }
    queue_cv_.notify_all();
  }
}

// Runs on the presenter thread and does no drawing: it places the image on the shared surface and
// posts an update for the application's thread. If two pictures come before the widget paints, the
// second replaces the first on the surface, and both count as drawn.
void CQtVideoRenderer::Show(Picture& p) {
  if (TraceEnabled()) {
    std::string line = "video-frame " + std::to_string(p.start);
    if (!p.md5.empty()) line += " " + p.md5;
    TraceLine(line);
  }
  // Comes before the test for an image, so a picture for an empty destination is counted too.
  ++drawn_;
  if (p.image.isNull()) return;
  std::lock_guard<std::mutex> lk(surface_->mu);
  // QImage shares its pixels by reference count, so this copies a handle and the lock is held only
  // briefly.
  surface_->picture = p.image;
  // The pointer is read and the call posted under the surface's lock. Qt discards posted calls
  // when their receiver is destroyed, so the update does not run on a deleted widget.
  if (QWidget* w = surface_->widget)
    QMetaObject::invokeMethod(
        w, [w] { w->update(); }, Qt::QueuedConnection);
}

// Scales the visible part of a sample into a new image of the target size; on failure *out is left
// as it was. sws_ has no lock because it is used on the streaming thread here and otherwise just
// in the destructor.
bool CQtVideoRenderer::Convert(const BYTE* data, LONG size, QImage* out, QSize target) {
  VideoFormat f;
  {
    std::lock_guard<std::mutex> lk(format_mu_);
    f = format_;
  }
  // Measured against the whole buffer, hidden rows included, because the plane offsets below count
  // them.
  if (!data || size < BufferSize(f)) return false;
  const uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
  int strides[4] = {f.stride, 0, 0, 0};
  AVPixelFormat fmt = AV_PIX_FMT_YUV420P;
  int rows = f.rows;
  if (f.subtype == MEDIASUBTYPE_YUY2) {
    fmt = AV_PIX_FMT_YUYV422;
    strides[0] = f.stride * 2;
  } else if (f.subtype == MEDIASUBTYPE_RGB32) {
    // Blue comes first in memory and the fourth byte carries no alpha.
    fmt = AV_PIX_FMT_BGR0;
    strides[0] = f.stride * 4;
    // Starts at the last row in memory and steps backwards. With 480 rows of 2560 bytes, the top
    // row is at 479 * 2560 = 1226240 and the stride becomes -2560.
    if (f.bottom_up) {
      planes[0] = data + static_cast<size_t>(rows - 1) * strides[0];
      strides[0] = -strides[0];
    }
  } else {
    // The chroma planes follow the luma, each half as wide and half as high. For a buffer of
    // 640x480 the second plane starts at 307200 and the third at 307200 + 76800 = 384000. The
    // offsets use rows, not the visible height, as hidden rows lie in between.
    const BYTE* second = data + static_cast<size_t>(f.stride) * f.rows;
    const BYTE* third = second + static_cast<size_t>(f.stride / 2) * (f.rows / 2);
    // YV12 stores V before U, I420 and IYUV store U first; libswscale expects U in plane 1 and V
    // in plane 2.
    bool yv12 = f.subtype == MEDIASUBTYPE_YV12;
    planes[1] = yv12 ? third : second;
    planes[2] = yv12 ? second : third;
    strides[1] = strides[2] = f.stride / 2;
  }
  QImage img(target, QImage::Format_RGB32);
  if (img.isNull()) return false;
  // Keeps the context while sizes and format are the same and replaces it when they differ, so a
  // new destination size needs no extra handling. A null result is stored too, and the next call
  // then starts from nothing.
  sws_ = sws_getCachedContext(sws_, f.width, f.height, fmt, target.width(), target.height(), AV_PIX_FMT_BGRA,
                              SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws_) return false;
  uint8_t* dst[4] = {img.bits(), nullptr, nullptr, nullptr};
  int dst_strides[4] = {static_cast<int>(img.bytesPerLine()), 0, 0, 0};
  // Given the visible height, so hidden rows at the end of the buffer stay out of the picture.
  sws_scale(sws_, planes, strides, 0, f.height, dst, dst_strides);
  *out = img;
  return true;
}

// Hashes visible bytes only, and the planes in the order Y, U, V. Padding therefore does not
// change the sum, and the same picture in YV12 and I420 gives the same one.
std::string CQtVideoRenderer::Md5Of(const BYTE* data, LONG size) {
  VideoFormat f;
  {
    std::lock_guard<std::mutex> lk(format_mu_);
    f = format_;
  }
  if (!data || size < BufferSize(f)) return {};
  std::vector<Bytes> parts;
  // Notes one range for each row instead of copying pixels; the ranges point into the sample and
  // are used up before this method returns.
  auto rows = [&](const BYTE* p, int stride, int width, int count) {
    for (int y = 0; y < count; ++y)
      parts.push_back(Bytes{p + static_cast<size_t>(y) * stride, size_t(width)});
  };
  if (f.subtype == MEDIASUBTYPE_YUY2) {
    rows(data, f.stride * 2, f.width * 2, f.height);
  } else if (f.subtype == MEDIASUBTYPE_RGB32) {
    rows(data, f.stride * 4, f.width * 4, f.height);
  } else {
    const BYTE* second = data + static_cast<size_t>(f.stride) * f.rows;
    const BYTE* third = second + static_cast<size_t>(f.stride / 2) * (f.rows / 2);
    bool yv12 = f.subtype == MEDIASUBTYPE_YV12;
    rows(data, f.stride, f.width, f.height);
    rows(yv12 ? third : second, f.stride / 2, f.width / 2, f.height / 2);
    rows(yv12 ? second : third, f.stride / 2, f.width / 2, f.height / 2);
  }
  return Md5Hex(parts.data(), static_cast<int>(parts.size()));
}

// ---- window ----

void CQtVideoRenderer::EnsureWindowOnGui() {
  // Turns null by itself when an owner deletes its children, so the next call makes a new window.
  if (widget_alive_) return;
  auto* w = new CVideoWidget(surface_, owner_.data());
  widget_alive_ = w;
  // A drain set before the window existed was only stored, so it is handed over now.
  w->SetDrain(drain_.data());
  if (!owner_) {
    // A window of its own, at the video's size until placed.
    w->setWindowTitle(caption_);
    LONG vw = 0, vh = 0;
    // Without a connection GetVideoSize fails and the widget keeps its default size; a width set
    // by the host is left to ApplyWindowOnGui.
    if (width_ <= 0 && SUCCEEDED(GetVideoSize(&vw, &vh))) w->resize(vw, vh);
  }
}

// Brings the widget in line with the stored members. The setters store first and then run this on
// the application's thread; as it works from the whole state, it can be repeated freely.
void CQtVideoRenderer::ApplyWindowOnGui() {
  EnsureWindowOnGui();
  CVideoWidget* w = widget_alive_.data();
  // Geometry waits until both sizes are positive, so a host that sets the sides one at a time gets
  // no half-defined window.
  if (width_ > 0 && height_ > 0) {
    w->setGeometry(left_, top_, width_, height_);
    // The size is also put on the shared surface, where other threads can read it without touching
    // the widget.
    std::lock_guard<std::mutex> lk(surface_->mu);
    surface_->window = QSize(width_, height_);
  }
  if (cursor_hidden_)
    w->setCursor(Qt::BlankCursor);
  else
    w->unsetCursor();
  if (visible_) w->raise();
  w->setVisible(visible_);
  w->update();
}

// Values are stored unchecked: a size of zero or less is reported back to the host as given, but
// ApplyWindowOnGui does not use it.
HRESULT CQtVideoRenderer::MoveWindowTo(LONG l, LONG t, LONG w, LONG h) {
  if (!pin_.IsConnected()) return VFW_E_NOT_CONNECTED;
  left_ = l, top_ = t, width_ = w, height_ = h;
  RunOnGui([this] { ApplyWindowOnGui(); });
  return S_OK;
}

// Answers with what the host set last, zeros before that; the widget is not asked.
HRESULT CQtVideoRenderer::GetWindowPosition(LONG* l, LONG* t, LONG* w, LONG* h) {
  if (!l || !t || !w || !h) return E_POINTER;
  *l = left_, *t = top_, *w = width_, *h = height_;
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::put_Caption(BSTR s) {
  caption_ = s ? QString::fromUtf16(s) : QString();
  RunOnGui([this] {
    // Only a window without an owner gets the title. The text is kept either way, and
    // EnsureWindowOnGui uses it for a window made later.
    if (widget_alive_ && !owner_) widget_alive_->setWindowTitle(caption_);
  });
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::get_Caption(BSTR* s) {
  if (!s) return E_POINTER;
  *s = SysAllocString(reinterpret_cast<const OLECHAR*>(caption_.utf16()));
  return S_OK;
}

// May create the window, as ApplyWindowOnGui makes it when it is missing. Pause comes through here
// for the automatic first show.
STDMETHODIMP CQtVideoRenderer::put_Visible(LONG v) {
  if (!pin_.IsConnected()) return VFW_E_NOT_CONNECTED;
  visible_ = v != OAFALSE;
  RunOnGui([this] { ApplyWindowOnGui(); });
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::get_Visible(LONG* v) { return GetLong(visible_ ? OATRUE : OAFALSE, v); }

STDMETHODIMP CQtVideoRenderer::put_Owner(OAHWND o) {
  if (!pin_.IsConnected()) return VFW_E_NOT_CONNECTED;
  RunOnGui([this, o] {
    // The handle carries a QWidget pointer as an integer, not a window handle of the system.
    QWidget* owner = reinterpret_cast<QWidget*>(o);
    // The same owner needs no work while a widget lives; without a widget the code goes on and
    // makes one.
    if (widget_alive_ && owner_.data() == owner) return;
    // A new parent: the window is made again under it.
    delete widget_alive_.data();
    // The deletion has cleared widget_alive_, so ApplyWindowOnGui makes a new widget. owner_ must
    // be set before that, because it becomes the parent.
    owner_ = owner;
    ApplyWindowOnGui();
  });
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::get_Owner(OAHWND* o) {
  if (!o) return E_POINTER;
  *o = reinterpret_cast<OAHWND>(owner_.data());
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::put_MessageDrain(OAHWND d) {
  if (!pin_.IsConnected()) return VFW_E_NOT_CONNECTED;
  RunOnGui([this, d] {
    drain_ = reinterpret_cast<QWidget*>(d);
    if (widget_alive_) widget_alive_->SetDrain(drain_.data());
  });
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::get_MessageDrain(OAHWND* d) {
  if (!d) return E_POINTER;
  *d = reinterpret_cast<OAHWND>(drain_.data());
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::get_BorderColor(LONG* c) {
  if (!c) return E_POINTER;
  std::lock_guard<std::mutex> lk(surface_->mu);
  // COLORREF: 0x00BBGGRR.
  QRgb b = surface_->border;
  *c = static_cast<LONG>(qRed(b) | (qGreen(b) << 8) | (qBlue(b) << 16));
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::put_BorderColor(LONG c) {
  {
    std::lock_guard<std::mutex> lk(surface_->mu);
    // Red is in the lowest byte: 0x000000FF becomes qRgb(255, 0, 0).
    surface_->border = qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
  }
  RunOnGui([this] {
    if (widget_alive_) widget_alive_->update();
  });
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::HideCursor(LONG hide) {
  if (!pin_.IsConnected()) return VFW_E_NOT_CONNECTED;
  cursor_hidden_ = hide != OAFALSE;
  RunOnGui([this] { ApplyWindowOnGui(); });
  return S_OK;
}

// ---- basic video ----

STDMETHODIMP CQtVideoRenderer::get_AvgTimePerFrame(REFTIME* t) {
  if (!t) return E_POINTER;
  std::lock_guard<std::mutex> lk(format_mu_);
  if (!pin_.IsConnected()) return VFW_E_NOT_CONNECTED;
  *t = static_cast<double>(format_.avg_frame) / UNITS;
  return S_OK;
}

// The visible size after ParseFormat applied the target rectangle and the rounding, not the size
// of the buffer.
STDMETHODIMP CQtVideoRenderer::GetVideoSize(LONG* w, LONG* h) {
  if (!w || !h) return E_POINTER;
  std::lock_guard<std::mutex> lk(format_mu_);
  if (!pin_.IsConnected()) return VFW_E_NOT_CONNECTED;
  *w = format_.width;
  *h = format_.height;
  return S_OK;
}

// The picture's shape: the aspect the stream gives (its sample aspect ratio applied), else its size.
STDMETHODIMP CQtVideoRenderer::GetPreferredAspectRatio(LONG* x, LONG* y) {
  if (!x || !y) return E_POINTER;
  std::lock_guard<std::mutex> lk(format_mu_);
  if (!pin_.IsConnected()) return VFW_E_NOT_CONNECTED;
  if (format_.aspect_x > 0 && format_.aspect_y > 0) {
    *x = format_.aspect_x;
    *y = format_.aspect_y;
  } else {
    *x = format_.width;
    *y = format_.height;
  }
  return S_OK;
}

HRESULT CQtVideoRenderer::SetSource(LONG l, LONG t, LONG w, LONG h) {
  if (!pin_.IsConnected()) return VFW_E_NOT_CONNECTED;
  // A positive width also keeps right == 0 free as the mark for the default source.
  if (l < 0 || t < 0 || w <= 0 || h <= 0) return E_INVALIDARG;
  src_ = RECT{l, t, w, h};
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::GetSourcePosition(LONG* l, LONG* t, LONG* w, LONG* h) {
  if (!l || !t || !w || !h) return E_POINTER;
  if (src_.right == 0) {
    *l = *t = 0;
    // The default is looked up at each call, so it follows a change of format.
    return GetVideoSize(w, h);
  }
  *l = src_.left, *t = src_.top, *w = src_.right, *h = src_.bottom;
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::SetDefaultSourcePosition() {
  src_ = RECT{};
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::IsUsingDefaultSource() { return src_.right == 0 ? S_OK : S_FALSE; }

// Left and top may be negative, the size must be positive. Rectangle and flag change under one
// lock, so readers do not see one without the other. Pictures already queued keep the old size;
// the new one applies from the next call of Queue.
HRESULT CQtVideoRenderer::SetDestination(LONG l, LONG t, LONG w, LONG h) {
  if (!pin_.IsConnected()) return VFW_E_NOT_CONNECTED;
  if (w <= 0 || h <= 0) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> lk(surface_->mu);
    surface_->dest = QRect(l, t, w, h);
    surface_->default_target = false;
  }
  RunOnGui([this] {
    if (widget_alive_) widget_alive_->update();
  });
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::SetDestinationPosition(LONG l, LONG t, LONG w, LONG h) {
  return SetDestination(l, t, w, h);
}

STDMETHODIMP CQtVideoRenderer::GetDestinationPosition(LONG* l, LONG* t, LONG* w, LONG* h) {
  if (!l || !t || !w || !h) return E_POINTER;
  std::lock_guard<std::mutex> lk(surface_->mu);
  QRect r = surface_->Target();
  *l = r.left(), *t = r.top(), *w = r.width(), *h = r.height();
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::SetDefaultDestinationPosition() {
  std::lock_guard<std::mutex> lk(surface_->mu);
  // The rectangle in dest stays as it was; the flag alone is switched.
  surface_->default_target = true;
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::IsUsingDefaultDestination() {
  std::lock_guard<std::mutex> lk(surface_->mu);
  return surface_->default_target ? S_OK : S_FALSE;
}

// Picks one value of a position through a pointer to member. The local RECT holds left, top, width
// and height, so for a destination of 10, 20, 640, 480 the member right yields 640.
HRESULT CQtVideoRenderer::GetRectPart(LONG RECT::*part, bool source, LONG* v) {
  if (!v) return E_POINTER;
  LONG l, t, w, h;
  HRESULT hr = source ? GetSourcePosition(&l, &t, &w, &h) : GetDestinationPosition(&l, &t, &w, &h);
  if (FAILED(hr)) return hr;
  RECT r{l, t, w, h};
  *v = r.*part;
  return S_OK;
}

STDMETHODIMP CQtVideoRenderer::put_DestinationLeft(LONG v) {
  LONG l, t, w, h;
  // This can fail on null pointers only, and these are addresses of locals, so the result needs no
  // check. SetDestination then clears default_target, so changing one side turns a default
  // destination into a fixed one.
  GetDestinationPosition(&l, &t, &w, &h);
  return SetDestination(v, t, w, h);
}
STDMETHODIMP CQtVideoRenderer::put_DestinationWidth(LONG v) {
  LONG l, t, w, h;
  GetDestinationPosition(&l, &t, &w, &h);
  return SetDestination(l, t, v, h);
}
STDMETHODIMP CQtVideoRenderer::put_DestinationTop(LONG v) {
  LONG l, t, w, h;
  GetDestinationPosition(&l, &t, &w, &h);
  return SetDestination(l, v, w, h);
}
STDMETHODIMP CQtVideoRenderer::put_DestinationHeight(LONG v) {
  LONG l, t, w, h;
  GetDestinationPosition(&l, &t, &w, &h);
  return SetDestination(l, t, w, v);
}

}  // namespace

// Widgets cannot exist without a widget application, so creation is refused without one. Otherwise
// the constructor reports its own failures through *phr, and the caller has to look at it even
// when the result is not null.
CUnknown* CreateVideoRenderer(LPUNKNOWN pUnk, HRESULT* phr) {
  if (!HaveWidgetApplication()) {
    if (phr) *phr = E_FAIL;
    return nullptr;
  }
  return new CQtVideoRenderer(pUnk, phr);
}

}  // namespace qtrender
