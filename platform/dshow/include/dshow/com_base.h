// The COM layer the media framework stands on: GUIDs, IUnknown, CUnknown, task memory, streams,
// VARIANTs, class factories and property-page interfaces.
#pragma once

#include <com/com.h>
#include <win32/types.h>
