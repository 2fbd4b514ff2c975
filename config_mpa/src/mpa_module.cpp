// The module's one export: its functions by id.
#include "mpa_settings.h"
#include "mpa_dialog.h"

#include "config_common/module_info.h"
#include "win32/types.h"

namespace {

int configGetModuleInfo(int type, void* out) {
  return configModuleInfo("MPEG-1/2 Audio Encoder Configuration Module", type, out);
}

}  // namespace

// The pointers travel as void*, so the caller must cast each one back to the exact signature that
// belongs to its id. An id outside the switch, such as 0x2003, gives null, which has to be tested
// before the call.
MODULE_EXPORT void* MPAConfigGetAPIExt(int id) {
  switch (id) {
    case kConfigApiInfo:
      return reinterpret_cast<void*>(&configGetModuleInfo);
    case kConfigApiLoad:
      return reinterpret_cast<void*>(&MPAConfigLoad);
    case kConfigApiSave:
      return reinterpret_cast<void*>(&MPAConfigSave);
    case kConfigApiDialog:
      return reinterpret_cast<void*>(&MPAConfigDialog);
    default:
      return nullptr;
  }
}
