// Second process of the slide-show save tests: the slide-show device of a document saving shows
// to a file, as a program ending its document does, again and again.
//   slideshow_saver FILE COUNT SHOW...
// Each save writes the next SHOW's slides and music (in turn) to FILE, COUNT saves (0: until
// killed); a '.' on standard output before each save lets the test pick its moment.
#include <com/com.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/slideshow_source.h>
#include <sandrel/terminal_ui.h>
#include <win32/strings.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: slideshow_saver FILE COUNT SHOW...\n");
    return 2;
  }
  const std::string file = argv[1];
  const long count = std::atol(argv[2]);
  std::vector<sandrel::CSlideShowData> shows;
  for (int i = 3; i < argc; ++i) {
    std::ostringstream text;
    text << std::ifstream(argv[i]).rdbuf();
    sandrel::CSlideShowData show;
    std::string why;
    if (!sandrel::ParseSlideShow(text.str(), &show, &why)) {
      std::fprintf(stderr, "slideshow_saver: %s: %s\n", argv[i], why.c_str());
      return 3;
    }
    shows.push_back(std::move(show));
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "slideshow_saver: COM did not start\n");
    return 2;
  }
  int status = 0;
  {
    sandrel::CTerminalUiServices ui;
    sandrel::CSystemPowerService power;
    sandrel::CKestrinDoc doc(ui, power);
    auto* dev = dynamic_cast<sandrel::CSlideShowSrcDev*>(doc.FindDeviceByName(u"Slide Show", 0));
    if (!dev) return 4;
    const sandrel::CString target = win32::utf8_to_utf16(file);
    for (long n = 0; count == 0 || n < count; ++n) {
      const sandrel::CSlideShowData& show = shows[static_cast<size_t>(n) % shows.size()];
      for (sandrel::CSlideInfo* s : dev->GetSlides()) delete s;
      dev->GetSlides().clear();
      for (const sandrel::CSlideInfo& s : show.slides) dev->GetSlides().push_back(new sandrel::CSlideInfo(s));
      dev->GetMusicPath() = show.music;
      if (::write(1, ".", 1) != 1) return 5;
      if (!dev->SaveSlideShow(target)) {
        std::fprintf(stderr, "slideshow_saver: %s\n", dev->GetSaveError().c_str());
        status = 1;
        break;
      }
    }
    // The document's own show is left as it was found.
    for (sandrel::CSlideInfo* s : dev->GetSlides()) delete s;
    dev->GetSlides().clear();
    dev->GetMusicPath().clear();
  }
  CoUninitialize();
  return status;
}
