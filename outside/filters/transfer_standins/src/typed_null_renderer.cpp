// The typed null renderer as a module of its own, registered and created by class identifier; the
// renderer itself is the one the metadata reader's server registers in its process.
#include <typed_null_renderer/typed_null_renderer.h>

#include <dshow/streams.h>

namespace {

const AMOVIESETUP_MEDIATYPE kAny = {&GUID_NULL, &GUID_NULL};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"In"), TRUE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kAny}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_TypedNullRenderer, u"Typed Null Renderer", MERIT_DO_NOT_USE, 1,
                                   kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"Typed Null Renderer", &CLSID_TypedNullRenderer, typed_null_renderer::create_instance, nullptr,
     &kSetup},
};
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
