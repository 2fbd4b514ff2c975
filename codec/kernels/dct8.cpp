// Integer 8x8 transform pair of the engine (source analysis); portable only.
#include "avc_kernels/dct8.h"

#include <algorithm>

namespace avc {

// Each row serves vertical frequencies v and v + 4. Entries 0 to 3 are multipliers for the
// horizontal frequency pairs 0/4, 1/5, 2/6 and 3/7; the rest are offsets added ahead of the shifts
// in the forward row pass. A multiplier M means a factor of 1 + M / 65536: 12138 gives about
// 1.185, -13934 about 0.787.
const int32_t dct8_scale_table[4][16] = {
    {12138, -13934, -14464, -13933, -19, 0, 2, 1, 1, 1, -1, 2, 0, 0, 5, -2},
    {11867, -14113, -14640, -14112, -6, 0, 2, 2, 1, 2, 0, 2, 0, 1, 2, 0},
    {11072, -14640, -15165, -14641, -11, 0, 1, 2, 2, 3, 0, 1, 1, 2, 0, -3},
    {11868, -14112, -14640, -14113, -7, 0, 2, 1, 1, 1, -1, 1, 1, 0, 5, -2},
};

namespace {

// Sums a, b, c, m feed the even frequencies and differences e, f, d07, d43 the odd ones. m, d61
// and d43 are taken in reversed order, and the formulas in forward rely on those signs.
struct butterfly {
  int a, b, c, m, e, f, d07, d43;
  explicit butterfly(const int* z) {
    const int s07 = z[0] + z[7], s16 = z[1] + z[6], s25 = z[2] + z[5], s34 = z[3] + z[4];
    d07 = z[0] - z[7];
    const int d61 = z[6] - z[1], d25 = z[2] - z[5];
    d43 = z[4] - z[3];
    a = s07 + s34;
    b = s16 + s25;
    c = s25 - s16;
    m = s34 - s07;
    e = d25 + d61;
    f = d25 - d61;
  }
};

// Columns go into T, then rows of T into coef with horizontal frequency as the major index, the
// layout inverse reads. A flat block of 16 gives T[0][x] = (3 * 128 + 1) >> 1 = 192, then ab =
// 1536 and a first coefficient of 114.
template <class Sample>
void forward(const Sample* block, int stride, int16_t* coef) {
  int16_t T[8][8];  // T[v][x]
  for (int x = 0; x < 8; ++x) {
    int z[8];
    for (int y = 0; y < 8; ++y) z[y] = block[y * stride + x];
    const butterfly k(z);
    T[0][x] = int16_t((3 * (k.a + k.b) + 1) >> 1);
    T[4][x] = int16_t((3 * (k.a - k.b) + 1) >> 1);
    T[2][x] = int16_t((-8 * k.m - 3 * k.c + 2) >> 2);
    T[6][x] = int16_t((8 * k.c - 3 * k.m + 2) >> 2);
    // The factored odd part puts weights 16, 15, 9 and 4 on the four mirrored differences: 4 * F1
    // - E1 expands to 16(z0 - z7) + 15(z1 - z6) + 9(z2 - z5) + 4(z3 - z4).
    const int E1 = 3 * k.e + 4 * k.d43, E2 = 2 * k.e - 3 * k.d43;
    const int F1 = 3 * k.f + 4 * k.d07, F2 = 3 * k.d07 - 2 * k.f;
    T[1][x] = int16_t((4 * F1 - E1 + 4) >> 3);
    T[7][x] = int16_t((F1 + 4 * E1 + 4) >> 3);
    T[3][x] = int16_t((5 * F2 - 3 * E2 + 4) >> 3);
    T[5][x] = int16_t((3 * F2 + 5 * E2 + 4) >> 3);
  }
  for (int v = 0; v < 8; ++v) {
    int z[8];
    for (int x = 0; x < 8; ++x) z[x] = T[v][x];
    const butterfly k(z);
    const int32_t* L = dct8_scale_table[v % 4];
    // The same basis as the column pass, now in shifts and adds: (c >> 2) - 2m - c approximates
    // (-8m - 3c) / 4.
    const int P2 = ((L[6] + k.c) >> 2) - 2 * k.m - k.c;
    const int P6 = ((L[7] + k.m) >> 2) + 2 * k.c - k.m;
    const int g = k.e - ((L[8] + k.d43) >> 1) - k.d43;
    const int h = k.e - ((L[9] + k.e) >> 2) + k.d43;
    const int q = ((L[10] + k.d07) >> 1) - k.f + k.d07;
    const int w = k.f - ((L[11] + k.f) >> 2) + k.d07;
    const int P1 = 2 * w - ((L[12] + h) >> 1);
    const int P7 = ((L[13] + w) >> 1) + 2 * h;
    const int P3 = ((L[14] + q + g) >> 2) - g + q;
    const int P5 = q - ((L[15] + q - g) >> 2) + g;
    // Scales by 1 + M / 65536, then divides by 16 with rounding: t = 160 with M = -13934 gives
    // (-35 + 160 + 8) >> 4 = 8.
    auto S = [](int t, int32_t M) { return ((int((int64_t(t) * M) >> 16)) + t + 8) >> 4; };
    const int ab = k.a + k.b, amb = k.a - k.b;
    coef[8 * 0 + v] = int16_t((int((int64_t(L[4] + ab) * L[0]) >> 16) + ab + 8) >> 4);
    coef[8 * 4 + v] = int16_t((int((int64_t(L[5] + amb) * L[0]) >> 16) + amb + 8) >> 4);
    coef[8 * 1 + v] = int16_t(S(P1, L[1]));
    coef[8 * 2 + v] = int16_t(S(P2, L[2]));
    coef[8 * 3 + v] = int16_t(S(P3, L[3]));
    coef[8 * 5 + v] = int16_t(S(P5, L[1]));
    coef[8 * 6 + v] = int16_t(S(P6, L[2]));
    coef[8 * 7 + v] = int16_t(S(P7, L[3]));
  }
}

// Runs horizontally first, then vertically, removing 3 and then 6 bits. A lone first coefficient
// of 114 becomes (12 * 114 + 4) >> 3 = 171 and then (6 * 171 + 32) >> 6 = 16 in every sample.
template <class S>
void inverse(const int16_t* coef, S* block, int stride, int maxv) {
  int V[8][8];  // V[v][x]
  for (int v = 0; v < 8; ++v) {
    int c[8];
    for (int u = 0; u < 8; ++u) c[u] = coef[8 * u + v];
    const int E0 = 12 * c[0] + 12 * c[4] + 4, E1 = 12 * c[0] - 12 * c[4] + 4;
    const int G1 = 6 * c[2] - 16 * c[6], G2 = 16 * c[2] + 6 * c[6];
    const int H0 = E0 + G2, H3 = E0 - G2, H1 = E1 + G1, H2 = E1 - G1;
    const int D3 = 16 * c[1] + 15 * c[3] + 9 * c[5] + 4 * c[7];
    const int D1 = 15 * c[1] - 4 * c[3] - 16 * c[5] - 9 * c[7];
    const int D2 = 9 * c[1] - 16 * c[3] + 4 * c[5] + 15 * c[7];
    const int D4 = 4 * c[1] - 9 * c[3] + 15 * c[5] - 16 * c[7];
    const int out[8] = {(H0 + D3) >> 3, (H1 + D1) >> 3, (H2 + D2) >> 3, (H3 + D4) >> 3,
                        (H3 - D4) >> 3, (H2 - D2) >> 3, (H1 - D1) >> 3, (H0 - D3) >> 3};
    for (int x = 0; x < 8; ++x) V[v][x] = int16_t(out[x]);
  }
  for (int x = 0; x < 8; ++x) {
    int Vv[8];
    for (int v = 0; v < 8; ++v) Vv[v] = V[v][x];
    // This pass uses half the weights of the first one. Halves of the odd weights 15 and 9 are 7.5
    // and 4.5, so their fractional parts are gathered in A and B and truncated there.
    const int A = (Vv[1] + Vv[7]) >> 1, B = (Vv[3] + Vv[5]) >> 1;
    const int Y1 = 7 * Vv[1] - 5 * Vv[7] + A - 2 * Vv[3] - 8 * Vv[5];
    const int Y2 = 7 * Vv[7] + 4 * Vv[1] + A + 2 * Vv[5] - 8 * Vv[3];
    const int Y3 = 8 * Vv[1] + 7 * Vv[3] + B + 2 * Vv[7] + 4 * Vv[5];
    const int Y4 = 2 * Vv[1] - 8 * Vv[7] + 7 * Vv[5] - 5 * Vv[3] + B;
    const int Z0 = 6 * Vv[0] + 6 * Vv[4] + 32, Z1 = 6 * Vv[0] - 6 * Vv[4] + 32;
    // W2 has the opposite sign to G1 above, which is why Q2 pairs with Y1 and Q1 with Y2 in the
    // output rows.
    const int W1 = 8 * Vv[2] + 3 * Vv[6], W2 = 8 * Vv[6] - 3 * Vv[2];
    const int Q0 = Z0 + W1, Q3 = Z0 - W1, Q1 = Z1 + W2, Q2 = Z1 - W2;
    const int rows[8] = {(Q0 + Y3) >> 6, (Q2 + Y1) >> 6, (Q1 + Y2) >> 6, (Q3 + Y4) >> 6,
                         (Q3 - Y4) >> 6, (Q1 - Y2) >> 6, (Q2 - Y1) >> 6, (Q0 - Y3) >> 6};
    for (int y = 0; y < 8; ++y) block[y * stride + x] = S(std::clamp(rows[y], 0, maxv));
  }
}

}  // namespace

void dct8x8_forward(const uint8_t* block, int stride, int16_t* coef) { forward(block, stride, coef); }
void dct8x8_inverse(const int16_t* coef, uint8_t* block, int stride) { inverse(coef, block, stride, 255); }
void dct8x8_forward_hbd(const uint16_t* block, int stride, int16_t* coef) { forward(block, stride, coef); }
void dct8x8_inverse_hbd(const int16_t* coef, uint16_t* block, int stride, int maximum) {
  inverse(coef, block, stride, maximum);
}

}  // namespace avc
