// Critical sections, events, waits, threads, interlocked operations and counters.
#include "win32/windows.h"

#include <gtest/gtest.h>
#include <suite_test/wait.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Exercises the Win32 layer's synchronisation, thread, time, CPU and string calls through their
// return values and last-error codes. Handle closes what a test creates when the scope ends and
// converts to a raw HANDLE, so it can be passed straight to the calls. Tests that need another
// thread to be blocked or idle ask the suite_test wait helpers instead of sleeping, then signal an
// event and check who woke. The thread tests share small entry functions whose exit codes show
// that the value travelled from the thread to GetExitCodeThread.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE x) : h(x) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

// The subtraction is done in 64 bits and only the difference is narrowed, so a large tick value
// does no harm.
DWORD elapsed_since(ULONGLONG start) { return static_cast<DWORD>(GetTickCount64() - start); }

TEST(Win32Sync, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // the owner may enter again
  std::atomic<int> other{-1};
  // The try must come from a second thread, since the owner itself would be let in again. It runs
  // while the section is held twice.
  std::thread t([&] { other = TryEnterCriticalSection(&cs); });
  t.join();
  EXPECT_EQ(other, FALSE);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);

  // A plain long on purpose: only the critical section keeps the increments apart, so a lost
  // update would leave the total below 4 * 10000.
  long counter = 0;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&cs);
}

TEST(Win32Sync, AutoResetEventReleasesOneWaitAndResets) {
  // Arguments two and three are manual-reset and initial state: this event resets itself and
  // starts signalled.
  Handle e(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  ASSERT_NE(e.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // consumed by the first wait
  SetEvent(e);
  SetEvent(e);  // signals do not count up
  // Two SetEvent calls on an already signalled event leave one signal, so this wait succeeds and
  // the next one times out.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Win32Sync, ManualResetEventStaysSignalledUntilReset) {
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  SetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  // A second successful wait shows that the first did not consume the signal; only ResetEvent
  // clears it.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Win32Sync, WaitTimesOutAfterTheGivenTime) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(e, 50), WAIT_TIMEOUT);
  // One millisecond less than the timeout is accepted, to allow for the granularity of the tick
  // clock.
  EXPECT_GE(elapsed_since(start), 49u);
  HANDLE two[2] = {e, e};
  start = GetTickCount64();
  EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, 30), WAIT_TIMEOUT);
  EXPECT_GE(elapsed_since(start), 29u);
}

TEST(Win32Sync, WaitIsWokenBySetEventFromAnotherThread) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Taken here, on the thread that will wait; inside the lambda the call would give the id of the
  // signalling thread.
  const pid_t waiter = suite_test::this_thread_id();
  std::thread t([&] {
    // Setting the event earlier would let the wait succeed without blocking, and the wake-up path
    // would go untested.
    suite_test::wait_until_blocked(waiter, "the wait to block");
    SetEvent(e);
  });
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
  t.join();
}

TEST(Win32Sync, AutoResetEventWakesExactlyOneOfManyWaiters) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) ++woken;
    });
  // Each round waits for its signal to be consumed before the next SetEvent, because two signals
  // on an unconsumed event would merge and leave a waiter blocked for good at the join.
  for (int n = 1; n <= 4; ++n) {
    SetEvent(e);
    ASSERT_TRUE(suite_test::eventually([&] { return woken >= n; }, "a waiter to wake"));
    // Gives a second waiter released by mistake the time to count itself before the exact check
    // below.
    suite_test::wait_until_quiet("the other waiters to wait again");
    EXPECT_EQ(woken, n);  // one signal, one waiter
  }
  for (auto& w : waiters) w.join();
}

TEST(Win32Sync, WaitAnyReturnsTheLowestSignalledIndex) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle c(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE hs[3] = {a, b, c};
  // The event with the higher index is signalled first, so the expected result of 1 follows from
  // the array order and not from the order of the signals.
  SetEvent(c);
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  ResetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
  // c was auto-reset and is now consumed; b and a stay as they are.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Win32Sync, WaitAllNeedsEveryObjectAndTakesNothingUntilThen) {
  Handle a(CreateEventW(nullptr, FALSE, TRUE, nullptr));  // auto-reset, signalled
  Handle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE hs[2] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 20), WAIT_TIMEOUT);
  // The failed wait-all must not have consumed a's signal.
  const pid_t waiter = suite_test::this_thread_id();
  // Supplies the missing signal only once the main thread blocks in the wait-all. It can then
  // finish only if a's signal survived the timed-out attempt above.
  std::thread t([&] {
    suite_test::wait_until_blocked(waiter, "the wait-all to block");
    SetEvent(b);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, INFINITE), WAIT_OBJECT_0);
  t.join();
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);  // both consumed together
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
}

TEST(Win32Sync, WaitOnBadHandlesFails) {
  HANDLE none = nullptr;
  EXPECT_EQ(WaitForSingleObject(none, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE hs[1] = {e};
  EXPECT_EQ(WaitForMultipleObjects(0, hs, FALSE, 0), WAIT_FAILED);
  // The array holds one handle, so the count has to be refused before the entries are read.
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, hs, FALSE, 0), WAIT_FAILED);
}

TEST(Win32Sync, MutexIsOwnedRecursivelyAndSemaphoreCounts) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // The owner's second wait succeeds at once but adds a level of ownership, which is why two
  // releases follow below.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  std::atomic<DWORD> other{0};
  // The temporary thread is joined within the statement, so its result is stored before the next
  // line reads it.
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  std::thread([&] { other = ReleaseMutex(m); }).join();
  EXPECT_EQ(other, static_cast<DWORD>(FALSE));  // not the owner
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  // Another thread can take the mutex only now that both levels have been released.
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other, WAIT_OBJECT_0);

  // Starts at 2 with a maximum of 3: two waits bring the count to 0 and the third times out.
  Handle s(CreateSemaphoreW(nullptr, 2, 3, nullptr));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  // Raises the count from 0 to the maximum of 3 and reports the count before the release, so one
  // more is refused.
  EXPECT_TRUE(ReleaseSemaphore(s, 3, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));  // above the maximum
}

DWORD WINAPI return_param(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

// Passed to the thread by pointer, so it must outlive the thread's use of it.
struct Gate {
  HANDLE event;
  DWORD code;
};

DWORD WINAPI wait_for_gate(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  WaitForSingleObject(g->event, INFINITE);
  return g->code;
}

// ExitThread does not return, so the code 77 reaches the handle without a return statement.
DWORD WINAPI exit_early(LPVOID) { ExitThread(77); }

unsigned WINAPI crt_thread(void* p) {
  static_cast<std::atomic<int>*>(p)->store(1);
  return 5;
}

TEST(Win32Thread, HandleIsSignalledAtExitWithTheExitCode) {
  DWORD id = 0;
  Handle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Gate g{gate, 42};
  Handle t(CreateThread(nullptr, 0, wait_for_gate, &g, 0, &id));
  ASSERT_NE(t.h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  // The thread is held at the closed gate, so it is certain to be running for this check and the
  // zero-length wait below.
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled

  Handle t2(CreateThread(nullptr, 0, exit_early, nullptr, 0, nullptr));
  EXPECT_EQ(WaitForSingleObject(t2, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t2, &code));
  EXPECT_EQ(code, 77u);

  std::atomic<int> ran{0};
  unsigned tid = 0;
  Handle t3(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, crt_thread, &ran, 0, &tid)));
  ASSERT_NE(t3.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(t3, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(GetExitCodeThread(t3, &code));
  EXPECT_EQ(code, 5u);
}

TEST(Win32Thread, SuspendedThreadRunsAfterResume) {
  std::atomic<int> ran{0};
  Handle t(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, crt_thread, &ran, CREATE_SUSPENDED, nullptr)));
  // Once all other threads sleep, a thread that had wrongly started would already have set ran.
  suite_test::wait_until_quiet("the suspended thread to settle");
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  // ResumeThread returns the suspend count from before the call: 1 means that this call lets the
  // thread run.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ran, 1);
}

TEST(Win32Thread, WaitAllOnThreadsAndClosingBeforeTheEnd) {
  HANDLE ts[3];
  for (int i = 0; i < 3; ++i) ts[i] = CreateThread(nullptr, 0, return_param, nullptr, 0, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, ts, TRUE, 5000), WAIT_OBJECT_0);
  for (HANDLE h : ts) CloseHandle(h);
  // A handle closed while its thread still runs leaves the thread to finish on its own.
  CloseHandle(CreateThread(nullptr, 0, return_param, nullptr, 0, nullptr));
  suite_test::wait_until_quiet("the thread to finish");
}

// A thread's handle is signalled while the thread still unwinds (its thread_local objects are
// destroyed after it): a waiter that unloads the thread's module next must not return before then.
std::atomic<bool> g_left{false};
struct LeavesLate {
  ~LeavesLate() {
    // Widens the gap between the thread function's return and the end of the thread, so a wait
    // that returns too early finds g_left still false.
    Sleep(100);
    g_left = true;
  }
};
thread_local LeavesLate t_leaves_late;

TEST(Win32Thread, AWaitReturnsOnlyOnceTheThreadHasLeftEntirely) {
  // The flag is global, so it is cleared in case the test runs more than once in a process.
  g_left = false;
  Handle t(CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        (void)&t_leaves_late;  // constructs the thread's copy
        return 0;
      },
      nullptr, 0, nullptr));
  ASSERT_TRUE(t.h);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(g_left);
  // A second wait on the joined thread still answers at once.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
}

TEST(Win32Sync, InterlockedOperations) {
  LONG v = 5;
  // Increment and decrement return the new value; the exchange calls below return the old one.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(v, 12);
  // The new value comes before the comparand: v is 12, not 11, so 1 is not stored. The next call
  // compares with 12 and stores it.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 11), 12);  // no match, unchanged
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
  LONG shared = 0;
  std::vector<std::thread> ws;
  for (int i = 0; i < 4; ++i)
    ws.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) InterlockedIncrement(&shared);
    });
  for (auto& w : ws) w.join();
  EXPECT_EQ(shared, 40000);
  void* p = nullptr;
  int x;
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &x, nullptr), nullptr);
  EXPECT_EQ(p, &x);
}

TEST(Win32Time, CountersAdvanceMonotonically) {
  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_GT(f.QuadPart, 0);
  QueryPerformanceCounter(&a);
  DWORD t0 = GetTickCount();
  Sleep(20);
  QueryPerformanceCounter(&b);
  // Ticks times 1000 divided by ticks per second gives milliseconds.
  EXPECT_GE((b.QuadPart - a.QuadPart) * 1000 / f.QuadPart, 19);
  EXPECT_GE(GetTickCount() - t0, 19u);
  SYSTEMTIME st;
  GetSystemTime(&st);
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  SYSTEMTIME back;
  // FILETIME counts units of 100 ns, so the milliseconds come back exactly.
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, st.wYear);
  EXPECT_EQ(back.wSecond, st.wSecond);
  EXPECT_EQ(back.wMilliseconds, st.wMilliseconds);
}

TEST(Win32Cpu, CpuidAndCounts) {
  int regs[4];
  CpuId(regs, 0);
  EXPECT_GE(regs[0], 1);  // highest standard leaf
  char vendor[13];
  // The vendor text lies in EBX, EDX, ECX in that order, hence indexes 1, 3, 2.
  std::memcpy(vendor, &regs[1], 4);
  std::memcpy(vendor + 4, &regs[3], 4);
  std::memcpy(vendor + 8, &regs[2], 4);
  vendor[12] = 0;
  EXPECT_EQ(std::strlen(vendor), 12u);
  CpuId(regs, 1);
  EXPECT_TRUE((regs[3] >> 26) & 1);  // SSE2 on every x86-64 processor
  EXPECT_TRUE(IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE));
  ULONGLONG t1 = ReadTimeStampCounter(), t2 = ReadTimeStampCounter();
  EXPECT_GE(t2, t1);
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
  DWORD_PTR proc = 0, sys = 0;
  EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &proc, &sys));
  EXPECT_NE(proc, 0u);
  // The process may use only processors the system has, so its mask must be a subset.
  EXPECT_EQ(proc & sys, proc);
}

TEST(Win32Strings, Utf8AndUtf16RoundTripWithWin32Sizes) {
  const char* text = "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x8e\xac";  // "Grüß 🎬"
  // With no output buffer the call only returns the size needed, in UTF-16 units.
  int need = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  EXPECT_EQ(need, 8);  // 5 + a surrogate pair + terminator
  std::u16string w(static_cast<size_t>(need), u'\0');
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, w.data(), need), need);
  EXPECT_EQ(w[2], u'\u00fc');
  // U+1F3AC less 0x10000 is 0xF3AC: its upper bits 0x3C give 0xD83C and its low ten bits 0x3AC
  // give 0xDFAC.
  EXPECT_EQ(w[5], 0xD83C);
  EXPECT_EQ(w[6], 0xDFAC);
  WCHAR small[3];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, small, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  int back = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  // The text has 11 bytes (2 + 2 + 2 + 1 + 4), so 12 with the terminator.
  EXPECT_EQ(back, static_cast<int>(std::strlen(text)) + 1);
  std::string out(static_cast<size_t>(back), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), back, nullptr, nullptr);
  EXPECT_STREQ(out.c_str(), text);
  // Without -1 no terminator is added.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 0), 3);
  // Invalid input becomes U+FFFD, or fails when asked to.
  EXPECT_EQ(win32::utf8_to_utf16("a\xff"), u"a\uFFFD");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xff", 2, nullptr, 0), 0);
  // A high surrogate with no low one after it has no UTF-8 form and becomes U+FFFD, the bytes EF
  // BF BD.
  const char16_t lone[] = {u'x', 0xD800, 0};
  EXPECT_EQ(win32::utf16_to_utf8(lone), "x\xef\xbf\xbd");
  EXPECT_EQ(lstrlenW(u"abc"), 3);
  EXPECT_EQ(lstrcmpiW(u"Filter", u"FILTER"), 0);
  EXPECT_LT(lstrcmpW(u"a", u"b"), 0);
  WCHAR buf[4];
  // The count of 4 includes the terminator, so three characters are copied.
  lstrcpynW(buf, u"abcdef", 4);
  EXPECT_EQ(std::u16string(buf), u"abc");
}

}  // namespace
