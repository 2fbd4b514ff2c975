// Module information shared by the settings modules (function id 1 of their export).
#pragma once

// Function ids of a settings module's export.
constexpr int kConfigApiInfo = 1;
constexpr int kConfigApiLoad = 0x2001;
constexpr int kConfigApiSave = 0x2002;
constexpr int kConfigApiDialog = 0x2008;

// Fills out for an information type: 1 "Veltrane " + description, 2 the integer 0, 3 the
// integer 2, 4 the version text, 5 the platform text. Texts are copied without a terminating
// zero (callers pass a zeroed buffer of 128 bytes). 0, or 1 for a null buffer or unknown type.
int configModuleInfo(const char* description, int type, void* out);

// Writes a line to the debug output (standard error here), and hands it to the sink if one is set.
void configDebugOutput(const char* text);
using ConfigDebugSink = void (*)(const char* text);
// Sets the sink (none to remove it) and returns the one set before.
ConfigDebugSink configSetDebugSink(ConfigDebugSink sink);

// The progress printer handed to settings checks: progress is not shown.
int dlgPrgPrintf(const char* format, ...);
