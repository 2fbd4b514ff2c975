// One title-set information file per input; ASan and the checks below find what the reader must
// never do.
#include <sandrel/dvd_titles.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sandrel::CTitleSetInfo set(u"D:\\VIDEO_TS\\VTS_01_0.IFO");
  std::vector<std::unique_ptr<sandrel::CTitleInfo>> titles;
  std::vector<std::string> problems;
  // A refusal says why; what is kept stays within a disc's bounds.
  if (!sandrel::ReadTitleSet(data, size, set, titles, &problems) && problems.empty()) std::abort();
  if (titles.size() > 99) std::abort();
  for (const auto& title : titles) {
    if (title->chapters > 999) std::abort();
    for (const sandrel::CSectorRange& r : title->ranges)
      if (r.first < 0 || r.last < r.first) std::abort();
  }
  return 0;
}
