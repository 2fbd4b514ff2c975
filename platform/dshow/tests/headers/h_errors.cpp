// Compiles the public header alone.
#include <dshow/errors.h>
