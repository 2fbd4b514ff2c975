// The optional outside MPEG stream import library (media_import, else mpeg_reader) and the
// record it fills.
#pragma once

#include <cstdint>
#include <cstring>

#include "config_common/dyn_lib.h"

// 77,400 bytes read by offset. Offset 0 holds the pointer to the stream file's narrow path (a
// full pointer here; no field lies in the bytes after it before offset 32).
struct mpeg_stream_info {
  alignas(8) unsigned char bytes[77400];

  void setPath(const char* path) { memcpy(bytes, &path, sizeof path); }
  int32_t i32(size_t offset) const {
    int32_t v;
    memcpy(&v, bytes + offset, 4);
    return v;
  }
  double dbl(size_t offset) const {
    double v;
    memcpy(&v, bytes + offset, 8);
    return v;
  }
};

using mpegInInfoInit_fn = void (*)(mpeg_stream_info*);
using mpegInGetInfo_fn = int (*)(mpeg_stream_info*);

struct ImportLib {
  DynLib* lib = nullptr;
  mpegInInfoInit_fn infoInit = nullptr;
  mpegInGetInfo_fn getInfo = nullptr;
};

// Loads media_import, else mpeg_reader, and resolves both functions; a library held before is
// closed first. The functions stay none when neither library loads.
void importLibOpen(ImportLib* imp);
void importLibClose(ImportLib* imp);

// Opens the library, clears info and asks it to describe the file. 0 with info filled and the
// library still open (the caller closes it), or 1 with the library closed.
int importLibDescribe(ImportLib* imp, const char* path, mpeg_stream_info* info);
