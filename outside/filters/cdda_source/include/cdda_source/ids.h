// The CD audio source "CDDA Source": a drive ("D:") and a 0-based track index in, the track as
// 44.1 kHz 16-bit stereo PCM out of its one pin (with IMediaSeeking).
#pragma once

#include <dshow/uuids.h>

DEFINE_GUID(CLSID_CddaSource, 0xD1A95825, 0x3A54, 0x4810, 0x9A, 0x32, 0xEC, 0x9A, 0x97, 0xF1, 0xAA, 0x48);
DEFINE_GUID(IID_ICddaSource, 0xB2634E80, 0xE2BB, 0x4D58, 0x99, 0x12, 0xA3, 0xA6, 0x48, 0x33, 0x90, 0x97);
struct ICddaSource : public IUnknown {
  // The drive letter and colon of a drive of the drive map.
  virtual HRESULT STDMETHODCALLTYPE SetDrive(BSTR drive) = 0;
  // The track, counted from the disc's first track; a data track is refused.
  virtual HRESULT STDMETHODCALLTYPE SetTrack(short track) = 0;
};
