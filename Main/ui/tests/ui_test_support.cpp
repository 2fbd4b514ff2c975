/*
 * Supports the window tests with a shared QApplication, waits that pump events, scripted dialog
 * answers, generated media, counted metadata readers and measurements on images. Dialog scripting
 * and reader counting install a hook in sandrel::ui; later calls through it reach the test's
 * handlers, or a COM object that wraps the real reader. App() comes before widgets and readers,
 * because it creates the application and enters the COM apartment. Generated media and the
 * registration result are kept in function statics for the rest of the process.
 */
#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <com/com.h>
#include <dshow/comptr.h>
#include <suite_test/test_env.h>
#include <suite_test/wait.h>

#include <QElapsedTimer>
#include <QFont>
#include <QThread>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace ui_test {

QApplication* App() {
  static QApplication* app = [] {
    // Qt reads this variable while constructing QApplication, so it is set first. A value already
    // in the environment wins, which lets a run use a real display.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv, so they are static to live as long as it
    // does.
    static int argc = 1;
    static char name[] = "sandrel_ui_test";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(9);
    QApplication::setFont(font);
    // The program's main thread is in COM's multithreaded apartment, as start-up leaves it.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    return a;
  }();
  return app;
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms, const std::string& what) {
  return suite_test::eventually(
      [&] {
        // Timers and queued signals on this thread advance only here, so each poll pumps events
        // before it asks done().
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
      },
      what, std::chrono::milliseconds(timeout_ms));
}

ScriptedDialogs::ScriptedDialogs() {
  // The runner captures this object's address, so the destructor has to take it out again.
  sandrel::ui::SetDialogRunner([this](QDialog& d) {
    // Recorded before a handler runs, so a dialog opened from within a handler is listed after its
    // parent.
    seen.push_back(d.objectName().toStdString());
    for (auto& h : handlers_) {
      // -1000 is On's mark for a dialog of another type. With handlers for QMessageBox and then
      // CUpdateDlg, an update dialog gets -1000 from the first and its answer from the second.
      int r = h(d);
      if (r != -1000) return r;
    }
    ++unanswered;
    return static_cast<int>(QDialog::Rejected);
  });
}

ScriptedDialogs::~ScriptedDialogs() { sandrel::ui::SetDialogRunner(nullptr); }

std::string MakeMedia(const std::string& name, const std::string& args) {
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  // Held while ffmpeg runs, so a second caller for the same name waits for the finished file.
  std::lock_guard<std::mutex> lock(mu);
  // The name alone is the key: a later call with other args still gets the first file.
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  static const std::string folder = suite_test::make_temp_dir("media");
  const std::string path = folder + "/" + name;
  const std::string cmd = "ffmpeg -v error -y " + args + " '" + path + "'";
  // A failure is not remembered, so the next call tries again.
  if (suite_test::run_command(cmd) != 0) return {};
  made[name] = path;
  return path;
}

void CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
}

bool RegisterDravit() {
  // Runs once per process; a failure is kept too.
  static const bool ok = suite_test::run_command("'" SUITE_TOOL_DIR "/Dravit' -RegServer") == 0;
  return ok;
}

namespace {

// Forwards every call to the real reader and counts it.
class CountingReader final : public IMetaReader {
 public:
  // Takes over the caller's reference to inner without an AddRef. Clearing order limits it to the
  // newest reader, while created and calls keep adding up.
  CountingReader(IMetaReader* inner, ReaderCounts* counts) : inner_(inner), counts_(counts) {
    std::lock_guard<std::mutex> lock(order_lock());
    counts_->order.clear();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // Answers with this wrapper even for IDispatch, so callers do not get past the counting by
    // asking for another interface.
    if (riid == IID_IUnknown || riid == IID_IMetaReader || riid == IID_IDispatch) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return inner_->GetTypeInfoCount(n); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT a, LCID b, ITypeInfo** c) override {
    return inner_->GetTypeInfo(a, b, c);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID a, LPOLESTR* b, UINT c, LCID d, DISPID* e) override {
    return inner_->GetIDsOfNames(a, b, c, d, e);
  }
  // Late-bound calls go straight to the inner reader and are not counted.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID a, REFIID b, LCID c, WORD d, DISPPARAMS* e, VARIANT* f,
                                   EXCEPINFO* g, UINT* h) override {
    return inner_->Invoke(a, b, c, d, e, f, g, h);
  }
  // The inner call is an argument of Note, so it finishes before it is recorded, and failed calls
  // count as well.
  HRESULT STDMETHODCALLTYPE LoadFile(BSTR path) override { return Note("LoadFile", inner_->LoadFile(path)); }
  HRESULT STDMETHODCALLTYPE GetStreamLength(double* s) override {
    return Note("GetStreamLength", inner_->GetStreamLength(s));
  }
  HRESULT STDMETHODCALLTYPE GetVideoFormat(SHORT* w, SHORT* h) override {
    return Note("GetVideoFormat", inner_->GetVideoFormat(w, h));
  }
  HRESULT STDMETHODCALLTYPE GetThumbNail(double t, SHORT w, SHORT h, SAFEARRAY** a) override {
    return Note("GetThumbNail", inner_->GetThumbNail(t, w, h, a));
  }
  HRESULT STDMETHODCALLTYPE GetStreamTypes(VARIANT_BOOL* v, VARIANT_BOOL* a) override {
    return Note("GetStreamTypes", inner_->GetStreamTypes(v, a));
  }
  HRESULT STDMETHODCALLTYPE GetAudioFormat(LONG* r, SHORT* c, SHORT* b) override {
    return Note("GetAudioFormat", inner_->GetAudioFormat(r, c, b));
  }
  HRESULT STDMETHODCALLTYPE GetVideoFrameRate(double* f) override {
    return Note("GetVideoFrameRate", inner_->GetVideoFrameRate(f));
  }

 private:
  ~CountingReader() { inner_->Release(); }
  // Shared by all readers, since several may write to one ReaderCounts. It guards order only; the
  // two counters are atomic.
  static std::mutex& order_lock() {
    static std::mutex m;
    return m;
  }
  HRESULT Note(const char* name, HRESULT hr) {
    ++counts_->calls;
    std::lock_guard<std::mutex> lock(order_lock());
    counts_->order.push_back(name);
    return hr;
  }
  IMetaReader* inner_;
  ReaderCounts* counts_;
  // The first reference belongs to whoever receives the reader from the factory.
  std::atomic<ULONG> refs_{1};
};

}  // namespace

void CountReaders(ReaderCounts* counts) {
  // The factory and its readers keep this pointer after the function returns, so counts must
  // outlive them.
  sandrel::ui::CMediaListCtrl::SetReaderFactory([counts](IMetaReader** out) -> HRESULT {
    IMetaReader* real = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MetaReader, nullptr, CLSCTX_ALL, IID_IMetaReader,
                                  reinterpret_cast<void**>(&real));
    if (FAILED(hr)) return hr;
    ++counts->created;
    *out = new CountingReader(real, counts);
    return S_OK;
  });
}

double Psnr(const QImage& a, const QImage& b) {
  // 0 is also the score of black against white, so a mismatch fails any positive threshold.
  if (a.size() != b.size() || a.isNull()) return 0;
  double sum = 0;
  long n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      for (int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)}) sum += d * d;
      n += 3;
    }
  if (sum == 0) return 99;
  // If every channel is off by 5, the mean square is 25 and the result is about 34.15 dB.
  return 10 * std::log10(255.0 * 255.0 / (sum / n));
}

bool Drawn(const QImage& image) {
  if (image.isNull()) return false;
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  const QRgb first = rgb.pixel(0, 0);
  for (int y = 0; y < rgb.height(); ++y)
    for (int x = 0; x < rgb.width(); ++x)
      if (rgb.pixel(x, y) != first) return true;
  return false;
}

int CountColour(const QImage& image, const QRect& area, const QColor& colour, int tolerance) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  // Clipping keeps pixel() in bounds; an area wholly outside gives an empty rectangle and a count
  // of 0.
  const QRect r = area.intersected(rgb.rect());
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QRgb p = rgb.pixel(x, y);
      // The tolerance is inclusive: with 8, a channel of 208 matches 200 and 209 does not.
      if (std::abs(qRed(p) - colour.red()) <= tolerance &&
          std::abs(qGreen(p) - colour.green()) <= tolerance &&
          std::abs(qBlue(p) - colour.blue()) <= tolerance)
        ++n;
    }
  return n;
}

QImage GrabCell(sandrel::ui::CMediaListCtrl* list, int row, int column) {
  // visualRect is in viewport coordinates, so the viewport is grabbed, not the list with its
  // frame.
  const QRect cell = list->visualRect(list->model()->index(row, column));
  return list->viewport()->grab(cell).toImage();
}

}  // namespace ui_test
