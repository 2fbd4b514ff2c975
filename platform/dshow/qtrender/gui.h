// The renderers' link to the Qt application: windows live on its thread.
#pragma once

#include <functional>

namespace qtrender {

// True when the process has a QApplication (widgets can be made).
bool HaveWidgetApplication();
// True when the process has a Q(Core)Application.
bool HaveApplication();
// Runs `f` on the application's thread and waits for it (at once when called there).
void RunOnGui(const std::function<void()>& f);

}  // namespace qtrender
