/* mxf_mux: the MXF multiplexer engine. Flat functions over an engine handle. The host declares one
 * input per elementary stream: either the reader side of a pipe (the engine takes its `control`
 * slot and reads each announced unit from it at once) or none, and then hands the input's bytes
 * with mxfOutMuxWriteUnit. One output BufferStream per file: the engine writes the file into it
 * (gathered into writes of about 64 KiB; a picture goes out from the engine's own buffer) and
 * sends STREAM_CTRL_PATCH records for bytes it rewrites. Records keep the field order and offsets
 * of the 32-bit interface; the one pointer is native width (see the asserts). */
#ifndef MXF_MUX_H
#define MXF_MUX_H

#include <stddef.h>
#include <stdint.h>

#include <suite/buffer_stream.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MXF_MUX_API __attribute__((visibility("default")))

/* Essence families (MxfMuxSettings.family). */
enum {
  MXF_FAMILY_SONY = 0,
  MXF_FAMILY_P2 = 3,
  MXF_FAMILY_DCI_2K = 6,
  MXF_FAMILY_DCI_4K = 7,
  MXF_FAMILY_DEFAULT = 8
};
/* Operational patterns (MxfMuxSettings.pattern). */
enum { MXF_OP_ATOM = 1, MXF_OP_1A = 2, MXF_OP_1B = 3 };
/* Profiles (MxfMuxSettings.profile). */
enum {
  MXF_PROFILE_XDCAM_IMX = 28,
  MXF_PROFILE_XDCAM_HD = 32,
  MXF_PROFILE_XDCAM_DV = 99,
  MXF_PROFILE_P2_DVCPRO = 100,
  MXF_PROFILE_P2_AVCI = 101,
  MXF_PROFILE_DCI_2K = 201,
  MXF_PROFILE_DCI_4K = 202,
  MXF_PROFILE_DEFAULT = 300
};
/* MxfMuxSettings.flags. */
enum { MXF_FLAG_DROP_FRAME = 0x1, MXF_FLAG_XDCAM_1_1 = 0x1000 };

/* The settings record: 136 bytes, cleared by the host; the engine reads the fields named here.
 * From offset 108 on the fields belong to the host; the engine reads only the clip name there. */
typedef struct MxfMuxSettings {
  uint32_t family;       /* 0 */
  uint8_t reserved4[24]; /* 4 */
  uint32_t frame_rate; /* 28: 0 the input's, 1 23.976, 2 24, 3 25, 4 29.97, 5 30, 6 50, 7 59.94, 8 60, 9 48 */
  uint32_t reserved32; /* 32 */
  uint32_t pattern;    /* 36 */
  uint32_t dci_48fps;  /* 40 */
  uint32_t profile;    /* 44 */
  uint8_t reserved48[28];        /* 48 */
  uint32_t flags;                /* 76 */
  uint32_t start_timecode;       /* 80: frames */
  uint32_t start_video_duration; /* 84 */
  uint64_t start_audio_duration; /* 88 */
  uint8_t reserved96[12];        /* 96 */
  int32_t host_profile;          /* 108 */
  int32_t host_drop_frame;       /* 112 */
  int32_t host_xdcam_1_1;        /* 116 */
  const char16_t* clip_name;     /* 120: names the packages when not empty */
  uint8_t reserved_end[16 - sizeof(void*)];
} MxfMuxSettings;

/* Payload of STREAM_CTRL_AUDIO_UNIT_COMPLETE (0xF0002) on an input. */
typedef struct MxfAudioUnitInfo {
  uint32_t byte_count; /* bytes of the unit just written */
  uint32_t reserved;
  int64_t marker; /* -1: the unit is the 8-byte stream header, 0: a sound frame */
} MxfAudioUnitInfo;

/* Kinds of the units handed with mxfOutMuxWriteUnit. */
enum {
  MXF_UNIT_PICTURE = 0,          /* picture bytes, in pieces of any size */
  MXF_UNIT_SOUND_HEADER = 1,     /* the 8-byte stream header of a sound input */
  MXF_UNIT_SOUND = 2,            /* one sound frame in the host's framing */
  MXF_UNIT_SOUND_INTERLEAVED = 3 /* one frame of a PCM stream, samples interleaved as they came */
};

typedef struct mxf_mux_engine mxf_mux_engine;

/* Ordinal 6: 0 when the settings can be written. */
MXF_MUX_API int32_t mxfOutMuxChkSettings(void* reserved, const MxfMuxSettings* settings, void* reserved2,
                                         void* reserved3);
/* Ordinal 2: null when the settings are refused. The settings are copied. */
MXF_MUX_API mxf_mux_engine* mxfOutMuxNew(void* reserved, const MxfMuxSettings* settings);
/* Ordinal 7: an elementary stream, in the host's input order; `input` null for an input whose
 * bytes come through mxfOutMuxWriteUnit. */
MXF_MUX_API int32_t mxfOutMuxAddStream(mxf_mux_engine* h, void* reserved, BufferStream* input);
/* Ordinal 8: a file, in the host's output order. */
MXF_MUX_API int32_t mxfOutMuxAddOutput(mxf_mux_engine* h, void* reserved, BufferStream* output);
/* Ordinal 4: completes every file; its last bytes are written and its patches queued on return. */
MXF_MUX_API void mxfOutMuxDone(mxf_mux_engine* h, int32_t abort);
/* Ordinal 5. */
MXF_MUX_API void mxfOutMuxFree(mxf_mux_engine* h);
/* The bytes of one unit of input `input` (its place in the AddStream order), read before the call
 * returns: 0, or -1 when the run has failed (the reason in mxfOutMuxGetLastError). */
MXF_MUX_API int32_t mxfOutMuxWriteUnit(mxf_mux_engine* h, int32_t input, int32_t kind, const void* data,
                                       uint32_t size);
/* As mxfOutMuxWriteUnit for picture bytes that stay where they are until the engine calls
 * release(context), exactly once, perhaps before returning: pictures are written from there rather
 * than copied. An input keeps few such units at a time (older ones are copied and released), so a
 * host may hand the buffers of a pool of some dozen. */
MXF_MUX_API int32_t mxfOutMuxWriteUnitHeld(mxf_mux_engine* h, int32_t input, int32_t kind, const void* data,
                                           uint32_t size, void (*release)(void* context), void* context);
/* The host's own failure (a file it cannot write, a sample it cannot read): the run fails with this
 * text, which replaces the engine's. Null `h`: the process's last failure. */
MXF_MUX_API void mxfOutMuxSetLastError(mxf_mux_engine* h, const char* text);
/* Ordinal 9: the text of the last failure of this engine (null: of any engine in the process), or "". */
MXF_MUX_API const char* mxfOutMuxGetLastError(mxf_mux_engine* h);

#ifdef __cplusplus
}

static_assert(sizeof(MxfMuxSettings) == 136);
static_assert(offsetof(MxfMuxSettings, frame_rate) == 28);
static_assert(offsetof(MxfMuxSettings, pattern) == 36);
static_assert(offsetof(MxfMuxSettings, dci_48fps) == 40);
static_assert(offsetof(MxfMuxSettings, profile) == 44);
static_assert(offsetof(MxfMuxSettings, flags) == 76);
static_assert(offsetof(MxfMuxSettings, start_timecode) == 80);
static_assert(offsetof(MxfMuxSettings, start_audio_duration) == 88);
static_assert(offsetof(MxfMuxSettings, host_profile) == 108);
static_assert(offsetof(MxfMuxSettings, clip_name) == 120);
static_assert(sizeof(MxfAudioUnitInfo) == 16);
#endif

#endif
