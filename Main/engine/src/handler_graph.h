// Small graph steps the output formats share: creating a filter, a pin by name, a file name
// through IFileSinkFilter, integer settings through IModuleConfig.
#pragma once

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/strmif.h>
#include <sandrel/cstring.h>

namespace sandrel {

inline HRESULT CreateFilterByClass(REFCLSID clsid, ComPtr<IBaseFilter>* filter) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter->put_void());
}

inline ComPtr<IPin> PinOf(IBaseFilter* filter, const char16_t* name) {
  ComPtr<IPin> pin;
  if (filter) filter->FindPin(name, pin.put());
  return pin;
}

inline bool PinIsConnected(IPin* pin) {
  ComPtr<IPin> peer;
  return pin && SUCCEEDED(pin->ConnectedTo(peer.put())) && peer;
}

// The file a sink writes (missing IFileSinkFilter: E_FAIL).
inline HRESULT SetSinkFile(IBaseFilter* filter, const CString& path) {
  ComPtr<IFileSinkFilter> sink;
  if (FAILED(filter->QueryInterface(IID_IFileSinkFilter, sink.put_void())) || !sink) return E_FAIL;
  return sink->SetFileName(path.c_str(), nullptr);
}

inline HRESULT SetConfigValue(IModuleConfig* config, const GUID& id, VARTYPE type, LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = type;
  v.lVal = value;
  return config->SetValue(&id, &v);
}

inline ComPtr<IModuleConfig> ConfigOf(IBaseFilter* filter) {
  ComPtr<IModuleConfig> config;
  if (filter) filter->QueryInterface(IID_IModuleConfig, config.put_void());
  return config;
}

// Connects an output pin directly to a named input of a filter.
inline HRESULT ConnectTo(IGraphBuilder* graph, IPin* out, IBaseFilter* filter, const char16_t* input) {
  ComPtr<IPin> in = PinOf(filter, input);
  if (!out || !in) return VFW_E_NOT_FOUND;
  return graph->ConnectDirect(out, in.get(), nullptr);
}

}  // namespace sandrel
