// The DVD source: a title set's VOB files as one sequence of sectors, read through the runs of
// sectors a title is made of, as one byte stream on the pin "Output".
#include <dvd_source/dvd_source.h>

#include <dshow/asyncpin.h>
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

// Being a LONGLONG, it makes first * kSector a 64-bit product; in signed 32-bit arithmetic sector
// 1,048,576 would already overflow.
constexpr LONGLONG kSector = 2048;

// The files and the runs. Reads use pread, so the pin's reads and the reader interface's may
// come from different threads.
class CSectorStream {
 public:
  ~CSectorStream() { Close(); }

  // Numbers are tried in order, and the first one that does not open as a regular file ends the
  // set, so a gap does too: of files 1, 2, 3 and 5 the first three are taken. It fails only when
  // not even the first opens. Close and the filling of files_ run without mu_, so no read or range
  // call may run beside it.
  HRESULT Open(const std::u16string& name) {
    Close();
    std::string path = win32::native_path(name);
    const size_t slash = path.rfind('/');
    // Only a '?' in the last part of the path counts; the search starts at the last slash.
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
      // A file starts where the ones before it end, so files_ is sorted and without gaps, which
      // ReadSequence relies on. Files of 10, 5 and 7 sectors start at bytes 0, 20480 and 30720.
      files_.push_back({fd, total_, static_cast<LONGLONG>(st.st_size)});
      total_ += st.st_size;
      // Without a mark the path never changes, and the same file would be opened nine times.
      if (mark == std::string::npos) break;
    }
    return files_.empty() ? HRESULT_FROM_WIN32(2u /* ERROR_FILE_NOT_FOUND */) : S_OK;
  }

  HRESULT AddRange(LONG first, LONG last) {
    std::lock_guard<std::mutex> lk(mu_);
    // A run past the end of the files would leave the title short without a word.
    if (first < 0 || last < first || (LONGLONG{last} + 1) * kSector > total_) return E_INVALIDARG;
    const LONGLONG size = (LONGLONG{last} - first + 1) * kSector;
    // The run starts in the stream where the earlier runs end, so runs_ stays sorted by at, as the
    // binary search in ReadAt needs, whatever the order of the sectors. Sectors 8 to 11 and then
    // sector 2 give runs at 0 and 8192.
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
    // No runs means the whole file sequence, so ClearRanges brings back all files and not an empty
    // stream.
    return runs_.empty() ? total_ : length_;
  }

  // S_OK when len bytes were read, S_FALSE when the stream ends first (*got says how many).
  HRESULT ReadAt(LONGLONG pos, LONG len, BYTE* buf, LONG* got) const {
    // Held for the whole read, so the ranges cannot change between two parts of one block.
    std::lock_guard<std::mutex> lk(mu_);
    *got = 0;
    if (pos < 0 || len < 0) return E_INVALIDARG;
    // A pass reads from one run at most; a block that straddles runs takes one pass for each.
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
        // With runs of sectors 8 to 11 and sector 2, pos 8292 falls in the second run (at 8192,
        // begin 4096): source is 4196 and 1948 bytes are left.
        source = run->begin + (pos - run->at);
        left = run->at + run->size - pos;
      }
      // Runs follow each other without gaps, so nothing left here means the end of the stream.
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
  // The descriptor belongs to the stream from Open until Close; start is the file's byte offset in
  // the sequence.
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
      // Skips files that end at or before the block, empty ones included.
      if (at >= f.start + f.size) continue;
      const size_t n = static_cast<size_t>(std::min<LONGLONG>(len, f.start + f.size - at));
      size_t done = 0;
      // pread may give fewer bytes than asked for without an error, so it is called until the part
      // is full.
      while (done < n) {
        const ssize_t r = pread(f.fd, buf + done, n - done, at - f.start + static_cast<LONGLONG>(done));
        // A file that shrank or fails to read is a failed read, never a short one.
        if (r <= 0) return HRESULT_FROM_WIN32(30u /* ERROR_READ_FAULT */);
        done += static_cast<size_t>(r);
      }
      buf += n;
      // Now at is the start of the next file, so the loop carries on there at file offset 0.
      at += static_cast<LONGLONG>(n);
      len -= static_cast<LONG>(n);
    }
    return len == 0 ? S_OK : HRESULT_FROM_WIN32(30u);
  }

  // The runs go too, since their offsets only mean something for the files they were checked
  // against.
  void Close() {
    for (File& f : files_) close(f.fd);
    files_.clear();
    runs_.clear();
    total_ = length_ = 0;
  }

  // Guards the runs and their length; mutable so that the const Length and ReadAt can lock it.
  mutable std::mutex mu_;
  std::vector<File> files_;
  std::vector<Run> runs_;
  LONGLONG total_ = 0;
  LONGLONG length_ = 0;
};

class CDvdSource;

// The pin keeps no position or data of its own: reads and length go to the filter's stream, so
// ranges set through IDvdSectorReader show up here at once.
class CDvdOutputPin : public CAsyncReaderPin {
 public:
  CDvdOutputPin(CDvdSource* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override {
    if (pmt->majortype != MEDIATYPE_Stream) return S_FALSE;
    // GUID_NULL lets a peer connect that leaves the subtype open.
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

 protected:
  HRESULT ReadAt(LONGLONG position, LONG length, BYTE* buffer, LONG* got) override;
  void StreamLength(LONGLONG* total, LONGLONG* available) override;

 private:
  CDvdSource* source_;
};

// The filter owns the one CSectorStream that both the pin and IDvdSectorReader read. Only Read
// uses position_; the pin is given its offset with each call.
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
  // The pin object exists from the start but is shown only once Load has succeeded.
  int GetPinCount() override { return loaded_ ? 1 : 0; }
  CBasePin* GetPin(int n) override { return n == 0 && loaded_ ? &pin_ : nullptr; }

  STDMETHODIMP Load(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
    if (!name) return E_POINTER;
    CAutoLock l(&lock_);
    // A filter takes one file set for its lifetime; after a failed Load it can be tried again.
    if (loaded_) return E_UNEXPECTED;
    HRESULT hr = stream_.Open(name);
    if (FAILED(hr)) return hr;
    name_ = name;
    loaded_ = true;
    // The pin count went from 0 to 1, so enumerators made earlier have to notice that they are out
    // of date.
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
    // Both halves go through ULONG so that a negative low is not sign-extended: low -1 with high 0
    // is 4294967295.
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
    // Held across the read, so that two callers get successive pieces and not the same one. It is
    // taken before the stream's own mutex; keep that order.
    std::lock_guard<std::mutex> lk(position_mu_);
    LONG got = 0;
    HRESULT hr = stream_.ReadAt(position_, count, buffer, &got);
    if (FAILED(hr)) return hr;
    position_ += got;
    // For three sectors asked for at the last one, got is 2048 and the other 4096 bytes are
    // zeroed.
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
    : CAsyncReaderPin("DVD source output", filter, lock, phr, "DVD source allocator"), source_(filter) {}

HRESULT CDvdOutputPin::ReadAt(LONGLONG position, LONG length, BYTE* buffer, LONG* got) {
  return source_->stream().ReadAt(position, length, buffer, got);
}

void CDvdOutputPin::StreamLength(LONGLONG* total, LONGLONG* available) {
  *total = *available = source_->stream().Length();
}

const AMOVIESETUP_MEDIATYPE kStream = {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"Output"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kStream}};
// This merit keeps the graph builder from choosing the filter by itself; it has to be created by
// its CLSID.
const AMOVIESETUP_FILTER kSetup = {&CLSID_DvdSource, u"DVD Source", MERIT_DO_NOT_USE, 1, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"DVD Source", &CLSID_DvdSource, CDvdSource::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
