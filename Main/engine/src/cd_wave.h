// A staged Wave file brought to CD audio: 44,100 Hz, 16-bit, two channels of plain PCM.
#pragma once

#include <string>

namespace sandrel {

// Rewrites `path` in place (under a temporary name renamed over it) when its samples are wider,
// narrower, mono or more than stereo; a file already in CD form is left alone. False with the
// reason when the file is no integer PCM Wave file at 44,100 Hz or cannot be rewritten.
bool ConformCdWave(const std::string& path, std::string* reason);

}  // namespace sandrel
