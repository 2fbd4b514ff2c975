// The three outside filters that travel with the player in its "Codecs" folder, one class per module
// (CODECS_MODULE selects which). The decoders load their engine library from their own folder.
#include <ffmpeg_filters/ids.h>

#include "fffilters.h"

namespace {

using namespace ffstandin;

#define N(a) (sizeof(a) / sizeof((a)[0]))
// Only the direction, the name and the types differ between pins: none is rendered, optional or
// multiple, and GUID_NULL names no particular filter to connect to.
#define PIN(name, out, n, types) \
  { const_cast<LPWSTR>(name), FALSE, out, FALSE, FALSE, &GUID_NULL, nullptr, n, types }

// The folder of this module, with its separator.
[[maybe_unused]] std::u16string ModuleFolder() {
  std::u16string path = com::this_module_path();
  // Without a separator find_last_of gives npos, and npos + 1 is 0: the folder is then empty and
  // the library name stands alone.
  return path.substr(0, path.find_last_of(u'/') + 1);
}

#if CODECS_MODULE == 1
// Upper and lower case FOURCCs are different GUIDs, so each spelling has to be listed.
const AMOVIESETUP_MEDIATYPE kIn[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_H264}, {&MEDIATYPE_Video, &MEDIASUBTYPE_h264},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_AVC1}, {&MEDIATYPE_Video, &MEDIASUBTYPE_avc1},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_X264}, {&MEDIATYPE_Video, &MEDIASUBTYPE_VSSH}};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YV12},
                                      {&MEDIATYPE_Video, &MEDIASUBTYPE_IYUV},
                                      {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2},
                                      {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}};
const AMOVIESETUP_PIN kPins[] = {PIN(u"In", FALSE, N(kIn), kIn), PIN(u"Out", TRUE, N(kOut), kOut)};
// One below normal: the graph builder tries matching filters of MERIT_NORMAL before this one.
const AMOVIESETUP_FILTER kSetup = {&CLSID_OutsidePlayerAvcDecoder, u"AVC Decoder", MERIT_NORMAL - 1, N(kPins),
                                   kPins};
CUnknown* Create(LPUNKNOWN pUnk, HRESULT* phr) {
  // The library name is joined to this module's folder, so the two have to be installed side by
  // side.
  return CreatePlayerAvcDecoderOver(ModuleFolder() + u"avc_decoder.dll", pUnk, phr);
}
#elif CODECS_MODULE == 2
const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_RAW_AAC1},
                                     {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG_HEAAC}};
const AMOVIESETUP_MEDIATYPE kOut = {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};
const AMOVIESETUP_PIN kPins[] = {PIN(u"In", FALSE, N(kIn), kIn), PIN(u"Out", TRUE, 1, &kOut)};
const AMOVIESETUP_FILTER kSetup = {&CLSID_OutsideAacDecoder, u"AAC Decoder", MERIT_NORMAL, N(kPins), kPins};
CUnknown* Create(LPUNKNOWN pUnk, HRESULT* phr) {
  return CreatePlayerAacDecoderOver(ModuleFolder() + u"aac_decoder.dll", pUnk, phr);
}
#elif CODECS_MODULE == 3
// GUID_NULL leaves the subtype open, so the registration matches byte streams of whatever subtype.
const AMOVIESETUP_MEDIATYPE kIn = {&MEDIATYPE_Stream, &GUID_NULL};
const AMOVIESETUP_MEDIATYPE kOut[] = {{&MEDIATYPE_Video, &GUID_NULL}, {&MEDIATYPE_Audio, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {PIN(u"Input", FALSE, 1, &kIn), PIN(u"Output", TRUE, N(kOut), kOut)};
const AMOVIESETUP_FILTER kSetup = {&CLSID_OutsideMp4Demultiplexer, u"MP4 Demultiplexer", MERIT_UNLIKELY,
                                   N(kPins), kPins};
CUnknown* Create(LPUNKNOWN pUnk, HRESULT* phr) { return CreateMp4Demux(pUnk, phr); }
#else
#error "CODECS_MODULE names the module: 1 AVC decoder, 2 AAC decoder, 3 MP4 demultiplexer"
#endif

}  // namespace

// Shared by the three variants: each branch has to define kSetup and Create under these names.
// Name and CLSID are taken from kSetup, so the class factory and the registration cannot disagree.
CFactoryTemplate g_Templates[] = {{kSetup.strName, kSetup.clsID, Create, nullptr, &kSetup}};
int g_cTemplates = N(g_Templates);

DSHOW_FILTER_MODULE_ENTRY_POINTS()
