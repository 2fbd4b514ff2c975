// The runtime module: the filter graph manager, the platform filters and services by class identifier.
#include <dshow/devenum.h>

#include "graph.h"
#include "runtime.h"

namespace {

// Ties class identifiers to creation functions and describes the filters among them for
// registration. The setup data nests: media types feed pins, pins feed filters, and an entry of
// g_Templates points to its filter's setup. Entries without setup data, such as the clock and the
// graph, can be created by identifier but describe no pins or merit. The DirectShow class factory
// code finds the table through the global names g_Templates and g_cTemplates, so both names must
// stay.
const AMOVIESETUP_MEDIATYPE kStreamType = {&MEDIATYPE_Stream, &GUID_NULL};
// GUID_NULL works as a wildcard: a mapper query without exact matching accepts it against whatever
// type is asked for.
const AMOVIESETUP_MEDIATYPE kAnyType = {&GUID_NULL, &GUID_NULL};
// These subtypes only advertise the renderer to a filter search; the pin's CheckMediaType decides
// when a connection is made. A subtype added here must be accepted there too, or the search offers
// a filter that then refuses the type.
const AMOVIESETUP_MEDIATYPE kVideoTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32},  {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB565}, {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB555},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2},   {&MEDIATYPE_Video, &MEDIASUBTYPE_UYVY},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12},   {&MEDIATYPE_Video, &MEDIASUBTYPE_IYUV},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_I420},   {&MEDIATYPE_Video, &MEDIASUBTYPE_NV12},
};
const AMOVIESETUP_MEDIATYPE kAudioTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM},
                                             {&MEDIATYPE_Audio, &MEDIASUBTYPE_IEEE_FLOAT}};

const AMOVIESETUP_PIN kReaderPins[] = {
    {const_cast<LPWSTR>(u"Output"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kStreamType}};
// The two flags after the name stand for rendered and output: this is an input pin that consumes
// its data, which is what a mapper query with bRender looks for.
const AMOVIESETUP_PIN kWriterPins[] = {
    {const_cast<LPWSTR>(u"in"), TRUE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kAnyType}};
const AMOVIESETUP_PIN kNullPins[] = {
    {const_cast<LPWSTR>(u"In"), TRUE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kAnyType}};
const AMOVIESETUP_PIN kVideoPins[] = {{const_cast<LPWSTR>(u"In"), TRUE, FALSE, FALSE, FALSE, &GUID_NULL,
                                       nullptr, sizeof(kVideoTypes) / sizeof(kVideoTypes[0]), kVideoTypes}};
const AMOVIESETUP_PIN kAudioPins[] = {{const_cast<LPWSTR>(u"In"), TRUE, FALSE, FALSE, FALSE, &GUID_NULL,
                                       nullptr, sizeof(kAudioTypes) / sizeof(kAudioTypes[0]), kAudioTypes}};

const AMOVIESETUP_FILTER kReaderSetup = {&CLSID_AsyncReader, u"File Source (Async.)", MERIT_UNLIKELY, 1,
                                         kReaderPins};
// A search that asks for more than MERIT_DO_NOT_USE passes over this filter and the null renderer,
// while the MERIT_PREFERRED renderers below rank high in it.
const AMOVIESETUP_FILTER kWriterSetup = {&CLSID_FileWriter, u"File writer", MERIT_DO_NOT_USE, 1, kWriterPins};
const AMOVIESETUP_FILTER kNullSetup = {&CLSID_NullRenderer, u"Null Renderer", MERIT_DO_NOT_USE, 1, kNullPins};
const AMOVIESETUP_FILTER kVideoSetup = {&CLSID_VideoRenderer, u"Video Renderer", MERIT_PREFERRED, 1,
                                        kVideoPins};
const AMOVIESETUP_FILTER kAudioSetup = {&CLSID_DSoundRender, u"Audio Renderer", MERIT_PREFERRED, 1,
                                        kAudioPins};

CUnknown* CreateGraph(LPUNKNOWN pUnk, HRESULT* phr) { return CFilterGraph::CreateInstance(pUnk, phr); }
CUnknown* CreateAllocator(LPUNKNOWN pUnk, HRESULT* phr) { return CMemAllocator::CreateInstance(pUnk, phr); }

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"Filter Graph", &CLSID_FilterGraph, CreateGraph, nullptr, nullptr},
    {u"File Source (Async.)", &CLSID_AsyncReader, dshow_runtime::CreateAsyncReader, nullptr, &kReaderSetup},
    {u"File writer", &CLSID_FileWriter, dshow_runtime::CreateFileWriter, nullptr, &kWriterSetup},
    {u"Null Renderer", &CLSID_NullRenderer, dshow_runtime::CreateNullRenderer, nullptr, &kNullSetup},
    {u"Video Renderer", &CLSID_VideoRenderer, dshow_runtime::CreateVideoRenderer, nullptr, &kVideoSetup},
    {u"Audio Renderer", &CLSID_DSoundRender, dshow_runtime::CreateAudioRenderer, nullptr, &kAudioSetup},
    {u"Filter Mapper2", &CLSID_FilterMapper2, dshow_runtime::CreateFilterMapper, nullptr, nullptr},
    {u"Plugin Control", &CLSID_PluginControl, dshow_runtime::CreatePluginControl, nullptr, nullptr},
    {u"System Clock", &CLSID_SystemClock, dshow_runtime::CreateSystemClock, nullptr, nullptr},
    {u"Memory Allocator", &CLSID_MemoryAllocator, CreateAllocator, nullptr, nullptr},
    {u"System Device Enum", &CLSID_SystemDeviceEnum, dshow_runtime::CreateSystemDeviceEnum, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

DSHOW_FILTER_MODULE_ENTRY_POINTS()
