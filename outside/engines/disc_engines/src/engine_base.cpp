/*
 * Answers COM callers from the job's state, the burner list and the menu design, and gives the
 * engines small helpers for paths, files and tool output. The report and burner functions check
 * their out pointers, work in plain C++ values and convert those at the end. The menu setters only
 * store into menu_; drawing waits until RenderPreview asks the derived engine for its picture.
 * ParsePercent runs the other way: it feeds a line of tool output into the job that ReportProgress
 * reads.
 */
#include "engine_base.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <QBuffer>

#include <win32/path.h>

#include "burners.h"

namespace disc_engines {

HRESULT ReportProgress(CDiscJob& job, float* total, float* current, BSTR* status, VARIANT_BOOL* done) {
  if (!total || !current || !status || !done) return E_POINTER;
  std::u16string text;
  bool ended = true;
  job.GetProgress(total, current, &text, &ended);
  *status = com::bstr_from_u16(text);
  *done = ended ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT ReportResult(CDiscJob& job, VARIANT_BOOL* failed, BSTR* message) {
  if (!failed || !message) return E_POINTER;
  bool f = false;
  std::u16string text;
  job.GetResult(&f, &text);
  *failed = f ? VARIANT_TRUE : VARIANT_FALSE;
  *message = com::bstr_from_u16(text);
  return S_OK;
}

HRESULT CountBurners(BurnerUse use, SHORT* count) {
  if (!count) return E_POINTER;
  *count = static_cast<SHORT>(OfferedBurners(use).size());
  return S_OK;
}

HRESULT NameBurner(BurnerUse use, SHORT index, BSTR* name) {
  if (!name) return E_POINTER;
  // The list is asked for again here, so the index is checked against the present burners, not
  // those CountBurners counted earlier.
  const std::vector<Burner> burners = OfferedBurners(use);
  if (index < 0 || index >= static_cast<SHORT>(burners.size())) return E_INVALIDARG;
  *name = com::bstr_from_u16(burners[static_cast<size_t>(index)].name);
  return S_OK;
}

namespace {
// The size passes unchecked, because MakeFont clamps it to 8 to 144 when the menu is drawn.
MenuFont Font(BSTR face, VARIANT_BOOL bold, VARIANT_BOOL italic, LONG size, DWORD color) {
  return MenuFont{Text(face), bold != VARIANT_FALSE, italic != VARIANT_FALSE, static_cast<int>(size), color};
}
}  // namespace

CMenuDesignImpl::CMenuDesignImpl() {
  // COLORREF keeps red in the low byte: this is red 0x00, green 0x3E, blue 0x80, a dark blue.
  menu_.background = 0x00803E00;
  menu_.header = MenuFont{u"Arial", true, false, 36, 0x0096F5EB};
  menu_.title = MenuFont{u"Arial", false, false, 36, 0x00FFFFFF};
}

STDMETHODIMP CMenuDesignImpl::SetBackgroundPicture(BSTR path) {
  // Made native here because RenderMenu hands the path straight to QImage. A null path becomes
  // empty, which selects the solid colour.
  menu_.picture = ToU16(Native(path));
  return S_OK;
}

STDMETHODIMP CMenuDesignImpl::SetBackgroundColor(DWORD color) {
  menu_.background = color;
  return S_OK;
}

STDMETHODIMP CMenuDesignImpl::SetHeaderFont(BSTR face, VARIANT_BOOL bold, VARIANT_BOOL italic, LONG size,
                                            DWORD color) {
  menu_.header = Font(face, bold, italic, size, color);
  return S_OK;
}

STDMETHODIMP CMenuDesignImpl::SetTitleFont(BSTR face, VARIANT_BOOL bold, VARIANT_BOOL italic, LONG size,
                                           DWORD color) {
  menu_.title = Font(face, bold, italic, size, color);
  return S_OK;
}

STDMETHODIMP CMenuDesignImpl::RenderPreview(IStream* stream) {
  if (!stream) return E_POINTER;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // The PNG is built whole in memory first, so a failed encoding leaves the stream untouched.
  if (!RenderMenuPicture().save(&buffer, "PNG")) return E_FAIL;
  ULONG written = 0;
  const HRESULT hr = stream->Write(png.constData(), static_cast<ULONG>(png.size()), &written);
  if (FAILED(hr)) return hr;
  // A stream may report success after a short write, so the count is compared as well.
  return written == static_cast<ULONG>(png.size()) ? S_OK : STG_E_MEDIUMFULL;
}

std::string Native(BSTR text) {
  return text ? win32::native_path(std::u16string_view(text, SysStringLen(text))) : std::string();
}

std::u16string Text(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

std::string TitleName(const std::string& path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  // Only the last extension goes: "trip.part1.mpg" gives "trip.part1", while ".hidden" stays
  // whole.
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A missing file and an empty one both give 0.
uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void RemoveFiles(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> files;
  while (dirent* ent = readdir(d)) {
    struct stat st {};
    const std::string path = folder + "/" + ent->d_name;
    // lstat looks at a link itself, so a link to a folder is removed and its target is left alone.
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) files.push_back(path);
  }
  closedir(d);
  // Deleting waits until the listing is closed, so it can't disturb readdir.
  for (const std::string& f : files) unlink(f.c_str());
}

bool WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first so the file is closed even after a short write; it also reports errors in
  // flushing buffered data.
  return std::fclose(f) == 0 && ok;
}

// Walks back from "% done" over digits and dots: " 41.57% done" sets 0.4157. A line without a
// number there leaves the progress as it was.
void ParsePercent(CDiscJob& job, const std::string& line) {
  const size_t done = line.find("% done");
  if (done == std::string::npos) return;
  size_t start = done;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '.'))
    --start;
  if (start < done) job.SetCurrent(std::atof(line.substr(start, done - start).c_str()) / 100.0);
}

std::u16string DriveName(char letter) { return std::u16string(1, static_cast<char16_t>(letter)) + u":"; }

}  // namespace disc_engines
