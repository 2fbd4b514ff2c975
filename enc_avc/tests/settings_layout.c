/* The public settings header compiled as C: layout seen by C hosts. */
#include <stddef.h>

#include "h264_api.h"

size_t c_settings_size(void) { return sizeof(h264_settings); }
size_t c_offset_frame_rate(void) { return offsetof(h264_settings, frame_rate); }
size_t c_offset_inter_y_8x8(void) { return offsetof(h264_settings, inter_y_8x8_scaling_list); }

/* Calls the exports through their C declarations. */
int c_defaults_and_check(h264_settings* s) {
  const char* name = h264OutVideoDefaults(s, 2, 1);
  if (!name) return -1;
  return h264OutVideoChkSettings(NULL, s, 0, 0);
}
