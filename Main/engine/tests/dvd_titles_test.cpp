// The DVD title-set reader over hand-built information files (chains, chapters, the 100-sector
// rule, malformed counts and offsets, random mutations under ASan) and the title descriptor text.
#include <gtest/gtest.h>

#include <sandrel/dvd_titles.h>
#include <sandrel_test/ifo_builder.h>
#include <suite_test/mutate.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

using namespace sandrel;
using win32::utf16_to_utf8;
using win32::utf8_to_utf16;
using namespace sandrel_test;

namespace {

// Four chains of 1,000 sectors each (chain n from sector n * 1000), chain n lasting n minutes.
IfoSpec FourChains() {
  // The sector spans do not overlap between chains, so the ranges of a title alone show which
  // chains it came from.
  IfoSpec spec;
  for (uint32_t n = 1; n <= 4; ++n) {
    ChainSpec c;
    c.minutes = static_cast<int>(n);
    // With these 7 seconds the chains last 67, 127, 187 and 247 s, so a duration that ignored the
    // seconds, or took the wrong chain, would not match the sums expected below.
    c.seconds = 7;
    c.cells = {{n * 1000, n * 1000 + 499}, {n * 1000 + 500, n * 1000 + 999}};
    // Cell numbers count from 1: two programs, the first entered at cell 1 and the second at cell
    // 2.
    c.entry_cells = {1, 2};
    spec.chains.push_back(c);
  }
  return spec;
}

// The titles point back at `set` by address, so a result has to stay where it is while its titles
// are in use. That is why Read fills one in place instead of returning it.
struct ReadResult {
  bool ok = false;
  CTitleSetInfo set{u"D:\\VIDEO_TS\\VTS_01_0.IFO"};
  std::vector<std::unique_ptr<CTitleInfo>> titles;
  std::vector<std::string> problems;
};

// Reads from a heap block of exactly the file's size, so that ASan sees any read past its end.
void Read(const std::vector<uint8_t>& bytes, ReadResult& r) {
  // For an empty file this is a block of zero bytes: the pointer is still valid to pass on, but
  // reading even one byte through it is an error that ASan reports.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  r.ok = ReadTitleSet(exact.get(), bytes.size(), r.set, r.titles, &r.problems);
}

// Joins the ranges as "first-last" with one space between them, in the order the title holds them,
// so a comparison checks order and number as well as the sectors. A title without ranges gives an
// empty string.
std::string Ranges(const CTitleInfo& t) {
  std::string s;
  for (const CSectorRange& r : t.ranges)
    s += (s.empty() ? "" : " ") + std::to_string(r.first) + "-" + std::to_string(r.last);
  return s;
}

TEST(DvdTitles, ChaptersGiveOneRangePerRunOfTheSameChain) {
  struct Case {
    // One chain number per chapter, in playing order.
    std::vector<uint16_t> chapters;
    std::string ranges;
    int duration;
  };
  // Neighbouring chapters of the same chain share a range, and the chain's time counts once: 3, 3,
  // 4 gives two ranges and 187 + 247 = 434 s. Coming back to a chain after another one opens a new
  // range and counts its time again: 3, 4, 3 gives three ranges and 621 s.
  const Case cases[] = {
      {{2}, "2000-2999", 127},
      {{1, 1, 1}, "1000-1999", 67},
      {{3, 3, 4}, "3000-3999 4000-4999", 187 + 247},
      {{3, 4, 3}, "3000-3999 4000-4999 3000-3999", 187 + 247 + 187},
  };
  for (const Case& c : cases) {
    IfoSpec spec = FourChains();
    spec.titles = {c.chapters};
    ReadResult r;
    Read(BuildIfo(spec), r);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.titles.size(), 1u);
    EXPECT_EQ(Ranges(*r.titles[0]), c.ranges);
    EXPECT_EQ(r.titles[0]->duration, c.duration);
    // Merging chapters into ranges leaves the chapter count alone: 1, 1, 1 is one range but still
    // three chapters.
    EXPECT_EQ(r.titles[0]->chapters, static_cast<int>(c.chapters.size()));
    EXPECT_EQ(r.titles[0]->title_set, &r.set);
    EXPECT_EQ(r.titles[0]->GetVobFile(), u"D:\\VIDEO_TS\\VTS_01_?.VOB");
    // A freshly read title has no trim; -1 marks a position that is not set.
    EXPECT_EQ(r.titles[0]->start_time, -1);
    EXPECT_EQ(r.titles[0]->stop_time, -1);
  }
}

TEST(DvdTitles, RangeRunsFromTheFirstProgramToTheChainsLastCell) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> cells;
    // The cell, counted from 1, at which each program begins. The first entry decides where the
    // title's range starts.
    std::vector<uint8_t> entry_cells;
    std::string range;
  };
  // The end is the highest last sector among the cells used, not the last sector of the final
  // cell: in the first case cell 2 ends at 900 and cell 3 at 800, and the range runs to 900. Cell
  // 1 (10-19) lies before the first program and must not pull the start down to 10.
  const Case cases[] = {
      // Cell 1 comes before the first program; cell 2 ends after cell 3.
      {{{10, 19}, {500, 900}, {600, 800}}, {2, 3}, "500-900"},
      // The last program holds cells 3 and 4: both belong to the title.
      {{{500, 599}, {600, 699}, {700, 799}, {800, 999}}, {1, 2, 3}, "500-999"},
      // One program of three cells.
      {{{500, 599}, {600, 699}, {700, 799}}, {1}, "500-799"},
  };
  for (const Case& c : cases) {
    IfoSpec spec;
    ChainSpec chain;
    chain.cells = c.cells;
    chain.entry_cells = c.entry_cells;
    spec.chains = {chain};
    spec.titles = {{1}};
    ReadResult r;
    Read(BuildIfo(spec), r);
    ASSERT_EQ(r.titles.size(), 1u) << c.range;
    EXPECT_EQ(Ranges(*r.titles[0]), c.range);
  }
}

TEST(DvdTitles, TitlesUnderOneHundredSectorsOrWithoutAudioAreDropped) {
  IfoSpec spec;
  // Three chains that all start at sector 1000 and differ just in their end, one on each side of
  // the limit and one right at it.
  for (uint32_t last : {1099u, 1100u, 1098u}) {
    ChainSpec c;
    c.cells = {{1000, last}};
    c.entry_cells = {1};
    spec.chains.push_back(c);
  }
  // The limit applies to the sum over a title's ranges. Chapters 3, 3 merge into one range and
  // stay at 98, so that title goes, while 3, 1 makes two ranges with 98 + 99 = 197 and is kept
  // although neither chain would pass alone.
  spec.titles = {{1}, {2}, {3}, {3, 3}, {3, 1}};
  ReadResult r;
  Read(BuildIfo(spec), r);
  // Sectors counted as last - first: 99, 100, 98, 98 and 98 + 99.
  ASSERT_EQ(r.titles.size(), 2u);
  EXPECT_EQ(Ranges(*r.titles[0]), "1000-1100");
  EXPECT_EQ(Ranges(*r.titles[1]), "1000-1098 1000-1099");

  // A set without audio streams is still read successfully; it just yields no titles. Callers
  // therefore cannot take an empty title list for a failed read.
  spec.audio.clear();
  ReadResult silent;
  Read(BuildIfo(spec), silent);
  EXPECT_TRUE(silent.ok);
  EXPECT_TRUE(silent.titles.empty());
}

TEST(DvdTitles, StreamDescriptions) {
  struct Case {
    std::array<uint8_t, 4> bytes;
    std::string text;
  };
  // The first byte selects the coding and the second holds the channel count less one: 0x00 reads
  // as 1 channel and 0x07 as 8, while 0x01 and 0x05 have names of their own. The last two are the
  // language letters; zeros and an unknown pair both read as unspecified. The French name is split
  // into two literals because the "a" after \xA7 is a hex digit and would be taken into the
  // escape.
  const Case cases[] = {
      {{0x00, 0x05, 'd', 'e'}, "Deutsch (Dolby Digital, 5.1 Surround)"},
      {{0x80, 0x01, 'e', 'n'}, "English (LPCM, Stereo)"},
      {{0x20, 0x01, 'e', 'n'}, "English (Unknown audio format, Stereo)"},
      {{0x40, 0x00, 'f', 'r'},
       "Fran\xC3\xA7"
       "ais (MPEG-1, 1 channels)"},
      {{0x60, 0x07, 'c', 'a'}, "Catal\xC3\xA0 (MPEG-2, 8 channels)"},
      {{0xC0, 0x05, 0x00, 0x00}, "Unspecified language (DTS, 5.1 Surround)"},
      {{0xE0, 0x01, 'x', 'x'}, "Unspecified language (Unknown audio format, Stereo)"},
  };
  for (const Case& c : cases) {
    uint8_t a[8] = {c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3], 0, 0, 0, 0};
    EXPECT_EQ(utf16_to_utf8(DescribeAudioStream(a)), c.text);
  }
  // The table's ends, a name with a separator, the duplicate codes of Hebrew and Indonesian.
  const std::pair<const char*, const char*> names[] = {
      {"aa", "Afar"},           {"zu", "Zulu"},   {"lv", "Latvian, Lettish"}, {"om", "(Afan) Oromo"},
      {"iw", "Hebrew"},         {"he", "Hebrew"}, {"in", "Indonesian"},       {"cs", "Czech(Ceske)"},
      {"es", "Espa\xC3\xB1ol"}, {"no", "Norsk"},  {"hr", "Hrvatski"},
  };
  // The two letters are packed with the first in the high byte, so "de" becomes 0x6465.
  for (auto [code, name] : names)
    EXPECT_EQ(utf16_to_utf8(GetLanguageName(static_cast<uint16_t>(code[0] << 8 | code[1]))), name) << code;
}

TEST(DvdTitles, SetNamesAndPatterns) {
  IfoSpec spec = FourChains();
  spec.audio = {{0x00, 0x05, 'e', 'n'}, {0x40, 0x01, 'd', 'e'}};
  spec.subtitles = {"de", "fr"};
  spec.titles = {{1}};
  ReadResult r;
  Read(BuildIfo(spec), r);
  EXPECT_EQ(r.set.GetVobPattern(), u"D:\\VIDEO_TS\\VTS_01_?.VOB");
  EXPECT_EQ(utf16_to_utf8(r.set.GetAudioName(0)), "English (Dolby Digital, 5.1 Surround)");
  EXPECT_EQ(utf16_to_utf8(r.set.GetAudioName(1)), "Deutsch (MPEG-1, Stereo)");
  // With two streams the valid indices are 0 and 1. Index 2 is the first one past the end, and -1
  // is what a title stores for no stream; both get the fallback text instead of reaching outside
  // the list.
  EXPECT_EQ(utf16_to_utf8(r.set.GetAudioName(2)), "No audio");
  EXPECT_EQ(utf16_to_utf8(r.set.GetAudioName(-1)), "No audio");
  EXPECT_EQ(utf16_to_utf8(r.set.GetSubtitleName(1)),
            "Fran\xC3\xA7"
            "ais");
  EXPECT_EQ(utf16_to_utf8(r.set.GetSubtitleName(2)), "No subtitles");
  EXPECT_EQ(utf16_to_utf8(r.set.GetSubtitleName(-1)), "No subtitles");
}

// ---- malformed files ----

enum class Expect { kSetDropped, kNoTitles, kFirstTitleOnly, kSecondTitleOnly, kFirstTitleTakesBoth };

TEST(DvdTitles, MalformedFilesAreReadOnlyInsideTheirBytes) {
  // Two titles: the first in chain 1, the second in chain 2. Their chapter entries are at offsets
  // 16 and 20 of the title table; chain 1 starts at offset 24 of the chain table.
  constexpr size_t kSecondChapter = kPtt + 20, kChain1 = kPgc + 24;
  struct Case {
    const char* what;
    // Changes a copy of the sound file in place; resizing it stands for a file that was cut off.
    std::function<void(std::vector<uint8_t>&)> damage;
    Expect expect;
  };
  // Damage to the header or to the extent of a table costs the whole set. Damage to one title's
  // chapter entry or to one chain costs just the title that depends on it, and the other must
  // still come through intact.
  const Case cases[] = {
      {"NA 200", [](auto& b) { Put16(b, 0x202, 200); }, Expect::kSetDropped},
      {"NS 99", [](auto& b) { Put16(b, 0x254, 99); }, Expect::kSetDropped},
      {"cut at 0x300", [](auto& b) { b.resize(0x300); }, Expect::kSetDropped},
      {"cut at 0x200", [](auto& b) { b.resize(0x200); }, Expect::kSetDropped},
      {"empty", [](auto& b) { b.clear(); }, Expect::kSetDropped},
      {"title table past the end", [](auto& b) { Put32(b, 0xC8, 0x00FFFFFF); }, Expect::kSetDropped},
      {"chain table past the end", [](auto& b) { Put32(b, 0xCC, 0xFFFFFFFF); }, Expect::kSetDropped},
      {"title count past its table", [](auto& b) { Put16(b, kPtt, 5000); }, Expect::kSetDropped},
      {"chain number 0", [](auto& b) { Put16(b, kSecondChapter, 0); }, Expect::kFirstTitleOnly},
      {"chain number above NP", [](auto& b) { Put16(b, kSecondChapter, 3); }, Expect::kFirstTitleOnly},
      {"chain count past its table",
       [](auto& b) {
         // The raised count lets chain number 3 pass a plain comparison with it. The table has
         // room for two entries, though: a third would start at offset 24, where chain 1's own
         // bytes begin, so the second title must still be dropped.
         Put16(b, kPgc, 0xFFFF);
         Put16(b, kSecondChapter, 3);
       },
       Expect::kFirstTitleOnly},
      // The second title's chapters start past the table: it has none, and the first title's run
      // to the table's end.
      {"chapters past the table", [](auto& b) { Put32(b, kPtt + 12, 0x7FFFFFF0); },
       Expect::kFirstTitleTakesBoth},
      // The last title's chapters would run on through the rest of the file.
      {"title table end past the file", [](auto& b) { Put32(b, kPtt + 4, 0xFFFFFFFF); }, Expect::kSetDropped},
      {"chain offset past the end", [](auto& b) { Put32(b, kPgc + 20, 0xFFFFFF00); },
       Expect::kFirstTitleOnly},
      {"program map past the end", [](auto& b) { Put16(b, kChain1 + 0xE6, 0xFFFF); },
       Expect::kSecondTitleOnly},
      {"cell table past the end", [](auto& b) { Put16(b, kChain1 + 0xE8, 0xFFF0); },
       Expect::kSecondTitleOnly},
      {"no programs", [](auto& b) { b[kChain1 + 2] = 0; }, Expect::kSecondTitleOnly},
      {"entry cell 0", [](auto& b) { b[kChain1 + 0xEC] = 0; }, Expect::kSecondTitleOnly},
      {"entry cell above the cell count", [](auto& b) { b[kChain1 + 0xED] = 9; }, Expect::kSecondTitleOnly},
  };
  IfoSpec spec;
  for (uint32_t n = 1; n <= 2; ++n) {
    ChainSpec c;
    c.cells = {{n * 1000, n * 1000 + 499}, {n * 1000 + 500, n * 1000 + 999}};
    c.entry_cells = {1, 2};
    spec.chains.push_back(c);
  }
  spec.titles = {{1}, {2}};
  const std::vector<uint8_t> good = BuildIfo(spec);
  {
    // Shows first that the undamaged file gives both titles, so a title missing further down is
    // due to the damage and not to the builder.
    ReadResult r;
    Read(good, r);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.titles.size(), 2u);
  }
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    ReadResult r;
    Read(bytes, r);
    // Whatever is left out is said.
    if (c.expect != Expect::kFirstTitleTakesBoth) EXPECT_FALSE(r.problems.empty()) << c.what;
    if (c.expect == Expect::kSetDropped) {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_TRUE(r.titles.empty()) << c.what;
      // A refused set must not leave half its contents behind: the stream names stay empty as well
      // as the titles.
      EXPECT_TRUE(r.set.audio_names.empty()) << c.what;
      continue;
    }
    EXPECT_TRUE(r.ok) << c.what;
    if (c.expect == Expect::kNoTitles) {
      EXPECT_TRUE(r.titles.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(r.titles.size(), 1u) << c.what;
    // The surviving range tells which title was kept: chain 1 covers 1000-1999 and chain 2 covers
    // 2000-2999.
    EXPECT_EQ(Ranges(*r.titles[0]), c.expect == Expect::kFirstTitleOnly    ? "1000-1999"
                                    : c.expect == Expect::kSecondTitleOnly ? "2000-2999"
                                                                           : "1000-1999 2000-2999")
        << c.what;
  }
}

// Sets made to make a reader walk without end: each is refused whole, with its reason, after
// bounded work.
TEST(DvdTitles, CraftedSetsAreRefusedWithTheirReason) {
  IfoSpec spec = FourChains();
  spec.titles = {{1}, {2}, {3}};
  const std::vector<uint8_t> good = BuildIfo(spec);
  // 64,310 chapters alternating between two chains: a title of weeks in 256 KiB.
  std::vector<uint16_t> alternating(64310);
  // Since no two neighbours share a chain, nothing would merge, and a reader without a chapter
  // limit would build 64,310 separate ranges.
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = static_cast<uint16_t>(1 + i % 2);
  // A fixed seed gives the same garbage in each run. At 12,288 bytes it is longer than the 790 the
  // header takes, so it is refused for its missing signature and not for its length.
  std::mt19937 rng(63012);
  std::vector<uint8_t> garbage(12288);
  for (uint8_t& byte : garbage) byte = static_cast<uint8_t>(rng());
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> craft;
    // The complete message, and the single one expected: a set refused as a whole reports one
    // reason.
    std::string reason;
  };
  // Title offsets are 4 bytes each from byte 8 of the title table, so byte 16 is title 3's. With
  // three titles of one chapter the chapters lie at 20, 24 and 28; setting title 3 to 20 puts it
  // before title 2, which starts at 24.
  const Case cases[] = {
      {"chapter lists out of order", [](auto& b) { Put32(b, kPtt + 16, 20); },
       "the chapters of title 3 start before those of title 2"},
      {"4,000 titles in order", [](auto& b) { SetTitleTable(b, 4000, {}, std::vector<uint16_t>(4000, 1)); },
       "4000 titles (a title set holds at most 99)"},
      {"4,000 titles over the same chapters",
       [](auto& b) {
         // Odd-numbered titles start at the first chapter and even-numbered ones 2,000 chapters
         // (8,000 bytes) later, so the offsets also run backwards. The reason expected is still
         // the title count, which means the count has to be checked before the order.
         std::vector<uint32_t> offsets(4000, 8 + 4 * 4000);
         for (size_t j = 1; j < offsets.size(); j += 2) offsets[j] = 8 + 4 * 4000 + 4 * 2000;
         SetTitleTable(b, 4000, offsets, std::vector<uint16_t>(4000, 2));
       },
       "4000 titles (a title set holds at most 99)"},
      {"99 titles over the same chapters",
       [](auto& b) {
         // 99 titles pass the count check, so here the order check has to stop them. Title 1
         // starts at 8 + 4 * 99 = 404, title 2 at 404 + 3,600 = 4004, and title 3 is back at 404.
         std::vector<uint32_t> offsets(99, 8 + 4 * 99);
         for (size_t j = 1; j < offsets.size(); j += 2) offsets[j] = 8 + 4 * 99 + 4 * 900;
         SetTitleTable(b, 99, offsets, std::vector<uint16_t>(1000, 2));
       },
       "the chapters of title 3 start before those of title 2"},
      {"a title of 64,310 chapters", [&](auto& b) { SetTitleTable(b, 1, {}, alternating); },
       "title 1 has 64310 chapters (a title has at most 999)"},
      {"cut inside the header", [](auto& b) { b.resize(500); },
       "the file is cut short: 500 bytes, where its header alone takes 790"},
      {"cut before the chain table", [](auto& b) { b.resize(3000); },
       "the program chain table (sector 2) lies past the end of the file (3000 bytes): the file is cut "
       "short or damaged"},
      {"garbage", [&](auto& b) { b = garbage; },
       "not a title-set information file (it does not start with DVDVIDEO-VTS)"},
      {"title VOB files outside the set", [](auto& b) { Put32(b, 0xC4, 0); },
       "the header places the title VOB files (sector 0) outside the title set (sectors 0 to 5005)"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.craft(bytes);
    ReadResult r;
    Read(bytes, r);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_TRUE(r.titles.empty()) << c.what;
    EXPECT_EQ(r.problems, std::vector<std::string>{c.reason}) << c.what;
  }

  // Cells past the set's last sector drop the titles that use them, each with its reason.
  std::vector<uint8_t> short_set = good;
  // Byte 0x0C holds the set's last sector, counted from the start of the set, while cells count
  // from the first title VOB sector. 3003 - 3 leaves 3000 as the last usable cell sector: chains 1
  // and 2 fit, and chain 3, ending at 3999, does not. Chain 4 lies past it too, but no title uses
  // it and so nothing is reported for it.
  Put32(short_set, 0x0C, 3 + 3000);  // the title VOB files start at sector 3
  ReadResult r;
  Read(short_set, r);
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.titles.size(), 2u);
  EXPECT_EQ(Ranges(*r.titles[1]), "2000-2999");
  EXPECT_EQ(r.problems, std::vector<std::string>{"title 3: program chain 3 has cells up to sector 3999, past "
                                                 "the title set's last sector 3000"});
  // The most a set may hold still reads: 99 titles of 999 chapters each.
  std::vector<uint8_t> full = good;
  std::vector<uint16_t> chapters(99 * 999);
  // Cycling through the four chains keeps neighbouring chapters in different chains, so none merge
  // and each of the 999 chapters of a title needs a range of its own.
  for (size_t i = 0; i < chapters.size(); ++i) chapters[i] = static_cast<uint16_t>(1 + i % 4);
  SetTitleTable(full, 99, {}, chapters, 999);
  ReadResult most;
  Read(full, most);
  EXPECT_TRUE(most.ok);
  EXPECT_TRUE(most.problems.empty());
  ASSERT_EQ(most.titles.size(), 99u);
  EXPECT_EQ(most.titles[98]->chapters, 999);
  EXPECT_EQ(most.titles[98]->ranges.size(), 999u);
}

// Binary mode keeps the bytes as they are on platforms that translate line ends. The stream is a
// temporary, so the file is flushed and closed by the time the function returns and can be read at
// once.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(DvdTitles, FolderReadKeepsTheSetsAroundABrokenOne) {
  const std::string folder = suite_test::make_temp_dir("video_ts");
  IfoSpec spec = FourChains();
  spec.titles = {{1}, {2, 3}};
  std::vector<uint8_t> good = BuildIfo(spec);
  std::vector<uint8_t> broken = good;
  // The same damage as "NA 200" above, which drops a whole set.
  Put16(broken, 0x202, 200);
  WriteFile(folder + "/VTS_01_0.IFO", good);
  WriteFile(folder + "/VTS_02_0.IFO", broken);
  WriteFile(folder + "/VTS_03_0.IFO", good);
  WriteFile(folder + "/VTS_05_0.IFO", good);  // after a gap: not read
  std::vector<std::unique_ptr<CTitleSetInfo>> sets;
  std::vector<std::unique_ptr<CTitleInfo>> titles;
  ReadVideoTsFolder(utf8_to_utf16(folder), sets, titles);
  // The broken second set is skipped and reading goes on to the third, but the missing fourth file
  // ends the search, so the fifth is not reached.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(utf16_to_utf8(sets[0]->GetIfoPath()), folder + "\\VTS_01_0.IFO");
  EXPECT_EQ(utf16_to_utf8(sets[1]->GetIfoPath()), folder + "\\VTS_03_0.IFO");
  ASSERT_EQ(titles.size(), 4u);
  // The sets are held by pointer, so the address a title keeps stays valid while the vector of
  // sets grows. The sets must outlive the titles that refer to them.
  EXPECT_EQ(titles[0]->title_set, sets[0].get());
  EXPECT_EQ(titles[3]->title_set, sets[1].get());
  EXPECT_EQ(utf16_to_utf8(titles[3]->GetVobFile()), folder + "\\VTS_03_?.VOB");
  EXPECT_EQ(Ranges(*titles[3]), "2000-2999 3000-3999");

  // A folder that does not exist counts as one without sets: both lists stay empty and nothing is
  // thrown.
  std::vector<std::unique_ptr<CTitleSetInfo>> none_sets;
  std::vector<std::unique_ptr<CTitleInfo>> none_titles;
  ReadVideoTsFolder(utf8_to_utf16(folder + "/missing"), none_sets, none_titles);
  EXPECT_TRUE(none_sets.empty());
  EXPECT_TRUE(none_titles.empty());
}

// Random damage to a sound file: counts, offsets, chain numbers and lengths; nothing may be read
// outside the bytes (ASan) and every kept title must be one a DVD source can play.
TEST(DvdTitles, RandomlyDamagedFilesNeverReadOutsideTheirBytes) {
  IfoSpec spec = FourChains();
  spec.audio = {{0x00, 0x05, 'e', 'n'}, {0x40, 0x01, 'd', 'e'}};
  spec.subtitles = {"de"};
  spec.titles = {{1, 1, 2}, {3, 4, 3}, {4}};
  const std::vector<uint8_t> good = BuildIfo(spec);
  // Where counts and offsets live: header fields, title table, chain table and chain headers.
  suite_test::Mutations how;
  how.kinds = suite_test::Mutations::kChangeByte | suite_test::Mutations::kHotByte |
              suite_test::Mutations::kCut | suite_test::Mutations::kSmall16;
  how.max_edits = 6;
  // These offsets depend on the spec above. Three titles put the first chapter entry at 8 + 3 * 4
  // = 20 of the title table, and four chains put chain 1 at 8 + 4 * 8 = 40 of the chain table, not
  // at 24 as in the file with two chains. Changing the number of titles or chains moves them.
  how.hot = {0x0C,
             0xC4,
             0xC8,
             0xCC,
             0x202,
             0x254,
             kPtt,
             kPtt + 4,
             kPtt + 8,
             kPtt + 12,
             kPtt + 16,
             kPtt + 20,
             kPgc,
             kPgc + 4,
             kPgc + 12,
             kPgc + 20,
             kPgc + 40 + 2,
             kPgc + 40 + 0xE6,
             kPgc + 40 + 0xE8};
  suite_test::Mutator<std::vector<uint8_t>> mutator(20261213, {good}, how);
  for (int round = 0; round < 20000; ++round) {
    const std::vector<uint8_t> bytes = mutator.Next();
    // A new result for each round, so titles or problems of an earlier file cannot hide what this
    // one does.
    ReadResult r;
    Read(bytes, r);
    // A refusal always says why; what is kept stays within a disc's bounds and its set.
    if (!r.ok) ASSERT_FALSE(r.problems.empty());
    ASSERT_LE(r.titles.size(), 99u);
    uint32_t set_last = 0, vobs = 0;
    // A cut may remove these header fields. Both values then stay 0, and the checks below would
    // fail for any title kept, because no range of 100 sectors fits under a last sector of 0.
    if (bytes.size() >= 0xC8) {
      // Numbers in the file are stored with the high byte first, whatever the machine's own order.
      set_last =
          static_cast<uint32_t>(bytes[0x0C] << 24 | bytes[0x0D] << 16 | bytes[0x0E] << 8 | bytes[0x0F]);
      vobs = static_cast<uint32_t>(bytes[0xC4] << 24 | bytes[0xC5] << 16 | bytes[0xC6] << 8 | bytes[0xC7]);
    }
    for (const auto& t : r.titles) {
      ASSERT_FALSE(t->ranges.empty());
      // The same measure as in the 100-sector test, last - first summed over the ranges, so
      // exactly 100 is allowed.
      ASSERT_GE(t->CountSectors(), 100);
      ASSERT_LE(t->chapters, 999);
      for (const CSectorRange& range : t->ranges) {
        // Sectors are signed here, so a huge unsigned number from a damaged file would show up as
        // a negative one.
        ASSERT_GE(range.first, 0);
        ASSERT_LE(range.first, range.last);
        // The furthest sector a cell may name, counted from the first title VOB sector.
        ASSERT_LE(static_cast<uint32_t>(range.last), set_last - vobs);
      }
    }
    // A title set has room for 8 audio and 32 subtitle streams; a damaged count must not produce
    // more names than that.
    ASSERT_LE(r.set.audio_names.size(), 8u);
    ASSERT_LE(r.set.subtitle_names.size(), 32u);
  }
}

// ---- descriptors ----

TEST(DvdTitles, DescriptorTextAndRoundTrip) {
  CTitleInfo title;
  title.vob_file = u"D:\\VIDEO_TS\\VTS_01_?.VOB";
  title.ranges = {{0, 48210}, {48211, 130007}};
  title.audio = 1;
  title.duration = 5412;
  // Fields not set above appear with their defaults: the first subtitle stream, and -1 for both
  // trim positions. The backslashes, the question mark and the commas are written as they are,
  // without escaping.
  EXPECT_EQ(utf16_to_utf8(title.Format()),
            "vobfile=D:\\VIDEO_TS\\VTS_01_?.VOB&range=0,48210&range=48211,130007&audio=1&subtitles=0&"
            "starttime=-1&stoptime=-1&duration=5412");

  title.subtitles = -1;
  // Positions count units of 100 ns, 10,000,000 to the second: 2,400,000,000 is 240 s.
  title.start_time = 2'400'000'000LL;  // four minutes
  // Too large for 32 bits and not a whole number of milliseconds, so both a narrowed and a rounded
  // value would be noticed.
  title.stop_time = 9'000'000'000'123LL;
  // A range of a single sector that also lies before the others: the text must keep it, and keep
  // the order given, without sorting or merging.
  title.ranges.push_back({7, 7});
  const CTitleInfo back = CTitleInfo::Parse(title.Format());
  EXPECT_EQ(back.vob_file, title.vob_file);
  EXPECT_EQ(Ranges(back), "0-48210 48211-130007 7-7");
  EXPECT_EQ(back.audio, 1);
  EXPECT_EQ(back.subtitles, -1);
  EXPECT_EQ(back.start_time, 2'400'000'000LL);
  EXPECT_EQ(back.stop_time, 9'000'000'000'123LL);
  EXPECT_EQ(back.duration, 5412);
  // The text carries no reference to a set, so a parsed title has none, and code that gets one
  // must not count on `title_set`.
  EXPECT_EQ(back.title_set, nullptr);
}

TEST(DvdTitles, DescriptorParseCases) {
  struct Case {
    const char* text;
    std::string vob;
    std::string ranges;
    // A key that is absent leaves its default: 0 for these three, -1 for the positions below.
    int audio, subtitles, duration;
    long long start, stop;
  };
  // Empty parts, keys in another case and keys without "=" are ignored. A number may have leading
  // blanks and a sign and ends at the first other character, so " 7x" is 7; text without digits is
  // 0, not the default, which is why "starttime=abc" gives 0. A repeated audio key takes the last
  // value, whereas ranges add up. A range with one number uses it as the end, and a reversed one
  // such as 3-0 is kept. Values too large stop at the limits of their type.
  const Case cases[] = {
      {"vobfile=X&&audio=2", "X", "", 2, 0, 0, -1, -1},
      {"range=5", "", "0-5", 0, 0, 0, -1, -1},
      {"Audio=1&audio", "", "", 0, 0, 0, -1, -1},
      {"&audio=3&&subtitles=-1&", "", "", 3, -1, 0, -1, -1},
      {"audio= 7x&duration=+12&starttime=abc&stoptime=  -5", "", "", 7, 0, 12, 0, -5},
      {"audio=1&audio=4&range=1,2&range=3,x4", "", "1-2 3-0", 4, 0, 0, -1, -1},
      {"vobfile=a=b&range=,9&duration=99999999999", "a=b", "0-9", 0, 0, 2147483647, -1, -1},
      {"starttime=99999999999999999999999&stoptime=-99999999999999999999", "", "", 0, 0, 0,
       9223372036854775807LL, -9223372036854775807LL - 1},
      {"", "", "", 0, 0, 0, -1, -1},
  };
  for (const Case& c : cases) {
    const CTitleInfo t = CTitleInfo::Parse(utf8_to_utf16(c.text));
    EXPECT_EQ(utf16_to_utf8(t.vob_file), c.vob) << c.text;
    EXPECT_EQ(Ranges(t), c.ranges) << c.text;
    EXPECT_EQ(t.audio, c.audio) << c.text;
    EXPECT_EQ(t.subtitles, c.subtitles) << c.text;
    EXPECT_EQ(t.duration, c.duration) << c.text;
    EXPECT_EQ(t.start_time, c.start) << c.text;
    EXPECT_EQ(t.stop_time, c.stop) << c.text;
  }
}

}  // namespace
