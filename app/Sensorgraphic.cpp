/*
 * Shows Sensor1 of the database module's Table1 as a single chart that fills the window, and
 * passes that chart to the print-orientation dialog for printing. Each showing sizes the chart to
 * the central area and binds it to the table again. Any error from the reload appears as an error
 * box. The title names the sensor type of the controller returned by the SelectedController
 * callback, and falls back to plain "Sensor" when no callback is set or it returns no controller.
 */
#include "app/Sensorgraphic.h"

#include <QAction>
#include <exception>

#include "app/DBChart.h"
#include "app/DataBase.h"
#include "app/ErrorText.h"
#include "app/PrintOrientation.h"
#include "app/UiThread.h"
#include "ui_Sensorgraphic.h"

TSensorGraphicForm* SensorGraphicForm = nullptr;

TSensorGraphicForm::TSensorGraphicForm(TDataModule2& database, QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TSensorGraphicForm>()), db_(database) {
  ui->setupUi(this);
  Print1 = ui->Print1;
  SensorDBChart1 = new TDBChart(ui->centralwidget);
  SensorDBChart1->setObjectName("SensorDBChart1");
  SensorDBChart1->SetTitle("Sensor");
  connect(Print1, &QAction::triggered, this, [this] { Print1Click(); });
  // Only the first form created becomes the global one; the destructor clears the global only if
  // it still points at this form.
  if (!SensorGraphicForm) SensorGraphicForm = this;
}

TSensorGraphicForm::~TSensorGraphicForm() {
  if (SensorGraphicForm == this) SensorGraphicForm = nullptr;
}

void TSensorGraphicForm::Reload() {
  // An empty SelectedController callback is handled the same as one that returns no controller.
  if (TKorvidan* c = SelectedController ? SelectedController() : nullptr)
    SensorDBChart1->SetTitle("Sensor1: " + db_.ReadSensorType(*c, 0));
  else
    SensorDBChart1->SetTitle("Sensor");
  SensorDBChart1->Bind(db_.Table1.DatabaseName(), db_.Table1.TableName(), "DateTime", "Sensor1");
}

void TSensorGraphicForm::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  FormResize();
  try {
    // A failed read of the sensor type throws before Bind, so the chart keeps its earlier binding.
    Reload();
  } catch (const std::exception& ex) {
    ShowError(ex);
  }
}

void TSensorGraphicForm::resizeEvent(QResizeEvent* e) {
  QMainWindow::resizeEvent(e);
  FormResize();
}

void TSensorGraphicForm::FormResize() { SensorDBChart1->setGeometry(ui->centralwidget->rect()); }

void TSensorGraphicForm::Print1Click() {
  if (!PrintOrientation) return;
  PrintOrientation->Chart = SensorDBChart1;
  ShowAsked(*PrintOrientation);
}
