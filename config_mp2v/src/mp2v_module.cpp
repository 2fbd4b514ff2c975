// The module's one export: its functions by id.
#include "mp2v_settings.h"
#include "mp2v_dialog.h"

#include "config_common/module_info.h"
#include "win32/types.h"

namespace {

// Binds this module's title, so the pointer handed out for kConfigApiInfo needs only type and out.
int configGetModuleInfo(int type, void* out) {
  return configModuleInfo("MPEG-1/2 Video Encoder Configuration Module", type, out);
}

}  // namespace

// Each function leaves as an untyped pointer, so the caller must cast it back to the signature
// that belongs to the id. An unknown id gives null.
MODULE_EXPORT void* MP2VConfigGetAPIExt(int id) {
  switch (id) {
    case kConfigApiInfo:
      return reinterpret_cast<void*>(&configGetModuleInfo);
    case kConfigApiLoad:
      return reinterpret_cast<void*>(&MP2VConfigLoad);
    case kConfigApiSave:
      return reinterpret_cast<void*>(&MP2VConfigSave);
    case kConfigApiDialog:
      return reinterpret_cast<void*>(&MP2VConfigDialog);
    default:
      return nullptr;
  }
}
