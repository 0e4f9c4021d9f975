// Where the application's windows and boxes appear, on a screen of 1024×768 (the offscreen
// platform's screen is set so in main): every window opens wholly on the screen at its
// designed size, wherever it was placed before; a box that the acquisition raises stands above
// the main window and leaves the keyboard with the window the user types in.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMoveEvent>
#include <QRadioButton>
#include <QTableView>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/Application.h"
#include "app/DatabaseMove.h"
#include "app/DialogSelAktion.h"
#include "app/DlgReadSaveData.h"
#include "app/DlgUpdate.h"
#include "app/GraphicOverview.h"
#include "app/IntervallFrm.h"
#include "app/Main.h"
#include "app/PrintOrientation.h"
#include "app/Sensorgraphic.h"
#include "app/SetAlarmValues.h"
#include "app/SharedState.h"
#include "app/StoredDataWindow.h"
#include "app/UiThread.h"
#include "app/ValueBoard.h"
#include "fax/ui/OnScreen.h"
#include "link/RS485BusNew.h"
#include "link/SensorRecords.h"
#include "programming/ProgDataTransfer.h"
#include "programming/ui/ProgrammingForm.h"
#include "programming/ui/TransferForms.h"
#include "serial/ComSelect.h"
#include "serial/ComSelectForm.h"
#include "tests/main/Driver.h"
#include "tests/programming_ui/ProgrammingSample.h"
#include "tests/support/TempDir.h"

namespace {

using e2e::RunUntil;

QRect Area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

QMessageBox* OpenBox(const QString& text) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->text().contains(text))
      return box;
  return nullptr;
}

// The title of the window that has the keyboard.
std::string ActiveTitle() {
  return QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle().toStdString() : "-";
}

// Whether the window system gives the window the keyboard (runs the events until it does).
bool Active(const QWidget& w, int timeoutMs = 15000) {
  return RunUntil([&] { return QGuiApplication::focusWindow() == w.windowHandle(); }, timeoutMs);
}

// Keys as the keyboard sends them: to whatever has the keyboard focus.
void Type(const QString& text) {
  for (QChar c : text) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return;
    QKeyEvent press(QEvent::KeyPress, c.unicode(), Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, c.unicode(), Qt::NoModifier, QString(c));
    QApplication::sendEvent(focus, &press);
    QApplication::sendEvent(focus, &release);
  }
}

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1024, 768));
    driver.start(50);
    QObject::connect(&driver, &QTimer::timeout, [this] { user.Act(); });
  }
  void TearDown() override {
    MessageSink = nullptr;
    TForm1::ConfirmSink = nullptr;
  }

  // The application with its cycles one after another; no box stands in the way, and every
  // question is answered "Ja".
  std::unique_ptr<TKorvidanApplication> NewApplication() {
    MessageSink = [](const std::string&, TMsgKind) {};
    TForm1::ConfirmSink = [](const std::string&) { return true; };
    auto app = std::make_unique<TKorvidanApplication>();
    app->MainForm->FState.SetIntervalSeconds(0);
    app->Bus->ListenMilliseconds = 500;
    return app;
  }

  e2e::Sandbox sandbox;
  e2e::User user;
  QTimer driver;
};

// Every window of the application, placed where its bottom right lies off the screen ("Grafik
// Sensor" once opened at y = 333 with its 450 pixels of height), opens wholly inside the
// available area, at the size it was made with.
TEST_F(WindowsTest, EveryWindowOpensWhollyOnTheScreenAtItsDesignedSize) {
  std::vector<std::string> boxes;
  MessageSink = [&](const std::string& text, TMsgKind) { boxes.push_back(text); };
  e2e::Simulator sim({"--fixed", "--period", "1"});
  ASSERT_FALSE(sim.Path().empty());
  setenv("SIO_COM1", sim.Path().c_str(), 1);
  InstallComSelectPrompt();
  user.startAcquisition = false;
  // The windows of the start-up, where they stood when first seen, before the user answers.
  std::map<std::string, QRect> startUp;
  driver.disconnect();
  QObject::connect(&driver, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) startUp.emplace(w->windowTitle().toStdString(), w->frameGeometry());
    user.Act();
  });
  auto app = std::make_unique<TKorvidanApplication>();
  app->Show();
  ASSERT_TRUE(RunUntil([&] { return user.startAnswers == 1; }, 30000)) << "no start question";
  driver.stop();
  EXPECT_EQ(user.portDialogs, 1);
  for (const char* title : {"Select Port", "ovu dralmit v0.19.0", "Dralmit Startup"})
    EXPECT_EQ(startUp.count(title), 1u) << title;
  for (const auto& [title, frame] : startUp) EXPECT_TRUE(Area().contains(frame)) << title;

  // A file dialog that a window opens as it shows ("Datenbanken verschieben") is cancelled.
  const e2e::CancellingFileDialogs cancel;

  const QRect area = Area();
  std::vector<std::string> walked;
  std::set<QWidget*> seen;
  for (bool more = true; more;) {
    more = false;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      const Qt::WindowType type = w->windowType();
      if ((type != Qt::Window && type != Qt::Dialog && type != Qt::Tool) || !seen.insert(w).second) continue;
      more = true;
      const std::string title = w->windowTitle().toStdString();
      SCOPED_TRACE(title);
      walked.push_back(title);
      const bool wasVisible = w->isVisible();
      w->hide();
      const QSize designed = w->size();
      const QSize frame = w->frameGeometry().size();
      w->move(area.right() + 1 - frame.width() / 2, area.bottom() + 1 - frame.height() / 2);
      w->show();
      ASSERT_TRUE(RunUntil([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }, 15000));
      const QRect placed = w->frameGeometry();
      EXPECT_TRUE(area.contains(placed))
          << placed.width() << "x" << placed.height() << " at " << placed.x() << "," << placed.y();
      // Not made smaller to fit (a layout may widen a window a little beyond its form's size).
      EXPECT_GE(w->width(), designed.width());
      EXPECT_GE(w->height(), designed.height());
      if (!wasVisible) w->hide();
    }
  }
  EXPECT_NE(std::find(walked.begin(), walked.end(), "Grafik Sensor"), walked.end());
  EXPECT_NE(std::find(walked.begin(), walked.end(), "Grafik Übersicht"), walked.end());
  EXPECT_GE(walked.size(), 30u);

  app->MainForm->close();
  app.reset();
}

// While the user types in the programming window, the acquisition hears nothing on the bus:
// its box stands above the main window, and the keys go on into the field.
TEST_F(WindowsTest, ABoxFromTheAcquisitionStandsAboveTheMainWindowAndLeavesTheKeyboard) {
  e2e::Simulator sim({"--fixed", "--period", "1"});
  ASSERT_FALSE(sim.Path().empty());
  setenv("SIO_COM1", sim.Path().c_str(), 1);
  InstallComSelectPrompt();
  const std::string file = sandbox.Write("sample.prg", sample::PrgFile(sample::Configuration()));
  user.startAcquisition = false;
  auto app = std::make_unique<TKorvidanApplication>();
  TForm1& main = *app->MainForm;
  main.FState.SetIntervalSeconds(0);
  app->Bus->ListenMilliseconds = 500;
  app->Show();
  ASSERT_TRUE(RunUntil([&] { return user.startAnswers == 1; }, 30000));
  driver.stop();
  ASSERT_FALSE(main.IsCollecting());

  // "korvidan konfigurieren", a file opened through its dialog, a field typed in.
  main.korvidanprogrammieren1->trigger();
  TProgrammingForm& programming = *app->Programming;
  QFileDialog* open = programming.odProgData();
  QTimer::singleShot(0, open, [open, file] {
    if (auto* list = open->findChild<QAbstractItemView*>("listView")) list->clearSelection();
    if (auto* name = open->findChild<QLineEdit*>("fileNameEdit")) name->setText(QString::fromStdString(file));
    QMetaObject::invokeMethod(open, "accept");
  });
  programming.Dateiffnen1->trigger();
  auto* field = programming.findChild<QLineEdit*>("PhPanelWertSommerTag");
  ASSERT_NE(field, nullptr);
  ASSERT_TRUE(field->isEnabled()) << "the file did not load";
  // A click into the field.
  programming.activateWindow();
  field->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(RunUntil([&] { return QApplication::focusWidget() == field; }, 15000));
  field->clear();
  Type("7");

  // The acquisition starts (as after a programming-data read) on a silent bus.
  ASSERT_TRUE(sim.Command("silent on"));
  main.StartAcquisition();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(RunUntil([&] { return (box = OpenBox(NoDataMessage)) != nullptr; }, 20000));
  // The window system has shown the box (and activated it, where it does so).
  ASSERT_TRUE(RunUntil([&] { return box->windowHandle()->isExposed(); }, 15000));
  EXPECT_EQ(box->windowHandle()->transientParent(), main.windowHandle());
  EXPECT_TRUE(Active(programming)) << "the keyboard went to " << ActiveTitle();
  EXPECT_EQ(QApplication::focusWidget(), field);
  Type("25");
  EXPECT_EQ(field->text().toStdString(), "725");
  EXPECT_FALSE(box->isModal());
  box->close();

  // The fifth cycle merges its rows, with the progress box above the main window: the keys
  // still go into the field afterwards.
  struct Shows : QObject {
    int shown = 0, hidden = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Show) ++shown;
      if (e->type() == QEvent::Hide) ++hidden;
      return false;
    }
  } progress;
  app->UpdateBox->installEventFilter(&progress);
  ASSERT_TRUE(RunUntil([&] { return progress.hidden >= 1; }, 30000)) << "no merge";
  EXPECT_EQ(app->UpdateBox->windowHandle()->transientParent(), main.windowHandle());
  EXPECT_TRUE(Active(programming)) << "the keyboard went to " << ActiveTitle();
  EXPECT_EQ(QApplication::focusWidget(), field);
  Type("8");
  EXPECT_EQ(field->text().toStdString(), "7258");
  app->UpdateBox->removeEventFilter(&progress);

  programming.close();
  main.close();
  app.reset();
}

// Whether a window stands above another (the main window, the form that opened it): its
// window is owned by the other's and is of the kind that a window system keeps above its owner
// (X11 keeps no plain window above another).
testing::AssertionResult StandsAbove(const QWidget& w, const QWidget& owner) {
  const std::string title = w.windowTitle().toStdString();
  if (!w.isVisible()) return testing::AssertionFailure() << title << " is not shown";
  if (!w.windowHandle() || w.windowHandle()->transientParent() != owner.windowHandle())
    return testing::AssertionFailure() << title << " is not owned by " << owner.windowTitle().toStdString();
  if (w.windowType() == Qt::Window) return testing::AssertionFailure() << title << " is a window of its own";
  return testing::AssertionSuccess();
}

// Asks for a shown window again while another one covers it and has the keyboard (the user
// clicked into that one): the window comes to the front and the window system activates it.
// The offscreen platform keeps no stacking of its own: the raise asked of it is what is seen of
// the front.
testing::AssertionResult ComesToTheFrontWhenAskedAgain(QWidget& w, QWidget& cover,
                                                       const std::function<void()>& ask) {
  const std::string title = w.windowTitle().toStdString();
  if (!w.isVisible()) return testing::AssertionFailure() << title << " is not shown";
  cover.raise();
  cover.activateWindow();
  if (!Active(cover))
    return testing::AssertionFailure() << cover.windowTitle().toStdString() << " did not take the keyboard";
  struct Seen : QObject {
    bool raised = false, activated = false;
    bool eventFilter(QObject*, QEvent* e) override {
      raised = raised || e->type() == QEvent::ZOrderChange;
      activated = activated || e->type() == QEvent::WindowActivate;
      return false;
    }
  } seen;
  w.installEventFilter(&seen);
  ask();
  RunUntil([&] { return seen.activated; }, 15000);
  w.removeEventFilter(&seen);
  if (!seen.activated)
    return testing::AssertionFailure()
           << title << " asked for again: the keyboard stayed with " << ActiveTitle();
  if (!seen.raised) return testing::AssertionFailure() << title << " asked for again was not raised";
  return testing::AssertionSuccess();
}

// The forms that the menus open stand above the main window for as long as they are shown,
// centred on it unless they are placed otherwise ("aktuelle Werte", on the screen), and come to
// the front with the keyboard when asked for again while another one covers them.
// "Datenbanken verschieben" merges the rows with the acquisition stopped and stays above the
// main window; once the user closes it, the acquisition runs again and stores its rows.
TEST_F(WindowsTest, FormsOpenedFromTheMenusStandAboveTheMainWindow) {
  e2e::Simulator sim({"--fixed", "--period", "1"});
  ASSERT_TRUE(sim.OfferOnCom1());
  auto app = NewApplication();
  TForm1& main = *app->MainForm;
  std::atomic<int> stored{0};
  e2e::CountStoredCycles(stored);
  app->Show();
  ASSERT_TRUE(RunUntil([&] { return user.startAnswers == 1 && stored >= 1; }, 30000));
  driver.stop();  // the questions are answered here
  auto centred = [&](const QWidget& w) -> testing::AssertionResult {
    const QPoint off = w.frameGeometry().center() - main.frameGeometry().center();
    if (off.manhattanLength() <= 4) return testing::AssertionSuccess();
    return testing::AssertionFailure() << w.windowTitle().toStdString() << " stands " << off.x() << ","
                                       << off.y() << " off the main window's centre";
  };
  // The file dialog that "Datenbanken verschieben" opens as it shows is cancelled.
  const e2e::CancellingFileDialogs cancel;

  // The question answered "Ja" in its box: the form has the keyboard afterwards, and its
  // caption stands whole in a title bar, which holds the window's icon and three buttons
  // beside it, some 25 pixels each (at 262 pixels "Datenbank…erschieben" was seen).
  TForm1::ConfirmSink = nullptr;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
      for (QAbstractButton* b : box->buttons())
        if (box->text().startsWith("Soll die Datenbank") && b->text() == "Ja") b->click();
  });
  answer.start(20);
  main.Datenbankenverschieben1->trigger();
  answer.stop();
  TForm1::ConfirmSink = [](const std::string&) { return true; };
  TDatabaseMoveForm& move = *app->MoveForm;
  EXPECT_TRUE(StandsAbove(move, main));
  EXPECT_TRUE(centred(move));
  EXPECT_FALSE(main.IsCollecting());
  EXPECT_TRUE(MainFlags.FTempDataMerged);
  EXPECT_TRUE(Active(move)) << "the keyboard went to " << ActiveTitle();
  QFont bold = move.font();
  bold.setBold(true);
  EXPECT_GE(move.frameGeometry().width(), QFontMetrics(bold).horizontalAdvance(move.windowTitle()) + 4 * 25);

  // "gespeicherte Daten lesen": the progress form, then the listing's window.
  main.gespeicherteDatenlesen1->trigger();
  EXPECT_TRUE(StandsAbove(*app->ReadSaveData, main));
  EXPECT_TRUE(centred(*app->ReadSaveData));
  ASSERT_TRUE(RunUntil([&] { return app->StoredData->isVisible(); }, 30000));
  EXPECT_TRUE(StandsAbove(*app->StoredData, main));
  EXPECT_TRUE(centred(*app->StoredData));
  EXPECT_TRUE(StandsAbove(*app->ReadSaveData, main));

  // The other forms of the menus.
  std::vector<std::pair<QAction*, QWidget*>> forms{{main.Datenbankenverschieben1, &move}};
  for (QAction* item : {main.Grafik1, main.Vorschaugrafik1, main.FaxKonfiguration1,
                        main.korvidanprogrammieren1, main.Bezeichnung1, main.aktuelleWerteanzeigen1}) {
    SCOPED_TRACE(item->text().toStdString());
    std::set<QWidget*> before;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) before.insert(w);
    item->trigger();
    int opened = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && !before.count(w) && !qobject_cast<QMessageBox*>(w)) {
        ++opened;
        EXPECT_TRUE(StandsAbove(*w, main));
        // The value board's item shows and hides it in turn.
        if (item == main.aktuelleWerteanzeigen1)
          w->close();
        else
          forms.emplace_back(item, w);
      }
    EXPECT_EQ(opened, 1);
  }

  // Each form, asked for again while the one asked for before covers it, comes to the front
  // with the keyboard. So does the stored data's progress, asked for again after its read and
  // during the next one (the controller holds back its answer meanwhile), and the listing
  // once it is read.
  QWidget* cover = forms.back().second;
  for (const auto& [item, w] : forms) {
    EXPECT_TRUE(ComesToTheFrontWhenAskedAgain(*w, *cover, [item = item] { item->trigger(); }));
    cover = w;
  }
  ASSERT_TRUE(sim.Command("silent on"));
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(ComesToTheFrontWhenAskedAgain(*app->ReadSaveData, *cover,
                                              [&] { main.gespeicherteDatenlesen1->trigger(); }));
  ASSERT_TRUE(sim.Command("silent off"));
  EXPECT_TRUE(Active(*app->StoredData, 30000)) << "the keyboard went to " << ActiveTitle();
  for (const auto& [item, w] : forms)
    if (w != &move) w->close();
  app->ReadSaveData->btOK->click();
  app->StoredData->close();
  const int beforeClose = stored;
  move.close();
  EXPECT_TRUE(RunUntil([&] { return stored > beforeClose; }, 30000)) << "no cycle after the form was closed";

  // And the modal ones, looked at while they run.
  for (QAction* item : {main.Datenabfrage2, main.About1}) {
    SCOPED_TRACE(item->text().toStdString());
    bool seen = false;
    QTimer::singleShot(0, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      seen = modal != nullptr;
      if (!modal) return;
      EXPECT_TRUE(StandsAbove(*modal, main));
      EXPECT_TRUE(centred(*modal));
      if (auto* settings = qobject_cast<TIntervallFrm*>(modal))
        settings->Button1Click();
      else
        modal->close();
    });
    item->trigger();
    EXPECT_TRUE(seen);
  }
  main.close();
  app.reset();
}

// A window that a form opens stands above that form: the alarm limits above the value board,
// the action choice above the alarm limits, a box about a limit typed there above them, the
// single sensor's chart above the overview, its print orientation above it, the file dialog
// and the transfers' progress above the programming window, the file dialog of the stored
// data's listing above it. Each of them but the modal ones, asked for again while its opener
// has the keyboard, comes to the front with the keyboard. The action choice stands beside the
// "Aktion" column, stays above the alarm limits when these are clicked, and a second double
// click on an "Aktion" cell brings it to the front with the action of the row now chosen.
TEST_F(WindowsTest, DialogsOpenedFromAFormStandAboveThatForm) {
  e2e::Simulator sim({"--fixed", "--period", "1"});
  ASSERT_TRUE(sim.OfferOnCom1());
  auto app = NewApplication();
  TForm1& main = *app->MainForm;
  app->ValueBoard->MediaPlayer1.DeviceName = "null";
  app->Show();
  ASSERT_TRUE(RunUntil([&] { return user.startAnswers == 1; }, 30000));
  driver.stop();
  auto exposed = [](QWidget& w) { return RunUntil([&] { return w.windowHandle() && w.windowHandle()->isExposed(); }, 15000); };

  // "aktuelle Werte anzeigen", then the board's "Alarm-Werte konfigurieren".
  main.aktuelleWerteanzeigen1->trigger();
  TForm2& board = *app->ValueBoard;
  ASSERT_TRUE(exposed(board));
  board.AlarmWertekonfigurieren1->trigger();
  TAlarmForm& alarms = *app->AlarmValues;
  ASSERT_TRUE(exposed(alarms));
  EXPECT_TRUE(StandsAbove(alarms, board));
  EXPECT_TRUE(
      ComesToTheFrontWhenAskedAgain(alarms, board, [&] { board.AlarmWertekonfigurieren1->trigger(); }));
  TAlarmValueModel& model = *alarms.Model();
  QTableView& grid = *alarms.AlarmValueDBGrid;
  auto cell = [&](int row, const char* field) {
    const QModelIndex index = model.index(row, model.FieldIndex(field));
    grid.scrollTo(index);
    return grid.visualRect(index).center();
  };

  // A double click on an "Aktion" cell; "Fax" chosen, not yet confirmed.
  e2e::DoubleClick(*grid.viewport(), cell(0, "Aktion"));
  TDialogAktion& action = *app->ActionDialog;
  ASSERT_TRUE(exposed(action));
  EXPECT_TRUE(StandsAbove(action, alarms));
  EXPECT_TRUE(Active(action));
  // It stands beside the column, wholly on the screen: every "Aktion" cell stays free for the
  // next double click.
  QRect actionCells;
  for (int row = 0; row < model.rowCount(); ++row) {
    const QRect r = grid.visualRect(model.index(row, model.FieldIndex("Aktion"))) & grid.viewport()->rect();
    actionCells |= QRect(grid.viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  const QRect placed = action.frameGeometry();
  EXPECT_FALSE(placed.intersects(actionCells))
      << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height()
      << " over the cells at " << actionCells.x();
  EXPECT_TRUE(Area().contains(placed));
  EXPECT_TRUE(placed.top() < actionCells.bottom() && placed.bottom() > actionCells.top())
      << "not beside the cells";
  action.FaxButton->click();
  // A click on the alarm limits' title: they take the keyboard, the choice stays above them.
  alarms.activateWindow();
  EXPECT_TRUE(Active(alarms));
  EXPECT_TRUE(StandsAbove(action, alarms));
  // A double click on the "Aktion" cell of another row.
  e2e::DoubleClick(*grid.viewport(), cell(2, "Aktion"));
  EXPECT_TRUE(Active(action)) << "the action choice did not come to the front";
  EXPECT_TRUE(StandsAbove(action, alarms));
  EXPECT_TRUE(action.NurMarkierenButton->isChecked());
  action.AlarmButton->click();
  action.Button1Click();
  EXPECT_EQ(model.Cell(2, model.FieldIndex("Aktion")).toStdString(), "Alarm");
  EXPECT_EQ(model.Cell(0, model.FieldIndex("Aktion")).toStdString(), "");

  // A limit that is no number: its box stands above the alarm limits, in German.
  alarms.activateWindow();
  ASSERT_TRUE(Active(alarms));
  MessageSink = nullptr;
  e2e::DoubleClick(*grid.viewport(), cell(0, "UntererAlarmwert"));
  ASSERT_TRUE(RunUntil([&] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; }, 15000));
  qobject_cast<QLineEdit*>(QApplication::focusWidget())->selectAll();
  Type("abc");
  bool boxSeen = false;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    boxSeen = true;
    EXPECT_EQ(box->text().toStdString(), "'abc' ist kein gültiger Gleitkommawert für das Feld 'UntererAlarmwert'");
    EXPECT_TRUE(StandsAbove(*box, alarms));
    box->close();
  });
  look.start(20);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(QApplication::focusWidget(), &enter);
  EXPECT_TRUE(RunUntil([&] { return boxSeen; }, 15000));
  look.stop();
  MessageSink = [](const std::string&, TMsgKind) {};
  alarms.close();
  board.close();

  // "Übersicht", a double click on a chart, the sensor chart's print command.
  main.Vorschaugrafik1->trigger();
  ASSERT_TRUE(exposed(*app->Overview));
  app->Overview->DBChartSensor1DblClick();
  ASSERT_TRUE(exposed(*app->SensorChart));
  EXPECT_TRUE(StandsAbove(*app->SensorChart, *app->Overview));
  EXPECT_TRUE(ComesToTheFrontWhenAskedAgain(*app->SensorChart, *app->Overview,
                                            [&] { app->Overview->DBChartSensor1DblClick(); }));
  app->SensorChart->Print1->trigger();
  ASSERT_TRUE(exposed(*app->PrintOrientation));
  EXPECT_TRUE(StandsAbove(*app->PrintOrientation, *app->SensorChart));
  EXPECT_TRUE(ComesToTheFrontWhenAskedAgain(*app->PrintOrientation, *app->SensorChart,
                                            [&] { app->SensorChart->Print1->trigger(); }));
  for (QWidget* w : {static_cast<QWidget*>(app->PrintOrientation.get()), static_cast<QWidget*>(app->SensorChart.get()),
                     static_cast<QWidget*>(app->Overview.get())})
    w->close();

  // A modal dialog that a command opens, looked at while it runs, then cancelled.
  auto modalAbove = [](QAction* command, const QWidget& opener) {
    SCOPED_TRACE(command->text().toStdString());
    bool seen = false;
    QTimer::singleShot(0, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      seen = true;
      EXPECT_TRUE(StandsAbove(*modal, opener));
      modal->close();
    });
    command->trigger();
    EXPECT_TRUE(seen);
  };

  // "korvidan konfigurieren": its file dialog, the progress of a read and of a write.
  main.korvidanprogrammieren1->trigger();
  TProgrammingForm& programming = *app->Programming;
  ASSERT_TRUE(exposed(programming));
  modalAbove(programming.Dateiffnen1, programming);
  TProgData& data = *main.FProgData;
  data.HexPairPauseMs = 0;
  ASSERT_TRUE(programming.sbReadProgrammingData->isEnabled());
  programming.sbReadProgrammingData->trigger();
  ASSERT_TRUE(RunUntil([&] { return app->ReadDataRam->isVisible(); }, 30000));
  EXPECT_TRUE(StandsAbove(*app->ReadDataRam, programming));
  ASSERT_TRUE(RunUntil([&] { return data.ReadResult() != TTransferResult::Running; }, 30000));
  // A read asked for again while the progress of the last one still stands there, after a
  // click into the programming window: the progress comes to the front with the keyboard.
  EXPECT_TRUE(ComesToTheFrontWhenAskedAgain(*app->ReadDataRam, programming,
                                            [&] { programming.sbReadProgrammingData->trigger(); }));
  ASSERT_TRUE(RunUntil([&] { return data.ReadResult() != TTransferResult::Running; }, 30000));
  app->ReadDataRam->btReadDataOk->click();
  ASSERT_TRUE(RunUntil([&] { return programming.sbWrtieProgrammingData->isEnabled(); }, 15000));
  programming.sbWrtieProgrammingData->trigger();
  ASSERT_TRUE(RunUntil([&] { return app->SendDataRam->isVisible(); }, 30000));
  EXPECT_TRUE(StandsAbove(*app->SendDataRam, programming));
  ASSERT_TRUE(RunUntil([&] { return data.WriteResult() != TTransferResult::Running; }, 30000));
  programming.close();

  // "gespeicherte Daten lesen": its listing's "Speichern unter ...".
  main.gespeicherteDatenlesen1->trigger();
  ASSERT_TRUE(RunUntil([&] { return app->StoredData->isVisible(); }, 30000));
  modalAbove(app->StoredData->DateiSpeichernunter, *app->StoredData);
  app->StoredData->close();
  app->ReadSaveData->close();
  main.close();
  app.reset();
}

// A box placed on its owner by the dialog itself as it shows appears there. The keeping on the
// screen moves it neither as it shows (made at the top left, it would stay there) nor for a
// place that the window system reports before the box is on the screen: an X server reports
// the window where it was made while the window manager still places it, and a move asked for
// then is carried out after the manager's placing (the firmware version's box stood in the
// corner of the screen).
TEST_F(WindowsTest, ABoxAppearsCentredOnItsOwnerWhateverTheWindowSystemReportedBefore) {
  driver.stop();
  KeepWindowsOnScreen();
  QWidget owner;
  owner.setGeometry(200, 150, 600, 400);
  owner.show();
  ASSERT_TRUE(RunUntil([&] { return owner.windowHandle()->isExposed(); }, 15000));
  QMessageBox box(QMessageBox::Information, "ovu korvidan dralmit v0.19.0",
                  "korvidan Firmware Version : 2.19", QMessageBox::Ok);
  (void)box.winId();
  box.windowHandle()->setTransientParent(owner.windowHandle());
  box.show();
  ASSERT_FALSE(box.windowHandle()->isExposed());
  const QPoint centre = owner.frameGeometry().center();
  EXPECT_LE((box.frameGeometry().center() - centre).manhattanLength(), 4) << box.x() << "," << box.y();
  const QPoint placed = box.windowHandle()->position();
  // The window system reports the box at the top left, its frame above the screen's edge,
  // then where it placed it.
  for (const QPoint& reported : {QPoint(-1, -20), placed}) {
    box.windowHandle()->setPosition(reported);
    QMoveEvent move(reported, box.windowHandle()->position());
    QCoreApplication::sendEvent(box.windowHandle(), &move);
  }
  ASSERT_TRUE(RunUntil([&] { return box.windowHandle()->isExposed(); }, 15000));
  EXPECT_FALSE(box.testAttribute(Qt::WA_Moved)) << "a move was asked for the box";
  EXPECT_EQ(box.windowHandle()->position(), placed);
  box.close();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The offscreen platform with a screen of 1024×768.
  const support::TempDir dir("korvidan-screen-");
  const std::string config = dir.Write(
      "screen.json", R"({"screens": [{"name": "Klein", "x": 0, "y": 0, "width": 1024, "height": 768}]})");
  setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
