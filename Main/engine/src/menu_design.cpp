/*
 * Builds menu design records from built-in presets, keeps them as template files in the user's
 * documents folder and applies them to a menu object. A record is filled by InitMenuTemplate or
 * LoadMenuTemplate, is written out by SaveMenuTemplate, and ApplyMenuDesign sends its picture,
 * colours and fonts to IMenuDesign. The record's bytes are the file format, so its layout and the
 * fixed text lengths of 32 and 260 tie these functions together.
 */
#include <sandrel/menu_design.h>

#include <win32/file.h>
#include <win32/known_folders.h>
#include <win32/path.h>
#include <win32/strings.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace sandrel {

namespace {

struct Preset {
  UINT name_id;
  const char16_t* face;
  uint32_t header_color;
  uint32_t title_color;
  const char16_t* picture;
  uint32_t background;
};

// The picture paths in the table start with this mark. InitMenuTemplate replaces its 14 characters
// with the preset folder, which is known only at run time.
constexpr char16_t kPlaceholder[] = u"\u00A7PRESETFOLDER\u00A7";

const Preset kPresets[kMenuPresetCount] = {
    {255, u"Arial", 0x0096F5EB, 0x00FFFFFF, u"\u00A7PRESETFOLDER\u00A7\\Blue Spark.jpg", 0x00803E00},
    {256, u"Arial", 0x0096F5EB, 0x00FFFFFF, u"\u00A7PRESETFOLDER\u00A7\\Violet Spark.jpg", 0x0080003E},
    {259, u"Arial", 0x0096F5EB, 0x00FFFFFF, u"\u00A7PRESETFOLDER\u00A7\\Green Spark.jpg", 0x00008000},
    {257, u"Arial", 0x00000080, 0x00F0FFFF, u"\u00A7PRESETFOLDER\u00A7\\Orange Spark.jpg", 0x00003EC0},
    {258, u"Times New Roman", 0x0096F5EB, 0x00FFFFFF, u"\u00A7PRESETFOLDER\u00A7\\Blue Waves.jpg",
     0x00C40000},
    {260, u"Times New Roman", 0x0096F5EB, 0x00FFFFFF, u"\u00A7PRESETFOLDER\u00A7\\Red Waves.jpg", 0x000000C4},
};

// Empty on failure, which the two folder functions below pass on instead of building a path that
// starts at the root.
CString FolderOf(int csidl) {
  WCHAR base[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, base)))
    return CString();
  return CString(base);
}

BSTR Bstr(const CString& text) { return SysAllocString(text.c_str()); }

// Any nonzero bold or italic value becomes VARIANT_TRUE (-1), the form COM expects. The name stays
// owned here and is freed after the call, whatever its result.
HRESULT SetFont(IMenuDesign* menu, bool header, const char16_t* face, int32_t bold, int32_t italic,
                int32_t size, uint32_t color) {
  BSTR name = Bstr(GetMenuText(face, 32));
  if (!name) return E_OUTOFMEMORY;
  const VARIANT_BOOL b = bold ? VARIANT_TRUE : VARIANT_FALSE, i = italic ? VARIANT_TRUE : VARIANT_FALSE;
  const HRESULT hr =
      header ? menu->SetHeaderFont(name, b, i, size, color) : menu->SetTitleFont(name, b, i, size, color);
  SysFreeString(name);
  return hr;
}

}  // namespace

UINT MenuPresetNameId(int index) {
  return index >= 0 && index < kMenuPresetCount ? kPresets[index].name_id : 0;
}

CString MenuPresetFolder() {
  const CString base = FolderOf(CSIDL_COMMON_APPDATA);
  return base.empty() ? base : base + u"/Ubrex Digital Media/Sandrel/Menu Design";
}

CString MenuTemplatesFolder() {
  const CString base = FolderOf(CSIDL_PERSONAL);
  return base.empty() ? base : base + u"/Menu Design Templates";
}

// Cuts the text to capacity - 1 characters so that the closing zero fits: a face name keeps at
// most 31 in its field of 32. The capacity must be at least 1, or the subtraction wraps round.
void SetMenuText(char16_t* field, size_t capacity, const CString& text) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::copy_n(text.begin(), n, field);
  field[n] = 0;
}

// Stops at the zero or at the capacity, so a field without a closing zero is still read within its
// bounds.
CString GetMenuText(const char16_t* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n]) ++n;
  return CString(field, n);
}

void InitMenuTemplate(MenuDesignTemplate* design, int preset) {
  // An index out of range takes the nearest row: -1 gives row 0.
  const Preset& p = kPresets[std::clamp(preset, 0, kMenuPresetCount - 1)];
  // Cleared first, so title_bold, both italic flags and the unused tails of the texts are zero;
  // SaveMenuTemplate writes those bytes out as they are.
  std::memset(design, 0, sizeof *design);
  SetMenuText(design->header_face, 32, p.face);
  design->header_size = 36;
  design->header_bold = 1;
  design->header_color = p.header_color;
  SetMenuText(design->title_face, 32, p.face);
  design->title_size = 36;
  design->title_color = p.title_color;
  CString picture = p.picture;
  const CString placeholder = kPlaceholder;
  picture.replace(0, placeholder.size(), MenuPresetFolder());
  // The platform's own separator, which every reader of the path takes.
  std::replace(picture.begin(), picture.end(), u'\\', u'/');
  SetMenuText(design->background_path, 260, picture);
  design->background_color = p.background;
}

// MenuTemplatePath puts the name into a path unchanged, so a separator in it would lead into
// another folder. Names are to be checked here first.
bool IsValidTemplateName(const CString& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == u'/' || c == u'\\' || c == u':' || c == u'*' || c == u'?' || c == u'"' ||
        c == u'<' || c == u'>' || c == u'|')
      return false;
  return true;
}

CString MenuTemplatePath(const CString& name) { return MenuTemplatesFolder() + u"/" + name + u".menu"; }

bool LoadMenuTemplate(const CString& path, MenuDesignTemplate* design) {
  const int fd = open(win32::native_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  MenuDesignTemplate read{};
  // A size other than the record's is refused, so changing the size of MenuDesignTemplate makes
  // templates saved before unreadable. Only the local copy is filled until all checks pass; a
  // failure leaves *design as it was.
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == sizeof read &&
                  ::read(fd, &read, sizeof read) == static_cast<ssize_t>(sizeof read);
  close(fd);
  if (!ok) return false;
  // A text without its zero would run into the next field.
  read.header_face[31] = 0;
  read.title_face[31] = 0;
  read.background_path[259] = 0;
  *design = read;
  return true;
}

bool SaveMenuTemplate(const CString& path, const MenuDesignTemplate& design) {
  SHCreateDirectoryExW(nullptr, MenuTemplatesFolder().c_str(), nullptr);
  const std::string native = win32::native_path(path);
  const int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, &design, sizeof design) == static_cast<ssize_t>(sizeof design);
  // close stands first so that it runs after a failed write too, and its own error counts, since
  // some file systems report a failed write only there. O_TRUNC has already removed the old
  // contents, so the incomplete file is deleted rather than left to be listed.
  if (close(fd) != 0 || !ok) {
    unlink(native.c_str());
    return false;
  }
  return true;
}

std::vector<CString> ListMenuTemplates() {
  std::vector<CString> names;
  DIR* d = opendir(win32::native_path(MenuTemplatesFolder()).c_str());
  if (!d) return names;
  while (dirent* ent = readdir(d)) {
    CString name = win32::utf8_to_utf16(ent->d_name);
    // The name shown is the file name with every ".menu" taken out.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, u".menu") != 0) continue;
    for (size_t at; (at = name.find(u".menu")) != CString::npos;) name.erase(at, 5);
    names.push_back(name);
  }
  closedir(d);
  return names;
}

// Stops at the first call that fails; what was set before it stays set on the menu.
HRESULT ApplyMenuDesign(IMenuDesign* menu, const MenuDesignTemplate& design) {
  if (!menu) return E_POINTER;
  BSTR picture = Bstr(GetMenuText(design.background_path, 260));
  if (!picture) return E_OUTOFMEMORY;
  HRESULT hr = menu->SetBackgroundPicture(picture);
  SysFreeString(picture);
  if (FAILED(hr)) return hr;
  hr = menu->SetBackgroundColor(design.background_color);
  if (FAILED(hr)) return hr;
  hr = SetFont(menu, true, design.header_face, design.header_bold, design.header_italic, design.header_size,
               design.header_color);
  if (FAILED(hr)) return hr;
  hr = SetFont(menu, false, design.title_face, design.title_bold, design.title_italic, design.title_size,
               design.title_color);
  // Other success codes, such as S_FALSE, become S_OK.
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace sandrel
