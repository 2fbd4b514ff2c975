// Compiles the public header alone.
#include <dshow/strmif.h>
