// Host callbacks handed to the encoder engines: messages go to the debugger output, memory to the
// runtime heap.
#pragma once

#include <suite/buffer_stream.h>

// The AVC encoder filter's lookup: "malloc", "free", "err_printf", "prg_printf", "wrn_printf" and
// "inf_printf"; null for every other name.
extern "C" void* LookupEngineCallback(const char* name);

// The MPEG-4 encoder filter's lookup: "err_printf" only (the same error printer); every other name
// gives null, so the engine keeps its own printers and the runtime heap.
extern "C" void* LookupErrorPrinterCallback(const char* name);
