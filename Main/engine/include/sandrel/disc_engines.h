// The disc engines outside the program, as the disc targets call them: known only by class
// identifier and interface, which the engines' own header declares.
#pragma once

#include <disc_engines/disc_engines.h>

namespace sandrel {

using ::IAudioCdEngine;
using ::IBluRayEngine;
using ::IDiscEngineJob;
using ::IDvdEngine;

}  // namespace sandrel
