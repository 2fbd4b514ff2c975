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

void* h264OutVideoNew(callback_lookup_fn lookup, const h264_settings* settings);
int32_t h264OutVideoInit(void* instance, BufferStream* output, uint32_t options, void** option_array);
int32_t h264OutVideoPutFrame(void* instance, const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                             uint32_t fourcc, uint32_t options, void** option_array);
int32_t h264OutVideoFlush(void* instance, int32_t abort_flag);
int32_t h264OutVideoDone(void* instance, int32_t abort_flag);
void h264OutVideoFree(void* instance);

#ifdef __cplusplus
}
#endif

#endif
