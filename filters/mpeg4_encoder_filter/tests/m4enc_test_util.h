// Helpers of the MPEG-4 encoder filter tests: input media types, synthetic pictures in every input
// layout, and parameter access through IModuleConfig.
#pragma once

#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <win32/registry.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "m4enc_filter.h"
#include "filter_harness.h"
#include "testfilters.h"

namespace m4enc_test {

using dshow_test::RawFrame;
using dshow_test::UncompressedVideoType;

// An input layout: its media type and how its pictures are laid out.
struct Layout {
  const char* name;
  GUID subtype;
  DWORD fourcc;  // biCompression
  // Average bits per pixel. Picture branches on it first: 12 means planar, 16 packed pairs, and
  // other values RGB with bits / 8 bytes a pixel.
  WORD bits;
};

// The two planar layouts differ in the order of their chroma planes, which Picture can tell only
// from fourcc.
inline const Layout kI420{"I420", MEDIASUBTYPE_I420, FCC('I', '4', '2', '0'), 12};
inline const Layout kYV12{"YV12", MEDIASUBTYPE_YV12, FCC('Y', 'V', '1', '2'), 12};
inline const Layout kYUY2{"YUY2", MEDIASUBTYPE_YUY2, FCC('Y', 'U', 'Y', '2'), 16};
inline const Layout kUYVY{"UYVY", MEDIASUBTYPE_UYVY, FCC('U', 'Y', 'V', 'Y'), 16};
inline const Layout kRGB24{"RGB24", MEDIASUBTYPE_RGB24, 0, 24};
inline const Layout kRGB32{"RGB32", MEDIASUBTYPE_RGB32, 0, 32};

// avg is in units of 100 ns: the default 400000 is 40 ms, or 25 pictures a second, and matches the
// default dur of Frames.
inline CMediaType TypeOf(const Layout& l, int w, int h, bool vih2 = false, REFERENCE_TIME avg = 400000) {
  return UncompressedVideoType(l.subtype, l.fourcc, w, h, l.bits, vih2, 0, avg);
}

// Moving, textured pictures: a gradient that drifts, a square that travels, some fine detail.
inline void PixelAt(int x, int y, int n, uint8_t* Y, uint8_t* U, uint8_t* V) {
  // The square wraps at 64 and 48: for n = 22 it is back at sx = 66 % 64 = 2, with sy = 44. It
  // fits whole in pictures of at least 87x62 and is cut off in smaller ones.
  const int sx = (n * 3) % 64, sy = (n * 2) % 48;
  const bool square = x >= sx && x < sx + 24 && y >= sy && y < sy + 16;
  *Y = static_cast<uint8_t>(square ? 200 : 40 + ((x + y + 2 * n) & 0x7F) + (((x ^ y) & 4) ? 12 : 0));
  *U = static_cast<uint8_t>(square ? 90 : 110 + (x & 31));
  *V = static_cast<uint8_t>(square ? 170 : 120 + (y & 15));
}

// Rows are packed without padding. The 12-bit layouts need even w and h and the 16-bit ones an
// even w, or the chroma writes leave their place. RGB24 rows match the DIB layout only where w * 3
// is a multiple of 4.
inline std::vector<uint8_t> Picture(const Layout& l, int w, int h, int n) {
  std::vector<uint8_t> out;
  const DWORD f = l.fourcc;
  if (l.bits == 12) {
    // For 176x144 this is 25344 luma bytes plus two planes of 6336, 38016 in all.
    out.resize(size_t(w) * h * 3 / 2);
    uint8_t* py = out.data();
    uint8_t* pu = py + size_t(w) * h;
    uint8_t* pv = pu + size_t(w / 2) * (h / 2);
    // YV12 stores V first, so only the plane pointers change places and the loop below serves both
    // layouts.
    if (f == FCC('Y', 'V', '1', '2')) std::swap(pu, pv);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t Y, U, V;
        PixelAt(x, y, n, &Y, &U, &V);
        py[size_t(y) * w + x] = Y;
        // Chroma comes from the top left pixel of each 2x2 block; nothing is averaged.
        if (!(x & 1) && !(y & 1)) {
          pu[size_t(y / 2) * (w / 2) + x / 2] = U;
          pv[size_t(y / 2) * (w / 2) + x / 2] = V;
        }
      }
  } else if (l.bits == 16) {
    out.resize(size_t(w) * h * 2);
    const bool yuy2 = f == FCC('Y', 'U', 'Y', '2');
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; x += 2) {
        uint8_t Y0, Y1, U, V, u1, v1;
        PixelAt(x, y, n, &Y0, &U, &V);
        // A pair shares the chroma of its even pixel, so u1 and v1 are dropped.
        PixelAt(x + 1, y, n, &Y1, &u1, &v1);
        uint8_t* p = &out[(size_t(y) * w + x) * 2];
        if (yuy2) {
          p[0] = Y0, p[1] = U, p[2] = Y1, p[3] = V;
        } else {
          p[0] = U, p[1] = Y0, p[2] = V, p[3] = Y1;
        }
      }
  } else {
    const int bpp = l.bits / 8;
    out.resize(size_t(w) * h * bpp);
    // Bottom-up rows, blue first.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t Y, U, V;
        PixelAt(x, y, n, &Y, &U, &V);
        uint8_t* p = &out[(size_t(h - 1 - y) * w + x) * bpp];
        // U, Y and V go unconverted into blue, green and red, so RGB pictures do not have the
        // colours of the YUV ones.
        p[0] = static_cast<uint8_t>(U);
        p[1] = static_cast<uint8_t>(Y);
        p[2] = static_cast<uint8_t>(V);
        if (bpp == 4) p[3] = 255;
      }
  }
  return out;
}

// Times are contiguous: with the default dur, picture 2 runs from 800000 to 1200000, where picture
// 3 starts.
inline std::vector<RawFrame> Frames(const Layout& l, int w, int h, int count, REFERENCE_TIME dur = 400000) {
  std::vector<RawFrame> v;
  for (int n = 0; n < count; ++n) {
    RawFrame f;
    f.data = Picture(l, w, h, n);
    f.start = n * dur;
    f.stop = (n + 1) * dur;
    v.push_back(std::move(f));
  }
  return v;
}

inline HRESULT SetInt(IModuleConfig* c, const GUID& id, int v) {
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_I4;
  var.lVal = v;
  return c->SetValue(&id, &var);
}

inline HRESULT SetDouble(IModuleConfig* c, const GUID& id, double v) {
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_R8;
  var.dblVal = v;
  return c->SetValue(&id, &var);
}

// The caller owns the result and must clear it if it holds a string or another allocated value.
inline VARIANT Get(IModuleConfig* c, const GUID& id) {
  VARIANT v;
  VariantInit(&v);
  c->GetValue(&id, &v);
  return v;
}

inline int GetInt(IModuleConfig* c, const GUID& id) {
  VARIANT v = Get(c, id);
  EXPECT_TRUE(SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4)));
  return v.lVal;
}

// Reads dblVal without converting, unlike GetInt, so the parameter must be stored as VT_R8.
inline double GetDouble(IModuleConfig* c, const GUID& id) { return Get(c, id).dblVal; }

// A filter object made in this process (not through the module), with its interfaces. Unless
// asked to keep them, the settings an earlier filter stored are dropped first, so that every
// test starts from the defaults.
struct FilterRef {
  explicit FilterRef(bool keep_stored = false) {
    // This has to come before CreateInstance to affect the new filter. The result is ignored
    // because the key may not exist.
    if (!keep_stored) RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Veltrane\\Veltrane MPEG-4 Video Encoder");
    HRESULT hr = S_OK;
    CUnknown* u = CMP4_DSEncoder::CreateInstance(nullptr, &hr);
    filter = static_cast<CMP4_DSEncoder*>(u);
    // A CUnknown starts with a reference count of zero, so this query takes the first reference,
    // which base then holds.
    u->NonDelegatingQueryInterface(IID_IBaseFilter, base.put_void());
    EXPECT_TRUE(SUCCEEDED(base.As(IID_IModuleConfig, &config)));
  }
  // Holds no reference of its own: use it only while base or config keeps the object alive.
  CMP4_DSEncoder* filter = nullptr;
  ComPtr<IBaseFilter> base;
  ComPtr<IModuleConfig> config;
};

}  // namespace m4enc_test
