#pragma once

#include <disc_engines/disc_engines.h>

#include <string>
#include <vector>

#include <win32/path.h>

#include "disc_job.h"
#include "menu_render.h"

namespace disc_engines {

// The DVD engine: dvdauthor for the title sets and their title menu (spumux for its buttons),
// genisoimage for images (and for burners mapped onto files), growisofs for real burners.
class CDvdEngine : public CUnknown, public IDvdEngine, public IMenuDesign {
 public:
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP AutomationSlot3() override { return E_NOTIMPL; }
  STDMETHODIMP AutomationSlot4() override { return E_NOTIMPL; }
  STDMETHODIMP AutomationSlot5() override { return E_NOTIMPL; }
  STDMETHODIMP AutomationSlot6() override { return E_NOTIMPL; }
  STDMETHODIMP GetProgress(float* total, float* current, BSTR* status, VARIANT_BOOL* done) override;
  STDMETHODIMP GetResult(VARIANT_BOOL* failed, BSTR* message) override;
  STDMETHODIMP Abort() override;
  STDMETHODIMP EraseDisc(BSTR drive) override;
  STDMETHODIMP IsDiscUsed(BSTR drive, VARIANT_BOOL* used) override;
  STDMETHODIMP SetVideoSystem(LONG system) override;
  STDMETHODIMP SetVolumeName(BSTR name) override;
  STDMETHODIMP AddTitle(BSTR path) override;
  STDMETHODIMP Burn(BSTR work_folder, BSTR target, VARIANT_BOOL iso_image) override;
  STDMETHODIMP GetBurnerCount(SHORT* count) override;
  STDMETHODIMP GetBurnerName(SHORT index, BSTR* name) override;
  STDMETHODIMP ResetProject() override;
  STDMETHODIMP BurnImage(BSTR image, BSTR drive) override;
  STDMETHODIMP BurnFolder(BSTR folder, BSTR drive) override;

  STDMETHODIMP SetBackgroundPicture(BSTR path) override;
  STDMETHODIMP SetBackgroundColor(DWORD color) override;
  STDMETHODIMP SetHeaderFont(BSTR face, VARIANT_BOOL bold, VARIANT_BOOL italic, LONG size,
                             DWORD color) override;
  STDMETHODIMP SetTitleFont(BSTR face, VARIANT_BOOL bold, VARIANT_BOOL italic, LONG size,
                            DWORD color) override;
  STDMETHODIMP RenderPreview(IStream* stream) override;

 private:
  explicit CDvdEngine(LPUNKNOWN outer);
  ~CDvdEngine() override;
  // The steps that put a folder's VIDEO_TS and AUDIO_TS on a drive or into an image file.
  bool AddWriteSteps(std::vector<CDiscJob::Step>& steps, const std::string& folder,
                     const std::u16string& target, bool image);

  // The title menu of the current titles, as the disc shows it.
  MenuPictures RenderTitleMenu() const;

  std::vector<std::string> titles_;
  MenuStyle menu_;
  std::string volume_ = "DVD_VIDEO";
  bool ntsc_ = false;
  CDiscJob job_;
};

}  // namespace disc_engines
