// One input read as SlideShow.xml; a show that reads is written and read back to the same text.
#include <sandrel/slideshow_source.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {
std::string Written(sandrel::CSlideShowData& show) {
  std::vector<sandrel::CSlideInfo*> slides;
  for (sandrel::CSlideInfo& s : show.slides) slides.push_back(&s);
  return sandrel::FormatSlideShow(slides, show.music);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sandrel::CSlideShowData show;
  std::string why;
  if (!sandrel::ParseSlideShow(std::string_view(reinterpret_cast<const char*>(data), size), &show, &why)) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  const std::string once = Written(show);
  sandrel::CSlideShowData again;
  if (!sandrel::ParseSlideShow(once, &again, &why)) std::abort();
  const std::string twice = Written(again);
  // Paths that are not UTF-8 settle after the first writing; from then on the text is stable.
  sandrel::CSlideShowData third;
  if (!sandrel::ParseSlideShow(twice, &third, &why) || Written(third) != twice) std::abort();
  return 0;
}
