// What the settings dialogs' tests share: the offscreen application (an unexpected message box is
// closed and fails the test instead of waiting forever), a user's choice in a combo box, and
// whether a grab shows anything.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QMessageBox>
#include <QTimer>

namespace dialog_testing {

// While a test answers message boxes itself, the watchdog leaves them to it: a box may be up
// for a while before a loaded machine runs the test's own timer.
inline bool& boxesAnswered() {
  static bool answered = false;
  return answered;
}
struct AnsweringBoxes {
  AnsweringBoxes() { boxesAnswered() = true; }
  ~AnsweringBoxes() { boxesAnswered() = false; }
  AnsweringBoxes(const AnsweringBoxes&) = delete;
  AnsweringBoxes& operator=(const AnsweringBoxes&) = delete;
};

inline QApplication* app() {
  static int argc = 1;
  static char arg0[] = "test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* a = [] {
    auto* app = new QApplication(argc, argv);
    auto* watchdog = new QTimer(app);
    QObject::connect(watchdog, &QTimer::timeout, [] {
      if (boxesAnswered()) return;
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        ADD_FAILURE() << "unexpected message box: " << box->text().toStdString();
        box->reject();
      }
    });
    watchdog->start(2000);
    return app;
  }();
  return a;
}

// Chooses `text` as a user does: the entry becomes current and the box says it was activated.
inline void choose(QComboBox* box, const QString& text) {
  const int i = box->findText(text);
  ASSERT_GE(i, 0) << text.toStdString();
  box->setCurrentIndex(i);
  emit box->textActivated(text);
}

// True when the image has more than one colour (sampled every third pixel).
inline bool notBlank(const QImage& img) {
  if (img.isNull()) return false;
  const QRgb first = img.pixel(0, 0);
  for (int y = 0; y < img.height(); y += 3)
    for (int x = 0; x < img.width(); x += 3)
      if (img.pixel(x, y) != first) return true;
  return false;
}

}  // namespace dialog_testing
