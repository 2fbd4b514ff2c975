// Parvane: plays the file named on its command line and ends, or lists the "*.mp4" files beside it.
#include <QApplication>

#include "ParvaneApp.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  CParvaneApp player(QCoreApplication::applicationDirPath());
  if (!player.InitInstance(QCoreApplication::arguments().mid(1))) return 1;
  return app.exec();
}
