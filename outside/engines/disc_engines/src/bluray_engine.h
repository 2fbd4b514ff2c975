#pragma once

#include <disc_engines/disc_engines.h>

#include <string>
#include <vector>

#include "bdmv_menu.h"

#include "engine_base.h"

namespace disc_engines {

// The Blu-ray engine: each title muxed into a clip of BDMV/STREAM, the title menu into a clip of
// its own with the buttons as interactive graphics, the navigation files written beside them,
// then the disc (BDMV and an empty CERTIFICATE) written as a UDF 2.50 image. Its menu
// interface keeps the design and draws the preview of the title menu.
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
  // The menu's picture and its button pictures over the design's colours.
  void RenderTitleMenu(QImage* background, QVector<QRgb>* palette,
                       std::vector<bdmv::MenuButton>* buttons) const;
};

}  // namespace disc_engines
