// Module entry points: the filter's class factory and its registration, with the extra
// HKEY_CLASSES_ROOT "Filter\{CLSID}" key.
#include "mp4mux_filter.h"

using veltrane::mp4muxer::CLSID_MP4Muxer;
using veltrane::mp4muxer::CMP4MuxerFilter;

CFactoryTemplate g_Templates[] = {
    {u"Veltrane MP4 Multiplexer", &CLSID_MP4Muxer, CMP4MuxerFilter::CreateInstance, nullptr,
     veltrane::mp4muxer::MP4MuxerSetup()},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {
const DShowModuleExtras kExtras = {{&CLSID_MP4Muxer}};
}  // namespace

DSHOW_FILTER_MODULE_ENTRY_POINTS_WITH(kExtras)
