// Compiles the public header alone.
#include <dshow/window.h>
