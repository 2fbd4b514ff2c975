// How the encoder engines choose and hand out their kernels.
//
// A kernel family is an array of members (a sub-table or a single function) indexed by
// instruction-set level, index 0 the portable member and null where a level has no member of
// its own. `pick` fills a slot portable first and lets every higher level whose flag bits are
// all allowed overwrite it, so the slot ends at the highest allowed level that has a member.
// An engine gathers its families into one selection record per flag word; `selections`
// builds that record once, keeps it unchanged for the life of the process and hands out its
// address, so an encoder instance holds a pointer to its own record and no later start (at
// another CPU level) can change the kernels under its running workers. Hot loops call
// through the record and never test a flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace codec {

// A family may list fewer levels than the engine has (the highest ones then have no member).
template <class T, std::size_t N, std::size_t M>
constexpr T pick(const T (&members)[N], const uint32_t (&needs)[M], uint32_t flags) {
  static_assert(N <= M, "a family lists more levels than the engine has");
  T chosen = members[0];
  for (std::size_t level = 1; level < N; ++level)
    if (members[level] && (flags & needs[level]) == needs[level]) chosen = members[level];
  return chosen;
}

template <class Selection>
class selections {
 public:
  using build_fn = Selection (*)(uint32_t flags);
  explicit selections(build_fn build) : build_(build) {}
  selections(const selections&) = delete;
  selections& operator=(const selections&) = delete;

  // The record of a (masked) flag word, built at its first request.
  const Selection& get(uint32_t flags) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(flags);
    if (it == records_.end()) it = records_.emplace(flags, build_(flags)).first;
    return it->second;
  }
  // Makes a record the process-wide current one, for callers without an instance: one atomic store.
  const Selection& publish(uint32_t flags) {
    const Selection& s = get(flags);
    current_.store(&s, std::memory_order_release);
    return s;
  }
  // The last published record; the portable one (flag word 0) before any publication.
  const Selection& current() {
    if (const Selection* s = current_.load(std::memory_order_acquire)) return *s;
    return get(0);
  }

 private:
  build_fn build_;
  std::mutex mu_;
  std::map<uint32_t, Selection> records_;  // nodes never move: handed-out addresses stay valid
  std::atomic<const Selection*> current_{nullptr};
};

}  // namespace codec
