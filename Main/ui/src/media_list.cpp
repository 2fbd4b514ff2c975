/*
 * Shows the media files of one folder as table rows that appear at once with an icon and a short
 * text, then receive a full description and a thumbnail from a worker thread. ShowFolder stops the
 * old worker, rebuilds items_ and starts a new worker on copies of the pending rows. Each result
 * returns as a queued call to ApplyDescription, which drops it when its generation number is out
 * of date. Model and delegate read items_ directly, so rows may change only on the user-interface
 * thread. Descriptions are kept in a process-wide cache behind one lock. Renaming and deleting act
 * on the disk first and then rebuild the list with Refresh.
 */
#include <sandrel_ui/media_list.h>

#include <sandrel/media_kind.h>
#include <sandrel/ui_services.h>
#include <sandrel_ui/dialogs.h>
#include <sandrel_ui/ui_common.h>

#include <com/com.h>
#include <dshow/comptr.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QThread>

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace sandrel::ui {

namespace {

// The process-wide cache: one entry per file version (path, modification time, size).
struct CCacheItem {
  // The row's icon rather than a frame when the file gave no thumbnail.
  QImage image;
  bool has_alpha = false;
  QString text;
};
using CacheKey = std::tuple<QString, qint64, qint64>;
// Guards Cache(). LoadItemMetadata holds it while it reads a file, so another caller may wait for
// that whole read.
std::mutex g_cache_lock;
// The map is allocated once and never deleted, so no destructor runs at process exit while
// something might still use it. Callers hold g_cache_lock.
std::map<CacheKey, CCacheItem>& Cache() {
  static auto* cache = new std::map<CacheKey, CCacheItem>();
  return *cache;
}

// An empty function means that CreateReader goes through COM. The worker reads this without a
// lock, so set it while no worker runs.
CMediaListCtrl::ReaderFactory& Factory() {
  static CMediaListCtrl::ReaderFactory factory;
  return factory;
}

// The COM path needs COM initialised on the calling thread; the worker does that for itself in
// StartWorker. On success the caller owns one reference.
HRESULT CreateReader(IMetaReader** reader) {
  if (Factory()) return Factory()(reader);
  return CoCreateInstance(CLSID_MetaReader, nullptr, CLSCTX_ALL, IID_IMetaReader,
                          reinterpret_cast<void**>(reader));
}

QString Fmt(UINT id, const std::vector<FormatArg>& args) {
  return ToQ(sandrel::Format(FromQ(Str(id)), args));
}

// Day, month and year of the last write; zeros when there is none.
std::vector<FormatArg> DateArgs(const QDateTime& t) {
  // Three zeros instead of an empty list keep the argument count fixed, so the arguments that
  // follow a name keep their positions in the format string.
  if (!t.isValid()) return {0LL, 0LL, 0LL};
  const QDate d = t.date();
  return {static_cast<long long>(d.day()), static_cast<long long>(d.month()),
          static_cast<long long>(d.year())};
}

// Takes the first list by value because it is extended and returned; its arguments come before
// those of the second.
std::vector<FormatArg> Join(std::vector<FormatArg> a, const std::vector<FormatArg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A bitmap information header followed by bottom-up (or, with a negative height, top-down) rows of
// 24 or 32 bits.
QImage ImageFromDib(const uint8_t* data, size_t size) {
  // 40 bytes is the size of the header, so the fixed offsets read below lie inside the buffer.
  if (size < 40) return {};
  int32_t w = 0, h = 0;
  uint16_t bits = 0;
  // memcpy is used because the byte buffer need not be aligned for wider integers. Width is at
  // offset 4, height at 8 and bits per pixel at 14.
  std::memcpy(&w, data + 4, 4);
  std::memcpy(&h, data + 8, 4);
  std::memcpy(&bits, data + 14, 2);
  if (w <= 0 || h == 0 || w > 4096 || std::abs(h) > 4096 || (bits != 24 && bits != 32)) return {};
  const bool bottom_up = h > 0;
  const int height = std::abs(h);
  // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes, and (15 + 3) &
  // ~3 gives 16.
  const size_t row = ((static_cast<size_t>(w) * bits / 8) + 3) & ~size_t(3);
  if (size < 40 + row * static_cast<size_t>(height)) return {};
  QImage image(w, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    // In a bottom-up picture the last stored row is the top one: with height 48, y = 0 reads row
    // 47 and y = 47 reads row 0.
    const uint8_t* src = data + 40 + row * static_cast<size_t>(bottom_up ? height - 1 - y : y);
    auto* dst = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = src + static_cast<size_t>(x) * (bits / 8);
      // Pixels are stored as blue, green, red. A fourth byte is ignored, and qRgb makes the pixel
      // opaque.
      dst[x] = qRgb(p[2], p[1], p[0]);
    }
  }
  return image;
}

class ReaderFile {
 public:
  explicit ReaderFile(IMetaReader* reader, const QString& path) {
    BSTR name = SysAllocString(FromQ(path).c_str());
    loaded_ = SUCCEEDED(reader->LoadFile(name));
    SysFreeString(name);
  }
  bool loaded_ = false;
};

}  // namespace

void CMediaListCtrl::SetReaderFactory(ReaderFactory factory) { Factory() = std::move(factory); }

// Rows already on screen keep their text and picture; only later reads are affected.
void CMediaListCtrl::ClearCache() {
  std::lock_guard<std::mutex> lock(g_cache_lock);
  Cache().clear();
}

// ---- model ----

int CMediaListModel::rowCount(const QModelIndex& parent) const {
  // A table has no child rows, so a valid parent yields zero here and in columnCount.
  return parent.isValid() ? 0 : static_cast<int>(list_->items_.size());
}

int CMediaListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : (list_->check_column_ >= 0 ? 3 : 2);
}

QVariant CMediaListModel::data(const QModelIndex& index, int role) const {
  // GetItem returns null for an invalid index, whose row is -1. The delegate draws from the item
  // itself, so these roles do not decide what is painted.
  CMediaListItem* item = list_->GetItem(index.row());
  if (!item) return {};
  if (role == Qt::DisplayRole && index.column() == list_->desc_column_) return item->text;
  if (role == Qt::CheckStateRole && index.column() == list_->check_column_ && item->kind != kFolderItem)
    return item->checked ? Qt::Checked : Qt::Unchecked;
  return {};
}

QVariant CMediaListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) {
    // Without check boxes check_column_ is negative and matches no section, so the other two
    // titles still land in the right place.
    if (section == list_->check_column_) return Str(252);
    if (section == list_->thumb_column_) return Str(223);
    if (section == list_->desc_column_) return Str(222);
  }
  if (role == Qt::TextAlignmentRole)
    return section == list_->desc_column_ ? int(Qt::AlignLeft | Qt::AlignVCenter) : int(Qt::AlignCenter);
  return {};
}

// ---- delegate ----

CMediaListDelegate::CMediaListDelegate(CMediaListCtrl* list) : QStyledItemDelegate(list), list_(list) {}

// Every cell paints the background of the whole row and is clipped to its own part, so the
// selection picture runs across the columns without seams.
void CMediaListDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
  CMediaListItem* item = list_->GetItem(index.row());
  if (!item) return;
  p->save();
  // The row, shortened by one pixel at the bottom; this cell's part of it.
  const QRect row(0, option.rect.top(), list_->viewport()->width(), option.rect.height() - 1);
  p->setClipRect(option.rect);
  // Asks for the row rather than the cell, so all cells of a row agree on the background.
  const bool selected = list_->selectionModel() && list_->selectionModel()->isRowSelected(index.row(), {});
  if (selected)
    CAlphaBitmap::DrawNineSlice(2, list_->hasFocus() ? list_->selected_focus_ : list_->selected_nofocus_, *p,
                                row);
  else
    p->fillRect(row, Qt::white);
  p->setPen(Qt::black);

  const int col = index.column();
  if (col == list_->desc_column_) {
    QRect cell = option.rect.adjusted(6, 2, -6, -2);
    // The first line is the title in bold; the lines after it use the normal font.
    const QStringList lines = item->text.split(QLatin1Char('\n'));
    QFont bold = list_->font();
    bold.setWeight(QFont::Bold);
    p->setFont(bold);
    const QFontMetrics bm(bold);
    // Drawing at a point places the baseline there, so the ascent is added to keep the text below
    // the cell's top edge.
    p->drawText(cell.topLeft() + QPoint(0, bm.ascent()), lines.value(0));
    const QFont normal = list_->font();
    p->setFont(normal);
    const QFontMetrics nm(normal);
    const QStringList rest = lines.mid(1);
    // A tab anywhere in the text selects a two-column layout of label and value; otherwise the
    // rest is wrapped as running text.
    if (item->text.contains(QLatin1Char('\t'))) {
      // One tab stop after the widest label of all lines, plus 14 pixels.
      int stop = 0;
      for (const QString& l : lines)
        if (l.contains(QLatin1Char('\t')))
          stop = std::max(stop, nm.horizontalAdvance(l.section(QLatin1Char('\t'), 0, 0)));
      // If the widest label measures 50 pixels, every value starts 64 pixels from the left edge of
      // the cell.
      stop += 14;
      int y = cell.top() + bm.height();
      for (const QString& l : rest) {
        // A line without a tab is drawn whole from the left edge, even when other lines have one.
        const int tab = static_cast<int>(l.indexOf(QLatin1Char('\t')));
        if (tab >= 0) {
          p->drawText(QPoint(cell.left(), y + nm.ascent()), l.left(tab));
          p->drawText(QPoint(cell.left() + stop, y + nm.ascent()), l.mid(tab + 1));
        } else {
          p->drawText(QPoint(cell.left(), y + nm.ascent()), l);
        }
        // The bold font's height is the step for normal lines too, so all lines keep the same
        // spacing as the title.
        y += bm.height();
      }
    } else {
      QRect below = cell;
      below.setTop(cell.top() + bm.height());
      p->drawText(below, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, rest.join(QLatin1Char('\n')));
    }
  } else if (col == list_->thumb_column_) {
    // The default 76 by 60 cell less 6 pixels on each side leaves 64 by 48, the thumbnail size
    // LoadItemMetadata asks for.
    const QRect cell = option.rect.adjusted(6, 6, -6, -6);
    if (!item->thumbnail.IsEmpty()) {
      // Narrower pictures are centred: a width of 48 in a 64 pixel cell starts 8 pixels in.
      // Vertically they stay at the top.
      const int w = item->thumbnail.header.bmWidth;
      CAlphaBitmap::DrawAt(item->thumbnail, cell.left() + (cell.width() - w) / 2, cell.top(), *p, 255);
    }
  } else if (col == list_->check_column_ && item->kind != kFolderItem) {
    const CAlphaBitmap& box = item->checked ? list_->checked_ : list_->unchecked_;
    const QRect cell = option.rect;
    CAlphaBitmap::DrawAt(box, cell.left() + (cell.width() - box.header.bmWidth) / 2,
                         cell.top() + (cell.height() - box.header.bmHeight) / 2, *p, 255);
  }
  // The dotted separator.
  QPen dotted(list_->palette().color(QPalette::Button), 1, Qt::DotLine);
  // Each cell draws the full line, and the clip leaves only its own piece. As the row rectangle is
  // one pixel short, the line lies just above the cell's last pixel row.
  p->setPen(dotted);
  p->drawLine(row.left() + 6, row.bottom(), row.right() - 6, row.bottom());
  p->restore();
}

// ---- editor ----

CMLCEdit::CMLCEdit(QWidget* parent) : QLineEdit(parent) {
  setObjectName(IdName(100));
  setFrame(false);
  hide();
}

// Enter and Escape end here and do not reach QLineEdit; the list decides what they mean through
// the two signals.
void CMLCEdit::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    emit mlcReturn();
    return;
  }
  if (event->key() == Qt::Key_Escape) {
    emit mlcEscape();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void CMLCEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // Leaving the editor counts as Enter. Hiding it also takes the focus away, and the visibility
  // test keeps that from sending a second signal, which after Escape would ask for a commit.
  if (isVisible()) emit mlcReturn();
}

// ---- the list ----

CMediaListCtrl::CMediaListCtrl(QWidget* parent, bool show_checks) : QTableView(parent) {
  // The column numbers must be settled before setModel, because the model answers columnCount and
  // the header titles from them.
  if (show_checks) {
    check_column_ = 0;
    thumb_column_ = 1;
    desc_column_ = 2;
  }
  LoadBitmap(selected_focus_, 343);
  LoadBitmap(selected_nofocus_, 344);
  LoadBitmap(checked_, 366);
  LoadBitmap(unchecked_, 365);
  model_ = new CMediaListModel(this);
  setModel(model_);
  setItemDelegate(new CMediaListDelegate(this));
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setShowGrid(false);
  setWordWrap(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Fixed row height: 48 pixels of thumbnail plus a margin of 6 above and below.
  verticalHeader()->setDefaultSectionSize(60);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setStretchLastSection(false);
  // Widths can be set only after setModel, when the header has its sections.
  if (check_column_ >= 0) setColumnWidth(check_column_, 36);
  setColumnWidth(thumb_column_, 76);
  setColumnWidth(desc_column_, 300);
  // Section 0 is the check column only when check boxes are shown; otherwise a click on it does
  // nothing here.
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
    if (section == 0 && check_column_ == 0) ToggleAllChecks();
  });
  // A child of the viewport, so the rectangles from visualRect can be used as its geometry without
  // conversion.
  editor_ = new CMLCEdit(viewport());
  connect(editor_, &CMLCEdit::mlcReturn, this, &CMediaListCtrl::EndRename);
  connect(editor_, &CMLCEdit::mlcEscape, this, &CMediaListCtrl::CancelRename);
}

// The worker calls into this object, so it must have ended before any member is destroyed.
CMediaListCtrl::~CMediaListCtrl() { StopThumbnailThread(); }

// Gives the description column what the others leave: a viewport of 500 with columns of 76 and 36
// leaves 500 - 76 - 1 - 36 = 387. It never goes below 40.
void CMediaListCtrl::FitColumns() {
  int w = viewport()->width() - columnWidth(thumb_column_) - 1;
  if (check_column_ >= 0) w -= columnWidth(check_column_);
  setColumnWidth(desc_column_, std::max(w, 40));
}

void CMediaListCtrl::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  FitColumns();
}

// The list keeps ownership. The pointer is good only until the item is removed, which every
// ShowFolder does.
CMediaListItem* CMediaListCtrl::GetItem(int row) const {
  if (row < 0 || row >= static_cast<int>(items_.size())) return nullptr;
  return items_[static_cast<size_t>(row)].get();
}

// Repaints from column 0 to the description column, the last one, so the whole row is refreshed. A
// row out of range is ignored.
void CMediaListCtrl::SetCheck(int row, bool checked) {
  if (CMediaListItem* item = GetItem(row)) {
    item->checked = checked;
    viewport()->update(
        visualRect(model_->index(row, 0)).united(visualRect(model_->index(row, desc_column_))));
  }
}

bool CMediaListCtrl::GetCheck(int row) const {
  CMediaListItem* item = GetItem(row);
  return item && item->checked;
}

int CMediaListCtrl::GetFileKind(const QString& path) { return sandrel::GetFileKind(FromQ(path)); }

// The worker stops first, so that none of its results can reach a new row that has taken an old
// row's number.
void CMediaListCtrl::DeleteAllItems() {
  StopThumbnailThread();
  model_->beginResetModel();
  items_.clear();
  model_->endResetModel();
}

// The list must not live inside folder_ or an item, since both are overwritten or destroyed before
// the end; callers in this class pass a local copy.
void CMediaListCtrl::ShowFolder(const QStringList* list) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  item_list_mode_ = false;
  DeleteAllItems();
  folder_.Assign(list);
  const QString path = folder_.Path();
  QDir dir(path);
  // The list stays empty for a folder that cannot be read, but folder_ already names it, so
  // Refresh and GoToParentFolder still work from there.
  if (!dir.exists() || !dir.isReadable()) {
    QApplication::restoreOverrideCursor();
    return;
  }
  CAlphaBitmap folder_icon, video_icon, audio_icon;
  LoadBitmap(folder_icon, 341);
  LoadBitmap(video_icon, 342);
  LoadBitmap(audio_icon, 351);
  // Number of folder rows so far. Folders occupy rows 0 to folders - 1 and files follow them.
  int folders = 0;
  // Entries arrive sorted by name, which gives the row order unless sort_by_date is set. Hidden
  // entries are not requested.
  const QFileInfoList children =
      dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
  // One reset around the whole loop replaces a separate insert signal for each row.
  model_->beginResetModel();
  for (const QFileInfo& child : children) {
    auto item = std::make_unique<CMediaListItem>();
    item->items = QStringList{child.fileName()};
    item->path = child.absoluteFilePath();
    item->name = child.fileName();
    if (child.isDir()) {
      if (!show_folders) continue;
      item->kind = kFolderItem;
      item->thumbnail = folder_icon;
      item->text = Fmt(224, {FromQ(item->name)});
      // Goes behind the last folder but before the first file, so folders keep their name order.
      items_.insert(items_.begin() + folders, std::move(item));
      ++folders;
      continue;
    }
    if (!child.isFile()) continue;  // not a file of the file system
    const int kind = GetFileKind(item->path);
    if (!((kind == kAudioItem && show_audio) || (kind == kVideoItem && show_video))) continue;
    item->kind = kind;
    item->time = child.lastModified();
    item->size = child.size();
    item->thumbnail = kind == kVideoItem ? video_icon : audio_icon;
    // Marks the row for StartWorker; ApplyDescription clears the mark.
    item->pending = true;
    // A provisional text of name and date, shown until the worker delivers the real one.
    item->text = Fmt(227, Join({FromQ(item->name)}, DateArgs(item->time)));
    if (sort_by_date) {
      // Finds the first file that is strictly newer and inserts before it, so the oldest comes
      // first. Files with equal times keep their name order: a new 20 among 10, 20, 30 lands
      // before the 30.
      auto at = std::find_if(
          items_.begin() + folders, items_.end(),
          [&](const std::unique_ptr<CMediaListItem>& other) { return other->time > item->time; });
      items_.insert(at, std::move(item));
    } else {
      items_.push_back(std::move(item));
    }
  }
  model_->endResetModel();
  if (!items_.empty()) {
    setCurrentIndex(model_->index(0, desc_column_));
    selectRow(0);
  }
  // Must come after the last insertion, because each job remembers its row number.
  StartWorker();
  QApplication::restoreOverrideCursor();
}

// Returns the row really used: in a list of 3 items, an index of 99 becomes 3 and -1 becomes 0.
int CMediaListCtrl::InsertBitmapItem(int index, const QString& text, const CAlphaBitmap* bitmap) {
  auto item = std::make_unique<CMediaListItem>();
  item->kind = kOtherItem;
  item->text = text;
  if (bitmap) item->thumbnail = *bitmap;
  index = std::clamp(index, 0, static_cast<int>(items_.size()));
  model_->beginInsertRows({}, index, index);
  items_.insert(items_.begin() + index, std::move(item));
  model_->endInsertRows();
  return index;
}

void CMediaListCtrl::GoToParentFolder() {
  CNameSpaceItem parent = folder_;
  parent.RemoveLastItem();
  QStringList list = parent.Items();
  ShowFolder(&list);
  emit notify(MLN_FOLDER_CHANGED);
}

// Works on a copy of the items because ShowFolder assigns to folder_ while reading its argument.
void CMediaListCtrl::Refresh() {
  QStringList list = folder_.Items();
  ShowFolder(&list);
}

// Folders and inserted bitmap items have no media path; for them the result is false and *path is
// left untouched.
bool CMediaListCtrl::GetItemPath(int row, QString* path) const {
  CMediaListItem* item = GetItem(row);
  if (!item || item->kind == kFolderItem || item->kind == kOtherItem) return false;
  *path = item->path;
  return true;
}

void CMediaListCtrl::GetAllFiles(QStringList& files) const {
  for (int i = 0; i < GetItemCount(); ++i) {
    QString p;
    if (GetItemPath(i, &p)) files << p;
  }
}

// The selection model gives no useful order, so rows are sorted; BeginRename and ShowProperties
// rely on the first being the topmost.
QList<int> CMediaListCtrl::SelectedRows() const {
  QList<int> rows;
  if (!selectionModel()) return rows;
  for (const QModelIndex& i : selectionModel()->selectedRows()) rows << i.row();
  std::sort(rows.begin(), rows.end());
  return rows;
}

// With nothing checked and ask set, the user may agree to use the selected rows instead. Those can
// include folders, which GetCheckedFiles filters out through GetItemPath. Results are appended to
// rows.
void CMediaListCtrl::GetCheckedItems(QList<int>& rows, bool ask) {
  QList<int> checked;
  for (int i = 0; i < GetItemCount(); ++i)
    if (items_[static_cast<size_t>(i)]->checked) checked << i;
  if (checked.isEmpty() && ask && ShowMessageBox(this, Str(293), MB_YESNO | MB_ICONQUESTION) == IDYES)
    checked = SelectedRows();
  rows += checked;
}

void CMediaListCtrl::GetCheckedFiles(QStringList& files) {
  QList<int> rows;
  GetCheckedItems(rows, true);
  for (int r : rows) {
    QString p;
    if (GetItemPath(r, &p)) files << p;
  }
}

void CMediaListCtrl::UncheckAll() {
  for (auto& item : items_) item->checked = false;
  viewport()->update();
}

// Checks everything unless everything is checked already: with two of three files checked, the
// first call checks the third and the next clears all three. Folders neither count nor change.
void CMediaListCtrl::ToggleAllChecks() {
  bool all = true;
  for (auto& item : items_)
    if (item->kind != kFolderItem && !item->checked) all = false;
  for (auto& item : items_)
    if (item->kind != kFolderItem) item->checked = !all;
  viewport()->update();
}

// Empty when there is no current row, when it is not a file, or when its path is no longer of a
// known kind. Menu and playback use this as their test for a media file.
QString CMediaListCtrl::GetFocusedMediaPath() const {
  CMediaListItem* item = GetItem(currentIndex().row());
  if (!item || item->kind == kFolderItem || item->kind == kOtherItem) return {};
  return GetFileKind(item->path) ? item->path : QString();
}

// ---- worker ----

bool CMediaListCtrl::IsWorkerRunning() const { return worker_ && worker_->isRunning(); }

// Expects that no worker exists, which DeleteAllItems ensures in ShowFolder. The jobs are a
// snapshot, so the thread never touches items_.
void CMediaListCtrl::StartWorker() {
  struct Job {
    int row;
    CMediaListItem item;
  };
  auto jobs = std::make_shared<std::vector<Job>>();
  for (int i = 0; i < GetItemCount(); ++i) {
    const CMediaListItem& item = *items_[static_cast<size_t>(i)];
    if (!item.pending) continue;
    Job job{i, {}};
    job.item.path = item.path;
    job.item.name = item.name;
    job.item.time = item.time;
    job.item.size = item.size;
    job.item.kind = item.kind;
    job.item.thumbnail = item.thumbnail;
    job.item.thumbnail.bitmap = item.thumbnail.bitmap.copy();  // the worker's own picture
    jobs->push_back(std::move(job));
  }
  if (jobs->empty()) return;
  const quint64 generation = ++generation_;
  // Number of results still to be applied; WaitForDescriptions waits for it to reach zero.
  in_flight_ = static_cast<int>(jobs->size());
  worker_ = QThread::create([this, jobs, generation] {
    // COM is initialised per thread. Only a successful call is balanced by CoUninitialize, and by
    // then each reader is released, since it lives inside LoadItemMetadata.
    const HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    for (const Job& job : *jobs) {
      // Tested between files only, so a stop request waits for the file being read.
      if (stop_) break;
      CMediaDescription d = LoadItemMetadata(job.item);
      // Rows change only on the user-interface thread: the result travels there.
      QMetaObject::invokeMethod(
          this, [this, generation, row = job.row, d] { ApplyDescription(generation, row, d); },
          Qt::QueuedConnection);
    }
    if (SUCCEEDED(co)) CoUninitialize();
  });
  worker_->start(QThread::LowestPriority);
}

void CMediaListCtrl::ApplyDescription(quint64 generation, int row, const CMediaDescription& d) {
  // Comes before the decrement, because in_flight_ counts only results of the current generation.
  if (generation != generation_) return;  // a result for rows that are gone
  --in_flight_;
  CMediaListItem* item = GetItem(row);
  if (!item || !item->pending) return;
  item->pending = false;
  item->text = d.text;
  // Without an image the row keeps the icon it was given in ShowFolder.
  if (!d.image.isNull()) item->thumbnail.Assign(d.image, d.has_alpha);
  viewport()->update(visualRect(model_->index(row, 0)).united(visualRect(model_->index(row, desc_column_))));
}

// Blocks until the thread ends, since deleting a running QThread is not allowed. stop_ is cleared
// afterwards so that the next worker does not quit at once.
void CMediaListCtrl::StopThumbnailThread() {
  if (!worker_) return;
  stop_ = true;
  worker_->wait();
  delete worker_;
  worker_ = nullptr;
  stop_ = false;
  ++generation_;  // results still queued for the old rows are dropped
  in_flight_ = 0;
}

// Call it on the list's own thread. Returns false when the time runs out first.
bool CMediaListCtrl::WaitForDescriptions(int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeout_ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // A finished thread is not enough: its last results may still be queued, so the counter must
    // be down as well.
    if ((!worker_ || worker_->isFinished()) && in_flight_ <= 0) {
      QCoreApplication::processEvents();
      return true;
    }
    // The worker's results arrive as queued events, which this thread must run itself.
    QThread::msleep(2);
  }
  return false;
}

// Runs on the worker thread and uses only the copied item. Every failure returns the best
// description reached so far rather than an error.
CMediaDescription CMediaListCtrl::LoadItemMetadata(const CMediaListItem& item) {
  std::lock_guard<std::mutex> lock(g_cache_lock);
  const CString name = FromQ(item.name);
  const std::vector<FormatArg> date = DateArgs(item.time);
  // A changed file has another time or size and so misses the old entry, which stays in the map
  // until ClearCache.
  const CacheKey key{item.path, item.time.isValid() ? item.time.toMSecsSinceEpoch() : 0, item.size};
  auto hit = Cache().find(key);
  if (hit != Cache().end()) return {hit->second.text, hit->second.image.copy(), hit->second.has_alpha};

  CMediaDescription d;
  d.text = Fmt(226, Join({name}, date));
  // The plain description is cached before the file is opened. If a later step fails, the file is
  // not opened again until its time or size changes or the cache is cleared.
  Cache()[key] = {item.thumbnail.bitmap.copy(), item.thumbnail.has_alpha, d.text};

  ComPtr<IMetaReader> reader;
  // A factory may report success and still hand back no object, hence the second test.
  if (FAILED(CreateReader(reader.put())) || !reader) return d;
  BSTR path = SysAllocString(FromQ(item.path).c_str());
  HRESULT hr = reader->LoadFile(path);
  SysFreeString(path);
  if (FAILED(hr)) return d;
  double length = 0;
  VARIANT_BOOL has_video = 0, has_audio = 0;
  if (FAILED(reader->GetStreamLength(&length))) return d;
  if (FAILED(reader->GetStreamTypes(&has_video, &has_audio))) return d;
  // Fractions of a second are dropped: 200.7 becomes 200 and is shown as 3 minutes and 20 seconds.
  const long long whole = static_cast<long long>(length);
  // Video is looked at first, so a file with both kinds of stream is described by its picture size
  // and not by its sound format.
  if (has_video) {
    SHORT w = 0, h = 0;
    if (FAILED(reader->GetVideoFormat(&w, &h))) return d;
    d.text =
        Fmt(225,
            Join({name, whole / 60, whole % 60, static_cast<long long>(w), static_cast<long long>(h)}, date));
    SAFEARRAY* array = nullptr;
    // Asks for a frame from the middle of the film. The caller owns the array and must destroy it.
    if (FAILED(reader->GetThumbNail(length * 0.5, 64, 48, &array)) || !array) return d;
    void* data = nullptr;
    LONG ub = -1;
    QImage thumb;
    if (SUCCEEDED(SafeArrayGetUBound(array, 1, &ub)) && SUCCEEDED(SafeArrayAccessData(array, &data))) {
      // The upper bound is the last index, not the count: a 64 by 48 picture of 24 bits has 40 +
      // 192 * 48 = 9256 bytes and a bound of 9255.
      thumb = ImageFromDib(static_cast<const uint8_t*>(data), static_cast<size_t>(ub + 1));
      // The array must be unlocked before SafeArrayDestroy, which refuses a locked one. The pixels
      // have already been copied into thumb.
      SafeArrayUnaccessData(array);
    }
    SafeArrayDestroy(array);
    if (thumb.isNull()) return d;
    d.image = thumb;
    d.has_alpha = false;
    // The cache keeps its own copy, as d.image goes on to the user-interface thread.
    Cache()[key] = {thumb.copy(), false, d.text};
    return d;
  }
  if (has_audio) {
    LONG rate = 0;
    SHORT channels = 0, bits = 0;
    if (FAILED(reader->GetAudioFormat(&rate, &channels, &bits))) return d;
    d.text = Fmt(232, Join({name, whole / 60, whole % 60, static_cast<long long>(rate),
                            static_cast<long long>(channels), static_cast<long long>(bits)},
                           date));
    // Sound has no picture, so the entry stores the row's icon and d.image stays null.
    Cache()[key] = {item.thumbnail.bitmap.copy(), item.thumbnail.has_alpha, d.text};
  }
  return d;
}

// ---- mouse, keys, menu ----

void CMediaListCtrl::mousePressEvent(QMouseEvent* event) {
  // The base class goes first, so selection and current row are up to date when listeners receive
  // MLN_CLICK.
  QTableView::mousePressEvent(event);
  if (event->button() == Qt::LeftButton) {
    if (check_column_ >= 0) {
      const QModelIndex at = indexAt(event->position().toPoint());
      CMediaListItem* item = GetItem(at.row());
      if (at.isValid() && at.column() == check_column_ && item && item->kind != kFolderItem)
        SetCheck(at.row(), !item->checked);
    }
    emit notify(MLN_CLICK);
  }
}

void CMediaListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  QTableView::mouseDoubleClickEvent(event);
  CMediaListItem* item = GetItem(currentIndex().row());
  if (!item) return;
  if (item->kind == kFolderItem) {
    // The names are copied into a local list because ShowFolder destroys the item they come from.
    QStringList list = folder_.Items() + item->items;
    ShowFolder(&list);
    emit notify(MLN_FOLDER_CHANGED);
  } else if (item->kind == kOtherItem) {
    emit notify(MLN_ITEM_OPENED);
  } else if (!item_list_mode_) {
    PlayFocusedFile();
  }
}

void CMediaListCtrl::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Delete)
    DeleteSelected();
  else if (event->key() == Qt::Key_Menu)
    ShowContextMenu(mapToGlobal(visualRect(currentIndex()).center()));
  else if (event->key() == Qt::Key_F2)
    BeginRename();
  // The base class sees these keys too; F2 opens no editor of its own there, since edit triggers
  // are switched off.
  QTableView::keyPressEvent(event);
}

void CMediaListCtrl::contextMenuEvent(QContextMenuEvent* event) { ShowContextMenu(event->globalPos()); }

void CMediaListCtrl::ShowContextMenu(const QPoint& global) {
  // In this mode the receiver of the notification supplies the menu.
  if (item_list_mode_) {
    emit notify(MLN_CONTEXT_MENU);
    return;
  }
  const bool media = !GetFocusedMediaPath().isEmpty();
  QMenu menu(this);
  menu.setObjectName(IdName(348));
  // The slot parameter is generic because both member functions and a lambda are passed.
  auto add = [&](int id, const QString& text, bool enabled, auto slot) {
    QAction* a = menu.addAction(text, this, slot);
    a->setObjectName(IdName(id));
    a->setEnabled(enabled);
    return a;
  };
  QAction* play = add(32784, QStringLiteral("&Play"), media, &CMediaListCtrl::PlayFocusedFile);
  QFont bold = play->font();
  bold.setBold(true);
  play->setFont(bold);
  menu.setDefaultAction(play);
  add(32785, QStringLiteral("&Rename"), media, &CMediaListCtrl::BeginRename);
  add(32786, QStringLiteral("&Delete"), media, &CMediaListCtrl::DeleteSelected);
  // Needs only a selection, so it is also offered for folders, unlike the entries that need a
  // media file.
  add(32787, QStringLiteral("Show P&roperties"), !SelectedRows().isEmpty(), &CMediaListCtrl::ShowProperties);
  add(32788, QStringLiteral("Open in &Montavel..."), media, [this] { RunMontavel(GetFocusedMediaPath()); });
  // Blocks until the menu closes, so the menu can live on the stack.
  menu.exec(global);
}

void CMediaListCtrl::PlayFocusedFile() {
  const QString path = GetFocusedMediaPath();
  if (path.isEmpty()) return;
  Launcher().Start(QStringLiteral("Parvane.exe"), {path});
}

void CMediaListCtrl::DeleteSelected() {
  if (item_list_mode_) {
    emit notify(MLN_DELETE_REQUEST);
    return;
  }
  if (ShowMessageBox(this, Str(228), MB_YESNO | MB_ICONERROR) != IDYES) return;
  // After the user agrees, the worker is stopped so that it is not reading a file while it is
  // being removed.
  StopThumbnailThread();
  QStringList failed;
  for (int r : SelectedRows()) {
    QString p;
    if (!GetItemPath(r, &p)) continue;
    // A failure does not end the loop; the names are collected and reported together once the list
    // is rebuilt.
    if (!QFile::remove(p)) failed << p;
  }
  Refresh();
  emit notify(MLN_DELETED);
  if (!failed.isEmpty())
    ShowMessageBox(
        this, QStringLiteral("These files could not be deleted:\n%1").arg(failed.join(QLatin1Char('\n'))),
        MB_OK | MB_ICONERROR);
}

void CMediaListCtrl::BeginRename() {
  // Renaming is refused while files are still being read.
  if (IsWorkerRunning()) return;
  const QList<int> rows = SelectedRows();
  if (rows.isEmpty()) return;
  CMediaListItem* item = GetItem(rows.first());
  if (!item || item->kind == kFolderItem || item->kind == kOtherItem) return;
  renamed_row_ = rows.first();
  const QFileInfo info(item->path);
  QString base = info.fileName();
  const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
  // Only the last extension is cut: "a.b.mp4" is edited as "a.b". A name that merely starts with a
  // dot stays whole.
  if (dot > 0) base = base.left(dot);
  editor_->setGeometry(visualRect(model_->index(renamed_row_, desc_column_)).adjusted(2, 2, -2, -2));
  editor_->setText(base);
  editor_->show();
  editor_->selectAll();
  editor_->setFocus();
}

void CMediaListCtrl::CancelRename() {
  // Cleared before hiding, so that a commit signal caused by the loss of focus would find no row.
  renamed_row_ = -1;
  editor_->hide();
  viewport()->update();
}

void CMediaListCtrl::EndRename() {
  editor_->hide();
  viewport()->update();
  if (renamed_row_ < 0) return;
  CMediaListItem* item = GetItem(renamed_row_);
  // Cleared before any message box or rebuild, so a second call during those returns early.
  renamed_row_ = -1;
  if (!item) return;
  const QString typed = editor_->text();
  // Copied because the item is destroyed by Refresh.
  const QString old_path = item->path;
  // For "/v/a.b.mp4" this gives folder "/v/", file "a.b.mp4" and extension ".mp4".
  const qsizetype slash = old_path.lastIndexOf(QLatin1Char('/'));
  const QString folder = old_path.left(slash + 1);
  const QString file = old_path.mid(slash + 1);
  const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
  const QString extension = dot > 0 ? file.mid(dot) : QString();
  // A typed name stays in this folder: no separators, no "." or "..", not empty.
  if (typed.isEmpty() || typed.contains(QLatin1Char('/')) || typed.contains(QLatin1Char('\\')) ||
      typed == QLatin1String(".") || typed == QLatin1String("..") || typed.contains(QChar(0))) {
    ShowMessageBox(this, QStringLiteral("\"%1\" is not a valid file name.").arg(typed), MB_OK | MB_ICONERROR);
    return;
  }
  // The old extension is always put back: typing "x" yields "x.mp4", and typing "x.avi" yields
  // "x.avi.mp4".
  const QString new_path = folder + typed + extension;
  if (new_path == old_path) return;
  QString error;
  if (QFileInfo::exists(new_path))
    error = QStringLiteral("A file named \"%1\" already exists.").arg(typed + extension);
  else if (!QFile::rename(old_path, new_path))
    error = QStringLiteral("\"%1\" could not be renamed to \"%2\".").arg(file, typed + extension);
  // Rebuilt after a failure too, so the rows show what is really on disk; the error is shown last,
  // over the new list.
  Refresh();
  emit notify(MLN_RENAMED);
  if (!error.isEmpty()) ShowMessageBox(this, error, MB_OK | MB_ICONERROR);
}

// Describes only the topmost selected row and opens the file afresh on this thread, without the
// cache. A folder gets a dialog with no properties.
void CMediaListCtrl::ShowProperties() {
  const QList<int> rows = SelectedRows();
  if (rows.isEmpty()) return;
  CMediaListItem* item = GetItem(rows.first());
  if (!item) return;
  CPropertiesDlg dlg(this);
  if (item->kind != kFolderItem) {
    // Items without a stored time fall back to the time on disk; if that is missing too, a date of
    // zeros is shown.
    const QDateTime t = item->time.isValid() ? item->time : QFileInfo(item->path).lastModified();
    dlg.AddProperty(Str(266),
                    t.isValid() ? t.toString(QStringLiteral("dd.MM.yyyy")) : QStringLiteral("00.00.0000"));
  }
  ComPtr<IMetaReader> reader;
  if (item->kind != kFolderItem && SUCCEEDED(CreateReader(reader.put())) && reader) {
    BSTR path = SysAllocString(FromQ(item->path).c_str());
    const bool loaded = SUCCEEDED(reader->LoadFile(path));
    SysFreeString(path);
    double length = 0;
    VARIANT_BOOL has_video = 0, has_audio = 0;
    if (loaded && SUCCEEDED(reader->GetStreamLength(&length)) &&
        SUCCEEDED(reader->GetStreamTypes(&has_video, &has_audio))) {
      if (has_video) {
        dlg.AddProperty(Str(275), Str(267));
        SHORT w = 0, h = 0;
        reader->GetVideoFormat(&w, &h);
        dlg.AddProperty(Str(269), QString::number(w));
        dlg.AddProperty(Str(270), QString::number(h));
        dlg.AddProperty(Str(271), QString::asprintf("%.2f", length));
        double fps = 0;
        // The frame rate row appears only when the reader can supply a value.
        if (SUCCEEDED(reader->GetVideoFrameRate(&fps)))
          dlg.AddProperty(Str(400), QString::asprintf("%.2f", fps));
      } else {
        dlg.AddProperty(Str(275), Str(268));
      }
      if (has_audio) {
        dlg.AddProperty(Str(276), Str(267));
        LONG rate = 0;
        SHORT channels = 0, bits = 0;
        reader->GetAudioFormat(&rate, &channels, &bits);
        dlg.AddProperty(Str(272), QString::number(rate));
        dlg.AddProperty(Str(273), QString::number(channels));
        dlg.AddProperty(Str(274), QString::number(bits));
      } else {
        dlg.AddProperty(Str(276), Str(268));
      }
    }
  }
  dlg.Fill();
  RunModal(dlg);
}

}  // namespace sandrel::ui
