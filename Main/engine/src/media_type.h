// Freeing the media-type records that pins hand out (format block and object in task memory).
#pragma once

#include <dshow/strmif.h>

namespace sandrel {

inline void FreeType(AM_MEDIA_TYPE& mt) {
  if (mt.pbFormat) CoTaskMemFree(mt.pbFormat);
  mt.pbFormat = nullptr;
  mt.cbFormat = 0;
  if (mt.pUnk) mt.pUnk->Release();
  mt.pUnk = nullptr;
}

inline void DeleteType(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  FreeType(*mt);
  CoTaskMemFree(mt);
}

}  // namespace sandrel
