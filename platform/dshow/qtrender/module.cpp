// The module dshow_qt_renderers: the Qt video and audio renderers by class identifier, registered
// just above the runtime's device-less renderers.
#include <dshow/qt_renderers.h>
#include <dshow/streams.h>

#include "renderers.h"

namespace {

// I420 and IYUV name one layout; YV12 swaps its chroma planes. A type added here is counted by
// sizeof below.
const AMOVIESETUP_MEDIATYPE kVideoTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12},  {&MEDIATYPE_Video, &MEDIASUBTYPE_I420},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_IYUV},  {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32},
};
const AMOVIESETUP_MEDIATYPE kAudioTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM},
                                             {&MEDIATYPE_Audio, &MEDIASUBTYPE_IEEE_FLOAT}};
// The flags mean rendered, not an output, not optional, not repeated: exactly one input pin. The
// cast fits a non-const name field.
const AMOVIESETUP_PIN kVideoPins[] = {{const_cast<LPWSTR>(u"Input"), TRUE, FALSE, FALSE, FALSE, &GUID_NULL,
                                       nullptr, sizeof(kVideoTypes) / sizeof(kVideoTypes[0]), kVideoTypes}};
const AMOVIESETUP_PIN kAudioPins[] = {{const_cast<LPWSTR>(u"Audio Input pin (rendered)"), TRUE, FALSE, FALSE,
                                       FALSE, &GUID_NULL, nullptr,
                                       sizeof(kAudioTypes) / sizeof(kAudioTypes[0]), kAudioTypes}};
// Higher merit is tried first, so a failed creation here still leaves lower-merit renderers to
// try.
const AMOVIESETUP_FILTER kVideoSetup = {&CLSID_QtVideoRenderer, u"Video Renderer", MERIT_PREFERRED + 1, 1,
                                        kVideoPins};
const AMOVIESETUP_FILTER kAudioSetup = {&CLSID_QtAudioRenderer, u"Default DirectSound Device",
                                        MERIT_PREFERRED + 1, 1, kAudioPins};

}  // namespace

// The base classes' factory code looks for this table and its count by these global names, so both
// stay outside the anonymous namespace; nullptr means no load-time init routine.
CFactoryTemplate g_Templates[] = {
    {kVideoSetup.strName, kVideoSetup.clsID, qtrender::CreateVideoRenderer, nullptr, &kVideoSetup},
    {kAudioSetup.strName, kAudioSetup.clsID, qtrender::CreateAudioRenderer, nullptr, &kAudioSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

DSHOW_FILTER_MODULE_ENTRY_POINTS()
