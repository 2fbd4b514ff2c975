/*
 * Collects track paths and hands them to one background job at Burn; instances are made through
 * Create, as the constructor is private.
 */
#pragma once

#include <disc_engines/disc_engines.h>
#include <win32/path.h>

#include <string>
#include <vector>

#include "engine_base.h"

namespace disc_engines {

class CAudioCdEngine : public CDiscEngine<IAudioCdEngine> {
 public:
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr);

  STDMETHODIMP ReservedSlot10() override { return E_NOTIMPL; }
  STDMETHODIMP ReservedSlot11() override { return E_NOTIMPL; }
  STDMETHODIMP AddTrack(BSTR wave_path) override;
  STDMETHODIMP Burn(LONG reserved) override;

 private:
  explicit CAudioCdEngine(LPUNKNOWN outer);

  // Native paths in track order, emptied by Burn.
  std::vector<std::string> tracks_;
};

}  // namespace disc_engines
