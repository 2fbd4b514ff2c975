#include "cli/md5.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace cli {

namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

void Md5::Reset() {
  h_[0] = 0x67452301;
  h_[1] = 0xefcdab89;
  h_[2] = 0x98badcfe;
  h_[3] = 0x10325476;
  pending_size_ = 0;
  length_ = 0;
}

namespace {

// The 64 steps written out: four rounds of sixteen, each with its own function, message word and
// shift. W is a 32-bit word, or a vector of them: one word of each of several messages.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);           \
  a = ((a << (s)) | (a >> (32 - (s)))) + b;
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

template <class W>
__attribute__((always_inline)) inline void Rounds(W h[4], const W m[16]) {
  W a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 16; i += 4) {
    MD5_STEP(MD5_F, a, b, c, d, m[i], kK[i], 7)
    MD5_STEP(MD5_F, d, a, b, c, m[i + 1], kK[i + 1], 12)
    MD5_STEP(MD5_F, c, d, a, b, m[i + 2], kK[i + 2], 17)
    MD5_STEP(MD5_F, b, c, d, a, m[i + 3], kK[i + 3], 22)
  }
  for (int i = 16; i < 32; i += 4) {
    MD5_STEP(MD5_G, a, b, c, d, m[(5 * i + 1) & 15], kK[i], 5)
    MD5_STEP(MD5_G, d, a, b, c, m[(5 * i + 6) & 15], kK[i + 1], 9)
    MD5_STEP(MD5_G, c, d, a, b, m[(5 * i + 11) & 15], kK[i + 2], 14)
    MD5_STEP(MD5_G, b, c, d, a, m[(5 * i + 16) & 15], kK[i + 3], 20)
  }
  for (int i = 32; i < 48; i += 4) {
    MD5_STEP(MD5_H, a, b, c, d, m[(3 * i + 5) & 15], kK[i], 4)
    MD5_STEP(MD5_H, d, a, b, c, m[(3 * i + 8) & 15], kK[i + 1], 11)
    MD5_STEP(MD5_H, c, d, a, b, m[(3 * i + 11) & 15], kK[i + 2], 16)
    MD5_STEP(MD5_H, b, c, d, a, m[(3 * i + 14) & 15], kK[i + 3], 23)
  }
  for (int i = 48; i < 64; i += 4) {
    MD5_STEP(MD5_I, a, b, c, d, m[(7 * i) & 15], kK[i], 6)
    MD5_STEP(MD5_I, d, a, b, c, m[(7 * i + 7) & 15], kK[i + 1], 10)
    MD5_STEP(MD5_I, c, d, a, b, m[(7 * i + 14) & 15], kK[i + 2], 15)
    MD5_STEP(MD5_I, b, c, d, a, m[(7 * i + 21) & 15], kK[i + 3], 21)
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

void Md5::Block(const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
           uint32_t(p[4 * i + 3]) << 24;
  Rounds(h_, m);
}

void Md5::Update(const uint8_t* data, size_t n) {
  length_ += n;
  if (pending_size_) {
    const size_t k = n < 64 - pending_size_ ? n : 64 - pending_size_;
    memcpy(pending_ + pending_size_, data, k);
    pending_size_ += k;
    data += k;
    n -= k;
    if (pending_size_ < 64) return;
    Block(pending_);
    pending_size_ = 0;
  }
  for (; n >= 64; data += 64, n -= 64) Block(data);
  memcpy(pending_, data, n);
  pending_size_ = n;
}

namespace {

constexpr int kLanes = 8;
using Lanes = uint32_t __attribute__((vector_size(4 * kLanes)));

// One 64-byte block of each lane's message; state[word] holds that word of every lane. Compiled
// for AVX-512 (rotations and round functions of one instruction each), AVX2 and the x86-64
// baseline below, chosen when first used.
__attribute__((always_inline)) inline void BlockLanesBody(Lanes state[4],
                                                          const uint8_t* const block[kLanes]) {
  Lanes m[16];
  for (int i = 0; i < 16; ++i)
    for (int l = 0; l < kLanes; ++l) {
      uint32_t w;
      memcpy(&w, block[l] + 4 * i, 4);  // little-endian, as the words are read
      m[i][l] = w;
    }
  Rounds(state, m);
}

using BlockLanesFn = void (*)(Lanes state[4], const uint8_t* const block[kLanes]);
__attribute__((target("avx512f,avx512vl"))) void BlockLanesAvx512(Lanes state[4],
                                                                  const uint8_t* const block[kLanes]) {
  BlockLanesBody(state, block);
}
__attribute__((target("avx2"))) void BlockLanesAvx2(Lanes state[4], const uint8_t* const block[kLanes]) {
  BlockLanesBody(state, block);
}
void BlockLanesBaseline(Lanes state[4], const uint8_t* const block[kLanes]) { BlockLanesBody(state, block); }

BlockLanesFn ChooseBlockLanes() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512vl")) return BlockLanesAvx512;
  if (__builtin_cpu_supports("avx2")) return BlockLanesAvx2;
  return BlockLanesBaseline;
}

std::string Hex(const uint32_t h[4]) {
  static const char* kHex = "0123456789abcdef";
  std::string out(32, '0');
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) {
      const uint8_t b = static_cast<uint8_t>(h[w] >> (8 * i));
      out[size_t(8 * w + 2 * i)] = kHex[b >> 4];
      out[size_t(8 * w + 2 * i + 1)] = kHex[b & 15];
    }
  return out;
}

// A message as its whole blocks in place, then one or two padded blocks of its own.
struct LaneMessage {
  size_t run = 0;
  const uint8_t* next = nullptr;
  size_t whole = 0;  // blocks left in place
  uint8_t tail[128];
  int tail_blocks = 0, tail_next = 0;
  bool busy = false;
  void Start(size_t index, const Md5Run& r) {
    run = index;
    next = r.data;
    whole = r.size / 64;
    const size_t rest = r.size % 64;
    memset(tail, 0, sizeof tail);
    if (rest) memcpy(tail, r.data + whole * 64, rest);
    tail[rest] = 0x80;
    tail_blocks = rest < 56 ? 1 : 2;
    const uint64_t bits = uint64_t(r.size) * 8;
    for (int i = 0; i < 8; ++i) tail[64 * tail_blocks - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    tail_next = 0;
    busy = true;
  }
  const uint8_t* Block() const { return whole ? next : tail + 64 * tail_next; }
  // Moves past the block just hashed; true when the message is done.
  bool Advance() {
    if (whole) {
      next += 64;
      --whole;
      return false;
    }
    return ++tail_next == tail_blocks;
  }
};

}  // namespace

std::vector<std::string> Md5HexDigests(const std::vector<Md5Run>& runs) {
  static const uint8_t kIdle[64] = {};
  static const uint32_t kStart[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  static const BlockLanesFn block_lanes = ChooseBlockLanes();
  std::vector<std::string> out(runs.size());
  Lanes state[4];
  LaneMessage lane[kLanes];
  // Longest first: the lanes then run out of work at about the same time.
  std::vector<size_t> order(runs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return runs[a].size > runs[b].size; });
  size_t taken = 0;
  auto fill = [&](int l) {
    if (taken == runs.size()) {
      lane[l].busy = false;
      return;
    }
    lane[l].Start(order[taken], runs[order[taken]]);
    ++taken;
    for (int w = 0; w < 4; ++w) state[w][l] = kStart[w];
  };
  for (int l = 0; l < kLanes; ++l) fill(l);
  for (;;) {
    const uint8_t* blocks[kLanes];
    bool any = false;
    for (int l = 0; l < kLanes; ++l) {
      blocks[l] = lane[l].busy ? lane[l].Block() : kIdle;
      any |= lane[l].busy;
    }
    if (!any) break;
    block_lanes(state, blocks);
    for (int l = 0; l < kLanes; ++l)
      if (lane[l].busy && lane[l].Advance()) {
        const uint32_t h[4] = {state[0][l], state[1][l], state[2][l], state[3][l]};
        out[lane[l].run] = Hex(h);
        fill(l);
      }
  }
  return out;
}

namespace {
// Two threads keep up with a reader that parses a gigabyte a second; more only hold more copies.
constexpr unsigned kHashThreads = 2;
constexpr size_t kMostUnhashed = 16 << 20;
}  // namespace

Md5Batches::Md5Batches() {
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned n = cores > 1 ? std::min(kHashThreads, cores - 1) : 0;
  try {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // Without threads of their own the batches are hashed as they are added.
  }
}

Md5Batches::~Md5Batches() {
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Md5Batches::Hash(Batch* b) {
  std::vector<Md5Run> runs;
  runs.reserve(b->sizes.size());
  size_t at = 0;
  for (size_t n : b->sizes) {
    runs.push_back({b->bytes.data() + at, n});
    at += n;
  }
  b->hex = Md5HexDigests(runs);
}

void Md5Batches::Work() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    work_cv_.wait(l, [this] { return stop_ || next_ < batches_.size(); });
    if (next_ == batches_.size()) return;
    Batch* b = batches_[next_++].get();
    l.unlock();
    Hash(b);
    l.lock();
    --undone_;
    unhashed_bytes_ -= b->bytes.size();
    spare_.push_back(std::move(b->bytes));
    done_cv_.notify_all();
  }
}

void Md5Batches::Add(const std::vector<Md5Run>& runs, const std::vector<size_t>& tags) {
  auto b = std::make_unique<Batch>();
  size_t total = 0;
  for (const Md5Run& r : runs) total += r.size;
  {
    std::unique_lock<std::mutex> l(m_);
    done_cv_.wait(l, [this] { return unhashed_bytes_ <= kMostUnhashed; });
    if (!spare_.empty()) {
      b->bytes = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  b->bytes.clear();
  // With room to spare: a buffer that has to grow for a batch a little larger than the last comes
  // as new pages, each mapped on its first write.
  if (b->bytes.capacity() < total) b->bytes.reserve(total + total / 2);
  b->sizes.reserve(runs.size());
  for (const Md5Run& r : runs) {
    b->bytes.insert(b->bytes.end(), r.data, r.data + r.size);
    b->sizes.push_back(r.size);
  }
  b->tags = tags;
  if (threads_.empty()) Hash(b.get());
  std::lock_guard<std::mutex> l(m_);
  if (!threads_.empty()) {
    ++undone_;
    unhashed_bytes_ += b->bytes.size();
  }
  batches_.push_back(std::move(b));
  work_cv_.notify_one();
}

std::vector<Md5Batches::Digest> Md5Batches::Finish() {
  std::unique_lock<std::mutex> l(m_);
  done_cv_.wait(l, [this] { return undone_ == 0; });
  std::vector<Digest> out;
  for (auto& b : batches_)
    for (size_t i = 0; i < b->tags.size(); ++i) out.push_back({b->tags[i], std::move(b->hex[i])});
  batches_.clear();
  next_ = 0;
  return out;
}

std::string Md5::HexDigest() {
  const uint64_t bits = length_ * 8;
  const uint8_t pad = 0x80;
  Update(&pad, 1);
  const uint8_t zero[64] = {};
  Update(zero, (pending_size_ <= 56 ? 56 : 120) - pending_size_);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (8 * i));
  Update(len, 8);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (uint32_t w : h_)
    for (int i = 0; i < 4; ++i) {
      const uint8_t b = static_cast<uint8_t>(w >> (8 * i));
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  Reset();
  return out;
}

}  // namespace cli
