/*
 * Gives an encoder engine its host functions by name: allocation on the C heap and printers that
 * write to the debug output. A lookup needs the exact name and returns an untyped pointer or null,
 * so the caller must cast it to the right signature. The printers format through FormatLine into a
 * buffer on their own stack and share no state.
 */
#include "engine_callbacks.h"

#include <win32/handle.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMessageSize = 256;

// Formats into buf with the line end; a text too long is cut so that the line end still fits.
void FormatLine(char* buf, const char* end, const char* format, va_list args) {
  const size_t end_len = std::strlen(end);
  // The room includes vsnprintf's terminator, which the line end then overwrites. For "\r\n" it is
  // 254: up to 253 characters, two for the line end and the terminator fill the 256 bytes.
  const size_t room = kMessageSize - end_len;
  int n = std::vsnprintf(buf, room, format ? format : "", args);
  // vsnprintf returns the length the whole text would have had, so it is cut to what was written.
  // After a formatting error only the line end remains.
  size_t len = n < 0 ? 0 : (static_cast<size_t>(n) >= room ? room - 1 : static_cast<size_t>(n));
  std::memcpy(buf + len, end, end_len + 1);
}

int MessagePrinter(const char* format, ...) {
  char buf[kMessageSize];
  va_list args;
  va_start(args, format);
  FormatLine(buf, "\r\n", format, args);
  va_end(args);
  OutputDebugStringA(buf);
  return 0;
}

int ErrorPrinter(const char* format, ...) {
  char buf[kMessageSize];
  va_list args;
  va_start(args, format);
  FormatLine(buf, "\n", format, args);
  va_end(args);
  OutputDebugStringA(buf);
  return 0;
}

int ProgressPrinter(int value, const char* format, ...) {
  char buf[kMessageSize];
  va_list args;
  va_start(args, format);
  // No line end here, because the value follows on the same line: "pass" with 7 comes out as "pass
  // 7".
  FormatLine(buf, "", format, args);
  va_end(args);
  OutputDebugStringA(buf);
  std::snprintf(buf, sizeof(buf), " %d\n", value);
  OutputDebugStringA(buf);
  return 0;
}

void* HeapAlloc(size_t size) { return std::malloc(size); }
void HeapFree(void* p) { std::free(p); }

}  // namespace

extern "C" void* LookupEngineCallback(const char* name) {
  if (!name) return nullptr;
  if (std::strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(&HeapAlloc);
  if (std::strcmp(name, "free") == 0) return reinterpret_cast<void*>(&HeapFree);
  if (std::strcmp(name, "err_printf") == 0) return reinterpret_cast<void*>(&ErrorPrinter);
  if (std::strcmp(name, "prg_printf") == 0) return reinterpret_cast<void*>(&ProgressPrinter);
  if (std::strcmp(name, "wrn_printf") == 0) return reinterpret_cast<void*>(&MessagePrinter);
  if (std::strcmp(name, "inf_printf") == 0) return reinterpret_cast<void*>(&MessagePrinter);
  return nullptr;
}

extern "C" void* LookupErrorPrinterCallback(const char* name) {
  if (name && std::strcmp(name, "err_printf") == 0) return reinterpret_cast<void*>(&ErrorPrinter);
  return nullptr;
}
