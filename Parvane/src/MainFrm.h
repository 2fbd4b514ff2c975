// The player's frame: a main window without a menu around the view, with the command set (routed to
// the view first) and the full-screen mode.
#pragma once

#include <QByteArray>
#include <QMainWindow>

class CChildView;

class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  CMainFrame(const QString& movie_folder, bool file_given, QWidget* parent = nullptr);

  CChildView* view() const { return view_; }
  bool full_screen() const { return full_screen_; }
  // Command 32779: full screen and back to the placement it had before.
  void OnViewFullscreen();
  // Moves and, when it must, shrinks the frame so that the whole window, its decorations included,
  // lies in the screen's work area (not in full screen or maximised).
  void FitToWorkArea();

 public slots:
  void OnCommand(int id);

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  CChildView* view_;
  bool full_screen_ = false;
  QByteArray saved_placement_;
  Qt::WindowStates saved_state_;
};
