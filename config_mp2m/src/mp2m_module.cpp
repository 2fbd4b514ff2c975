// The module's one export: its functions by id.
#include "mp2m_settings.h"
#include "mp2m_dialog.h"

#include "config_common/module_info.h"
#include "win32/types.h"

namespace {

int configGetModuleInfo(int type, void* out) {
  return configModuleInfo("MPEG-1/2 Multiplexer Configuration Module", type, out);
}

}  // namespace

// The pointer comes back untyped, so the caller must cast it to the signature that belongs to the
// id. An unknown id gives null, so test the result before calling it.
MODULE_EXPORT void* MP2MConfigGetAPIExt(int id) {
  switch (id) {
    case kConfigApiInfo:
      return reinterpret_cast<void*>(&configGetModuleInfo);
    case kConfigApiLoad:
      return reinterpret_cast<void*>(&MP2MConfigLoad);
    case kConfigApiSave:
      return reinterpret_cast<void*>(&MP2MConfigSave);
    case kConfigApiDialog:
      return reinterpret_cast<void*>(&MP2MConfigDialog);
    default:
      return nullptr;
  }
}
