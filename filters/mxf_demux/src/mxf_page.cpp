#include "mxf_page.h"

#include <ModulePages.h>

#include <mxf_demux_filter/ids.h>

namespace veltrane::mxfsplitter {
namespace {

const DialogItem kItems[] = {
    {-1, WindowKind::GroupBox, u"Demultiplexing options", 7, 7, 207, 181, 0},
    {IDC_SEPARATE_AUDIO, WindowKind::CheckBox, u"Separate audio channels", 21, 24, 95, 10, BS_AUTOCHECKBOX},
    {IDC_PARSE_EXTERNAL, WindowKind::CheckBox, u"Parse external streams (Panasonic P2, Ikegami)", 21, 42, 169,
     10, BS_AUTOCHECKBOX},
};
const DialogResource kDialog = {102, 221, 207, u"MS Shell Dlg", 8, kItems, 3};

}  // namespace

CMXFDemuxerPropPage::CMXFDemuxerPropPage(LPUNKNOWN pUnk, HRESULT*)
    : CBasePropertyPage("CMXFDemuxerPropPage", pUnk, 102, 104, u"Settings") {}

CMXFDemuxerPropPage::~CMXFDemuxerPropPage() = default;

CUnknown* WINAPI CMXFDemuxerPropPage::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* p = new (std::nothrow) CMXFDemuxerPropPage(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

const DialogResource* CMXFDemuxerPropPage::GetDialogResource() const { return &kDialog; }

HRESULT CMXFDemuxerPropPage::OnConnect(IUnknown* pUnknown) {
  if (!pUnknown) return E_POINTER;
  const HRESULT hr = pUnknown->QueryInterface(IID_IModuleConfig, m_pConfig.put_void());
  if (FAILED(hr)) return hr;
  return m_pConfig ? S_OK : E_NOINTERFACE;
}

HRESULT CMXFDemuxerPropPage::OnDisconnect() {
  if (!m_pConfig) return S_OK;
  m_pConfig->RevertChanges();
  m_pConfig.reset();
  return S_OK;
}

HRESULT CMXFDemuxerPropPage::OnActivate() {
  m_Separate.Attach(GetDlgItem(m_Dlg, IDC_SEPARATE_AUDIO));
  m_External.Attach(GetDlgItem(m_Dlg, IDC_PARSE_EXTERNAL));
  UpdateControls();
  if (m_pPageSite) m_pPageSite->OnStatusChange(m_bDirty ? PROPPAGESTATUS_DIRTY : PROPPAGESTATUS_VALIDATE);
  return S_OK;
}

void CMXFDemuxerPropPage::UpdateControls() {
  if (!m_pConfig) return;
  const GUID* ids[2] = {&MXFDEMUX_SeparateAudioChannels, &MXFDEMUX_ParseExternalStreams};
  HCheckBox* boxes[2] = {&m_Separate, &m_External};
  for (int i = 0; i < 2; ++i) {
    ComPtr<IParamConfig> param;
    if (FAILED(m_pConfig->GetParamConfig(ids[i], param.put())) || !param) continue;
    VARIANT v;
    VariantInit(&v);
    param->GetValue(&v, TRUE);
    if (const auto n = VariantToInt(v)) boxes[i]->SetCheck(*n != 0);
    VariantClear(&v);
  }
}

INT_PTR CMXFDemuxerPropPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_COMMAND) {
    if (LOWORD(wParam) == IDC_SEPARATE_AUDIO || LOWORD(wParam) == IDC_PARSE_EXTERNAL) SetDirty();
    return 1;
  }
  return CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
}

HRESULT CMXFDemuxerPropPage::OnApplyChanges() {
  if (!m_pConfig) return S_OK;
  const GUID* ids[2] = {&MXFDEMUX_SeparateAudioChannels, &MXFDEMUX_ParseExternalStreams};
  HCheckBox* boxes[2] = {&m_Separate, &m_External};
  for (int i = 0; i < 2; ++i) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_INT;
    v.intVal = boxes[i]->IsEnabled() && boxes[i]->GetCheck() == 1 ? 1 : 0;
    m_pConfig->SetValue(ids[i], &v);
  }
  VARIANT reason;
  VariantInit(&reason);
  if (FAILED(m_pConfig->CommitChanges(&reason)) && reason.vt == VT_BSTR && reason.bstrVal)
    MessageBoxW(m_Dlg, reason.bstrVal, u"Warning", MB_OK);
  VariantClear(&reason);
  UpdateControls();
  return S_OK;
}

}  // namespace veltrane::mxfsplitter
