// Compiles the public header alone.
#include <dshow/proppage.h>
