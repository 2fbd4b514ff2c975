// Sandrel: the application on the terminal's user-interface services.
#include <sandrel/kestrin_app.h>
#include <sandrel/terminal_ui.h>
#include <win32/strings.h>

#include <vector>

int main(int argc, char** argv) {
  std::vector<sandrel::CString> args;
  for (int i = 1; i < argc; ++i) args.push_back(win32::utf8_to_utf16(argv[i]));
  sandrel::CTerminalUiServices ui;
  sandrel::CSystemPowerService power;
  sandrel::CKestrinApp app(ui, power);
  return app.Run(args);
}
