#include "settings_dialog.h"

#include "win32/module.h"
#include "win32/profile.h"

namespace {

// The dialog library's export: the record, the video type, the PAL flag and two words whose
// meaning belongs to the library (always 71 and 0 from this engine). Its answer is not used.
using dialog_fn = int32_t (*)(h264_settings* settings, int32_t video_type, int32_t pal, int32_t, int32_t);

}  // namespace

bool h264_settings_dialog_wanted() { return GetProfileIntA("ENC_AVC", "DisplaySettings", 0) != 0; }

void h264_show_settings_dialog(h264_settings* settings) {
  if (!settings) return;
  HMODULE lib = LoadLibraryA("avc_settings_dialog.dll");
  if (!lib) return;
  if (auto fn = reinterpret_cast<dialog_fn>(GetProcAddress(lib, "h264OutDialog")))
    fn(settings, settings->video_type, settings->video_format == 1 ? 1 : 0, 71, 0);
  FreeLibrary(lib);
}
