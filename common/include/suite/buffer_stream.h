/* The byte-stream record through which every codec engine and its host exchange data,
 * with the control ids and side records sent through its `control` slot.
 * The record crosses module boundaries: field order is fixed; pointers are native width. */
#ifndef SUITE_BUFFER_STREAM_H
#define SUITE_BUFFER_STREAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BufferStream BufferStream;

struct BufferStream {
  /* Writer side: free bytes writable now. Reader side: bytes readable now. */
  uint32_t (*available)(BufferStream* bs);
  /* Pointer to n contiguous bytes to write into (or read from), or null. */
  uint8_t* (*reserve)(BufferStream* bs, uint32_t n);
  /* The first n reserved bytes are written (or consumed); returns n. */
  uint32_t (*commit)(BufferStream* bs, uint32_t n);
  /* Copies up to n bytes in (or out); returns the count. */
  uint32_t (*transfer)(BufferStream* bs, uint8_t* data, uint32_t n);
  /* Preferred size of one reserve. */
  uint32_t (*block_size)(BufferStream* bs);
  /* Side information and commands; 0 handled or ignored, -1 refused or failed. */
  int32_t (*control)(BufferStream* bs, uint32_t sub_id, uint32_t id, void* data, uint32_t size);
  /* Null or returns 0 everywhere in the suite. */
  int32_t (*split)(BufferStream* bs);
  /* Completes the stream; non-zero abort drops what is pending. */
  void (*finish)(BufferStream* bs, int32_t abort);
  /* Finishes when not yet done, then frees the context and the record. */
  void (*release)(BufferStream* bs);
  /* Free for the creator's use. */
  uint32_t data[4];
  void* context;
};

/* Control ids. */
enum {
  STREAM_CTRL_PICTURE_START = 0x100,
  STREAM_CTRL_SEQUENCE_START = 0x1B3,
  STREAM_CTRL_GROUP_START = 0x1B8,
  STREAM_CTRL_UNIT_TIMES = 0xF000000,
  STREAM_CTRL_PICTURE_STATS = 0xF000001,
  STREAM_CTRL_BUFFER_STATE = 0xF000002,
  STREAM_CTRL_UNIT_COMPLETE = 0xF0001,
  STREAM_CTRL_AUDIO_UNIT_COMPLETE = 0xF0002,
  STREAM_CTRL_MP4_STREAM_INFO = 0x2F000001,
  STREAM_CTRL_PATCH = 0xC0011,
  STREAM_CTRL_INSERT_FRONT = 0xC0020,
  STREAM_CTRL_MP_OPEN_WRITE = 0x100001,
  STREAM_CTRL_MP_OPEN_READ = 0x100002,
  STREAM_CTRL_MP_CLOSE = 0x100003,
  STREAM_CTRL_MP_WRITE = 0x100004,
  STREAM_CTRL_MP_READ = 0x100005,
  STREAM_CTRL_MP_REWIND = 0x100006,
  STREAM_CTRL_MP_DELETE = 0x100007,
  STREAM_CTRL_MP_DELETE_ON_CLOSE = 0x100008,
  STREAM_CTRL_MP_SIZE = 0x100009,
  STREAM_CTRL_MXF_UNIT_INFO = 0xD1000,
  STREAM_CTRL_MXF_COUNTS_ONLY = 0xD1001,
  STREAM_CTRL_MXF_PEEK = 0xD1002,
  STREAM_CTRL_MXF_GET_UNIT_INFO = 1,
  STREAM_CTRL_MXF_GET_UNIT_SIZE = 6,
  STREAM_CTRL_MXF_READ_UNIT = 7,
  STREAM_CTRL_MXF_RESET = 9,
  STREAM_CTRL_MXF_CLEAR_COUNT = 18
};

/* Sent last for every access unit (STREAM_CTRL_UNIT_COMPLETE). Times in 27 MHz ticks. */
#pragma pack(push, 4)
typedef struct access_unit_info {
  int32_t byte_count;
  int16_t picture_type; /* 1 I, 2 P, 3 B */
  int16_t structure;    /* 3 when the unit starts a group */
  int16_t reserved0;
  int16_t reserved1;
  int32_t reserved2;
  int64_t decode_time;
  int64_t presentation_time;
} access_unit_info;
#pragma pack(pop)

/* STREAM_CTRL_UNIT_TIMES payload: the host's frame record, times in 100 ns units. */
#pragma pack(push, 4)
typedef struct unit_times_info {
  int64_t start;
  int64_t stop;
  uint32_t word0; /* flags (encoder hosts) or byte count (MP4 multiplexer input) */
  uint32_t word1;
} unit_times_info;
#pragma pack(pop)

/* STREAM_CTRL_PICTURE_STATS payload, sent after each coded picture: the engine's counts so far.
 * The encoder filters keep the last one in their settings record and show its fields as state
 * parameters; unused bytes are zero. */
typedef struct picture_stats_info {
  int32_t pictures_received;
  int32_t frames_encoded;
  uint32_t elapsed_ms;
  uint32_t reserved;
  double kbits_written;
  double average_kbps;
  double frames_per_second;
  double psnr_last[4];    /* the last picture's Y, Cb, Cr and weighted PSNR */
  double psnr_overall[4]; /* the same over the whole session */
  double qp_min;          /* the last picture's finest, coarsest and mean quantiser */
  double qp_max;
  double qp_average;
} picture_stats_info;
#ifdef __cplusplus
static_assert(sizeof(picture_stats_info) == 128, "the statistics record is 128 bytes");
static_assert(offsetof(picture_stats_info, frames_encoded) == 4 &&
                  offsetof(picture_stats_info, kbits_written) == 16 &&
                  offsetof(picture_stats_info, average_kbps) == 24 &&
                  offsetof(picture_stats_info, frames_per_second) == 32 &&
                  offsetof(picture_stats_info, psnr_last) == 40 &&
                  offsetof(picture_stats_info, psnr_overall) == 72 &&
                  offsetof(picture_stats_info, qp_min) == 104 &&
                  offsetof(picture_stats_info, qp_average) == 120,
              "the statistics record's fields are where the engines and filters put them");
#endif

/* STREAM_CTRL_PATCH payload: rewrite bytes already written. */
typedef struct stream_patch_info {
  int64_t offset;
  const uint8_t* data;
  uint32_t size;
} stream_patch_info;

/* STREAM_CTRL_INSERT_FRONT payload: three {offset, length, unused} triples. */
#pragma pack(push, 4)
typedef struct stream_range {
  int64_t offset;
  int64_t length;
  int64_t unused;
} stream_range;
typedef struct stream_insert_info {
  stream_range header;
  stream_range block;
  stream_range body;
} stream_insert_info;
#pragma pack(pop)

/* STREAM_CTRL_MP4_STREAM_INFO payload (packed; the configuration address is native width). */
#pragma pack(push, 1)
typedef struct Mp4StreamInfo {
  uint8_t codec_index;
  uint32_t duration;
  uint32_t bit_rate;
  uint32_t width;
  uint32_t height;
  uint16_t zero0;
  uint32_t config_length;
  const uint8_t* config;
  uint32_t zero1;
  uint32_t channels;
  uint32_t aspect_x;
  uint32_t aspect_y;
} Mp4StreamInfo;
#pragma pack(pop)

/* Host callbacks, looked up by name: "err_printf", "wrn_printf", "inf_printf", "prg_printf",
 * "dbg_printf", "malloc", "free". */
typedef void* (*callback_lookup_fn)(const char* name);
typedef int (*host_printf_fn)(const char* fmt, ...);
typedef void* (*host_malloc_fn)(size_t size);
typedef void (*host_free_fn)(void* ptr);

#ifdef __cplusplus
}

static_assert(sizeof(access_unit_info) == 32, "access_unit_info is 32 bytes");
static_assert(offsetof(access_unit_info, decode_time) == 16);
static_assert(offsetof(access_unit_info, presentation_time) == 24);
static_assert(sizeof(unit_times_info) == 24, "frame record is 24 bytes");
static_assert(sizeof(stream_insert_info) == 72);
static_assert(offsetof(Mp4StreamInfo, config_length) == 19);
static_assert(offsetof(Mp4StreamInfo, config) == 23);
static_assert(sizeof(Mp4StreamInfo) == 43 + sizeof(void*) - 4);
static_assert(offsetof(BufferStream, data) == 9 * sizeof(void*));
#endif

#endif
