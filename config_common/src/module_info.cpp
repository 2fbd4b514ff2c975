// Module information and debug output of the settings modules.
#include "config_common/module_info.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// The type also decides the form of the answer in out: 1, 4 and 5 write text, 2 and 3 a 32-bit
// integer.
int configModuleInfo(const char* description, int type, void* out) {
  if (!out) return 1;
  // Copies the characters without a terminating zero, so a caller that wants a C string must pass
  // a buffer already zeroed.
  auto copyText = [out](const char* a, const char* b) {
    size_t na = strlen(a);
    memcpy(out, a, na);
    if (b) memcpy(static_cast<char*>(out) + na, b, strlen(b));
  };
  switch (type) {
    case 1:
      copyText("Veltrane ", description ? description : "");
      return 0;
    case 2: {
      int32_t v = 0;
      memcpy(out, &v, 4);
      return 0;
    }
    case 3: {
      int32_t v = 2;
      memcpy(out, &v, 4);
      return 0;
    }
    case 4:
      copyText("8.5.0.9062", nullptr);
      return 0;
    case 5:
      copyText("VXPLATFORM_IA32", nullptr);
      return 0;
    default:
      return 1;
  }
}

namespace {
ConfigDebugSink g_sink = nullptr;
}

// Hands back the sink it replaces, so a caller can put it back later.
ConfigDebugSink configSetDebugSink(ConfigDebugSink sink) {
  ConfigDebugSink before = g_sink;
  g_sink = sink;
  return before;
}

void configDebugOutput(const char* text) {
  if (!text) return;
  fputs(text, stderr);
  size_t n = strlen(text);
  // The added line end goes to stderr only; the sink gets the text as it was passed.
  if (n == 0 || text[n - 1] != '\n') fputc('\n', stderr);
  if (g_sink) g_sink(text);
}

int dlgPrgPrintf(const char*, ...) { return 0; }
