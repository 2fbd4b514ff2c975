// Compiles the public header alone.
#include <dshow/comptr.h>
