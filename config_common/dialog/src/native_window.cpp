// X11 side of the native-window host, over the xcb connection that Qt's xcb platform opened.
#include "native_window.h"

#include <QGuiApplication>

#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

namespace native_window {
namespace {

// Null when there is no application object yet or Qt runs on another platform plugin; the callers
// below then return their empty result. The connection stays Qt's, so it must not be disconnected
// here.
xcb_connection_t* connection() {
  auto* app = qGuiApp;
  if (!app || QGuiApplication::platformName() != "xcb") return nullptr;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// Checks a request and drops its error: a window that vanished is not worth a warning on stderr.
bool ok(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  // Waits for the server's answer, so each call costs a round trip. The cookie has to come from a
  // _checked request; errors of plain requests arrive in the event queue instead.
  xcb_generic_error_t* e = xcb_request_check(c, cookie);
  std::free(e);
  return e == nullptr;
}

}  // namespace

// Writes to why only on failure, and why may be null.
bool displayAvailable(QString* why) {
  QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  // Keeps the first plugin name without its options: "wayland;xcb" gives "wayland", "xcb:opt"
  // gives "xcb". Later fallbacks in the list are not considered.
  platform = platform.section(':', 0, 0).section(';', 0, 0).trimmed();
  if (!platform.isEmpty() && platform != "xcb") {
    if (platform == "wayland" || platform.startsWith("wayland-")) {
      if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        if (why) *why = "WAYLAND_DISPLAY is not set";
        return false;
      }
    }
    return true;  // offscreen, minimal, vnc, eglfs, ...
  }
  const QByteArray display = qgetenv("DISPLAY");
  if (display.isEmpty()) {
    if (why) *why = "no display: DISPLAY is not set";
    return false;
  }
  // Opens a short-lived connection of its own, as Qt has none yet. xcb reports failure through a
  // connection in error state, which still has to be disconnected to free it.
  xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
  const bool reachable = c && xcb_connection_has_error(c) == 0;
  if (c) xcb_disconnect(c);
  if (!reachable && why)
    *why = QString("cannot open the display \"%1\"").arg(QString::fromLocal8Bit(display));
  return reachable;
}

bool isX11Window(WId id) {
  xcb_connection_t* c = connection();
  if (!c || !id) return false;
  xcb_generic_error_t* e = nullptr;
  xcb_get_window_attributes_reply_t* r =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(id)), &e);
  std::free(e);
  const bool exists = r != nullptr;
  std::free(r);
  return exists;
}

QRect geometry(WId id) {
  xcb_connection_t* c = connection();
  if (!c || !id) return {};
  const auto w = static_cast<xcb_window_t>(id);
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  if (!g) return {};
  // The position in g is relative to the parent, often a window manager's frame, so the window's
  // own origin is translated to the root. With a frame at 100,50 and the window at 4,24 inside it,
  // the result is 104,74. If the window vanishes between the two requests, r stays empty.
  xcb_translate_coordinates_reply_t* t =
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, g->root, 0, 0), nullptr);
  QRect r;
  if (t) r = QRect(t->dst_x, t->dst_y, g->width, g->height);
  std::free(t);
  std::free(g);
  return r;
}

WId inputFocus() {
  xcb_connection_t* c = connection();
  if (!c) return 0;
  xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  WId w = 0;
  // None (0) and PointerRoot (1) are no window.
  if (r && r->focus > 1) w = r->focus;
  std::free(r);
  return w;
}

bool setInputFocus(WId id) {
  xcb_connection_t* c = connection();
  if (!c || !id) return false;
  // Should the window stop being viewable later, the focus reverts to its parent.
  const bool done = ok(c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT,
                                                      static_cast<xcb_window_t>(id), XCB_CURRENT_TIME));
  xcb_flush(c);
  return done;
}

void raise(WId id) {
  xcb_connection_t* c = connection();
  if (!c || !id) return;
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  ok(c, xcb_configure_window_checked(c, static_cast<xcb_window_t>(id), XCB_CONFIG_WINDOW_STACK_MODE, &above));
  xcb_flush(c);
}

WId createShield(WId host) {
  xcb_connection_t* c = connection();
  if (!c || !host) return 0;
  const auto parent = static_cast<xcb_window_t>(host);
  // Only the size is needed, since a child at 0,0 covers its parent. It is read once, so the
  // shield does not follow a later resize of host.
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, parent), nullptr);
  if (!g) return 0;
  const xcb_window_t shield = xcb_generate_id(c);
  // Selecting the pointer events here keeps them from reaching the host.
  const uint32_t events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                          XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                          XCB_EVENT_MASK_LEAVE_WINDOW;
  // X rejects a zero width or height, hence the minimum of 1. An input-only window must have depth
  // 0 and border 0.
  const bool made = ok(c, xcb_create_window_checked(c, 0, shield, parent, 0, 0, g->width ? g->width : 1,
                                                    g->height ? g->height : 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events));
  std::free(g);
  if (!made) return 0;
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c, shield, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_map_window(c, shield);
  // The two requests above are only buffered; without the flush the shield could take effect late.
  xcb_flush(c);
  return shield;
}

void destroyShield(WId shield) {
  xcb_connection_t* c = connection();
  if (!c || !shield) return;
  // The server destroys children with their parent, so the shield may already be gone along with
  // its host; that error is dropped.
  ok(c, xcb_destroy_window_checked(c, static_cast<xcb_window_t>(shield)));
  xcb_flush(c);
}

}  // namespace native_window
