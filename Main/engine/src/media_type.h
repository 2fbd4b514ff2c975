// Freeing the media-type records that pins hand out (format block and object in task memory).
#pragma once

#include <com/comptr.h>
#include <dshow/strmif.h>

#include <utility>

namespace sandrel {

inline void FreeType(AM_MEDIA_TYPE& mt) {
  if (mt.pbFormat) CoTaskMemFree(mt.pbFormat);
  mt.pbFormat = nullptr;
  mt.cbFormat = 0;
  ComPtr<IUnknown>::Attach(std::exchange(mt.pUnk, nullptr)).reset();  // the record's reference
}

inline void DeleteType(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  FreeType(*mt);
  CoTaskMemFree(mt);
}

}  // namespace sandrel
