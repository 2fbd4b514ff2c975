/*
 * Sorts files into video, audio or neither by the extension alone; the file itself is not opened.
 */
#include <sandrel/media_kind.h>

#include <algorithm>

namespace sandrel {

const std::vector<CString>& VideoExtensions() {
  static const std::vector<CString> list = {
      u"mpeg", u"mpg", u"mpv", u"mp4", u"m4v", u"mov", u"qt", u"vob",
      u"3gp",  u"f4v", u"flv", u"wmv", u"avi", u"ts",  u"264"};  // the AVCHD titles the Blu-ray target stages
  return list;
}

const std::vector<CString>& AudioExtensions() {
  static const std::vector<CString> list = {u"wav", u"mp3", u"mpa", u"m4a", u"wma", u"aac"};
  return list;
}

MediaKind GetFileKind(const CString& path) {
  // Only the last dot counts: clip.old.MP4 gives mp4 after folding, a video. A dot in a folder
  // name leaves something like b/file, which is in neither list.
  size_t dot = path.rfind(u'.');
  if (dot == CString::npos || dot == 0) return kNotMedia;
  CString ext = path.substr(dot + 1);
  for (char16_t& c : ext)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  auto in = [&](const std::vector<CString>& list) {
    return std::find(list.begin(), list.end(), ext) != list.end();
  };
  if (in(VideoExtensions())) return kVideoFile;
  if (in(AudioExtensions())) return kAudioFile;
  return kNotMedia;
}

}  // namespace sandrel
