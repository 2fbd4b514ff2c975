// The audio CD source: the drive class that reads a disc's table of contents through the drive's
// raw handle, and the source device whose tasks read tracks through the outside "CDDA Source".
#pragma once

#include <sandrel/device.h>

#include <cstdint>
#include <vector>

namespace sandrel {

// One track: logical block address of its first sector and its length in sectors (1/75 s each);
// data tracks are listed too, marked.
struct CCDTrack {
  int32_t start = 0;
  int32_t length = 0;
  bool data = false;
};

class CCDDrive {
 public:
  CCDDrive() = default;
  ~CCDDrive() { Close(); }
  CCDDrive(const CCDDrive&) = delete;
  CCDDrive& operator=(const CCDDrive&) = delete;

  // Closes what is open, opens the drive (letter, such as 'D'), locks its tray and reads the
  // table of contents; true when at least one track was read.
  bool Open(char16_t letter);
  // Allows media removal again; false without a handle or when the drive refuses.
  bool Unlock();
  // Unlocks, empties the tracks and closes the handle.
  void Close();
  const std::vector<CCDTrack>& GetTracks() const { return tracks_; }

  // The tracks of an IOCTL_CDROM_READ_TOC buffer of `size` bytes (at most the 804 of a table):
  // the last - first + 1 entries from entry 0, each ending where the next entry starts (the
  // lead-out after the last). Counts that do not fit the buffer or the 99 tracks of a disc give
  // no tracks; a track that does not end after its start ends the list.
  static std::vector<CCDTrack> ParseToc(const BYTE* toc, size_t size);

 private:
  HANDLE handle_ = nullptr;
  std::vector<CCDTrack> tracks_;
};

// The items of the audio CD page: the marked tracks (what the window answers once it exists).
class CTrackListPage : public CDevicePage {
 public:
  void GetCheckedItems(std::vector<int>& items, bool ask) override;
  void SetMarkedItems(std::vector<int> items) { marked_ = std::move(items); }

 private:
  std::vector<int> marked_;
};

class CAudioCDSrcDev : public CSourceDevice {
 public:
  static const GUID kId;

  explicit CAudioCDSrcDev(CKestrinDoc* doc);

  void EnumerateDrives();
  // "D:" of the selected drive entry, or an empty string.
  CString GetSelectedDrive() const;
  // Rebuilds the track texts from the selected drive's disc; false when the drive cannot be
  // opened or has no track (the texts stay empty).
  bool ReadTracks();
  const std::vector<CString>& GetDrives() const { return drives_; }
  const std::vector<CString>& GetTrackTexts() const { return track_texts_; }
  int GetSelectedIndex() const { return selected_; }
  void SetSelectedIndex(int index) { selected_ = index; }
  CTrackListPage* GetTrackPage() const { return static_cast<CTrackListPage*>(page_); }

  HRESULT BuildAudioGraph(CTargetDevice* target, CTranscodeTask* task) override;
  double GetSelectedDuration() override;
  bool CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                   const std::vector<CString>* files) override;

 private:
  CCDDrive drive_;
  std::vector<CString> track_texts_;
  std::vector<CString> drives_;
  int selected_ = 0;
};

}  // namespace sandrel
