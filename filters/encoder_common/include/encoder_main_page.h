// The base of the video encoders' "Main Settings" pages: the settings interface of the filter, the
// 100 ms refresh of states and statistics, named-value combos, the frame QPs box ("I-P-B"), the
// GOP length and B frame arrows kept consistent, and the commit on Apply. A page supplies its
// dialog table, its controls and how they load and save.
#pragma once

#include <DialogControls.h>
#include <IModuleConfig.h>
#include <ModulePages.h>
#include <dshow/streams.h>

#include <array>
#include <new>
#include <optional>
#include <string>

class CEncoderMainPage : public CBasePropertyPage, public IModuleCallback {
 public:
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // The filter changed a value: the controls show the pending values again.
  STDMETHODIMP OnParamsChanged(LONG cParams, const GUID* pParamIDs) override;

  const DialogResource* GetDialogResource() const override { return &m_Dialog; }
  HRESULT OnDisconnect() override;
  // Attaches and loads the controls, then refreshes their states ten times a second.
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override;
  // Saves what the controls show (while active) and commits the pending values.
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

 protected:
  // A page class's factory entry (its CreateInstance).
  template <class Page>
  static CUnknown* WINAPI Create(LPUNKNOWN pUnk, HRESULT* phr) {
    auto* p = new (std::nothrow) Page(pUnk, phr);
    if (!p && phr) *phr = E_OUTOFMEMORY;
    return p;
  }

  CEncoderMainPage(const char* name, LPUNKNOWN pUnk, const DialogResource& dialog, int titleId);
  ~CEncoderMainPage() override;

  // What a page supplies.
  virtual void AttachControls() = 0;
  virtual void LoadControls() = 0;
  virtual HRESULT SaveControls() = 0;
  // Enables what the values allow and shows the input and coding statistics.
  virtual void RefreshStates() = 0;
  // Around the commit of Apply (the saved controls are pending by then).
  virtual void BeforeCommit() {}
  virtual void AfterCommit(HRESULT, const VARIANT& /*reason*/) {}

  ComPtr<IParamConfig> Param(const GUID* id) const;
  // The pending (edited) and the committed value; nullopt when there is none.
  std::optional<long long> PendingInt(const GUID* id) const;
  std::optional<long long> CommittedInt(const GUID* id) const;
  double CommittedReal(const GUID* id) const;
  // Fills the combo with the parameter's value names on the first load after activation, then
  // selects the name of the pending value.
  void LoadCombo(const GUID* id, HComboBox& box);
  // Stores the value of the chosen name as pending.
  void StoreCombo(const GUID* id, HComboBox& box);
  // The refused-value box: the parameter, what was typed and why.
  void TellRefused(IParamConfig* param, const std::u16string& typed, HRESULT why);
  void ReportDirty();

  // The frame QPs box: "I-P-B" of the pending values (left alone unless all three exist), and
  // the three numbers it reads when each is a whole number of at least 0.
  void LoadQps(HEditBox& box, const GUID* i, const GUID* p, const GUID* b);
  static std::optional<std::array<int, 3>> ReadQps(const HEditBox& box);

  // Binds each up-down to its edit box; arrowing keeps the B frames below the GOP length and at
  // most 3. True when the scroll came from one of the two.
  void AttachArrows(int gopSpin, int gopEdit, int bSpin, int bEdit);
  bool TrackArrows(HWND from);

  struct Statistics {
    const GUID *frames, *speed, *bitrate, *psnr;
    int framesText, speedText, bitrateText, psnrText;
    const char* psnrFormat;
  };
  // Encoded frames, average speed and bit rate, and the PSNR while its box is checked.
  void ShowStatistics(const Statistics& s, const HCheckBox& psnrCheck);
  void ShowText(int control, const std::u16string& text);
  // "YUV 4:2:0", ... "RGB 32" for the colour space numbers 0 to 4, else nullptr.
  static const char* ColourName(long long colour);
  static std::u16string Widen(const std::string& s);
  static std::string Narrow(const char16_t* text);
  static std::u16string Printf(const char* format, double v);

  ComPtr<IModuleConfig> m_pConfig;
  HSpin m_Gop, m_BFrames;
  int m_nLastGop = 0, m_nLastBFrames = 0;
  // The controls are attached and loaded (from the end of OnActivate to OnDeactivate).
  bool m_bLoaded = false;

 private:
  const DialogResource& m_Dialog;
  UINT_PTR m_nTimer = 0;
};
