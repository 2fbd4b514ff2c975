// Class identifiers, parameters and interfaces of the outside filters that the main program's
// transfer graphs use: AAC encoder, URL source, time grabber, frame-rate converter, scaler and the
// typed null renderer.
#pragma once

#include <typed_null_renderer/typed_null_renderer.h>

#include <SharedParams.h>
#include <dshow/uuids.h>

// AAC encoder: pins "In" (16-bit PCM) and "Out" (raw AAC); parameter: bit-rate index into
// kAacBitRates (VT_I4).
DEFINE_GUID(CLSID_StandinAacEncoder, 0x3584BA08, 0x5B83, 0x4E6A, 0xBC, 0x91, 0x45, 0x86, 0x97, 0x2A, 0xE2,
            0x39);
inline constexpr int kAacBitRates[28] = {6,  7,  8,  10,  12,  14,  16,  20,  24,  28,  32,  40,  48,  56,
                                         64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 1024};

// URL source: IFileSourceFilter::Load with an "http://" address; one byte-stream output pin.
DEFINE_GUID(CLSID_StandinUrlSource, 0x8BCD3EB9, 0x9C3D, 0x4CF8, 0xBB, 0xDA, 0xD1, 0x9A, 0xF1, 0xC1, 0xB4,
            0x5B);

// Time grabber: input pin, then output pin; passes samples on and reports the stream time of the
// last one through ITimeGrabber.
DEFINE_GUID(CLSID_StandinTimeGrabber, 0x1C5DD401, 0x43A5, 0x4238, 0x82, 0xE1, 0x8D, 0xDF, 0x21, 0xE8, 0x86,
            0x31);
DEFINE_GUID(IID_ITimeGrabber, 0x063EF76E, 0x9790, 0x44C2, 0xAA, 0xAC, 0xF6, 0x36, 0x71, 0xCB, 0x87, 0x5B);
struct ITimeGrabber : public IUnknown {
  // Start time of the last sample passed on, in 100-ns units (0 before the first).
  virtual LONGLONG STDMETHODCALLTYPE GetCurrentTime() = 0;
};

// Frame-rate converter: parameter frames per second x 100 (VT_UI4; 0xFFFFF44B, -2997 as 32 bits,
// is 30000/1001). Whole frames are dropped or repeated.
DEFINE_GUID(CLSID_StandinFrameRateConverter, 0xC05003D8, 0xB727, 0x4D4C, 0xB8, 0xD5, 0xB1, 0x62, 0x5C, 0xE9,
            0x32, 0x0A);
DEFINE_GUID(PARAM_FrcFrameRate, 0x7CFA24E9, 0x81FC, 0x41A5, 0x92, 0x8E, 0x66, 0xB9, 0xF7, 0x81, 0xB6, 0xDC);

// Scaler: planar 4:2:0 in, I420 out at the set size (bicubic).
DEFINE_GUID(CLSID_StandinScaler, 0xEDFA3447, 0xC355, 0x4960, 0x98, 0x6A, 0xCC, 0xBC, 0xE9, 0xB9, 0x74, 0xBE);
DEFINE_GUID(PARAM_ScalerEnable, 0xA68F13F1, 0xCC33, 0x436A, 0xBC, 0xBF, 0x0A, 0x5C, 0x95, 0xEB, 0xE2, 0x7F);
DEFINE_GUID(PARAM_ScalerWidth, 0x04B86B7E, 0xC04B, 0x448F, 0xBF, 0xF5, 0x2A, 0x50, 0xF1, 0x94, 0x5A, 0xCD);
DEFINE_GUID(PARAM_ScalerHeight, 0x32A5E96D, 0x2AC3, 0x4D46, 0xBF, 0x70, 0x43, 0x1B, 0xEE, 0x62, 0xDF, 0x35);
DEFINE_GUID(PARAM_ScalerFullHd, 0x6E7CFA3C, 0x7395, 0x4DF9, 0xA3, 0xD2, 0x7E, 0x1D, 0xBE, 0x44, 0x2B, 0x42);

// Typed null renderer: CLSID_TypedNullRenderer and ITypedNullRenderer.
