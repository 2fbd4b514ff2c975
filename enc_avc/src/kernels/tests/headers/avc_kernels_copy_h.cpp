// Compiles the public header alone: it includes everything it needs.
#include "avc_kernels/copy.h"
