#pragma once

#include <disc_engines/disc_engines.h>

#include <string>
#include <vector>

#include "engine_base.h"

namespace disc_engines {

// The Blu-ray engine: each title muxed into a clip of BDMV/STREAM, the navigation files written
// beside them, then the disc (BDMV and an empty CERTIFICATE) written by xorriso as ISO 9660. Its
// menu interface keeps the design and draws the preview of the title menu.
class CBluRayEngine : public CVideoDiscEngine<IBluRayEngine> {
 public:
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr);

  STDMETHODIMP ReservedSlot10() override { return E_NOTIMPL; }
  STDMETHODIMP ReservedSlot11() override { return E_NOTIMPL; }
  STDMETHODIMP SetVolumeName(BSTR name) override;
  STDMETHODIMP Burn(BSTR work_folder, BSTR target, VARIANT_BOOL iso_image) override;

 private:
  explicit CBluRayEngine(LPUNKNOWN outer);
  QImage RenderMenuPicture() const override;
};

}  // namespace disc_engines
