/*
 * Gives reference clocks that wake their clients from a single worker thread. An advise goes into
 * a table guarded by a mutex, and the worker signals what is due, then sleeps until the next one
 * or looks again after a short while. A subclass supplies the raw time, which is kept from running
 * backwards before it is handed out. The audio clock takes it from reported playback positions
 * while sound flows and from the system clock otherwise.
 */
#include "clock.h"

#include <algorithm>
#include <chrono>

namespace qtrender {

REFERENCE_TIME SystemTime() {
  using namespace std::chrono;
  // Nanoseconds to units of 100 ns, so 1 ms is 10000. The steady clock is not moved by changes to
  // the time of day.
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

CPollingClock::CPollingClock(const char* name) : CUnknown(name, nullptr) {}

CPollingClock::~CPollingClock() { Shutdown(); }

// May be called twice, as a joined thread is no longer joinable. A subclass must call it in its
// own destructor, because the worker calls its RawTime.
void CPollingClock::Shutdown() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

STDMETHODIMP CPollingClock::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

REFERENCE_TIME CPollingClock::Now() {
  REFERENCE_TIME t = RawTime();
  // A lock of its own, since Loop calls this with mu_ held. After 1000 has been handed out, a raw
  // 990 is returned as 1000.
  std::lock_guard<std::mutex> lk(time_mu_);
  if (t < last_) t = last_;
  last_ = t;
  return t;
}

STDMETHODIMP CPollingClock::GetTime(REFERENCE_TIME* pTime) {
  if (!pTime) return E_POINTER;
  *pTime = Now();
  return S_OK;
}

STDMETHODIMP CPollingClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HANDLE hEvent,
                                       DWORD_PTR* pdwAdviseCookie) {
  if (!hEvent || !pdwAdviseCookie) return E_POINTER;
  return Add(baseTime + streamTime, 0, hEvent, false, pdwAdviseCookie);
}

STDMETHODIMP CPollingClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                           HANDLE hSemaphore, DWORD_PTR* pdwAdviseCookie) {
  if (!hSemaphore || !pdwAdviseCookie) return E_POINTER;
  if (periodTime <= 0) return E_INVALIDARG;
  return Add(startTime, periodTime, hSemaphore, true, pdwAdviseCookie);
}

STDMETHODIMP CPollingClock::Unadvise(DWORD_PTR cookie) {
  std::lock_guard<std::mutex> lk(mu_);
  // S_FALSE is normal for a single advise that has already fired, as Loop removes it then.
  return advises_.erase(cookie) ? S_OK : S_FALSE;
}

HRESULT CPollingClock::Add(REFERENCE_TIME when, REFERENCE_TIME period, HANDLE h, bool sem,
                           DWORD_PTR* cookie) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (quit_) return E_UNEXPECTED;
    *cookie = ++next_;
    advises_[*cookie] = Advise{when, period, h, sem};
    // Started with the first advise: the subclass is complete by then.
    if (!worker_.joinable()) worker_ = std::thread([this] { Loop(); });
  }
  cv_.notify_all();
  return S_OK;
}

void CPollingClock::Loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!quit_) {
    REFERENCE_TIME now = Now(), next = MAX_TIME;
    for (auto it = advises_.begin(); it != advises_.end();) {
      Advise& a = it->second;
      if (a.when <= now) {
        if (a.semaphore)
          ReleaseSemaphore(a.handle, 1, nullptr);
        else
          SetEvent(a.handle);
        if (a.period > 0) {
          // One tick per pass: if the new time is past too, the wait below comes out negative,
          // ends at once, and the next pass signals again.
          a.when += a.period;
        } else {
          it = advises_.erase(it);
          continue;
        }
      }
      next = std::min(next, a.when);
      ++it;
    }
    if (next == MAX_TIME) {
      cv_.wait(lk);
    } else {
      // The time may not follow the system's: look again at least every 2 ms.
      REFERENCE_TIME wait = std::min<REFERENCE_TIME>(next - now, 2 * 10000);
      cv_.wait_for(lk, std::chrono::microseconds(wait / 10 + 1));
    }
  }
}

// ---- audio clock ----

namespace {
// How far the time runs on between two reports of a flowing device.
constexpr REFERENCE_TIME kMaxInterpolation = 60 * 10000;
}  // namespace

CAudioClock::CAudioClock() : CPollingClock("Audio renderer clock") {
  base_sys_ = SystemTime();
  base_ = base_sys_;
}

CAudioClock::~CAudioClock() { Shutdown(); }

REFERENCE_TIME CAudioClock::RawTimeLocked(REFERENCE_TIME sys) {
  // With base_ 1000000, played_ 500000 past base_played_ and a report 100000 old, a flowing clock
  // reads 1600000.
  if (!flowing_) return base_ + (sys - base_sys_);
  REFERENCE_TIME since = std::clamp<REFERENCE_TIME>(sys - played_sys_, 0, kMaxInterpolation);
  return base_ + (played_ - base_played_) + since;
}

REFERENCE_TIME CAudioClock::RawTime() {
  std::lock_guard<std::mutex> lk(mu_);
  return RawTimeLocked(SystemTime());
}

void CAudioClock::Update(REFERENCE_TIME played, bool flowing) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    REFERENCE_TIME sys = SystemTime();
    // What has flowed counts up to this report; the pace changes from here on.
    if (flowing_) {
      played_ = played;
      played_sys_ = sys;
    }
    if (flowing != flowing_) {
      // Worked out at the old pace, so it must come before base_sys_, base_played_ and flowing_
      // change.
      base_ = RawTimeLocked(sys);
      base_sys_ = sys;
      base_played_ = played;
      flowing_ = flowing;
    }
    played_ = played;
    played_sys_ = sys;
  }
  Kick();
}

}  // namespace qtrender
