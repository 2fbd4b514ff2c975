// "CDDA Source" over libcdio-paranoia: reads one audio track of a drive of the drive map (a real
// drive or a BIN/CUE image) and pushes it as 16-bit stereo PCM at 44.1 kHz.
#include <cdda_source/ids.h>
#include <com/bstr.h>
#include <com/comptr.h>
#include <dshow/streams.h>
#include <win32/drives.h>
#include <win32/strings.h>

#define DO_NOT_WANT_PARANOIA_COMPATIBILITY
#include <cdio/cdio.h>
#include <cdio/logging.h>
#include <cdio/paranoia/paranoia.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr LONG kSectorBytes = CDIO_CD_FRAMESIZE_RAW;  // 2352: 588 stereo samples
constexpr LONG kSectorsPerSample = 15;                // 0.2 s a media sample
constexpr REFERENCE_TIME kUnits = 10000000;

REFERENCE_TIME TimeOfSectors(LONGLONG sectors) { return sectors * kUnits / 75; }

struct CdioCloser {
  void operator()(CdIo_t* p) const { cdio_destroy(p); }
};
struct DriveCloser {  // the drive borrows the source's CdIo_t, which outlives it
  void operator()(cdrom_drive_t* p) const { cdio_cddap_close_no_free_cdio(p); }
};
struct ParanoiaCloser {
  void operator()(cdrom_paranoia_t* p) const { cdio_paranoia_free(p); }
};
using CdioHandle = std::unique_ptr<CdIo_t, CdioCloser>;
using DriveHandle = std::unique_ptr<cdrom_drive_t, DriveCloser>;
using ParanoiaHandle = std::unique_ptr<cdrom_paranoia_t, ParanoiaCloser>;

// Retries of a drive's sector before paranoia gives it up: a bad disc ends the track with an
// error in bounded time instead of being retried for ever.
constexpr int kDriveRetries = 20;

// Set by paranoia's callback on the reading thread when a sector could not be read as it is.
thread_local bool t_read_failed = false;

void OnParanoiaEvent(long, paranoia_cb_mode_t mode) {
  if (mode == PARANOIA_CB_READERR || mode == PARANOIA_CB_SKIP) t_read_failed = true;
}

class CCddaSource;

class CCddaPin : public CBaseOutputPin {
 public:
  CCddaPin(CCddaSource* filter, CCritSec* lock, HRESULT* phr);
  ~CCddaPin() override;
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  // The track's length changed (a new track was set).
  void SetDuration(REFERENCE_TIME duration);
  HRESULT Restart();

 private:
  class Seeker : public CSourceSeeking {
   public:
    Seeker(CCddaPin* pin, HRESULT* phr)
        : CSourceSeeking("CDDA seeking", static_cast<IPin*>(pin), phr, &lock), pin_(pin) {}
    void SetDuration(REFERENCE_TIME d) {
      CAutoLock l(&lock);
      m_rtDuration = d;
      m_rtStart = 0;
      m_rtStop = d;
    }
    REFERENCE_TIME Start() {
      CAutoLock l(&lock);
      return m_rtStart;
    }
    REFERENCE_TIME Stop() {
      CAutoLock l(&lock);
      return m_rtStop;
    }
    CCritSec lock;

   protected:
    HRESULT ChangeStart() override { return pin_->Restart(); }
    HRESULT ChangeStop() override { return S_OK; }
    HRESULT ChangeRate() override { return m_dRateSeeking == 1.0 ? S_OK : E_INVALIDARG; }

   private:
    CCddaPin* pin_;
  };

  void StartThread();
  void StopThread();
  void Run(REFERENCE_TIME start, REFERENCE_TIME stop);

  CCddaSource* source_;
  Seeker* seeker_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

class CCddaSource : public CBaseFilter, public ICddaSource {
 public:
  explicit CCddaSource(HRESULT* phr) : CBaseFilter("CDDA Source", nullptr, &lock_, CLSID_CddaSource, phr) {
    pin_ = new CCddaPin(this, &lock_, phr);
  }
  ~CCddaSource() override { delete pin_; }
  static CUnknown* CreateInstance(LPUNKNOWN, HRESULT* phr) { return new CCddaSource(phr); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ICddaSource) return GetInterface(static_cast<ICddaSource*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }

  STDMETHODIMP SetDrive(BSTR drive) override {
    CAutoLock lock(&lock_);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    std::string text = drive ? win32::utf16_to_utf8(drive) : std::string();
    win32::DriveInfo info;
    const char letter = win32::drive_letter_of(text);
    if (!letter || !win32::find_drive(letter, &info)) return E_INVALIDARG;
    if (info.source.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
    cdio_.reset();
    track_ = CDIO_INVALID_TRACK;
    cdio_loglevel_default = CDIO_LOG_ERROR;
    struct stat st;
    if (stat(info.source.c_str(), &st) != 0) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
    image_ = !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
    if (!image_) {
      cdio_.reset(cdio_open(info.source.c_str(), DRIVER_DEVICE));
    } else if (info.source.size() > 4 &&
               strcasecmp(info.source.c_str() + info.source.size() - 4, ".cue") == 0) {
      // The file the sheet's FILE line names, whatever the sheet is called.
      const std::string sheet = win32::cue_sheet_for_libcdio(info.source, nullptr);
      if (!sheet.empty()) cdio_.reset(cdio_open_cue(sheet.c_str()));
    }
    // Folders and ISO images hold no audio.
    return cdio_ ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_READY);
  }

  STDMETHODIMP SetTrack(short index) override {
    CAutoLock lock(&lock_);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (!cdio_) return E_UNEXPECTED;
    const track_t first = cdio_get_first_track_num(cdio_.get());
    const track_t count = cdio_get_num_tracks(cdio_.get());
    if (first == CDIO_INVALID_TRACK || count == CDIO_INVALID_TRACK || index < 0 || index >= count)
      return E_INVALIDARG;
    const auto track = static_cast<track_t>(first + index);
    // A data track is not sound: reading it as samples would transfer noise.
    if (cdio_get_track_format(cdio_.get(), track) != TRACK_FORMAT_AUDIO) return VFW_E_UNSUPPORTED_STREAM;
    const lsn_t a = cdio_get_track_lsn(cdio_.get(), track), b = cdio_get_track_last_lsn(cdio_.get(), track);
    if (a == CDIO_INVALID_LSN || b == CDIO_INVALID_LSN || b < a) return E_FAIL;
    track_ = track;
    first_lsn_ = a;
    sectors_ = b - a + 1;
    pin_->SetDuration(TimeOfSectors(sectors_));
    return S_OK;
  }

  bool HasTrack() const { return track_ != CDIO_INVALID_TRACK; }
  bool IsImage() const { return image_; }
  CdIo_t* Cdio() const { return cdio_.get(); }
  lsn_t FirstLsn() const { return first_lsn_; }
  LONG Sectors() const { return sectors_; }

 private:
  CCritSec lock_;
  CCddaPin* pin_ = nullptr;
  CdioHandle cdio_;
  bool image_ = false;
  track_t track_ = CDIO_INVALID_TRACK;
  lsn_t first_lsn_ = 0;
  LONG sectors_ = 0;
};

CCddaPin::CCddaPin(CCddaSource* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin("CDDA output", filter, lock, phr, u"Output"), source_(filter) {
  seeker_ = new Seeker(this, phr);
}

CCddaPin::~CCddaPin() {
  StopThread();
  delete seeker_;
}

STDMETHODIMP CCddaPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(seeker_), ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

void CCddaPin::SetDuration(REFERENCE_TIME duration) { seeker_->SetDuration(duration); }

HRESULT CCddaPin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  WAVEFORMATEX wf{};
  wf.wFormatTag = WAVE_FORMAT_PCM;
  wf.nChannels = 2;
  wf.nSamplesPerSec = 44100;
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = 4;
  wf.nAvgBytesPerSec = 44100 * 4;
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Audio);
  pmt->SetSubtype(&MEDIASUBTYPE_PCM);
  pmt->SetFormatType(&FORMAT_WaveFormatEx);
  pmt->SetFormat(reinterpret_cast<BYTE*>(&wf), sizeof wf);
  pmt->SetSampleSize(4);
  return S_OK;
}

HRESULT CCddaPin::CheckMediaType(const CMediaType* pmt) {
  CMediaType mine;
  GetMediaType(0, &mine);
  return *pmt == mine ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CCddaPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
  ALLOCATOR_PROPERTIES req = *pProps, actual{};
  req.cBuffers = std::max<LONG>(req.cBuffers, 4);
  req.cbBuffer = std::max<LONG>(req.cbBuffer, kSectorBytes * kSectorsPerSample);
  if (req.cbAlign < 1) req.cbAlign = 1;
  HRESULT hr = pAlloc->SetProperties(&req, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < kSectorBytes * kSectorsPerSample ? E_FAIL : S_OK;
}

HRESULT CCddaPin::Active() {
  if (!source_->HasTrack()) return VFW_E_NOT_CONNECTED;
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  StartThread();
  return S_OK;
}

HRESULT CCddaPin::Inactive() {
  // Told to stop before the decommit wakes it, so that the thread does not take the refused
  // buffer for a failure.
  stop_ = true;
  HRESULT hr = CBaseOutputPin::Inactive();
  StopThread();
  return hr;
}

void CCddaPin::StartThread() {
  stop_ = false;
  const REFERENCE_TIME start = seeker_->Start(), stop = seeker_->Stop();
  thread_ = std::thread([this, start, stop] { Run(start, stop); });
}

void CCddaPin::StopThread() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

HRESULT CCddaPin::Restart() {
  if (!thread_.joinable()) return S_OK;  // the next run starts at the new position
  stop_ = true;
  DeliverBeginFlush();
  if (m_pAllocator) m_pAllocator->Decommit();
  thread_.join();
  DeliverEndFlush();
  if (m_pAllocator) m_pAllocator->Commit();
  StartThread();
  return S_OK;
}

void CCddaPin::Run(REFERENCE_TIME start, REFERENCE_TIME stop) {
  CdIo_t* cdio = source_->Cdio();
  const bool image = source_->IsImage();
  DriveHandle drive;
  ParanoiaHandle paranoia;  // freed before the drive it reads
  bool ok = true;
  // An image holds the samples as they are stored and is read as it is: paranoia, even with its
  // checks off, retries a sector past the end of a short data file for ever. A drive's samples
  // are checked and corrected.
  if (!image) {
    drive.reset(cdio_cddap_identify_cdio(cdio, CDDA_MESSAGE_FORGETIT, nullptr));
    ok = drive && cdio_cddap_open(drive.get()) == 0;
    if (ok) {
      paranoia.reset(cdio_paranoia_init(drive.get()));
      ok = paranoia != nullptr;
    }
  }
  const LONGLONG total = source_->Sectors();
  LONGLONG first = std::clamp<LONGLONG>(start * 75 / kUnits, 0, total);
  LONGLONG end = std::clamp<LONGLONG>((stop * 75 + kUnits - 1) / kUnits, first, total);
  if (ok && paranoia) {
    cdio_paranoia_modeset(paranoia.get(), PARANOIA_MODE_FULL ^ PARANOIA_MODE_NEVERSKIP);
    cdio_paranoia_seek(paranoia.get(), static_cast<int32_t>(source_->FirstLsn() + first), SEEK_SET);
  }
  t_read_failed = false;
  DeliverNewSegment(TimeOfSectors(first), stop, 1.0);
  bool discontinuity = true;
  for (LONGLONG at = first; ok && at < end && !stop_;) {
    ComPtr<IMediaSample> s;
    if (FAILED(GetDeliveryBuffer(s.put(), nullptr, nullptr, 0))) {
      ok = !stop_;  // decommitted by a stop: not an error
      break;
    }
    BYTE* p = nullptr;
    const LONGLONG n = std::min<LONGLONG>(kSectorsPerSample, end - at);
    HRESULT hr = s->GetPointer(&p);
    if (SUCCEEDED(hr) && (!p || n * kSectorBytes > s->GetSize())) hr = VFW_E_BUFFER_OVERFLOW;
    if (FAILED(hr)) {
      s.reset();
      m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
      DeliverEndOfStream();
      return;
    }
    LONG filled = 0;
    for (LONGLONG i = 0; i < n && !stop_; ++i) {
      if (image) {
        const lsn_t lsn = static_cast<lsn_t>(source_->FirstLsn() + at + i);
        if (cdio_read_audio_sectors(cdio, p + filled, lsn, 1) != DRIVER_OP_SUCCESS) {
          ok = false;
          break;
        }
      } else {
        const int16_t* sector = cdio_paranoia_read_limited(paranoia.get(), OnParanoiaEvent, kDriveRetries);
        if (!sector || t_read_failed) {
          ok = false;
          break;
        }
        std::memcpy(p + filled, sector, kSectorBytes);
      }
      filled += kSectorBytes;
    }
    if (!ok || stop_) break;
    hr = s->SetActualDataLength(filled);
    REFERENCE_TIME a = TimeOfSectors(at - first), b = TimeOfSectors(at - first + n);
    if (SUCCEEDED(hr)) hr = s->SetTime(&a, &b);
    if (SUCCEEDED(hr)) hr = s->SetSyncPoint(TRUE);
    if (SUCCEEDED(hr)) hr = s->SetDiscontinuity(discontinuity);
    if (FAILED(hr)) {
      ok = false;
      break;
    }
    discontinuity = false;
    hr = Deliver(s.get());
    if (hr != S_OK) break;  // downstream refuses: stop pushing
    at += n;
  }
  paranoia.reset();  // the drive is let go before the graph hears the end
  drive.reset();
  if (stop_) return;
  // A disc that cannot be read ends the transfer as a failure, not as a short track.
  if (!ok) m_pFilter->NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
  DeliverEndOfStream();
}

const AMOVIESETUP_MEDIATYPE kPcm = {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"Output"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kPcm}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_CddaSource, u"CDDA Source", MERIT_DO_NOT_USE, 1, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"CDDA Source", &CLSID_CddaSource, CCddaSource::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
