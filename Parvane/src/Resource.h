// The player's resource and command identifiers, and its strings.
#pragma once

#include <QCoreApplication>
#include <QString>

// Bitmaps (":/bitmaps/<id>.png").
constexpr unsigned IDB_BACKGROUND = 310;
constexpr unsigned IDB_PLAY = 312;
constexpr unsigned IDB_STOP = 313;
constexpr unsigned IDB_HOT = 314;
constexpr unsigned IDB_PAUSE = 317;
constexpr unsigned IDB_TRANSPORT = 318;
constexpr unsigned IDB_FULLSCREEN = 319;

// Commands.
constexpr int ID_STOP = 32774;
constexpr int ID_PREVIOUS_TITLE = 32775;
constexpr int ID_NEXT_TITLE = 32776;
constexpr int ID_PLAY_PAUSE = 32778;
constexpr int ID_SHOW_FULLSCREEN = 32779;

// Strings.
constexpr int IDR_MAINFRAME = 128;
constexpr int IDS_LIST_TITLE = 129;
constexpr int IDS_BACK = 130;
constexpr int IDS_NEXT = 131;

inline QString LoadResString(int id) {
  switch (id) {
    case IDR_MAINFRAME:
      return QCoreApplication::translate("Parvane", "Parvane");
    case IDS_LIST_TITLE:
      return QCoreApplication::translate("Parvane", "List of Files on Volume");
    case IDS_BACK:
      return QCoreApplication::translate("Parvane", "Back");
    case IDS_NEXT:
      return QCoreApplication::translate("Parvane", "Next");
  }
  return {};
}
