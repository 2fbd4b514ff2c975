#include <sandrel/disc_copy.h>

#include <com/factory.h>
#include <dshow/comptr.h>
#include <win32/drives.h>
#include <win32/file.h>
#include <win32/path.h>
#include <win32/strings.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "outside_ids.h"

namespace sandrel {

namespace {

constexpr size_t kChunk = 1048576;

VobReaderFactory& Factory() {
  static VobReaderFactory factory;
  return factory;
}

HRESULT CreateVobReader(const CString& path, IUnknown** reader) {
  if (Factory()) return Factory()(path, reader);
  ComPtr<IBaseFilter> filter;
  HRESULT hr = CoCreateInstance(CLSID_DvdSource, nullptr, CLSCTX_ALL, IID_IBaseFilter, filter.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IFileSourceFilter> load;
  if (FAILED(filter.As(IID_IFileSourceFilter, &load)) || !load) return E_FAIL;
  hr = load->Load(path.c_str(), nullptr);
  if (FAILED(hr)) return hr;
  *reader = filter.get();
  (*reader)->AddRef();
  return S_OK;
}

bool EndsWithVob(const CString& path) {
  if (path.size() < 4) return false;
  CString tail = path.substr(path.size() - 4);
  for (char16_t& c : tail)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return tail == u".vob";
}

bool FullWrite(int fd, const BYTE* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::vector<std::pair<std::string, bool>> Entries(const std::string& folder) {
  std::vector<std::pair<std::string, bool>> out;
  DIR* d = opendir(folder.c_str());
  if (!d) return out;
  while (dirent* ent = readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (stat((folder + "/" + name).c_str(), &st) != 0) continue;
    out.emplace_back(name, S_ISDIR(st.st_mode));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

CString Join(const CString& folder, const std::string& name) {
  CString out = folder;
  if (!out.empty() && out.back() != u'\\' && out.back() != u'/') out += u'\\';
  return out + win32::utf8_to_utf16(name);
}

}  // namespace

void SetVobReaderFactory(VobReaderFactory factory) { Factory() = std::move(factory); }

void InitCopyJob(CopyJob* job, const CString& source_root, const CString& target_folder) {
  std::memset(job->source_root, 0, sizeof job->source_root);
  std::memset(job->target_folder, 0, sizeof job->target_folder);
  std::copy_n(source_root.begin(), std::min<size_t>(source_root.size(), 259), job->source_root);
  std::copy_n(target_folder.begin(), std::min<size_t>(target_folder.size(), 259), job->target_folder);
  job->total_bytes = 0;
  job->copied_bytes = 0;
  job->result = S_OK;
  job->cancel = 0;
  job->done = 0;
}

uint64_t GetTreeSize(const CString& folder) {
  uint64_t total = 0;
  const std::string native = win32::native_path(folder);
  for (const auto& [name, is_dir] : Entries(native)) {
    if (is_dir) {
      total += GetTreeSize(Join(folder, name));
      continue;
    }
    struct stat st {};
    if (stat((native + "/" + name).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

HRESULT CopyTree(CopyJob* job, const CString& source, const CString& target) {
  // A fresh work folder has none of the disc's folders yet.
  mkdir(win32::native_path(target).c_str(), 0755);
  for (const auto& [name, is_dir] : Entries(win32::native_path(source))) {
    if (job->cancel) return S_FALSE;
    const HRESULT hr = is_dir ? CopyTree(job, Join(source, name), Join(target, name))
                              : CopyDiscFile(job, Join(source, name), Join(target, name));
    if (hr != S_OK) return hr;
  }
  return job->cancel ? S_FALSE : S_OK;
}

HRESULT CopyDiscFile(CopyJob* job, const CString& source, const CString& target) {
  std::vector<BYTE> buffer(kChunk);
  const std::string out_path = win32::native_path(target);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return E_FAIL;
  ComPtr<IUnknown> filter;
  ComPtr<IDvdSectorReader> reader;
  int in = -1;
  uint64_t length = 0;
  HRESULT hr = S_OK;
  if (EndsWithVob(source)) {
    hr = CreateVobReader(source, filter.put());
    if (SUCCEEDED(hr) && (FAILED(filter->QueryInterface(IID_IDvdSectorReader, reader.put_void())) || !reader))
      hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = reader->SetPosition(0, 0);
    LONGLONG size = 0;
    if (SUCCEEDED(hr)) hr = reader->GetLength(&size);
    length = static_cast<uint64_t>(std::max<LONGLONG>(size, 0));
  } else {
    in = open(win32::native_path(source).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0) hr = E_FAIL;
    length = static_cast<uint64_t>(st.st_size);
  }
  uint64_t copied = 0;
  while (SUCCEEDED(hr) && !job->cancel && copied < length) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - copied, kChunk));
    // A short read would leave a hole of stale bytes in the copy: it fails the copy.
    if (reader) {
      if (reader->Read(buffer.data(), static_cast<LONG>(chunk)) != S_OK) hr = E_FAIL;
    } else if (pread(in, buffer.data(), chunk, static_cast<off_t>(copied)) != static_cast<ssize_t>(chunk)) {
      hr = E_FAIL;
    }
    if (SUCCEEDED(hr) && !FullWrite(out, buffer.data(), chunk)) hr = E_FAIL;
    if (FAILED(hr)) break;
    copied += chunk;
    job->copied_bytes += chunk;
  }
  if (in >= 0) close(in);
  if (close(out) != 0 && SUCCEEDED(hr)) hr = E_FAIL;
  if (FAILED(hr) || job->cancel) {
    unlink(out_path.c_str());
    return FAILED(hr) ? hr : S_FALSE;
  }
  return S_OK;
}

void CopyThreadProc(CopyJob* job) {
  if (const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(com)) {
    job->result = com;
    job->done = 1;
    return;
  }
  const CString root(job->source_root);
  job->total_bytes = GetTreeSize(root);
  const CString target(job->target_folder);
  if (job->total_bytes != 0) {
    // A disc without AUDIO_TS still burns as a video DVD, which has both folders.
    for (const char16_t* sub : {u"", u"/VIDEO_TS", u"/AUDIO_TS"})
      mkdir(win32::native_path(target + sub).c_str(), 0755);
  }
  job->result = job->total_bytes == 0 ? E_FAIL : CopyTree(job, root, target);
  CoUninitialize();
  job->done = 1;
}

bool WaitForBlankDisc(const CString& drive, IDvdEngine* engine, const std::function<bool()>& ask) {
  const CString device = CString(u"\\\\.\\") + drive.substr(0, 2);
  HANDLE h = CreateFileW(device.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) h = nullptr;
  DWORD returned = 0;
  if (h) DeviceIoControl(h, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &returned, nullptr);
  bool blank = false;
  while (!blank && ask()) {
    if (!h || !DeviceIoControl(h, IOCTL_STORAGE_CHECK_VERIFY2, nullptr, 0, nullptr, 0, &returned, nullptr))
      continue;
    VARIANT_BOOL used = VARIANT_FALSE;
    BSTR name = SysAllocString(drive.substr(0, 2).c_str());
    if (engine) engine->IsDiscUsed(name, &used);
    SysFreeString(name);
    blank = used == VARIANT_FALSE;
  }
  if (h) CloseHandle(h);
  return blank;
}

}  // namespace sandrel
