// Compiles the public header alone.
#include <dshow/uuids.h>
