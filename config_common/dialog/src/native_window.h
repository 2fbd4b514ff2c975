// The few window-system calls the native-window host needs for a window of another program (X11
// through Qt's own xcb connection), and the display check made before a module starts Qt.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>

namespace native_window {

// Whether the window system Qt is going to use can be reached; why not, when it cannot. Called
// before the module creates its application object, which would end the process otherwise.
bool displayAvailable(QString* why);

// True when Qt runs on X11 and id names an existing window there.
bool isX11Window(WId id);
// The window's rectangle in root (desktop) coordinates; empty when unknown.
QRect geometry(WId id);
// The window that has the keyboard focus, 0 when none or on another window system.
WId inputFocus();
// Gives the keyboard focus to a window; false when the window system refused (a window that is
// not viewable, for instance).
bool setInputFocus(WId id);
// Puts the window on top of its siblings.
void raise(WId id);

// An input-only window over the whole of host that takes every pointer event, so that the host
// gets none while a modal dialog is up; 0 when it could not be made.
WId createShield(WId host);
void destroyShield(WId shield);

}  // namespace native_window
