// One input read as a video feed and as a player page.
#include <sandrel/youtube_source.h>
#include <win32/strings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<sandrel::CVideoSearchResult*> results;
  sandrel::CYouTubeResult::ParseFeed(text, results);
  for (sandrel::CVideoSearchResult* r : results) {
    sandrel::SafeItemName(r->GetTitle());
    delete r;
  }
  sandrel::CYouTubeResult::StreamUrlFromPage(win32::utf8_to_utf16(text));
  return 0;
}
