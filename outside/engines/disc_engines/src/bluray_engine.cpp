// The Blu-ray engine: the added titles authored into a work folder's BDMV (a clip for each title,
// one playlist of them all and one for each, a title for each behind a title menu) with an empty
// CERTIFICATE beside it, then both written as a UDF 2.50 image to an image file or a burner
// mapped onto a file, or through growisofs to a real burner.
#include "bluray_engine.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include <win32/path.h>

#include "bdmv.h"
#include "burners.h"
#include "udf_image.h"

namespace disc_engines {

namespace {

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// Under a temporary name, renamed once complete.
bool WriteFile(const std::string& path, const std::string& bytes) {
  const std::string part = path + ".part";
  FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written || rename(part.c_str(), path.c_str()) != 0) {
    unlink(part.c_str());
    return false;
  }
  return true;
}

std::string WithoutExtension(const std::string& path) {
  const size_t slash = path.rfind('/'), dot = path.rfind('.');
  return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path : path.substr(0, dot);
}

// The title menu drawn on the caller's thread (Qt draws there): its picture in a folder of its
// own, and its graphics segments.
struct MenuFiles {
  std::string folder;
  std::vector<std::string> segments;
  bool ntsc = false;  // the menu runs at the titles' rate
};

void RemoveFolder(const std::string& folder) {
  RemoveFiles(folder);
  rmdir(folder.c_str());
}

// The menu clip and playlist take a number no title reaches.
constexpr unsigned kMenuNumber = 99999;

std::string Numbered(unsigned n) {
  char name[16];
  std::snprintf(name, sizeof name, "%05u", n);
  return name;
}

// The menu's picture as one second of MPEG-2 video without B pictures, muxed with its buttons.
bool MakeMenuClip(CDiscJob& job, const MenuFiles& menu, const std::string& bdmv, bdmv::ClipInfo* clip) {
  const std::string video = menu.folder + "/menu.mpv";
  if (!job.RunTool({"ffmpeg",
                    "-nostdin",
                    "-v",
                    "error",
                    "-y",
                    "-loop",
                    "1",
                    "-framerate",
                    menu.ntsc ? "30000/1001" : "25",
                    "-i",
                    menu.folder + "/background.png",
                    "-t",
                    "1",
                    "-pix_fmt",
                    "yuv420p",
                    "-c:v",
                    "mpeg2video",
                    "-b:v",
                    "8M",
                    "-g",
                    menu.ntsc ? "15" : "12",
                    "-bf",
                    "0",
                    "-f",
                    "mpeg2video",
                    video},
                   [](const std::string&) {}))
    return job.Aborted() ? false : job.Fail(u"Cannot make the title menu's video.");
  std::string error;
  const bool ok = bdmv::MuxClip(
      video, std::string(), bdmv + "/STREAM/" + Numbered(kMenuNumber) + ".m2ts", clip, &error,
      [&job](double) { return !job.Aborted(); }, &menu.segments);
  if (!ok) return job.Aborted() ? false : job.Fail(u"Cannot multiplex the title menu: " + ToU16(error));
  clip->clip_id = kMenuNumber;
  return true;
}

bool WriteTwice(const std::string& bdmv, const std::string& name, const std::string& bytes) {
  return WriteFile(bdmv + "/" + name, bytes) && WriteFile(bdmv + "/BACKUP/" + name, bytes);
}

bool Author(CDiscJob& job, const std::string& work, const std::vector<std::string>& titles,
            const MenuFiles& menu) {
  if (titles.empty()) return job.Fail(u"There are no titles to burn.");
  if (menu.folder.empty()) return job.Fail(u"Cannot draw the title menu.");
  const std::string bdmv = work + "/BDMV";
  const char* const folders[] = {
      "",         "/STREAM", "/PLAYLIST", "/CLIPINF", "/BACKUP", "/BACKUP/PLAYLIST", "/BACKUP/CLIPINF",
      "/AUXDATA", "/BDJO",   "/JAR",      "/META"};
  for (const char* f : folders)
    if (!MakeFolder(bdmv + f)) return job.Fail(u"Cannot create the folder " + ToU16(bdmv + f) + u".");
  if (!MakeFolder(work + "/CERTIFICATE")) return job.Fail(u"Cannot create the folder CERTIFICATE.");
  // Clips and playlists of an earlier disc would be mixed into this one.
  for (const char* f : folders) RemoveFiles(bdmv + f);
  RemoveFiles(work + "/CERTIFICATE");

  std::vector<bdmv::ClipInfo> clips;
  for (size_t i = 0; i < titles.size(); ++i) {
    const std::string& video = titles[i];
    if (!IsFile(video)) return job.Fail(u"The title " + ToU16(video) + u" does not exist.");
    // A source without sound gives a title without a ".wav".
    const std::string sound = WithoutExtension(video) + ".wav";
    char name[16];
    std::snprintf(name, sizeof name, "%05u", static_cast<unsigned>(i));
    job.SetStatus(u"Multiplexing title " + ToU16(std::to_string(i + 1)) + u" of " +
                  ToU16(std::to_string(titles.size())));
    bdmv::ClipInfo clip;
    std::string error;
    const size_t n = titles.size();
    const bool ok = bdmv::MuxClip(video, IsFile(sound) ? sound : std::string(),
                                  bdmv + "/STREAM/" + name + ".m2ts", &clip, &error, [&job, i, n](double f) {
                                    job.SetCurrent((static_cast<double>(i) + f) / static_cast<double>(n));
                                    return !job.Aborted();
                                  });
    if (!ok) return job.Aborted() ? false : job.Fail(u"Cannot multiplex the title: " + ToU16(error));
    const std::string info = bdmv::ClipInformation(clip);
    if (!WriteFile(bdmv + "/CLIPINF/" + name + ".clpi", info) ||
        !WriteFile(bdmv + "/BACKUP/CLIPINF/" + name + ".clpi", info))
      return job.Fail(u"Cannot write the clip information of title " + ToU16(std::to_string(i + 1)) + u".");
    clip.clip_id = static_cast<uint32_t>(i);
    clips.push_back(clip);
  }
  job.SetStatus(u"Making the title menu");
  bdmv::ClipInfo menu_clip;
  if (!MakeMenuClip(job, menu, bdmv, &menu_clip)) return false;
  if (!WriteTwice(bdmv, "CLIPINF/" + Numbered(kMenuNumber) + ".clpi", bdmv::ClipInformation(menu_clip)))
    return job.Fail(u"Cannot write the clip information of the title menu.");

  // Playlist 0 holds every title; title N plays playlist N and the menu its own.
  const uint32_t count = static_cast<uint32_t>(titles.size());
  bool ok =
      WriteTwice(bdmv, "PLAYLIST/00000.mpls", bdmv::Playlist(clips)) &&
      WriteTwice(bdmv, "PLAYLIST/" + Numbered(kMenuNumber) + ".mpls", bdmv::Playlist({menu_clip}, true));
  for (uint32_t t = 1; ok && t <= count; ++t)
    ok = WriteTwice(bdmv, "PLAYLIST/" + Numbered(t) + ".mpls", bdmv::Playlist({clips[t - 1]}));
  if (!ok || !WriteTwice(bdmv, "index.bdmv", bdmv::Index(count)) ||
      !WriteTwice(bdmv, "MovieObject.bdmv", bdmv::MovieObjects(count, kMenuNumber)))
    return job.Fail(u"Cannot write the disc's navigation files.");
  return true;
}

// BDMV and CERTIFICATE as a UDF 2.50 image, what players read; complete under its name or absent.
bool WriteImage(CDiscJob& job, const std::string& work, const std::u16string& volume,
                const std::string& out) {
  std::string error;
  const bool ok = udf::WriteImage({{"BDMV", work + "/BDMV"}, {"CERTIFICATE", work + "/CERTIFICATE"}}, volume,
                                  out, &error, [&job](double f) {
                                    job.SetCurrent(f);
                                    return !job.Aborted();
                                  });
  return ok || job.Aborted() ? ok : job.Fail(u"Cannot write the image " + ToU16(out) + u": " + ToU16(error));
}

}  // namespace

CUnknown* CBluRayEngine::Create(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CBluRayEngine(outer); }

CBluRayEngine::CBluRayEngine(LPUNKNOWN outer)
    : CVideoDiscEngine("CBluRayEngine", outer, IID_IBluRayEngine, "BLURAY") {}

STDMETHODIMP CBluRayEngine::SetVolumeName(BSTR name) {
  volume_ = ToUtf8(Text(name));
  if (volume_.empty()) volume_ = "BLURAY";
  return S_OK;
}

STDMETHODIMP CBluRayEngine::Burn(BSTR work_folder, BSTR target_text, VARIANT_BOOL iso_image) {
  const std::string work = Native(work_folder);
  const std::vector<std::string> titles = titles_;
  const std::u16string volume = ToU16(volume_);
  const std::u16string target = Text(target_text);
  // The menu's folder goes with the last step that holds it, whether the step ran or not.
  std::shared_ptr<MenuFiles> menu(new MenuFiles, [](MenuFiles* m) {
    if (!m->folder.empty()) RemoveFolder(m->folder);
    delete m;
  });
  if (!titles.empty()) {
    QImage background;
    QVector<QRgb> palette;
    std::vector<bdmv::MenuButton> buttons;
    RenderTitleMenu(&background, &palette, &buttons);
    char folder[] = "/tmp/bd-menu-XXXXXX";
    if (mkdtemp(folder)) {
      menu->folder = folder;
      if (!background.save(QString::fromStdString(menu->folder + "/background.png"), "PNG")) {
        RemoveFolder(menu->folder);
        menu->folder.clear();
      }
    }
    // Frame rate codes: 3 for 25, 4 for 30000/1001.
    menu->ntsc = ntsc_;
    menu->segments =
        bdmv::MenuSegments(palette, buttons, background.width(), background.height(), menu->ntsc ? 4 : 3);
  }
  std::vector<CDiscJob::Step> steps;
  steps.push_back({u"Authoring the Blu-ray disc", 3,
                   [work, titles, menu](CDiscJob& job) { return Author(job, work, titles, *menu); }});
  if (iso_image != VARIANT_FALSE) {
    const std::string out = win32::native_path(target);
    steps.push_back({u"Writing the ISO image", 1,
                     [work, volume, out](CDiscJob& job) { return WriteImage(job, work, volume, out); }});
    return job_.Start(std::move(steps)) ? S_OK : E_UNEXPECTED;
  }
  // A target that cannot be written fails before the authoring, which takes the longest.
  Burner b;
  std::u16string refused;
  if (!FindBurner(target, &b))
    refused = target + u" is not a burner.";
  else if (b.source.empty())
    refused = u"There is no disc in drive " + DriveName(b.letter) + u".";
  else if (b.folder)
    refused = u"Drive " + DriveName(b.letter) + u" cannot write a disc.";
  if (!refused.empty()) {
    steps.assign(1, {u"Writing the disc", 1, [refused](CDiscJob& job) { return job.Fail(refused); }});
  } else if (!b.device) {
    steps.push_back({u"Writing the disc", 1,
                     [work, volume, b](CDiscJob& job) { return WriteImage(job, work, volume, b.source); }});
  } else {
    // The image goes beside the authored folders, then onto the disc, then away.
    const std::string image = work + "/disc.udf";
    steps.push_back({u"Writing the disc image", 1,
                     [work, volume, image](CDiscJob& job) { return WriteImage(job, work, volume, image); }});
    steps.push_back({u"Burning the disc", 1, [image, b](CDiscJob& job) {
                       const bool ok =
                           job.RunTool({"growisofs", "-Z", b.source + "=" + image},
                                       [&job](const std::string& line) { ParsePercent(job, line); });
                       unlink(image.c_str());
                       return ok;
                     }});
  }
  return job_.Start(std::move(steps)) ? S_OK : E_UNEXPECTED;
}

// Drawn at the DVD menu's scale (sizes are pixels of a 720-wide picture), 16:9, then brought to
// the disc's 1920x1080.
QImage CBluRayEngine::RenderMenuPicture() const {
  return RenderMenu(menu_, ToU16(volume_), MenuEntries(), QSize(720, 406))
      .background.scaled(1920, 1080, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

namespace {

// A button's area of a marks picture as palette indexes: `mark` where it is drawn, else clear.
QImage Marks(const QImage& picture, const QRect& area, uchar mark, const QVector<QRgb>& palette) {
  QImage out(area.size(), QImage::Format_Indexed8);
  out.setColorTable(palette);
  for (int y = 0; y < area.height(); ++y) {
    uchar* line = out.scanLine(y);
    for (int x = 0; x < area.width(); ++x)
      line[x] = qAlpha(picture.pixel(area.left() + x, area.top() + y)) >= 128 ? mark : 0;
  }
  return out;
}

}  // namespace

// The buttons are the DVD menu's, brought to 1920x1080: clear in the normal state, marked in the
// header's colour when selected and in the titles' colour when activated.
void CBluRayEngine::RenderTitleMenu(QImage* background, QVector<QRgb>* palette,
                                    std::vector<bdmv::MenuButton>* buttons) const {
  const QSize disc(1920, 1080), drawn(720, 406);
  const MenuPictures menu = RenderMenu(menu_, ToU16(volume_), MenuEntries(), drawn);
  *background = menu.background.scaled(disc, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  const QImage highlight = menu.highlight.scaled(disc, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  const QImage select = menu.select.scaled(disc, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  *palette = {qRgba(0, 0, 0, 0), FromColorRef(menu_.header.color).rgb(),
              FromColorRef(menu_.title.color).rgb()};
  buttons->clear();
  for (size_t i = 0; i < menu.buttons.size(); ++i) {
    const QRect& r = menu.buttons[i];
    const int x0 = r.left() * disc.width() / drawn.width(), y0 = r.top() * disc.height() / drawn.height();
    const int x1 = (r.right() + 1) * disc.width() / drawn.width();
    const int y1 = (r.bottom() + 1) * disc.height() / drawn.height();
    const QRect area = QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1)).intersected(QRect(QPoint(0, 0), disc));
    if (area.isEmpty()) continue;
    bdmv::MenuButton b;
    b.x = area.left();
    b.y = area.top();
    b.normal = QImage(area.size(), QImage::Format_Indexed8);
    b.normal.setColorTable(*palette);
    b.normal.fill(0);
    b.selected = Marks(highlight, area, 1, *palette);
    b.activated = Marks(select, area, 2, *palette);
    b.title = static_cast<uint16_t>(i + 1);
    buttons->push_back(std::move(b));
  }
}

}  // namespace disc_engines
