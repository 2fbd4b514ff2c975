// Reference clocks of the renderers: a clock whose time a subclass supplies, with advises served by a
// thread of its own, and the audio renderer's clock that follows the sound the device has played.
#pragma once

#include <dshow/streams.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace qtrender {

// Monotonic system time in 100-ns units.
REFERENCE_TIME SystemTime();

class CPollingClock : public CUnknown, public IReferenceClock {
 public:
  explicit CPollingClock(const char* name);
  ~CPollingClock() override;
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
  STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HANDLE hEvent,
                          DWORD_PTR* pdwAdviseCookie) override;
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HANDLE hSemaphore,
                              DWORD_PTR* pdwAdviseCookie) override;
  STDMETHODIMP Unadvise(DWORD_PTR cookie) override;

  // Never goes back, whatever the subclass reports.
  REFERENCE_TIME Now();
  // Wakes the advise thread (the time source changed pace).
  void Kick() { cv_.notify_all(); }

 protected:
  virtual REFERENCE_TIME RawTime() = 0;
  // Stops the advise thread; a subclass calls it first in its destructor.
  void Shutdown();

 private:
  struct Advise {
    REFERENCE_TIME when, period;
    HANDLE handle;
    bool semaphore;
  };
  HRESULT Add(REFERENCE_TIME when, REFERENCE_TIME period, HANDLE h, bool sem, DWORD_PTR* cookie);
  void Loop();

  std::mutex time_mu_;
  REFERENCE_TIME last_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<DWORD_PTR, Advise> advises_;
  DWORD_PTR next_ = 0;
  bool quit_ = false;
  std::thread worker_;
};

// Runs on the system time while no sound flows, on the device's played position while it does; the
// change between the two keeps the time continuous.
class CAudioClock : public CPollingClock {
 public:
  CAudioClock();
  ~CAudioClock() override;
  // From the device side: `played` is the sound played so far (100-ns units, any origin), `flowing`
  // whether it advances.
  void Update(REFERENCE_TIME played, bool flowing);

 protected:
  REFERENCE_TIME RawTime() override;

 private:
  REFERENCE_TIME RawTimeLocked(REFERENCE_TIME sys);
  std::mutex mu_;
  bool flowing_ = false;
  REFERENCE_TIME base_ = 0;         // clock time at the last change of pace
  REFERENCE_TIME base_sys_ = 0;     // system time then (free-running)
  REFERENCE_TIME base_played_ = 0;  // played position then (flowing)
  REFERENCE_TIME played_ = 0;       // last played position reported
  REFERENCE_TIME played_sys_ = 0;   // system time of that report
};

}  // namespace qtrender
