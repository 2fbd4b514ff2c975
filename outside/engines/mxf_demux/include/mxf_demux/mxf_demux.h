/* mxf_demux: the MXF demultiplexer engine. Flat functions over an engine handle; the host gives its
 * byte reader at open, the engine then reads the file by its own handle (by path). Every unit of
 * an enabled track is written into the track's bound BufferStream from its start, then described
 * with STREAM_CTRL_MXF_UNIT_INFO (an MxfUnitInfo). Records keep the field order and offsets of the
 * 32-bit interface; pointers are native width and move the fields behind them (see the asserts). */
#ifndef MXF_DEMUX_H
#define MXF_DEMUX_H

#include <stddef.h>
#include <stdint.h>

#include <suite/buffer_stream.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MXF_DEMUX_API __attribute__((visibility("default")))

/* Essence kinds (MxfTrackFormat.kind): 2..127 pictures, 201..258 sounds. */
enum {
  MXF_KIND_UNKNOWN = 0,
  MXF_KIND_MPEG_VIDEO = 3,
  MXF_KIND_AVC_VIDEO = 10,
  MXF_KIND_DV_VIDEO = 20,
  MXF_KIND_J2K_VIDEO = 25,
  MXF_KIND_VC3_VIDEO = 30,
  MXF_KIND_PCM = 201,
  MXF_KIND_AES3 = 212, /* AES3 elements outside D-10 (not produced by this engine) */
  MXF_KIND_D10_AES3 = 213
};
/* DV sub-kinds (MxfTrackFormat.sub_kind). */
enum {
  MXF_DV_IEC25 = 16,
  MXF_DV_BASED25 = 17,
  MXF_DV_BASED50 = 18,
  MXF_DV_100_1080 = 19,
  MXF_DV_100_720 = 20
};

/* MxfUnitInfo.flags. */
enum {
  MXF_UNIT_KEY = 0x1,         /* a picture the index marks as a key frame */
  MXF_UNIT_CLIP = 0x4,        /* one edit unit cut from a clip-wrapped element */
  MXF_UNIT_PCM = 0x1000,      /* interleaved little-endian PCM */
  MXF_UNIT_AES3 = 0x80000,    /* 4-byte AES3 subframes, one per channel and sample */
  MXF_UNIT_CHANNEL = 0x100000 /* one channel of a multi-channel unit (not produced) */
};

/* Host callbacks. `seek` and `read` reach the host's byte reader; the engine uses them while it
 * opens the file and never while the host streams (it reads by its own handle then). */
typedef int32_t (*mxf_message_fn)(void* host, int32_t level, const char* text);
typedef int32_t (*mxf_seek_fn)(void* host, void* unused, uint32_t low, uint32_t high);
/* Returns the bytes read, 0 at the end of the file, -1 on a read failure. */
typedef int32_t (*mxf_read_fn)(void* host, void* unused, uint8_t* buffer, uint32_t length);
typedef void (*mxf_progress_fn)(void* host, int32_t percent);

#pragma pack(push, 1)

/* 116 bytes on the 32-bit interface. */
typedef struct MxfDemuxOpenSettings {
  uint32_t reserved0;       /* 0 */
  uint32_t flags;           /* 4: 0 */
  uint8_t reserved8[12];    /* 8 */
  uint32_t version;         /* 20: 1 */
  mxf_message_fn message;   /* 24: optional, told every error text */
  mxf_seek_fn seek;         /* 28 */
  mxf_read_fn read;         /* 32 */
  mxf_progress_fn progress; /* 36: optional */
  void* host;               /* 40 */
  int64_t available_length; /* 44: bytes the host's reader can give */
  uint8_t reserved52[4];    /* 52 */
  uint8_t parse_external;   /* 56: 1 looks for OP-Atom essence in files beside the opened one */
  uint8_t reserved57[59];   /* 57 */
} MxfDemuxOpenSettings;

/* 68 bytes, all zero. */
typedef struct MxfReaderSettings {
  uint8_t reserved[68];
} MxfReaderSettings;

/* 112 bytes. */
typedef struct MxfFileInfo {
  uint32_t track_count;   /* 0 */
  uint32_t reserved4;     /* 4 */
  int64_t duration;       /* 8: edit units of the material */
  uint32_t reserved16;    /* 16 */
  int64_t byte_length;    /* 20: file length, for proportional positions */
  int32_t edit_rate_num;  /* 28 */
  int32_t edit_rate_den;  /* 32 */
  uint8_t reserved36[76]; /* 36 */
} MxfFileInfo;

/* Essence descriptors the track format points at. */
typedef struct MxfPictureDescriptor { /* 96 bytes */
  uint32_t reserved0;
  uint32_t reserved4;
  int64_t frame_duration; /* 8: 100 ns units */
  uint32_t width;         /* 16 */
  uint32_t height;        /* 20: stored height (one field's when the frame layout is 1) */
  int32_t edit_rate_num;  /* 24 */
  int32_t edit_rate_den;  /* 28 */
  uint32_t aspect_num;    /* 32: display aspect ratio, 0 when unknown */
  uint32_t aspect_den;    /* 36 */
  uint8_t reserved40[56];
} MxfPictureDescriptor;

typedef struct MxfSoundDescriptor { /* 52 bytes */
  uint16_t reserved0;
  uint16_t channels;    /* 2 */
  uint32_t sample_rate; /* 4 */
  uint32_t reserved8;
  uint32_t bits;         /* 12 */
  uint32_t block_align;  /* 16 */
  int32_t edit_rate_num; /* 20 */
  int32_t edit_rate_den; /* 24 */
  uint8_t reserved28[24];
} MxfSoundDescriptor;

/* Given to mxfInDemuxEnableTrack/DisableTrack: the track's position and the stream its units go to. */
typedef struct MxfTrackBinding {
  uint32_t track_index;
  BufferStream* stream;
} MxfTrackBinding;

/* The part of the track record from offset 92, filled by mxfInDemuxGetTrackFormat. */
typedef struct MxfTrackFormat {
  uint32_t track_id;            /* 92 */
  uint32_t word96;              /* 96: the track number (essence key bytes 12..15) */
  uint32_t kind;                /* 100 */
  const void* descriptor;       /* 104: MxfPictureDescriptor or MxfSoundDescriptor, owned by the engine */
  uint8_t reserved108[32];      /* 108 */
  uint16_t codec_data_length;   /* 140 */
  uint16_t reserved142;         /* 142 */
  const uint8_t* codec_data;    /* 144 */
  uint8_t frame_layout;         /* 148: 1 separate fields */
  uint32_t sub_kind;            /* 149 */
  uint32_t word153;             /* 153: body stream id */
  uint32_t word157;             /* 157: index stream id */
  uint32_t index_entry_count;   /* 161 */
  uint32_t index_entry_size;    /* 165: 11 */
  const uint8_t* index_entries; /* 169: temporal offset, key-frame offset, flags, value position (BE) */
  uint8_t reserved173[8];       /* 173 */
  uint8_t external;             /* 181: the essence is in another file */
  uint8_t reserved182[43];      /* 182 */
  MxfTrackBinding binding;      /* 225 */
  uint8_t reserved233[64];      /* 233 */
} MxfTrackFormat;

/* 297 bytes on the 32-bit interface. */
typedef struct MxfTrackInfo {
  uint32_t reserved0;      /* 0 */
  uint32_t track_index;    /* 4 */
  uint8_t reserved8[12];   /* 8 */
  uint8_t frame_rate_code; /* 20: 1 23.976, 2 24, 3 25, 4 29.97, 5 30, 6 50, 7 59.94, 8 60, 9 48 */
  uint8_t reserved21[71];  /* 21 */
  MxfTrackFormat format;   /* 92 */
} MxfTrackInfo;

/* 78 bytes: sent with STREAM_CTRL_MXF_UNIT_INFO after each unit. */
typedef struct MxfUnitInfo {
  uint32_t reserved0;       /* 0 */
  uint32_t size;            /* 4: bytes written into the stream */
  uint32_t flags;           /* 8 */
  uint32_t track_index;     /* 12 */
  uint32_t reserved16;      /* 16 */
  int64_t position;         /* 20: file position of those bytes */
  uint32_t reserved28;      /* 28 */
  uint32_t reserved32;      /* 32 */
  uint8_t bits;             /* 36 */
  uint8_t channels;         /* 37 */
  uint8_t rate_code;        /* 38: 1 96 kHz, otherwise 48 kHz */
  uint8_t channel_valid;    /* 39: AES3 channel bits */
  int64_t element_position; /* 40: value position of the KLV the unit came from */
  uint64_t element_size;    /* 48: value length of that KLV */
  int64_t edit_unit;        /* 56: the unit's number in its track, from 0 */
  uint8_t reserved64[6];    /* 64 */
  uint32_t word70;          /* 70 */
  uint8_t channel_index;    /* 74 */
  uint8_t reserved75[3];    /* 75 */
} MxfUnitInfo;

#pragma pack(pop)

/* STREAM_CTRL_MXF_PEEK, asked of a counting stream (one that answered STREAM_CTRL_MXF_COUNTS_ONLY)
 * for KLV keys and lengths: its host lends the file's bytes it holds from `position` on, `size` of
 * them at `data` (untouched when it holds none), valid until the call returns. */
typedef struct MxfPeek {
  int64_t position;
  const uint8_t* data;
  uint32_t size;
} MxfPeek;

typedef struct mxf_demux_engine mxf_demux_engine;
typedef struct mxf_demux_reader mxf_demux_reader;

/* Ordinal 1: null on failure. The settings are copied. */
MXF_DEMUX_API mxf_demux_engine* mxfInDemuxNew(void* reserved, void* host,
                                              const MxfDemuxOpenSettings* settings);
/* Ordinal 2. */
MXF_DEMUX_API void mxfInDemuxFree(mxf_demux_engine* h);
/* Ordinal 3: 0 on success; `path` is the file's name (UTF-8), used for the engine's own handle and
 * to find external essence beside it. */
MXF_DEMUX_API int32_t mxfInDemuxOpen(mxf_demux_engine* h, void* reserved, const char* path);
/* Ordinal 5. */
MXF_DEMUX_API void mxfInDemuxClose(mxf_demux_engine* h);
/* Ordinal 6. */
MXF_DEMUX_API int32_t mxfInDemuxGetFileInfo(mxf_demux_engine* h, MxfFileInfo* info);
/* Ordinal 8: fills the record (the format part too). */
MXF_DEMUX_API int32_t mxfInDemuxGetTrackInfo(mxf_demux_engine* h, MxfTrackInfo* info, uint32_t track);
/* Ordinal 20: fills the record from offset 92; the binding is left as it is. */
MXF_DEMUX_API int32_t mxfInDemuxGetTrackFormat(mxf_demux_engine* h, MxfTrackFormat* format, uint32_t track);
/* Ordinal 9: a reader positioned at the start of the essence; null on failure. */
MXF_DEMUX_API mxf_demux_reader* mxfInDemuxNewReader(mxf_demux_engine* h, const MxfReaderSettings* settings);
/* Ordinal 10. */
MXF_DEMUX_API void mxfInDemuxFreeReader(mxf_demux_engine* h, mxf_demux_reader* reader);
/* Ordinal 11: from then on the track's units go to binding->stream. */
MXF_DEMUX_API int32_t mxfInDemuxEnableTrack(mxf_demux_engine* h, mxf_demux_reader* reader,
                                            const MxfTrackBinding* binding);
/* Ordinal 12. */
MXF_DEMUX_API int32_t mxfInDemuxDisableTrack(mxf_demux_engine* h, mxf_demux_reader* reader,
                                             const MxfTrackBinding* binding);
/* Ordinal 13: 0 restarts at the beginning; a position 20 bytes before a unit value that an index
 * entry names starts at that unit's element; any other position resumes at the next essence
 * element after it. */
MXF_DEMUX_API int32_t mxfInDemuxSeek(mxf_demux_engine* h, mxf_demux_reader* reader, int64_t position);
/* Ordinal 14: 1 when a unit was written, 0 at the end of the essence, -1 on an error. */
MXF_DEMUX_API int32_t mxfInDemuxReadNext(mxf_demux_engine* h, mxf_demux_reader* reader);
/* Ordinal 21: the text of the last error of this engine (null: of any engine in the process), or "". */
MXF_DEMUX_API const char* mxfInDemuxGetLastError(mxf_demux_engine* h);

#ifdef __cplusplus
}

static_assert(offsetof(MxfDemuxOpenSettings, version) == 20);
static_assert(offsetof(MxfDemuxOpenSettings, message) == 24);
static_assert(offsetof(MxfDemuxOpenSettings, host) == 40 + 4 * (sizeof(void*) - 4));
static_assert(offsetof(MxfDemuxOpenSettings, available_length) == 44 + 5 * (sizeof(void*) - 4));
static_assert(offsetof(MxfDemuxOpenSettings, parse_external) == 56 + 5 * (sizeof(void*) - 4));
static_assert(sizeof(MxfDemuxOpenSettings) == 116 + 5 * (sizeof(void*) - 4));
static_assert(sizeof(MxfReaderSettings) == 68);
static_assert(offsetof(MxfFileInfo, duration) == 8);
static_assert(offsetof(MxfFileInfo, byte_length) == 20);
static_assert(sizeof(MxfFileInfo) == 112);
static_assert(sizeof(MxfPictureDescriptor) == 96);
static_assert(offsetof(MxfPictureDescriptor, frame_duration) == 8);
static_assert(offsetof(MxfPictureDescriptor, height) == 20);
static_assert(sizeof(MxfSoundDescriptor) == 52);
static_assert(offsetof(MxfSoundDescriptor, sample_rate) == 4);
static_assert(offsetof(MxfSoundDescriptor, bits) == 12);
static_assert(offsetof(MxfTrackInfo, frame_rate_code) == 20);
static_assert(offsetof(MxfTrackInfo, format) == 92);
static_assert(offsetof(MxfTrackInfo, format.kind) == 100);
static_assert(offsetof(MxfTrackInfo, format.codec_data_length) == 140 + 1 * (sizeof(void*) - 4));
static_assert(offsetof(MxfTrackInfo, format.frame_layout) == 148 + 2 * (sizeof(void*) - 4));
static_assert(offsetof(MxfTrackInfo, format.index_entry_count) == 161 + 2 * (sizeof(void*) - 4));
static_assert(offsetof(MxfTrackInfo, format.external) == 181 + 3 * (sizeof(void*) - 4));
static_assert(offsetof(MxfTrackInfo, format.binding) == 225 + 3 * (sizeof(void*) - 4));
static_assert(sizeof(MxfTrackInfo) == 297 + 4 * (sizeof(void*) - 4));
static_assert(sizeof(MxfUnitInfo) == 78);
static_assert(offsetof(MxfUnitInfo, size) == 4);
static_assert(offsetof(MxfUnitInfo, position) == 20);
static_assert(offsetof(MxfUnitInfo, channel_valid) == 39);
static_assert(offsetof(MxfUnitInfo, word70) == 70);
static_assert(offsetof(MxfUnitInfo, channel_index) == 74);
#endif

#endif
