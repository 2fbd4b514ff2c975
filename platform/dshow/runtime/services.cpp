// Filter mapper, plug-in control (preferred decoders) and the system reference clock.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "runtime.h"

namespace dshow_runtime {
namespace {

// ---- preferred decoders (process-wide) ----

std::mutex g_pref_mu;
// Built on first use; callers hold g_pref_mu for as long as they use the reference.
std::vector<std::pair<GUID, CLSID>>& Preferences() {
  static std::vector<std::pair<GUID, CLSID>> prefs;
  return prefs;
}
std::vector<CLSID>& Disabled() {
  static std::vector<CLSID> disabled;
  return disabled;
}

// Holds no state of its own: every instance in the process edits the same two lists. A disabled
// class drops out of CachedFilterRecords, and with it out of the mapper's results.
class CPluginControl : public CUnknown, public IAMPluginControl {
 public:
  CPluginControl(LPUNKNOWN pUnk, HRESULT* phr) : CUnknown("Plug-in control", pUnk, phr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IAMPluginControl) return GetInterface(static_cast<IAMPluginControl*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP GetPreferredClsid(REFGUID subType, CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    return PreferredClsid(subType, clsid) ? S_OK : S_FALSE;
  }
  STDMETHODIMP GetPreferredClsidByIndex(DWORD index, GUID* subType, CLSID* clsid) override {
    if (!subType || !clsid) return E_POINTER;
    std::lock_guard<std::mutex> lk(g_pref_mu);
    if (index >= Preferences().size()) return HRESULT_FROM_WIN32(259u /* ERROR_NO_MORE_ITEMS */);
    *subType = Preferences()[index].first;
    *clsid = Preferences()[index].second;
    return S_OK;
  }
  STDMETHODIMP SetPreferredClsid(REFGUID subType, const CLSID* clsid) override {
    std::lock_guard<std::mutex> lk(g_pref_mu);
    auto& prefs = Preferences();
    auto it = std::find_if(prefs.begin(), prefs.end(), [&](auto& p) { return p.first == subType; });
    // A null clsid withdraws the preference and succeeds even when there was none. Otherwise an
    // existing entry is overwritten in place, so a subtype appears at most once.
    if (!clsid) {
      if (it != prefs.end()) prefs.erase(it);
      return S_OK;
    }
    if (it != prefs.end())
      it->second = *clsid;
    else
      prefs.emplace_back(subType, *clsid);
    return S_OK;
  }
  STDMETHODIMP IsDisabled(REFCLSID clsid) override {
    std::lock_guard<std::mutex> lk(g_pref_mu);
    auto& d = Disabled();
    // S_FALSE is a success code, so callers must compare with S_OK instead of testing SUCCEEDED.
    return std::find(d.begin(), d.end(), clsid) != d.end() ? S_OK : S_FALSE;
  }
  STDMETHODIMP GetDisabledByIndex(DWORD index, CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    std::lock_guard<std::mutex> lk(g_pref_mu);
    if (index >= Disabled().size()) return HRESULT_FROM_WIN32(259u);
    *clsid = Disabled()[index];
    return S_OK;
  }
  STDMETHODIMP SetDisabled(REFCLSID clsid, BOOL disabled) override {
    std::lock_guard<std::mutex> lk(g_pref_mu);
    auto& d = Disabled();
    auto it = std::find(d.begin(), d.end(), clsid);
    if (disabled && it == d.end()) d.push_back(clsid);
    if (!disabled && it != d.end()) d.erase(it);
    return S_OK;
  }
  STDMETHODIMP IsLegacyDisabled(LPCWSTR) override { return S_FALSE; }
};

// ---- filter mapper ----

class CFilterMapper : public CUnknown, public IFilterMapper2 {
 public:
  CFilterMapper(LPUNKNOWN pUnk, HRESULT* phr) : CUnknown("Filter mapper", pUnk, phr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFilterMapper2) return GetInterface(static_cast<IFilterMapper2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) override {
    return WriteCategoryRecord(clsidCategory, dwCategoryMerit, Description);
  }
  STDMETHODIMP UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR, REFCLSID Filter) override {
    return DeleteFilterRecord(pclsidCategory ? *pclsidCategory : CLSID_LegacyAmFilterCategory, Filter);
  }
  STDMETHODIMP RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IUnknown** ppMoniker,
                              const CLSID* pclsidCategory, LPCOLESTR, const REGFILTER2* prf2) override {
    if (!prf2) return E_POINTER;
    if (prf2->dwVersion != 1 && prf2->dwVersion != 2) return E_INVALIDARG;
    if (ppMoniker) *ppMoniker = nullptr;
    return WriteFilterRecord(FilterRecordFromRegFilter2(
        clsidFilter, Name, pclsidCategory ? *pclsidCategory : CLSID_LegacyAmFilterCategory, prf2));
  }
  // Filters the enabled records by merit, then by input pins, output pins and rendering, and
  // returns the surviving identifiers with the highest merit first. Types come in pairs of major
  // type and subtype, so a cInputTypes of 2 means four GUIDs. The caller frees the array with
  // CoTaskMemFree.
  STDMETHODIMP EnumMatchingFilterClsids(CLSID** ppClsids, ULONG* pcClsids, DWORD, BOOL bExactMatch,
                                        DWORD dwMerit, BOOL bInputNeeded, DWORD cInputTypes,
                                        const GUID* pInputTypes, BOOL bRender, BOOL bOutputNeeded,
                                        DWORD cOutputTypes, const GUID* pOutputTypes) override {
    if (!ppClsids || !pcClsids) return E_POINTER;
    auto records = CachedFilterRecords();
    std::stable_sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.merit > b.merit; });
    // Major type and subtype must both agree, and GUID_NULL on either side agrees with everything
    // unless an exact match is asked for. A pin registered for video with GUID_NULL matches a
    // request for video YUY2, but not under bExactMatch.
    auto match = [&](const std::pair<GUID, GUID>& reg, const GUID* want) {
      bool major = reg.first == want[0] || (!bExactMatch && (reg.first == GUID_NULL || want[0] == GUID_NULL));
      bool minor =
          reg.second == want[1] || (!bExactMatch && (reg.second == GUID_NULL || want[1] == GUID_NULL));
      return major && minor;
    };
    auto pins_match = [&](const FilterRecord& r, bool output, DWORD count, const GUID* types, bool needed) {
      bool any_pin = false;
      for (const FilterPinRecord& p : r.pins) {
        if (p.output != output) continue;
        any_pin = true;
        if (count == 0) return true;
        for (DWORD i = 0; i < count; ++i)
          for (auto& t : p.types)
            if (match(t, types + 2 * i)) return true;
      }
      // Reached when no pin matched. A filter with no pin in this direction passes unless one is
      // needed; a filter that has such a pin failed on its types, since a count of 0 would have
      // returned above.
      return !needed && !any_pin ? true : (!needed && count == 0);
    };
    std::vector<CLSID> out;
    for (const FilterRecord& r : records) {
      // The limit itself passes: with MERIT_DO_NOT_USE + 1 requested, records at MERIT_DO_NOT_USE
      // are skipped.
      if (r.merit < dwMerit) continue;
      if (!pins_match(r, false, cInputTypes, pInputTypes, bInputNeeded)) continue;
      if (!pins_match(r, true, cOutputTypes, pOutputTypes, bOutputNeeded)) continue;
      if (bRender) {
        bool rendered = false;
        for (auto& p : r.pins)
          if (!p.output && p.rendered) rendered = true;
        if (!rendered) continue;
      }
      // A class may have several matching records; it is listed once, in the place of its highest
      // merit.
      if (std::find(out.begin(), out.end(), r.clsid) == out.end()) out.push_back(r.clsid);
    }
    *pcClsids = static_cast<ULONG>(out.size());
    *ppClsids = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID) * (out.empty() ? 1 : out.size())));
    // At least one element is requested even for an empty result, so null here means that the
    // allocation failed.
    if (!*ppClsids) return E_OUTOFMEMORY;
    std::copy(out.begin(), out.end(), *ppClsids);
    return out.empty() ? S_FALSE : S_OK;
  }
};

// ---- system clock ----

class CSystemClock : public CUnknown, public IReferenceClock {
 public:
  CSystemClock(LPUNKNOWN pUnk, HRESULT* phr) : CUnknown("System clock", pUnk, phr) {
    worker_ = std::thread([this] { Loop(); });
  }
  ~CSystemClock() override {
    {
      // The flag is set under the lock so that the worker cannot miss it between testing quit_ and
      // starting to wait. The join comes after the lock is released because the worker needs mu_
      // to leave its wait.
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // Converts to units of 100 ns: one second is 1,000,000,000 ns, or 10,000,000 units. The steady
  // clock does not run backwards, and its origin is arbitrary, so only differences mean anything.
  static REFERENCE_TIME Now() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
  }
  STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override {
    if (!pTime) return E_POINTER;
    *pTime = Now();
    return S_OK;
  }
  STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HANDLE hEvent,
                          DWORD_PTR* pdwAdviseCookie) override {
    if (!hEvent || !pdwAdviseCookie) return E_POINTER;
    return Add(baseTime + streamTime, 0, hEvent, false, pdwAdviseCookie);
  }
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HANDLE hSemaphore,
                              DWORD_PTR* pdwAdviseCookie) override {
    if (!hSemaphore || !pdwAdviseCookie) return E_POINTER;
    if (periodTime <= 0) return E_INVALIDARG;
    return Add(startTime, periodTime, hSemaphore, true, pdwAdviseCookie);
  }
  STDMETHODIMP Unadvise(DWORD_PTR cookie) override {
    std::lock_guard<std::mutex> lk(mu_);
    // S_FALSE means the cookie is unknown, which includes a one-shot request that has already
    // fired.
    return advises_.erase(cookie) ? S_OK : S_FALSE;
  }

 private:
  // The time is absolute clock time, and a period of 0 marks a one-shot request, which is why
  // AdvisePeriodic refuses periods of 0 or less. The handle is borrowed: the caller keeps it open
  // until the request has fired or been withdrawn.
  struct Advise {
    REFERENCE_TIME when, period;
    HANDLE handle;
    bool semaphore;
  };
  HRESULT Add(REFERENCE_TIME when, REFERENCE_TIME period, HANDLE h, bool sem, DWORD_PTR* cookie) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      *cookie = ++next_;
      advises_[*cookie] = Advise{when, period, h, sem};
    }
    // The new request may be due before the one the worker is sleeping for, so the worker has to
    // look again.
    cv_.notify_all();
    return S_OK;
  }
  // One pass signals the due requests, finds the earliest remaining one and sleeps until then or
  // until it is notified. The lock is held except while waiting, so Add and Unadvise run between
  // passes.
  void Loop() {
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
            // Advances by one period, not to the present, so a late worker makes up missed ticks
            // one per pass: due at 100 with period 50 and the clock at 220, it releases for 100,
            // 150 and 200, then sleeps until 250.
            a.when += a.period;
          } else {
            it = advises_.erase(it);
            continue;
          }
        }
        next = std::min(next, a.when);
        ++it;
      }
      // MAX_TIME left unchanged means that no request is pending. Otherwise the 100 ns units are
      // divided by 10 to give microseconds, and 1 is added so as not to wake early: 25 units give
      // 3 microseconds.
      if (next == MAX_TIME)
        cv_.wait(lk);
      else
        cv_.wait_for(lk, std::chrono::microseconds((next - now) / 10 + 1));
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<DWORD_PTR, Advise> advises_;
  DWORD_PTR next_ = 0;
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace

bool PreferredClsid(REFGUID subtype, CLSID* clsid) {
  std::lock_guard<std::mutex> lk(g_pref_mu);
  for (auto& p : Preferences()) {
    if (p.first == subtype) {
      *clsid = p.second;
      return true;
    }
  }
  return false;
}

std::vector<FilterRecord> CachedFilterRecords() {
  // Reads the records on each call, before taking the mutex, so that preference calls do not wait
  // for the read. A class disabled since the last call is left out of the result.
  std::vector<FilterRecord> all = ReadFilterRecords(nullptr);
  std::lock_guard<std::mutex> lk(g_pref_mu);
  auto& d = Disabled();
  all.erase(std::remove_if(
                all.begin(), all.end(),
                [&](const FilterRecord& r) { return std::find(d.begin(), d.end(), r.clsid) != d.end(); }),
            all.end());
  return all;
}

CUnknown* CreateFilterMapper(LPUNKNOWN pUnk, HRESULT* phr) { return new CFilterMapper(pUnk, phr); }
CUnknown* CreatePluginControl(LPUNKNOWN pUnk, HRESULT* phr) { return new CPluginControl(pUnk, phr); }
CUnknown* CreateSystemClock(LPUNKNOWN pUnk, HRESULT* phr) { return new CSystemClock(pUnk, phr); }

}  // namespace dshow_runtime
