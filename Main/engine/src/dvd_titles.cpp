#include <sandrel/dvd_titles.h>

#include <win32/path.h>
#include <win32/strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace sandrel {

namespace {

constexpr uint64_t kSector = 2048;
// Larger than any title-set information file of a real disc; a bigger file is not read.
constexpr off_t kMaxIfoSize = 16 << 20;

struct LanguageEntry {
  char code[3];
  UINT id;
};

// Codes to string ids 2000 to 2143 (2043 and 2086 unused); the first equal code wins.
constexpr LanguageEntry kLanguages[] = {
    {"aa", 2000}, {"ab", 2001}, {"af", 2002}, {"am", 2003}, {"ar", 2004}, {"as", 2005}, {"ay", 2006},
    {"az", 2007}, {"ba", 2008}, {"be", 2009}, {"bg", 2010}, {"bh", 2011}, {"bi", 2012}, {"bn", 2013},
    {"bo", 2014}, {"br", 2015}, {"ca", 2016}, {"co", 2017}, {"cs", 2018}, {"cy", 2019}, {"da", 2020},
    {"de", 2021}, {"dz", 2022}, {"el", 2023}, {"en", 2024}, {"eo", 2025}, {"es", 2026}, {"et", 2027},
    {"eu", 2028}, {"fa", 2029}, {"fi", 2030}, {"fj", 2031}, {"fo", 2032}, {"fr", 2033}, {"fy", 2034},
    {"ga", 2035}, {"gd", 2036}, {"gl", 2037}, {"gn", 2038}, {"gu", 2039}, {"ha", 2040}, {"he", 2041},
    {"hi", 2042}, {"hr", 2044}, {"hu", 2045}, {"hy", 2046}, {"ia", 2047}, {"id", 2048}, {"ie", 2049},
    {"ik", 2050}, {"in", 2051}, {"is", 2052}, {"it", 2053}, {"iu", 2054}, {"iw", 2055}, {"ja", 2056},
    {"ji", 2057}, {"jw", 2058}, {"ka", 2059}, {"kk", 2060}, {"kl", 2061}, {"km", 2062}, {"kn", 2063},
    {"ko", 2064}, {"ks", 2065}, {"ku", 2066}, {"ky", 2067}, {"la", 2068}, {"ln", 2069}, {"lo", 2070},
    {"lt", 2071}, {"lv", 2072}, {"mg", 2073}, {"mi", 2074}, {"mk", 2075}, {"ml", 2076}, {"mn", 2077},
    {"mo", 2078}, {"mr", 2079}, {"ms", 2080}, {"mt", 2081}, {"my", 2082}, {"na", 2083}, {"ne", 2084},
    {"nl", 2085}, {"no", 2087}, {"oc", 2088}, {"om", 2089}, {"or", 2090}, {"pa", 2091}, {"pl", 2092},
    {"ps", 2093}, {"pt", 2094}, {"qu", 2095}, {"rm", 2096}, {"rn", 2097}, {"ro", 2098}, {"ru", 2099},
    {"rw", 2100}, {"sa", 2101}, {"sd", 2102}, {"sg", 2103}, {"sh", 2104}, {"si", 2105}, {"sk", 2106},
    {"sl", 2107}, {"sm", 2108}, {"sn", 2109}, {"so", 2110}, {"sq", 2111}, {"sr", 2112}, {"ss", 2113},
    {"st", 2114}, {"su", 2115}, {"sv", 2116}, {"sw", 2117}, {"ta", 2118}, {"te", 2119}, {"tg", 2120},
    {"th", 2121}, {"ti", 2122}, {"tk", 2123}, {"tl", 2124}, {"tn", 2125}, {"to", 2126}, {"tr", 2127},
    {"ts", 2128}, {"tt", 2129}, {"tw", 2130}, {"ug", 2131}, {"uk", 2132}, {"ur", 2133}, {"uz", 2134},
    {"vi", 2135}, {"vo", 2136}, {"wo", 2137}, {"xh", 2138}, {"yi", 2139}, {"yo", 2140}, {"za", 2141},
    {"zh", 2142}, {"zu", 2143},
};
static_assert(sizeof(kLanguages) / sizeof(kLanguages[0]) == 142);

// Big-endian reads that refuse, rather than follow, a position outside the bytes.
struct Bytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;

  bool Has(uint64_t at, uint64_t width) const { return at <= size && size - at >= width; }
  bool U8(uint64_t at, uint32_t& v) const {
    if (!Has(at, 1)) return false;
    v = data[at];
    return true;
  }
  bool U16(uint64_t at, uint32_t& v) const {
    if (!Has(at, 2)) return false;
    v = static_cast<uint32_t>(data[at] << 8 | data[at + 1]);
    return true;
  }
  bool U32(uint64_t at, uint32_t& v) const {
    if (!Has(at, 4)) return false;
    v = static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
        static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
    return true;
  }
  // The table at that sector, as long as the table's own last-byte field (at +4) says and no
  // longer than the file; an empty view when the table does not start inside the file.
  Bytes Table(uint32_t sector) const {
    const uint64_t at = sector * kSector;
    uint32_t last = 0;
    if (!U32(at + 4, last)) return {};
    return {data + at, std::min<uint64_t>(uint64_t{last} + 1, size - at)};
  }
};

std::string LetterPair(const uint8_t* p) {
  auto letter = [](uint8_t c) { return c >= 'a' && c <= 'z'; };
  if (!letter(p[0]) || !letter(p[1])) return {};
  return std::string{static_cast<char>(p[0]), static_cast<char>(p[1])};
}

int Bcd(uint32_t byte) { return static_cast<int>((byte >> 4) * 10 + (byte & 15)); }

// One program chain as the titles use it; `why` says what is wrong with it when it cannot be
// used (its header, program map or cells lie outside its table, contradict each other, or name
// sectors past the title set's end).
struct Chain {
  std::string why;
  int32_t first = 0;
  int32_t last = 0;
  int seconds = 0;
};

Chain ReadChain(const Bytes& table, uint32_t offset, uint64_t last_sector) {
  Chain chain;
  const uint64_t at = offset;
  uint32_t programs = 0, cells = 0, hours = 0, minutes = 0, seconds = 0, pm = 0, cp = 0;
  // The fixed part of a chain ends at 0xEC.
  if (!table.Has(at, 0xEC)) {
    chain.why = "lies past the end of its table";
    return chain;
  }
  table.U8(at + 2, programs);
  table.U8(at + 3, cells);
  table.U8(at + 4, hours);
  table.U8(at + 5, minutes);
  table.U8(at + 6, seconds);
  table.U16(at + 0xE6, pm);
  table.U16(at + 0xE8, cp);
  uint32_t c1 = 0, cn = 0;
  if (programs == 0) {
    chain.why = "has no programs";
    return chain;
  }
  if (!table.U8(at + pm, c1) || !table.U8(at + pm + programs - 1, cn)) {
    chain.why = "has its program map past the end of its table";
    return chain;
  }
  // Cells are numbered from 1 within the chain's cell table; a map that runs backwards has no
  // sound range.
  if (c1 == 0 || cn > cells || c1 > cn) {
    chain.why = "has a program map that names missing cells";
    return chain;
  }
  // The last program runs from its entry cell to the chain's last cell: stopping at its entry
  // cell would cut off the end of a title whose last program has several cells.
  uint32_t first = 0, last = 0;
  for (uint32_t c = c1; c <= cells; ++c) {
    const uint64_t cell = at + cp + 24 * uint64_t{c - 1};
    uint32_t cell_first = 0, cell_last = 0;
    if (!table.U32(cell + 8, cell_first) || !table.U32(cell + 20, cell_last)) {
      chain.why = "has its cells past the end of its table";
      return chain;
    }
    if (c == c1) first = cell_first;
    last = std::max(last, cell_last);
  }
  if (last < first) {
    chain.why = "has cells that end before they start";
    return chain;
  }
  if (last > last_sector || last > INT32_MAX) {
    chain.why = "has cells up to sector " + std::to_string(last) + ", past the title set's last sector " +
                std::to_string(last_sector);
    return chain;
  }
  chain.first = static_cast<int32_t>(first);
  chain.last = static_cast<int32_t>(last);
  chain.seconds = Bcd(hours) * 3600 + Bcd(minutes) * 60 + Bcd(seconds);
  return chain;
}

}  // namespace

CString GetLanguageName(uint16_t code) {
  for (const LanguageEntry& e : kLanguages)
    if ((static_cast<uint16_t>(e.code[0]) << 8 | static_cast<uint8_t>(e.code[1])) == code)
      return LoadString(e.id);
  return LoadString(IDS_UNSPECIFIED_LANGUAGE);
}

CString DescribeAudioStream(const uint8_t a[8]) {
  static const char16_t* const kCodings[8] = {u"Dolby Digital", nullptr, u"MPEG-1", u"MPEG-2",
                                              u"LPCM",          nullptr, u"DTS",    nullptr};
  const char16_t* coding = kCodings[a[0] >> 5];
  const int channels = (a[1] & 7) + 1;
  CString channel_text = channels == 2 ? LoadString(IDS_STEREO)
                         : channels == 6
                             ? LoadString(IDS_SURROUND_51)
                             : Format(LoadString(IDS_N_CHANNELS), {static_cast<long long>(channels)});
  return Format(u"%s (%s, %s)",
                {GetLanguageName(static_cast<uint16_t>(a[2] << 8 | a[3])),
                 coding ? CString(coding) : LoadString(IDS_UNKNOWN_AUDIO_FORMAT), channel_text});
}

// ---- title sets and titles ----

CString CTitleSetInfo::GetVobPattern() const {
  CString pattern = ifo_path_;
  const CString suffix = u"_0.IFO";
  size_t at = pattern.rfind(suffix);
  if (at != CString::npos) pattern.replace(at, suffix.size(), u"_?.VOB");
  return pattern;
}

CString CTitleSetInfo::GetAudioName(int index) const {
  if (index < 0 || index >= static_cast<int>(audio_names.size())) return LoadString(IDS_NO_AUDIO);
  return audio_names[static_cast<size_t>(index)];
}

CString CTitleSetInfo::GetSubtitleName(int index) const {
  if (index < 0 || index >= static_cast<int>(subtitle_names.size())) return LoadString(IDS_NO_SUBTITLES);
  return subtitle_names[static_cast<size_t>(index)];
}

CTitleInfo::CTitleInfo(CTitleSetInfo* set) : title_set(set), vob_file(set->GetVobPattern()) {}

int64_t CTitleInfo::CountSectors() const {
  int64_t total = 0;
  for (const CSectorRange& r : ranges) total += int64_t{r.last} - r.first;
  return total;
}

namespace {

// Leading blanks and a sign, then digits up to the first other character; no digits read as 0.
// Values beyond the type saturate instead of wrapping.
int64_t ReadDecimal(const CString& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Up to 2^63 the value fits; beyond it only saturation is left.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
    v = v > kLimit / 10 ? kLimit : std::min(kLimit, v * 10 + static_cast<uint64_t>(text[i] - u'0'));
  if (negative) return v == kLimit ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(std::min(v, kLimit - 1));
}

int32_t ReadDecimal32(const CString& text) {
  return static_cast<int32_t>(std::clamp<int64_t>(ReadDecimal(text), INT32_MIN, INT32_MAX));
}

}  // namespace

CTitleInfo CTitleInfo::Parse(const CString& descriptor) {
  CTitleInfo title;
  size_t begin = 0;
  while (begin <= descriptor.size()) {
    size_t end = descriptor.find(u'&', begin);
    if (end == CString::npos) end = descriptor.size();
    const CString piece = descriptor.substr(begin, end - begin);
    begin = end + 1;
    const size_t eq = piece.find(u'=');
    if (piece.empty() || eq == CString::npos) continue;
    const CString key = piece.substr(0, eq);
    const CString value = piece.substr(eq + 1);
    if (key == u"vobfile") {
      title.vob_file = value;
    } else if (key == u"audio") {
      title.audio = ReadDecimal32(value);
    } else if (key == u"subtitles") {
      title.subtitles = ReadDecimal32(value);
    } else if (key == u"duration") {
      title.duration = ReadDecimal32(value);
    } else if (key == u"starttime") {
      title.start_time = ReadDecimal(value);
    } else if (key == u"stoptime") {
      title.stop_time = ReadDecimal(value);
    } else if (key == u"range") {
      const size_t comma = value.find(u',');
      const CString first = comma == CString::npos ? CString() : value.substr(0, comma);
      const CString last = comma == CString::npos ? value : value.substr(comma + 1);
      title.ranges.push_back({ReadDecimal32(first), ReadDecimal32(last)});
    }
  }
  return title;
}

CString CTitleInfo::Format() const {
  CString text = u"vobfile=" + vob_file;
  for (const CSectorRange& r : ranges)
    text +=
        sandrel::Format(u"&range=%d,%d", {static_cast<long long>(r.first), static_cast<long long>(r.last)});
  text += sandrel::Format(u"&audio=%d&subtitles=%d",
                          {static_cast<long long>(audio), static_cast<long long>(subtitles)});
  text += sandrel::Format(u"&starttime=%d&stoptime=%d",
                          {static_cast<long long>(start_time), static_cast<long long>(stop_time)});
  text += sandrel::Format(u"&duration=%d", {static_cast<long long>(duration)});
  return text;
}

namespace {

// What every disc keeps to: the counts a title set's tables hold at most.
constexpr uint32_t kMaxAudio = 8, kMaxSubtitles = 32, kMaxTitles = 99, kMaxChapters = 999;
// The header up to the last subtitle attribute record.
constexpr uint64_t kHeaderSize = 0x256 + 6 * kMaxSubtitles;

std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool ReadTitleSet(const uint8_t* data, size_t size, CTitleSetInfo& set,
                  std::vector<std::unique_ptr<CTitleInfo>>& titles, std::vector<std::string>* problems) {
  auto refuse = [problems](std::string why) {
    if (problems) problems->push_back(std::move(why));
    return false;
  };
  auto note = [problems](std::string why) {
    if (problems) problems->push_back(std::move(why));
  };
  const Bytes file{data, size};
  if (size < kHeaderSize)
    return refuse("the file is cut short: " + Count(size, "byte", "bytes") +
                  ", where its header alone takes " + std::to_string(kHeaderSize));
  if (std::memcmp(data, "DVDVIDEO-VTS", 12) != 0)
    return refuse("not a title-set information file (it does not start with DVDVIDEO-VTS)");
  uint32_t audio_count = 0, subtitle_count = 0;
  file.U16(0x202, audio_count);
  file.U16(0x254, subtitle_count);
  if (audio_count > kMaxAudio)
    return refuse(Count(audio_count, "audio stream", "audio streams") + " (a title set has at most 8)");
  if (subtitle_count > kMaxSubtitles)
    return refuse(Count(subtitle_count, "subtitle stream", "subtitle streams") +
                  " (a title set has at most 32)");
  // Cells count their sectors from the first title VOB sector; none may lie past the set's end.
  uint32_t set_last = 0, vobs_start = 0;
  file.U32(0x0C, set_last);
  file.U32(0xC4, vobs_start);
  if (vobs_start == 0 || vobs_start > set_last)
    return refuse("the header places the title VOB files (sector " + std::to_string(vobs_start) +
                  ") outside the title set (sectors 0 to " + std::to_string(set_last) + ")");
  const uint64_t last_sector = uint64_t{set_last} - vobs_start;

  uint32_t ptt_sector = 0, pgc_sector = 0;
  file.U32(0xC8, ptt_sector);
  file.U32(0xCC, pgc_sector);
  const Bytes ptt = file.Table(ptt_sector);
  const Bytes pgc = file.Table(pgc_sector);
  const std::string bytes = Count(size, "byte", "bytes");
  uint32_t chain_count = 0, title_count = 0, ptt_end = 0;
  if (!ptt.U16(0, title_count) || !ptt.U32(4, ptt_end))
    return refuse("the title table (sector " + std::to_string(ptt_sector) +
                  ") lies past the end of the file (" + bytes + "): the file is cut short or damaged");
  if (!pgc.U16(0, chain_count))
    return refuse("the program chain table (sector " + std::to_string(pgc_sector) +
                  ") lies past the end of the file (" + bytes + "): the file is cut short or damaged");
  if (title_count > kMaxTitles)
    return refuse(Count(title_count, "title", "titles") + " (a title set holds at most 99)");
  if (!ptt.Has(8, 4 * uint64_t{title_count}))
    return refuse("the title table is too short for its " + Count(title_count, "title", "titles") +
                  ": the file is cut short or damaged");

  // Chapter lists follow each other in title order; the last ends with the table.
  std::vector<uint64_t> starts(title_count + 1);
  for (uint32_t j = 0; j < title_count; ++j) {
    uint32_t start = 0;
    ptt.U32(8 + 4 * uint64_t{j}, start);
    starts[j] = start;
    if (j > 0 && starts[j] < starts[j - 1])
      return refuse("the chapters of title " + std::to_string(j + 1) + " start before those of title " +
                    std::to_string(j));
  }
  starts[title_count] = uint64_t{ptt_end} + 1;
  for (uint32_t j = 0; j < title_count; ++j) {
    const uint64_t end = std::max(starts[j], std::min(starts[j + 1], starts[title_count]));
    const uint64_t chapters = (end - starts[j] + 3) / 4;
    if (chapters > kMaxChapters)
      return refuse("title " + std::to_string(j + 1) + " has " + std::to_string(chapters) +
                    " chapters (a title has at most 999)");
  }

  for (uint32_t i = 0; i < audio_count; ++i) {
    const uint8_t* a = data + 0x204 + 8 * i;
    set.audio_names.push_back(DescribeAudioStream(a));
    CAudioStreamInfo info;
    const std::string language = LetterPair(a + 2);
    std::copy(language.begin(), language.end(), info.language);
    info.coding = a[0] >> 5;
    info.channels = (a[1] & 7) + 1;
    set.audio_streams.push_back(info);
  }
  for (uint32_t i = 0; i < subtitle_count; ++i) {
    const uint8_t* s = data + 0x256 + 6 * i;
    set.subtitle_names.push_back(GetLanguageName(static_cast<uint16_t>(s[2] << 8 | s[3])));
    set.subtitle_languages.push_back(LetterPair(s + 2));
  }

  // Only the chains the titles name are read.
  std::vector<Chain> chains(chain_count);
  std::vector<bool> read(chain_count, false);
  auto chain = [&](uint32_t p) -> const Chain& {
    if (!read[p - 1]) {
      read[p - 1] = true;
      uint32_t offset = 0;
      if (pgc.U32(12 + 8 * uint64_t{p - 1}, offset))
        chains[p - 1] = ReadChain(pgc, offset, last_sector);
      else
        chains[p - 1].why = "lies past the end of the program chain table";
    }
    return chains[p - 1];
  };

  std::vector<std::unique_ptr<CTitleInfo>> kept;
  for (uint32_t j = 0; j < title_count; ++j) {
    auto title = std::make_unique<CTitleInfo>(&set);
    const std::string name = "title " + std::to_string(j + 1);
    bool sound = true;
    int64_t seconds = 0;
    uint32_t previous = 0;
    const uint64_t end = std::min(starts[j + 1], starts[title_count]);
    for (uint64_t at = starts[j]; sound && at < end; at += 4) {
      // A chapter entry is 4 bytes: chain number, program number.
      uint32_t p = 0;
      if (!ptt.Has(at, 4) || !ptt.U16(at, p)) {
        note(name + ": its chapters run past the end of the title table");
        sound = false;
        break;
      }
      if (p == 0 || p > chain_count) {
        note(name + ": chapter " + std::to_string(title->chapters + 1) + " names program chain " +
             std::to_string(p) + ", but the set has " + Count(chain_count, "chain", "chains"));
        sound = false;
        break;
      }
      if (!chain(p).why.empty()) {
        note(name + ": program chain " + std::to_string(p) + " " + chain(p).why);
        sound = false;
        break;
      }
      ++title->chapters;
      if (p == previous) continue;
      previous = p;
      const Chain& c = chain(p);
      title->ranges.push_back({c.first, c.last});
      seconds += c.seconds;
    }
    title->duration = static_cast<int32_t>(std::min<int64_t>(seconds, INT32_MAX));
    if (sound && audio_count > 0 && !title->ranges.empty() && title->CountSectors() >= 100)
      kept.push_back(std::move(title));
  }
  for (auto& t : kept) titles.push_back(std::move(t));
  return true;
}

namespace {

// The whole file, or why it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string* why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok)
    *why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    ok = false, *why = "not a file";
  else if (st.st_size > kMaxIfoSize)
    ok = false,
    *why = "too large for a title-set information file (" + std::to_string(st.st_size) + " bytes)";
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (ok && got < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) *why = std::strerror(errno);
      if (n == 0) *why = "the file shrank while it was read";
      if (n <= 0) ok = false;
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  close(fd);
  return ok;
}

}  // namespace

CString DescribeMissingSectors(const CTitleInfo& title) {
  const CString& pattern = title.GetVobFile();
  const size_t mark = pattern.rfind(u'?');
  // The files 1, 2, ... up to the first missing one, as the DVD source takes them.
  uint64_t total = 0;
  CString last_file;
  for (char16_t number = u'1'; number <= u'9'; ++number) {
    CString file = pattern;
    if (mark != CString::npos) file[mark] = number;
    struct stat st {};
    if (stat(win32::native_path(file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (last_file.empty()) return Format(u"'%s': no such file", {file});
      break;
    }
    total += static_cast<uint64_t>(st.st_size);
    last_file = file;
    if (mark == CString::npos) break;
  }
  int64_t needed = -1;
  for (const CSectorRange& r : title.ranges) needed = std::max<int64_t>(needed, r.last);
  const uint64_t sectors = total / kSector;
  if (needed < 0 || static_cast<uint64_t>(needed) < sectors) return {};
  return Format(
      u"'%s' ends at sector %d of the title set, but the title runs to sector %d: the file is cut "
      u"short or a VOB file is missing",
      {last_file, static_cast<long long>(sectors), static_cast<long long>(needed)});
}

void ReadVideoTsFolder(const CString& folder, std::vector<std::unique_ptr<CTitleSetInfo>>& sets,
                       std::vector<std::unique_ptr<CTitleInfo>>& titles,
                       std::vector<CTitleSetProblem>* problems) {
  for (int n = 1; n <= 99; ++n) {
    const CString path = Format(u"%s\\VTS_%.2d_0.IFO", {folder, static_cast<long long>(n)});
    const std::string native = win32::native_path(path);
    struct stat st {};
    if (stat(native.c_str(), &st) != 0) break;
    auto set = std::make_unique<CTitleSetInfo>(path);
    std::vector<uint8_t> bytes;
    std::string why;
    std::vector<std::string> reasons;
    // An unreadable or broken set is left out; the sets around it stay.
    bool ok = ReadWholeFile(native, bytes, &why);
    if (!ok)
      reasons.push_back(why);
    else
      ok = ReadTitleSet(bytes.data(), bytes.size(), *set, titles, &reasons);
    if (problems)
      for (std::string& r : reasons) problems->push_back({path, std::move(r)});
    if (ok) sets.push_back(std::move(set));
  }
}

}  // namespace sandrel
