// A small module loaded by the module tests.
#include "win32/module.h"

MODULE_EXPORT int win32_test_answer() { return 42; }

// The path of this module, asked from inside it.
MODULE_EXPORT const char* win32_test_own_path() {
  static std::string path =
      win32::module_path_from_address(reinterpret_cast<const void*>(&win32_test_answer));
  return path.c_str();
}
