// The runtime module's classes and shared services.
#pragma once

#include <dshow/streams.h>

#include <vector>

namespace dshow_runtime {

// Preferred decoder for a media subtype, set through the plug-in control (process-wide).
bool PreferredClsid(REFGUID subtype, CLSID* clsid);
// Registered filters (read from the registry).
std::vector<FilterRecord> CachedFilterRecords();

CUnknown* CreateAsyncReader(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateFileWriter(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateNullRenderer(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateVideoRenderer(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateAudioRenderer(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateFilterMapper(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreatePluginControl(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateSystemClock(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateSystemDeviceEnum(LPUNKNOWN pUnk, HRESULT* phr);

}  // namespace dshow_runtime
