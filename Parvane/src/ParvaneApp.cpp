#include "ParvaneApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>

#include <com/factory.h>
#include <dshow/comptr.h>
#include <ffmpeg_filters/ids.h>
#include <dshow/strmif.h>
#include <win32/module.h>

#include "ChildView.h"
#include "MainFrm.h"
#include "Resource.h"

namespace {

// The decoders that travel with the player: created by class identifier, else registered from "Codecs".
struct Codec {
  CLSID clsid;
  const char* file;
};
const Codec kCodecs[] = {
    {CLSID_OutsidePlayerAvcDecoder, "avc_decoder_filter.ax"},
    {CLSID_OutsideAacDecoder, "aac_decoder_filter.ax"},
    {CLSID_OutsideMp4Demultiplexer, "mp4_demux_filter.ax"},
};

// The first parameter that is not a switch.
QString FileArgument(const QStringList& arguments) {
  for (const QString& a : arguments)
    if (!a.isEmpty() && !a.startsWith(QLatin1Char('-'))) return a;
  return {};
}

}  // namespace

CParvaneApp::CParvaneApp(const QString& program_folder) : folder_(program_folder) {}

CParvaneApp::~CParvaneApp() {
  frame_.reset();
  if (com_) OleUninitialize();
}

bool CParvaneApp::InitInstance(const QStringList& arguments) {
  QCoreApplication::setOrganizationName(QStringLiteral("Ubrex Digital Media"));
  QCoreApplication::setApplicationName(LoadResString(IDR_MAINFRAME));
  if (FAILED(OleInitialize(nullptr))) return false;
  com_ = true;
  // The file is named relative to the folder the player was started in: fixed before the decoders'
  // folder becomes the current one.
  QString file = FileArgument(arguments);
  if (!file.isEmpty()) file = QFileInfo(file).absoluteFilePath();
  RegisterCodecs();
  file_given_ = !file.isEmpty();
  frame_ = std::make_unique<CMainFrame>(folder_, file_given_);
  QObject::connect(frame_->view(), &CChildView::playbackFailed, frame_.get(),
                   [this](const QString& message) { ShowFailure(message); });
  frame_->show();
  if (file_given_) frame_->view()->OpenAndPlay(file);
  return true;
}

void CParvaneApp::ShowFailure(const QString& message) {
  // The page of files goes on after a file that does not play; a player given one file has failed.
  if (file_given_) failed_ = true;
  std::fprintf(stderr, "Parvane: %s\n", message.toLocal8Bit().constData());
  std::fflush(stderr);
  // On a screen the message also stays up after the frame closed, until the user dismisses it.
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
  auto* box = new QMessageBox(QMessageBox::Critical, LoadResString(IDR_MAINFRAME), message, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

void CParvaneApp::RegisterCodecs() {
  QString dir = QDir(folder_).filePath(QStringLiteral("Codecs")) + QLatin1Char('/');
  // The decoders find their engine libraries from here.
  QDir::setCurrent(dir);
  for (const Codec& c : kCodecs) {
    ComPtr<IBaseFilter> filter;
    if (SUCCEEDED(CoCreateInstance(c.clsid, nullptr, CLSCTX_ALL, IID_IBaseFilter, filter.put_void())) &&
        filter)
      continue;
    RegisterServerDll(dir + QLatin1String(c.file));
  }
}

bool CParvaneApp::RegisterServerDll(const QString& path) {
  std::u16string name = path.toStdU16String();
  HMODULE module = LoadLibraryW(name.c_str());
  if (!module) return false;
  using RegisterFn = HRESULT (*)();
  auto entry = reinterpret_cast<RegisterFn>(GetProcAddress(module, "DllRegisterServer"));
  if (entry) entry();  // its result is not looked at
  FreeLibrary(module);
  return entry != nullptr;
}
