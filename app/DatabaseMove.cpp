/*
 * A dialog that, once shown, brings up a chooser for an existing .DB file, and whose button runs a
 * save chooser and then accepts. However the dialog closes, it then calls its StartAcquisition
 * hook if one is set.
 */
#include "app/DatabaseMove.h"

#include <QFileDialog>
#include <QPushButton>
#include <QTimer>

#include "app/UiThread.h"
#include "ui_DatabaseMove.h"

TDatabaseMoveForm* DatabaseMoveForm = nullptr;

TDatabaseMoveForm::TDatabaseMoveForm(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TDatabaseMoveForm>()) {
  ui->setupUi(this);
  FitToCaption(*this);
  connect(ui->Button1, &QPushButton::clicked, this, &TDatabaseMoveForm::Button1Click);
  if (!DatabaseMoveForm) DatabaseMoveForm = this;
}

TDatabaseMoveForm::~TDatabaseMoveForm() {
  if (DatabaseMoveForm == this) DatabaseMoveForm = nullptr;
}

QFileDialog* TDatabaseMoveForm::OpenDialog1() {
  if (!openDialog_) {
    openDialog_ = new QFileDialog(this);
    openDialog_->setNameFilter(QStringLiteral("*.DB"));
    openDialog_->setFileMode(QFileDialog::ExistingFile);
  }
  return openDialog_;
}

QFileDialog* TDatabaseMoveForm::SaveDialog1() {
  if (!saveDialog_) {
    saveDialog_ = new QFileDialog(this);
    saveDialog_->setAcceptMode(QFileDialog::AcceptSave);
  }
  return saveDialog_;
}

void TDatabaseMoveForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Posted with zero delay, the chooser opens only after the form itself has come up. Because the
  // call is bound to the chooser, it is dropped if the chooser goes first.
  QTimer::singleShot(0, OpenDialog1(), [d = OpenDialog1()] { d->exec(); });
}

void TDatabaseMoveForm::Button1Click() {
  SaveDialog1()->exec();
  accept();
}

void TDatabaseMoveForm::done(int result) {
  QDialog::done(result);
  // Runs for accept and reject alike, after the dialog has closed.
  if (StartAcquisition) StartAcquisition();
}
