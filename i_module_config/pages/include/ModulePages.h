// The settings library's property pages: the parameter list (CRepView with its in-place editors,
// hosted by CM4PropPageSettings), the about page (CM4PropPageAbout) and the base of pages that
// keep a private copy of some settings (CMp4PropPageBase). Every filter module links its own copy.
#pragma once

#include <IModuleConfig.h>
#include <com/comptr.h>
#include <dshow/cprop.h>
#include <dshow/window.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Dialog and string ids of the library's pages.
#define IDD_ABOUT_PAGE 104
#define IDD_SETTINGS_PAGE 105
#define IDS_ABOUT_TITLE 101
#define IDS_SETTINGS_TITLE 102
#define IDC_PARAM_LIST 2
#define IDC_ABOUT_VERSION 1001
#define IDC_ABOUT_NOTICE 1004
#define IDC_ABOUT_WEB 1005
// A row was edited (the list tells the page).
#define WM_PARAM_EDITED (WM_USER + 101)

// Texts of a value: reals "%3.2f", texts as they are, booleans "True"/"False", integers in
// decimal (unsigned types unsigned). At most size - 1 characters and a terminator.
void FormatValue(const VARIANT& value, char16_t* buffer, size_t size);
std::u16string FormatValue(const VARIANT& value);
// Reads text into the value's own type: whole decimal integers within the type's range, finite
// reals, "True"/"False" (or 1/0) for booleans, currency in units; other types become a VT_BSTR
// that the parameter converts. DISP_E_TYPEMISMATCH for text that does not read whole,
// DISP_E_OVERFLOW for a value the type cannot hold; the value is then left as it was.
HRESULT ParseValue(const char16_t* text, VARIANT* value);
// A value as a whole number or a real: nullopt when it does not convert, so that a failed
// conversion is never read as a number.
std::optional<long long> VariantToInt(const VARIANT& value);
std::optional<double> VariantToReal(const VARIANT& value);
// The names of a parameter's valid values in its order (an unnamed value as ""), and the name of
// its pending value ("" when it has none).
std::vector<std::u16string> ValueNames(IParamConfig* param);
std::u16string PendingValueName(IParamConfig* param);
// The message a refused value shows: the parameter's name, what was typed, why, its range.
std::u16string RefusedValueText(IParamConfig* param, const std::u16string& text, HRESULT why);

class CRepView;

// An in-place editor over a value cell.
class CBaseControl : public IMessageFilter {
 public:
  CBaseControl(CRepView* view, HWND list, int id, IParamConfig* param);
  virtual ~CBaseControl();
  virtual void OnPartDestroyed() {}
  // Stores the edited value as the pending value.
  virtual void Commit() = 0;
  HWND Window() const { return m_hWnd; }
  bool FilterMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

 protected:
  // Stores value as pending when it was read (parsed) and the parameter takes it; otherwise
  // tells the user and keeps the old value.
  void Store(const std::u16string& text, VARIANT* value, HRESULT parsed);
  CRepView* m_pView;
  HWND m_hParent;
  HWND m_hWnd = nullptr;
  int m_nId;
  ComPtr<IParamConfig> m_pParam;
};

class CPropEdit : public CBaseControl {
 public:
  CPropEdit(CRepView* view, HWND list, int id, IParamConfig* param, RECT cell);
  void Commit() override;
};

class CPropList : public CBaseControl {
 public:
  CPropList(CRepView* view, HWND list, int id, IParamConfig* param, RECT cell, LONG count);
  void Commit() override;
};

class CPropRange : public CBaseControl {
 public:
  CPropRange(CRepView* view, HWND list, int id, IParamConfig* param, RECT cell);
  ~CPropRange() override;
  void OnPartDestroyed() override;
  void Commit() override;
  HWND UpDown() const { return m_hUpDown; }

 private:
  HWND m_hUpDown = nullptr;
  bool m_bReal = false;
};

// The report list of a filter's parameters: one row per parameter (name, value text), an
// in-place editor over the value cell, and a thread that re-reads the values when told to and
// posts the texts to the list's thread.
class CRepView : public IMessageFilter {
 public:
  enum class Variant { Standard, Narrow };
  explicit CRepView(HWND parent, Variant variant = Variant::Standard);
  virtual ~CRepView();

  bool Create(HWND parent, RECT rect, int id);
  // Column of half the list's width (a percentage of it in the narrow variant).
  void InsertColumn(int index, const char16_t* text, int percent = 50);
  HRESULT AddParam(IParamConfig* param);
  void UpdateRow(int row, IParamConfig* param);
  void Refresh();
  void BeginEdit(int id);
  void StopRefreshThread();
  void Destroy();

  HWND List() const { return m_hList; }
  CBaseControl* Editor() const { return m_pEditor; }
  int EditedRow() const { return m_nEditedRow; }
  int RowCount() const;
  // The settings interface behind the list (the narrow variant enables the list on refresh).
  void SetModuleConfig(bool attached) { m_bAttached = attached; }

  bool FilterMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

  // Shared by every editor of the process: Escape clears it for the editor being closed.
  static bool s_bCommit;
  // Ends an edit: the row shows the pending value again, the page hears of the edit, the editor
  // goes.
  void FinishEdit();
  void DestroyEditor();

 private:
  struct Shared {
    std::mutex lock;
    std::vector<ComPtr<IParamConfig>> params;  // for the refresh thread
    std::vector<std::u16string> texts;         // the thread's last reading
    std::atomic<bool> stop{false};
  };
  static std::u16string RowText(IParamConfig* param);
  void RefreshThreadProc();
  void ApplyTexts();
  void DeleteRows();

  HWND m_hParent;
  CBaseControl* m_pEditor = nullptr;
  int m_nEditedRow = -1;
  HWND m_hList = nullptr;
  Variant m_variant;
  bool m_bAttached = false;
  std::thread m_thread;
  HANDLE m_hRefresh;
  HANDLE m_hStop;
  std::shared_ptr<Shared> m_shared;
};

// The parameter page: a list of the filter's visible parameters, committed on apply and reverted
// when the page goes without applying.
class CM4PropPageSettings : public CBasePropertyPage, public IModuleCallback {
 public:
  CM4PropPageSettings(LPUNKNOWN pUnk, HRESULT* phr, const char16_t* title = u"Settings",
                      bool callbacks = false, CRepView::Variant variant = CRepView::Variant::Standard);
  ~CM4PropPageSettings() override;
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  // The encoder filters' variant: refreshed by the filter's change callbacks.
  static CUnknown* WINAPI CreateCallbackInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP OnParamsChanged(LONG cParams, const GUID* pParamIDs) override;

  const DialogResource* GetDialogResource() const override;
  HRESULT OnConnect(IUnknown* pUnknown) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override;
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

  CRepView* View() const { return m_pView; }

 protected:
  // Names of the two columns and their share of the list's width.
  const char16_t* m_pszNameColumn = u"Parameter";
  const char16_t* m_pszValueColumn = u"Value";
  int m_nNamePercent = 50;
  int m_nValuePercent = 50;
  CRepView* m_pView = nullptr;
  ComPtr<IModuleConfig> m_pConfig;
  bool m_bCallbacks;
  CRepView::Variant m_variant;
};

// Texts of a module's about page: constants of each filter module.
struct AboutTexts {
  const char16_t* product;
  const char16_t* version;
  const char16_t* buildDate;
  const char16_t* notice;
  const char16_t* web;
};
// A module's texts; the library's default names the suite (a module may define its own).
const AboutTexts& ModuleAboutTexts();

// The logo of the about pages, drawn by the library: premultiplied BGRA.
struct LogoBitmap {
  int width;
  int height;
  std::vector<uint32_t> pixels;
};
const LogoBitmap& AboutLogo();
// The same mark at another size (wider pictures get a bar beside it).
LogoBitmap DrawLogo(int width, int height);

class CM4PropPageAbout : public CBasePropertyPage {
 public:
  CM4PropPageAbout(LPUNKNOWN pUnk, HRESULT* phr);
  ~CM4PropPageAbout() override;
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  const DialogResource* GetDialogResource() const override;
  HRESULT OnConnect(IUnknown* pUnknown) override;
  HRESULT OnDisconnect() override { return S_OK; }
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override { return S_OK; }
  HRESULT OnApplyChanges() override { return S_OK; }
  INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  ComPtr<IModuleConfig> m_pConfig;
};

// Base of pages with a private copy of their settings: load, show, apply and commit hooks.
class CMp4PropPageBase : public CBasePropertyPage {
 public:
  CMp4PropPageBase(const char* pName, LPUNKNOWN pUnk, int DialogId, int TitleId, LPCWSTR title);
  ~CMp4PropPageBase() override;

  STDMETHODIMP IsPageDirty() override { return m_bDirty ? S_OK : S_FALSE; }
  HRESULT OnConnect(IUnknown* pUnknown) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override;
  HRESULT OnApplyChanges() override;

  virtual HRESULT ReadControls() = 0;  // never called by the base
  virtual HRESULT ApplyControls() = 0;
  virtual HRESULT ShowState() = 0;
  virtual HRESULT LoadState() = 0;
  virtual HRESULT CommitSettings() = 0;

 protected:
  ComPtr<IModuleConfig> m_pConfig;
  LONG m_bActive32 = 0;
  BYTE m_Private[88] = {};
  LONG m_bApplying = 0;
};
