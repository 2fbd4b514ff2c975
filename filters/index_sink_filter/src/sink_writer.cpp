// The sink's writer: media and index files, the four write modes, splits by size and time, the
// switch to a new File Name while running, the file limit and the statistics. Every failure to open
// or write is returned; nothing is counted that was not written.
#include <win32/file.h>
#include <win32/path.h>
#include <win32/strings.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "sink_filter.h"

using namespace index_sink_filter;

namespace {

std::string Utf8(const std::u16string& s) { return win32::utf16_to_utf8(s); }

size_t ExtensionDotOf(const std::u16string& name) {
  const size_t dot = name.find_last_of(u'.');
  const size_t sep = name.find_last_of(u"\\/");
  if (dot == std::u16string::npos || dot == 0) return std::u16string::npos;
  if (sep != std::u16string::npos && dot < sep) return std::u16string::npos;
  return dot;
}

std::string DirectoryOf(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  return sep == 0 ? std::string("/") : path.substr(0, sep);
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

bool WriteAll(HANDLE h, const uint8_t* p, uint64_t n) {
  while (n > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(n, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr) || written != chunk) return false;
    p += written;
    n -= written;
  }
  return true;
}

}  // namespace

void CSink::ResetOutputState() {
  pin_->ParseBuffer().Clear();
  pin_->MediaBuffer().Clear();
  index_file_name_.clear();
  split_base_name_.clear();
  pin_->ParsePosition() = 0;
  files_opened_ = 0;
  split_number_ = 0;
  switch_pending_ = false;
}

std::u16string CSink::MakeSplitFileName(int number) {
  const std::u16string name = FileName();
  const size_t dot = ExtensionDotOf(name);
  const std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot);
  if (number <= 0) split_base_name_ = dot == std::u16string::npos ? name : name.substr(0, dot);
  if (number < 0) return name;
  char digits[16];
  snprintf(digits, sizeof digits, "%06d", number);
  return split_base_name_ + win32::to_utf16(digits) + ext;
}

// A split that meets a pending rename opens the new name itself; numbered files follow it from 0.
std::u16string CSink::NextSplitFileName() {
  if (switch_pending_) {
    switch_pending_ = false;
    split_number_ = 0;
    return MakeSplitFileName(-1);
  }
  const int number = split_number_ < 0 ? 0 : split_number_;
  split_number_ = number + 1;
  return MakeSplitFileName(number);
}

HRESULT CSink::OpenOutputFiles(const char16_t* name_in) {
  last_open_error_ = 0;
  if (media_file_ != INVALID_HANDLE_VALUE) return S_OK;
  const std::u16string name = name_in ? std::u16string(name_in) : FileName();
  {
    std::string ansi = Utf8(name).substr(0, MAX_PATH);
    const size_t dot = ExtensionDotOf(win32::to_utf16(ansi.c_str()));
    std::string base = ansi;
    if (dot != std::u16string::npos) base = Utf8(win32::to_utf16(ansi.c_str()).substr(0, dot));
    std::string ext = Utf8(params_.indexExtension ? params_.indexExtension : u"").substr(0, 127);
    index_file_name_ = base + "." + ext;
  }
  if (params_.writeMode != SinkToNull) {
    if (name.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    DWORD spc = 0, bps = 0, nfc = 0, tnc = 0;
    sector_size_ =
        GetDiskFreeSpaceA(DirectoryOf(Utf8(name)).c_str(), &spc, &bps, &nfc, &tnc) && bps ? bps : 4096;
    DWORD disposition = CREATE_ALWAYS;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (params_.writeMode == AppendFile) disposition = OPEN_ALWAYS;
    if (params_.writeMode == OverwriteNoBuffering) flags |= FILE_FLAG_NO_BUFFERING;
    media_file_ =
        CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
    if (media_file_ == INVALID_HANDLE_VALUE) {
      last_open_error_ = GetLastError();
      return HRESULT_FROM_WIN32(last_open_error_ ? last_open_error_ : ERROR_CANTOPEN);
    }
    LARGE_INTEGER zero{};
    SetFilePointerEx(media_file_, zero, nullptr, FILE_END);
  }
  if (params_.indexFileMode == DontCreate) return S_OK;
  if (params_.indexFileMode == Create) {
    // Written under a temporary name: a reader never finds an index that is not finished, nor
    // one of a run that made none.
    const std::string native = win32::native_path(index_file_name_);
    const std::string& open_name =
        index_pending_.make(native, true, 0666 & ~CurrentUmask(), false) ? index_pending_.temp() : native;
    index_file_ = CreateFileA(open_name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (index_file_ == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (media_file_ != INVALID_HANDLE_VALUE) CloseHandle(media_file_);
      media_file_ = INVALID_HANDLE_VALUE;
      return HRESULT_FROM_WIN32(err ? err : ERROR_CANTOPEN);
    }
    LARGE_INTEGER zero{};
    SetFilePointerEx(index_file_, zero, nullptr, FILE_END);
  }
  pin_->SetIndexFileOnNotifiers(index_file_);
  return S_OK;
}

HRESULT CSink::CloseOutputFiles(bool final_close) {
  HRESULT index_hr = S_OK;
  if (index_file_ != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size{};
    const bool sized = GetFileSizeEx(index_file_, &size);
    CloseHandle(index_file_);
    // Only the header: no picture was indexed, and an index of none would read as a valid empty
    // one, so there is no index file at all.
    constexpr LONGLONG kHeader = sizeof(index_sink::IndexNameBlock) + sizeof(index_sink::IndexInfoBlock);
    if (!sized || size.QuadPart <= kHeader)
      index_pending_.discard();
    else if (!index_pending_.commit())
      index_hr = HRESULT_FROM_WIN32(ERROR_CANTWRITE);
  }
  index_file_ = INVALID_HANDLE_VALUE;
  pin_->SetIndexFileOnNotifiers(INVALID_HANDLE_VALUE);
  if (media_file_ == INVALID_HANDLE_VALUE) {
    if (final_close) pin_->MediaBuffer().Clear();
    return S_OK;
  }
  CloseHandle(media_file_);
  media_file_ = INVALID_HANDLE_VALUE;
  HRESULT hr = S_OK;
  SinkByteBuffer& held = pin_->MediaBuffer();
  // Unbuffered mode: what is held after the last whole sector goes through a buffered handle when
  // the run ends. At a split it stays held: those bytes belong to the next file.
  if (final_close && params_.writeMode == OverwriteNoBuffering && held.Used() && !limit_reached_) {
    HANDLE tail = CreateFileW(FileName().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (tail == INVALID_HANDLE_VALUE) {
      hr = HRESULT_FROM_WIN32(GetLastError());
    } else {
      LARGE_INTEGER zero{};
      SetFilePointerEx(tail, zero, nullptr, FILE_END);
      if (WriteAll(tail, held.Data(), held.Used()) && FlushFileBuffers(tail))
        AddBytes(held.Used());
      else
        hr = HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_WRITE_FAULT);
      CloseHandle(tail);
    }
  }
  if (final_close) held.Clear();
  return FAILED(hr) ? hr : index_hr;
}

HRESULT CSink::WriteIndexPrologue(const char16_t* name) {
  if (index_file_ == INVALID_HANDLE_VALUE) return S_OK;
  const std::u16string n = name && name[0] ? std::u16string(name) : FileName();
  index_sink::IndexNameBlock nb;
  index_sink::IndexInfoBlock info;
  index_sink::MakeIndexPrologue(Utf8(n), &nb, &info);
  if (!WriteAll(index_file_, reinterpret_cast<const uint8_t*>(&nb), sizeof nb) ||
      !WriteAll(index_file_, reinterpret_cast<const uint8_t*>(&info), sizeof info))
    return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_WRITE_FAULT);
  FlushFileBuffers(index_file_);
  return S_OK;
}

DWORD CSink::WriteMedia(const uint8_t* data, uint64_t length) {
  if (params_.writeMode == SinkToNull || length == 0) return 0;
  if (media_file_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  if (!WriteAll(media_file_, data, length)) return GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
  // Unbuffered writes reach the device as they are made; a file system that refused them gets its
  // writes flushed one by one instead.
  if (params_.writeMode == OverwriteNoBuffering && !win32::file_is_unbuffered(media_file_) &&
      !FlushFileBuffers(media_file_))
    return GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
  return 0;
}

void CSink::AddBytes(uint64_t n) {
  StatAdd(params_.fileBytes, n);
  StatAdd(params_.totalBytes, n);
}

// Closes the current files and continues in `name` (File Name follows the file being written).
HRESULT CSink::StartSplitFile(const std::u16string& name, int64_t time) {
  internal_rename_ = true;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(name.c_str());
  SetValue(&SINK_FileName, &v);
  VariantClear(&v);
  const HRESULT committed = CommitChanges(nullptr);
  internal_rename_ = false;
  if (FAILED(committed)) return committed;
  const HRESULT hr = OpenOutputFiles(FileName().c_str());
  if (FAILED(hr)) return hr;
  if (time != 0) file_start_time_ = time;
  return S_OK;
}

HRESULT CSink::WriteSample(const uint8_t* data, uint64_t length, int64_t time) {
  CommitChanges(nullptr);
  if (limit_reached_) return S_OK;
  Notifier& notifier = pin_->ActiveNotifier();
  CSequenceMPEG* builder = notifier.Builder();
  if (params_.indexFileMode == DontCreate && time - file_start_time_ > 0) {
    StatSet(params_.fileTime, static_cast<decltype(params_.fileTime)>(time - file_start_time_));
    if (time > params_.totalTime) StatSet(params_.totalTime, static_cast<decltype(params_.totalTime)>(time));
  }
  // Unbuffered files are split at whole sectors, so that every write stays aligned.
  uint64_t split_bytes = params_.cropSize * 1024;
  if (params_.writeMode == OverwriteNoBuffering && sector_size_)
    split_bytes = (split_bytes + sector_size_ - 1) / sector_size_ * sector_size_;
  const bool split =
      (params_.cropMode == CropBySize && params_.fileBytes + length > split_bytes) ||
      (params_.cropMode == CropByTime && time - file_start_time_ > int64_t(params_.cropSize) * 10000);
  const bool limited = params_.maxFiles != 0;
  if (split && params_.cropMode == CropBySize && files_opened_ == 0 && length > split_bytes &&
      params_.fileBytes < split_bytes) {
    // A block longer than the split size while the first file is open: the first file is filled up
    // to exactly the split size and the rest goes on in the numbered files.
    const uint64_t part = split_bytes - params_.fileBytes;
    if (DWORD err = WriteMedia(data, part)) return HRESULT_FROM_WIN32(err);
    AddBytes(part);
    notifier.UpdateIndexHeader(false);
    CommitChanges(nullptr);
    params_.fileBytes = 0;
    CloseOutputFiles(false);
    const std::u16string out = NextSplitFileName();
    if (limited && files_opened_ + 1 >= params_.maxFiles) {
      limit_reached_ = true;
      return S_OK;
    }
    HRESULT hr = StartSplitFile(out, time);
    if (FAILED(hr)) return hr;
    if (params_.indexFileMode == Create) {
      if (FAILED(hr = WriteIndexPrologue(out.c_str()))) return hr;
      if (builder) builder->WriteRecords(index_file_, true);
    }
    ++files_opened_;
    return WriteSample(data + part, length - part, 0);
  }
  if (split) {
    CommitChanges(nullptr);
    notifier.UpdateIndexHeader(false);
    CloseOutputFiles(false);
    params_.fileBytes = 0;
    params_.fileTime = 0;
    // Always the next name: the file being closed is never opened again.
    const std::u16string out = NextSplitFileName();
    if (limited && files_opened_ + 1 >= params_.maxFiles) {
      limit_reached_ = true;
      return S_OK;
    }
    HRESULT hr = StartSplitFile(out, time);
    if (FAILED(hr)) return hr;
    if (DWORD err = WriteMedia(data, length)) return HRESULT_FROM_WIN32(err);
    AddBytes(length);
    if (params_.indexFileMode == Create) {
      if (FAILED(hr = WriteIndexPrologue(out.c_str()))) return hr;
      if (builder) builder->WriteRecords(index_file_, true);
    }
    ++files_opened_;
    return S_OK;
  }
  if (switch_pending_) {
    switch_pending_ = false;
    CommitChanges(nullptr);
    notifier.UpdateIndexHeader(false);
    CloseOutputFiles(false);
    const std::u16string out = MakeSplitFileName(split_number_);
    if (limited && files_opened_ + 1 >= params_.maxFiles) {
      limit_reached_ = true;
      return S_OK;
    }
    HRESULT hr = OpenOutputFiles(out.c_str());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = WriteIndexPrologue(out.c_str()))) return hr;
    params_.fileTime = 0;
    params_.fileBytes = 0;
    if (time != 0) file_start_time_ = time;
    if (builder) builder->WriteRecords(index_file_, true);
    // Later splits number from the new name; none of them can be the file just opened.
    split_number_ = 0;
  } else if (builder && params_.indexFileMode != DontCreate) {
    builder->WriteRecords(nullptr, false);
  }
  if (DWORD err = WriteMedia(data, length)) return HRESULT_FROM_WIN32(err);
  AddBytes(length);
  return S_OK;
}
