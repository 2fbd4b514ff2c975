// Which files the media list takes for video and which for audio, by extension.
#pragma once

#include <sandrel/cstring.h>

#include <vector>

namespace sandrel {

enum MediaKind { kNotMedia = 0, kVideoFile = 1, kAudioFile = 2 };

const std::vector<CString>& VideoExtensions();
const std::vector<CString>& AudioExtensions();
// By the text after the last dot of the path, lower-cased; a dot at the first position of the path
// gives no extension.
MediaKind GetFileKind(const CString& path);

}  // namespace sandrel
