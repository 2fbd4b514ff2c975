#include "MainFrm.h"

#include <QAction>
#include <QKeySequence>
#include <QScreen>
#include <QTimer>

#include "ChildView.h"
#include "Resource.h"

CMainFrame::CMainFrame(const QString& movie_folder, bool file_given, QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(LoadResString(IDR_MAINFRAME));
  setMinimumSize(480, 320);
  // The system's default placement: three quarters of the screen's work area, in its middle.
  if (QScreen* s = screen()) {
    QRect placed(QPoint(), s->availableGeometry().size() * 3 / 4);
    placed.moveCenter(s->availableGeometry().center());
    setGeometry(placed);
  }
  view_ = new CChildView(movie_folder, file_given, this);
  setCentralWidget(view_);
  setFocusProxy(view_);
  // The command set: the frame shows no menu, but the commands and their key work.
  struct Command {
    int id;
    const char* text;
    QKeySequence key;
  } commands[] = {
      {ID_PLAY_PAUSE, QT_TRANSLATE_NOOP("Parvane", "Play / Pause"), {}},
      {ID_STOP, QT_TRANSLATE_NOOP("Parvane", "Stop"), {}},
      {ID_PREVIOUS_TITLE, QT_TRANSLATE_NOOP("Parvane", "Previous title"), {}},
      {ID_NEXT_TITLE, QT_TRANSLATE_NOOP("Parvane", "Next title"), {}},
      {ID_SHOW_FULLSCREEN, QT_TRANSLATE_NOOP("Parvane", "Show Fullscreen"), QKeySequence(Qt::Key_F11)},
  };
  for (const Command& c : commands) {
    auto* action = new QAction(QCoreApplication::translate("Parvane", c.text), this);
    action->setData(c.id);
    if (!c.key.isEmpty()) action->setShortcut(c.key);
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, [this, id = c.id] { OnCommand(id); });
    addAction(action);
  }
  connect(view_->transport(), &CTransportWnd::command, this, &CMainFrame::OnCommand);
  // Posted, as the end of playback may come from inside the view's own handlers.
  connect(view_, &CChildView::closeRequested, this, &QWidget::close, Qt::QueuedConnection);
}

void CMainFrame::OnCommand(int id) {
  if (view_->OnCommand(id)) return;
  if (id == ID_SHOW_FULLSCREEN) OnViewFullscreen();
}

void CMainFrame::OnViewFullscreen() {
  if (!full_screen_) {
    saved_placement_ = saveGeometry();
    saved_state_ = windowState();
    full_screen_ = true;
    // The whole screen, also where no window manager does it for us.
    QRect whole = screen()->geometry();
    showFullScreen();
    setGeometry(whole);
  } else {
    full_screen_ = false;
    setWindowState(saved_state_ & ~Qt::WindowFullScreen);
    restoreGeometry(saved_placement_);
    if (saved_state_ & Qt::WindowMaximized)
      showMaximized();
    else
      showNormal();
    raise();
  }
}

void CMainFrame::FitToWorkArea() {
  QScreen* s = screen();
  if (!s || full_screen_ || isMaximized() || isFullScreen()) return;
  const QRect work = s->availableGeometry();
  // The window manager's frame counts too: the whole window, title and transport bar, stays reachable.
  QRect outer = frameGeometry();
  const QSize extra = outer.size() - size();
  const QSize inner = size().boundedTo(work.size() - extra).expandedTo(minimumSize());
  outer.setSize(inner + extra);
  if (outer.right() > work.right()) outer.moveRight(work.right());
  if (outer.bottom() > work.bottom()) outer.moveBottom(work.bottom());
  if (outer.left() < work.left()) outer.moveLeft(work.left());
  if (outer.top() < work.top()) outer.moveTop(work.top());
  if (inner != size()) resize(inner);
  if (outer.topLeft() != frameGeometry().topLeft()) move(outer.topLeft());
}

void CMainFrame::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // The frame's decorations are known once the window is up.
  QTimer::singleShot(0, this, &CMainFrame::FitToWorkArea);
}

void CMainFrame::focusInEvent(QFocusEvent* e) {
  view_->setFocus();
  QMainWindow::focusInEvent(e);
}
