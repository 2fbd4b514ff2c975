// The audio-CD engine: the added WAV files as the tracks of an audio CD, written as a BIN/CUE image
// to a burner mapped onto a file, or burned with cdrdao on a real burner (the first one).
#include "audio_cd_engine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "audio_cd.h"
#include "burners.h"

namespace disc_engines {

namespace {

// Only these endings are cut: "/cds/mix.cue" gives "/cds/mix", while "/cds/mix.iso" stays whole
// and its image becomes "/cds/mix.iso.bin". A dot in front of the last slash belongs to a folder
// name.
std::string StemOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  const std::string ext = path.substr(dot);
  if (ext == ".cue" || ext == ".CUE" || ext == ".bin" || ext == ".BIN") return path.substr(0, dot);
  return path;
}

// Reads the header of each file before either way of burning writes anything, so one unusable file
// stops the job with its reason while the target is still untouched.
bool CheckTracks(CDiscJob& job, const std::vector<std::string>& paths, std::vector<WaveData>* tracks) {
  if (paths.empty()) return job.Fail(u"There are no tracks to burn.");
  for (const std::string& p : paths) {
    WaveData w;
    std::u16string reason;
    if (!ReadCdWave(p, &w, &reason)) return job.Fail(reason);
    tracks->push_back(w);
  }
  return true;
}

// BIN and CUE beside the burner's file, under temporary names until both are complete.
bool WriteImage(CDiscJob& job, const std::vector<std::string>& paths, const std::string& target) {
  std::vector<WaveData> tracks;
  if (!CheckTracks(job, paths, &tracks)) return false;
  const std::string stem = StemOf(target);
  const std::string bin = stem + ".bin", cue = stem + ".cue";
  const std::string bin_part = bin + ".part", cue_part = cue + ".part";
  const int fd = open(bin_part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return job.Fail(u"Cannot write the disc image " + ToU16(bin) + u".");
  uint64_t total = 0;
  for (const WaveData& w : tracks) total += w.size;
  bool ok = true;
  for (size_t i = 0; i < tracks.size() && ok; ++i) {
    job.SetStatus(u"Writing track " + ToU16(std::to_string(i + 1)) + u" of " +
                  ToU16(std::to_string(tracks.size())));
    ok = WriteTrack(job, tracks[i], fd);
  }
  // close can report a write error that was held back until now; an earlier failure or abort keeps
  // its own outcome.
  if (close(fd) != 0 && ok) ok = job.Fail(u"Cannot write the disc image " + ToU16(bin) + u".");
  // The sheet gives the BIN's final name without a folder, so the pair can be moved together;
  // without a slash, npos + 1 is 0 and the whole name is kept.
  const std::string bin_name = bin.substr(bin.rfind('/') + 1);
  if (ok && !WriteText(cue_part, MakeCueSheet(bin_name, tracks)))
    ok = job.Fail(u"Cannot write the cue sheet " + ToU16(cue) + u".");
  if (ok && (rename(bin_part.c_str(), bin.c_str()) != 0 || rename(cue_part.c_str(), cue.c_str()) != 0))
    ok = job.Fail(u"Cannot write the disc image " + ToU16(bin) + u".");
  if (!ok) {
    unlink(bin_part.c_str());
    unlink(cue_part.c_str());
  }
  (void)total;
  return ok;
}

// cdrdao reads the WAV files itself through a TOC file.
bool BurnOnDevice(CDiscJob& job, const std::vector<std::string>& paths, const std::string& device) {
  std::vector<WaveData> tracks;
  if (!CheckTracks(job, paths, &tracks)) return false;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char folder[] = "/tmp/audio-cd-XXXXXX";
  if (!mkdtemp(folder)) return job.Fail(u"Cannot create a temporary folder.");
  const std::string toc = std::string(folder) + "/disc.toc";
  std::string text = "CD_DA\n";
  for (const WaveData& w : tracks) text += "TRACK AUDIO\nFILE \"" + w.path + "\" 0\n";
  bool ok = WriteText(toc, text) || job.Fail(u"Cannot write the track list.");
  if (ok) {
    job.SetStatus(u"Burning the audio CD");
    // Output lines of another form leave the progress as it was; "Wrote 30 of 120 MB" sets it to
    // 0.25.
    ok = job.RunTool({"cdrdao", "write", "--device", device, "-n", toc}, [&job](const std::string& line) {
      unsigned done = 0, all = 0;
      if (std::sscanf(line.c_str(), "Wrote %u of %u MB", &done, &all) == 2 && all > 0)
        job.SetCurrent(static_cast<double>(done) / all);
    });
  }
  // rmdir removes only an empty folder, so the TOC file goes first, after a failed burn too.
  unlink(toc.c_str());
  rmdir(folder);
  return ok;
}

}  // namespace

// Null when memory runs out; the HRESULT is not set.
CUnknown* CAudioCdEngine::Create(LPUNKNOWN outer, HRESULT*) {
  return new (std::nothrow) CAudioCdEngine(outer);
}

CAudioCdEngine::CAudioCdEngine(LPUNKNOWN outer)
    : CDiscEngine("CAudioCdEngine", outer, IID_IAudioCdEngine, BurnerUse::kAudioCd) {}

// Only stores the path; the file is opened when the burn runs, so a missing or unsuitable one is
// reported by the job, not here.
STDMETHODIMP CAudioCdEngine::AddTrack(BSTR wave_path) {
  if (!wave_path) return E_POINTER;
  tracks_.push_back(win32::native_path(std::u16string_view(wave_path, SysStringLen(wave_path))));
  return S_OK;
}

STDMETHODIMP CAudioCdEngine::Burn(LONG) {
  // The added tracks belong to this burn; the next one starts a new list.
  std::vector<std::string> paths = std::move(tracks_);
  // A moved-from vector has no promised content, so it is emptied explicitly.
  tracks_.clear();
  // The first burner offered for audio CDs.
  const std::vector<Burner> burners = OfferedBurners(BurnerUse::kAudioCd);
  // Burner problems become a failing step rather than an error return, so they reach the caller
  // through the job like any later failure. The steps capture copies, since the job outlives this
  // call.
  CDiscJob::Step step{u"Writing the audio CD", 1, nullptr};
  if (burners.empty()) {
    step.run = [](CDiscJob& job) { return job.Fail(u"No burner was found."); };
  } else {
    const Burner b = burners.front();
    const std::u16string drive = std::u16string(1, static_cast<char16_t>(b.letter)) + u":";
    if (b.source.empty())
      step.run = [drive](CDiscJob& job) { return job.Fail(u"There is no disc in drive " + drive + u"."); };
    else if (b.folder)
      step.run = [drive](CDiscJob& job) {
        return job.Fail(u"Drive " + drive + u" cannot write an audio CD.");
      };
    else if (b.device)
      step.run = [paths, b](CDiscJob& job) { return BurnOnDevice(job, paths, b.source); };
    else
      step.run = [paths, b](CDiscJob& job) { return WriteImage(job, paths, b.source); };
  }
  return job_.Start({step}) ? S_OK : E_UNEXPECTED;
}

}  // namespace disc_engines
