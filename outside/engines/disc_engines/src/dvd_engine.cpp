// The DVD engine: the added titles authored with dvdauthor into a work folder's VIDEO_TS (AUDIO_TS
// beside it, empty) behind a title menu drawn from the menu design, then written as a video DVD file system by xorriso to an image or to a burner
// mapped onto a file, or by growisofs to a real burner; both make the DVD-Video layout with
// genisoimage (UDF and ISO 9660).
#include "dvd_engine.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <new>
#include <vector>

#include <win32/path.h>

#include "burners.h"

namespace disc_engines {

namespace {

// The display aspect a title's MPEG-2 video is coded with, from its first sequence header:
// "16:9" for aspect code 3, else "4:3" (the only other shape a DVD title has).
std::string CodedAspect(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "4:3";
  std::vector<unsigned char> head(4 << 20);
  const size_t n = std::fread(head.data(), 1, head.size(), f);
  std::fclose(f);
  for (size_t i = 0; i + 8 <= n; ++i)
    if (head[i] == 0 && head[i + 1] == 0 && head[i + 2] == 1 && head[i + 3] == 0xB3)
      return (head[i + 7] >> 4) == 3 ? "16:9" : "4:3";
  return "4:3";
}

std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// A folder holding only links to the source's VIDEO_TS and AUDIO_TS: the DVD-Video layout is made
// from a whole folder, and a work folder also holds the staged titles.
class CStage {
 public:
  explicit CStage(const std::string& source) {
    if (!mkdtemp(path_)) {
      path_[0] = 0;
      return;
    }
    ok_ = symlink((source + "/VIDEO_TS").c_str(), (Path() + "/VIDEO_TS").c_str()) == 0 &&
          symlink((source + "/AUDIO_TS").c_str(), (Path() + "/AUDIO_TS").c_str()) == 0;
  }
  ~CStage() {
    if (!path_[0]) return;
    unlink((Path() + "/VIDEO_TS").c_str());
    unlink((Path() + "/AUDIO_TS").c_str());
    rmdir(path_);
  }
  bool Ok() const { return ok_; }
  std::string Path() const { return path_; }

 private:
  char path_[32] = "/tmp/dvd-stage-XXXXXX";
  bool ok_ = false;
};

// The image under a temporary name, renamed once it is complete.
bool WriteImage(CDiscJob& job, const std::string& folder, const std::string& volume, const std::string& out) {
  CStage stage(folder);
  if (!stage.Ok()) return job.Fail(u"Cannot prepare the disc layout.");
  const std::string part = out + ".part";
  unlink(part.c_str());
  const bool ok = job.RunTool({"genisoimage", "-f", "-dvd-video", "-V", volume, "-o", part, stage.Path()},
                              [&job](const std::string& line) { ParsePercent(job, line); });
  if (ok && rename(part.c_str(), out.c_str()) == 0) return true;
  unlink(part.c_str());
  return ok ? job.Fail(u"Cannot write the image " + ToU16(out) + u".") : false;
}

void RemoveFolder(const std::string& folder) {
  RemoveFiles(folder);
  rmdir(folder.c_str());
}

// The menu's pictures and its spumux project in a folder of their own, made on the caller's thread
// (Qt draws there); the authoring step turns them into the menu's VOB.
struct MenuFiles {
  std::string folder;
  size_t buttons = 0;
};

MenuFiles WriteMenuFiles(const MenuPictures& menu) {
  MenuFiles files;
  char folder[] = "/tmp/dvd-menu-XXXXXX";
  if (!mkdtemp(folder)) return files;
  const std::string dir = folder;
  std::string xml = "<subpictures>\n  <stream>\n    <spu start=\"00:00:00.00\" force=\"yes\" highlight=\"" +
                    dir + "/highlight.png\" select=\"" + dir + "/select.png\">\n";
  for (size_t i = 0; i < menu.buttons.size(); ++i) {
    const QRect& r = menu.buttons[i];
    char line[160];
    std::snprintf(line, sizeof line,
                  "      <button name=\"b%zu\" x0=\"%d\" y0=\"%d\" x1=\"%d\" y1=\"%d\" />\n", i + 1, r.left(),
                  r.top(), r.right() + 1, r.bottom() + 1);
    xml += line;
  }
  xml += "    </spu>\n  </stream>\n</subpictures>\n";
  if (!menu.background.save(QString::fromStdString(dir + "/background.png"), "PNG") ||
      !menu.highlight.save(QString::fromStdString(dir + "/highlight.png"), "PNG") ||
      !menu.select.save(QString::fromStdString(dir + "/select.png"), "PNG") ||
      !WriteText(dir + "/spumux.xml", xml)) {
    RemoveFolder(dir);
    return files;
  }
  files.folder = dir;
  files.buttons = menu.buttons.size();
  return files;
}

// The menu's VOB: the still background as one second of DVD video with silence, the buttons
// multiplexed in by spumux.
bool MakeMenuVob(CDiscJob& job, const std::string& dir, bool ntsc) {
  return job.RunTool({"ffmpeg",
                      "-nostdin",
                      "-v",
                      "error",
                      "-y",
                      "-loop",
                      "1",
                      "-framerate",
                      ntsc ? "30000/1001" : "25",
                      "-i",
                      dir + "/background.png",
                      "-f",
                      "lavfi",
                      "-i",
                      "anullsrc=r=48000:cl=stereo",
                      "-t",
                      "1",
                      "-target",
                      ntsc ? "ntsc-dvd" : "pal-dvd",
                      "-aspect",
                      "4:3",
                      dir + "/menu.mpg"}) &&
         job.RunTool({"sh", "-c", "exec spumux -s 0 \"$1\" < \"$2\" > \"$3\"", "spumux", dir + "/spumux.xml",
                      dir + "/menu.mpg", dir + "/menu_sp.mpg"});
}

}  // namespace

CUnknown* CDvdEngine::Create(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CDvdEngine(outer); }

CDvdEngine::CDvdEngine(LPUNKNOWN outer)
    : CVideoDiscEngine("CDvdEngine", outer, IID_IDvdEngine, "DVD_VIDEO") {}

STDMETHODIMP CDvdEngine::EraseDisc(BSTR drive) {
  Burner b;
  const std::u16string name = Text(drive);
  CDiscJob::Step step{u"Erasing the disc", 1, nullptr};
  if (!FindBurner(name, &b))
    step.run = [name](CDiscJob& job) { return job.Fail(name + u" is not a burner."); };
  else if (b.device)
    step.run = [b](CDiscJob& job) { return job.RunTool({"dvd+rw-format", "-blank", b.source}); };
  else if (b.folder || b.source.empty())
    step.run = [name](CDiscJob& job) {
      return job.Fail(u"The disc in drive " + name + u" cannot be erased.");
    };
  else
    step.run = [b](CDiscJob& job) {
      return truncate(b.source.c_str(), 0) == 0 || job.Fail(u"Cannot erase the disc.");
    };
  return job_.Start({step}) ? S_OK : E_UNEXPECTED;
}

STDMETHODIMP CDvdEngine::IsDiscUsed(BSTR drive, VARIANT_BOOL* used) {
  if (!used) return E_POINTER;
  Burner b;
  // A burner mapped onto a file holds data once the file does; a real disc is taken as blank
  // (growisofs refuses what it cannot overwrite); an image path is simply replaced.
  *used = FindBurner(Text(drive), &b) && !b.device && !b.folder && FileSize(b.source) > 0 ? VARIANT_TRUE
                                                                                          : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP CDvdEngine::SetVolumeName(BSTR name) {
  volume_ = ToUtf8(Text(name));
  return S_OK;
}

bool CDvdEngine::AddWriteSteps(std::vector<CDiscJob::Step>& steps, const std::string& folder,
                               const std::u16string& target, bool image) {
  const std::string volume = volume_;
  if (image) {
    const std::string out = win32::native_path(target);
    steps.push_back({u"Writing the ISO image", 1,
                     [folder, volume, out](CDiscJob& job) { return WriteImage(job, folder, volume, out); }});
    return true;
  }
  Burner b;
  if (!FindBurner(target, &b)) {
    steps.push_back({u"Writing the disc", 1,
                     [target](CDiscJob& job) { return job.Fail(target + u" is not a burner."); }});
    return false;
  }
  if (b.source.empty() || b.folder) {
    const std::u16string message = b.source.empty()
                                       ? u"There is no disc in drive " + DriveName(b.letter) + u"."
                                       : u"Drive " + DriveName(b.letter) + u" cannot write a disc.";
    steps.push_back({u"Writing the disc", 1, [message](CDiscJob& job) { return job.Fail(message); }});
    return false;
  }
  if (!b.device) {
    steps.push_back({u"Writing the disc", 1, [folder, volume, b](CDiscJob& job) {
                       return WriteImage(job, folder, volume, b.source);
                     }});
    return true;
  }
  steps.push_back({u"Burning the disc", 1, [folder, volume, b](CDiscJob& job) {
                     CStage stage(folder);
                     if (!stage.Ok()) return job.Fail(u"Cannot prepare the disc layout.");
                     return job.RunTool({"growisofs", "-dvd-compat", "-Z", b.source, "-f", "-dvd-video", "-V",
                                         volume, stage.Path()},
                                        [&job](const std::string& line) { ParsePercent(job, line); });
                   }});
  return true;
}

STDMETHODIMP CDvdEngine::Burn(BSTR work_folder, BSTR target, VARIANT_BOOL iso_image) {
  const std::string work = Native(work_folder);
  const std::vector<std::string> titles = titles_;
  const bool ntsc = ntsc_;
  const MenuFiles menu = titles.empty() ? MenuFiles{} : WriteMenuFiles(RenderTitleMenu());
  std::vector<CDiscJob::Step> steps;
  steps.push_back(
      {u"Authoring the video DVD", 3, [work, titles, ntsc, menu](CDiscJob& job) {
         struct Cleanup {
           std::string folder;
           ~Cleanup() {
             if (!folder.empty()) RemoveFolder(folder);
           }
         } cleanup{menu.folder};
         if (titles.empty()) return job.Fail(u"There are no titles to burn.");
         if (menu.folder.empty()) return job.Fail(u"Cannot draw the title menu.");
         if (!MakeMenuVob(job, menu.folder, ntsc)) return false;
         // Earlier title sets would be mixed into this one.
         RemoveFiles(work + "/VIDEO_TS");
         mkdir((work + "/VIDEO_TS").c_str(), 0755);
         mkdir((work + "/AUDIO_TS").c_str(), 0755);
         const std::string format = ntsc ? "ntsc" : "pal";
         // A title set has one picture shape: one set per shape, in the order the shapes first
         // appear. Disc title numbers run set by set; the menu keeps the order the titles were added.
         std::vector<std::string> shapes;
         std::vector<std::vector<size_t>> sets;
         for (size_t i = 0; i < titles.size(); ++i) {
           const std::string shape = CodedAspect(titles[i]);
           size_t s = 0;
           while (s < shapes.size() && shapes[s] != shape) ++s;
           if (s == shapes.size()) {
             shapes.push_back(shape);
             sets.emplace_back();
           }
           sets[s].push_back(i);
         }
         std::vector<size_t> disc_title(titles.size());
         size_t number = 0;
         for (const std::vector<size_t>& set : sets)
           for (size_t i : set) disc_title[i] = ++number;
         // The disc starts in the title menu; each title returns to it when it ends.
         std::string xml =
             "<dvdauthor dest=\"" + XmlEscaped(work) + "\">\n  <vmgm>\n    <fpc>jump vmgm menu 1;</fpc>\n";
         xml += "    <menus>\n      <video format=\"" + format +
                "\" aspect=\"4:3\" />\n      <pgc entry=\"title\">\n";
         for (size_t i = 0; i < menu.buttons && i < titles.size(); ++i)
           xml += "        <button name=\"b" + std::to_string(i + 1) + "\">jump title " +
                  std::to_string(disc_title[i]) + ";</button>\n";
         xml += "        <vob file=\"" + XmlEscaped(menu.folder) + "/menu_sp.mpg\" pause=\"inf\" />\n";
         xml += "      </pgc>\n    </menus>\n  </vmgm>\n";
         uint64_t total = 0;
         for (size_t s = 0; s < sets.size(); ++s) {
           xml += "  <titleset>\n    <titles>\n      <video format=\"" + format + "\" aspect=\"" + shapes[s] +
                  "\"" + (shapes[s] == "16:9" ? " widescreen=\"nopanscan\"" : "") + " />\n";
           for (size_t i : sets[s]) {
             xml += "      <pgc><vob file=\"" + XmlEscaped(titles[i]) +
                    "\" /><post>call vmgm menu 1;</post></pgc>\n";
             total += FileSize(titles[i]);
           }
           xml += "    </titles>\n  </titleset>\n";
         }
         xml += "</dvdauthor>\n";
         char folder[] = "/tmp/dvd-author-XXXXXX";
         if (!mkdtemp(folder)) return job.Fail(u"Cannot create a temporary folder.");
         const std::string path = std::string(folder) + "/dvdauthor.xml";
         bool ok = WriteText(path, xml) || job.Fail(u"Cannot write the authoring project.");
         const double megabytes = static_cast<double>(total) / 1048576.0;
         if (ok)
           ok = job.RunTool(
               {"env", std::string("VIDEO_FORMAT=") + (ntsc ? "NTSC" : "PAL"), "dvdauthor", "-x", path},
               [&job, megabytes](const std::string& line) {
                 unsigned vobu = 0, mb = 0;
                 if (megabytes > 0 && std::sscanf(line.c_str(), "STAT: VOBU %u at %uMB", &vobu, &mb) == 2)
                   job.SetCurrent(mb / megabytes);
               });
         unlink(path.c_str());
         rmdir(folder);
         return ok;
       }});
  // A target that cannot be written fails before the authoring, which takes the longest.
  std::vector<CDiscJob::Step> write;
  if (!AddWriteSteps(write, work, Text(target), iso_image != VARIANT_FALSE)) steps.clear();
  steps.insert(steps.end(), write.begin(), write.end());
  return job_.Start(std::move(steps)) ? S_OK : E_UNEXPECTED;
}

STDMETHODIMP CDvdEngine::BurnImage(BSTR image, BSTR drive) {
  const std::string source = Native(image);
  const std::u16string target = Text(drive);
  Burner b;
  CDiscJob::Step step{u"Writing the image to the disc", 1, nullptr};
  if (!FindBurner(target, &b))
    step.run = [target](CDiscJob& job) { return job.Fail(target + u" is not a burner."); };
  else if (b.source.empty() || b.folder)
    step.run = [target](CDiscJob& job) { return job.Fail(u"Drive " + target + u" cannot write a disc."); };
  else if (b.device)
    step.run = [source, b](CDiscJob& job) {
      return job.RunTool({"growisofs", "-dvd-compat", "-Z", b.source + "=" + source},
                         [&job](const std::string& line) { ParsePercent(job, line); });
    };
  else
    step.run = [source, b](CDiscJob& job) {
      return job.RunTool({"cp", "--", source, b.source}) || job.Fail(u"Cannot write the disc.");
    };
  return job_.Start({step}) ? S_OK : E_UNEXPECTED;
}

STDMETHODIMP CDvdEngine::BurnFolder(BSTR folder, BSTR drive) {
  std::vector<CDiscJob::Step> steps;
  AddWriteSteps(steps, Native(folder), Text(drive), false);
  return job_.Start(std::move(steps)) ? S_OK : E_UNEXPECTED;
}

MenuPictures CDvdEngine::RenderTitleMenu() const {
  return RenderMenu(menu_, ToU16(volume_), MenuEntries(), QSize(720, ntsc_ ? 480 : 576));
}

}  // namespace disc_engines
