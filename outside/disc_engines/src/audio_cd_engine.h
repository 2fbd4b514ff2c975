#pragma once

#include <disc_engines/disc_engines.h>
#include <win32/path.h>

#include <string>
#include <vector>

#include "disc_job.h"

namespace disc_engines {

class CAudioCdEngine : public CUnknown, public IAudioCdEngine {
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
  STDMETHODIMP AddTrack(BSTR wave_path) override;
  STDMETHODIMP Burn(LONG reserved) override;
  STDMETHODIMP GetBurnerCount(SHORT* count) override;
  STDMETHODIMP GetBurnerName(SHORT index, BSTR* name) override;

 private:
  explicit CAudioCdEngine(LPUNKNOWN outer);
  ~CAudioCdEngine() override;

  std::vector<std::string> tracks_;
  CDiscJob job_;
};

}  // namespace disc_engines
