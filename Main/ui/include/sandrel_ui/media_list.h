// The media list of the device pages: a table of 60-pixel rows, each with a check box, a thumbnail
// and a description, over one folder of the computer (file mode) or over items a page inserts
// (item-list mode). A low-priority worker describes the files through the metadata reader and hands
// each result to the user-interface thread by queued call; results are cached for the run of the
// program, keyed by path, modification time and size.
#pragma once

#include <alpha_bitmap/AlphaBitmap.h>
#include <dravit/metareader.h>
#include <sandrel_ui/controls.h>

#include <QAbstractTableModel>
#include <QDateTime>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QTableView>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QThread;

namespace sandrel::ui {

enum MediaItemKind { kVideoItem = 1, kAudioItem = 2, kFolderItem = 3, kOtherItem = 4 };

// Notifications to the page (signal notify).
enum MediaListNotify {
  MLN_CLICK = 2001,
  MLN_FOLDER_CHANGED = 2002,
  MLN_CONTEXT_MENU = 2003,
  MLN_ITEM_OPENED = 2004,
  MLN_DELETED = 2005,
  MLN_RENAMED = 2006,
  MLN_DELETE_REQUEST = 2007,
};

struct CMediaListItem {
  CAlphaBitmap thumbnail;
  QStringList items;  // the item-ID list relative to the shown folder; empty for non-file items
  QString path, name;
  bool pending = false;
  QDateTime time;  // last write, local
  qint64 size = 0;
  int kind = kOtherItem;
  QString text;
  bool checked = false;
};

// One described file: its text and, for a video, its thumbnail.
struct CMediaDescription {
  QString text;
  QImage image;  // the thumbnail or the kind icon
  bool has_alpha = false;
};

class CMediaListCtrl;

class CMediaListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit CMediaListModel(CMediaListCtrl* list) : list_(list) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  friend class CMediaListCtrl;
  CMediaListCtrl* list_;
};

// Draws one cell of a row: the row's background, description, thumbnail and check box.
class CMediaListDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit CMediaListDelegate(CMediaListCtrl* list);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {100, 60}; }

 private:
  CMediaListCtrl* list_;
};

// The in-place editor of a rename: Enter ends it, Escape cancels it, losing the focus ends it.
class CMLCEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit CMLCEdit(QWidget* parent);
 signals:
  void mlcReturn();
  void mlcEscape();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

class CMediaListCtrl : public QTableView {
  Q_OBJECT
 public:
  // Makes the metadata reader of one file; the default creates Dravit's MetaReader in any context.
  using ReaderFactory = std::function<HRESULT(IMetaReader**)>;
  static void SetReaderFactory(ReaderFactory factory);
  // Forgets every cached description (tests and benchmarks measure the cold path).
  static void ClearCache();

  explicit CMediaListCtrl(QWidget* parent = nullptr, bool show_checks = true);
  ~CMediaListCtrl() override;

  // Settings a page changes before filling the list.
  bool show_folders = true;
  bool show_audio = false;
  bool show_video = true;
  bool sort_by_date = false;
  bool HasChecks() const { return check_column_ >= 0; }

  void ShowFolder(const QStringList* list);
  // Empties the list (the page fills items of its own with InsertBitmapItem).
  void DeleteAllItems();
  int InsertBitmapItem(int index, const QString& text, const CAlphaBitmap* bitmap);
  void GoToParentFolder();
  void Refresh();
  QString GetFolderPath() const { return folder_.Path(); }
  const QStringList& GetFolderItems() const { return folder_.Items(); }
  bool GetItemPath(int row, QString* path) const;
  void GetAllFiles(QStringList& files) const;
  void GetCheckedItems(QList<int>& rows, bool ask);
  void GetCheckedFiles(QStringList& files);
  void UncheckAll();
  QString GetFocusedMediaPath() const;
  static int GetFileKind(const QString& path);
  bool IsItemListMode() const { return item_list_mode_; }

  // Rows and their data.
  int GetItemCount() const { return static_cast<int>(items_.size()); }
  CMediaListItem* GetItem(int row) const;
  void SetCheck(int row, bool checked);
  bool GetCheck(int row) const;
  void ToggleAllChecks();

  // Commands of the context menu and keys.
  void PlayFocusedFile();
  void BeginRename();
  void EndRename();
  void CancelRename();
  void DeleteSelected();
  void ShowProperties();
  void ShowContextMenu(const QPoint& global);

  // The worker.
  bool IsWorkerRunning() const;
  void StopThumbnailThread();
  // Waits (running events) until the worker has ended and its results arrived; false after the limit.
  bool WaitForDescriptions(int timeout_ms = 60000);
  // One file's description, through the cache and the reader (what the worker runs per row).
  static CMediaDescription LoadItemMetadata(const CMediaListItem& item);

  int DescriptionColumn() const { return desc_column_; }
  int ThumbnailColumn() const { return thumb_column_; }
  int CheckColumn() const { return check_column_; }
  CMLCEdit* Editor() const { return editor_; }
  int RenamedRow() const { return renamed_row_; }

 signals:
  void notify(int code);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  friend class CMediaListModel;
  friend class CMediaListDelegate;
  void StartWorker();
  void ApplyDescription(quint64 generation, int row, const CMediaDescription& d);
  void FitColumns();
  QList<int> SelectedRows() const;

  CMediaListModel* model_;
  std::vector<std::unique_ptr<CMediaListItem>> items_;
  CNameSpaceItem folder_;
  int check_column_ = -1, thumb_column_ = 0, desc_column_ = 1;
  bool item_list_mode_ = true;
  CMLCEdit* editor_ = nullptr;
  int renamed_row_ = -1;
  QThread* worker_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> in_flight_{0};
  quint64 generation_ = 0;
  CAlphaBitmap selected_focus_, selected_nofocus_, checked_, unchecked_;
};

}  // namespace sandrel::ui
