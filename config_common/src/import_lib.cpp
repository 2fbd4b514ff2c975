// Binding of the outside stream import library.
#include "config_common/import_lib.h"

#include <initializer_list>

// Leaves imp with no library and both function pointers null, whatever state it came in, so a
// second call does no harm.
void importLibClose(ImportLib* imp) {
  if (!imp) return;
  if (!imp->lib) {
    imp->infoInit = nullptr;
    imp->getInfo = nullptr;
    return;
  }
  dynLibClose(imp->lib);
  dynLibDone(imp->lib);
  delete imp->lib;
  imp->lib = nullptr;
  // Never keep functions of a library that is gone.
  imp->infoInit = nullptr;
  imp->getInfo = nullptr;
}

void importLibOpen(ImportLib* imp) {
  if (!imp) return;
  importLibClose(imp);
  imp->lib = new DynLib;
  dynLibInit(imp->lib);
  // Stops at the first name that opens. If none does, imp->lib stays allocated with both functions
  // null, which importLibDescribe tests for and then frees.
  for (const char* base : {"media_import", "mpeg_reader"}) {
    if (dynLibOpen(imp->lib, base, nullptr)) {
      imp->infoInit = reinterpret_cast<mpegInInfoInit_fn>(dynLibSymbol(imp->lib, "mpegInInfoInit"));
      imp->getInfo = reinterpret_cast<mpegInGetInfo_fn>(dynLibSymbol(imp->lib, "mpegInGetInfo"));
      return;
    }
  }
}

int importLibDescribe(ImportLib* imp, const char* path, mpeg_stream_info* info) {
  importLibOpen(imp);
  if (!imp->infoInit || !imp->getInfo) {
    importLibClose(imp);
    return 1;
  }
  memset(info, 0, sizeof *info);
  imp->infoInit(info);
  // Set after infoInit, so nothing that call writes into the record can replace the path.
  info->setPath(path);
  if (imp->getInfo(info) != 0) {
    importLibClose(imp);
    return 1;
  }
  // Only success leaves the library loaded; the caller then ends it with importLibClose.
  return 0;
}
