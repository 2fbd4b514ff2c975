/* mp4_mux: the MP4/3GPP/Motion JPEG 2000 multiplexer engine. Flat functions; inputs are read from
 * the reader side of a byte pipe whose control slot the engine takes over, the file is written
 * through the output record's `transfer` and late corrections are sent as STREAM_CTRL_PATCH. */
#ifndef MP4_MUX_H
#define MP4_MUX_H

#include <stdint.h>

#include <suite/buffer_stream.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MP4MUX_API __attribute__((visibility("default")))

/* Output format codes. */
enum { MP4MUX_FORMAT_MP4 = 0, MP4MUX_FORMAT_3GPP = 1, MP4MUX_FORMAT_MJ2 = 2 };
/* Compatibility codes. */
enum {
  MP4MUX_COMPAT_STANDARD = 0,
  MP4MUX_COMPAT_PSP = 1,
  MP4MUX_COMPAT_IPOD = 2,
  MP4MUX_COMPAT_ISMA = 3,
  MP4MUX_COMPAT_QUICKTIME = 4,
  MP4MUX_COMPAT_FLASH = 6
};
/* Atom orders. */
enum { MP4MUX_MDAT_FIRST = 0, MP4MUX_MOOV_FIRST = 1 };

/* Settings block (4,096 bytes on the 32-bit platform). The name pointer is native width and
 * naturally aligned here, so the fields behind it sit eight bytes further on. */
typedef struct Mp4MuxSettings {
  uint32_t output_format;       /* 0 */
  uint32_t compatibility;       /* 4 */
  uint32_t sequence_length;     /* 8: most units per chunk */
  const char* output_file_name; /* 12: informational */
  uint32_t times_from_samples;  /* 16: 1 keeps the sample times; 0 moves a late start to 0 */
  uint8_t reserved0[40];
  uint32_t atom_order; /* 60 */
  uint8_t reserved1[16];
  uint32_t keep_aud;   /* 80 */
  uint32_t keep_ps;    /* 84 */
  uint32_t remove_sei; /* 88 */
  uint32_t reserved2;
  uint32_t times_from_samples2; /* 96 */
  uint32_t reserved3;
  /* The engine's own fields. */
  uint64_t large_offset_threshold; /* chunk offsets and media data sizes above it take 64 bits */
  uint8_t reserved4[4096 + 8 - 120];
} Mp4MuxSettings;

typedef struct mp4_mux_instance mp4_mux_instance;

/* Ordinal 1. */
MP4MUX_API int32_t mp4OutMuxDefaults(Mp4MuxSettings* settings, int32_t reserved);
/* Ordinal 2: null on failure. The block is copied. */
MP4MUX_API mp4_mux_instance* mp4OutMuxNew(int32_t reserved, const Mp4MuxSettings* settings);
/* Ordinal 9: 0 on success. Takes over the control slot of `reader` until the instance is freed. */
MP4MUX_API int32_t mp4OutMuxAddStream(mp4_mux_instance* h, int32_t reserved, BufferStream* reader);
/* Ordinal 7: 0 on success. */
MP4MUX_API int32_t mp4OutMuxInit(mp4_mux_instance* h, int32_t reserved, BufferStream* output);
/* Ordinal 4: writes the rest of the file (abort 0) or drops it; 0 on success. */
MP4MUX_API int32_t mp4OutMuxDone(mp4_mux_instance* h, int32_t abort);
/* Ordinal 5. */
MP4MUX_API void mp4OutMuxFree(mp4_mux_instance* h);

#ifdef __cplusplus
}
static_assert(offsetof(Mp4MuxSettings, output_file_name) == 16);
static_assert(offsetof(Mp4MuxSettings, times_from_samples) == 16 + 8);
static_assert(offsetof(Mp4MuxSettings, atom_order) == 60 + 8);
static_assert(offsetof(Mp4MuxSettings, keep_aud) == 80 + 8);
static_assert(offsetof(Mp4MuxSettings, remove_sei) == 88 + 8);
static_assert(offsetof(Mp4MuxSettings, times_from_samples2) == 96 + 8);
static_assert(sizeof(Mp4MuxSettings) == 4096 + 8);
#endif

#endif
