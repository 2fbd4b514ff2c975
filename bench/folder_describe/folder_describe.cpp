// The media list describing a folder with the metadata reader, cold and cached, and a full repaint
// of the main view at 1920 x 1080. Run by bench/folder_describe.sh.
#include <sandrel/kestrin_doc.h>
#include <sandrel/terminal_ui.h>
#include <sandrel_ui/main_frame.h>
#include <sandrel_ui/media_list.h>

#include <com/com.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>

#include <atomic>
#include <cstdio>

using namespace sandrel;
using namespace sandrel::ui;

// Shows one folder twice in the same list control and compares the time per video file, then times
// repeated paints of a separate view into an image. The first pass starts with a new list; the
// second finds whatever the first left behind. A counting factory, installed before the list is
// built, tells how many reader objects each pass created.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: folder_describe FOLDER\n");
    return 2;
  }
  // Qt picks its platform plugin when QApplication is constructed, so this must come first; a
  // value set by the caller is kept.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "folder_describe: the component layer did not start\n");
    return 1;
  }
  // Static, so the lambda can use it without a capture; atomic, so readers may be created on
  // another thread.
  static std::atomic<int> readers{0};
  CMediaListCtrl::SetReaderFactory([](IMetaReader** out) {
    ++readers;
    return CoCreateInstance(CLSID_MetaReader, nullptr, CLSCTX_ALL, IID_IMetaReader,
                            reinterpret_cast<void**>(out));
  });
  CMediaListCtrl list;
  QStringList folder = CNameSpaceItem::FromPath(QString::fromLocal8Bit(argv[1]));
  auto pass = [&](const char* name) {
    QElapsedTimer t;
    t.start();
    list.ShowFolder(&folder);
    if (!list.WaitForDescriptions(600000)) std::fprintf(stderr, "the worker did not finish\n");
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    // Only video items count as files, and a thumbnail 64 wide marks one as described. With 40
    // videos in 200 ms the pass returns 5 ms per file; with none it returns 0 instead of dividing
    // by zero.
    int files = 0, described = 0;
    for (int i = 0; i < list.GetItemCount(); ++i) {
      if (list.GetItem(i)->kind != kVideoItem) continue;
      ++files;
      described += list.GetItem(i)->thumbnail.header.bmWidth == 64;
    }
    std::printf("%-7s %4d files (%d with thumbnails): %8.1f ms, %6.2f ms per file\n", name, files, described,
                ms, files ? ms / files : 0.0);
    return files ? ms / files : 0.0;
  };
  const double cold = pass("cold");
  // Reads the count and resets it in one step, so the second pass reports only its own readers.
  const int cold_readers = readers.exchange(0);
  const double cached = pass("cached");
  std::printf("reader objects: cold %d, cached %d\n", cold_readers, readers.load());
  std::printf("RESULT cold_ms_per_file=%.3f cached_ms_per_file=%.4f\n", cold, cached);

  // A full repaint of the main view at 1920 x 1080.
  CTerminalUiServices ui;
  CSystemPowerService power;
  CKestrinDoc doc(ui, power);
  CKestrinView view(doc);
  view.resize(1920, 1080);
  view.show();
  QImage canvas(1920, 1080, QImage::Format_ARGB32_Premultiplied);
  // One paint before the clock starts keeps first-time work out of the mean.
  view.render(&canvas);
  const int rounds = 50;
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < rounds; ++i) view.render(&canvas);
  std::printf("RESULT repaint_1920x1080_ms=%.2f (goal under 16)\n",
              static_cast<double>(t.nsecsElapsed()) / 1e6 / rounds);
  return 0;
}
