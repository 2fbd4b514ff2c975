// Host callbacks handed to the encoder engines: messages go to the debugger output, memory to the
// runtime heap.
#pragma once

#include <suite/buffer_stream.h>

extern "C" void* LookupEngineCallback(const char* name);
