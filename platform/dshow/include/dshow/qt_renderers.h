// The renderers of the module dshow_qt_renderers: a video renderer that draws on a Qt widget and an
// audio renderer over Qt Multimedia. Registered above the runtime's device-less renderers, so that the
// graph picks them; they cannot be created in a process without a Qt application (then the graph
// falls back to the runtime's).
//
// A window handle (OAHWND) given to IVideoWindow (owner, message drain) is the address of a QWidget.
//
// With SUITE_RENDERER_TRACE naming a file, the renderers append what they did to it, one line each:
//   "video-frame <start>[ <md5>]"   a picture drawn (its start time in 100-ns units as received; the
//                                   MD5 of the picture as received, when SUITE_RENDERER_TRACE_MD5=1;
//                                   planar 4:2:0 is hashed Y, U, V like ffmpeg's framemd5)
//   "video-stop drawn=<n> dropped=<n>"   when the renderer stops
//   "audio-stop samples=<n> device=<0|1>" when the audio renderer stops (samples received)
#pragma once

#include <dshow/uuids.h>
#include <dshow/strmif.h>

// {4E7F1A52-2C3B-4D8E-9A61-7B0C5D2E3F41}
DEFINE_GUID(CLSID_QtVideoRenderer, 0x4E7F1A52, 0x2C3B, 0x4D8E, 0x9A, 0x61, 0x7B, 0x0C, 0x5D, 0x2E, 0x3F,
            0x41);
// {4E7F1A53-2C3B-4D8E-9A61-7B0C5D2E3F41}
DEFINE_GUID(CLSID_QtAudioRenderer, 0x4E7F1A53, 0x2C3B, 0x4D8E, 0x9A, 0x61, 0x7B, 0x0C, 0x5D, 0x2E, 0x3F,
            0x41);

// Quality figures of a video renderer.
DEFINE_GUID(IID_IQualProp, 0x1BD0ECB0, 0xF8E2, 0x11CE, 0xAA, 0xC6, 0x00, 0x20, 0xAF, 0x0B, 0x99, 0xA3);
struct IQualProp : public IUnknown {
  virtual HRESULT get_FramesDroppedInRenderer(int* pcFrames) = 0;
  virtual HRESULT get_FramesDrawn(int* pcFramesDrawn) = 0;
  virtual HRESULT get_AvgFrameRate(int* piAvgFrameRate) = 0;  // frames per 100 seconds
  virtual HRESULT get_Jitter(int* iJitter) = 0;               // milliseconds
  virtual HRESULT get_AvgSyncOffset(int* piAvg) = 0;          // milliseconds
  virtual HRESULT get_DevSyncOffset(int* piDev) = 0;          // milliseconds
};
