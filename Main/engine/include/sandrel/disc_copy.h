// The 1:1 copy of a video DVD into the video DVD target: a worker copies every file of the source
// disc (the ".vob" files through the DVD source filter) into a folder of its own below the
// target's work folder, writing only its copy record, which the dialog's timer reads.
#pragma once

#include <com/unknown.h>
#include <sandrel/cstring.h>
#include <sandrel/disc_engines.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace sandrel {

struct CopyJob {
  char16_t source_root[260];    // "E:\"
  char16_t target_folder[260];  // the copy's folder
  std::atomic<uint64_t> total_bytes;
  std::atomic<uint64_t> copied_bytes;
  std::atomic<HRESULT> result;
  std::atomic<uint8_t> cancel;
  std::atomic<uint8_t> done;
};
static_assert(sizeof(CopyJob) == 1064, "the copy record keeps its size");

// Fills the record for a copy from the source root into the target folder, counters cleared.
void InitCopyJob(CopyJob* job, const CString& source_root, const CString& target_folder);
// The worker: the total, then the copy; S_OK, S_FALSE when cancelled, or a failure. Sets done last.
void CopyThreadProc(CopyJob* job);
// Total size of the files under a folder.
uint64_t GetTreeSize(const CString& folder);
// Copies a folder's files and subfolders (made where missing). A file that cannot be read or
// written whole, or a cancelled copy, leaves no partial file behind.
HRESULT CopyTree(CopyJob* job, const CString& source, const CString& target);
HRESULT CopyDiscFile(CopyJob* job, const CString& source, const CString& target);

// Before the copy is burned: the target drive's tray opened (through the drive map), then `ask`
// (message 286, true for OK) until the drive holds a disc the engine finds empty. False when the
// user cancels: nothing is burned.
bool WaitForBlankDisc(const CString& drive, IDvdEngine* engine, const std::function<bool()>& ask);

// Makes the DVD source's reader of a ".vob" file (tests put a reader of their own in its place).
using VobReaderFactory = std::function<HRESULT(const CString& path, IUnknown** reader)>;
void SetVobReaderFactory(VobReaderFactory factory);

}  // namespace sandrel
