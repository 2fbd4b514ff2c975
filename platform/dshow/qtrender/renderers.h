// Creation functions of the module's renderers.
#pragma once

#include <dshow/streams.h>

namespace qtrender {

// Fail (the graph then takes the next renderer) in a process without a QApplication.
CUnknown* CreateVideoRenderer(LPUNKNOWN pUnk, HRESULT* phr);
// Fails in a process without a Qt application object.
CUnknown* CreateAudioRenderer(LPUNKNOWN pUnk, HRESULT* phr);

}  // namespace qtrender
