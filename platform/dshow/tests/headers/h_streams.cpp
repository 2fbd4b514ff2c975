// Compiles the public header alone.
#include <dshow/streams.h>
