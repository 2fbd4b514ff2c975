// The graph's video window and basic video. A video renderer that has a window of its own implements
// IVideoWindow and IBasicVideo2 itself and every call goes to it; otherwise this keeps the state a
// window host would show (owner, style, position, visibility, cursor, destination) and reports the
// video's size and aspect from the connected video renderer.
#pragma once

#include <dshow/comptr.h>
#include <dshow/streams.h>

#include <functional>

// Hands the call to the renderer's own interface when it has one.
#define VW_FORWARD(call) \
  if (ComPtr<IVideoWindow> fwd_ = Target<IVideoWindow>(IID_IVideoWindow)) return fwd_->call
// The IBasicVideo2 counterpart. The ComPtr declared in the condition holds the renderer's
// interface until its answer is returned, so the code after the macro runs only when no renderer
// answers for itself.
#define BV_FORWARD(call) \
  if (ComPtr<IBasicVideo2> fwd_ = Target<IBasicVideo2>(IID_IBasicVideo2)) return fwd_->call

// Without a forwarding renderer, setters store their value first and ask Check afterwards. A value
// put before the video is connected is therefore kept and can be read back later, even though the
// put itself answered E_NOINTERFACE.
class CVideoWindowState : public IVideoWindow, public IBasicVideo2 {
 public:
  // `video_type` gives the connection type of the graph's video renderer (false: none).
  CVideoWindowState(IUnknown* owner, std::function<bool(CMediaType*)> video_type,
                    std::function<ComPtr<IBaseFilter>()> renderer)
      : owner_(owner), video_type_(std::move(video_type)), renderer_(std::move(renderer)) {}
  virtual ~CVideoWindowState() = default;

  // Identity and lifetime belong to the owner: the three IUnknown methods go to it, so a reference
  // taken on either interface counts on the owner. The raw owner_ pointer takes no reference
  // itself, so the owner has to outlive this object.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }

// Makes a put and get pair around one LONG field. The getter writes *v before it calls Check, so
// the caller receives the stored value even when the answer is E_NOINTERFACE. The null test comes
// after forwarding, which leaves a null pointer for the renderer to judge when it has the
// interface.
#define VW_PROP(Name, field)                  \
  STDMETHODIMP put_##Name(LONG v) override {  \
    VW_FORWARD(put_##Name(v));                \
    field = v;                                \
    return Check();                           \
  }                                           \
  STDMETHODIMP get_##Name(LONG* v) override { \
    VW_FORWARD(get_##Name(v));                \
    if (!v) return E_POINTER;                 \
    *v = field;                               \
    return Check();                           \
  }
// The same pattern over IBasicVideo2. The field may be a member of a RECT: DestinationWidth maps
// to dst_.right, because these rectangles keep the width in right and the height in bottom.
#define BV_PROP(Name, field)                  \
  STDMETHODIMP put_##Name(LONG v) override {  \
    BV_FORWARD(put_##Name(v));                \
    field = v;                                \
    return Check();                           \
  }                                           \
  STDMETHODIMP get_##Name(LONG* v) override { \
    BV_FORWARD(get_##Name(v));                \
    if (!v) return E_POINTER;                 \
    *v = field;                               \
    return Check();                           \
  }
  VW_PROP(WindowStyle, style_)
  VW_PROP(WindowStyleEx, style_ex_)
  VW_PROP(AutoShow, auto_show_)
  VW_PROP(WindowState, window_state_)
  VW_PROP(BackgroundPalette, palette_)
  VW_PROP(Visible, visible_)
  VW_PROP(Left, left_)
  VW_PROP(Width, width_)
  VW_PROP(Top, top_)
  VW_PROP(Height, height_)
  VW_PROP(FullScreenMode, full_screen_)
  BV_PROP(SourceLeft, src_.left)
  BV_PROP(SourceTop, src_.top)
  BV_PROP(SourceWidth, src_.right)
  BV_PROP(SourceHeight, src_.bottom)
  BV_PROP(DestinationLeft, dst_.left)
  BV_PROP(DestinationTop, dst_.top)
  BV_PROP(DestinationWidth, dst_.right)
  BV_PROP(DestinationHeight, dst_.bottom)
#undef VW_PROP
#undef BV_PROP
  STDMETHODIMP get_BorderColor(LONG* c) override {
    VW_FORWARD(get_BorderColor(c));
    if (!c) return E_POINTER;
    *c = border_;
    return Check();
  }
  STDMETHODIMP put_BorderColor(LONG c) override {
    VW_FORWARD(put_BorderColor(c));
    border_ = c;
    return Check();
  }
  // The text is not stored. In the fallback get_Caption hands back a null BSTR, which by COM
  // convention means an empty string.
  STDMETHODIMP put_Caption(BSTR s) override {
    VW_FORWARD(put_Caption(s));
    return Check();
  }
  STDMETHODIMP get_Caption(BSTR* s) override {
    VW_FORWARD(get_Caption(s));
    if (!s) return E_POINTER;
    *s = nullptr;
    return Check();
  }
  STDMETHODIMP put_Owner(OAHWND o) override {
    VW_FORWARD(put_Owner(o));
    owner_window_ = o;
    return Check();
  }
  STDMETHODIMP get_Owner(OAHWND* o) override {
    VW_FORWARD(get_Owner(o));
    if (!o) return E_POINTER;
    *o = owner_window_;
    return Check();
  }
  STDMETHODIMP put_MessageDrain(OAHWND d) override {
    VW_FORWARD(put_MessageDrain(d));
    drain_ = d;
    return Check();
  }
  STDMETHODIMP get_MessageDrain(OAHWND* d) override {
    VW_FORWARD(get_MessageDrain(d));
    if (!d) return E_POINTER;
    *d = drain_;
    return Check();
  }
  STDMETHODIMP SetWindowForeground(LONG f) override {
    VW_FORWARD(SetWindowForeground(f));
    return Check();
  }
  STDMETHODIMP NotifyOwnerMessage(OAHWND h, LONG m, LONG_PTR w, LONG_PTR l) override {
    VW_FORWARD(NotifyOwnerMessage(h, m, w, l));
    return Check();
  }
  STDMETHODIMP SetWindowPosition(LONG l, LONG t, LONG w, LONG h) override {
    VW_FORWARD(SetWindowPosition(l, t, w, h));
    // These fields also back the Left, Top, Width and Height properties, so after
    // SetWindowPosition(10, 20, 320, 240) get_Width gives 320.
    left_ = l, top_ = t, width_ = w, height_ = h;
    return Check();
  }
  STDMETHODIMP GetWindowPosition(LONG* l, LONG* t, LONG* w, LONG* h) override {
    VW_FORWARD(GetWindowPosition(l, t, w, h));
    // One null pointer refuses the whole call, and none of the four values is written.
    if (!l || !t || !w || !h) return E_POINTER;
    *l = left_, *t = top_, *w = width_, *h = height_;
    return Check();
  }
  // No scaling limits are kept, so the smallest and the largest ideal size are both the size of
  // the video itself.
  STDMETHODIMP GetMinIdealImageSize(LONG* w, LONG* h) override { return GetVideoSize(w, h); }
  STDMETHODIMP GetMaxIdealImageSize(LONG* w, LONG* h) override { return GetVideoSize(w, h); }
  STDMETHODIMP GetRestorePosition(LONG* l, LONG* t, LONG* w, LONG* h) override {
    VW_FORWARD(GetRestorePosition(l, t, w, h));
    // No separate restored rectangle is kept, so the current position stands in for it whatever
    // window_state_ holds.
    return GetWindowPosition(l, t, w, h);
  }
  STDMETHODIMP HideCursor(LONG hide) override {
    VW_FORWARD(HideCursor(hide));
    cursor_hidden_ = hide;
    return Check();
  }
  STDMETHODIMP IsCursorHidden(LONG* hidden) override {
    VW_FORWARD(IsCursorHidden(hidden));
    if (!hidden) return E_POINTER;
    *hidden = cursor_hidden_;
    return Check();
  }

  STDMETHODIMP get_AvgTimePerFrame(REFTIME* t) override {
    BV_FORWARD(get_AvgTimePerFrame(t));
    if (!t) return E_POINTER;
    const VIDEOINFOHEADER* v = nullptr;
    // Has to stay in scope while v is read: for a VIDEOINFOHEADER type, Video points v into this
    // object's format block.
    CMediaType mt;
    // Video also fails for a connected type whose format is neither of the two video headers, so
    // that case gives the same error. On success the 100 ns units become seconds: 400000 /
    // 10000000 = 0.04, or 25 frames a second.
    if (!Video(&mt, &v)) return VFW_E_NOT_CONNECTED;
    *t = static_cast<double>(v->AvgTimePerFrame) / UNITS;
    return S_OK;
  }
  STDMETHODIMP get_BitRate(LONG* r) override {
    BV_FORWARD(get_BitRate(r));
    if (!r) return E_POINTER;
    *r = 0;
    return Check();
  }
  STDMETHODIMP get_BitErrorRate(LONG* r) override {
    BV_FORWARD(get_BitErrorRate(r));
    if (!r) return E_POINTER;
    *r = 0;
    return Check();
  }
  STDMETHODIMP get_VideoWidth(LONG* w) override {
    BV_FORWARD(get_VideoWidth(w));
    // Receives the half that was not asked for, since GetVideoSize insists on two pointers. A null
    // w is caught there and gives E_POINTER.
    LONG h;
    return GetVideoSize(w, &h);
  }
  STDMETHODIMP get_VideoHeight(LONG* h) override {
    BV_FORWARD(get_VideoHeight(h));
    LONG w;
    return GetVideoSize(&w, h);
  }
  STDMETHODIMP SetSourcePosition(LONG l, LONG t, LONG w, LONG h) override {
    BV_FORWARD(SetSourcePosition(l, t, w, h));
    // The last two members take a width and a height, not edges: (10, 20, 300, 200) is stored with
    // right = 300 and bottom = 200, where a true rectangle would have 310 and 220. Don't pass src_
    // or dst_ to code that expects an ordinary RECT.
    src_ = RECT{l, t, w, h};
    return Check();
  }
  STDMETHODIMP GetSourcePosition(LONG* l, LONG* t, LONG* w, LONG* h) override {
    BV_FORWARD(GetSourcePosition(l, t, w, h));
    if (!l || !t || !w || !h) return E_POINTER;
    *l = src_.left, *t = src_.top, *w = src_.right, *h = src_.bottom;
    return Check();
  }
  STDMETHODIMP SetDefaultSourcePosition() override {
    BV_FORWARD(SetDefaultSourcePosition());
    // All zeros is the mark for "default", which IsUsingDefaultSource recognizes by the zero
    // width.
    src_ = RECT{};
    return Check();
  }
  STDMETHODIMP SetDestinationPosition(LONG l, LONG t, LONG w, LONG h) override {
    BV_FORWARD(SetDestinationPosition(l, t, w, h));
    dst_ = RECT{l, t, w, h};
    return Check();
  }
  STDMETHODIMP GetDestinationPosition(LONG* l, LONG* t, LONG* w, LONG* h) override {
    BV_FORWARD(GetDestinationPosition(l, t, w, h));
    if (!l || !t || !w || !h) return E_POINTER;
    *l = dst_.left, *t = dst_.top, *w = dst_.right, *h = dst_.bottom;
    return Check();
  }
  STDMETHODIMP SetDefaultDestinationPosition() override {
    BV_FORWARD(SetDefaultDestinationPosition());
    dst_ = RECT{};
    return Check();
  }
  STDMETHODIMP GetVideoSize(LONG* w, LONG* h) override {
    BV_FORWARD(GetVideoSize(w, h));
    if (!w || !h) return E_POINTER;
    const VIDEOINFOHEADER* v = nullptr;
    CMediaType mt;
    // A negative biHeight marks a top-down bitmap, so the sign is dropped before the height is
    // reported: -480 gives 480.
    if (!Video(&mt, &v)) return VFW_E_NOT_CONNECTED;
    *w = v->bmiHeader.biWidth;
    *h = v->bmiHeader.biHeight < 0 ? -v->bmiHeader.biHeight : v->bmiHeader.biHeight;
    return S_OK;
  }
  STDMETHODIMP GetVideoPaletteEntries(LONG a, LONG b, LONG* c, LONG* d) override {
    BV_FORWARD(GetVideoPaletteEntries(a, b, c, d));
    return VFW_E_NO_PALETTE_AVAILABLE_();
  }
  STDMETHODIMP GetCurrentImage(LONG* a, LONG* b) override {
    BV_FORWARD(GetCurrentImage(a, b));
    // The fallback holds no picture data, so there is no image to copy out.
    return E_NOTIMPL;
  }
  STDMETHODIMP IsUsingDefaultSource() override {
    BV_FORWARD(IsUsingDefaultSource());
    // The stored width alone decides; left, top and height are not looked at.
    return src_.right == 0 ? S_OK : S_FALSE;
  }
  STDMETHODIMP IsUsingDefaultDestination() override {
    BV_FORWARD(IsUsingDefaultDestination());
    return dst_.right == 0 ? S_OK : S_FALSE;
  }
  // Picture aspect of the connected video: VIDEOINFOHEADER2's aspect, else the picture size.
  STDMETHODIMP GetPreferredAspectRatio(LONG* x, LONG* y) override {
    BV_FORWARD(GetPreferredAspectRatio(x, y));
    if (!x || !y) return E_POINTER;
    CMediaType mt;
    // Asks for the type directly instead of through Video, because the VIDEOINFOHEADER that Video
    // hands out has no aspect fields.
    if (!video_type_(&mt)) return VFW_E_NOT_CONNECTED;
    // The length is checked before the cast, so a format block shorter than the structure is never
    // read past its end.
    if (mt.formattype == FORMAT_VideoInfo2 && mt.FormatLength() >= sizeof(VIDEOINFOHEADER2)) {
      auto* v2 = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.Format());
      // Both parts must be nonzero to form a ratio. A 720x576 picture marked 16:9 gives 16 and 9;
      // marked 0:0 it falls through and gives 720 and 576.
      if (v2->dwPictAspectRatioX && v2->dwPictAspectRatioY) {
        *x = static_cast<LONG>(v2->dwPictAspectRatioX);
        *y = static_cast<LONG>(v2->dwPictAspectRatioY);
        return S_OK;
      }
    }
    return GetVideoSize(x, y);
  }

 private:
  // Asks renderer_ again on each call, so nothing is cached and a change of renderer takes effect
  // with the next call. The result is empty both when there is no renderer and when it lacks the
  // interface, and the forwarding macros then fall through to the local state.
  template <class I>
  ComPtr<I> Target(REFIID iid) {
    ComPtr<IBaseFilter> r = renderer_();
    ComPtr<I> t;
    if (r && FAILED(r.As(iid, &t))) return {};
    return t;
  }
  static HRESULT VFW_E_NO_PALETTE_AVAILABLE_() { return static_cast<HRESULT>(0x80040220u); }
  // Only the yes or no of video_type_ matters here and the type itself is dropped. The fallback
  // thus reports E_NOINTERFACE as long as the graph has no connected video.
  HRESULT Check() {
    CMediaType mt;
    return video_type_(&mt) ? S_OK : E_NOINTERFACE;
  }
  // The video's header (VIDEOINFOHEADER and VIDEOINFOHEADER2 share the leading fields used here
  // except the bitmap header, which is read from its own offset).
  bool Video(CMediaType* mt, const VIDEOINFOHEADER** v) {
    if (!video_type_(mt)) return false;
    // The pointer handed out here aims into the caller's mt and is valid only while mt lives and
    // keeps its format.
    if (mt->formattype == FORMAT_VideoInfo && mt->FormatLength() >= sizeof(VIDEOINFOHEADER)) {
      *v = reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format());
      return true;
    }
    if (mt->formattype == FORMAT_VideoInfo2 && mt->FormatLength() >= sizeof(VIDEOINFOHEADER2)) {
      auto* v2 = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->Format());
      // VIDEOINFOHEADER2 puts its interlace and aspect fields ahead of the bitmap header, so a
      // plain cast would read bmiHeader from the wrong place. The fields are copied one by one
      // into conv_, whose contents last until the next conversion.
      conv_ = VIDEOINFOHEADER{v2->rcSource,       v2->rcTarget,        v2->dwBitRate,
                              v2->dwBitErrorRate, v2->AvgTimePerFrame, v2->bmiHeader};
      *v = &conv_;
      return true;
    }
    // Other formats and blocks that are too short count as no video, although video_type_ reported
    // a connection.
    return false;
  }
  IUnknown* owner_;
  std::function<bool(CMediaType*)> video_type_;
  std::function<ComPtr<IBaseFilter>()> renderer_;
  // Backing store for the pointer Video returns for VIDEOINFOHEADER2 types; it is a member so that
  // it outlives that call.
  VIDEOINFOHEADER conv_{};
  LONG style_ = 0, style_ex_ = 0, auto_show_ = OATRUE, window_state_ = 0, palette_ = 0, visible_ = OAFALSE;
  LONG left_ = 0, top_ = 0, width_ = 0, height_ = 0, full_screen_ = OAFALSE, border_ = 0,
       cursor_hidden_ = OAFALSE;
  OAHWND owner_window_ = 0, drain_ = 0;
  // Left, top, width and height in RECT's four members; a zero width means the default position.
  RECT src_{}, dst_{};
};

#undef VW_FORWARD
#undef BV_FORWARD
