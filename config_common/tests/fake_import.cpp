// Stands in for the outside stream import library in tests. The "stream file" it is given is a
// text file of lines "OFFSET i VALUE" (32-bit integer) or "OFFSET d VALUE" (double) that it
// stores into the record; a line "fail" makes it report failure, as does a missing file.
#include <cstdint>
#include <cstdio>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void mpegInInfoInit(unsigned char* info) {
  // Marks the record so that tests see the call came first and the caller then set the path.
  memset(info + 8, 0x5A, 4);
}

EXPORT int mpegInGetInfo(unsigned char* info) {
  const char* path;
  memcpy(&path, info, sizeof path);
  if (!path) return 3;
  if (info[8] != 0x5A) return 4;
  FILE* f = fopen(path, "r");
  if (!f) return 1;
  char line[256];
  int result = 0;
  while (fgets(line, sizeof line, f)) {
    unsigned offset;
    char type;
    double value;
    if (strncmp(line, "fail", 4) == 0) result = 2;
    if (sscanf(line, "%u %c %lf", &offset, &type, &value) != 3 || offset + 8 > 77400 || offset < 8) continue;
    if (type == 'i') {
      int32_t v = static_cast<int32_t>(value);
      memcpy(info + offset, &v, 4);
    } else if (type == 'd') {
      memcpy(info + offset, &value, 8);
    }
  }
  fclose(f);
  return result;
}
