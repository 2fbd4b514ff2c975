// The settings dialog that h264OutVideoNew shows when win.ini asks for it.
#pragma once

#include "h264_settings.h"

// Loads the dialog library, lets its h264OutDialog edit the record in place and unloads it; does
// nothing when the library or its export is missing.
void h264_show_settings_dialog(h264_settings* settings);

// Whether the section "ENC_AVC" of win.ini holds a non-zero "DisplaySettings".
bool h264_settings_dialog_wanted();
