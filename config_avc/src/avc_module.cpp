// The module's one export: its functions by id (information, load, save; there is no dialog).
#include "avc_settings.h"

#include "config_common/module_info.h"
#include "win32/types.h"

namespace {

int configGetModuleInfo(int type, void* out) {
  return configModuleInfo("AVC/H.264 Encoder Configuration Module", type, out);
}

}  // namespace

MODULE_EXPORT void* AVCConfigGetAPIExt(int id) {
  switch (id) {
    case kConfigApiInfo:
      return reinterpret_cast<void*>(&configGetModuleInfo);
    case kConfigApiLoad:
      return reinterpret_cast<void*>(&AVCConfigLoad);
    case kConfigApiSave:
      return reinterpret_cast<void*>(&AVCConfigSave);
    default:
      return nullptr;
  }
}
