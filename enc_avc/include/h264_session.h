/* Session functions of the AVC encoder engine (h264OutVideo* family) and the encoder preview. */
#ifndef ENC_AVC_H264_SESSION_H
#define ENC_AVC_H264_SESSION_H

#include <stdint.h>

#include "h264_settings.h"
#include "suite/buffer_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A host picture that receives the reconstruction of the picture it was handed in with
 * (PutFrame option 0x2000). Plane pointers are native width. */
typedef struct preview_frame {
  int32_t width;
  int32_t height;
  uint32_t fourcc;
  uint32_t flags; /* 0x20 | 0x100 set when the frame holds a fresh preview */
  uint8_t* plane[3];
  void* unused;
  int32_t pitch[3];
} preview_frame;

#define H264_FRAME_OPT_PREVIEW 0x2000u
#define H264_FRAME_OPT_USER_DATA 0x20000u     /* entry: h264_user_data* */
#define H264_FRAME_OPT_FRAME_INFO 0x10000000u /* entry: unit_times_info*, returned with the access unit */
#define H264_FRAME_OPT_PIC_STRUCT 0x80000000u /* entry: pointer to a 32-bit H.264 pic_struct */

/* User-data block given with PutFrame option 0x20000: kind 1 registered (ITU-T T.35 country
 * code first), kind 2 unregistered (UUID first); carried in an SEI message of the picture. */
typedef struct h264_user_data {
  int32_t kind;
  int32_t length;
  const uint8_t* data;
  int32_t state;
  int32_t reserved;
} h264_user_data;

/* Picture descriptor of PutFrameV (field order kept, pointers widened). */
typedef struct h264_frame_descriptor {
  const uint8_t* data;
  int32_t stride;
  int32_t width;
  int32_t height;
  uint8_t host0[48];
  uint32_t fourcc;
  uint8_t host1[8];
  void (*release)(struct h264_frame_descriptor* descriptor);
} h264_frame_descriptor;

typedef int32_t (*h264_api_info_fn)(int32_t type, void* out);

void* h264OutVideoNew(callback_lookup_fn lookup, const h264_settings* settings);
int32_t h264OutVideoInit(void* instance, BufferStream* output, uint32_t options, void** option_array);
int32_t h264OutVideoPutFrame(void* instance, const uint8_t* data, int32_t stride, int32_t width,
                             int32_t height, uint32_t fourcc, uint32_t options, void** option_array);
int32_t h264OutVideoPutFrameV(void* instance, h264_frame_descriptor* descriptor, uint32_t options,
                              void** option_array);
int32_t h264OutVideoUpdateSettings(void* instance, const h264_settings* settings);
int32_t h264OutVideoGetVBVState(void* instance);
/* Writes the parameter sets a session with these settings produces; *length holds the buffer's
 * capacity on entry and the bytes written on return. */
int32_t h264OutVideoGetParSets(int32_t ignored, h264_settings* settings, uint8_t* buffer, uint32_t* length);
h264_api_info_fn h264OutVideoGetAPIExt(int32_t id);
int32_t h264OutVideoFlush(void* instance, int32_t abort_flag);
int32_t h264OutVideoDone(void* instance, int32_t abort_flag);
void h264OutVideoFree(void* instance);

#ifdef __cplusplus
}
#endif

#endif
