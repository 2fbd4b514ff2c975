// Compiles the public header alone.
#include <dshow/records.h>
