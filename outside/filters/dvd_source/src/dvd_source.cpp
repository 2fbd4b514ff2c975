// The DVD source: a title set's VOB files as one sequence of sectors, read through the runs of
// sectors a title is made of, as one byte stream on the pin "Output".
#include <dvd_source/dvd_source.h>

#include <dshow/streams.h>
#include <win32/path.h>
#include <win32/strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr LONGLONG kSector = 2048;

// The files and the runs. Reads use pread, so the pin's reads and the reader interface's may
// come from different threads.
class CSectorStream {
 public:
  ~CSectorStream() { Close(); }

  HRESULT Open(const std::u16string& name) {
    Close();
    std::string path = win32::native_path(name);
    const size_t slash = path.rfind('/');
    const size_t mark = path.find('?', slash == std::string::npos ? 0 : slash);
    for (char number = '1'; number <= '9'; ++number) {
      if (mark != std::string::npos) path[mark] = number;
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      struct stat st {};
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        break;
      }
      files_.push_back({fd, total_, static_cast<LONGLONG>(st.st_size)});
      total_ += st.st_size;
      if (mark == std::string::npos) break;
    }
    return files_.empty() ? HRESULT_FROM_WIN32(2u /* ERROR_FILE_NOT_FOUND */) : S_OK;
  }

  HRESULT AddRange(LONG first, LONG last) {
    std::lock_guard<std::mutex> lk(mu_);
    // A run past the end of the files would leave the title short without a word.
    if (first < 0 || last < first || (LONGLONG{last} + 1) * kSector > total_) return E_INVALIDARG;
    const LONGLONG size = (LONGLONG{last} - first + 1) * kSector;
    runs_.push_back({first * kSector, size, length_});
    length_ += size;
    return S_OK;
  }

  void ClearRanges() {
    std::lock_guard<std::mutex> lk(mu_);
    runs_.clear();
    length_ = 0;
  }

  LONGLONG Length() const {
    std::lock_guard<std::mutex> lk(mu_);
    return runs_.empty() ? total_ : length_;
  }

  // S_OK when len bytes were read, S_FALSE when the stream ends first (*got says how many).
  HRESULT ReadAt(LONGLONG pos, LONG len, BYTE* buf, LONG* got) const {
    std::lock_guard<std::mutex> lk(mu_);
    *got = 0;
    if (pos < 0 || len < 0) return E_INVALIDARG;
    while (*got < len) {
      LONGLONG source = 0, left = 0;
      if (runs_.empty()) {
        source = pos;
        left = total_ - pos;
      } else {
        // The run holding pos: the last one starting at or before it.
        auto run = std::upper_bound(runs_.begin(), runs_.end(), pos,
                                    [](LONGLONG p, const Run& r) { return p < r.at; });
        if (run == runs_.begin()) break;
        --run;
        source = run->begin + (pos - run->at);
        left = run->at + run->size - pos;
      }
      if (left <= 0) break;
      const LONG n = static_cast<LONG>(std::min<LONGLONG>(left, len - *got));
      HRESULT hr = ReadSequence(source, n, buf + *got);
      if (FAILED(hr)) return hr;
      *got += n;
      pos += n;
    }
    return *got == len ? S_OK : S_FALSE;
  }

 private:
  struct File {
    int fd;
    LONGLONG start, size;
  };
  struct Run {
    LONGLONG begin, size, at;  // bytes in the file sequence, and where the run starts in the stream
  };

  // Bytes of the file sequence; the whole block lies inside it.
  HRESULT ReadSequence(LONGLONG at, LONG len, BYTE* buf) const {
    for (const File& f : files_) {
      if (len == 0) break;
      if (at >= f.start + f.size) continue;
      const size_t n = static_cast<size_t>(std::min<LONGLONG>(len, f.start + f.size - at));
      size_t done = 0;
      while (done < n) {
        const ssize_t r = pread(f.fd, buf + done, n - done, at - f.start + static_cast<LONGLONG>(done));
        // A file that shrank or fails to read is a failed read, never a short one.
        if (r <= 0) return HRESULT_FROM_WIN32(30u /* ERROR_READ_FAULT */);
        done += static_cast<size_t>(r);
      }
      buf += n;
      at += static_cast<LONGLONG>(n);
      len -= static_cast<LONG>(n);
    }
    return len == 0 ? S_OK : HRESULT_FROM_WIN32(30u);
  }

  void Close() {
    for (File& f : files_) close(f.fd);
    files_.clear();
    runs_.clear();
    total_ = length_ = 0;
  }

  mutable std::mutex mu_;
  std::vector<File> files_;
  std::vector<Run> runs_;
  LONGLONG total_ = 0;
  LONGLONG length_ = 0;
};

class CDvdSource;

class CDvdOutputPin : public CBasePin, public IAsyncReader {
 public:
  CDvdOutputPin(CDvdSource* filter, CCritSec* lock, HRESULT* phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CheckMediaType(const CMediaType* pmt) override {
    if (pmt->majortype != MEDIATYPE_Stream) return S_FALSE;
    return pmt->subtype == MEDIASUBTYPE_MPEG2_PROGRAM || pmt->subtype == GUID_NULL ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int position, CMediaType* pmt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_Stream);
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
    return S_OK;
  }
  // IPin and IAsyncReader share these two; an output pin only gets the reader's meaning.
  STDMETHODIMP BeginFlush() override { return Flush(true); }
  STDMETHODIMP EndFlush() override { return Flush(false); }
  STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }

  STDMETHODIMP RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props,
                                IMemAllocator** actual) override;
  STDMETHODIMP Request(IMediaSample* sample, DWORD_PTR user) override;
  STDMETHODIMP WaitForNext(DWORD timeout, IMediaSample** sample, DWORD_PTR* user) override;
  STDMETHODIMP SyncReadAligned(IMediaSample* sample) override;
  STDMETHODIMP SyncRead(LONGLONG position, LONG length, BYTE* buffer) override;
  STDMETHODIMP Length(LONGLONG* total, LONGLONG* available) override;

 private:
  HRESULT ReadSample(IMediaSample* s);
  HRESULT Flush(bool begin) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      flushing_ = begin;
    }
    cv_.notify_all();
    return S_OK;
  }
  CDvdSource* source_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Done {
    IMediaSample* sample;
    DWORD_PTR user;
    HRESULT hr;
  };
  std::deque<Done> done_;
  bool flushing_ = false;
  LONG align_ = 1;
};

class CDvdSource : public CBaseFilter, public IFileSourceFilter, public IDvdSectorReader {
 public:
  CDvdSource(LPUNKNOWN outer, HRESULT* phr)
      : CBaseFilter("DVD Source", outer, &lock_, CLSID_DvdSource, phr), pin_(this, &lock_, phr) {}
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return new CDvdSource(outer, phr); }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    if (riid == IID_IDvdSectorReader) return GetInterface(static_cast<IDvdSectorReader*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return loaded_ ? 1 : 0; }
  CBasePin* GetPin(int n) override { return n == 0 && loaded_ ? &pin_ : nullptr; }

  STDMETHODIMP Load(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
    if (!name) return E_POINTER;
    CAutoLock l(&lock_);
    if (loaded_) return E_UNEXPECTED;
    HRESULT hr = stream_.Open(name);
    if (FAILED(hr)) return hr;
    name_ = name;
    loaded_ = true;
    IncrementPinVersion();
    return S_OK;
  }
  STDMETHODIMP GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE* pmt) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    if (!loaded_) return E_FAIL;
    if (pmt) {
      CMediaType mt;
      pin_.GetMediaType(0, &mt);
      CopyMediaType(pmt, &mt);
    }
    return AMGetWideString(name_.c_str(), name);
  }

  // IDvdSectorReader
  STDMETHODIMP AddRange(LONG first, LONG last) override {
    return loaded_ ? stream_.AddRange(first, last) : E_UNEXPECTED;
  }
  STDMETHODIMP ClearRanges() override {
    stream_.ClearRanges();
    return S_OK;
  }
  STDMETHODIMP GetLength(LONGLONG* length) override {
    if (!length) return E_POINTER;
    *length = stream_.Length();
    return S_OK;
  }
  STDMETHODIMP SetPosition(LONG low, LONG high) override {
    const LONGLONG pos = static_cast<LONGLONG>(static_cast<ULONGLONG>(static_cast<ULONG>(high)) << 32 |
                                               static_cast<ULONG>(low));
    if (pos < 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> lk(position_mu_);
    position_ = pos;
    return S_OK;
  }
  STDMETHODIMP Read(BYTE* buffer, LONG count) override {
    if (!buffer) return E_POINTER;
    if (count < 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> lk(position_mu_);
    LONG got = 0;
    HRESULT hr = stream_.ReadAt(position_, count, buffer, &got);
    if (FAILED(hr)) return hr;
    position_ += got;
    std::memset(buffer + got, 0, static_cast<size_t>(count - got));
    return hr;
  }

  const CSectorStream& stream() const { return stream_; }

 private:
  CCritSec lock_;
  CDvdOutputPin pin_;
  CSectorStream stream_;
  std::u16string name_;
  bool loaded_ = false;
  std::mutex position_mu_;
  LONGLONG position_ = 0;
};

CDvdOutputPin::CDvdOutputPin(CDvdSource* filter, CCritSec* lock, HRESULT* phr)
    : CBasePin("DVD source output", filter, lock, phr, u"Output", PINDIR_OUTPUT), source_(filter) {}

STDMETHODIMP CDvdOutputPin::RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props,
                                             IMemAllocator** actual) {
  if (!props || !actual) return E_POINTER;
  *actual = nullptr;
  ALLOCATOR_PROPERTIES req = *props, got{};
  if (req.cbAlign <= 0) req.cbAlign = 1;
  if (req.cBuffers <= 0) req.cBuffers = 1;
  if (preferred && SUCCEEDED(preferred->SetProperties(&req, &got)) && got.cbAlign >= 1) {
    align_ = got.cbAlign;
    *actual = preferred;
    preferred->AddRef();
    return S_OK;
  }
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator("DVD source allocator", nullptr, &hr);
  a->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = a->SetProperties(&req, &got);
  if (FAILED(hr)) {
    a->NonDelegatingRelease();
    return hr;
  }
  align_ = got.cbAlign;
  *actual = a;
  return S_OK;
}

HRESULT CDvdOutputPin::ReadSample(IMediaSample* s) {
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT hr = s->GetTime(&start, &stop);
  if (FAILED(hr)) return hr;
  const LONGLONG len = std::min<LONGLONG>((stop - start) / UNITS, s->GetSize());
  if (len < 0) return E_INVALIDARG;
  BYTE* p = nullptr;
  if (const HRESULT got = s->GetPointer(&p); FAILED(got)) return got;
  LONG got = 0;
  hr = source_->stream().ReadAt(start / UNITS, static_cast<LONG>(len), p, &got);
  if (FAILED(hr)) return hr;
  const HRESULT set = s->SetActualDataLength(got);
  return FAILED(set) ? set : hr;
}

STDMETHODIMP CDvdOutputPin::Request(IMediaSample* sample, DWORD_PTR user) {
  if (!sample) return E_POINTER;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (flushing_) return VFW_E_WRONG_STATE;
  }
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) return VFW_E_SAMPLE_TIME_NOT_SET;
  if ((start / UNITS) % align_ != 0) return VFW_E_BADALIGN;
  if (start / UNITS > source_->stream().Length()) return HRESULT_FROM_WIN32(38u /* ERROR_HANDLE_EOF */);
  sample->AddRef();
  HRESULT hr = ReadSample(sample);
  {
    std::lock_guard<std::mutex> lk(mu_);
    done_.push_back(Done{sample, user, hr});
  }
  cv_.notify_all();
  return S_OK;
}

STDMETHODIMP CDvdOutputPin::WaitForNext(DWORD timeout, IMediaSample** sample, DWORD_PTR* user) {
  if (!sample || !user) return E_POINTER;
  *sample = nullptr;
  std::unique_lock<std::mutex> lk(mu_);
  auto ready = [this] { return !done_.empty() || flushing_; };
  if (timeout == INFINITE)
    cv_.wait(lk, ready);
  else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout), ready))
    return VFW_E_TIMEOUT;
  if (done_.empty()) return VFW_E_WRONG_STATE;
  Done d = done_.front();
  done_.pop_front();
  *sample = d.sample;
  *user = d.user;
  return flushing_ ? VFW_E_WRONG_STATE : d.hr;
}

STDMETHODIMP CDvdOutputPin::SyncReadAligned(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) return VFW_E_SAMPLE_TIME_NOT_SET;
  if ((start / UNITS) % align_ != 0) return VFW_E_BADALIGN;
  return ReadSample(sample);
}

STDMETHODIMP CDvdOutputPin::SyncRead(LONGLONG position, LONG length, BYTE* buffer) {
  if (!buffer) return E_POINTER;
  LONG got = 0;
  return source_->stream().ReadAt(position, length, buffer, &got);
}

STDMETHODIMP CDvdOutputPin::Length(LONGLONG* total, LONGLONG* available) {
  if (!total || !available) return E_POINTER;
  *total = *available = source_->stream().Length();
  return S_OK;
}

const AMOVIESETUP_MEDIATYPE kStream = {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"Output"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kStream}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_DvdSource, u"DVD Source", MERIT_DO_NOT_USE, 1, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"DVD Source", &CLSID_DvdSource, CDvdSource::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
