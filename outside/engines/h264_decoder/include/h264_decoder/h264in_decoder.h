/* The AVC decoder engine's stream: control ids, status flags and the picture descriptor. */
#ifndef H264_DECODER_H264IN_DECODER_H
#define H264_DECODER_H264IN_DECODER_H

#include <stdint.h>

#include "suite/buffer_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  H264IN_CTRL_CREATE = 0x10000, /* set up the decoder */
  H264IN_CTRL_START = 0x10001,  /* open it; -1 when libavcodec cannot */
  H264IN_CTRL_FORMAT_ACK = 0x10002,
  H264IN_CTRL_PICTURE = 0x10007, /* data: h264in_picture, filled from the ready picture */
  H264IN_CTRL_PICTURE_INFO = 0x1000F,
  H264IN_CTRL_STATUS = 0x10010, /* returns the flags below */
  H264IN_CTRL_SIZE = 0x10014,   /* data: two int32, width and height of the ready picture */
  H264IN_CTRL_OPTIONS = 0x10096 /* data: four int32 */
};

enum {
  H264IN_READY = 0x1,
  H264IN_NEW_FORMAT = 0x100,
  H264IN_END = 0x2000,
  H264IN_ERROR = 0x10000, /* the stream could not be decoded */
  H264IN_OUTPUT = 0x400000
};

/* 64 bytes: YV12 planes (Y, V, U) the decoder fills. */
typedef struct h264in_picture {
  uint32_t fourcc;
  int32_t width;
  int32_t height;
  int32_t reserved0;
  uint8_t* plane[3];
  int32_t stride[3];
  uint8_t reserved1[64 - 16 - 3 * sizeof(uint8_t*) - 12];
} h264in_picture;

typedef BufferStream* (*h264in_open_fn)(int32_t, int32_t, int32_t);

#ifdef __cplusplus
}
#endif

#endif
