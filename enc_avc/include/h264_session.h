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

/* With FourCC "H264", PutFrame takes a piece of an H.264 byte stream instead of a picture: data
 * and, in the stride argument, its byte count; width and height are the session's. Its access
 * units are decoded and encoded, or with this option passed through unchanged but for the time
 * codes of their pic_timing messages. Flush ends the stream. */
#define H264_FRAME_OPT_PASSTHROUGH 0x1u
/* Intra classes (video types 18 and 19): the picture's access unit is the host's own, coded
 * before, instead of one the engine codes. Entry (after all other entries): h264_host_unit*. */
#define H264_FRAME_OPT_HOST_UNIT 0x4u
#define H264_FRAME_OPT_PREVIEW 0x2000u
#define H264_FRAME_OPT_SEI_USER_DATA 0x10000u /* entry: h264_user_data* */
#define H264_FRAME_OPT_USER_DATA 0x20000u     /* entry: h264_user_data* */
#define H264_FRAME_OPT_FRAME_INFO 0x10000000u /* entry: unit_times_info*, returned with the access unit */
#define H264_FRAME_OPT_PIC_STRUCT 0x80000000u /* entry: pointer to a 32-bit H.264 pic_struct */
/* entry: the picture's 8-bit alpha plane (width x height bytes, rows `stride` apart), kept until
 * changed; YV12 and I420 pictures of settings with auxiliary pictures (aux_picture[0] 1 to 3)
 * must carry one, which the engine codes as the picture's auxiliary coded picture. */
#define H264_FRAME_OPT_ALPHA 0x100000u

/* User-data block given with PutFrame option 0x20000 (kept with the picture's input slot) or
 * 0x10000 (sent with the next parameter sets): kind 1 registered (ITU-T T.35 country code
 * first), kind 2 unregistered (UUID first); carried in an SEI message of the picture. Five
 * machine words, as the encoder filter builds it for its closed captions. */
typedef struct h264_user_data {
  intptr_t kind;
  intptr_t length;
  const uint8_t* data;
  intptr_t state; /* 1 once the engine has stored the picture with it */
  intptr_t reserved;
} h264_user_data;

/* A host access unit of an intra class in the class's layout, with four-byte start codes: the
 * delimiter with the sequence parameter set in 256 bytes, the picture parameter set in 256 and
 * six bytes of filler (or none of them: the stream's own go first where needed), the SEI section
 * and the slices of an IDR picture. The engine copies it; its idr_pic_id and the time code of its
 * UMID message are rewritten to fit the stream, its parameter sets must be the session's. */
typedef struct h264_host_unit {
  const uint8_t* data;
  int32_t length;
} h264_host_unit;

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

/* Bytes of the largest access unit the engine writes for a picture size: at most 3,200 bits per
 * macroblock (the limit its slice coding enforces), half as much again for emulation prevention,
 * and room for delimiter, parameter sets and SEI messages with user data. */
static inline uint32_t h264_max_access_unit_bytes(int32_t width, int32_t height) {
  const uint32_t mbs = (uint32_t)((width + 15) / 16) * (uint32_t)((height + 31) / 32 * 2);
  return mbs * 600u + 73728u;
}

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
/* The engine configuration file ("Key = value" lines over the engine's own settings), between New
 * and Init. Load reads one over the settings the record gave and has the engine check the result;
 * Write writes the current settings. 0 done, 1 refused (the reason through err_printf). */
int32_t h264OutVideoLoadConfig(void* instance, const char* path);
int32_t h264OutVideoWriteConfig(void* instance, const char* path);
int32_t h264OutVideoFlush(void* instance, int32_t abort_flag);
int32_t h264OutVideoDone(void* instance, int32_t abort_flag);
void h264OutVideoFree(void* instance);

#ifdef __cplusplus
}
#endif

#endif
