// disc_burn --target NAME (--image FILE | --drive X:) [FILE...]: converts the files to a disc
// target's work folder and burns its title list, through the devices and engines the window uses.
#include <cli/options.h>
#include <cli/report.h>
#include <com/factory.h>
#include <sandrel/audio_cd_target.h>
#include <sandrel/disc_target.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/media_kind.h>
#include <sandrel/terminal_ui.h>
#include <win32/strings.h>

#include <QGuiApplication>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using sandrel::CString;

// The terminal's services, counting the failures the transfers reported.
class CBurnUi : public sandrel::CTerminalUiServices {
 public:
  // Counts the failure and still shows it; main() reads the count after the task list has run to
  // decide whether to burn.
  void ShowErrorDialog(const CString& text) override {
    ++failures;
    CTerminalUiServices::ShowErrorDialog(text);
  }
  int failures = 0;
};

// The document asks for a power service. Both calls do nothing here, so a run from the command
// line neither holds the computer awake nor turns it off.
class CNoPower : public sandrel::IPowerService {
 public:
  void KeepSystemAwake() override {}
  void TurnOffComputer() override {}
};

// The title list this run burns: the titles its own files became, in the order converted; what
// the work folder held before stays there but is not burned.
class CRunList : public sandrel::CDevicePage, public sandrel::IMediaListWindow {
 public:
  // Appends and does not clear, so the caller's entries stay in front.
  void GetAllFiles(std::vector<CString>& files) override {
    files.insert(files.end(), list.begin(), list.end());
  }
  std::vector<CString> list;
};

CString U16(const std::string& s) { return win32::utf8_to_utf16(s); }

// Gives the first two characters of a burner's name, or an empty string for a shorter name, which
// then matches no drive.
std::string DriveOf(const CString& burner) {
  return burner.size() >= 2 ? win32::utf16_to_utf8(burner.substr(0, 2)) : "";
}

std::string Upper(std::string s) {
  // The cast matters because toupper() is undefined for negative values, which a plain char may
  // hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::string target_name, image, drive, volume;
  // -1 means the option was not given, and the device then keeps its own disc type.
  int disc_type = -1;
  std::vector<std::string> files;
  cli::Options opts(
      "disc_burn", "--target NAME (--image FILE | --drive X:) [FILE...]",
      "Converts each FILE into the disc target's work folder, then writes the target's title list "
      "to a disc image or burns it on a drive of the drive map (SUITE_DRIVE_MAP). NAME is the "
      "target's name as the device bar shows it: \"Video DVD\", \"Blu-Ray Video\" or \"Audio CD\".");
  opts.text("--target", "NAME", &target_name, "the disc target").required();
  opts.text("--image", "FILE", &image, "write a disc image to FILE");
  opts.text("--drive", "X:", &drive, "burn on the drive X: of the drive map");
  opts.text("--volume", "NAME", &volume,
            "the disc's volume name (Video DVD, Blu-Ray Video; default \"Untitled Volume\")");
  opts.integer("--disc-type", "N", &disc_type, 0, 2,
               "the disc type as the page's list offers it (Video DVD: 0 single, 1 dual layer; "
               "Blu-Ray Video: 0 Blu-ray disc, 1 and 2 AVCHD on a single or dual layer DVD, "
               "converted to H.264)");
  opts.operands("FILE", &files, 0, 1000, "media files to convert first");
  // Any status other than kGo ends the program here with that status as its exit code.
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  // The two are equal when both are missing or both are given, so exactly one destination gets
  // through.
  if (image.empty() == drive.empty()) return opts.usage_error("give either --image or --drive");
  // Takes "d:" or "D:" and refuses "D", "DD:" and "1:". The size is tested first, so the indexing
  // stays in range.
  if (!drive.empty() &&
      (drive.size() != 2 || drive[1] != ':' || !std::isalpha(static_cast<unsigned char>(drive[0]))))
    return opts.usage_error("--drive takes a drive letter and a colon, not \"%s\"", drive.c_str());

  // The engines draw disc menus with Qt; its application belongs to this, the main, thread.
  static char qt_name[] = "disc_burn", qt_platform[] = "-platform", qt_offscreen[] = "offscreen";
  // Qt gets arguments of its own and not the user's. It keeps referring to the count and the
  // array, so both must outlive the application object; the offscreen platform needs no display.
  char* qt_argv[] = {qt_name, qt_platform, qt_offscreen, nullptr};
  int qt_argc = 3;
  // Its diagnostics (a missing runtime folder and the like) are not this program's to print.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(text));
  });
  QGuiApplication qt(qt_argc, qt_argv);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    cli::error("the COM layer did not start");
    return cli::kExitFailed;
  }
  int status = cli::kExitOk;
  {
    // This block ends before CoUninitialize(), so the document with its devices and engines is
    // destroyed while COM is still running. Keep whatever uses them inside it.
    CBurnUi ui;
    CNoPower power;
    sandrel::CKestrinDoc doc(ui, power);
    // A failed dynamic_cast gives null, and so does a cast of null. The one check below thus
    // catches an unknown name as well as a device that is neither kind of disc target.
    auto* target = dynamic_cast<sandrel::CTargetDevice*>(doc.FindDeviceByName(U16(target_name), 1));
    auto* audio_cd = dynamic_cast<sandrel::CAudioCDTgtDev*>(target);
    // The video DVD and Blu-ray targets.
    auto* video = dynamic_cast<sandrel::CDiscTargetDevice*>(target);
    if (!audio_cd && !video) {
      cli::error("no disc target \"%s\"", target_name.c_str());
      status = cli::kExitUsage;
    } else if (video) {
      // The volume name and disc type are applied to the video targets only; the audio CD branch
      // does not look at them.
      if (!volume.empty()) video->GetTitlePage()->SetVolumeName(U16(volume));
      if (disc_type >= 0) video->SetDiscType(disc_type);
      if (!video->HasEngine()) {
        cli::error("the disc engine of \"%s\" cannot be created: %s", target_name.c_str(),
                   cli::result_text(static_cast<uint32_t>(video->CreateResult())).c_str());
        status = cli::kExitFailed;
      }
    } else if (!audio_cd->GetEngine()) {
      cli::error("the disc engine of \"%s\" cannot be created: %s", target_name.c_str(),
                 cli::result_text(static_cast<uint32_t>(audio_cd->CreateResult())).c_str());
      status = cli::kExitFailed;
    } else if (!image.empty()) {
      // The audio-CD engine burns on the first burner only; an image comes from a burner mapped
      // onto a file.
      cli::error("the \"%s\" target writes no image: map a burner onto a file and use --drive",
                 target_name.c_str());
      status = cli::kExitUsage;
    } else {
      std::vector<CString> burners;
      audio_cd->GetBurnerNames(burners);
      // The drive is compared in upper case, so "e:" matches a first burner whose name begins with
      // "E:". The test for an empty list comes first because burners[0] needs an entry.
      if (burners.empty() || DriveOf(burners[0]) != Upper(drive)) {
        cli::error("drive %s is not the first burner of the drive map%s%s", drive.c_str(),
                   burners.empty() ? "" : ", ", burners.empty() ? "" : DriveOf(burners[0]).c_str());
        status = cli::kExitFailed;
      }
    }
    // A file the targets do not take stops the run before anything is converted or burned.
    size_t refused = 0;
    // The loop leaves the status alone, so every unsupported file is named before the run stops.
    // After an earlier error no file is looked at.
    for (const std::string& f : files)
      if (status == cli::kExitOk && sandrel::GetFileKind(U16(f)) == sandrel::kNotMedia) {
        cli::error("%s: the format is not supported", f.c_str());
        ++refused;
      }
    if (refused > 0) {
      cli::error("%zu of %zu files are not supported; nothing was converted or burned", refused,
                 files.size());
      status = cli::kExitFailed;
    }
    CRunList run_list;
    if (status == cli::kExitOk && !files.empty()) {
      sandrel::CWorkFolderPage* page =
          video ? video->GetTitlePage() : static_cast<sandrel::CWorkFolderPage*>(audio_cd->GetTrackPage());
      std::vector<CString> before, after;
      // The page's files are listed before and after the conversion, and the difference is what
      // this run made: with A before and A, B, C after, B and C are burned.
      page->GetAllFiles(before);
      std::vector<CString> paths;
      for (const std::string& f : files) paths.push_back(U16(f));
      auto* source =
          static_cast<sandrel::CSourceDevice*>(doc.FindDeviceById(sandrel::CKestrinDoc::kComputerSource));
      doc.AddTasks(source, &paths, target);
      // Counted before the tasks run, to notice files that were never queued. With 3 files and 2
      // tasks the run stops without burning, even if no failure was reported.
      const size_t queued = doc.GetQueue().size();
      ui.RunTaskList(doc, false);
      if (ui.failures > 0 || queued != files.size()) {
        cli::error("%zu of %zu files could not be converted; nothing was burned",
                   std::max(files.size() - queued, static_cast<size_t>(ui.failures)), files.size());
        status = cli::kExitFailed;
      }
      page->GetAllFiles(after);
      // Walking the later list keeps its order in the run list.
      for (const CString& f : after)
        if (std::find(before.begin(), before.end(), f) == before.end()) run_list.list.push_back(f);
      // From here the page has the run list as its window. Without files on the command line this
      // step is skipped and no list is attached.
      page->AttachWindow(&run_list);
    }
    if (status == cli::kExitOk) {
      // For the video targets this is the drive or the image path, and the second argument of
      // Burn() tells which. The audio CD takes no place, as its drive was checked above to be the
      // first burner.
      const CString where = image.empty() ? U16(Upper(drive)) : U16(image);
      const bool burned = video ? video->Burn(where, !image.empty()) : audio_cd->Burn();
      if (!burned) status = cli::kExitFailed;
    }
  }
  CoUninitialize();
  // A failure keeps its own status; after a success the result of finish_stdout() becomes the exit
  // code.
  return status == cli::kExitOk ? cli::finish_stdout(status) : status;
}
