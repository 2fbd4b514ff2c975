// A tool's run depends on its own arguments: once a process calls UsePrivateSettings, the
// filters it creates neither load nor save the user's stored settings. The choice is kept in the
// environment so that every module's copy of the settings library sees it (and the tools need
// not link it).
#pragma once

#include <cstdlib>
#include <cstring>

namespace ModuleConfig {

inline constexpr char kPrivateSettingsVariable[] = "SUITE_PRIVATE_SETTINGS";

inline void UsePrivateSettings() { ::setenv(kPrivateSettingsVariable, "1", 1); }

inline bool PrivateSettings() {
  const char* v = std::getenv(kPrivateSettingsVariable);
  return v && std::strcmp(v, "1") == 0;
}

// The line the tools' help gives about it.
inline constexpr char kSavedSettingsHelp[] =
    "  --saved-settings  start from the filter settings the user saved (and save changes);\n"
    "                    without it the run uses the filters' defaults and its own -p values only\n";

}  // namespace ModuleConfig
