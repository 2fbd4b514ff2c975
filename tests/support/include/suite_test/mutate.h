// Seeded damage to known-good inputs, for the tests and stand-alone fuzz drivers that feed a reader
// damaged files: each round copies one of the seeds and applies a few edits (bytes changed, cut,
// erased, inserted, small values written where counts and offsets live). Header only, with no test
// framework, so that a fuzz driver with a main of its own can use it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace suite_test {

struct Mutations {
  enum Kind : unsigned {
    kChangeByte = 1u << 0,  // a byte anywhere becomes a random one
    kCut = 1u << 1,         // the input ends at a random place
    kErase = 1u << 2,       // 1..erase_max bytes go
    kInsert = 1u << 3,      // one of `pieces`, or a slice of a seed when there are none, goes in
    kHotByte = 1u << 4,     // a byte near a hot place becomes 0xFF (a third of the time) or random
    kSmall16 = 1u << 5,     // a big-endian 16-bit value below 8 is written anywhere
  };
  unsigned kinds = kChangeByte | kCut | kErase | kInsert;
  int max_edits = 8;                // each round makes 1..max_edits edits
  size_t erase_max = 16;            // longest erasure
  size_t slice_max = 24;            // longest slice of a seed inserted when there are no pieces
  std::vector<std::string> pieces;  // texts worth inserting (tags, escapes, broken characters)
  std::vector<size_t> hot;          // where counts and offsets live (each +0..hot_span-1) ...
  size_t hot_every = 0;             // ... or the first hot_span bytes of every block of this size
  size_t hot_span = 4;
};

// One damaged copy per call, from a generator seeded once: the same seed gives the same inputs.
template <class Bytes>
class Mutator {
 public:
  Mutator(uint32_t seed, std::vector<Bytes> seeds, Mutations how)
      : rng_(seed), seeds_(std::move(seeds)), how_(std::move(how)) {
    for (unsigned k = 1; k <= Mutations::kSmall16; k <<= 1)
      if (how_.kinds & k) kinds_.push_back(static_cast<Mutations::Kind>(k));
  }

  Bytes Next() {
    Bytes v = seeds_[seeds_.size() > 1 ? rng_() % seeds_.size() : 0];
    const int edits = 1 + static_cast<int>(rng_() % static_cast<unsigned>(how_.max_edits));
    for (int e = 0; e < edits && !v.empty() && !kinds_.empty(); ++e) Edit(v);
    return v;
  }

  std::mt19937& rng() { return rng_; }

 private:
  using Unit = typename Bytes::value_type;

  void Edit(Bytes& v) {
    const size_t at = rng_() % v.size();
    switch (kinds_[rng_() % kinds_.size()]) {
      case Mutations::kChangeByte:
        v[at] = static_cast<Unit>(rng_());
        break;
      case Mutations::kCut:
        v.resize(at);
        break;
      case Mutations::kErase:
        v.erase(
            v.begin() + static_cast<std::ptrdiff_t>(at),
            v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), at + 1 + rng_() % how_.erase_max)));
        break;
      case Mutations::kInsert: {
        Bytes piece;
        if (!how_.pieces.empty()) {
          const std::string& p = how_.pieces[rng_() % how_.pieces.size()];
          piece.assign(p.begin(), p.end());
        } else {
          const Bytes& s = seeds_[rng_() % seeds_.size()];
          const size_t from = s.empty() ? 0 : rng_() % s.size();
          piece.assign(
              s.begin() + static_cast<std::ptrdiff_t>(from),
              s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), from + rng_() % how_.slice_max)));
        }
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
      case Mutations::kHotByte: {
        size_t where = at;
        if (!how_.hot.empty())
          where = how_.hot[rng_() % how_.hot.size()] + rng_() % how_.hot_span;
        else if (how_.hot_every)
          where = at / how_.hot_every * how_.hot_every + rng_() % how_.hot_span;
        if (where < v.size()) v[where] = static_cast<Unit>(rng_() % 3 == 0 ? 0xFF : rng_());
        break;
      }
      case Mutations::kSmall16:
        if (at + 1 < v.size()) {
          const unsigned value = rng_() % 8;
          v[at] = static_cast<Unit>(value >> 8);
          v[at + 1] = static_cast<Unit>(value & 0xFF);
        }
        break;
    }
  }

  std::mt19937 rng_;
  std::vector<Bytes> seeds_;
  Mutations how_;
  std::vector<Mutations::Kind> kinds_;
};

}  // namespace suite_test
