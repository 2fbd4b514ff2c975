// slideshow_render SHOW.xml -o OUT.mp4: the slide-show source's graph for a show file into the
// computer target's MPEG-4 "Computer playback" profile, without windows.
#include <cli/files.h>
#include <cli/options.h>
#include <cli/report.h>
#include <com/com.h>
#include <sandrel/computer_devices.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/slideshow_source.h>
#include <sandrel/task.h>
#include <sandrel/terminal_ui.h>
#include <win32/strings.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using sandrel::CString;

// The device keeps the user's show in SlideShow.xml; the tool's show stands in for it only while
// it renders, so that the user's show is the device's again when it ends (and, unchanged, is not
// written).
struct BorrowedShow {
  sandrel::CSlideShowSrcDev* dev;
  std::vector<sandrel::CSlideInfo*> slides;
  CString music;
  BorrowedShow(sandrel::CSlideShowSrcDev* d, sandrel::CSlideShowData&& show) : dev(d) {
    slides.swap(d->GetSlides());
    music = d->GetMusicPath();
    for (sandrel::CSlideInfo& s : show.slides)
      d->GetSlides().push_back(new sandrel::CSlideInfo(std::move(s)));
    d->GetMusicPath() = std::move(show.music);
  }
  ~BorrowedShow() {
    for (sandrel::CSlideInfo* s : dev->GetSlides()) delete s;
    dev->GetSlides().swap(slides);
    dev->GetMusicPath() = music;
  }
};

// The show file's text; false with the error printed.
bool ReadShow(const std::string& path, std::string* text) {
  cli::InputFile in;
  if (!in.open(path)) return false;
  char buf[16384];
  for (;;) {
    ssize_t n = in.read_some(buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
  }
}

int Render(const std::string& show, const std::string& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(show, ec)) return cli::file_error(cli::kExitInput, "read", show, "no such file");
  const fs::path target_path = fs::absolute(out, ec);
  const fs::path folder = target_path.parent_path();
  if (!fs::is_directory(folder, ec))
    return cli::file_error(cli::kExitOutput, "write", out, "the folder does not exist");

  sandrel::CTerminalUiServices ui;
  sandrel::CSystemPowerService power;
  sandrel::CKestrinDoc doc(ui, power);
  auto* slides = dynamic_cast<sandrel::CSlideShowSrcDev*>(
      doc.FindDeviceByName(sandrel::LoadString(sandrel::IDS_SLIDE_SHOW), 0));
  auto* computer = dynamic_cast<sandrel::CComputerTgtDev*>(
      doc.FindDeviceByName(sandrel::LoadString(sandrel::IDS_MY_COMPUTER), 1));
  if (!slides || !computer) {
    cli::error("the slide show source or the computer target is missing");
    return cli::kExitFailed;
  }
  std::string text, why;
  if (!ReadShow(show, &text)) return cli::kExitInput;
  sandrel::CSlideShowData data;
  if (!sandrel::ParseSlideShow(text, &data, &why)) return cli::file_error(cli::kExitInput, "read", show, why);
  if (data.slides.empty()) return cli::file_error(cli::kExitInput, "read", show, "the show has no picture");
  BorrowedShow borrowed(slides, std::move(data));
  // A missing picture or music would make a shorter or silent show that looks like success.
  const auto missing = slides->FindMissingFiles();
  for (const auto& [file, reason] : missing)
    cli::file_error(cli::kExitInput, "read", win32::utf16_to_utf8(file), reason);
  if (!missing.empty()) return cli::kExitInput;

  int mp4 = -1;
  for (size_t i = 0; i < computer->GetHandlers().size(); ++i)
    if (computer->GetHandlers()[i]->GetFileExtension() == u"mp4") mp4 = static_cast<int>(i);
  computer->SelectHandler(mp4);
  sandrel::CTargetHandler* handler = computer->GetSelectedHandler();
  int profile = -1;
  for (size_t i = 0; handler && i < handler->GetProfiles().size(); ++i)
    if (handler->GetProfiles()[i]->name.starts_with(u"Computer playback")) profile = static_cast<int>(i);
  if (profile < 0) {
    cli::error("the MPEG-4 format has no \"Computer playback\" profile");
    return cli::kExitFailed;
  }
  handler->SelectProfile(profile);

  // The target names its file after the item; it is written into a private folder beside the
  // output and moved into place only when the transfer succeeded.
  std::string work = (folder / ".slideshow_render.XXXXXX").string();
  if (!mkdtemp(work.data()))
    return cli::file_error(cli::kExitOutput, "write", out, "cannot make a work folder");
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code e;
      std::filesystem::remove_all(dir, e);
    }
  } cleanup{work};
  computer->GetFolderPage()->ShowFolder(win32::utf8_to_utf16(work));

  const int failed_before = doc.GetFailedCount();
  doc.AddTasks(slides, nullptr, computer);
  if (doc.GetQueue().empty()) {
    cli::error("the slide show could not be built (are the editing services registered?)");
    return cli::kExitFailed;
  }
  for (;;) {
    CString status;
    float progress = 0;
    bool idle = false;
    doc.ProcessQueue(&status, &progress, &idle);
    if (idle) break;
    // The list moves on only when polled, as the window's timer does.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string written;
  for (const auto& entry : fs::directory_iterator(work, ec))
    if (entry.path().extension() == ".mp4") written = entry.path().string();
  if (doc.GetFailedCount() != failed_before || written.empty()) {
    cli::error("the transfer failed");
    return cli::kExitFailed;
  }
  fs::rename(written, target_path, ec);
  if (ec) return cli::file_error(cli::kExitOutput, "write", out, ec.message());
  return cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::string out;
  std::vector<std::string> files;
  cli::Options opts("slideshow_render", "SHOW.xml -o OUT.mp4",
                    "Renders a slide show (pictures, their seconds, optional music) into an MPEG-4 file "
                    "of the \"Computer playback\" profile.");
  opts.text("-o", "OUT.mp4", &out, "the file to write").required();
  opts.operands("SHOW.xml", &files, 1, 1,
                "the show: slide elements with source and duration, one audio element");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    cli::error("the COM layer did not start");
    return cli::kExitFailed;
  }
  int status = Render(files[0], out);
  CoUninitialize();
  return status;
}
