// The player's view: the page of "*.mp4" files while nothing plays, the playback of one file through a
// filter graph, and the transport bar over it.
#pragma once

#include <QBrush>
#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <dshow/comptr.h>
#include <dshow/strmif.h>

#include <memory>
#include <vector>

#include "TransportWnd.h"

// One clickable area of the page: "open:" and a full path, "back" or "next".
struct CButtonInfo {
  QString label;
  QString command;
  EdgeRect rect;
  bool hot = false;
};

enum PlayState { kNoGraphOrStopped = 0, kRunning = 1, kPaused = 2 };

class CChildView : public QWidget, public CTransportCallback {
  Q_OBJECT

 public:
  // `movie_folder`: where the page of files looks for "*.mp4"; `file_given`: the player was started
  // with a file (black while nothing plays, and the end of playback ends the program).
  CChildView(const QString& movie_folder, bool file_given, QWidget* parent = nullptr);
  ~CChildView() override;

  void ScanMovieFolder();
  void LayoutButtons();
  void ExecuteCommand(const QString& command);
  void OpenAndPlay(const QString& path);
  PlayState GetPlayState();
  void PlaceVideoWindow();
  void OnPlayPause();
  void OnStop();
  void OnTimer();
  void OnSeek(float seconds) override;
  // Commands routed from the frame: true when the view handles the command.
  bool OnCommand(int id);

  CTransportWnd* transport() const { return transport_; }
  IGraphBuilder* graph() const { return graph_.get(); }
  const std::vector<std::unique_ptr<CButtonInfo>>& buttons() const { return buttons_; }
  const QStringList& paths() const { return paths_; }
  int rows_per_page() const { return rows_per_page_; }
  int first_shown() const { return first_shown_; }
  QTimer* timer() { return &timer_; }
  // Why the last file could not be played ("cannot play 'FILE': REASON"); empty when it played.
  const QString& failure() const { return failure_; }

 signals:
  // Playback stopped and the player was started with a file: the program ends.
  void closeRequested();
  // A file did not render or its graph stopped on an error; sent before playback ends.
  void playbackFailed(const QString& message);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  void DrawFileList(QPainter& p);
  void ReportFailure(const QString& path, HRESULT hr);
  qint64 TickCount() const { return ticks_.elapsed(); }

  QFont title_font_;
  QFont row_font_;
  QColor title_colour_{255, 255, 212};
  QColor row_colour_{255, 255, 255};
  QBrush hot_brush_{QColor(255, 255, 212)};
  QStringList paths_;
  CTransportWnd* transport_;
  int rows_per_page_ = 0;
  int first_shown_ = 0;
  QPoint last_cursor_;
  qint64 last_move_tick_ = 0;
  std::vector<std::unique_ptr<CButtonInfo>> buttons_;
  ComPtr<IGraphBuilder> graph_;
  QString playing_;  // the file of the graph
  QString failure_;

  QString folder_;
  bool file_given_;
  QTimer timer_;  // timer 101
  QElapsedTimer ticks_;
};
