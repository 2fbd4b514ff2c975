// Class identifiers and parameters of the outside filters that write the MPEG-2, AVI, WMV and Wave
// formats of the main program; the platform's own writers (AVI multiplexer, DV encoder, ASF writer)
// are in <dshow/writers.h>.
#pragma once

#include <SharedParams.h>
#include <dshow/uuids.h>
#include <dshow/writers.h>

// MPEG-2 video encoder: pins "In" (planar 4:2:0) and "Out" (MPEG-2 video). Parameters, VT_I4:
// the preset (the MPEG-1/2 video settings' video type: 2 "MPEG-2", 4 DVD, 27 Blu-ray), the rate
// mode (0 constant, 1 variable), the bit rate in kbit/s (0: the preset's) and the video system
// (1: PAL or NTSC by the input's frame rate; 0: PAL).
DEFINE_GUID(CLSID_Mpeg2VideoEncoder, 0x00098205, 0x76CC, 0x497E, 0x98, 0xA1, 0x6E, 0xF1, 0x0D, 0x0B, 0xF2,
            0x6C);
DEFINE_GUID(PARAM_Mp2vVideoSystem, 0x6B11FD92, 0xCE22, 0x4B0C, 0xBE, 0xD1, 0xE4, 0xFD, 0xCF, 0xDF, 0xDC,
            0xC6);

// MPEG-1 Layer 2 audio encoder: pins "In" (16-bit PCM, one or two channels at 16, 22.05, 24, 32,
// 44.1 or 48 kHz) and "Out" (MPEG audio). Parameters, VT_I4, each a field of the MPEG audio
// settings record: original, audio mode, emphasis, error protection, copyright, psychoacoustic
// model, and the bit rate as the index into kMpaBitRates.
DEFINE_GUID(CLSID_MpaEncoder, 0x4017B706, 0x7E3E, 0x4CD2, 0x93, 0xCB, 0x31, 0xF3, 0x66, 0x82, 0x2D, 0x7B);
DEFINE_GUID(PARAM_MpaOriginal, 0x597881AE, 0xE89C, 0x4AC8, 0xA1, 0x5A, 0xBA, 0x3D, 0xB2, 0xBD, 0xC1, 0x5A);
DEFINE_GUID(PARAM_MpaMode, 0xB7974B53, 0x1BBC, 0x48FF, 0xB1, 0xCA, 0xD3, 0x1B, 0x89, 0x8E, 0x18, 0x60);
DEFINE_GUID(PARAM_MpaEmphasis, 0x436DCDBA, 0x6552, 0x4F28, 0x81, 0xC7, 0x42, 0x27, 0x04, 0x8B, 0x0A, 0x41);
DEFINE_GUID(PARAM_MpaErrorProtection, 0xA5FF8C33, 0x56F6, 0x423D, 0xB6, 0x68, 0x26, 0x07, 0x8B, 0x5B, 0xEC,
            0x6C);
DEFINE_GUID(PARAM_MpaCopyright, 0x706A844B, 0x462C, 0x49B2, 0x99, 0x1C, 0x13, 0x19, 0x88, 0xF3, 0xDD, 0x64);
DEFINE_GUID(PARAM_MpaPsychModel, 0xCEE43546, 0x6CBB, 0x41D6, 0xBA, 0x5E, 0xDE, 0x03, 0x8D, 0xDC, 0xE7, 0xD0);
inline constexpr int kMpaBitRates[14] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};

// MPEG-2 multiplexer: pins "Input0" (MPEG-2 video), "Input1" (MPEG audio), "Out" (program stream).
// Parameter, VT_I4: the preset, 2 a generic program stream, 7 a DVD program stream.
DEFINE_GUID(CLSID_Mpeg2Multiplexer, 0xDD01EDDB, 0x8942, 0x4632, 0xA3, 0xFB, 0x4E, 0x30, 0xA5, 0x9F, 0xF8,
            0xF2);
DEFINE_GUID(PARAM_Mp2mPreset, 0x6E7564E3, 0x05FA, 0x417A, 0xAA, 0x8E, 0x50, 0xE4, 0x74, 0x53, 0x7E, 0xC3);

// WAV writer: pin "In" (integer PCM), IFileSinkFilter.
DEFINE_GUID(CLSID_WavWriter, 0xA3692B98, 0x5DB9, 0x48E5, 0x8C, 0xFF, 0x07, 0x2C, 0x78, 0x20, 0x6A, 0x01);

// "DivX Encoder": pins "In" (planar 4:2:0) and "Out" (MPEG-4 Part 2, XVID). Registered only by
// `regsvr -i:divx divx_encoder.so`.
DEFINE_GUID(CLSID_DivxEncoder, 0x6A1F3C52, 0x8E04, 0x4B7D, 0x9F, 0x21, 0x3C, 0x5D, 0x8A, 0x60, 0x1E, 0x97);
