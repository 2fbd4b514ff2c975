#pragma once

#include <disc_engines/disc_engines.h>

#include <string>
#include <vector>

#include "engine_base.h"

namespace disc_engines {

// The DVD engine: dvdauthor for the title sets and their title menu (spumux for its buttons),
// genisoimage for images (and for burners mapped onto files), growisofs for real burners.
class CDvdEngine : public CVideoDiscEngine<IDvdEngine> {
 public:
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr);

  STDMETHODIMP EraseDisc(BSTR drive) override;
  STDMETHODIMP IsDiscUsed(BSTR drive, VARIANT_BOOL* used) override;
  STDMETHODIMP SetVolumeName(BSTR name) override;
  STDMETHODIMP Burn(BSTR work_folder, BSTR target, VARIANT_BOOL iso_image) override;
  STDMETHODIMP BurnImage(BSTR image, BSTR drive) override;
  STDMETHODIMP BurnFolder(BSTR folder, BSTR drive) override;

 private:
  explicit CDvdEngine(LPUNKNOWN outer);
  // The steps that put a folder's VIDEO_TS and AUDIO_TS on a drive or into an image file.
  bool AddWriteSteps(std::vector<CDiscJob::Step>& steps, const std::string& folder,
                     const std::u16string& target, bool image);

  // The title menu of the current titles, as the disc shows it.
  MenuPictures RenderTitleMenu() const;
  QImage RenderMenuPicture() const override { return RenderTitleMenu().background; }
};

}  // namespace disc_engines
