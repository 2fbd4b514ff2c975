// The three settings dialogs on a real X server (Xvfb at 1366 x 768, started by the tests
// themselves): through each module's dialog function they open inside the screen with every text
// whole, labelled buttons, images that exist, a tab order that follows the layout; a dialog opened
// for a window of another program is transient for it and keeps input from it while it is up.
// Without any display the host gets an error instead of an abort.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// Xlib's event-type macro would stand in for QEvent::KeyPress below.
#undef KeyPress
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config_common/dialog_common.h"
#include "mp2m_settings.h"
#include "mp2v_settings.h"
#include "mpa_settings.h"
#include "suite_test/test_env.h"
#include "suite_test/wait.h"

namespace {

// ---- running under Xvfb

std::string nameOf(const QWidget* w) {
  return w->objectName().isEmpty() ? std::string(w->metaObject()->className())
                                   : w->objectName().toStdString();
}

bool insideXvfb() { return std::getenv("SUITE_IN_XVFB") != nullptr; }

std::string selfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Runs the current test again in a child process under a virtual X server of 1366 x 768.
void runUnderXvfb() {
  if (!suite_test::have_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is needed (package xvfb)";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // Parallel runs start their search for a free display at different numbers.
  const std::string first = std::to_string(100 + getpid() % 700);
  std::string out;
  const int rc = suite_test::run_command("SUITE_IN_XVFB=1 QT_QPA_PLATFORM=xcb xvfb-run -a -n " + first +
                                             " -s '-screen 0 1366x768x24 -nolisten tcp' '" + selfPath() +
                                             "' --gtest_filter='" + filter + "' 2>&1",
                                         &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

QApplication* app() {
  static int argc = 1;
  static char arg0[] = "dialog_screen_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* a = [] {
    // The test environment asks for the offscreen platform; these tests want the X server.
    if (insideXvfb()) setenv("QT_QPA_PLATFORM", "xcb", 1);
    auto* made = new QApplication(argc, argv);
    auto* watchdog = new QTimer(made);
    QObject::connect(watchdog, &QTimer::timeout, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        ADD_FAILURE() << "unexpected message box: " << box->text().toStdString();
        box->reject();
      }
    });
    watchdog->start(3000);
    return made;
  }();
  return a;
}

// Runs what is posted and waits until the X server has done what was asked of it.
void settle() {
  QApplication::processEvents();
  QGuiApplication::sync();
  QApplication::processEvents();
}

// Waits for the server's MapNotify of `w`.
bool mapped(Display* x, Window w) {
  return suite_test::eventually(
      [&] {
        XEvent e;
        return XCheckTypedWindowEvent(x, w, MapNotify, &e) != False;
      },
      "the host window to be mapped");
}

// ---- the modules

struct Module {
  const char* file;
  const char* exportName;
  const char* prefix;
  const char* sourceDir;
  const char* name;
  int flags;
};

// Every tab, load and save buttons, no check while opening, coloured log.
const Module kModules[] = {
    {"mpeg2_video_settings.so", "MP2VConfigGetAPIExt", ":/dlg_mp2v", "config_mp2v", "mp2v",
     0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40},
    {"mpeg_audio_settings.so", "MPAConfigGetAPIExt", ":/dlg_mpa", "config_mpa", "mpa",
     0x1 | 0x10 | 0x20 | 0x40},
    {"mpeg2_mux_settings.so", "MP2MConfigGetAPIExt", ":/dlg_mp2m", "config_mp2m", "mp2m",
     0x1 | 0x10 | 0x20 | 0x40},
};

using DialogFn = int (*)(void*, int, void*);

DialogFn dialogOf(const Module& m) {
  void* h = dlopen((std::string(SUITE_MODULE_DIR) + "/" + m.file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return nullptr;
  auto get = reinterpret_cast<void* (*)(int)>(dlsym(h, m.exportName));
  return get ? reinterpret_cast<DialogFn>(get(0x2008)) : nullptr;
}

// A host's record for the module, filled with the module's defaults of a DVD.
std::vector<unsigned char> record(const Module& m) {
  std::vector<unsigned char> r(8316, 0);
  if (std::string(m.name) == "mp2v") {
    mp2vLocalDefaults(reinterpret_cast<mpeg_v_settings*>(r.data()), 4, 1);
  } else if (std::string(m.name) == "mpa") {
    auto* a = reinterpret_cast<mpa_settings*>(r.data());
    a->audio_type = 4;
    a->audio_frequency = 48000;
    mpaLocalDefaults(a, 4);
  } else {
    MP2MMuxDefaults(reinterpret_cast<mp2m_settings*>(r.data()), 4);
  }
  return r;
}

// Runs the module's dialog; act gets the dialog once it is up and must close it.
int runDialog(const Module& m, void* host, const std::function<void(QDialog*)>& act) {
  DialogFn fn = dialogOf(m);
  EXPECT_NE(fn, nullptr) << m.file;
  if (!fn) return -1;
  std::vector<unsigned char> rec = record(m);
  QTimer::singleShot(300, [act] {
    auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dlg) {
      ADD_FAILURE() << "no dialog";
      return;
    }
    settle();
    act(dlg);
  });
  return fn(rec.data(), m.flags, host);
}

// ---- what is checked on a dialog

QString plain(const QString& text) {
  QString t = text;
  return t.remove('&');
}

// Each label, list item, box and button text fits the widget that shows it.
void expectNothingClipped(QWidget* root, const std::string& where) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    const std::string id = where + " " + nameOf(w);
    if (auto* l = qobject_cast<QLabel*>(w)) {
      if (l->text().isEmpty() || l->wordWrap()) continue;
      const int need = l->fontMetrics().horizontalAdvance(plain(l->text()));
      EXPECT_LE(need, l->contentsRect().width()) << id << " \"" << l->text().toStdString() << "\"";
      EXPECT_LE(l->fontMetrics().height(), l->contentsRect().height()) << id;
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
      QStyleOptionComboBox opt;
      opt.initFrom(c);
      opt.editable = c->isEditable();
      opt.frame = c->hasFrame();
      const QRect field =
          c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
      for (int i = 0; i < c->count(); ++i)
        EXPECT_LE(c->fontMetrics().horizontalAdvance(c->itemText(i)), field.width())
            << id << " item \"" << c->itemText(i).toStdString() << "\"";
      EXPECT_GE(c->height(), c->minimumSizeHint().height()) << id;
    } else if (auto* s = qobject_cast<QAbstractSpinBox*>(w)) {
      EXPECT_GE(s->width(), s->sizeHint().width()) << id;
      EXPECT_GE(s->height(), s->minimumSizeHint().height()) << id;
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      if (b->text().isEmpty()) continue;
      EXPECT_GE(b->width(), b->sizeHint().width()) << id << " \"" << b->text().toStdString() << "\"";
      EXPECT_GE(b->height(), b->minimumSizeHint().height()) << id;
    }
  }
}

// Every button shows an icon that loaded or a text; push buttons have a name and a tip.
void expectLabelledButtons(QDialog* dlg, const std::string& where) {
  for (QAbstractButton* b : dlg->findChildren<QAbstractButton*>()) {
    // Qt's own parts: the tab bar's scroll arrows, a table's corner button.
    if (qobject_cast<QTabBar*>(b->parentWidget()) ||
        QString(b->metaObject()->className()) == "QTableCornerButton")
      continue;
    const std::string id = where + " " + nameOf(b);
    const bool icon = !b->icon().isNull() && !b->icon().pixmap(16, 16).isNull();
    EXPECT_TRUE(icon || !b->text().isEmpty()) << id << " shows neither icon nor text";
    if (qobject_cast<QPushButton*>(b) || qobject_cast<QToolButton*>(b)) {
      EXPECT_FALSE(b->accessibleName().isEmpty() && b->text().isEmpty()) << id << " has no accessible name";
      EXPECT_FALSE(b->toolTip().isEmpty()) << id << " has no tool tip";
    }
  }
}

// The Tab chain from the preset list: visible widgets top to bottom, Cancel and OK last.
void expectLayoutTabOrder(QDialog* dlg, const std::string& where) {
  QWidget* start = dlg->findChild<QWidget*>("presetList");
  ASSERT_NE(start, nullptr);
  QList<QWidget*> chain{start};
  for (QWidget* w = start->nextInFocusChain(); w && w != start; w = w->nextInFocusChain())
    if (w != dlg && w->window() == dlg && w->isVisible() && w->isEnabled() &&
        (w->focusPolicy() & Qt::TabFocus) && !w->visibleRegion().isEmpty())
      chain.append(w);
  ASSERT_GE(chain.size(), 4);
  EXPECT_EQ(chain[chain.size() - 2]->objectName().toStdString(), "buttonCancel") << where;
  EXPECT_EQ(chain.back()->objectName().toStdString(), "buttonOk") << where;
  for (int i = 1; i < chain.size(); ++i) {
    const QRect a(chain[i - 1]->mapToGlobal(QPoint(0, 0)), chain[i - 1]->size());
    const QRect b(chain[i]->mapToGlobal(QPoint(0, 0)), chain[i]->size());
    EXPECT_GE(b.center().y(), a.top()) << where << ": " << nameOf(chain[i]) << " comes after "
                                       << nameOf(chain[i - 1]) << " but lies above it";
  }
}

// Every image and style sheet the dialog code and the skins name is in the module's resources.
void expectResources(const Module& m) {
  QStringList names;
  QStringList sources = {QString(SUITE_SOURCE_DIR) + "/config_common/dialog/src/dialog_common.cpp"};
  const QDir dir(QString(SUITE_SOURCE_DIR) + "/" + m.sourceDir + "/src/dialog");
  for (const QString& f : dir.entryList({"*.cpp"}, QDir::Files)) sources.append(dir.filePath(f));
  const QRegularExpression literal("\"(/(?:icons|skins)/[^\"]+\\.(?:png|qss))\"");
  for (const QString& path : sources) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    auto it = literal.globalMatch(QString::fromUtf8(f.readAll()));
    while (it.hasNext()) names.append(m.prefix + it.next().captured(1));
  }
  for (const char* skin : {"default", "metal"}) {
    const QString sheet = QString(m.prefix) + "/skins/" + skin + ".qss";
    names.append(sheet);
    QFile f(sheet);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << sheet.toStdString();
    auto it = QRegularExpression("url\\((:/[^)]+)\\)").globalMatch(QString::fromLatin1(f.readAll()));
    int urls = 0;
    while (it.hasNext()) {
      names.append(it.next().captured(1));
      ++urls;
    }
    EXPECT_GE(urls, 3) << sheet.toStdString() << " names its background, banner and box images";
  }
  EXPECT_GE(names.size(), 12);
  for (const QString& n : names) {
    EXPECT_TRUE(QFile::exists(n)) << n.toStdString();
    if (n.endsWith(".png")) {
      EXPECT_FALSE(QImage(n).isNull()) << n.toStdString();
    }
  }
}

bool variesIn(const QImage& img, const QRect& r) {
  const QRect in = r.intersected(img.rect());
  if (in.isEmpty()) return false;
  const QRgb first = img.pixel(in.topLeft());
  for (int y = in.top(); y <= in.bottom(); ++y)
    for (int x = in.left(); x <= in.right(); ++x)
      if (img.pixel(x, y) != first) return true;
  return false;
}

// The screen as the X server has it, through ImageMagick's import; saved for review.
QImage screenshot(const std::string& file) {
  QDir().mkpath(QFileInfo(QString::fromStdString(file)).absolutePath());
  if (suite_test::run_command("import -window root '" + file + "' 2>&1") != 0) return QImage();
  return QImage(QString::fromStdString(file));
}

}  // namespace

TEST(SettingsDialogsOnScreen, FitTheScreenWithWholeTextsAndLabelledButtons) {
  if (!insideXvfb()) return runUnderXvfb();
  app();
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  ASSERT_EQ(screen.size(), QSize(1366, 768));
  const std::string shots = std::string(SUITE_BINARY_DIR) + "/artefacts/settings_dialogs";
  for (const Module& m : kModules) {
    SCOPED_TRACE(m.name);
    const int r = runDialog(m, nullptr, [&](QDialog* dlg) {
      const std::string where = m.name;
      expectResources(m);  // registered by the module's dialog function
      const QRect frame(dlg->mapToGlobal(QPoint(0, 0)), dlg->size());
      EXPECT_TRUE(screen.contains(frame)) << where << " dialog " << frame.width() << "x" << frame.height();
      for (const char* name : {"buttonOk", "buttonCancel"}) {
        auto* b = dlg->findChild<QPushButton*>(name);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->isVisible());
        EXPECT_TRUE(screen.contains(QRect(b->mapToGlobal(QPoint(0, 0)), b->size()))) << name;
      }
      expectLabelledButtons(dlg, where);
      auto* tabs = dlg->findChild<QTabWidget*>("tabWidget");
      ASSERT_NE(tabs, nullptr);
      for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        settle();
        const std::string tab = where + "/" + tabs->tabText(i).toStdString();
        expectNothingClipped(dlg, tab);
        expectLayoutTabOrder(dlg, tab);
      }
      tabs->setCurrentIndex(0);
      // Presets and Restore leave no list without a value (the audio and multiplexer dialogs).
      if (where != "mp2v") {
        auto* presets = dlg->findChild<QComboBox*>("presetList");
        auto* restore = dlg->findChild<QPushButton*>("presetButton");
        for (int i = 0; i < presets->count(); ++i) {
          presets->setCurrentIndex(i);
          emit presets->textActivated(presets->itemText(i));
          restore->click();
          settle();
          // (A list that offers nothing, as the multiplexer's telecine list, stays empty.)
          for (QComboBox* c : tabs->widget(0)->findChildren<QComboBox*>()) {
            if (c->count() == 0) continue;
            EXPECT_FALSE(c->currentText().isEmpty())
                << presets->itemText(i).toStdString() << ": " << c->objectName().toStdString() << " is blank";
          }
        }
        expectNothingClipped(dlg, where + " after the presets");
      }
      // Both skins on the screen: every button is drawn.
      for (int key : {Qt::Key_F5, Qt::Key_F6}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(dlg, &press);
        settle();
        const std::string file = shots + "/" + where + (key == Qt::Key_F5 ? "_default.png" : "_metal.png");
        const QImage shot = screenshot(file);
        ASSERT_FALSE(shot.isNull()) << "no screenshot " << file;
        for (QPushButton* b : dlg->findChildren<QPushButton*>()) {
          if (!b->isVisible() || b->visibleRegion().isEmpty()) continue;
          EXPECT_TRUE(variesIn(shot, QRect(b->mapToGlobal(QPoint(0, 0)), b->size()).adjusted(3, 3, -3, -3)))
              << file << ": " << b->objectName().toStdString() << " is blank";
        }
        const QRect banner(dlg->findChild<QWidget*>("bannerFrame")->mapToGlobal(QPoint(0, 0)),
                           dlg->findChild<QWidget*>("bannerFrame")->size());
        EXPECT_TRUE(variesIn(shot, banner.adjusted(2, 2, -2, -2))) << file << ": the banner is blank";
      }
      dlg->findChild<QPushButton*>("buttonCancel")->click();
    });
    EXPECT_EQ(r, 1001);
  }
}

TEST(SettingsDialogsOnScreen, ForeignHostWindowIsParentAndDisabled) {
  if (!insideXvfb()) return runUnderXvfb();
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  int ev = 0, err = 0, major = 0, minor = 0;
  ASSERT_TRUE(XTestQueryExtension(x, &ev, &err, &major, &minor));
  // The host program's window: not Qt, made here with Xlib, at the top left of the screen.
  const Window host = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1000, 700, 0, 0, 0xC0C0C0);
  XSelectInput(x, host, ButtonPressMask | FocusChangeMask | StructureNotifyMask);
  XMapWindow(x, host);
  XSync(x, False);
  ASSERT_TRUE(mapped(x, host));
  XSetInputFocus(x, host, RevertToParent, CurrentTime);
  XSync(x, False);
  // A click at (40, 40): inside the host and well away from the centred dialog.
  auto click = [&] {
    XTestFakeMotionEvent(x, -1, 40, 40, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
    usleep(100000);
    XEvent e;
    bool pressed = false;
    while (XCheckTypedWindowEvent(x, host, ButtonPress, &e)) pressed = true;
    return pressed;
  };
  ASSERT_TRUE(click()) << "the host takes clicks before the dialog";
  app();
  const Module& video = kModules[0];
  const int r = runDialog(video, reinterpret_cast<void*>(host), [&](QDialog* dlg) {
    // Transient for the host window, as the window manager sees it.
    std::string out;
    suite_test::run_command("xprop -id " + std::to_string(dlg->winId()) + " WM_TRANSIENT_FOR 2>&1", &out);
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(host));
    EXPECT_NE(out.find(std::string("window id # ") + id), std::string::npos) << out;
    // Centred on the host.
    const QRect g(dlg->mapToGlobal(QPoint(0, 0)), dlg->size());
    EXPECT_NEAR(g.center().x(), 500, 2);
    // The host takes no input while the modal dialog is up.
    EXPECT_FALSE(click()) << "the host was clicked through the modal dialog";
    dlg->findChild<QPushButton*>("buttonCancel")->click();
  });
  EXPECT_EQ(r, 1001);
  // Afterwards the host takes clicks again and has the keyboard focus.
  EXPECT_TRUE(click());
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  EXPECT_EQ(focus, host);
  XDestroyWindow(x, host);
  XCloseDisplay(x);
}

// Tab past the last control and Shift+Tab before the first one hand the keyboard focus to the
// host window.
TEST(SettingsDialogsOnScreen, TabAtTheEdgesFocusesTheHostWindow) {
  if (!insideXvfb()) return runUnderXvfb();
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const Window host = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 300, 200, 0, 0, 0xC0C0C0);
  XSelectInput(x, host, StructureNotifyMask);
  XMapWindow(x, host);
  XSync(x, False);
  ASSERT_TRUE(mapped(x, host));
  app();
  auto focused = [&] {
    XSync(x, False);
    Window f = 0;
    int revert = 0;
    XGetInputFocus(x, &f, &revert);
    return f;
  };
  for (bool forward : {true, false}) {
    // A widget for the host window with two fields, the last or the first of them focused.
    QWinWidget win(host);
    EXPECT_TRUE(win.isForeign());
    auto* first = new QLineEdit(&win);
    auto* last = new QLineEdit(&win);
    first->move(10, 10);
    last->move(10, 50);
    win.resize(200, 100);
    win.move(400, 300);
    QWidget* edge = forward ? last : first;
    win.show();
    win.activateWindow();
    auto settled = [&](const std::function<bool()>& done, const char* what) {
      return suite_test::eventually(
          [&] {
            settle();
            return done();
          },
          what);
    };
    ASSERT_TRUE(settled([&] { return win.isActiveWindow(); }, "the widget to become active"));
    // Taking the focus runs the window's own Tab entry (to its first field); then the edge field.
    ASSERT_TRUE(settled([&] { return QApplication::focusWidget() == first; }, "the first field's focus"));
    edge->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(settled([&] { return QApplication::focusWidget() == edge; }, "the edge field's focus"));
    ASSERT_NE(focused(), host);
    QKeyEvent tab(QEvent::KeyPress, forward ? Qt::Key_Tab : Qt::Key_Backtab,
                  forward ? Qt::NoModifier : Qt::ShiftModifier);
    QApplication::sendEvent(edge, &tab);
    EXPECT_TRUE(settled([&] { return focused() == host; }, "the host window's focus"))
        << (forward ? "Tab" : "Shift+Tab");
  }
  XDestroyWindow(x, host);
  XCloseDisplay(x);
}

// With no display at all the dialog function returns an error: the host ends normally with a
// message, never with an abort and a core.
TEST(SettingsDialogs, WithoutADisplayTheHostGetsAnError) {
  for (const Module& m : kModules) {
    for (const char* env : {"env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb",
                            "env -u WAYLAND_DISPLAY DISPLAY=:1097 QT_QPA_PLATFORM="}) {
      std::string out;
      const int rc = suite_test::run_command(std::string(env) + " '" + SUITE_TOOL_DIR + "/settings_host' '" +
                                                 SUITE_MODULE_DIR + "/" + m.file + "' dialog 2>&1",
                                             &out);
      EXPECT_EQ(rc, 1) << m.file << " " << env << "\n" << out;
      EXPECT_NE(out.find("cannot be shown"), std::string::npos) << out;
      EXPECT_NE(out.find("display"), std::string::npos) << out;
    }
  }
}
