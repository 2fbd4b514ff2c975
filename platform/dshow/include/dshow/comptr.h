// The media framework's headers reach the COM owning pointer through here.
#pragma once

#include <com/comptr.h>
#include <dshow/com_base.h>
