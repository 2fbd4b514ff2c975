// The media types the multiplexer accepts and its registration data.
#include "mp4mux_internal.h"

#include <win32/module.h>
#include <win32/registry.h>
#include <win32/file.h>
#include <win32/strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace veltrane {
namespace mp4muxer {

namespace {

// Codec keys; the position in this table is the stream description's codec index.
const uint32_t kCodecKeys[] = {0x6D703420, 0x6D706732, 0x68323634, 0x61766320, 0x68323633, 0x41566431,
                               0x6A703263, 0x61616320, 0x616D7220, 0x6D703320, 0x62696673};

}  // namespace

// The table has 11 keys, so a found index is 0 to 10 and cannot be mistaken for 255. For example
// 0x68323634 gives 2, while key 0 is not in the table and gives 255. Moving a row changes the
// index of the keys behind it.
uint8_t CodecIndex(uint32_t key) {
  for (size_t i = 0; i < sizeof(kCodecKeys) / sizeof(kCodecKeys[0]); ++i)
    if (kCodecKeys[i] == key) return static_cast<uint8_t>(i);
  return 255;
}

namespace {

// Subtypes are compared as whole GUIDs, so each spelling of a code needs its own row, and several
// rows share one key. kInputTypes refers to these 13 rows by position: a new row also needs an
// entry there and a higher count in kPins.
const SubtypeKey kVideoSubtypes[] = {
    {MEDIASUBTYPE_MP4V, 0x6D703420},
    {MEDIASUBTYPE_mp4v, 0x6D703420},
    {MEDIASUBTYPE_VeltraneMpeg4, 0x6D703420},
    {MEDIASUBTYPE_DIVX, 0x6D703420},
    {MEDIASUBTYPE_divx, 0x6D703420},
    {MEDIASUBTYPE_h263, 0x68323633},
    {MEDIASUBTYPE_H263, 0x68323633},
    {MEDIASUBTYPE_VeltraneAvc, 0x68323634},
    {MEDIASUBTYPE_AVC1, 0x61766320},
    {FourCCGuid('A', 'V', 'd', '1'), 0x41566431},
    {MEDIASUBTYPE_MJ2C, 0x6A703263},
    {MEDIASUBTYPE_MJP2, 0x6A703263},
    {MEDIASUBTYPE_X264, 0},
};
// The eight rows are likewise referred to by position in kInputTypes.
const SubtypeKey kAudioSubtypes[] = {
    {MEDIASUBTYPE_RAW_AAC1, 0x61616320}, {MEDIASUBTYPE_AAC_0180, 0x61616320},
    {MEDIASUBTYPE_AAC_A106, 0x61616320}, {FourCCGuid('M', 'P', '4', 'A'), 0x61616320},
    {MEDIASUBTYPE_AmrA, 0x616D7220},     {MEDIASUBTYPE_AmrB, 0x616D7220},
    {FourCCGuid(0x00FEu), 0x616D7220},   {MEDIASUBTYPE_MP3, 0x6D703320},
};

}  // namespace

// Searches video first, then audio, by subtype alone; matching the major type is left to the
// caller. The result points into a constant table, so it stays valid while the module is loaded
// and must not be freed.
const SubtypeKey* FindSubtype(const GUID& sub) {
  for (const SubtypeKey& s : kVideoSubtypes)
    if (s.subtype == sub) return &s;
  for (const SubtypeKey& s : kAudioSubtypes)
    if (s.subtype == sub) return &s;
  return nullptr;
}

namespace {

// Registered pin types: the 22 accepted pairs, and the output's two.
const REGPINTYPES kInputTypes[] = {
    {&MEDIATYPE_Video, &kVideoSubtypes[0].subtype},  {&MEDIATYPE_Video, &kVideoSubtypes[1].subtype},
    {&MEDIATYPE_Video, &kVideoSubtypes[2].subtype},  {&MEDIATYPE_Video, &kVideoSubtypes[3].subtype},
    {&MEDIATYPE_Video, &kVideoSubtypes[4].subtype},  {&MEDIATYPE_Video, &kVideoSubtypes[5].subtype},
    {&MEDIATYPE_Video, &kVideoSubtypes[6].subtype},  {&MEDIATYPE_Video, &kVideoSubtypes[7].subtype},
    {&MEDIATYPE_Video, &kVideoSubtypes[8].subtype},  {&MEDIATYPE_Video, &kVideoSubtypes[9].subtype},
    {&MEDIATYPE_Video, &kVideoSubtypes[10].subtype}, {&MEDIATYPE_Video, &kVideoSubtypes[11].subtype},
    {&MEDIATYPE_Video, &kVideoSubtypes[12].subtype}, {&MEDIATYPE_Audio, &kAudioSubtypes[0].subtype},
    {&MEDIATYPE_Audio, &kAudioSubtypes[1].subtype},  {&MEDIATYPE_Audio, &kAudioSubtypes[2].subtype},
    {&MEDIATYPE_Audio, &kAudioSubtypes[3].subtype},  {&MEDIATYPE_Audio, &kAudioSubtypes[4].subtype},
    {&MEDIATYPE_Audio, &kAudioSubtypes[5].subtype},  {&MEDIATYPE_Audio, &kAudioSubtypes[6].subtype},
    {&MEDIATYPE_Audio, &kAudioSubtypes[7].subtype},  {&MEDIATYPE_ScriptCommandType, &GUID_NULL},
};
const REGPINTYPES kOutputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_QTMovie},
                                    {&MEDIATYPE_Mp4MuxOutput, &GUID_NULL}};
// Writable arrays, because the pin structure's name member is a pointer to non-const characters.
WCHAR kInputPinName[] = u"Input";
WCHAR kOutputPinName[] = u"Output";
// 22 is 13 video, 8 audio and 1 script type, and must equal the length of kInputTypes, as 2 must
// for kOutputTypes. The fourth flag of the input row allows many instances of that pin.
const AMOVIESETUP_PIN kPins[] = {
    {kInputPinName, FALSE, FALSE, FALSE, TRUE, &CLSID_NULL, nullptr, 22, kInputTypes},
    {kOutputPinName, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, kOutputTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_MP4Muxer, kFilterName, 0x1FFFFF, 2, kPins};

}  // namespace

const AMOVIESETUP_FILTER* MP4MuxerSetup() { return &kSetup; }

}  // namespace mp4muxer
}  // namespace veltrane
