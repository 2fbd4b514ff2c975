// The titles of a video DVD as the DVD source keeps them: the title sets read from the VIDEO_TS
// folder's VTS_nn_0.IFO files, each title's sector runs in the set's title VOB files, and the
// descriptor text that carries one title from the device to its transfer task.
#pragma once

#include <sandrel/cstring.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sandrel {

// One run of sectors of a title (2,048 bytes each), counted from the start of the set's first
// title VOB file; `last` is part of the run.
struct CSectorRange {
  int32_t first = 0;
  int32_t last = 0;
};

// What the set's header says of one audio stream, besides its description.
struct CAudioStreamInfo {
  char language[3] = {};  // two letters, or empty when unspecified
  int coding = 0;         // bits 7 to 5 of the first attribute byte
  int channels = 0;
};

class CTitleSetInfo {
 public:
  explicit CTitleSetInfo(const CString& ifo_path) : ifo_path_(ifo_path) {}
  virtual ~CTitleSetInfo() = default;

  // The IFO path with "_0.IFO" replaced by "_?.VOB".
  CString GetVobPattern() const;
  // "No audio" / "No subtitles" for a position without a stream.
  CString GetAudioName(int index) const;
  CString GetSubtitleName(int index) const;
  const CString& GetIfoPath() const { return ifo_path_; }

  std::vector<CString> audio_names;
  std::vector<CString> subtitle_names;
  // In stream order, beside the names: for tools that print the raw attributes.
  std::vector<CAudioStreamInfo> audio_streams;
  std::vector<std::string> subtitle_languages;

 private:
  CString ifo_path_;
};

class CTitleInfo {
 public:
  // A title with no owner and an empty VOB pattern (what Parse starts from).
  CTitleInfo() = default;
  explicit CTitleInfo(CTitleSetInfo* set);

  // A title rebuilt from its descriptor (no owner).
  static CTitleInfo Parse(const CString& descriptor);
  // vobfile=...&range=F,L...&audio=A&subtitles=S&starttime=T&stoptime=T&duration=D
  CString Format() const;
  const CString& GetVobFile() const { return vob_file; }
  // Sum of (last - first) over the ranges.
  int64_t CountSectors() const;

  int32_t audio = 0;
  int32_t subtitles = 0;  // negative: no subtitles
  CTitleSetInfo* title_set = nullptr;
  std::vector<CSectorRange> ranges;
  int32_t duration = 0;  // whole seconds
  int64_t start_time = -1;
  int64_t stop_time = -1;
  CString vob_file;
  int chapters = 0;  // chapter entries of the title in the set's table
};

// Why the title set's VOB files cannot give the title its sectors, naming the file ("'D:\\VIDEO_TS\\
// VTS_01_1.VOB' ends at sector 30000 of the title set, but the title runs to sector 48210: the file
// is cut short or a VOB file is missing"); empty when they can.
CString DescribeMissingSectors(const CTitleInfo& title);

// The language name of a two-letter code (first byte high); "Unspecified language" when unknown.
CString GetLanguageName(uint16_t code);
// "Language (Coding, Channels)" of an 8-byte audio attribute record.
CString DescribeAudioStream(const uint8_t attributes[8]);

// Reads one VTS_nn_0.IFO held in memory into the set and appends its kept titles. Every count,
// offset and program chain number is checked against the bytes and the table it points into, and
// the walk is bounded as on every disc: at most 99 titles, chapter lists in title order, at most
// 999 chapters a title, cells inside the title set. False when the header or a table of the set is
// broken (then the set is to be dropped and nothing was appended); a title whose chapters name a
// missing or broken chain is dropped alone. Each refusal and each dropped title adds one line
// saying why to `problems`, when given ("title 2: program chain 3 has no programs").
bool ReadTitleSet(const uint8_t* data, size_t size, CTitleSetInfo& set,
                  std::vector<std::unique_ptr<CTitleInfo>>& titles,
                  std::vector<std::string>* problems = nullptr);

// Why a set or a title of it was left out: the set's IFO path and the reason.
struct CTitleSetProblem {
  CString ifo_path;
  std::string reason;
};

// Reads VTS_01_0.IFO, VTS_02_0.IFO, ... of a VIDEO_TS folder until the first missing file. A set
// that cannot be read is dropped; the sets before and after it stay. What was left out, and why,
// goes to `problems` when given.
void ReadVideoTsFolder(const CString& folder, std::vector<std::unique_ptr<CTitleSetInfo>>& sets,
                       std::vector<std::unique_ptr<CTitleInfo>>& titles,
                       std::vector<CTitleSetProblem>* problems = nullptr);

}  // namespace sandrel
