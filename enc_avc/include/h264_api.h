/* Exported settings functions of the AVC encoder engine (h264OutVideo* family). */
#ifndef ENC_AVC_H264_API_H
#define ENC_AVC_H264_API_H

#include <stdint.h>

#include "h264_settings.h"
#include "suite/buffer_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Options of h264OutVideoChkSettings. */
#define H264_CHECK_CORRECT 0x1    /* write repaired values back */
#define H264_CHECK_AUTO_LEVEL 0x2 /* raise level_id to the lowest level that admits the settings */

/* Results of h264OutVideoChkSettings. */
#define H264_CHECK_OK 0
#define H264_CHECK_ERRORS 1
#define H264_CHECK_CORRECTED 4

/* Fills the record for a video type (preset); returns the preset's name. */
const char* h264OutVideoDefaults(h264_settings* settings, int32_t video_type, int32_t pal);
/* As h264OutVideoDefaults; the intra-class types 18 and 19 take the given size and rate. */
const char* h264OutVideoDefaultsExt(h264_settings* settings, int32_t video_type, int32_t pal, int32_t width,
                                    int32_t height, double frame_rate);
/* Sets the tool switches for a performance level 0 (fastest) .. 15 (best) and checks the record. */
int32_t h264OutVideoPerformance(h264_settings* settings, int32_t reserved1, int32_t level, int32_t reserved2);
/* Checks (and on request repairs) a settings record: 0 no error, 1 errors, 4 errors repaired. */
int32_t h264OutVideoChkSettings(callback_lookup_fn lookup, h264_settings* settings, uint32_t options,
                                int32_t reserved);
/* No maximum bit rate is imposed by the engine: always 0. */
int32_t h264OutVideoGetMaxBitrate(void);

#ifdef __cplusplus
}
#endif

#endif /* ENC_AVC_H264_API_H */
