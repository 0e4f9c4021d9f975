/*
 * Edits each controller's alarm limits and actions, which are kept in a table named after the
 * controller plus "_Val", through the database module's single shared AlarmValueTable.
 * FillDeviceTabs supplies the controller list and the tabs. Showing the form or changing tabs
 * enters a tab: the table opens, its values go into the sensors, and the sensors' numbers, types
 * and limits are written back. Leaving the tab (changing tabs, focus moving out of the tab
 * control, or hiding the form) copies the table into the sensors again under SensorDataLock. The
 * grid model keeps a text copy of the rows and sends its writes through WriteField.
 */
#include "app/SetAlarmValues.h"

#include <QApplication>
#include <QFrame>
#include <QHeaderView>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTableView>
#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>

#include "app/DataBase.h"
#include "app/DialogSelAktion.h"
#include "app/ErrorText.h"
#include "app/UiThread.h"
#include "link/BusShared.h"
#include "platform/Database.h"
#include "platform/Text.h"
#include "ui_SetAlarmValues.h"

TAlarmForm* AlarmForm = nullptr;

namespace {

const char* const kLower = "UntererAlarmwert";
const char* const kUpper = "ObererAlarmwert";
const char* const kAction = "Aktion";

// The shortest decimal that reads back as the same 32-bit float, so that the table shows
// 7.12 rather than the float's widened 7.11999988555908.
double StoredLimit(float v) {
  // to_chars on a float gives the shortest text that reads back as that float, and from_chars
  // turns that text into a double; if parsing fails, d keeps the plain widened value.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = v;
  std::from_chars(buf, r.ptr, d);
  return d;
}

}  // namespace

// A comma counts as a decimal point, so " 3,5 " becomes 3.5f; text that is not finite or lies
// beyond FLT_MAX is rejected, and value is then left unchanged.
bool ParseAlarmLimit(const std::string& text, float& value) {
  std::string s = Trim(text);
  for (char& c : s)
    if (c == ',') c = '.';
  double d = 0;
  if (!TryStrToFloat(s, d) || !std::isfinite(d) || std::fabs(d) > FLT_MAX) return false;
  value = static_cast<float>(d);
  return true;
}

// ---------------------------------------------------------------------------------------
// Grid model

TAlarmValueModel::TAlarmValueModel(TTable& table, QObject* parent)
    : QAbstractTableModel(parent), table_(table) {}

// Reads the whole table into text rows and leaves the cursor on the first record; an inactive
// table gives a grid with no rows and no columns.
void TAlarmValueModel::Reload() {
  beginResetModel();
  names_.clear();
  rows_.clear();
  if (table_.Active()) {
    for (int i = 0; i < table_.FieldCount(); ++i) names_.push_back(table_.Fields(i).FieldName());
    table_.First();
    while (!table_.Eof()) {
      rows_.push_back(CurrentRow());
      table_.Next();
    }
    table_.First();
  }
  endResetModel();
}

// Works on the record under the table's cursor. Non-null float fields are narrowed to float so the
// grid shows the sensor's value, for example "7,12"; every other field, null floats included, goes
// through AsString.
std::vector<QString> TAlarmValueModel::CurrentRow() {
  std::vector<QString> row;
  for (int i = 0; i < table_.FieldCount(); ++i) {
    TField& f = table_.Fields(i);
    if (f.DataType() == ftFloat && !f.IsNull()) {
      // Limits as the float the sensor holds, with a decimal comma.
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f.AsFloat()));
      std::string t(buf, r.ptr);
      for (char& c : t)
        if (c == '.') c = ',';
      row.push_back(QString::fromStdString(t));
    } else {
      row.push_back(QString::fromStdString(f.AsString()));
    }
  }
  return row;
}

// Searches the field names captured at the last Reload, comparing with SameText; returns -1 if the
// name is missing, and also before any Reload.
int TAlarmValueModel::FieldIndex(const std::string& name) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (SameText(names_[i], name)) return static_cast<int>(i);
  return -1;
}

// Any position outside the cached rows gives an empty string instead of an out-of-range access.
QString TAlarmValueModel::Cell(int row, int column) const {
  if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return {};
  return rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
}

int TAlarmValueModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TAlarmValueModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(names_.size());
}

QVariant TAlarmValueModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
  return Cell(index.row(), index.column());
}

QVariant TAlarmValueModel::headerData(int section, Qt::Orientation o, int role) const {
  if (role != Qt::DisplayRole || o != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  return QString::fromStdString(names_[static_cast<std::size_t>(section)]);
}

// Only the two limit columns can be edited in place; the action column changes through the action
// dialog instead.
Qt::ItemFlags TAlarmValueModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.isValid() && (index.column() == FieldIndex(kLower) || index.column() == FieldIndex(kUpper)))
    f |= Qt::ItemIsEditable;
  return f;
}

bool TAlarmValueModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
  return WriteField(index.row(), names_[static_cast<std::size_t>(index.column())],
                    value.toString().toStdString());
}

// Steps forward from the first record, so the cost grows with row; returns false if the table has
// fewer rows than that.
bool TAlarmValueModel::GoToRow(int row) {
  if (!table_.Active() || row < 0) return false;
  table_.First();
  for (int i = 0; i < row && !table_.Eof(); ++i) table_.Next();
  return !table_.Eof();
}

// Limit text is checked before the table is touched, and bad text only shows a conversion error. A
// failed Post cancels the edit and rethrows to the outer handler, which shows the error. In either
// case the cached row is then read back from the table, so a rejected edit shows the stored value
// again, and the whole row is reported as changed.
bool TAlarmValueModel::WriteField(int row, const std::string& field, const std::string& text) {
  const int column = FieldIndex(field);
  if (column < 0 || row < 0 || row >= rowCount()) return false;
  const bool limit = SameText(field, kLower) || SameText(field, kUpper);
  float v = 0;
  if (limit && !ParseAlarmLimit(text, v)) {
    ShowError(EConvertError(text, TConvertKind::Float, field));
    return false;
  }
  bool ok = false;
  try {
    // Returning here skips the refresh and leaves dataChanged unsent.
    if (!GoToRow(row)) return false;
    table_.Edit();
    try {
      if (limit)
        table_.FieldByName(field).SetAsFloat(StoredLimit(v));
      else
        table_.FieldByName(field).SetAsString(text);
      table_.Post();
      ok = true;
    } catch (...) {
      table_.Cancel();
      throw;
    }
  } catch (const std::exception& e) {
    ShowError(e);
  }
  // The row as the table now holds it.
  try {
    // If this read fails it is ignored, and the cached row keeps its earlier text.
    if (GoToRow(row)) rows_[static_cast<std::size_t>(row)] = CurrentRow();
    table_.First();
  } catch (const std::exception&) {
  }
  emit dataChanged(index(row, 0), index(row, columnCount() - 1));
  return ok;
}

// ---------------------------------------------------------------------------------------
// Form

TAlarmForm::TAlarmForm(TDataModule2& database, QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TAlarmForm>()), db_(database) {
  ui->setupUi(this);
  TabControl1 = ui->TabControl1;
  TabBar1 = ui->TabBar1;
  AlarmValueDBGrid = ui->AlarmValueDBGrid;
  TabBar1->setExpanding(false);
  // The model and the form share the module's table; entering a tab closes and renames that table
  // under the model, so Reload has to follow.
  model_ = new TAlarmValueModel(db_.AlarmValueTable, this);
  AlarmValueDBGrid->setModel(model_);
  AlarmValueDBGrid->verticalHeader()->setDefaultSectionSize(20);
  AlarmValueDBGrid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                    QAbstractItemView::AnyKeyPressed);
  connect(ui->Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });
  connect(TabBar1, &QTabBar::currentChanged, this, [this](int) { Guarded([this] { TabChanged(); }); });
  connect(AlarmValueDBGrid, &QTableView::doubleClicked, this,
          [this](const QModelIndex&) { Guarded([this] { AlarmValueDBGridDblClick(); }); });
  // Application-wide focus changes tell the form when focus leaves the tab control, even when no
  // tab change happens.
  connect(qApp, &QApplication::focusChanged, this,
          [this](QWidget* old, QWidget* now) { FocusChanged(old, now); });
  if (!AlarmForm) AlarmForm = this;
}

TAlarmForm::~TAlarmForm() {
  if (AlarmForm == this) AlarmForm = nullptr;
}

// filling_ stops the tab removals and additions from running TabChanged, and clearing entered_
// prevents a later exit from writing to a controller of the old list. The new tabs are not entered
// here.
void TAlarmForm::FillDeviceTabs(TControllerList& list) {
  filling_ = true;
  list_ = &list;
  entered_ = nullptr;
  while (TabBar1->count() > 0) TabBar1->removeTab(0);
  for (int i = 0; i < list.GetControllerCount(); ++i)
    if (TKorvidan* c = list.GetController(i))
      TabBar1->addTab(QString::fromStdString(c->GetIdent()->GetName()));
  filling_ = false;
}

TKorvidan* TAlarmForm::SelectedController() const {
  if (!list_ || list_->GetControllerCount() == 0) return nullptr;
  const int i = TabBar1->currentIndex();
  // The check guards against a tab index that no longer matches the list.
  return i >= 0 && i < list_->GetControllerCount() ? list_->GetController(i) : nullptr;
}

// Table row i goes to sensor i, for at most SensorCount rows or until the table ends. If any of
// the three fields is missing, no sensor is changed. The cursor is left on the first record.
void TAlarmForm::CopyTableToSensors(TKorvidan& controller) {
  TTable& t = db_.AlarmValueTable;
  if (!t.Active()) return;
  TField* lower = t.FindField(kLower);
  TField* upper = t.FindField(kUpper);
  TField* action = t.FindField(kAction);
  if (!lower || !upper || !action) return;
  t.First();
  {
    std::lock_guard<TCriticalSection> lock(SensorDataLock);
    for (int i = 0; i < TKorvidan::SensorCount && !t.Eof(); ++i) {
      TSensor* s = controller.GetSensor(i);
      // A value no float can hold (the table was changed elsewhere) leaves the limit alone.
      auto usable = [](TField* f) {
        return !f->IsNull() && std::isfinite(f->AsFloat()) && std::fabs(f->AsFloat()) <= FLT_MAX;
      };
      if (usable(upper)) s->SetUpperLimit(static_cast<float>(upper->AsFloat()));
      if (usable(lower)) s->SetLowerLimit(static_cast<float>(lower->AsFloat()));
      s->SetActionText(action->AsString());
      t.Next();
    }
  }
  t.First();
}

// Does nothing while the form is visible, because closing and renaming the shared table would pull
// it away from the grid in view. Missing tables are not created here. The table is left closed and
// entered_ is left null.
void TAlarmForm::LoadStoredLimits(TControllerList& list) {
  if (isVisible()) return;
  TTable& t = db_.AlarmValueTable;
  for (int i = 0; i < list.GetControllerCount(); ++i) {
    TKorvidan* c = list.GetController(i);
    if (!c) continue;
    t.Close();
    entered_ = nullptr;
    t.SetTableName(c->GetIdent()->GetName() + "_Val");
    if (!t.Exists()) continue;
    // Another program's file holds no limits of this one: the others are loaded all the same.
    try {
      TDataModule2::CheckLayout(t, TDataModule2::AlarmValueLayout());
    } catch (const EDatabaseError& e) {
      ShowError(e);
      continue;
    }
    t.Open();
    CopyTableToSensors(*c);
    t.Close();
  }
}

// The grid stays hidden until the end, so when there is no controller, or when CheckLayout or a
// write throws, it remains hidden and the exception goes to the caller.
void TAlarmForm::TabControl1Enter() {
  AlarmValueDBGrid->hide();
  TKorvidan* c = SelectedController();
  if (!c) return;
  TTable& t = db_.AlarmValueTable;
  t.Close();
  entered_ = nullptr;
  t.SetTableName(c->GetIdent()->GetName() + "_Val");
  if (!t.Exists()) {
    TDataModule2::DefineAlarmValueFields(t);
    t.CreateTable();
  }
  TDataModule2::CheckLayout(t, TDataModule2::AlarmValueLayout());
  t.Open();
  // entered_ is set only once the table is open, so an exit copies only from a table that opened.
  entered_ = c;
  // What an earlier run configured is kept: the table's limits and actions first go into
  // the sensors, which then write them back with their numbers and types.
  CopyTableToSensors(*c);
  t.First();
  {
    std::lock_guard<TCriticalSection> lock(SensorDataLock);
    // Writes exactly SensorCount rows and appends where the table is shorter; rows past that are
    // left as they are. The action field is not written here, since it reaches the sensors from
    // the table.
    for (int i = 0; i < TKorvidan::SensorCount; ++i) {
      TSensor* s = c->GetSensor(i);
      if (t.Eof())
        t.Append();
      else
        t.Edit();
      try {
        t.FieldByName("SensorNr").SetAsInteger(i + 1);
        t.FieldByName("SensorTyp").SetAsString(s->GetTypeText());
        t.FieldByName(kUpper).SetAsFloat(StoredLimit(s->GetUpperLimit()));
        t.FieldByName(kLower).SetAsFloat(StoredLimit(s->GetLowerLimit()));
        t.Post();
      } catch (...) {
        // The unposted row is dropped; the lock is released as the exception leaves the block.
        t.Cancel();
        throw;
      }
      t.Next();
    }
  }
  t.First();
  model_->Reload();
  // Each column as wide as its title or its widest value, so that no title is cut.
  AlarmValueDBGrid->resizeColumnsToContents();
  AlarmValueDBGrid->show();
}

void TAlarmForm::TabControl1Exit() {
  // Copies only if the controller whose table is open is still in the list, compared by pointer,
  // so a controller that was removed is never written.
  if (!entered_ || !list_) return;
  // The controller whose table is open, while it is still registered.
  for (int i = 0; i < list_->GetControllerCount(); ++i)
    if (list_->GetController(i) == entered_) return CopyTableToSensors(*entered_);
}

void TAlarmForm::TabChanged() {
  if (filling_) return;
  // The edits of the tab left behind reach its controller before another table opens.
  TabControl1Exit();
  TabControl1Enter();
}

void TAlarmForm::FocusChanged(QWidget* old, QWidget* now) {
  // Acts only when focus moves from inside the tab control to a widget outside it, or to no
  // widget.
  if (!old || !TabControl1->isAncestorOf(old) ||
      (now && (now == TabControl1 || TabControl1->isAncestorOf(now))))
    return;
  // An editor of the grid gives its value to the table when it closes; take it after that.
  Guarded([this] { TabControl1Exit(); });
}

void TAlarmForm::AlarmValueDBGridDblClick() {
  if (!ActionDialog) return;
  PlaceActionDialog();
  const QModelIndex current = AlarmValueDBGrid->currentIndex();
  if (!current.isValid() || current.column() != model_->FieldIndex(kAction)) return;
  const int row = current.row();
  // Both callbacks capture the row that was double-clicked. The current text becomes an action
  // code by way of a temporary sensor's SetActionText and GetActionCode.
  ActionDialog->CurrentActionCode = [this, row] {
    TSensor probe(0);
    probe.SetActionText(model_->Cell(row, model_->FieldIndex(kAction)).toStdString());
    return probe.GetActionCode();
  };
  ActionDialog->WriteAction = [this, row](const std::string& action) {
    model_->WriteField(row, kAction, action);
  };
  // Asked for again while it is open, it comes to the front with the action of the row now
  // chosen, the row its "OK" writes.
  if (ActionDialog->isVisible()) ActionDialog->FormActivate();
  ShowAsked(*ActionDialog);
}

// Places the dialog beside the visible part of the action column. Example: left 800, right 900,
// frame width 300, screen right edge 1279. Then 908 + 300 exceeds 1280, so x becomes 800 - 8 - 300
// = 492; after that x and y are clamped to stay within the screen's available area.
void TAlarmForm::PlaceActionDialog() {
  QTableView& grid = *AlarmValueDBGrid;
  const int column = model_->FieldIndex(kAction);
  if (column < 0) return;
  // The column's cells as far as the grid shows them, on the screen.
  const QRect viewport(grid.viewport()->mapToGlobal(QPoint(0, 0)), grid.viewport()->size());
  const int left = viewport.left() + grid.columnViewportPosition(column);
  const int right = std::min(left + grid.columnWidth(column), viewport.right() + 1);
  if (right <= std::max(left, viewport.left())) return;  // scrolled out of sight
  QSize frame = ActionDialog->frameGeometry().size();
  // Not yet framed by the window system: framed as this form is.
  if (frame == ActionDialog->size()) frame += frameGeometry().size() - size();
  const QRect area = screen()->availableGeometry();
  // On the column's right, or on its left where the screen has no room on the right; 80 pixels
  // below the form's top.
  constexpr int kGap = 8;
  int x = right + kGap;
  if (x + frame.width() > area.right() + 1 && left - kGap - frame.width() >= area.left())
    x = left - kGap - frame.width();
  x = std::max(area.left(), std::min(x, area.right() + 1 - frame.width()));
  const int y = std::max(area.top(), std::min(pos().y() + 80, area.bottom() + 1 - frame.height()));
  ActionDialog->move(x, y);
}

// Hiding is the only way to close, and hideEvent copies the open table into the sensors.
void TAlarmForm::Button1Click() { hide(); }

void TAlarmForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Showing the form enters its tabs.
  Guarded([this] { TabControl1Enter(); });
}

void TAlarmForm::hideEvent(QHideEvent* e) {
  QDialog::hideEvent(e);
  Guarded([this] { TabControl1Exit(); });
}
