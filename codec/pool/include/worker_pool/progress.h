// How the engines' threads wait for each other's progress: a counter one side raises and the
// other waits on, first by watching it for a while (the work waited for is usually microseconds
// away, a sleeping thread's wake-up tens of them), then asleep (a futex on the count of wake-ups
// the counter sent).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// Tells the processor that this thread is spinning (frees the core's shared resources).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

// Looks this many times (with cpu_relax between looks) before a waiter sleeps: some tens of
// microseconds on current processors, about a macroblock row's coding time.
constexpr int progress_spin_budget = 1024;

// Watches a condition over other counters for the spin budget; whether it came true.
template <typename Ready>
bool progress_spin(Ready ready) {
  for (int i = 0; i < progress_spin_budget; ++i) {
    if (ready()) return true;
    cpu_relax();
  }
  return ready();
}

// A counter that only grows while others wait on it (Reset between uses, with no waiter).
class CProgress {
 public:
  explicit CProgress(int start = 0) : value_(start) {}
  CProgress(const CProgress&) = delete;
  CProgress& operator=(const CProgress&) = delete;

  int Get(std::memory_order order = std::memory_order_acquire) const { return value_.load(order); }
  // With no thread waiting or raising.
  void Reset(int value) {
    value_.store(value, std::memory_order_relaxed);
    sleep_.store(Word(0, INT_MAX), std::memory_order_relaxed);
  }
  void Set(int value) {
    value_.store(value, std::memory_order_seq_cst);
    WakeFor(value);
  }
  int Add(int step) {
    // As the atomic addition, wrapping round.
    const int now = int(unsigned(value_.fetch_add(step, std::memory_order_seq_cst)) + unsigned(step));
    WakeFor(now);
    return now;
  }
  // Sets the larger of the value and `value`.
  void Raise(int value) {
    int seen = value_.load(std::memory_order_seq_cst);
    while (seen < value && !value_.compare_exchange_weak(seen, value, std::memory_order_seq_cst)) {}
    if (seen < value) WakeFor(value);
  }

  // Watches for the spin budget; the last value seen (>= need when it came).
  int Spin(int need, int budget = progress_spin_budget) const {
    int seen = Get();
    for (int i = 0; seen < need && i < budget; ++i) {
      cpu_relax();
      seen = Get();
    }
    return seen;
  }
  // Returns a value >= need. A waiter that has to sleep sleeps until `sleep_need` (when larger;
  // the counter must reach it): woken a step later, it sleeps less often. A waiter that expects
  // a long wait watches for a smaller budget (`spin`).
  int Wait(int need, int sleep_need = 0, int spin = progress_spin_budget) const {
    int seen = Spin(need, spin);
    if (seen >= need) return seen;
    const int target = sleep_need > need ? sleep_need : need;
    for (;;) {
      const uint32_t round = rounds_.load(std::memory_order_seq_cst);
      Enter(target);
      seen = value_.load(std::memory_order_seq_cst);
      if (seen < need) Sleep(round);
      Leave();
      if (seen >= need) return seen;
    }
  }
  // Returns the value once it differs from `seen`: for a count of events, which may wrap round.
  int WaitChange(int seen) const {
    for (int i = 0; i < progress_spin_budget; ++i) {
      const int now = Get();
      if (now != seen) return now;
      cpu_relax();
    }
    for (;;) {
      const uint32_t round = rounds_.load(std::memory_order_seq_cst);
      Enter(INT_MIN);  // every raise wakes this waiter
      const int now = value_.load(std::memory_order_seq_cst);
      if (now == seen) Sleep(round);
      Leave();
      if (now != seen) return now;
    }
  }

 private:
  // The sleepers' count (bits 33-63), whether a wake-up went out since the last registration
  // (bit 32) and the lowest target of those registered since the count was last zero (low half;
  // none: INT_MAX). A raiser reads it after its store and a sleeper the value after registering,
  // so one of the two sees the other's. A registration stands until its sleeper leaves, so no
  // raise that reaches the target can miss it; a target kept after its sleeper left only costs a
  // wake-up too many. One wake-up serves every sleeper registered before it: the raises after it
  // make no system call until someone registers again, where a row waking a few macroblocks late
  // otherwise had the row above call the system at each of them.
  static constexpr uint64_t woken = uint64_t(1) << 32;
  static uint64_t Word(uint32_t count, int target) { return uint64_t(count) << 33 | uint32_t(target); }
  static uint32_t Count(uint64_t word) { return uint32_t(word >> 33); }
  static int Target(uint64_t word) { return int(uint32_t(word)); }
  void Enter(int target) const {
    uint64_t word = sleep_.load(std::memory_order_seq_cst);
    while (!sleep_.compare_exchange_weak(word,
                                         Word(Count(word) + 1, Target(word) < target ? Target(word) : target),
                                         std::memory_order_seq_cst)) {}
  }
  void Leave() const {
    uint64_t word = sleep_.load(std::memory_order_seq_cst);
    while (!sleep_.compare_exchange_weak(word, Count(word) == 1 ? Word(0, INT_MAX) : word - Word(1, 0),
                                         std::memory_order_seq_cst)) {}
  }
  // Sleeps unless a wake-up went out since `round` was read (before registering: a wake-up that
  // follows the registration changes the round first).
  void Sleep(uint32_t round) const {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&rounds_), FUTEX_WAIT_PRIVATE, round, nullptr, nullptr, 0);
  }
  void WakeFor(int value) {
    uint64_t word = sleep_.load(std::memory_order_seq_cst);
    do {
      if (Count(word) == 0 || value < Target(word) || (word & woken)) return;
    } while (!sleep_.compare_exchange_weak(word, word | woken, std::memory_order_seq_cst));
    rounds_.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&rounds_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
  }

  std::atomic<int> value_;
  mutable std::atomic<uint64_t> sleep_{Word(0, INT_MAX)};
  mutable std::atomic<uint32_t> rounds_{0};  // wake-ups sent: what sleepers sleep on
};
