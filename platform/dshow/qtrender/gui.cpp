/*
 * Each call looks up the current Qt application, and without one RunOnGui returns with `f` not
 * run.
 */
#include "gui.h"

#include <QApplication>
#include <QThread>

namespace qtrender {

bool HaveWidgetApplication() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

bool HaveApplication() { return QCoreApplication::instance() != nullptr; }

void RunOnGui(const std::function<void()>& f) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // A blocking queued call to the caller's own thread would deadlock.
  if (QThread::currentThread() == app->thread()) {
    f();
    return;
  }
  QMetaObject::invokeMethod(app, f, Qt::BlockingQueuedConnection);
}

}  // namespace qtrender
