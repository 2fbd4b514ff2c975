// The decoders the metadata reader prefers for the streams it describes: the outside MPEG-1/2 and
// AVC decoders (from their module's ids) and the MPEG-4 video decoder, which no module of the
// suite provides and which is used when it is installed.
#pragma once

#include <ffmpeg_filters/ids.h>

DEFINE_GUID(CLSID_Mpeg4VideoDecoder, 0xFC86AD6C, 0x894A, 0x44E9, 0xA2, 0x83, 0x4B, 0x5A, 0x9D, 0xD6, 0xCA,
            0x65);
