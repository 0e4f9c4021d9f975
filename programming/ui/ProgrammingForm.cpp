/*
 * Drives a main window that edits the global ProgrammingImage. Static name tables list each page's
 * widgets and the image offsets behind them, and BuildTables turns them into field, socket-set and
 * tab objects plus nineteen groups of widgets that are switched on and off together.
 * ConnectControls then wires menus, steppers, radio buttons and tab changes to handlers; each
 * handler reads the selected record number from an edit, changes the image or the SocketTable, and
 * shows the record again. Typed values reach the image only through FieldExit, which runs when an
 * edit loses focus or when a command calls CommitPendingEdit; it parses, clamps or refuses the
 * text and then shows what was stored. Connect attaches a TProgData transfer object by filling its
 * hooks with lambdas on this window and the read, send and debug windows, and the destructor
 * empties those hooks again; until Connect is called, the file and transfer commands neither
 * transfer nor touch files.
 */
#include "programming/ui/ProgrammingForm.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "programming/ProgDataTransfer.h"
#include "programming/Ttimejulian.h"
#include "programming/ui/RadioGroup.h"
#include "programming/ui/TransferForms.h"
#include "programming/ui/UpDown.h"
#include "ui_ProgrammingForm.h"
#include "ui_ProgrammingMesswerte.h"
#include "ui_ProgrammingRegelung.h"
#include "ui_ProgrammingSystem.h"
#include "ui_ProgrammingZeitfunktionen.h"

using namespace ProgLayout;

// Points to the first form created; the destructor clears it only while it still points to that
// form.
TProgrammingForm* ProgrammingForm = nullptr;

namespace {

// Boxes of refused input.
constexpr const char* InputCaption = "Eingabe";
// Shown by FieldExit under InputCaption when a text is refused; the edit then already shows the
// stored value again.
constexpr const char* BadNumberText = "Ungültige Zahl! Bitte einen Zahlenwert eingeben.";
constexpr const char* BadTimeOfDayText =
    "Ungültige Uhrzeit! Bitte eine Uhrzeit von 00:00:00 bis 23:59:59 eingeben.";
constexpr const char* BadDurationText = "Ungültige Zeitangabe! Bitte die Zeit als hh:mm:ss eingeben.";

// The warning of ControlNewProcess when no more processes are possible, shown under the tab's
// caption.
constexpr const char* NoMoreProcessesText = "Keine weiteren Regelvorgänge möglich!";

// QString::fromStdString reads the bytes as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// btNext steps up, every other button steps down.
int Direction(TUDBtnType button) { return button == btNext ? 1 : -1; }

// Checks the button of an index and clears the others; -1 clears all.
void CheckOnly(const std::vector<QRadioButton*>& buttons, int index) {
  // An auto-exclusive button that is checked cannot be unchecked by setChecked(false), so
  // exclusivity is switched off around each unchecking.
  for (int i = 0; i < static_cast<int>(buttons.size()); ++i) {
    QRadioButton* b = buttons[static_cast<std::size_t>(i)];
    if (i == index) continue;
    b->setAutoExclusive(false);
    b->setChecked(false);
    b->setAutoExclusive(true);
  }
  // The wanted button is checked last; an index out of range, such as -1, leaves every button
  // cleared.
  if (index >= 0 && index < static_cast<int>(buttons.size()))
    buttons[static_cast<std::size_t>(index)]->setChecked(true);
}

// The same trick as CheckOnly for one button, leaving the others alone.
void Uncheck(QRadioButton* b) {
  b->setAutoExclusive(false);
  b->setChecked(false);
  b->setAutoExclusive(true);
}

// The item index of a byte in a group of count items; -1 for any other value.
int ItemOf(std::uint8_t value, int count) { return value < count ? value : -1; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Tables

enum class TFieldKind {
  Float,        // float32 with the field's format
  TimeOfDay,    // float32 seconds of the day, up to 23:59:59
  Duration,     // float32 seconds, up to 99:99:99
  FeedingTime,  // float32 seconds, at most 86399
  Percent,      // byte 0..100, "%03d"
  TimeZone,     // signed byte, hours -12..+14, "%+03d"
};

// Binds one edit to a place in the image. offset is called on every show and exit, so the field
// always follows the record selected at that moment.
struct TProgrammingForm::TField {
  QLineEdit* edit = nullptr;
  TFieldKind kind = TFieldKind::Float;
  const char* format = "%f";
  // The field's image offset for the record shown; none while no record is selected.
  std::function<std::optional<std::size_t>()> offset;
  // After a value was stored.
  std::function<void()> after;
  bool always = false;  // stored on every exit, not only when the text was changed
};

// The number edit holds the socket number that the stepper changes, the label shows what that
// socket is assigned to, and on and off hold its values.
struct TProgrammingForm::TSocketSet {
  QLineEdit* edit = nullptr;
  TUpDown* stepper = nullptr;
  QLabel* label = nullptr;
  QLineEdit* on = nullptr;
  QLineEdit* off = nullptr;  // none on the feeding-pause tab
  QPushButton* assign = nullptr;
};

// type is compared with each control record's sensor type in ShowAllPages, code is passed to
// AssignSocket, socket indexes sockets_, and group indexes groups_.
struct TProgrammingForm::TControlTab {
  std::uint8_t type;
  const char* format;
  std::uint8_t code;
  const char* caption;
  bool setsType;  // "Neuer Vorgang" gives the new process this tab's sensor type
  QLineEdit* input;
  TUpDown* inputStepper;
  QLineEdit* process;
  TUpDown* processStepper;
  std::vector<QRadioButton*> modes;
  QPushButton* newProcess;
  TRadioGroup* controlIn;  // pH only
  std::vector<TField*> values;
  int socket;
  int group;
};

// The order is that of TimeTabNames and so of timeTabs_; BuildTables and ConnectControls reach
// tabs by index: 0 current, 1 day/night, 2 moon, 3 timer, 5 feeding pause.
enum class TTimeKind { Current, DayNight, Moon, Timer, Interval, FeedingPause };

// block gives the number of records and their offsets; number shows the record from 1, as NumberOf
// expects.
struct TProgrammingForm::TTimeTab {
  TTimeKind kind;
  TRecordBlock block;
  QLineEdit* number;
  TUpDown* stepper;
  QPushButton* newRecord;
  int messageCode;  // of a refused step; -1: nothing
  const char* noMoreText;
  const char* noMoreCaption;
  std::vector<QRadioButton*> modes;
  std::vector<TField*> fields;
  std::vector<int> sockets;
  int group;
};

// The socket controls, one set per page or record kind: pH to temperature, interval, timer, moon,
// day/night, ebb, flood, external alarm, feeding pause.
enum TSocketSetIndex {
  // The order must match the rows of SocketNames, since sockets_ is built from them and indexed
  // with these values.
  SockPh,
  SockRx,
  SockLw,
  SockO2,
  SockPe,
  SockTe,
  SockIntervall,
  SockZeitschalt,
  SockMond,
  SockTagNacht,
  SockEbbe,
  SockFlut,
  SockExtAlarm,
  SockFutter,
  SocketSetCount
};

// The 19 page groups and their enabling families.
enum TGroupIndex : int {
  // The first six are in the order of ControlTabNames, because BuildTables uses GroupPh + t for
  // the control tab t.
  GroupPh,
  GroupRx,
  GroupLw,
  GroupO2,
  GroupPe,
  GroupTe,
  GroupStroemung,
  GroupTagNacht,
  GroupMond,
  GroupZeitschalt,
  GroupIntervall,
  GroupFutter,
  GroupTrend,
  GroupSpeicherung,
  GroupAnzeige,
  GroupDatum,
  GroupAkustAlarm,
  GroupExtAlarm,
  GroupProgstufe,
  GroupCount
};

namespace {

// Object names looked up in the page forms; a missing name makes BuildTables throw logic_error.
struct TSocketNames {
  const char *edit, *stepper, *label, *on, *off, *assign;
};
// One row per socket set, in TSocketSetIndex order; only the feeding pause has a null off edit.
constexpr TSocketNames SocketNames[SocketSetCount] = {
    {"RegelPage_pH_Dose", "UpDownDosePH", "RegelPage_pH_DosenBelegung", "RegelPage_pH_WertEin",
     "RegelPage_pH_WertAus", "btPhUebernehmen"},
    {"RxPageDose", "UpDownDoseRx", "RedoxDosenBelegung", "RedoxWertAn", "RedoxWertAus", "btRxUebernehemen"},
    {"LwPageDose", "UpDownDoseLw", "LwDosenBelegung", "LwWertAn", "LwWertAus", "btLwUebernehmen"},
    {"O2PageDose", "UpDownDoseO2", "O2DosenBelegung", "O2WertAn", "O2WertAus", "btO2Uebernehmen"},
    {"PePageDose", "UpDownDosePe", "PeDosenBelegung", "PeWertAn", "PeWertAus", "btPeUebernehmen"},
    {"RegelPageTempDose", "UpDown2", "TeDosenBelegung", "RegelPageTempWertAn", "RegelPageTempWertAus",
     "btTeUebernehemen"},
    {"IntervallDose", "UpDownIntervall", "IntervallDosenBelegung", "IntervallWertAn", "IntervallWertAus",
     "btIntervallUebernehmen"},
    {"ZeitschaltDose", "UpDownDoseZeitschalt", "ZeitschaltDosenBelegung", "ZeitschaltWertAn",
     "ZeitschaltWertAus", "btZeitschaltUebernehmen"},
    {"MondphaseDose", "UpDownDoseMond", "MondDosenBelegung", "MondphaseWertAn", "MondphaseWertAus",
     "btMondUebernehmen"},
    {"TagNachtDose", "UpDownDoseTagNacht", "TagNachtDosenBelegung", "TAgNachtWertAn", "TagNachtWertAus",
     "btTagNachtUebernehmen"},
    {"StroemPageDoseEbbe", "UpDownDoseEbbe", "EbbeDosenBelegung", "StroemPageWertEbbeAn",
     "StroemPageWertEbbeAus", "btStroemEbbeUebernehmen"},
    {"StroemPageDoseFlut", "UpDownDoseFlut", "FlutDosenBelegung", "StroemPageWertFlutAn",
     "StroemPageWertFlutAus", "btStroemFlutUebernehmen"},
    {"ExtAlarmDose", "UpDownDoseExtAlarm", "ExtAlarmDosenBelegung", "ExtAlarmWertAn", "ExtAlarmWertAus",
     "btExtAlarmDoseUebernehmen"},
    {"FutterpauseDose", "UpDownFutterpause", "FutterpauseDosenBelegung", "FutterpauseWertAn", nullptr,
     "btFutterpauseUebernehmen"},
};

// offset is relative to the start of the control record.
struct TValueName {
  const char* edit;
  std::size_t offset;
};

// The values array ends at the first entry without an edit; unused entries are zero-initialized,
// so the loop in BuildTables stops there.
struct TControlTabNames {
  const char *input, *inputStepper, *process, *processStepper;
  const char* modes[3];
  const char* newProcess;
  TValueName values[6];
  std::uint8_t type;
  const char* format;
  std::uint8_t code;
  const char* caption;
  const char* controlIn;
  int socket;
};

// The six tabs of "Regelung" in the order of PageControl2.
const TControlTabNames ControlTabNames[6] = {
    {"RegelPage_pH_SensorNr",
     "UpDownSensorPH",
     "RegelPage_pH_VorgangNr",
     "UpDownPhVorgang",
     {"RegelPage_pH_AusRButton", "RegelPage_pH_CO2RButton", "RegelPage_pH_ErhoehenRButton"},
     "btPhNeuerVorgang",
     {{"PhPanelWertSommerTag", 3},
      {"PhPanelWertSommerNacht", 7},
      {"RegelPage_pH_ObererAlarm", 23},
      {"RegelPage_pH_UntererAlarm", 19}},
     1,
     "%05.2f",
     1,
     "pH-Regelung",
     "rgPhControlinThe",
     SockPh},
    {"RegelPageRxSensorNr",
     "UpDown3Redox",
     "RegelPageRxVorgangNr",
     "UpDown3",
     {"RegelPageRxAusRButton", "RegelPageRxSenkenRButton", "RegelPageRxErhoehenRButton"},
     "btRxNeuerVorgang",
     {{"RxPaneWert", 3}, {"RxPanelObererAlarm", 23}, {"RxPanelUntererAlarm", 19}},
     3,
     "%4.0f",
     3,
     "Redox-Regelung",
     nullptr,
     SockRx},
    {"RegelPageLwSensorNr",
     "UpDown3LEitwert",
     "RegelPageLwVorgangNr",
     "UpDown6",
     {"RegelPageLwAusRButton", "RegelPageLwSenkenRButton", "RegelPageLwErhoehenRButton"},
     "btLwNeuerVorgang",
     {{"RegelPageLwWert", 3}, {"LWPanelObererAlarm", 23}, {"LWPanelUntererAlarm", 19}},
     5,
     "%3.0f",
     5,
     "Leitwert-Regelung",
     nullptr,
     SockLw},
    {"RegelPageO2SensorNr",
     "UpDown3O2",
     "RegelPageO2_VorgangNr",
     "UpDown4",
     {"RegelPageO2AusRButton", "RegelPageO2SenkenRButton", "RegelPageO2ErhoehenRButton"},
     "btO2NeuerVorgang",
     {{"RegelPageO2WertTag", 3},
      {"RegelPageO2WertNacht", 7},
      {"RegelPageO2ObererAlarm", 23},
      {"RegelPageO2UntererAlarm", 19}},
     6,
     "%05.1f",
     6,
     "Sauerstoff-Regelung",
     nullptr,
     SockO2},
    {"RegelPagePeSensorNr",
     "UpDown3Pegel",
     "RegelPagePeVorgangNr",
     "UpDown5",
     {"RegelPagePeAusRButton", "RegelPagePeAblassenRButton", "RegelPagePeNachfuellenRButton"},
     "btPeNeuerVorgang",
     {{"RegelPagePeAlarmZeit", 27}},
     7,
     nullptr,  // the alarm time is a time text
     7,
     "Pegel-Regelung",
     nullptr,
     SockPe},
    {"RegelPageTempSensorNr",
     "UpDownTempSensor",
     "RegelPageTempVorgangNr",
     "UpDownTempVorgang",
     {"RegelPageTempAusRButtom", "RegelPageTempKuehlenRButton", "RegelPageTempHeizenRButton"},
     "btTempNeuerVorgang",
     {{"TempPanelWertSommerTag", 3},
      {"TempPanelWertSommerNAcht", 7},
      {"TempPanelWertWinterTag", 11},
      {"TempPanelWertWinterNacht", 15},
      {"RegelPageTempObererAlarm", 23},
      {"RegelPageTempUntererAlarm", 19}},
     2,
     "%04.1f",
     2,
     "Temperatur-Regelung",
     nullptr,
     SockTe},
};

// The offset is relative to the tab's record, except on the feeding-pause tab, where it is a fixed
// image offset.
struct TTimeFieldName {
  const char* edit;
  std::size_t offset;
  TFieldKind kind;
};

// Unused mode slots are null and skipped; a socket of -1 means no second socket set.
struct TTimeTabNames {
  TTimeKind kind;
  TRecordBlock block;
  const char *number, *stepper, *newRecord;
  int messageCode;
  const char *noMoreText, *noMoreCaption;
  const char* modes[3];
  TTimeFieldName fields[6];
  int sockets[2];
  int group;
};

// The six tabs of "Zeitfunktionen" in the order of PageControlZeitschaltuhr. The feeding
// pause's times sit at fixed image offsets; the others are offsets in their records.
const TTimeTabNames TimeTabNames[6] = {
    {TTimeKind::Current,
     CurrentBlock,
     "StroemungVorgangNr",
     "UpDownVorgangStroem",
     "btStroemPageNeuerVorgang",
     -1,
     "Keine weiteren Strömungsvorgänge möglich!",
     "Strömungssimulation",
     {},
     {{"StroemPageDauerEbbeFlut", 1, TFieldKind::Duration},
      {"StroemPageZufall", 9, TFieldKind::Duration},
      {"StroemPageWellenDauer", 13, TFieldKind::Duration},
      {"StroemPageNachtabsenk", 21, TFieldKind::Percent}},
     {SockEbbe, SockFlut},
     GroupStroemung},
    {TTimeKind::DayNight,
     DayNightBlock,
     "TagNachtVorgangNr",
     "UpDownVorgangTagNacht",
     "btTagNachtNeuerVorgang",
     -1,
     "Keine weiteren Tag/Nacht Vorgänge möglich!",
     "Tag/Nacht Simulation ",
     {"rbTagNachtSimArtAus", "rbTagNachtSimArtAn", "rbTagNachtSimArtSimu"},
     {{"Sonnenaufgang", 1, TFieldKind::TimeOfDay}, {"Sonnenuntergang", 13, TFieldKind::TimeOfDay}},
     {SockTagNacht, -1},
     GroupTagNacht},
    {TTimeKind::Moon,
     MoonBlock,
     "MondphaseVorgang",
     "UpDownVorgangMond",
     "btMondphaseNeuerVorgang",
     3,
     "Keine weiteren Mondphasen Vorgänge möglich!",
     "Mond Simulation ",
     {"rbMondphaseSArtAus", "rbMondphaseSArtAn", "rbMondphaseSArtSimu"},
     {{"Mondaufgang", 2, TFieldKind::TimeOfDay}, {"Monduntergang", 6, TFieldKind::TimeOfDay}},
     {SockMond, -1},
     GroupMond},
    {TTimeKind::Timer,
     TimerBlock,
     "ZeitschaltuhrNummer",
     "UpDownZeitschaltNummer",
     "btZeitschaltNeuerVorgang",
     2,
     "Keine weiteren Vorgänge möglich!",
     "Zeitschaltuhr",
     {"rbZeitschaltAus", "rbZeitschaltTaeglich", "rbZeitschaltWoechentlich"},
     {{"ZeitschaltuhrBeginn", 2, TFieldKind::TimeOfDay}, {"ZeitschaltuhrEnde", 6, TFieldKind::TimeOfDay}},
     {SockZeitschalt, -1},
     GroupZeitschalt},
    {TTimeKind::Interval,
     IntervalBlock,
     "IntervallNr",
     "UpDownIntervallNr",
     "btIntervallNeuerVorgang",
     1,
     "Keine weiteren Vorgänge möglich!",
     "Intervall",
     {"rbIntervalAus", "rbIntervalAn"},
     {{"IntervallBeginn", 1, TFieldKind::TimeOfDay},
      {"IN_AktivBis", 5, TFieldKind::TimeOfDay},
      {"IntervallAnZeit", 9, TFieldKind::Duration},
      {"IntervallAusZeit", 13, TFieldKind::Duration},
      {"IntervallZufallAn", 17, TFieldKind::Duration},
      {"IntervallZufallAus", 21, TFieldKind::Duration}},
     {SockIntervall, -1},
     GroupIntervall},
    {TTimeKind::FeedingPause,
     FeedingPauseBlock,
     "FutterpauseNr",
     "UpDownFutterpauseNr",
     "btFutterpauseNeueNummer",
     0,
     "Keine weitere Nummer möglich!",
     "Futterpause",
     {"rbFutterpauseAus", "rbFutterpauseAn"},
     {{"FutterpauseBeginn", FeedingPauseStartOffset, TFieldKind::FeedingTime},
      {"FutterpauseAnZeit", FeedingPauseDurationOffset, TFieldKind::FeedingTime}},
     {SockFutter, -1},
     GroupFutter},
};

// The assignment code of each socket set's "Übernehmen" on the time-function tabs.
constexpr std::uint8_t CodeOf(int socketSet) {
  // Sets without their own code, among them the feeding pause and the six control sets, give 0.
  switch (socketSet) {
    case SockIntervall:
      return 12;
    case SockZeitschalt:
      return 13;
    case SockEbbe:
      return 14;
    case SockFlut:
      return 15;
    case SockMond:
      return 16;
    case SockTagNacht:
      return 17;
    case SockExtAlarm:
      return 18;
    default:
      return 0;
  }
}

// The record offset of the socket byte each socket set writes on the time-function tabs.
constexpr std::size_t SocketFieldOf(int socketSet) {
  // Sets with no socket byte in a time record give 0, among them the external alarm and the
  // feeding pause; TimeAssign returns for the feeding pause before this table is used.
  switch (socketSet) {
    case SockIntervall:
      return 29;
    case SockZeitschalt:
      return 10;
    case SockEbbe:
      return 22;
    case SockFlut:
      return 23;
    case SockMond:
      return 11;
    case SockTagNacht:
      return 17;
    default:
      return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation

TProgrammingForm::TProgrammingForm(QWidget* parent)
    : QMainWindow(parent),
      ui(std::make_unique<Ui::TProgrammingForm>()),
      uiRegelung(std::make_unique<Ui::TProgrammingRegelung>()),
      uiZeit(std::make_unique<Ui::TProgrammingZeitfunktionen>()),
      uiMesswerte(std::make_unique<Ui::TProgrammingMesswerte>()),
      uiSystem(std::make_unique<Ui::TProgrammingSystem>()) {
  ui->setupUi(this);
  // Each page form is built into its own child widget in the sheet's layout. This has to happen
  // before BuildTables, which finds all controls by object name.
  auto page = [](QWidget* sheet, QVBoxLayout* layout, auto& pageUi) {
    auto* w = new QWidget(sheet);
    pageUi->setupUi(w);
    layout->addWidget(w);
  };
  page(ui->TabSheetRegelung, ui->regelungLayout, uiRegelung);
  page(ui->TabSheetZeitfunktionen, ui->zeitfunktionenLayout, uiZeit);
  page(ui->TabSheetMesswerte, ui->messwerteLayout, uiMesswerte);
  page(ui->TabSheetSystem, ui->systemLayout, uiSystem);

  // Pointers kept for the menu and tool bar handlers and for the enabling methods.
  Dateiffnen1 = ui->Dateiffnen1;
  Dateispeichern1 = ui->Dateispeichern1;
  Speichernunter1 = ui->Speichernunter1;
  Programmierdatenlesen1 = ui->Programmierdatenlesen1;
  Programmierdatenschreiben1 = ui->Programmierdatenschreiben1;
  Programmierdatenlesen2 = ui->Programmierdatenlesen2;
  Programmierdatenschreiben2 = ui->Programmierdatenschreiben2;
  sbReadProgrammingData = ui->sbReadProgrammingData;
  sbWrtieProgrammingData = ui->sbWrtieProgrammingData;
  sbReadProgrammingData->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
  sbWrtieProgrammingData->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
  PageControlProgrammingData = ui->PageControlProgrammingData;
  PageControl2 = uiRegelung->PageControl2;
  PageControlZeitschaltuhr = uiZeit->PageControlZeitschaltuhr;
  PageControl4 = uiMesswerte->PageControl4;
  PageControlMenuLayer2 = uiSystem->PageControlMenuLayer2;

  // The three timers share one interval and are not started here: DriveTimer starts and stops
  // them, and their ticks go to TimerTick as 0, 1 and 2.
  auto timer = [this](const char* name) {
    auto* t = new QTimer(this);
    t->setObjectName(name);
    t->setInterval(static_cast<int>(ProgTransfer::RetryIntervalMs));
    return t;
  };
  RetryTimer = timer("RetryTimer");
  SendRetryTimer = timer("SendRetryTimer");
  GetStoreTimer = timer("GetStoreTimer");

  // Tables first, since ConnectControls loops over them; FormCreate last, which disables every
  // group until an image is shown.
  BuildTables();
  ConnectControls();
  if (!ProgrammingForm) ProgrammingForm = this;
  FormCreate();
}

// Every hook that Connect installs captures this window or one of its dialogs, so each is emptied
// to keep the transfer object from calling into a destroyed window.
TProgrammingForm::~TProgrammingForm() {
  if (data_) {
    TProgDataHooks& h = data_->Hooks;
    h.DriveTimer = nullptr;
    h.LockWindows = nullptr;
    h.SetCursor = nullptr;
    h.StopAcquisition = nullptr;
    h.RestartAcquisition = nullptr;
    h.ShowReadDialog = nullptr;
    h.CloseReadDialog = nullptr;
    h.ReadStatus = nullptr;
    h.ReadProgress = nullptr;
    h.ReadButtons = nullptr;
    h.ShowSendDialog = nullptr;
    h.CloseSendDialog = nullptr;
    h.SendStatus = nullptr;
    h.SendProgress = nullptr;
    h.EnableSendOk = nullptr;
    h.DebugLine = nullptr;
    h.ShowAllPages = nullptr;
    h.EnablePages = nullptr;
    h.DisableAllPages = nullptr;
    h.SetCaption = nullptr;
  }
  // A wait cursor still set by SetCursor is undone so that it does not outlive the window.
  if (cursorSet_) QApplication::restoreOverrideCursor();
  if (ProgrammingForm == this) ProgrammingForm = nullptr;
}

void TProgrammingForm::FormCreate() {
  // Nothing is editable until a transfer or a file shows an image.
  DisableAllPages();
  PageControlProgrammingData->setCurrentIndex(0);
  PageControl2->setCurrentIndex(0);
}

void TProgrammingForm::BuildTables() {
  // A null name gives no control, which lets tables leave optional controls out; a name that is
  // not found throws.
  auto find = [this](const char* name) -> QWidget* {
    if (name == nullptr) return nullptr;
    QWidget* w = Control<QWidget>(name);
    if (w == nullptr) throw std::logic_error(std::string("programming window: no control ") + name);
    return w;
  };
  // These casts do not check the widget's type, so each table name must denote a widget of that
  // kind.
  auto edit = [&](const char* name) { return static_cast<QLineEdit*>(find(name)); };
  auto radio = [&](const char* name) { return static_cast<QRadioButton*>(find(name)); };
  // The event filter sends the edit's focus loss to eventFilter. fields_ owns the field, and the
  // raw pointer returned stays valid because the object is on the heap.
  auto addField = [this](QLineEdit* e, TFieldKind kind, const char* format,
                         std::function<std::optional<std::size_t>()> offset) {
    auto f = std::make_unique<TField>();
    f->edit = e;
    f->kind = kind;
    f->format = format ? format : "%f";
    f->offset = std::move(offset);
    e->installEventFilter(this);
    fields_.push_back(std::move(f));
    return fields_.back().get();
  };
  // A fixed offset is always available, so such a field is stored even while no record is
  // selected.
  auto header = [](std::size_t offset) {
    return [offset]() -> std::optional<std::size_t> { return offset; };
  };

  // One widget list per group, filled below and switched by SetGroupEnabled.
  groups_.assign(GroupCount, {});

  for (const TSocketNames& n : SocketNames) {
    auto s = std::make_unique<TSocketSet>();
    s->edit = edit(n.edit);
    s->stepper = static_cast<TUpDown*>(find(n.stepper));
    s->label = static_cast<QLabel*>(find(n.label));
    s->on = edit(n.on);
    s->off = n.off ? edit(n.off) : nullptr;
    s->assign = static_cast<QPushButton*>(find(n.assign));
    sockets_.push_back(std::move(s));
  }
  // The socket controls that an enabling family switches (the number edit stays disabled).
  auto socketControls = [this](int set) {
    const TSocketSet& s = *sockets_[static_cast<std::size_t>(set)];
    std::vector<QWidget*> w{s.stepper, s.on, s.assign};
    if (s.off) w.push_back(s.off);
    return w;
  };
  auto addTo = [this](int group, std::vector<QWidget*> widgets) {
    for (QWidget* w : widgets)
      if (w) groups_[static_cast<std::size_t>(group)].push_back(w);
  };

  // Control tabs.
  for (int t = 0; t < 6; ++t) {
    const TControlTabNames& n = ControlTabNames[t];
    auto tab = std::make_unique<TControlTab>();
    TControlTab* tp = tab.get();
    tab->type = n.type;
    tab->format = n.format;
    tab->code = n.code;
    tab->caption = n.caption;
    // Only the first tab, pH, passes its type to a new process.
    tab->setsType = t == 0;
    tab->input = edit(n.input);
    tab->inputStepper = static_cast<TUpDown*>(find(n.inputStepper));
    tab->process = edit(n.process);
    tab->processStepper = static_cast<TUpDown*>(find(n.processStepper));
    for (const char* m : n.modes) tab->modes.push_back(radio(m));
    tab->newProcess = static_cast<QPushButton*>(find(n.newProcess));
    // find(nullptr) is null, so every tab except pH has no controlIn.
    tab->controlIn = static_cast<TRadioGroup*>(find(n.controlIn));
    tab->socket = n.socket;
    tab->group = GroupPh + t;
    for (const TValueName& v : n.values) {
      if (v.edit == nullptr) break;
      const std::size_t field = v.offset;
      // The edits count from 1: input "2" and process "1" give ControlRecordOffset(1, 0) + field.
      // An edit outside the range gives no offset, and the field is then neither shown nor stored.
      auto offset = [tp, field]() -> std::optional<std::size_t> {
        const int i = NumberOf(tp->input), p = NumberOf(tp->process);
        if (i < 0 || i >= SensorInputs || p < 0 || p >= ProcessesPerInput) return std::nullopt;
        return ControlRecordOffset(i, p) + field;
      };
      // Only the level tab has no format; its one value, the alarm time, is read as a duration.
      tab->values.push_back(
          addField(edit(v.edit), n.format ? TFieldKind::Float : TFieldKind::Duration, n.format, offset));
    }
    // The whole tab is switched at once: modes, controlIn, process stepper, new-process button,
    // values and socket controls. The input stepper stays enabled, so another input can always be
    // chosen.
    std::vector<QWidget*> family(tab->modes.begin(), tab->modes.end());
    family.push_back(tab->controlIn);
    family.push_back(tab->processStepper);
    family.push_back(tab->newProcess);
    for (TField* f : tab->values) family.push_back(f->edit);
    for (QWidget* w : socketControls(n.socket)) family.push_back(w);
    addTo(tab->group, family);
    controlTabs_.push_back(std::move(tab));
  }

  // Time-function tabs.
  for (const TTimeTabNames& n : TimeTabNames) {
    auto tab = std::make_unique<TTimeTab>();
    TTimeTab* tp = tab.get();
    tab->kind = n.kind;
    tab->block = n.block;
    tab->number = edit(n.number);
    tab->stepper = static_cast<TUpDown*>(find(n.stepper));
    tab->newRecord = static_cast<QPushButton*>(find(n.newRecord));
    tab->messageCode = n.messageCode;
    tab->noMoreText = n.noMoreText;
    tab->noMoreCaption = n.noMoreCaption;
    tab->group = n.group;
    for (const char* m : n.modes)
      if (m) tab->modes.push_back(radio(m));
    for (const TTimeFieldName& f : n.fields) {
      if (f.edit == nullptr) break;
      const std::size_t field = f.offset;
      std::function<std::optional<std::size_t>()> offset;
      if (n.kind == TTimeKind::FeedingPause) {
        offset = header(field);
      } else {
        // The record follows the number edit: "3" selects record 2 of the block, and a number
        // outside the block gives no offset.
        offset = [tp, field]() -> std::optional<std::size_t> {
          const int k = NumberOf(tp->number);
          if (k < 0 || k >= tp->block.count) return std::nullopt;
          return RecordOffset(tp->block, k) + field;
        };
      }
      tab->fields.push_back(addField(edit(f.edit), f.kind, nullptr, offset));
    }
    for (int s : n.sockets)
      if (s >= 0) tab->sockets.push_back(s);
    std::vector<QWidget*> family(tab->modes.begin(), tab->modes.end());
    family.push_back(tab->stepper);
    family.push_back(tab->newRecord);
    for (TField* f : tab->fields) family.push_back(f->edit);
    for (int s : tab->sockets)
      for (QWidget* w : socketControls(s)) family.push_back(w);
    addTo(tab->group, family);
    timeTabs_.push_back(std::move(tab));
  }

  // The header fields of the day/night and moon tabs: one pair of coordinates and the time
  // zone, shown and stored at the same offsets on both tabs.
  for (auto [tab, longitude, latitude, zone] :
       {std::tuple{1, "TagNachtLaengengrad", "TagNachtBreitengrad", "TagNachtZeitzone"},
        std::tuple{2, "MondphaseLaengengrad", "MondphaseBreitengrad", "MondphaseZeitzone"}}) {
    // Both tabs get their own fields on the same header offsets, so ShowCoordinates, run after
    // each store, shows a change made on one tab on the other as well.
    TTimeTab& t = *timeTabs_[static_cast<std::size_t>(tab)];
    for (TField* f : {addField(edit(longitude), TFieldKind::Float, "%+06.2f", header(LongitudeOffset)),
                      addField(edit(latitude), TFieldKind::Float, "%+05.2f", header(LatitudeOffset)),
                      addField(edit(zone), TFieldKind::TimeZone, nullptr, header(TimeZoneOffset))}) {
      f->after = [this] { ShowCoordinates(); };
      t.fields.push_back(f);
      groups_[static_cast<std::size_t>(t.group)].push_back(f->edit);
    }
  }
  // The feeding pause's end follows its start and duration.
  for (TField* f : timeTabs_[5]->fields)
    f->after = [this] {
      ProgrammingImage.UpdateFeedingPauseEnd();
      Control<QLineEdit>("FutterpauseEnde")->setText(Q(TimeTextOf(ProgrammingImage.GetFeedingPauseEnd())));
    };
  addTo(GroupStroemung, {Control<QWidget>("rgStroemArt"), Control<QWidget>("rgWellen")});
  addTo(GroupZeitschalt, {Control<QWidget>("rgTageDerWoche")});

  // The header pages.
  TField* interval =
      addField(edit("Speicherintervall"), TFieldKind::Duration, nullptr, header(StorageIntervalOffset));
  // This field is stored on every focus loss, even when its text was not changed.
  interval->always = true;
  addTo(GroupTrend,
        {find("rbTrend12Stunden"), find("rbTrend1Tag"), find("rbTrend2Tage"), find("rbTrend1Woche")});
  addTo(GroupSpeicherung, {interval->edit, find("rbSpeicherLoeschenJa"), find("rbSpeicherLoeschenNein")});
  addTo(GroupAnzeige, {find("rgLeitwert"), find("rgRedoxwert"), find("rgSauerstoff"),
                       find("rgTemperaturwert"), find("rgInternesDisplay"), find("rgExternesDisplay")});
  addTo(GroupDatum, {find("SystemPageDatum"), find("SystemPageUhrzeit")});
  addTo(GroupAkustAlarm, {find("rbAkustAlarmAn"), find("rbAkustAlarmAus")});
  std::vector<QWidget*> ext{find("rbExternAlarmAn"), find("rbExternAlarmAus")};
  for (QWidget* w : socketControls(SockExtAlarm)) ext.push_back(w);
  addTo(GroupExtAlarm, ext);
  addTo(GroupProgstufe, {find("rbProgstufeNormal"), find("rbProgstufeProfi")});
}

void TProgrammingForm::ConnectControls() {
  // Wraps a handler so that it ignores the signal's arguments and shows any exception in an error
  // box, so no exception leaves a slot.
  auto guarded = [](auto fn) {
    return [fn](auto&&...) {
      try {
        fn();
      } catch (const std::exception& e) {
        LinkMessageBox(e.what(), "Fehler", TBoxKind::Error);
      }
    };
  };
  auto onClick = [&](QAbstractButton* b, auto fn) {
    connect(b, &QAbstractButton::clicked, this, guarded(fn));
  };
  auto onStep = [&](TUpDown* u, auto fn) {
    // Same as guarded, but the handler gets +1 or -1 from the button.
    connect(u, &TUpDown::Click, this, [fn](TUDBtnType button) {
      try {
        fn(Direction(button));
      } catch (const std::exception& e) {
        LinkMessageBox(e.what(), "Fehler", TBoxKind::Error);
      }
    });
  };
  auto onAction = [&](QAction* a, auto fn) { connect(a, &QAction::triggered, this, guarded(fn)); };
  auto onGroup = [&](const char* name, auto fn) {
    connect(Control<TRadioGroup>(name), &TRadioGroup::Click, this, guarded(fn));
  };

  // Menus and tool bar.
  for (QAction* a : {Programmierdatenlesen1, Programmierdatenlesen2, sbReadProgrammingData})
    onAction(a, [this] { ReadProgrammingData(); });
  for (QAction* a : {Programmierdatenschreiben1, Programmierdatenschreiben2, sbWrtieProgrammingData})
    onAction(a, [this] { WriteProgrammingData(); });
  onAction(Dateiffnen1, [this] { Dateiffnen1Click(); });
  onAction(Dateispeichern1, [this] { Dateispeichern1Click(); });
  onAction(Speichernunter1, [this] { Speichernunter1Click(); });

  // Socket steppers.
  for (auto& s : sockets_) {
    // The set pointer stays valid: sockets_ owns the sets and is not changed after BuildTables.
    TSocketSet* set = s.get();
    onStep(set->stepper, [this, set](int d) { SocketStep(*set, d); });
  }

  // Control tabs.
  for (auto& t : controlTabs_) {
    TControlTab* tab = t.get();
    onStep(tab->inputStepper, [this, tab](int d) { ControlInputStep(*tab, d); });
    onStep(tab->processStepper, [this, tab](int d) { ControlProcessStep(*tab, d); });
    for (std::size_t m = 0; m < tab->modes.size(); ++m)
      onClick(tab->modes[m], [this, tab, m] { ControlMode(*tab, static_cast<std::uint8_t>(m)); });
    onClick(tab->newProcess, [this, tab] { ControlNewProcess(*tab); });
    // The control tab's own socket set stores through ControlAssign with the tab's code.
    onClick(sockets_[static_cast<std::size_t>(tab->socket)]->assign, [this, tab] { ControlAssign(*tab); });
    if (tab->controlIn)
      connect(
          tab->controlIn, &TRadioGroup::Click, this, guarded([tab] {
            const int i = NumberOf(tab->input), p = NumberOf(tab->process);
            if (i < 0 || i >= SensorInputs || p < 0 || p >= ProcessesPerInput) return;
            // Item 1 stores 1; item 0 and no selection both store 0.
            ProgrammingImage.GetControlRecord(i, p).SetControlIn(tab->controlIn->ItemIndex() == 1 ? 1 : 0);
          }));
  }
  // Changing tabs shows the record that the tab's edits select.
  connect(PageControl2, &QTabWidget::currentChanged, this, guarded([this] {
            const int t = PageControl2->currentIndex();
            if (t >= 0 && t < static_cast<int>(controlTabs_.size()))
              ShowControlTab(*controlTabs_[static_cast<std::size_t>(t)]);
          }));

  // Time-function tabs.
  for (auto& t : timeTabs_) {
    TTimeTab* tab = t.get();
    onStep(tab->stepper, [this, tab](int d) { TimeRecordStep(*tab, d); });
    onClick(tab->newRecord, [this, tab] { TimeNewRecord(*tab); });
    for (std::size_t m = 0; m < tab->modes.size(); ++m)
      onClick(tab->modes[m], [this, tab, m] { TimeMode(*tab, static_cast<std::uint8_t>(m)); });
    for (int s : tab->sockets)
      onClick(sockets_[static_cast<std::size_t>(s)]->assign, [this, tab, s] { TimeAssign(*tab, s); });
  }
  connect(PageControlZeitschaltuhr, &QTabWidget::currentChanged, this, guarded([this] {
            const int t = PageControlZeitschaltuhr->currentIndex();
            if (t >= 0 && t < static_cast<int>(timeTabs_.size()))
              ShowTimeTab(*timeTabs_[static_cast<std::size_t>(t)]);
          }));
  onGroup("rgStroemArt", [this] {
    TTimeTab& tab = *timeTabs_[0];
    const int k = NumberOf(tab.number), mode = Control<TRadioGroup>("rgStroemArt")->ItemIndex();
    if (k < 0 || k >= tab.block.count || mode < 0) return;
    // The flow mode is the first byte of the current record; only the layout changes with it, the
    // other fields are not shown again.
    ProgrammingImage.SetByte(RecordOffset(tab.block, k), static_cast<std::uint8_t>(mode));
    SetCurrentLayout(mode);
  });
  onGroup("rgWellen", [this] {
    // The wave duration takes input only while the first item of rgWellen is chosen.
    Control<QLineEdit>("StroemPageWellenDauer")
        ->setEnabled(Control<TRadioGroup>("rgWellen")->ItemIndex() == 0);
  });
  onGroup("rgTageDerWoche", [this] {
    // The day of the week belongs to the timer tab's selected record; nothing is stored while none
    // is selected.
    TTimeTab& tab = *timeTabs_[3];
    const int k = NumberOf(tab.number), day = Control<TRadioGroup>("rgTageDerWoche")->ItemIndex();
    if (k < 0 || k >= tab.block.count || day < 0) return;
    ProgrammingImage.GetTimerRecord(k).SetDayOfWeek(static_cast<std::uint8_t>(day));
  });

  // "Messwerteinstellungen".
  connect(PageControl4, &QTabWidget::currentChanged, this, guarded([this] { ShowSettingsPage(); }));
  const std::pair<const char*, float> trends[] = {{"rbTrend12Stunden", TrendPeriod12Hours},
                                                  {"rbTrend1Tag", TrendPeriod1Day},
                                                  {"rbTrend2Tage", TrendPeriod2Days},
                                                  {"rbTrend1Woche", TrendPeriod1Week}};
  for (auto [name, seconds] : trends)
    onClick(Control<QRadioButton>(name), [s = seconds] { ProgrammingImage.SetTrendPeriod(s); });
  auto storeByte = [&](const char* name, std::size_t offset, std::uint8_t value) {
    // Each such button writes one fixed byte on click.
    onClick(Control<QRadioButton>(name), [offset, value] { ProgrammingImage.SetByte(offset, value); });
  };
  storeByte("rbSpeicherLoeschenJa", ClearStoredDataOffset, 1);
  storeByte("rbSpeicherLoeschenNein", ClearStoredDataOffset, 0);
  const std::pair<const char*, std::size_t> unitGroups[] = {
      {"rgLeitwert", ConductivityUnitOffset},       {"rgRedoxwert", RedoxUnitOffset},
      {"rgSauerstoff", OxygenUnitOffset},           {"rgTemperaturwert", TemperatureUnitOffset},
      {"rgInternesDisplay", InternalDisplayOffset}, {"rgExternesDisplay", ExternalDisplayOffset}};
  for (auto [name, offset] : unitGroups) {
    TRadioGroup* g = Control<TRadioGroup>(name);
    onGroup(name, [g, o = offset] {
      // The item index is stored as the byte; nothing is stored while no item is chosen.
      if (g->ItemIndex() >= 0) ProgrammingImage.SetByte(o, static_cast<std::uint8_t>(g->ItemIndex()));
    });
  }

  // "System".
  connect(PageControlMenuLayer2, &QTabWidget::currentChanged, this, guarded([this] { ShowSystemPage(); }));
  storeByte("rbAkustAlarmAn", AcousticAlarmOffset, 1);
  storeByte("rbAkustAlarmAus", AcousticAlarmOffset, 0);
  storeByte("rbExternAlarmAus", ExternalAlarmOffset, 0);  // "An" stores nothing by itself
  storeByte("rbProgstufeNormal", ProgrammingLevelOffset, 0);
  storeByte("rbProgstufeProfi", ProgrammingLevelOffset, 1);
  // The external alarm set stores through ExternalAlarmAssign and not through a time tab.
  onClick(sockets_[SockExtAlarm]->assign, [this] { ExternalAlarmAssign(); });
}

// ---------------------------------------------------------------------------------------
// The transfer object and the dialogs

void TProgrammingForm::Connect(TProgData& data, TReadDataRamForm* readForm, TSendDataRamForm* sendForm,
                               TDebugOutput* debug) {
  // data_ is set first; until then the commands that need it return at once.
  data_ = &data;
  TProgDataHooks& h = data.Hooks;
  // Timer index 0 is RetryTimer, 1 SendRetryTimer, 2 GetStoreTimer, both for the ticks and for
  // DriveTimer.
  QTimer* timers[3] = {RetryTimer, SendRetryTimer, GetStoreTimer};
  for (int t = 0; t < 3; ++t)
    connect(timers[t], &QTimer::timeout, this, [this, t] {
      if (data_) data_->TimerTick(t);
    });
  h.DriveTimer = [this](int t, bool on) {
    // Any index other than 0 or 1 drives GetStoreTimer.
    QTimer* timer = t == 0 ? RetryTimer : t == 1 ? SendRetryTimer : GetStoreTimer;
    if (on)
      timer->start();
    else
      timer->stop();
  };
  h.LockWindows = [this](bool locked) {
    // While locked, this window takes no input; the other windows are locked only through the
    // optional callback.
    setEnabled(!locked);
    if (LockOtherWindows) LockOtherWindows(locked);
  };
  h.SetCursor = [this](TTransferCursor cursor) {
    if (cursor == TTransferCursor::HourGlass) {
      // Qt stacks override cursors, so cursorSet_ makes sure this window pushes at most one and
      // restores only that one.
      if (!cursorSet_) QApplication::setOverrideCursor(Qt::WaitCursor);
      cursorSet_ = true;
    } else if (cursorSet_) {
      QApplication::restoreOverrideCursor();
      cursorSet_ = false;
    }
  };
  h.StopAcquisition = [this]() -> bool {
    // Without a callback, or while nothing runs, no acquisition is stopped and false is returned.
    if (!IsAcquisitionRunning || !IsAcquisitionRunning()) return false;
    Warn("Datenabfrage wird gestoppt!", "Datenübertragung");
    if (StopAcquisition) StopAcquisition();
    FAcquisitionWasRunning = true;
    return true;
  };
  h.RestartAcquisition = [this] {
    FAcquisitionWasRunning = false;
    if (StartAcquisition) StartAcquisition();
  };
  // The dialogs are shown through the ShowDialog callback when there is one, otherwise with plain
  // show().
  auto showDialog = [this](QWidget& dialog) {
    if (ShowDialog)
      ShowDialog(dialog);
    else
      dialog.show();
  };
  // The read dialog hooks are set only when a read dialog is given; otherwise they stay as they
  // were.
  if (readForm) {
    h.ShowReadDialog = [readForm, showDialog] { showDialog(*readForm); };
    h.CloseReadDialog = [readForm] { readForm->hide(); };
    h.ReadStatus = [readForm](const std::string& text) { readForm->Address->setText(Q(text)); };
    h.ReadProgress = [readForm](int position, int maximum) {
      readForm->ReadProgress->setMaximum(maximum);
      readForm->ReadProgress->setValue(position);
    };
    h.ReadButtons = [readForm](bool cancel, bool ok) { readForm->SetButtons(cancel, ok); };
    connect(readForm->btReadDataAbbrechen, &QPushButton::clicked, this, [this] {
      if (data_) data_->CancelRead();
    });
  }
  if (sendForm) {
    h.ShowSendDialog = [sendForm, showDialog] {
      // The progress bar starts at zero each time the send dialog opens.
      sendForm->SendProgress->setValue(0);
      showDialog(*sendForm);
    };
    h.CloseSendDialog = [sendForm] { sendForm->hide(); };
    h.SendStatus = [sendForm](const std::string& text) { sendForm->Address->setText(Q(text)); };
    h.SendProgress = [sendForm](int position, int maximum) {
      sendForm->SendProgress->setMaximum(maximum);
      sendForm->SendProgress->setValue(position);
    };
    h.EnableSendOk = [sendForm](bool on) { sendForm->btSendDataOK->setEnabled(on); };
  }
  if (debug) h.DebugLine = [debug](const std::string& line) { debug->Memo1->appendPlainText(Q(line)); };
  h.ShowAllPages = [this] { ShowAllPages(); };
  h.EnablePages = [this] { PageControlProgrammingData->setEnabled(true); };
  h.DisableAllPages = [this] { DisableAllPages(); };
  h.SetCaption = [this](const std::string& caption) { setWindowTitle(Q(caption)); };
}

// ---------------------------------------------------------------------------------------
// Commands

void TProgrammingForm::ReadProgrammingData() {
  // The focused edit is committed first so that typed text goes into the transfer; a refused text
  // stops the command.
  if (!CommitPendingEdit()) return;
  FAcquisitionWasRunning = false;
  if (data_) data_->ReadProgrammingData();
}

void TProgrammingForm::WriteProgrammingData() {
  if (!CommitPendingEdit()) return;
  // Write stops both when a text is refused and when the image fails the check before writing.
  if (!ValidateBeforeWrite()) return;
  if (data_) data_->WriteProgrammingData();
}

bool TProgrammingForm::ValidateBeforeWrite() {
  // The global ValidateBeforeWrite, not this member.
  const TWriteCheck check = ::ValidateBeforeWrite(ProgrammingImage);
  if (!check.ok) Warn(check.text, check.caption);
  return check.ok;
}

void TProgrammingForm::ShowNumberMessage(int page) {
  const TNumberMessage m = NumberMessageFor(page);
  Warn(m.text, m.caption);
}

void TProgrammingForm::EnableProgrammingRead() {
  // Only reading can be started: both write entries are disabled.
  sbWrtieProgrammingData->setEnabled(false);
  Programmierdatenschreiben2->setEnabled(false);
  sbReadProgrammingData->setEnabled(true);
  Programmierdatenlesen2->setEnabled(true);
}

void TProgrammingForm::ApplicationIdle(bool imageValid) {
  // The state is changed only when it differs from imageValid.
  if (sbWrtieProgrammingData->isEnabled() != imageValid) sbWrtieProgrammingData->setEnabled(imageValid);
  if (Programmierdatenschreiben2->isEnabled() != imageValid)
    Programmierdatenschreiben2->setEnabled(imageValid);
}

// The file dialogs, with the filter of the programming-data files.
static QFileDialog* MakeProgDataDialog(QWidget* owner, const char* name, QFileDialog::AcceptMode mode) {
  // Each dialog is built once and kept as a child of the window, so later calls reuse it.
  auto* d = new QFileDialog(owner);
  d->setObjectName(name);
  d->setOption(QFileDialog::DontUseNativeDialog);
  d->setAcceptMode(mode);
  // Open accepts only existing files; save accepts any name.
  d->setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  d->setNameFilters(
      {QString::fromUtf8("ovu Programmierdaten (*.prg)"), QString::fromUtf8("Alle Dateien (*.*)")});
  // A name typed without a suffix gets ".prg".
  d->setDefaultSuffix("prg");
  return d;
}

QFileDialog* TProgrammingForm::odProgData() {
  if (!odProgData_) odProgData_ = MakeProgDataDialog(this, "odProgData", QFileDialog::AcceptOpen);
  return odProgData_;
}

QFileDialog* TProgrammingForm::sdProgData() {
  if (!sdProgData_) sdProgData_ = MakeProgDataDialog(this, "sdProgData", QFileDialog::AcceptSave);
  return sdProgData_;
}

void TProgrammingForm::Dateiffnen1Click() {
  // Nothing happens without a transfer object, when the dialog is cancelled or when no file is
  // chosen.
  if (!data_ || odProgData()->exec() != QDialog::Accepted || odProgData()->selectedFiles().isEmpty()) return;
  const std::string name = odProgData()->selectedFiles().front().toStdString();
  // The name is kept only for a file that loaded: "Speichern" must not write over a file
  // that was refused.
  if (data_->LoadFromFile(name)) FFileName = name;
}

void TProgrammingForm::Dateispeichern1Click() {
  if (!data_ || !CommitPendingEdit()) return;
  // With a known name there is no dialog; selectFile only presets the dialog for a later
  // "Speichern unter".
  std::string name = FFileName;
  if (!name.empty()) {
    sdProgData()->selectFile(Q(name));
  } else {
    if (sdProgData()->exec() != QDialog::Accepted || sdProgData()->selectedFiles().isEmpty()) return;
    name = sdProgData()->selectedFiles().front().toStdString();
  }
  // As in Dateiffnen1Click, the name is taken over only when saving succeeds.
  if (data_->SaveToFile(name)) FFileName = name;
}

void TProgrammingForm::Speichernunter1Click() {
  if (!data_ || !CommitPendingEdit()) return;
  // Always asks for a name, even when one is known.
  if (sdProgData()->exec() != QDialog::Accepted || sdProgData()->selectedFiles().isEmpty()) return;
  const std::string name = sdProgData()->selectedFiles().front().toStdString();
  if (data_->SaveToFile(name)) FFileName = name;
}

// ---------------------------------------------------------------------------------------
// Messages and edits

bool TProgrammingForm::event(QEvent* e) {
  // Posted by TimeRecordStep, so the number message appears once the stepper click has been
  // handled.
  if (e->type() == static_cast<QEvent::Type>(WM_PROGRAMMING_NUMBER)) {
    ShowNumberMessage(static_cast<TNumberMessageEvent*>(e)->Page);
    return true;
  }
  return QMainWindow::event(e);
}

bool TProgrammingForm::eventFilter(QObject* watched, QEvent* e) {
  // Focus loss of a registered edit commits it; the event is still passed on, so the edit handles
  // its focus loss too.
  if (e->type() == QEvent::FocusOut) {
    for (auto& f : fields_)
      if (f->edit == watched) {
        try {
          FieldExit(*f);
        } catch (const std::exception& ex) {
          LinkMessageBox(ex.what(), "Fehler", TBoxKind::Error);
        }
        break;
      }
  }
  return QMainWindow::eventFilter(watched, e);
}

bool TProgrammingForm::CommitPendingEdit() {
  // A command from the menu or the tool bar leaves the focus where it was: the edit the user
  // is in counts as left.
  QWidget* focus = QApplication::focusWidget();
  // False only when FieldExit refuses the text of the focused edit; no field in focus counts as
  // nothing pending.
  for (auto& f : fields_)
    if (f->edit == focus) return FieldExit(*f);
  return true;
}

void TProgrammingForm::Warn(const std::string& text, const std::string& caption) {
  LinkMessageBox(text, caption, TBoxKind::Warning);
}

// The edits count from 1, so "1" gives 0 and "0" gives -1, which the callers take as no selection.
int TProgrammingForm::NumberOf(const QLineEdit* edit) { return TextToInt(edit->text().toStdString()) - 1; }

void TProgrammingForm::ShowField(const TField& field) {
  // Without a selected record the edit keeps its old text.
  const std::optional<std::size_t> offset = field.offset();
  if (!offset) return;
  const TProgrammingImage& image = ProgrammingImage;
  std::string text;
  switch (field.kind) {
    case TFieldKind::Float:
      text = FormatValue(field.format, image.GetFloat(*offset));
      break;
    case TFieldKind::TimeOfDay:
    case TFieldKind::Duration:
    case TFieldKind::FeedingTime:
      text = TimeTextOf(image.GetFloat(*offset));
      break;
    case TFieldKind::Percent:
      text = FormatInt("%03d", image.GetByte(*offset));
      break;
    case TFieldKind::TimeZone:
      // The byte is read as signed, so 0xFE shows as -2.
      text = FormatInt("%+03d", static_cast<std::int8_t>(image.GetByte(*offset)));
      break;
  }
  field.edit->setText(Q(text));
}

bool TProgrammingForm::FieldExit(TField& field) {
  // inExit_ blocks nested exits: a warning box takes the focus and would send another FocusOut for
  // the same edit while this one runs.
  if (inExit_ || (!field.always && !field.edit->isModified())) return true;
  const std::optional<std::size_t> offset = field.offset();
  // The modified flag is cleared before the offset test, so an edit without a record is not tried
  // again on every focus loss.
  field.edit->setModified(false);
  if (!offset) return true;
  inExit_ = true;
  // Resets inExit_ on every way out of the function, exceptions included.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{inExit_};

  const std::string text = field.edit->text().toStdString();
  TProgrammingImage& image = ProgrammingImage;
  const char* refusal = nullptr;
  float seconds = 0.0f;
  switch (field.kind) {
    case TFieldKind::Float: {
      float value = 0.0f;
      if (ReadFloatText(text, value))
        image.SetFloat(*offset, value);
      else
        refusal = BadNumberText;
      break;
    }
    case TFieldKind::TimeOfDay:
      if (ReadTimeOfDayText(text, seconds))
        image.SetFloat(*offset, seconds);
      else
        refusal = BadTimeOfDayText;
      break;
    case TFieldKind::Duration:
      if (ReadDurationText(text, seconds))
        image.SetFloat(*offset, seconds);
      else
        refusal = BadDurationText;
      break;
    case TFieldKind::FeedingTime:
      if (ReadDurationText(text, seconds))
        image.SetFloat(*offset, std::min(seconds, 86399.0f));
      else
        refusal = BadDurationText;
      break;
    case TFieldKind::Percent:
    case TFieldKind::TimeZone: {
      int value = 0;
      if (!ReadIntText(text, value)) {
        refusal = BadNumberText;
        break;
      }
      const bool percent = field.kind == TFieldKind::Percent;
      // A value out of range is stored as the nearest limit, and the edit then shows that limit.
      value = std::clamp(value, percent ? PercentMin : TimeZoneMin, percent ? PercentMax : TimeZoneMax);
      image.SetByte(*offset, static_cast<std::uint8_t>(value));
      break;
    }
  }
  // What is stored is what the edit shows: a clamped or refused text shows the field's value.
  if (refusal || field.kind == TFieldKind::Percent || field.kind == TFieldKind::TimeZone ||
      field.kind == TFieldKind::FeedingTime)
    ShowField(field);
  // On refusal the image keeps its old value, and false makes a pending command stop.
  if (refusal) {
    Warn(refusal, InputCaption);
    return false;
  }
  // after runs only after a successful store.
  if (field.after) field.after();
  return true;
}

// ---------------------------------------------------------------------------------------
// Sockets

int TProgrammingForm::DoseUpDown(int direction, int n) const {
  return ::DoseUpDown(direction, n, SocketTable);
}

int TProgrammingForm::FirstPresentSocket() const { return ::FirstPresentSocket(SocketTable); }

std::string TProgrammingForm::SocketAssignmentName(int socket) const {
  return ::SocketAssignmentName(socket, SocketTable);
}

void TProgrammingForm::ShowSocket(TSocketSet& set, int socket, int valueOn, int valueOff, bool plain) {
  set.edit->setText(QString::number(socket));
  set.label->setText(Q(RecordSocketText(socket, SocketTable)));
  // Control tabs show the values plain, time tabs zero-padded to three digits.
  const char* format = plain ? "%d" : "%03d";
  set.on->setText(Q(FormatInt(format, valueOn)));
  if (set.off) set.off->setText(Q(FormatInt(format, valueOff)));
  EnableSocketValues(set);
}

// The on and off values take input only for a dimmable socket: the one the set's edit shows.
void TProgrammingForm::EnableSocketValues(TSocketSet& set) {
  // The socket number is read from the edit and not from the image, so the values follow the
  // stepper before anything is stored.
  const bool dimmable = SocketIsDimmable(TextToInt(set.edit->text().toStdString()), SocketTable);
  set.on->setEnabled(dimmable);
  if (set.off) set.off->setEnabled(dimmable);
}

void TProgrammingForm::SocketStep(TSocketSet& set, int direction) {
  // An empty number edit means no socket, and stepping does nothing.
  if (set.edit->text().trimmed().isEmpty()) return;
  int n = DoseUpDown(direction, TextToInt(set.edit->text().toStdString()));
  // A step that finds no socket starts over at the first present one.
  if (n == 0) n = FirstPresentSocket();
  set.edit->setText(QString::number(n));
  set.label->setText(Q(SocketAssignmentName(n)));
  // A socket that is not dimmable gets fixed values: 100 on and 000 off, or 000 on the
  // feeding-pause set, which has no off edit.
  if (!SocketIsDimmable(n, SocketTable)) {
    if (set.off) {
      set.on->setText("100");
      set.off->setText("000");
    } else {
      set.on->setText("000");  // the feeding pause's value
    }
  }
  EnableSocketValues(set);
}

void TProgrammingForm::SetGroupEnabled(int group, bool on) {
  const std::vector<QWidget*>& widgets = groups_[static_cast<std::size_t>(group)];
  // Enabling a group turns on all of its widgets, so the socket values are limited again to
  // dimmable sockets.
  for (QWidget* w : widgets) w->setEnabled(on);
  // Switched on, a group's socket values still follow the kind of the socket shown.
  if (on)
    for (auto& set : sockets_)
      if (std::find(widgets.begin(), widgets.end(), set->on) != widgets.end()) EnableSocketValues(*set);
}

void TProgrammingForm::DisableAllPages() {
  // Goes through SetGroupEnabled for every group, so each widget of each table ends disabled.
  for (int g = 0; g < GroupCount; ++g) SetGroupEnabled(g, false);
}

// ---------------------------------------------------------------------------------------
// All pages

void TProgrammingForm::ShowAllPages() {
  // "0" means no input: a tab whose type no record has keeps -1 and is disabled below.
  for (auto& tab : controlTabs_) tab->input->setText("0");
  // Later records overwrite what earlier ones showed, so each tab ends on the last record of its
  // type in this order that is in use or is a first process.
  for (int p = 0; p < ProcessesPerInput; ++p)
    for (int i = 0; i < SensorInputs; ++i) {
      const std::uint8_t type = ProgrammingImage.GetControlRecord(i, p).GetSensorType();
      for (auto& tab : controlTabs_)
        if (tab->type == type) ShowControlRecord(*tab, i, p);
    }
  // A tab without an input of its type shows nothing from an earlier image.
  for (auto& tab : controlTabs_)
    if (NumberOf(tab->input) < 0) SetGroupEnabled(tab->group, false);
  // Shows the first tab again from its edits, now that they point to a record.
  ShowControlTab(*controlTabs_[0]);
  // Each time tab starts at its first record, which is always shown.
  for (auto& tab : timeTabs_) ShowTimeRecord(*tab, 0);
  ShowSettingsPage();
  ShowSystemPage();
}

// ---------------------------------------------------------------------------------------
// Control tabs

void TProgrammingForm::ShowControlTab(TControlTab& tab) {
  // The process is clamped so that "0" or an empty edit selects the first process.
  ShowControlRecord(tab, NumberOf(tab.input), std::clamp(NumberOf(tab.process), 0, ProcessesPerInput - 1));
}

void TProgrammingForm::ShowControlRecord(TControlTab& tab, int input, int process) {
  // Without an input the whole tab is disabled and the edits keep their text.
  if (input < 0 || input >= SensorInputs) {
    SetGroupEnabled(tab.group, false);
    return;
  }
  SetGroupEnabled(tab.group, true);
  const TConstControlRecord record = std::as_const(ProgrammingImage).GetControlRecord(input, process);
  // A switched-off process other than the first is not shown: the group is already enabled, but
  // the edits still show the previous record.
  if (record.GetMode() == ControlModeOff && process != 0) return;
  tab.input->setText(QString::number(input + 1));
  tab.process->setText(QString::number(process + 1));
  // A mode above ControlModeRaise clears all three buttons.
  CheckOnly(tab.modes, record.GetMode() <= ControlModeRaise ? record.GetMode() : -1);
  if (tab.controlIn) tab.controlIn->SetItemIndex(ItemOf(record.GetControlIn(), 2));
  for (TField* f : tab.values) ShowField(*f);
  const int socket = ShownSocket(record.GetSocket());
  const TConstSocketEntry entry = std::as_const(SocketTable).GetEntry(socket);
  ShowSocket(*sockets_[static_cast<std::size_t>(tab.socket)], socket, entry.GetValueOn(), entry.GetValueOff(),
             true);
}

void TProgrammingForm::ControlInputStep(TControlTab& tab, int direction) {
  const int current = NumberOf(tab.input);
  const int next = StepInput(ProgrammingImage, tab.type, current, direction);
  // A new input always opens at its first process; a step that finds nothing leaves the tab as it
  // is.
  if (next != current) ShowControlRecord(tab, next, 0);
}

void TProgrammingForm::ControlProcessStep(TControlTab& tab, int direction) {
  const int input = NumberOf(tab.input), current = NumberOf(tab.process);
  if (input < 0 || input >= SensorInputs) return;
  const int next = StepProcess(ProgrammingImage, input, current, direction);
  // Stepping needs an input; a step that finds nothing leaves the tab as it is.
  if (next != current) ShowControlRecord(tab, input, next);
}

void TProgrammingForm::ControlMode(TControlTab& tab, std::uint8_t mode) {
  const int i = NumberOf(tab.input), p = NumberOf(tab.process);
  if (i < 0 || i >= SensorInputs || p < 0 || p >= ProcessesPerInput) return;
  // The mode is stored on the click and nothing is shown again.
  ProgrammingImage.GetControlRecord(i, p).SetMode(mode);
}

void TProgrammingForm::ControlNewProcess(TControlTab& tab) {
  int process = 0;
  // Only the pH tab passes its sensor type, the others pass 0.
  switch (NewControlProcess(ProgrammingImage, NumberOf(tab.input), NumberOf(tab.process),
                            tab.setsType ? tab.type : 0, process)) {
    case TNewRecordResult::NoMore:
      Warn(NoMoreProcessesText, tab.caption);
      break;
    case TNewRecordResult::NothingSelected:
      break;
    case TNewRecordResult::Created:
      ShowControlRecord(tab, NumberOf(tab.input), process);
      break;
  }
}

void TProgrammingForm::ControlAssign(TControlTab& tab) {
  const int i = NumberOf(tab.input), p = NumberOf(tab.process);
  if (i < 0 || i >= SensorInputs || p < 0 || p >= ProcessesPerInput) return;
  TSocketSet& set = *sockets_[static_cast<std::size_t>(tab.socket)];
  const int socket = TextToInt(set.edit->text().toStdString());
  // When AssignSocket refuses, nothing is stored and the record keeps its socket.
  if (!AssignSocket(SocketTable, socket, tab.code, TextToInt(set.on->text().toStdString()),
                    TextToInt(set.off->text().toStdString())))
    return;
  ProgrammingImage.GetControlRecord(i, p).SetSocket(static_cast<std::uint8_t>(socket));
  ShowControlRecord(tab, i, p);
}

// ---------------------------------------------------------------------------------------
// Time-function tabs

void TProgrammingForm::ShowTimeTab(TTimeTab& tab) { ShowTimeRecord(tab, NumberOf(tab.number)); }

// force shows a record that is not in use; record 0 is always shown. A number outside the block
// disables the tab.
void TProgrammingForm::ShowTimeRecord(TTimeTab& tab, int k, bool force) {
  if (k < 0 || k >= tab.block.count) {
    SetGroupEnabled(tab.group, false);
    return;
  }
  SetGroupEnabled(tab.group, true);
  const TProgrammingImage& image = ProgrammingImage;
  if (!RecordInUse(image, tab.block, k) && k != 0 && !force) return;
  tab.number->setText(QString::number(k + 1));
  const std::size_t at = RecordOffset(tab.block, k);
  // The feeding pause has one mode for all entries; every other kind keeps its mode in the first
  // byte of the record.
  const std::uint8_t mode =
      tab.kind == TTimeKind::FeedingPause ? image.GetFeedingPauseMode() : image.GetByte(at);
  // The socket byte sits at the record offset plus SocketFieldOf for the set.
  auto socketOf = [&](int set) { return ShownSocket(image.GetByte(at + SocketFieldOf(set))); };
  auto tableValues = [&](int set) {
    const int socket = socketOf(set);
    const TConstSocketEntry entry = std::as_const(SocketTable).GetEntry(socket);
    ShowSocket(*sockets_[static_cast<std::size_t>(set)], socket, entry.GetValueOn(), entry.GetValueOff(),
               false);
  };
  // Timer and interval keep on and off in their own record, at on and on + 1: bytes 11 and 12 for
  // the timer, 30 and 31 for the interval.
  auto ownValues = [&](int set, std::size_t on) {
    ShowSocket(*sockets_[static_cast<std::size_t>(set)], socketOf(set), image.GetByte(at + on),
               image.GetByte(at + on + 1), false);
  };

  switch (tab.kind) {
    case TTimeKind::Current: {
      Control<TRadioGroup>("rgStroemArt")->SetItemIndex(ItemOf(mode, 3));
      SetCurrentLayout(mode);
      TRadioGroup* waves = Control<TRadioGroup>("rgWellen");
      // Read before rgWellen is set, so the warning comes only on the change from waves to none.
      const bool hadWaves = waves->ItemIndex() == 0;
      const bool withWaves = image.GetCurrentRecord(k).GetWaveDuration() != 0.0f;
      waves->SetItemIndex(withWaves ? 0 : 1);
      Control<QLineEdit>("StroemPageWellenDauer")->setEnabled(withWaves);
      tableValues(SockEbbe);
      tableValues(SockFlut);
      // Current and day/night show their fields here and return, so the common loop at the end
      // does not show them twice.
      for (TField* f : tab.fields) ShowField(*f);
      if (!withWaves && hadWaves)
        Warn("Wellendauer ist 00:00:00 ! \nWellen werden ausgeschaltet ! ", "Wellen");
      return;
    }
    case TTimeKind::DayNight:
      // Modes 0 to 2 check their button; above 2 only the third button is cleared.
      if (mode <= 2)
        CheckOnly(tab.modes, mode);
      else
        Uncheck(tab.modes[2]);
      tableValues(SockTagNacht);
      for (TField* f : tab.fields) ShowField(*f);
      // The times are the user's only with the light simply on.
      Control<QLineEdit>("Sonnenaufgang")->setEnabled(mode == 1);
      Control<QLineEdit>("Sonnenuntergang")->setEnabled(mode == 1);
      return;
    case TTimeKind::Moon:
      CheckOnly(tab.modes, mode <= 2 ? mode : -1);
      tableValues(SockMond);
      Control<QLineEdit>("MondHelligkeit")
          ->setText(Q(FormatInt("%03d", image.GetMoonRecord(k).GetBrightness())));
      break;
    case TTimeKind::Timer: {
      // Any mode other than 0, 1 and unset counts as weekly: mode 2 checks the third button and
      // enables the days of the week.
      const bool weekly = mode != 0 && mode != 1 && mode != TimerModeUnset;
      CheckOnly(tab.modes, mode == 0 ? 0 : mode == 1 ? 1 : mode == TimerModeUnset ? -1 : 2);
      TRadioGroup* days = Control<TRadioGroup>("rgTageDerWoche");
      days->setEnabled(weekly);
      days->SetItemIndex(weekly ? ItemOf(image.GetTimerRecord(k).GetDayOfWeek(), 7) : -1);
      ownValues(SockZeitschalt, 11);
      break;
    }
    case TTimeKind::Interval:
      // Mode 1 checks the second button, unset clears both, and every other value checks the
      // first.
      CheckOnly(tab.modes, mode == 1 ? 1 : mode == IntervalModeUnset ? -1 : 0);
      ownValues(SockIntervall, 30);
      break;
    case TTimeKind::FeedingPause: {
      CheckOnly(tab.modes, mode == 1 ? 1 : mode == FeedingPauseModeUnset ? -1 : 0);
      const int socket = ShownSocket(image.GetFeedingPauseSocket(k));
      // The feeding pause has only an on value, its percent, so 0 is passed as off.
      ShowSocket(*sockets_[SockFutter], socket, image.GetFeedingPausePercent(k), 0, false);
      Control<QLineEdit>("FutterpauseEnde")->setText(Q(TimeTextOf(image.GetFeedingPauseEnd())));
      break;
    }
  }
  // The shared tail for moon, timer, interval and feeding pause.
  for (TField* f : tab.fields) ShowField(*f);
}

void TProgrammingForm::SetCurrentLayout(int mode) {
  // Only modes 1 and 2 change the layout; any other mode leaves the widgets as they were.
  if (mode != 1 && mode != 2) return;
  const bool tides = mode == 2;
  for (const char* name :
       {"lbDauerEbbeFlut", "StroemPageDauerEbbeFlut", "lbZufall", "StroemPageZufall", "FlutPanel"})
    Control<QWidget>(name)->setVisible(tides);
  Control<QLabel>("lbEbbeStroem")->setText(tides ? "(Ebbe)" : QString::fromUtf8("(Ström)"));
}

void TProgrammingForm::ShowCoordinates() {
  // The header fields are those of tabs 1 and 2 that have an after hook and are not times of day.
  for (std::size_t t : {std::size_t{1}, std::size_t{2}})
    for (TField* f : timeTabs_[t]->fields)
      if (f->after && f->kind != TFieldKind::TimeOfDay) ShowField(*f);
}

void TProgrammingForm::TimeRecordStep(TTimeTab& tab, int direction) {
  const int k = NumberOf(tab.number);
  bool refused = false;
  // StepRecord decides the next record and whether the step is refused.
  const int next = StepRecord(ProgrammingImage, tab.block, k, direction, refused);
  if (refused) {
    // The box comes once the click has been handled.
    if (tab.messageCode >= 0) QCoreApplication::postEvent(this, new TNumberMessageEvent(tab.messageCode));
    return;
  }
  if (next != k) ShowTimeRecord(tab, next);
}

void TProgrammingForm::TimeNewRecord(TTimeTab& tab) {
  // A negative k means no free record is left.
  const int k = NewRecord(ProgrammingImage, tab.block);
  if (k < 0) {
    Warn(tab.noMoreText, tab.noMoreCaption);
    return;
  }
  // A new feeding-pause entry is not in use until it has a socket: it is shown all the same,
  // or it could never be chosen.
  ShowTimeRecord(tab, k, true);
}

void TProgrammingForm::TimeMode(TTimeTab& tab, std::uint8_t mode) {
  const int k = NumberOf(tab.number);
  if (k < 0 || k >= tab.block.count) return;
  // The feeding pause mode is shared by all entries; other kinds store the mode in their record.
  // The record is then shown again.
  if (tab.kind == TTimeKind::FeedingPause)
    ProgrammingImage.SetFeedingPauseMode(mode);
  else
    ProgrammingImage.SetByte(RecordOffset(tab.block, k), mode);
  ShowTimeRecord(tab, k);
}

void TProgrammingForm::TimeAssign(TTimeTab& tab, int socketSet) {
  const int k = NumberOf(tab.number);
  if (k < 0 || k >= tab.block.count) return;
  TSocketSet& set = *sockets_[static_cast<std::size_t>(socketSet)];
  const int socket = TextToInt(set.edit->text().toStdString());
  // Socket numbers outside 0..SocketCount-1 are ignored.
  if (socket < 0 || socket >= SocketCount) return;
  TProgrammingImage& image = ProgrammingImage;
  // A feeding-pause entry keeps its socket and percent itself and does not change SocketTable; the
  // clamped percent is shown back in the edit.
  if (tab.kind == TTimeKind::FeedingPause) {
    const int percent = TextToIntClamped(set.on->text().toStdString(), PercentMin, PercentMax);
    image.SetFeedingPauseSocket(k, static_cast<std::uint8_t>(socket));
    image.SetFeedingPausePercent(k, static_cast<std::uint8_t>(percent));
    set.on->setText(Q(FormatInt("%03d", percent)));
    ShowTimeRecord(tab, k);
    return;
  }
  // on and off are clamped to the percent range before they go to SocketTable and the record.
  const int on = TextToIntClamped(set.on->text().toStdString(), PercentMin, PercentMax);
  const int off = TextToIntClamped(set.off->text().toStdString(), PercentMin, PercentMax);
  const std::size_t at = RecordOffset(tab.block, k);
  // The record byte is written first; AssignSocket then writes the table entry with the set's
  // code.
  image.SetByte(at + SocketFieldOf(socketSet), static_cast<std::uint8_t>(socket));
  AssignSocket(SocketTable, socket, CodeOf(socketSet), on, off);
  // Timer and interval also keep their own copy of on and off in the record.
  if (tab.kind == TTimeKind::Timer || tab.kind == TTimeKind::Interval) {
    const std::size_t own = tab.kind == TTimeKind::Timer ? 11 : 30;
    image.SetByte(at + own, static_cast<std::uint8_t>(on));
    image.SetByte(at + own + 1, static_cast<std::uint8_t>(off));
  }
  ShowTimeRecord(tab, k);
}

// ---------------------------------------------------------------------------------------
// "Messwerteinstellungen" and "System"

void TProgrammingForm::ShowSettingsPage() {
  // Without a valid image the page keeps its old state and stays disabled.
  if (!data_ || !data_->GetImageValid()) return;
  const TProgrammingImage& image = ProgrammingImage;
  for (int g : {GroupTrend, GroupSpeicherung, GroupAnzeige}) SetGroupEnabled(g, true);
  const float trend = image.GetTrendPeriod();
  const std::pair<const char*, float> trends[] = {{"rbTrend12Stunden", TrendPeriod12Hours},
                                                  {"rbTrend1Tag", TrendPeriod1Day},
                                                  {"rbTrend2Tage", TrendPeriod2Days},
                                                  {"rbTrend1Woche", TrendPeriod1Week}};
  // A radio button is checked only when the period matches exactly; any other period leaves the
  // buttons as they were.
  for (auto [name, seconds] : trends)
    if (trend == seconds) Control<QRadioButton>(name)->setChecked(true);
  // The storage interval is the field whose edit has that object name.
  for (auto& f : fields_)
    if (f->edit->objectName() == "Speicherintervall") ShowField(*f);
  Control<QRadioButton>(image.GetClearStoredData() ? "rbSpeicherLoeschenJa" : "rbSpeicherLoeschenNein")
      ->setChecked(true);
  const std::tuple<const char*, std::uint8_t, int> groups[] = {
      {"rgLeitwert", image.GetConductivityUnit(), 3},
      {"rgRedoxwert", image.GetRedoxUnit(), 2},
      {"rgSauerstoff", image.GetOxygenUnit(), 2},
      {"rgTemperaturwert", image.GetTemperatureUnit(), 2},
      {"rgInternesDisplay", image.GetInternalDisplayInterval(), 4},
      {"rgExternesDisplay", image.GetExternalDisplayInterval(), 4}};
  // A byte beyond the group's item count gives -1, which clears the group.
  for (auto [name, value, count] : groups) Control<TRadioGroup>(name)->SetItemIndex(ItemOf(value, count));
}

void TProgrammingForm::ShowSystemPage() {
  if (!data_ || !data_->GetImageValid()) return;
  const TProgrammingImage& image = ProgrammingImage;
  for (int g : {GroupDatum, GroupAkustAlarm, GroupExtAlarm, GroupProgstufe}) SetGroupEnabled(g, true);
  std::string date, time;
  FormatDate(image.GetControllerDate(), date);
  FormatTime(image.GetControllerTime(), time);
  Control<QLineEdit>("SystemPageDatum")->setText(Q(date));
  Control<QLineEdit>("SystemPageUhrzeit")->setText(Q(time));
  Control<QRadioButton>(image.GetAcousticAlarm() ? "rbAkustAlarmAn" : "rbAkustAlarmAus")->setChecked(true);
  // Any nonzero socket checks "An".
  Control<QRadioButton>(image.GetExternalAlarmSocket() ? "rbExternAlarmAn" : "rbExternAlarmAus")
      ->setChecked(true);
  const int socket = ShownSocket(image.GetExternalAlarmSocket());
  const TConstSocketEntry entry = std::as_const(SocketTable).GetEntry(socket);
  ShowSocket(*sockets_[SockExtAlarm], socket, entry.GetValueOn(), entry.GetValueOff(), false);
  Control<QRadioButton>(image.GetProgrammingLevel() ? "rbProgstufeProfi" : "rbProgstufeNormal")
      ->setChecked(true);
}

void TProgrammingForm::ExternalAlarmAssign() {
  TSocketSet& set = *sockets_[SockExtAlarm];
  const int socket = TextToInt(set.edit->text().toStdString());
  // When AssignSocket refuses, nothing is stored and the page is not shown again.
  if (!AssignSocket(SocketTable, socket, CodeOf(SockExtAlarm), TextToInt(set.on->text().toStdString()),
                    TextToInt(set.off->text().toStdString())))
    return;
  // The socket is stored and the whole system page is shown again, so the radio buttons and the
  // socket set follow it.
  ProgrammingImage.SetExternalAlarmSocket(static_cast<std::uint8_t>(socket));
  ShowSystemPage();
}
