// Stands in for a localisation library in tests: V136's format comes back with the same
// conversions behind a "[de] " mark; any other format with "%d" comes back with "%s" in its place
// (a text that would read its argument wrongly); the rest is not converted.
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string g_text;
int g_language = 0;
}  // namespace

EXPORT const char* localizeConvertStr(const char* format) {
  if (!format) return nullptr;
  const std::string f = format;
  if (f.rfind("V136", 0) == 0) {
    g_text = "[de] " + f;
    return g_text.c_str();
  }
  const size_t at = f.find("%d");
  if (at == std::string::npos) return nullptr;
  g_text = f;
  g_text.replace(at, 2, "%s");
  return g_text.c_str();
}

EXPORT void localizeSetLanguage(int language) { g_language = language; }
