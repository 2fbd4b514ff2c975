// The sink's parameter page: the settings library's list, refreshed on every change the sink
// reports, with a refused commit shown in a "Warning" box.
#pragma once

#include <ModulePages.h>

class CSinkProperty : public CM4PropPageSettings {
 public:
  CSinkProperty(LPUNKNOWN pUnk, HRESULT* phr);
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  const DialogResource* GetDialogResource() const override;
  HRESULT OnApplyChanges() override;
};
