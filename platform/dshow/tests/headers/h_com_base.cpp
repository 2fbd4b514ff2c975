// Compiles the public header alone.
#include <dshow/com_base.h>
