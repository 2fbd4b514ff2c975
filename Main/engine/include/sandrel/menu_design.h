// The DVD menu design: the record the disc pages keep, the menu designer edits and template files
// hold byte for byte, the six factory presets, the template files and the hand-over to an
// engine's menu interface.
#pragma once

#include <sandrel/cstring.h>
#include <sandrel/disc_engines.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sandrel {

// 684 bytes, little-endian; a "*.menu" file is exactly this record. Characters after a text's
// terminating zero are carried along as they are.
struct MenuDesignTemplate {
  char16_t header_face[32];
  int32_t header_size;
  int32_t header_italic;
  int32_t header_bold;
  uint32_t header_color;  // COLORREF 0x00BBGGRR
  char16_t title_face[32];
  int32_t title_size;
  int32_t title_italic;
  int32_t title_bold;
  uint32_t title_color;
  char16_t background_path[260];  // empty: the solid colour
  uint32_t background_color;
};
static_assert(sizeof(MenuDesignTemplate) == 684, "a template file is exactly the record");
static_assert(offsetof(MenuDesignTemplate, header_size) == 64);
static_assert(offsetof(MenuDesignTemplate, header_color) == 76);
static_assert(offsetof(MenuDesignTemplate, title_face) == 80);
static_assert(offsetof(MenuDesignTemplate, title_size) == 144);
static_assert(offsetof(MenuDesignTemplate, title_color) == 156);
static_assert(offsetof(MenuDesignTemplate, background_path) == 160);
static_assert(offsetof(MenuDesignTemplate, background_color) == 680);

constexpr int kMenuPresetCount = 6;
// String ids of the presets' names, by index.
UINT MenuPresetNameId(int index);
// The preset folder: the common application-data folder, "Ubrex Digital Media\Sandrel\Menu Design".
CString MenuPresetFolder();
// The templates folder: the documents folder's "Menu Design Templates".
CString MenuTemplatesFolder();
// The preset's record with its "§PRESETFOLDER§" replaced by the preset folder.
void InitMenuTemplate(MenuDesignTemplate* design, int preset);

// Texts copied into a field of `capacity` characters: cut to capacity - 1, then a zero; what
// follows the zero stays.
void SetMenuText(char16_t* field, size_t capacity, const CString& text);
CString GetMenuText(const char16_t* field, size_t capacity);

// A template name becomes a file name: empty, ".", ".." and names with a path separator (or
// characters no file name may hold) are refused.
bool IsValidTemplateName(const CString& name);
// "%s\%s.menu" of the templates folder and the name.
CString MenuTemplatePath(const CString& name);
// Reads a template file: only a file of exactly 684 bytes is taken, its texts' last characters
// forced to zero; false leaves the design as it was.
bool LoadMenuTemplate(const CString& path, MenuDesignTemplate* design);
// Writes the record (the folder made when missing); false when it could not be written whole.
bool SaveMenuTemplate(const CString& path, const MenuDesignTemplate& design);
// The names of the template files in the templates folder, in the order found.
std::vector<CString> ListMenuTemplates();

// The design to the engine: picture (also an empty one), colour, header font, title font; the
// first failure is returned.
HRESULT ApplyMenuDesign(IMenuDesign* menu, const MenuDesignTemplate& design);

}  // namespace sandrel
