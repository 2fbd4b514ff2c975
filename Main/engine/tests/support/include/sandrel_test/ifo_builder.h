// Title-set information files built by hand for tests: a header with the audio and subtitle
// attributes and the set's size (title VOB files as long as the last cell needs), the title and
// chapter table in sector 1, the program chains from sector 2.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sandrel_test {

struct ChainSpec {
  int hours = 0;
  int minutes = 1;
  int seconds = 0;
  std::vector<std::pair<uint32_t, uint32_t>> cells;  // first and last sector
  std::vector<uint8_t> entry_cells;                  // entry cell of each program
};

struct IfoSpec {
  std::vector<std::array<uint8_t, 8>> audio = {{0x00, 0x05, 'e', 'n', 0, 0, 0, 0}};
  std::vector<std::string> subtitles;
  std::vector<ChainSpec> chains;
  std::vector<std::vector<uint16_t>> titles;  // the chain number of each chapter
};

inline void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xFFFF);
}
inline uint8_t Bcd(int v) { return static_cast<uint8_t>(v / 10 * 16 + v % 10); }

// Header in sector 0, the title and chapter table in sector 1, the program chains from sector 2.
inline constexpr size_t kPtt = 2048, kPgc = 4096;

inline std::vector<uint8_t> BuildIfo(const IfoSpec& spec) {
  std::vector<uint8_t> b(kPgc);
  std::memcpy(b.data(), "DVDVIDEO-VTS", 12);
  Put32(b, 0xC8, 1);
  Put32(b, 0xCC, 2);
  Put16(b, 0x202, static_cast<uint32_t>(spec.audio.size()));
  for (size_t i = 0; i < spec.audio.size(); ++i) std::memcpy(&b[0x204 + 8 * i], spec.audio[i].data(), 8);
  Put16(b, 0x254, static_cast<uint32_t>(spec.subtitles.size()));
  for (size_t i = 0; i < spec.subtitles.size(); ++i) {
    b[0x256 + 6 * i + 2] = static_cast<uint8_t>(spec.subtitles[i][0]);
    b[0x256 + 6 * i + 3] = static_cast<uint8_t>(spec.subtitles[i][1]);
  }
  // Titles: offsets after the offset list, then 4-byte chapter entries.
  Put16(b, kPtt, static_cast<uint32_t>(spec.titles.size()));
  uint32_t at = 8 + 4 * static_cast<uint32_t>(spec.titles.size());
  for (size_t j = 0; j < spec.titles.size(); ++j) {
    Put32(b, kPtt + 8 + 4 * j, at);
    for (uint16_t p : spec.titles[j]) {
      Put16(b, kPtt + at, p);
      at += 4;
    }
  }
  Put32(b, kPtt + 4, at - 1);
  // Chains.
  std::vector<uint8_t> pgc(8 + 8 * spec.chains.size());
  Put16(pgc, 0, static_cast<uint32_t>(spec.chains.size()));
  for (size_t k = 0; k < spec.chains.size(); ++k) {
    const ChainSpec& c = spec.chains[k];
    const size_t start = pgc.size();
    Put32(pgc, 8 + 8 * k + 4, static_cast<uint32_t>(start));
    const size_t pm = 0xEC, cp = (pm + c.entry_cells.size() + 1) & ~size_t{1};
    pgc.resize(start + cp + 24 * c.cells.size());
    pgc[start + 2] = static_cast<uint8_t>(c.entry_cells.size());
    pgc[start + 3] = static_cast<uint8_t>(c.cells.size());
    pgc[start + 4] = Bcd(c.hours);
    pgc[start + 5] = Bcd(c.minutes);
    pgc[start + 6] = Bcd(c.seconds);
    Put16(pgc, start + 0xE6, static_cast<uint32_t>(pm));
    Put16(pgc, start + 0xE8, static_cast<uint32_t>(cp));
    for (size_t i = 0; i < c.entry_cells.size(); ++i) pgc[start + pm + i] = c.entry_cells[i];
    for (size_t i = 0; i < c.cells.size(); ++i) {
      Put32(pgc, start + cp + 24 * i + 8, c.cells[i].first);
      Put32(pgc, start + cp + 24 * i + 20, c.cells[i].second);
    }
  }
  Put32(pgc, 4, static_cast<uint32_t>(pgc.size() - 1));
  b.insert(b.end(), pgc.begin(), pgc.end());
  b.resize((b.size() + 2047) / 2048 * 2048);
  // The title VOB files right after this file, as long as the last cell needs, then the backup.
  uint32_t last = 0;
  for (const ChainSpec& c : spec.chains)
    for (const auto& cell : c.cells) last = cell.second > last ? cell.second : last;
  const uint32_t sectors = static_cast<uint32_t>(b.size() / 2048);
  Put32(b, 0xC4, sectors);
  Put32(b, 0x0C, sectors + last + sectors);
  return b;
}

// Replaces the title table of a built file by one appended in sectors of its own, as large as it
// needs: the title count, the chapter-list offsets as given (from the table's start) and the
// chapter entries (chain numbers) after them. Offsets of 0 are filled in: each title's list right
// after the previous one's, `per_title` entries each.
inline void SetTitleTable(std::vector<uint8_t>& b, uint32_t title_count, std::vector<uint32_t> offsets,
                          const std::vector<uint16_t>& chapters, uint32_t per_title = 1) {
  const size_t at = b.size();
  const uint32_t list = 8 + 4 * title_count;
  offsets.resize(title_count, 0);
  for (uint32_t j = 0; j < title_count; ++j)
    if (offsets[j] == 0) offsets[j] = list + 4 * per_title * j;
  std::vector<uint8_t> t(list + 4 * chapters.size());
  Put16(t, 0, title_count);
  Put32(t, 4, static_cast<uint32_t>(t.size() - 1));
  for (uint32_t j = 0; j < title_count; ++j) Put32(t, 8 + 4 * j, offsets[j]);
  for (size_t i = 0; i < chapters.size(); ++i) Put16(t, list + 4 * i, chapters[i]);
  b.insert(b.end(), t.begin(), t.end());
  b.resize((b.size() + 2047) / 2048 * 2048);
  Put32(b, 0xC8, static_cast<uint32_t>(at / 2048));
}

}  // namespace sandrel_test
