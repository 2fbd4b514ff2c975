// Compiles the public header alone.
#include <dshow/qedit.h>
