#pragma once

#include <disc_engines/disc_engines.h>

#include <string>
#include <vector>

#include "disc_job.h"

namespace disc_engines {

// The Blu-ray engine: each title muxed into a clip of BDMV/STREAM, the navigation files written
// beside them, then the disc (BDMV and an empty CERTIFICATE) written by xorriso as ISO 9660.
class CBluRayEngine : public CUnknown, public IBluRayEngine {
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
  STDMETHODIMP ReservedSlot10() override { return E_NOTIMPL; }
  STDMETHODIMP ReservedSlot11() override { return E_NOTIMPL; }
  STDMETHODIMP SetVideoSystem(LONG system) override;
  STDMETHODIMP SetVolumeName(BSTR name) override;
  STDMETHODIMP AddTitle(BSTR path) override;
  STDMETHODIMP Burn(BSTR work_folder, BSTR target, VARIANT_BOOL iso_image) override;
  STDMETHODIMP GetBurnerCount(SHORT* count) override;
  STDMETHODIMP GetBurnerName(SHORT index, BSTR* name) override;
  STDMETHODIMP ResetProject() override;

 private:
  explicit CBluRayEngine(LPUNKNOWN outer);
  ~CBluRayEngine() override;

  std::vector<std::string> titles_;
  std::string volume_ = "BLURAY";
  bool ntsc_ = false;
  CDiscJob job_;
};

}  // namespace disc_engines
