#include <sandrel/audio_cd_source.h>

#include <com/bstr.h>
#include <sandrel/disc_drives.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <win32/drives.h>
#include <win32/strings.h>

#include <cstdlib>

#include "outside_ids.h"

namespace sandrel {

namespace {
constexpr UINT kAudioCdBitmap = 352;
constexpr int kSectorsPerSecond = 75;

// The logical block address of a table entry's minutes, seconds and frames.
int32_t AddressOf(const BYTE* entry) {
  return (entry[5] * 60 + entry[6]) * kSectorsPerSecond + entry[7] - 150;
}
}  // namespace

// {F455A046-D0D1-4431-82C9-80C9F86ECDE3}
const GUID CAudioCDSrcDev::kId = {
    0xF455A046, 0xD0D1, 0x4431, {0x82, 0xC9, 0x80, 0xC9, 0xF8, 0x6E, 0xCD, 0xE3}};

// ---- drive ----

std::vector<CCDTrack> CCDDrive::ParseToc(const BYTE* toc, size_t size) {
  std::vector<CCDTrack> tracks;
  constexpr size_t kHeader = 4, kEntry = 8;
  if (!toc || size < kHeader) return tracks;
  if (size > sizeof(CDROM_TOC)) size = sizeof(CDROM_TOC);
  const int first = toc[2], last = toc[3];
  if (first < 1 || last < first || last > 99) return tracks;
  // The entries start with the first track, whatever its number, and the lead-out follows them.
  const size_t count = static_cast<size_t>(last - first + 1);
  if (kHeader + (count + 1) * kEntry > size) return tracks;
  for (size_t p = 0; p < count; ++p) {
    const int32_t start = AddressOf(toc + kHeader + p * kEntry);
    const int32_t end = AddressOf(toc + kHeader + (p + 1) * kEntry);
    if (start < 0 || end <= start) break;
    // Control bit 2 of byte 1 marks a data track.
    tracks.push_back({start, end - start, (toc[kHeader + p * kEntry + 1] & 0x04) != 0});
  }
  return tracks;
}

bool CCDDrive::Open(char16_t letter) {
  Close();
  const char16_t path[] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE || !h) return false;
  handle_ = h;
  PREVENT_MEDIA_REMOVAL prevent{1};
  DWORD returned = 0;
  if (!DeviceIoControl(handle_, IOCTL_STORAGE_MEDIA_REMOVAL, &prevent, sizeof prevent, nullptr, 0, &returned,
                       nullptr)) {
    Close();
    return false;
  }
  CDROM_TOC toc{};
  returned = 0;
  if (!DeviceIoControl(handle_, IOCTL_CDROM_READ_TOC, nullptr, 0, &toc, sizeof toc, &returned, nullptr)) {
    Close();
    return false;
  }
  // Only what the drive wrote counts.
  tracks_ = ParseToc(reinterpret_cast<const BYTE*>(&toc), returned ? returned : sizeof toc);
  return !tracks_.empty();
}

bool CCDDrive::Unlock() {
  if (!handle_) return false;
  PREVENT_MEDIA_REMOVAL prevent{0};
  DWORD returned = 0;
  return DeviceIoControl(handle_, IOCTL_STORAGE_MEDIA_REMOVAL, &prevent, sizeof prevent, nullptr, 0,
                         &returned, nullptr) != FALSE;
}

void CCDDrive::Close() {
  Unlock();
  tracks_.clear();
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
}

// ---- page model ----

void CTrackListPage::GetCheckedItems(std::vector<int>& items, bool ask) {
  if (window_) return window_->GetCheckedItems(items, ask);
  items.insert(items.end(), marked_.begin(), marked_.end());
}

// ---- device ----

CAudioCDSrcDev::CAudioCDSrcDev(CKestrinDoc* doc) : CSourceDevice(doc) {
  name_ = LoadString(IDS_AUDIO_CD);
  bitmap_id_ = kAudioCdBitmap;
  id_ = kId;
  page_ = new CTrackListPage();
  EnumerateDrives();
}

void CAudioCDSrcDev::EnumerateDrives() { EnumerateOpticalDrives(drives_); }

CString CAudioCDSrcDev::GetSelectedDrive() const { return DriveOfEntry(drives_, selected_); }

bool CAudioCDSrcDev::ReadTracks() {
  const CString drive = GetSelectedDrive();
  track_texts_.clear();
  if (drive.empty() || !drive_.Open(drive[0])) {
    drive_.Close();
    return false;
  }
  int i = 0;
  for (const CCDTrack& t : drive_.GetTracks()) {
    const int seconds = t.length / kSectorsPerSecond;
    track_texts_.push_back(
        Format(LoadString(IDS_CD_TRACK), {static_cast<long long>(++i), static_cast<long long>(seconds / 60),
                                          static_cast<long long>(seconds % 60)}));
  }
  // The tray is locked only while the table is read.
  drive_.Close();
  return true;
}

double CAudioCDSrcDev::GetSelectedDuration() {
  const CString drive = GetSelectedDrive();
  double total = 0;
  if (!drive.empty() && drive_.Open(drive[0]))
    for (const CCDTrack& t : drive_.GetTracks()) total += t.length / kSectorsPerSecond;
  drive_.Close();
  return total;
}

bool CAudioCDSrcDev::CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                                 const std::vector<CString>*) {
  std::vector<int> items;
  if (page_) page_->GetCheckedItems(items, true);
  const CString drive = GetSelectedDrive();
  for (int i : items) {
    const CString name = Format(LoadString(IDS_CD_TRACK_NAME), {static_cast<long long>(i + 1)});
    const CString location = Format(u"%s%d", {drive, static_cast<long long>(i)});
    tasks.push_back(new CTranscodeTask(this, target, name, location, true));
  }
  return true;
}

HRESULT CAudioCDSrcDev::BuildAudioGraph(CTargetDevice*, CTranscodeTask* task) {
  ComPtr<IPin> audio_in;
  IGraphBuilder* graph = task->GetGraph();
  if (FAILED(task->GetAudioInputPin(audio_in.put())) || !audio_in || !graph) return E_FAIL;
  ComPtr<IBaseFilter> source;
  HRESULT hr =
      CoCreateInstance(CLSID_CddaSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, source.put_void());
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(source.get(), u"CDDA Source");
  if (FAILED(hr)) return hr;
  ComPtr<ICddaSource> cdda;
  if (FAILED(source.As(IID_ICddaSource, &cdda)) || !cdda) return E_FAIL;
  const CString& location = task->GetSourceLocation();
  BSTR drive = SysAllocString(location.substr(0, 2).c_str());
  hr = cdda->SetDrive(drive);
  SysFreeString(drive);
  if (FAILED(hr)) return hr;
  const std::string index = win32::utf16_to_utf8(location.size() > 2 ? location.substr(2) : CString());
  hr = cdda->SetTrack(static_cast<short>(std::atoi(index.c_str())));
  if (FAILED(hr)) return hr;
  ComPtr<IPin> out;
  hr = FindPinByType(source.get(), PINDIR_OUTPUT, MEDIATYPE_Audio, 0, out.put());
  if (FAILED(hr)) return hr;
  ComPtr<IMediaSeeking> seeking;
  if (SUCCEEDED(out.As(IID_IMediaSeeking, &seeking)) && seeking) task->SetSeeking(seeking.get());
  return graph->Connect(out.get(), audio_in.get());
}

}  // namespace sandrel
