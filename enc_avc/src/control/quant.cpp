/*
 * Builds the tables that quantise and dequantise 4x4 and 8x8 blocks: multipliers from the scaling
 * lists, and rounding offsets from either a formula or a text file. The scaling state is filled
 * from the settings first, quant_intra_lists then replaces its lists for video types 18 and 19,
 * and quant_build_tables resolves the fall-backs and works the weights into the multipliers. That
 * last call may also load the scaling-matrix file and store its lists in the state, so the state
 * is final only afterwards. The rounding offsets do not depend on the scaling state. Both text
 * formats share one tokeniser and one entry parser, and a file is parsed completely before any of
 * its values is stored.
 */
#include "avc_control/quant.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Scan position to raster position: entry 2 is 4, which is row 1, column 0 of a 4x4 block.
const int zigzag_4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const int zigzag_8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

// H.264 quantisation: forward multipliers and dequantisation scales per QP remainder.
const int quant4[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                          {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
// Columns follow class4, as in quant4, and the two tables must change together: at remainder 0,
// class 0 gives 13107 x 10 = 131070, just under 2^17, and the other remainders land equally close
// to it.
const int dequant4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                            {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// Columns follow class8 here and in dequant8. The class 0 products lie near 2^18, for example
// 13107 x 20 = 262140.
const int quant8[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
const int dequant8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                            {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Column of quant4 and dequant4 for a raster position: 0 when row and column are both even, 1 when
// both are odd, 2 when they differ. Position 6 is row 1, column 2 and gives 2.
int class4(int p) {
  int i = p / 4, j = p % 4;
  if (i % 2 == 0 && j % 2 == 0) return 0;
  if (i % 2 == 1 && j % 2 == 1) return 1;
  return 2;
}

// Column of quant8 and dequant8 for a raster position. The conditions exclude one another, so
// their order does not matter; what remains for class 5 is one odd coordinate with one that is 2
// modulo 4, such as position 10 (row 1, column 2).
int class8(int p) {
  int i = p / 8, j = p % 8;
  if (i % 4 == 0 && j % 4 == 0) return 0;
  if (i % 2 == 1 && j % 2 == 1) return 1;
  if (i % 4 == 2 && j % 4 == 2) return 2;
  if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return 3;
  if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return 4;
  return 5;
}

// Fixed lists of the intra-class types, raster order by rows.
const uint16_t list_A[16] = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
const uint16_t list_B[16] = {16, 22, 28, 40, 22, 28, 40, 44, 28, 40, 44, 48, 40, 44, 48, 60};
// The C lists serve Cb and Cr of type 19: list_C1 when FrameMBsMode is 0, list_C0 otherwise.
const uint16_t list_C0[16] = {16, 20, 26, 32, 20, 26, 32, 38, 26, 32, 38, 44, 32, 38, 44, 50};
const uint16_t list_C1[16] = {16, 21, 27, 34, 21, 27, 34, 41, 27, 34, 41, 46, 34, 41, 46, 54};
const uint16_t list_E0[64] = {16, 18, 19, 21, 27, 33, 81, 87, 18, 19, 21, 24, 30, 33, 81, 87,
                              19, 21, 24, 27, 30, 78, 84, 90, 21, 24, 27, 30, 33, 78, 84, 90,
                              24, 27, 30, 33, 78, 81, 84, 90, 24, 27, 30, 33, 78, 81, 84, 93,
                              27, 30, 33, 78, 78, 81, 87, 93, 30, 33, 33, 78, 81, 84, 87, 96};
const uint16_t list_E1[64] = {16, 18, 19, 21, 24, 27, 30, 33, 18, 19, 21, 24, 27, 30, 33, 78,
                              19, 21, 24, 27, 30, 33, 78, 81, 21, 24, 27, 30, 33, 78, 81, 84,
                              24, 27, 30, 33, 78, 81, 84, 87, 27, 30, 33, 78, 81, 84, 87, 90,
                              30, 33, 78, 81, 84, 87, 90, 93, 33, 78, 81, 84, 87, 90, 93, 96};
// The F lists serve the 8x8 intra luma of type 19, picked by the index computed in
// quant_intra_lists.
const uint16_t list_F0[64] = {16, 19, 20, 23, 24, 26, 32, 42, 18, 19, 22, 24, 26, 32, 36, 42,
                              18, 20, 23, 24, 26, 32, 36, 63, 19, 20, 23, 26, 32, 36, 42, 63,
                              20, 22, 24, 26, 32, 36, 59, 63, 22, 23, 24, 26, 32, 36, 59, 68,
                              22, 23, 24, 26, 32, 42, 59, 68, 22, 23, 24, 26, 36, 42, 59, 72};
const uint16_t list_F1[64] = {16, 18, 19, 20, 22, 23, 24, 26, 18, 19, 20, 22, 23, 24, 26, 32,
                              19, 20, 22, 23, 24, 26, 32, 36, 20, 22, 23, 24, 26, 32, 36, 42,
                              22, 23, 24, 26, 32, 36, 42, 59, 23, 24, 26, 32, 36, 42, 59, 63,
                              24, 26, 32, 36, 42, 59, 63, 68, 26, 32, 36, 42, 59, 63, 68, 72};
const uint16_t list_F2[64] = {16, 18, 19, 21, 22, 24, 26, 32, 18, 19, 19, 21, 22, 24, 26, 32,
                              19, 19, 21, 22, 22, 24, 26, 32, 21, 21, 22, 22, 23, 24, 26, 34,
                              22, 22, 22, 23, 24, 25, 26, 34, 24, 24, 24, 24, 25, 26, 34, 36,
                              26, 26, 26, 26, 26, 34, 36, 38, 32, 32, 32, 34, 34, 36, 38, 42};

}  // namespace

const uint16_t default_4x4_intra[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
const uint16_t default_4x4_inter[16] = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
const uint16_t default_8x8_intra[64] = {6,  10, 13, 16, 18, 23, 25, 27, 10, 11, 16, 18, 23, 25, 27, 29,
                                        13, 16, 18, 23, 25, 27, 29, 31, 16, 18, 23, 25, 27, 29, 31, 33,
                                        18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29, 31, 33, 36, 38,
                                        25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42};
const uint16_t default_8x8_inter[64] = {9,  13, 15, 17, 19, 21, 22, 24, 13, 13, 17, 19, 21, 22, 24, 25,
                                        15, 17, 19, 21, 22, 24, 25, 27, 17, 19, 21, 22, 24, 25, 27, 28,
                                        19, 21, 22, 24, 25, 27, 28, 30, 21, 22, 24, 25, 27, 28, 30, 32,
                                        22, 24, 25, 27, 28, 30, 32, 33, 24, 25, 27, 28, 30, 32, 33, 35};

// Returns zeroed tables, or null when memory runs out; the caller owns them and releases them with
// quant_tables_free.
avc_quant_tables* quant_tables_create() {
  return static_cast<avc_quant_tables*>(std::calloc(1, sizeof(avc_quant_tables)));
}

void quant_tables_free(avc_quant_tables* t) { std::free(t); }

// Rebuilds the whole state, so lists taken earlier from a file or from quant_intra_lists are lost.
// Weights are copied position by position and widened from 8 to 16 bits, for absent lists too.
void scaling_state_from_settings(avc_scaling_state* st, const avc_engine_settings* s) {
  std::memset(st, 0, sizeof(*st));
  st->use_matrix = s->UseScalingMatrix != 0;
  for (int i = 0; i < 8; ++i) {
    st->present[i] = s->scaling_list_present[i] != 0;
    const uint8_t* src = i < 6 ? s->scaling_4x4[i] : s->scaling_8x8[i - 6];
    uint16_t* dst = i < 6 ? st->list4x4[i] : st->list8x8[i - 6];
    const int n = i < 6 ? 16 : 64;
    for (int k = 0; k < n; ++k) dst[k] = src[k];
    // A first weight of 0 asks for the H.264 default list. It counts only for a present list; an
    // absent one goes through the fall-back rules in effective_lists.
    st->use_default[i] = st->present[i] && src[0] == 0;
  }
}

// Needs a state already filled by scaling_state_from_settings, because the present flags still
// decide which base lists are swapped for a special one. For other video types the state is left
// untouched.
int quant_intra_lists(avc_scaling_state* st, const avc_engine_settings* s) {
  const int type = s->VideoType;
  if (type != 18 && type != 19) return type;
  st->use_matrix = 1;
  for (int i = 0; i < 3; ++i) {
    std::memcpy(st->list4x4[i], list_A, sizeof list_A);
    std::memcpy(st->list4x4[3 + i], list_B, sizeof list_B);
  }
  std::memcpy(st->list8x8[0], default_8x8_intra, sizeof default_8x8_intra);
  std::memcpy(st->list8x8[1], default_8x8_inter, sizeof default_8x8_inter);
  const bool progressive = s->FrameMBsMode == 0;
  if (type == 18) {
    for (int i = 1; i <= 2; ++i)
      if (st->present[i]) std::memcpy(st->list4x4[i], list_B, sizeof list_B);
    if (st->present[6]) std::memcpy(st->list8x8[0], progressive ? list_E1 : list_E0, sizeof list_E0);
  } else {
    for (int i = 1; i <= 2; ++i)
      if (st->present[i]) std::memcpy(st->list4x4[i], progressive ? list_C1 : list_C0, sizeof list_C0);
    if (st->present[6]) {
      // Either condition alone moves one step on, so index 5 with FrameMBsMode nonzero and index 4
      // with FrameMBsMode 0 both take list_F1; both together take list_F2.
      int idx = (s->intra_format_index >= 5 ? 1 : 0) + (progressive ? 1 : 0);
      const uint16_t* f = idx == 0 ? list_F0 : idx == 1 ? list_F1 : list_F2;
      std::memcpy(st->list8x8[0], f, sizeof list_F0);
    }
  }
  // The lists stored above are meant literally, so a default request that came from the settings
  // must not survive.
  for (int i = 0; i < 8; ++i) st->use_default[i] = 0;
  return type;
}

namespace {

// The weights of every list after the fall-back rules (raster order).
void effective_lists(const avc_scaling_state* st, bool fixed, uint16_t w4[6][16], uint16_t w8[2][64]) {
  // Ascending order matters: an absent chroma list copies the resolved list before it, so Cr can
  // inherit from Y through Cb. Lists 0 and 3 start the intra and inter chains and fall back to the
  // defaults. With fixed set, the stored lists are taken whatever the flags say.
  for (int i = 0; i < 6; ++i) {
    const uint16_t* def = i < 3 ? default_4x4_intra : default_4x4_inter;
    if (fixed || (st->present[i] && !st->use_default[i]))
      std::memcpy(w4[i], st->list4x4[i], 32);
    else if (st->present[i])
      std::memcpy(w4[i], def, 32);
    else if (i == 0 || i == 3)
      std::memcpy(w4[i], def, 32);
    else
      std::memcpy(w4[i], w4[i - 1], 32);  // Cb from Y, Cr from Cb
  }
  // The 8x8 lists have no chain; an absent one takes its own default, as does one that requests
  // it.
  for (int i = 0; i < 2; ++i) {
    const uint16_t* def = i == 0 ? default_8x8_intra : default_8x8_inter;
    if (fixed || (st->present[6 + i] && !st->use_default[6 + i]))
      std::memcpy(w8[i], st->list8x8[i], 128);
    else
      std::memcpy(w8[i], def, 128);
  }
}

}  // namespace

// For video types 18 and 19 quant_intra_lists must have run on st first, since it supplies the
// lists and switches use_matrix on. Without with_8x8 the 8x8 tables keep their previous contents.
void quant_build_tables(avc_quant_tables* t, avc_scaling_state* st, int with_8x8,
                        const avc_engine_settings* s) {
  const bool fixed = s->VideoType == 18 || s->VideoType == 19;
  uint16_t w4[6][16], w8[2][64];
  // 16 is the neutral weight: the forward multiplier is scaled by 16 / w, so a flat 16 leaves it
  // unchanged.
  for (auto& l : w4) std::fill(l, l + 16, uint16_t(16));
  for (auto& l : w8) std::fill(l, l + 64, uint16_t(16));
  if (st->use_matrix) {
    if (!fixed && s->ScalingMatrixFile[0]) {
      // The file is read into a copy that replaces the state only on success. Once its lists are
      // marked present, a later call with the same state no longer reads the file.
      avc_scaling_state from_file = *st;
      if (scaling_matrix_file_read(s->ScalingMatrixFile, &from_file) == 0) *st = from_file;
    }
    effective_lists(st, fixed, w4, w8);
  }
  for (int g = 0; g < 6; ++g)
    for (int r = 0; r < 6; ++r)
      for (int p = 0; p < 16; ++p) {
        // A zero weight would divide by zero below, so it counts as 16.
        const int w = w4[g][p] ? w4[g][p] : 16;
        // A larger weight quantises more coarsely and is undone by the dequantiser. At remainder 0
        // and position 0, weight 20 gives 13107 x 16 / 20 = 10485 (truncated) and 20 x 10 = 200,
        // against 13107 and 160 for weight 16.
        t->fwd4x4[g][r][p] = quant4[r][class4(p)] * 16 / w;
        t->deq4x4[g][r][p] = w * dequant4[r][class4(p)];
      }
  if (with_8x8)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 6; ++r)
        for (int p = 0; p < 64; ++p) {
          const int w = w8[g][p] ? w8[g][p] : 16;
          t->fwd8x8[g][r][p] = quant8[r][class8(p)] * 16 / w;
          t->deq8x8[g][r][p] = w * dequant8[r][class8(p)];
        }
}

void quant_build_offsets(avc_quant_tables* t, const avc_engine_settings* s) {
  t->offsets_from_file = 0;
  // Accepted file offsets replace the formula entirely; tables the file does not mention keep what
  // they held before. When the file is refused, the formula below is used.
  if (s->UseOffsetsMatrix && s->OffsetsMatrixFile[0] &&
      quant_offsets_file_read(s->OffsetsMatrixFile, t) == 0) {
    t->offsets_from_file = 1;
    return;
  }
  const int64_t g = s->QuantOptimization;
  for (int sh = 0; sh <= 12; ++sh) {
    for (int p = 0; p < 16; ++p) {
      const int j = p / 4, k = p % 4;
      // With QuantOptimization on, the divisor grows with the distance from the DC position, so
      // high frequencies get smaller offsets. At sh 5, position 15 divides by 5 x 6 / 5 + 4 = 10
      // and c is 11 x 175104 / 10 = 192614; position 0 divides by 4 and gives 481536, which the
      // ceiling of 2^18 cuts to 262144.
      const int64_t den = g ? int64_t(sh) * (j + k) / 5 + 4 : 1;
      const int64_t c = ((g ? sh + 6 : 1) * (int64_t(171) << (sh + 5))) / den;
      // 341 << (sh + 5) is about a third of 2^(sh + 15); the 171 above is about a sixth.
      const int64_t intra_i = int64_t(341) << (sh + 5);
      // Luma.
      t->round4x4[0][0][sh][p] = int32_t(intra_i);
      t->round4x4[0][1][sh][p] = t->round4x4[0][2][sh][p] = int32_t(std::min(c, int64_t(1) << (sh + 13)));
      // This ceiling is below c at every shift and position, so the luma entry is in effect 2^(sh
      // + 12).
      t->round4x4[0][3][sh][p] = int32_t(std::min(c, int64_t(1) << (sh + 12)));
      // Cb and Cr.
      for (int comp = 1; comp <= 2; ++comp) {
        t->round4x4[comp][0][sh][p] = int32_t(intra_i);
        t->round4x4[comp][1][sh][p] = int32_t(std::min(c, int64_t(1) << (sh + 13)));
        // Chroma inter blocks get twice the luma ceiling, here and in the lower-ceiling table.
        t->round4x4[comp][2][sh][p] = int32_t(std::min(c, int64_t(1) << (sh + 14)));
        t->round4x4[comp][3][sh][p] = int32_t(std::min(c, int64_t(1) << (sh + 13)));
      }
    }
    for (int p = 0; p < 64; ++p) {
      const int j = p / 8, k = p % 8;
      const int64_t den = g ? int64_t(sh) * (j + k) / 5 + 4 : 1;
      const int64_t e = ((g ? sh + 15 : 1) * (int64_t(171) << (sh + 6))) / den;
      // The 341 term is the smaller one at every shift (21824 against 32768 at sh 0). The 8x8
      // offsets use one more bit of shift than the 4x4 ones.
      t->round8x8[0][sh][p] = int32_t(std::min(int64_t(1) << (sh + 15), int64_t(341) << (sh + 6)));
      t->round8x8[1][sh][p] = t->round8x8[2][sh][p] = int32_t(std::min(int64_t(1) << (sh + 14), e));
      t->round8x8[3][sh][p] = int32_t(std::min(e, int64_t(1) << (sh + 13)));
    }
  }
}

// ---- Text files ----

long text_file_size(const char* name) {
  FILE* f = std::fopen(name, "rb");
  // A missing file, an empty one and one that cannot be measured all give 0, so callers cannot
  // tell them apart.
  if (!f) return 0;
  long size = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::fclose(f);
  return size < 0 ? 0 : size;
}

namespace {

// Ample for complete files: all matrix entries take 240 tokens with keys and equals signs, all
// offset entries 360.
constexpr size_t max_tokens = 1000;

// Splits the file into tokens; false when it cannot be read, is empty or holds too many tokens.
bool read_tokens(const char* name, std::vector<std::string>& tokens) {
  long size = text_file_size(name);
  if (size <= 0) return false;
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  std::string text(size_t(size), '\0');
  size_t got = std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  // A short read must not leave trailing zero bytes to be parsed as text.
  text.resize(got);
  std::string cur;
  bool comment = false;
  auto end_token = [&] {
    if (!cur.empty()) tokens.push_back(cur);
    cur.clear();
  };
  for (char ch : text) {
    if (comment) {
      if (ch == '\n') comment = false;
      continue;
    }
    if (ch == '#') {
      end_token();
      comment = true;
    } else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      end_token();
    } else if (ch == ',') {
      // The comma stays on the token it ends, so "12,13" becomes "12," and "13"; read_int ignores
      // what follows the digits. A comma standing alone becomes a token of its own and fails as a
      // number.
      cur.push_back(ch);
      end_token();
    } else {
      cur.push_back(ch);
    }
    // Stops early on an oversized file instead of collecting all of its tokens.
    if (tokens.size() > max_tokens) return false;
  }
  end_token();
  return !tokens.empty() && tokens.size() <= max_tokens;
}

bool read_int(const std::string& tok, int* v) { return std::sscanf(tok.c_str(), "%d", v) == 1; }

// One parsed assignment: the position of its key in the key table, and as many values as the count
// table gives for it.
struct Entry {
  int index;
  std::vector<int> values;
};

// Parses key "=" values entries; false on any malformed entry.
template <size_t N>
bool parse_entries(const std::vector<std::string>& tokens, const char* const (&keys)[N],
                   const int (&counts)[N], std::vector<Entry>& out) {
  size_t i = 0;
  while (i < tokens.size()) {
    int index = -1;
    for (size_t k = 0; k < N; ++k)
      if (tokens[i] == keys[k]) index = int(k);
    // Keys must match exactly, and the equals sign must be a token of its own: "KEY=1" without
    // spaces is refused.
    if (index < 0 || i + 1 >= tokens.size() || tokens[i + 1] != "=") return false;
    i += 2;
    Entry e{index, {}};
    // Counts are exact. With too few values the next key fails to read as a number; with too many
    // the surplus value is looked up as a key and fails there.
    for (int n = 0; n < counts[index]; ++n, ++i) {
      int v;
      if (i >= tokens.size() || !read_int(tokens[i], &v)) return false;
      e.values.push_back(v);
    }
    out.push_back(std::move(e));
  }
  return true;
}

// The order is the list index in avc_scaling_state: 4x4 intra, 4x4 inter, then the two 8x8 lists.
const char* const matrix_keys[8] = {"INTRA4X4_LUMA", "INaTRA4X4_CHROMAU", "INaTRA4X4_CHROMAV",
                                    "INTER4X4_LUMA", "INTER4X4_CHROMAU",  "INTER4X4_CHROMAV",
                                    "INTRA8X8_LUMA", "INTER8X8_LUMA"};
const int matrix_counts[8] = {16, 16, 16, 16, 16, 16, 64, 64};

// The order is used arithmetically: for the first nine, index / 3 is the component and index % 3
// the table, so index 5 is Cb, inter. The last three are the 8x8 tables 0 to 2.
const char* const offset_keys[12] = {"INTRA4X4_LUMA_INTRA",    "INTRA4X4_LUMA_INTER",    "INTER4X4_LUMA",
                                     "INTRA4X4_CHROMAU_INTRA", "INTRA4X4_CHROMAU_INTER", "INTER4X4_CHROMAU",
                                     "INTRA4X4_CHROMAV_INTRA", "INTRA4X4_CHROMAV_INTER", "INTER4X4_CHROMAV",
                                     "INTRA8X8_LUMA_INTRA",    "INTRA8X8_LUMA_INTER",    "INTER8X8_LUMA"};
const int offset_counts[12] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 64, 64, 64};

}  // namespace

int scaling_matrix_file_read(const char* name, avc_scaling_state* st) {
  for (int i = 0; i < 8; ++i)
    if (st->present[i]) return 0;  // lists given by the settings take precedence
  std::vector<std::string> tokens;
  if (!read_tokens(name, tokens)) return -1;
  // A file with a single token counts as nothing to do and leaves the state as it is; the offsets
  // reader does the same.
  if (tokens.size() == 1) return 0;
  std::vector<Entry> entries;
  if (!parse_entries(tokens, matrix_keys, matrix_counts, entries)) return -1;
  // A weight outside 1..255 would make the encoder's and the decoder's matrices differ; only
  // a leading 0 (the request for the default list) is accepted besides.
  for (const Entry& e : entries)
    for (size_t k = 0; k < e.values.size(); ++k) {
      const int v = e.values[k];
      if (v > 255 || v < 0 || (v == 0 && k != 0)) return -1;
    }
  // Storing starts only after every entry has passed, so a refused file leaves the state whole.
  // When a key is repeated, its last entry wins.
  for (const Entry& e : entries) {
    const int i = e.index;
    st->present[i] = 1;
    st->use_default[i] = e.values[0] == 0;
    uint16_t* dst = i < 6 ? st->list4x4[i] : st->list8x8[i - 6];
    // Values are taken in raster order, unlike those of the offsets file. Only a leading 0 can
    // occur here; it is stored as 1, and use_default makes effective_lists take the default list
    // instead.
    for (size_t k = 0; k < e.values.size(); ++k) dst[k] = uint16_t(e.values[k] == 0 ? 1 : e.values[k]);
  }
  return 0;
}

int quant_offsets_file_read(const char* name, avc_quant_tables* t) {
  std::vector<std::string> tokens;
  if (!read_tokens(name, tokens)) return -1;
  if (tokens.size() == 1) return 0;
  std::vector<Entry> entries;
  if (!parse_entries(tokens, offset_keys, offset_counts, entries)) return -1;
  for (const Entry& e : entries) {
    for (int sh = 0; sh <= 12; ++sh) {
      if (e.index < 9) {
        const int comp = e.index / 3, table = e.index % 3;
        for (int k = 0; k < 16; ++k) {
          // File values are in units of 1/1024 of 2^(sh + 15): 341 gives 10912 at sh 0, the same
          // as the intra formula. The upper limit is half of that power, reached at 512. The shift
          // is done in 64 bits because a large value could exceed 32 bits before it is clamped.
          int64_t v = std::clamp(int64_t(e.values[k]) << (sh + 5), int64_t(0), int64_t(1) << (sh + 14));
          // The file lists offsets in zigzag order, so each is moved to its raster position.
          t->round4x4[comp][table][sh][zigzag_4x4[k]] = int32_t(v);
          // The file has no key for the inter table with the lower ceiling, so it receives the
          // inter values unchanged.
          if (table == 2) t->round4x4[comp][3][sh][zigzag_4x4[k]] = int32_t(v);
        }
      } else {
        const int table = e.index - 9;
        for (int k = 0; k < 64; ++k) {
          // One more bit of shift and of limit than for 4x4, so a file value means the same
          // fraction in both sizes and again saturates at 512.
          int64_t v = std::clamp(int64_t(e.values[k]) << (sh + 6), int64_t(0), int64_t(1) << (sh + 15));
          t->round8x8[table][sh][zigzag_8x8[k]] = int32_t(v);
          if (table == 2) t->round8x8[3][sh][zigzag_8x8[k]] = int32_t(v);
        }
      }
    }
  }
  return 0;
}
