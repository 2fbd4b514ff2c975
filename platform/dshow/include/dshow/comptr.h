// The media framework's name for the COM owning pointer (com/comptr.h); new code uses ComPtr.
#pragma once

#include <com/comptr.h>
#include <dshow/com_base.h>

template <class T>
using DsPtr = ComPtr<T>;
