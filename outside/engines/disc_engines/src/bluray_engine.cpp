// The Blu-ray engine: the added titles authored into a work folder's BDMV (a clip for each title,
// one playlist of them all, one title playing it) with an empty CERTIFICATE beside it, then both
// written as ISO 9660 by xorriso to an image, a burner mapped onto a file or a real burner.
#include "bluray_engine.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <win32/path.h>

#include "bdmv.h"
#include "burners.h"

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

bool Author(CDiscJob& job, const std::string& work, const std::vector<std::string>& titles) {
  if (titles.empty()) return job.Fail(u"There are no titles to burn.");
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
    clips.push_back(clip);
  }
  const std::string playlist = bdmv::Playlist(clips), index = bdmv::Index(), objects = bdmv::MovieObjects();
  if (!WriteFile(bdmv + "/PLAYLIST/00000.mpls", playlist) ||
      !WriteFile(bdmv + "/BACKUP/PLAYLIST/00000.mpls", playlist) || !WriteFile(bdmv + "/index.bdmv", index) ||
      !WriteFile(bdmv + "/BACKUP/index.bdmv", index) || !WriteFile(bdmv + "/MovieObject.bdmv", objects) ||
      !WriteFile(bdmv + "/BACKUP/MovieObject.bdmv", objects))
    return job.Fail(u"Cannot write the disc's navigation files.");
  return true;
}

std::vector<std::string> DiscTree(const std::string& work) {
  return {"-map", work + "/BDMV", "/BDMV", "-map", work + "/CERTIFICATE", "/CERTIFICATE"};
}

// The image under a temporary name, renamed once it is complete.
bool WriteImage(CDiscJob& job, const std::string& work, const std::string& volume, const std::string& out) {
  const std::string part = out + ".part";
  unlink(part.c_str());
  std::vector<std::string> argv = {"xorriso", "-outdev",     "stdio:" + part,   "-volid",
                                   volume,    "-compliance", "iso_9660_level=3"};
  for (const std::string& a : DiscTree(work)) argv.push_back(a);
  argv.push_back("-commit");
  const bool ok = job.RunTool(argv, [&job](const std::string& line) { ParsePercent(job, line); });
  if (ok && rename(part.c_str(), out.c_str()) == 0) return true;
  unlink(part.c_str());
  return ok ? job.Fail(u"Cannot write the image " + ToU16(out) + u".") : false;
}

}  // namespace

CUnknown* CBluRayEngine::Create(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CBluRayEngine(outer); }

CBluRayEngine::CBluRayEngine(LPUNKNOWN outer)
    : CVideoDiscEngine("CBluRayEngine", outer, IID_IBluRayEngine, "BLURAY") {}

STDMETHODIMP CBluRayEngine::SetVolumeName(BSTR name) {
  volume_ = ToUtf8(Text(name));
  // xorriso refuses a volume name over 32 bytes; cut it at a character boundary.
  if (volume_.size() > 32) {
    size_t end = 32;
    while (end > 0 && (static_cast<unsigned char>(volume_[end]) & 0xC0) == 0x80) --end;
    volume_.resize(end);
  }
  if (volume_.empty()) volume_ = "BLURAY";
  return S_OK;
}

STDMETHODIMP CBluRayEngine::Burn(BSTR work_folder, BSTR target_text, VARIANT_BOOL iso_image) {
  const std::string work = Native(work_folder);
  const std::vector<std::string> titles = titles_;
  const std::string volume = volume_;
  const std::u16string target = Text(target_text);
  std::vector<CDiscJob::Step> steps;
  steps.push_back({u"Authoring the Blu-ray disc", 3,
                   [work, titles](CDiscJob& job) { return Author(job, work, titles); }});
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
    steps.push_back({u"Burning the disc", 1, [work, volume, b](CDiscJob& job) {
                       std::vector<std::string> argv = {"xorriso", "-outdev",     b.source,
                                                        "-blank",  "as_needed",   "-volid",
                                                        volume,    "-compliance", "iso_9660_level=3"};
                       for (const std::string& a : DiscTree(work)) argv.push_back(a);
                       argv.push_back("-commit_eject");
                       argv.push_back("all");
                       return job.RunTool(argv, [&job](const std::string& line) { ParsePercent(job, line); });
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

}  // namespace disc_engines
