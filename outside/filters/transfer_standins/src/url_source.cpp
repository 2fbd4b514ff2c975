// URL source over libavformat's HTTP client: Load starts the download of the address into a private
// spool file (unlinked at once, so nothing is left behind); the output pin is a byte stream with
// IAsyncReader whose reads wait until the bytes have arrived, and fail when the download ended
// before them.
#include <transfer_standins/ids.h>

#include <fcntl.h>
#include <unistd.h>
// The COM layer names its stream lock kinds like the C library's flock() ones.
#undef LOCK_READ
#undef LOCK_WRITE

#include <win32/strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <dshow/asyncpin.h>
#include <dshow/streams.h>

namespace {

class CUrlSource;

// The downloaded bytes: a spool file that a worker appends to while readers wait for ranges.
class CDownload {
 public:
  ~CDownload() { Stop(); }

  // Opens the address (so that a missing server or page fails Load) and starts the worker.
  HRESULT Start(const std::string& url) {
    static const int network = avformat_network_init();
    (void)network;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/url-source-XXXXXX";
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) return E_FAIL;
    unlink(pattern.c_str());
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "rw_timeout", "15000000", 0);  // microseconds
    AVIOInterruptCB cb{&CDownload::Interrupted, this};
    int r = avio_open2(&io_, url.c_str(), AVIO_FLAG_READ, &cb, &opts);
    av_dict_free(&opts);
    if (r < 0) return r == AVERROR(ENOENT) || r == AVERROR_HTTP_NOT_FOUND ? HRESULT_FROM_WIN32(2u) : E_FAIL;
    int64_t size = avio_size(io_);
    total_ = size > 0 ? size : -1;
    worker_ = std::thread([this] { Run(); });
    return S_OK;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (io_) avio_closep(&io_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Waits until [pos, pos + len) has arrived or the download has ended; S_FALSE for a short read.
  HRESULT Read(LONGLONG pos, LONG len, BYTE* dst, LONG* got) {
    *got = 0;
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return quit_ || ended_ || have_ >= pos + len; });
    if (quit_) return VFW_E_WRONG_STATE;
    if (failed_ && have_ < pos + len) return HRESULT_FROM_WIN32(30u /* ERROR_READ_FAULT */);
    LONGLONG avail = std::max<LONGLONG>(0, std::min<LONGLONG>(have_ - pos, len));
    lk.unlock();
    ssize_t n = avail > 0 ? pread(fd_, dst, static_cast<size_t>(avail), pos) : 0;
    if (n < 0) return HRESULT_FROM_WIN32(30u);
    *got = static_cast<LONG>(n);
    return n < len ? S_FALSE : S_OK;
  }

  // The total length (waiting for the end when the server did not announce it) and what is there.
  void Length(LONGLONG* total, LONGLONG* available) {
    std::unique_lock<std::mutex> lk(mu_);
    if (total_ < 0) cv_.wait(lk, [&] { return quit_ || ended_; });
    *total = total_ >= 0 && !ended_ ? total_ : have_;
    *available = have_;
  }

 private:
  static int Interrupted(void* self) {
    auto* d = static_cast<CDownload*>(self);
    std::lock_guard<std::mutex> lk(d->mu_);
    return d->quit_ ? 1 : 0;
  }
  void Run() {
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
      int n = avio_read(io_, buf.data(), static_cast<int>(buf.size()));
      if (n == AVERROR_EOF || n == 0) break;
      if (n < 0) {
        std::lock_guard<std::mutex> lk(mu_);
        failed_ = true;
        break;
      }
      LONGLONG at;
      {
        std::lock_guard<std::mutex> lk(mu_);
        at = have_;
      }
      if (pwrite(fd_, buf.data(), static_cast<size_t>(n), at) != n) {
        std::lock_guard<std::mutex> lk(mu_);
        failed_ = true;
        break;
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        have_ += n;
      }
      cv_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      // A body shorter than announced is a failed download.
      if (total_ >= 0 && have_ < total_) failed_ = true;
      ended_ = true;
    }
    cv_.notify_all();
  }

  AVIOContext* io_ = nullptr;
  int fd_ = -1;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  LONGLONG have_ = 0;
  LONGLONG total_ = -1;
  bool ended_ = false, failed_ = false, quit_ = false;
};

class CUrlOutputPin : public CAsyncReaderPin {
 public:
  CUrlOutputPin(CUrlSource* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override {
    return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int i, CMediaType* pmt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_Stream);
    pmt->SetSubtype(&GUID_NULL);
    return S_OK;
  }

 protected:
  HRESULT ReadAt(LONGLONG position, LONG length, BYTE* buffer, LONG* got) override;
  void StreamLength(LONGLONG* total, LONGLONG* available) override;

 private:
  CUrlSource* source_;
};

class CUrlSource : public CBaseFilter, public IFileSourceFilter {
 public:
  CUrlSource(LPUNKNOWN pUnk, HRESULT* phr)
      : CBaseFilter("URL Source", pUnk, &lock_, CLSID_StandinUrlSource, phr), pin_(this, &lock_, phr) {}
  ~CUrlSource() override { download_.Stop(); }
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CUrlSource(pUnk, phr); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return loaded_ ? 1 : 0; }
  CBasePin* GetPin(int n) override { return n == 0 && loaded_ ? &pin_ : nullptr; }

  STDMETHODIMP Load(LPCOLESTR url, const AM_MEDIA_TYPE*) override {
    if (!url) return E_POINTER;
    CAutoLock l(&lock_);
    if (loaded_) return E_UNEXPECTED;
    std::string address = win32::utf16_to_utf8(url);
    if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) return E_INVALIDARG;
    HRESULT hr = download_.Start(address);
    if (FAILED(hr)) return hr;
    url_ = url;
    loaded_ = true;
    IncrementPinVersion();
    return S_OK;
  }
  STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override {
    if (!ppszFileName) return E_POINTER;
    *ppszFileName = nullptr;
    if (!loaded_) return E_FAIL;
    if (pmt) {
      CMediaType mt;
      pin_.GetMediaType(0, &mt);
      CopyMediaType(pmt, &mt);
    }
    return AMGetWideString(url_.c_str(), ppszFileName);
  }

  CDownload& download() { return download_; }

 private:
  CCritSec lock_;
  CUrlOutputPin pin_;
  CDownload download_;
  std::u16string url_;
  bool loaded_ = false;
};

CUrlOutputPin::CUrlOutputPin(CUrlSource* filter, CCritSec* lock, HRESULT* phr)
    : CAsyncReaderPin("URL source output", filter, lock, phr, "URL source allocator"), source_(filter) {
  // The download is still arriving: reads wait for their bytes, and the length waits for the end.
  check_requests_ = false;
}

HRESULT CUrlOutputPin::ReadAt(LONGLONG position, LONG length, BYTE* buffer, LONG* got) {
  return source_->download().Read(position, length, buffer, got);
}

void CUrlOutputPin::StreamLength(LONGLONG* total, LONGLONG* available) {
  source_->download().Length(total, available);
}

const AMOVIESETUP_MEDIATYPE kStream = {&MEDIATYPE_Stream, &GUID_NULL};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"Output"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kStream}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_StandinUrlSource, u"URL Source", MERIT_DO_NOT_USE, 1, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"URL Source", &CLSID_StandinUrlSource, CUrlSource::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
