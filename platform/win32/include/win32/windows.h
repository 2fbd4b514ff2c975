// The whole Win32-style base of the platform layer.
#pragma once

#include "win32/types.h"
#include "win32/handle.h"
#include "win32/strings.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/time.h"
#include "win32/cpu.h"
#include "win32/file.h"
#include "win32/path.h"
#include "win32/known_folders.h"
#include "win32/module.h"
#include "win32/profile.h"
#include "win32/registry.h"
