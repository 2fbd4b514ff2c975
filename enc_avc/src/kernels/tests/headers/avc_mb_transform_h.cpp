// Compiles the public header alone: it includes everything it needs.
#include "avc_mb/transform.h"
