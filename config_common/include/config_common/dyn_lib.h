// Optional outside libraries bound by base name at run time.
#pragma once

#include <cstdint>

struct DynLib {
  void* handle = nullptr;
  int32_t loaded = 0;       // 1 while the handle is owned and must be freed
  char path[2048] = {};     // the composed file name that was loaded (UTF-8), empty otherwise
  uint32_t last_error = 0;  // error code of the last failed symbol lookup
  uint8_t status = 0;       // cleared by a reset and by a failed symbol lookup
};

// The platform's code for a missing exported function (ERROR_PROC_NOT_FOUND).
constexpr uint32_t kDynLibProcNotFound = 127;

int dynLibInit(DynLib* lib);
void dynLibDone(DynLib* lib);
// Loads base + "." + extension ("so" when extension is none) with the platform's library
// search, then from the folder of the module the loader is linked into; 1 when loaded, 0
// otherwise. A library the record still holds is closed first.
int dynLibOpen(DynLib* lib, const char* base, const char* extension);
void* dynLibSymbol(DynLib* lib, const char* name);
int dynLibClose(DynLib* lib);
