// Compiles the public header alone.
#include <dshow/dialog.h>
