// A page's dialog as a table (what a dialog resource holds) and the page's side of its messages;
// the windows themselves are in window.h.
#pragma once

#include <win32/types.h>

// Control kinds of a dialog table.
enum class WindowKind {
  Dialog,
  Static,
  Edit,
  Button,
  CheckBox,
  RadioButton,
  GroupBox,
  ComboBox,
  UpDown,
  ListView
};

struct DialogItem {
  int id;  // -1 for unnamed statics
  WindowKind kind;
  const char16_t* text;
  short x, y, cx, cy;  // dialog units
  DWORD style;
};

struct DialogResource {
  int id;
  short cx, cy;  // dialog units
  const char16_t* font;
  int points;
  const DialogItem* items;
  int count;
};

// What a dialog tells its owner: the page's message handling.
class IDialogProc {
 public:
  virtual INT_PTR DialogMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) = 0;

 protected:
  ~IDialogProc() = default;
};
