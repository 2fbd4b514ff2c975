// The whole COM layer of the platform.
#pragma once

#include "com/guid.h"
#include "com/memory.h"
#include "com/unknown.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "com/safearray.h"
#include "com/stream.h"
#include "com/factory.h"
#include "com/ole.h"
#include "com/comptr.h"
