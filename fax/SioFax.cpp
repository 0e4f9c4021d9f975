// The fax components, the status display base and the history log.
#include "fax/SioFax.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/DateTime.h"
#include "serial/SioMisc.h"
#include "serial/Sioexcept.h"

namespace {

// The process-wide list of fax handler windows and their components.
std::mutex gWindowLock;
// A function-local static, so the map exists on first use; every read and write of it in this file
// holds gWindowLock, because WindowProc reads it while fax components are being built and
// destroyed.
std::map<HWND, TSioCustomAbstractFax*>& Windows() {
  static std::map<HWND, TSioCustomAbstractFax*> windows;
  return windows;
}

// The first component of type T below owner that Accept takes, depth first.
template <class T, class Accept>
T* SearchComponent(TSioComponentOwner* owner, Accept&& accept) {
  // A null owner ends the recursion, so a leaf component yields null.
  if (owner == nullptr) return nullptr;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    TSioComponentOwner* c = owner->Components(i);
    // A component is tested before its own children, so the nearest match wins; one of type T that
    // accept rejects is still searched below.
    if (auto* t = dynamic_cast<T*>(c); t != nullptr && accept(t)) return t;
    if (T* t = SearchComponent<T>(c, accept)) return t;
  }
  return nullptr;
}

// Checks the 64-byte header of a file to be joined; -8001 when it is no fax file.
int ReadJoinHeader(std::FILE* f, std::uint8_t* header) {
  // A file shorter than the header counts as bad format, the same as a header without the
  // signature; on success the header bytes stay in the buffer for the caller.
  if (std::fread(header, 1, FaxHeaderSize, f) != FaxHeaderSize) return ecFaxBadFormat;
  if (!TFaxHeaderRec::Load(header).HasSignature()) return ecFaxBadFormat;
  return 0;
}

}  // namespace

TSioCustomAbstractFax* SearchFax(TSioComponentOwner* owner) {
  // Accepts every fax component, bound to a display or log or not.
  return SearchComponent<TSioCustomAbstractFax>(owner, [](TSioCustomAbstractFax*) { return true; });
}

// ---------------------------------------------------------------------------------------
// Status display base

TSioAbstractFaxStatus::TSioAbstractFaxStatus(TSioComponentOwner* owner) : TSioComponentOwner(owner) {}

// Cleared only while the fax still points at this display, so a fax already moved to another
// display is left alone.
TSioAbstractFaxStatus::~TSioAbstractFaxStatus() {
  if (FFax != nullptr && FFax->GetStatusDisplay() == this) FFax->SetStatusDisplay(nullptr);
}

void TSioAbstractFaxStatus::SetPosition(TPosition p) {
  FPosition = p;
  ApplyToDisplay();
}
void TSioAbstractFaxStatus::SetCtl3D(bool on) {
  FCtl3D = on;
  ApplyToDisplay();
}
void TSioAbstractFaxStatus::SetVisible(bool on) {
  FVisible = on;
  ApplyToDisplay();
}
void TSioAbstractFaxStatus::SetCaption(std::string_view caption) {
  FCaption = std::string(caption);
  ApplyToDisplay();
}

// Equal values return at once; this also ends the back-call, since the fax's setter writes this
// display's FFax directly rather than calling SetFax.
void TSioAbstractFaxStatus::SetFax(TSioCustomAbstractFax* fax) {
  if (fax == FFax) return;
  TSioCustomAbstractFax* old = FFax;
  FFax = fax;
  // The old fax drops its display only if it still holds this one, and the new fax is told only if
  // it does not already hold it, so each side ends pointing at the other.
  if (old != nullptr && old->GetStatusDisplay() == this) old->SetStatusDisplay(nullptr);
  if (fax != nullptr && fax->GetStatusDisplay() != this) fax->SetStatusDisplay(this);
}

void TSioAbstractFaxStatus::Show() { ShowDisplay(); }

// ---------------------------------------------------------------------------------------
// History log

TSioFaxLog::TSioFaxLog(TSioComponentOwner* owner) : TSioComponentOwner(owner) {}

TSioFaxLog::~TSioFaxLog() {
  if (FFax != nullptr && FFax->GetFaxLog() == this) FFax->SetFaxLog(nullptr);
}

// Mirrors TSioAbstractFaxStatus::SetFax: the fax's SetFaxLog writes FFax itself, so the two
// setters do not call each other in a loop.
void TSioFaxLog::SetFax(TSioCustomAbstractFax* fax) {
  if (fax == FFax) return;
  TSioCustomAbstractFax* old = FFax;
  FFax = fax;
  if (old != nullptr && old->GetFaxLog() == this) old->SetFaxLog(nullptr);
  if (fax != nullptr && fax->GetFaxLog() != this) fax->SetFaxLog(this);
}

namespace {

// What a history line tells of a fax.
struct THistoryFacts {
  std::int16_t HangupCode = 0;
  std::int32_t FaxError = 0;
  std::string RemoteID;
  std::string FaxFile;                              // a receive's file
  const std::vector<std::string>* Files = nullptr;  // a send's files
  std::string PhoneNumber;
};

// Appends the history's line for a log code to the history file (created when missing, never
// truncated); an empty name writes none.
void WriteHistory(const std::string& history, TLogFaxCode code, const THistoryFacts& f) {
  // Without a history name no file is opened or created.
  if (history.empty()) return;
  // Taken once, so all lines of one entry carry the same time.
  const std::string when = DateTimeToStr(Now());
  const std::string hangup = std::to_string(f.HangupCode);
  const std::string errorText = SioLoadStr(f.FaxError);
  std::string entry;
  switch (code) {
    case lfaxTransmitStart:
      // One line per file in a send's list; with Files null, as in a receive, or an empty list,
      // the entry stays empty and nothing is written.
      if (f.Files != nullptr)
        for (const std::string& name : *f.Files)
          entry += "Transmit " + name + " to " + f.PhoneNumber + " started at " + when + "\r\n";
      break;
    case lfaxTransmitOk:
      entry = "Transmit to " + f.RemoteID + " finished OK at " + when + " " + hangup + "\r\n";
      break;
    case lfaxTransmitFail:
      entry = "Transmit failed at " + when + "\r\n  (" + errorText + ") " + hangup + "\r\n";
      break;
    case lfaxReceiveStart:
      entry = "Receive " + f.FaxFile + " from " + f.RemoteID + " started at " + when + "\r\n";
      break;
    case lfaxReceiveOk:
      entry = "Receive finished OK at " + when + "\r\n";
      break;
    case lfaxReceiveSkip:
      entry = "Receive skipped at " + when + "\r\n";
      break;
    case lfaxReceiveFail:
      entry = "Receive failed at " + when + "\r\n  (" + errorText + ")\r\n";
      break;
    // Codes without a history line leave the entry empty.
    default:
      break;
  }
  // An empty entry leaves the file untouched, not even created.
  if (entry.empty()) return;
  // A file that cannot be opened drops the entry without an error.
  if (std::FILE* out = std::fopen(history.c_str(), "ab")) {
    std::fwrite(entry.data(), 1, entry.size(), out);
    std::fclose(out);
  }
}

}  // namespace

void TSioFaxLog::UpdateLog(TLogFaxCode LogCode) {
  // Without a history name or a bound fax nothing is gathered.
  if (FFaxHistoryName.empty() || FFax == nullptr) return;
  // Each getter takes its own reading of the engine record, so the facts are separate snapshots,
  // not one.
  THistoryFacts f{
      FFax->GetHangupCode(), FFax->GetFaxError(), FFax->GetRemoteID(), FFax->GetFaxFile(), nullptr, {}};
  // Only a send has a file list and phone number; for a receive Files stays null and PhoneNumber
  // empty.
  if (auto* send = dynamic_cast<TSioCustomSendFax*>(FFax)) {
    f.Files = &send->FaxFileList();
    f.PhoneNumber = send->GetPhoneNumber();
  }
  WriteHistory(FFaxHistoryName, LogCode, f);
}

// ---------------------------------------------------------------------------------------
// The abstract fax component

TSioCustomAbstractFax::TSioCustomAbstractFax(TSioComponentOwner* owner, TKind kind)
    : TSioComponentOwner(owner), FKind(kind) {
  // On a nonzero result the record is cleared and the exception raised, so the constructor throws
  // before any window is made.
  const int r =
      kind == fkSend ? fInitC12SendFax(FFax, "", nullptr, 0) : fInitC12ReceiveFax(FFax, "", nullptr, 0);
  if (r != 0) {
    FFax = nullptr;
    RaiseSioException(r);
  }
  RegisterClass(FaxHandlerClassName, &TSioCustomAbstractFax::WindowProc);
  FWindow = CreateWindow(FaxHandlerClassName, this);
  // The destructor does not run for a constructor that throws, so the engine record made above is
  // released here before raising.
  if (FWindow == 0) {
    if (kind == fkSend)
      fDoneC12SendFax(FFax);
    else
      fDoneC12ReceiveFax(FFax);
    RaiseSioException(ecInternal);
  }
  {
    // Until this entry exists, WindowProc passes the window's messages to DefWindowProc.
    std::lock_guard<std::mutex> g(gWindowLock);
    Windows()[FWindow] = this;
  }
  afSetWindow(FFax, FWindow);
  // A new record starts with class detection, which GetFaxClass reports as fcDetect.
  FFax->PData->ClassInUse = ctDetect;
  // Runs last, because SetComPort and the other setters it calls use FFax and the window.
  BindDefaults(owner);
}

TSioCustomAbstractFax::~TSioCustomAbstractFax() {
  // The name is copied now because FFaxLog is dropped below, while the callback given to
  // afComponentGone still needs it.
  const std::string history = FFaxLog != nullptr ? FFaxLog->GetFaxHistoryName() : std::string();
  // Deregistered first, so no port event reaches this object while it is torn down.
  if (FComPort != nullptr)
    FComPort->DeregisterUserCallback(TPortCallback::Of<&TSioCustomAbstractFax::PortEvent>(this));
  {
    std::lock_guard<std::mutex> g(gWindowLock);
    // Once erased, messages for FWindow go to DefWindowProc.
    Windows().erase(FWindow);
  }
  // Back-references are written directly rather than through SetFax, which would call back into
  // this fax as it is destroyed.
  if (FStatusDisplay != nullptr && FStatusDisplay->FFax == this) FStatusDisplay->FFax = nullptr;
  if (FFaxLog != nullptr && FFaxLog->FFax == this) FFaxLog->FFax = nullptr;
  // A fax under way ends as a cancel ends it: the modem hangs up, the pages that came are kept
  // and the history gets its end line; nothing of it reaches this component any more.
  afComponentGone(FFax, [history](TFaxRec* fax, TLogFaxCode code) {
    // Facts come from the engine record, not the component's getters; Files and PhoneNumber stay
    // empty, so a transmit-start code writes no line here.
    THistoryFacts f;
    f.HangupCode = fax->CData->HangupCode;
    f.FaxError = fax->PData->FaxError;
    f.RemoteID = fGetRemoteID(fax);
    f.FaxFile = fax->PData->FaxFileName;
    WriteHistory(history, code, f);
  });
  // The engine record is released only after afComponentGone, and the window is destroyed last.
  if (FKind == fkSend)
    fDoneC12SendFax(FFax);
  else
    fDoneC12ReceiveFax(FFax);
  DestroyWindow(FWindow);
}

// Display and log are taken only while they have no fax, so two fax components under one owner
// never share them.
void TSioCustomAbstractFax::BindDefaults(TSioComponentOwner* owner) {
  if (TSioCustomComPort* port = SearchComPort(owner)) SetComPort(port);
  if (auto* display = SearchComponent<TSioAbstractFaxStatus>(
          owner, [](TSioAbstractFaxStatus* s) { return s->GetFax() == nullptr; }))
    SetStatusDisplay(display);
  if (auto* log = SearchComponent<TSioFaxLog>(owner, [](TSioFaxLog* l) { return l->GetFax() == nullptr; }))
    SetFaxLog(log);
}

void TSioCustomAbstractFax::Notification(TSioComponentOwner* component, TSioOperation operation) {
  // On removal the port goes through SetComPort(nullptr), which deregisters the callback and
  // clears the modem caches; the display and log pointers are just dropped, and the removed
  // component is not called.
  if (operation == opRemove) {
    if (component == FComPort) SetComPort(nullptr);
    if (component == FStatusDisplay) FStatusDisplay = nullptr;
    if (component == FFaxLog) FFaxLog = nullptr;
    return;
  }
  // An added component is bound only if this fax has none of its kind; a display or log must also
  // have no fax yet.
  if (auto* port = dynamic_cast<TSioCustomComPort*>(component); port != nullptr && FComPort == nullptr)
    SetComPort(port);
  if (auto* display = dynamic_cast<TSioAbstractFaxStatus*>(component);
      display != nullptr && FStatusDisplay == nullptr && display->GetFax() == nullptr)
    SetStatusDisplay(display);
  if (auto* log = dynamic_cast<TSioFaxLog*>(component);
      log != nullptr && FFaxLog == nullptr && log->GetFax() == nullptr)
    SetFaxLog(log);
}

void TSioCustomAbstractFax::Loaded() {
  // ReadFakeProperty sets the marker; a form stored without it gets a status interval of 1 second.
  ComponentState &= ~csLoading;
  if (!FHasMarker) SetStatusInterval(1);
}

// 8 data bits, no parity, 1 stop bit at 19200 baud, with RTS/CTS flow; the 8192-byte output buffer
// meets the minimum CheckPort demands.
void TSioCustomAbstractFax::ApplyPortSettings(TSioCustomComPort* port) {
  port->SetDataBits(8);
  port->SetStopBits(1);
  port->SetParity(pNone);
  port->SetBaud(19200);
  port->SetInSize(8192);
  port->SetOutSize(8192);
  port->SetHWFlowOptions(HWFlowBit(hwfUseRTS) | HWFlowBit(hwfRequireCTS));
}

void TSioCustomAbstractFax::SetComPort(TSioCustomComPort* port) {
  if (port == FComPort) return;
  // Built the same way for register and deregister, so both name the same member on the same
  // object.
  const TPortCallback callback = TPortCallback::Of<&TSioCustomAbstractFax::PortEvent>(this);
  if (FComPort != nullptr) {
    FComPort->DeregisterUserCallback(callback);
    RemoveFreeNotification(FComPort);
  }
  FComPort = port;
  if (port != nullptr) {
    port->RegisterUserCallback(callback);
    // Told when the port goes (Notification), so that no freed port is kept.
    FreeNotification(port);
  }
  // A port still loading keeps its own settings.
  if (port != nullptr && (port->ComponentState & csLoading) == 0) ApplyPortSettings(port);
  // The modem caches belong to the old port; an empty FModemModel makes the next model, chip or
  // revision getter ask the modem again.
  FModemModel.clear();
  FModemChip.clear();
  FModemRevision.clear();
  FModemBPS = 0;
  FSupportedClasses = 0;
  // A run under way keeps its dispatcher until it has ended (a port gone ends it, and the
  // engine lets the dispatcher go then). A call that was under way as the run ended may still
  // be reading it: the record is taken as a reading is.
  if (port == nullptr) {
    // Taken as a reading, so a call still reading the record is not disturbed; the engine's port
    // is cleared only when no run is attached. A new port is bound to the engine only by
    // CheckPort.
    TFaxReading held(FFax);
    if (!FFax->Run.Attached()) fSetFaxPort(FFax, nullptr);
  }
}

void TSioCustomAbstractFax::PortEvent(TSioCustomComPort*, bool opening) {
  // The port goes away under a running fax: the fax ends with the error, its files closed. Its
  // events may free this component: nothing of it is touched after.
  if (!opening) afPortClosing(FFax);
}

void TSioCustomAbstractFax::SetStatusDisplay(TSioAbstractFaxStatus* display) {
  if (display == FStatusDisplay) return;
  TSioAbstractFaxStatus* old = FStatusDisplay;
  FStatusDisplay = display;
  // The old display's back-reference is cleared only while it points at this fax.
  if (old != nullptr && old->FFax == this) old->FFax = nullptr;
  if (display != nullptr) display->FFax = this;
}

void TSioCustomAbstractFax::SetFaxLog(TSioFaxLog* log) {
  if (log == FFaxLog) return;
  TSioFaxLog* old = FFaxLog;
  FFaxLog = log;
  if (old != nullptr && old->FFax == this) old->FFax = nullptr;
  if (log != nullptr) log->FFax = this;
}

void TSioCustomAbstractFax::SetInitBaud(std::int32_t baud) {
  FInitBaud = baud;
  // The engine gets the normal baud too; the last argument is true only at run time with a port
  // already bound to the record.
  fSetInitBaudRate(FFax, baud, FNormalBaud, !Designing() && FFax->PData->ComPort != nullptr);
}

void TSioCustomAbstractFax::SetNormalBaud(std::int32_t baud) {
  FNormalBaud = baud;
  FFax->CData->NormalBaud = baud;
}

TFaxClass TSioCustomAbstractFax::GetFaxClass() const {
  // Any class type other than the four listed reads as fcUnknown.
  switch (FFax->PData->ClassInUse) {
    case ctDetect:
      return fcDetect;
    case ctClass1:
      return fcClass1;
    case ctClass2:
      return fcClass2;
    case ctClass2_0:
      return fcClass2_0;
    default:
      return fcUnknown;
  }
}

void TSioCustomAbstractFax::SetFaxClass(TFaxClass cls) {
  // Indexed by TFaxClass, so the table follows the enumerator order: fcClass1 (2) gives ctClass1.
  static const ClassType kTypes[5] = {ctUnknown, ctDetect, ctClass1, ctClass2, ctClass2_0};
  FFax->PData->ClassInUse = kTypes[cls];
}

std::string TSioCustomAbstractFax::GetModemInit() const { return FFax->CData->ModemInit; }
void TSioCustomAbstractFax::SetModemInit(std::string_view init) { fSetModemInit(FFax, init); }
std::string TSioCustomAbstractFax::GetStationID() const { return FFax->PData->StationID; }
void TSioCustomAbstractFax::SetStationID(std::string_view id) { afSetStationID(FFax, id); }

void TSioCustomAbstractFax::SetAbortNoConnect(bool on) {
  on ? afOptionsOn(FFax, afAbortNoConnect) : afOptionsOff(FFax, afAbortNoConnect);
}
void TSioCustomAbstractFax::SetExitOnError(bool on) {
  on ? afOptionsOn(FFax, afExitOnError) : afOptionsOff(FFax, afExitOnError);
}
void TSioCustomAbstractFax::SetSoftwareFlow(bool on) {
  on ? afOptionsOn(FFax, afSoftwareFlow) : afOptionsOff(FFax, afSoftwareFlow);
}

std::int32_t TSioCustomAbstractFax::GetSessionBPS() const {
  std::int32_t bps = 0;
  bool res = false, ecm = false;
  // Only the speed is returned; resolution, ECM and the call's own result are dropped.
  Read([&](TFaxRec* f) { return fGetSessionParams(f, bps, res, ecm); });
  return bps;
}
bool TSioCustomAbstractFax::GetSessionResolution() const {
  return Read([](TFaxRec* f) { return f->CData->SessionRes != 0; });
}
bool TSioCustomAbstractFax::GetSessionECM() const {
  return Read([](TFaxRec* f) { return f->CData->SessionECM != 0; });
}
std::string TSioCustomAbstractFax::GetRemoteID() const { return fGetRemoteID(FFax); }

namespace {
struct PageInfo {
  std::int32_t pages = 0, page = 0, bytes = 0, length = 0;
};
PageInfo ReadPageInfo(TFaxRec* fax) {
  PageInfo i;
  // Each page getter calls this under its own reading, so two getters read in a row may see
  // different moments of a session.
  fGetPageInfoC12(fax, i.pages, i.page, i.bytes, i.length);
  return i;
}
}  // namespace

std::int32_t TSioCustomAbstractFax::GetTotalPages() const { return Read(ReadPageInfo).pages; }
std::int32_t TSioCustomAbstractFax::GetCurrentPage() const { return Read(ReadPageInfo).page; }
std::int32_t TSioCustomAbstractFax::GetBytesTransferred() const { return Read(ReadPageInfo).bytes; }
std::int32_t TSioCustomAbstractFax::GetPageLength() const { return Read(ReadPageInfo).length; }

TFaxClassSet TSioCustomAbstractFax::GetSupportedFaxClasses() {
  // During a run the cached set is returned without asking the modem; it is 0 if it was never
  // asked.
  if (InProgress()) return FSupportedClasses;
  CheckPort();
  bool c1 = false, c2 = false, c20 = false;
  fGetModemClassSupport(FFax, c1, c2, c20, false);
  FSupportedClasses =
      static_cast<TFaxClassSet>((c1 ? fcsClass1 : 0) | (c2 ? fcsClass2 : 0) | (c20 ? fcsClass2_0 : 0));
  return FSupportedClasses;
}

namespace {
void AskModemInfo(TSioCustomAbstractFax* fax, std::string& model, std::string& chip, std::string& rev) {
  // The class character that fGetModemInfo fills is not used.
  char cls = '0';
  fGetModemInfo(fax->FaxRec(), cls, model, chip, rev, false);
}
}  // namespace

std::string TSioCustomAbstractFax::GetModemModel() {
  // The three strings are filled together and kept until the port changes; an empty model means
  // not yet asked, so it is asked again. During a run the cache is returned, even when empty.
  if (!InProgress() && FModemModel.empty()) {
    CheckPort();
    AskModemInfo(this, FModemModel, FModemChip, FModemRevision);
  }
  return FModemModel;
}
std::string TSioCustomAbstractFax::GetModemChip() {
  if (!InProgress() && FModemModel.empty()) {
    CheckPort();
    AskModemInfo(this, FModemModel, FModemChip, FModemRevision);
  }
  return FModemChip;
}
std::string TSioCustomAbstractFax::GetModemRevision() {
  if (!InProgress() && FModemModel.empty()) {
    CheckPort();
    AskModemInfo(this, FModemModel, FModemChip, FModemRevision);
  }
  return FModemRevision;
}
std::int32_t TSioCustomAbstractFax::GetModemBPS() {
  // Unlike the model, the speed is asked on every call outside a run; during a run the last value
  // is returned.
  if (!InProgress()) {
    CheckPort();
    char ecm = '0';
    fGetModemFeatures(FFax, FModemBPS, ecm);
    FModemECM = ecm == '1';
  }
  return FModemBPS;
}
bool TSioCustomAbstractFax::GetModemECM() {
  // Refreshes FModemECM as a side effect of asking the speed.
  GetModemBPS();
  return FModemECM;
}

void TSioCustomAbstractFax::CheckPort() {
  if (FComPort == nullptr) RaiseSioException(ecPortNotAssigned);
  if (FComPort->GetDeviceLayer() == dlWinsock) RaiseSioException(ecCannotUseWithWinSock);
  if (FComPort->GetOutSize() < 8192) RaiseSioException(ecOutputBufferTooSmall);
  // The dispatcher is fetched before the state check; the engine is bound to it only after every
  // check has passed.
  TSioBaseDispatcher* dispatcher = FComPort->ValidDispatcher();
  // A port that is still closing (and may be opened again after) has no line: its
  // dispatcher is going away.
  if (FComPort->GetPortState() != psOpen) RaiseSioException(ecCommNotOpen);
  fSetFaxPort(FFax, dispatcher);
}

void TSioCustomAbstractFax::CancelFax() {
  // Inside the handling of the fax's own notice the engine waits for this thread with its call
  // held (a fax whose preparation sends it is under way, too): the engine cancels once the
  // notice has returned, without this thread waiting for it.
  if (!FFax->Run.Request(TSioEngineRun::rqCancel)) return;
  // Carried out here (the engine's handler takes the lock), unless a call of the engine under
  // way has taken it meanwhile.
  if (!FFax->Run.Claim(TSioEngineRun::rqCancel)) return;
  // Without a run, or without a port bound to the engine, nothing is sent.
  if (!InProgress() || FFax->PData->ComPort == nullptr) return;
  TFaxTriggerHandler handler = FFax->PData->TriggerHandler;
  if (handler == nullptr) return;
  // The port handle goes in the high 16 bits: handle 3 gives 3 * 65536 = 196608.
  handler(apw_FaxCancel, 0, static_cast<LPARAM>(FFax->PData->ComPort->Handle()) * 65536);
}

void TSioCustomAbstractFax::Fire(const std::function<void()>& fn) { SioGuarded(fn); }

void TSioCustomAbstractFax::apwFaxStatus(TSioCustomAbstractFax* CP, bool First, bool Last) {
  // Taken before the display update, since that may free this component; the user event fires only
  // if it is still alive.
  const TSioLife::TWatch alive = FLife.Watch();
  if (FStatusDisplay != nullptr) Fire([&] { FStatusDisplay->UpdateDisplay(First, Last); });
  if (alive && FOnFaxStatus) Fire([&] { FOnFaxStatus(CP, First, Last); });
}

void TSioCustomAbstractFax::apwFaxLog(TSioCustomAbstractFax* CP, TLogFaxCode LogCode) {
  const TSioLife::TWatch alive = FLife.Watch();
  if (FFaxLog != nullptr) Fire([&] { FFaxLog->UpdateLog(LogCode); });
  if (alive && FOnFaxLog) Fire([&] { FOnFaxLog(CP, LogCode); });
}

// Nothing follows the event, so no watch is needed.
void TSioCustomAbstractFax::apwFaxError(TSioCustomAbstractFax* CP, int ErrorCode) {
  if (FOnFaxError) Fire([&] { FOnFaxError(CP, ErrorCode); });
}

void TSioCustomAbstractFax::apwFaxFinish(TSioCustomAbstractFax* CP, int ErrorCode) {
  // Runs before the user event, so a send's temporary file is already removed and its flags reset
  // when OnFaxFinish runs.
  AfterFinish();
  if (FOnFaxFinish) Fire([&] { FOnFaxFinish(CP, ErrorCode); });
}

// The lookup holds the lock, but the dispatch runs outside it, so handlers can make or destroy fax
// components, which take the same non-recursive mutex.
LRESULT TSioCustomAbstractFax::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  TSioCustomAbstractFax* fax = nullptr;
  {
    std::lock_guard<std::mutex> g(gWindowLock);
    auto it = Windows().find(hwnd);
    if (it != Windows().end()) fax = it->second;
  }
  if (fax == nullptr) return DefWindowProc(hwnd, msg, wParam, lParam);
  return fax->Dispatch(msg, wParam, lParam);
}

LRESULT TSioCustomAbstractFax::Dispatch(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Codes travel in the low 16 bits of wParam: they are negative.
  const int code = static_cast<std::int16_t>(static_cast<std::uint16_t>(wParam));
  switch (msg) {
    case apw_FaxNextfile:
      return HandleNext() ? 1 : 0;
    case apw_FaxStatus:
      // wParam 1 means first and 2 means last; any other value means neither.
      apwFaxStatus(this, wParam == 1, wParam == 2);
      return 0;
    case apw_FaxLog:
      apwFaxLog(this, static_cast<TLogFaxCode>(wParam));
      return 0;
    case apw_FaxName:
      HandleName();
      return 0;
    case apw_FaxAccept:
      return HandleAccept() ? 1 : 0;
    case apw_FaxError:
      apwFaxError(this, code);
      return 0;
    case apw_FaxFinish:
      apwFaxFinish(this, code);
      return 0;
    default:
      return DefWindowProc(FWindow, msg, wParam, lParam);
  }
}

// ---------------------------------------------------------------------------------------
// Sending

TSioCustomSendFax::TSioCustomSendFax(TSioComponentOwner* owner) : TSioCustomAbstractFax(owner, fkSend) {
  // Pushes the default dial wait and retry wait, in seconds, to the engine as ticks, with 3
  // connect attempts.
  SetDialWait(FDialWait);
  afSetConnectAttempts(FFax, 3, static_cast<std::uint16_t>(Secs2Ticks(FDialRetryWait)));
}

TSioCustomSendFax::~TSioCustomSendFax() {
  // A joined file left over from an unfinished run is removed.
  if (!FTempFile.empty()) {
    std::error_code ec;
    std::filesystem::remove(FTempFile, ec);
  }
}

void TSioCustomSendFax::SetDialWait(std::int32_t seconds) {
  FDialWait = seconds;
  fSetDialTime(FFax, Secs2Ticks(seconds));
}

void TSioCustomSendFax::SetDialRetryWait(std::int32_t seconds) {
  FDialRetryWait = seconds;
  FFax->PData->RetryWait = static_cast<std::uint16_t>(Secs2Ticks(seconds));
}

void TSioCustomSendFax::ConcatFaxes(const std::string& fileName) {
  // An empty list creates no file and raises nothing.
  if (FFaxFileList.empty()) return;
  // "w+b" truncates an existing file, and the header can be rewritten later through the same
  // handle.
  std::FILE* out = std::fopen(fileName.c_str(), "w+b");
  if (out == nullptr) RaiseSioException(fxfFileError(errno));
  int result = 0;
  std::uint8_t first[FaxHeaderSize];
  std::uint32_t pages = 0;
  std::vector<char> buf(64 * 1024);
  // The loop stops at the first failing file; later files are not opened.
  for (std::size_t i = 0; i < FFaxFileList.size() && result == 0; ++i) {
    std::FILE* in = std::fopen(FFaxFileList[i].c_str(), "rb");
    if (in == nullptr) {
      result = fxfFileError(errno);
      break;
    }
    std::uint8_t header[FaxHeaderSize];
    result = ReadJoinHeader(in, header);
    if (result == 0) {
      // Pages are summed from every header: files of 2, 5 and 1 pages give 8.
      pages += TFaxHeaderRec::Load(header).PageCount;
      // Only the first file's header is written; the other headers are skipped, and each file's
      // data after its header is appended.
      if (i == 0) {
        std::memcpy(first, header, FaxHeaderSize);
        if (std::fwrite(header, 1, FaxHeaderSize, out) != FaxHeaderSize) result = ecDeviceWrite;
      }
      std::size_t n = 0;
      // Data is copied in 64 KiB chunks until the read returns 0.
      while (result == 0 && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
        if (std::fwrite(buf.data(), 1, n, out) != n) result = ecDeviceWrite;
    }
    std::fclose(in);
  }
  if (result == 0) {
    TFaxHeaderRec h = TFaxHeaderRec::Load(first);
    // The sum is capped to fit the 16-bit field: 70000 pages are stored as 65535.
    h.PageCount = static_cast<std::uint16_t>(pages > 0xFFFF ? 0xFFFF : pages);
    h.Store(first);
    // The first header, now carrying the total page count, overwrites the one written at the start
    // of the file.
    if (std::fseek(out, 0, SEEK_SET) != 0 || std::fwrite(first, 1, FaxHeaderSize, out) != FaxHeaderSize)
      result = ecDeviceWrite;
  }
  // A failing close counts as a write error unless an earlier error is kept.
  if (std::fclose(out) != 0 && result == 0) result = ecDeviceWrite;
  if (result != 0) {
    std::error_code ec;
    std::filesystem::remove(fileName, ec);  // no half-joined file stays behind
    RaiseSioException(result);
  }
}

void TSioCustomSendFax::StartTransmit() {
  // Checked first, so a missing or closed port raises before any temporary file is made.
  CheckPort();
  if (!FTempFile.empty()) {
    std::error_code ec;
    std::filesystem::remove(FTempFile, ec);
    FTempFile.clear();
  }
  // Only two or more files without OnFaxNext are joined; otherwise the list is not used and
  // FaxFile is what apwFaxNext hands out.
  if (FFaxFileList.size() >= 2 && !FOnFaxNext) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "~APXXXXXX.TMP").string();
    // The suffix length 4 keeps ".TMP" while the six X's are replaced; the descriptor is closed
    // because ConcatFaxes reopens the file by name.
    const int fd = ::mkstemps(tmpl.data(), 4);
    if (fd < 0) RaiseSioException(fxfFileError(errno));
    ::close(fd);
    // A failed join removes the file before rethrowing; the error_code form of remove ignores a
    // file already gone.
    try {
      ConcatFaxes(tmpl);
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove(tmpl, ec);
      throw;
    }
    // Recorded only after a successful join, so AfterFinish and the destructor remove only joined
    // files.
    FTempFile = tmpl;
    FFax->PData->UsingTempFile = true;
  } else {
    FFax->PData->UsingTempFile = false;
  }
  // Reset so apwFaxNext hands out the single fax once in this run.
  FHandedOut = false;
  afStartFax(FFax, fPrepareFaxTransmit, fFaxTransmit);
}

void TSioCustomSendFax::StartManualTransmit() {
  // Cleared again by AfterFinish when the run finishes.
  FFax->PData->ManualSend = true;
  StartTransmit();
}

void TSioCustomSendFax::apwFaxNext(TSioCustomAbstractFax* CP, std::string& APhoneNum, std::string& AFaxFile,
                                   std::string& ACoverFile) {
  if (FOnFaxNext) {
    // Cleared first, so a handler that sets no number ends the run, since HandleNext returns false
    // on an empty number.
    APhoneNum.clear();
    AFaxFile.clear();
    ACoverFile.clear();
    const TSioLife::TWatch alive = FLife.Watch();
    Fire([&] { FOnFaxNext(CP, APhoneNum, AFaxFile, ACoverFile); });
    if (!alive) return;
    // Stored so the component's getters show the fax now sent; skipped if the handler freed the
    // component.
    FPhoneNumber = APhoneNum;
    FFaxFile = AFaxFile;
    FCoverFile = ACoverFile;
    return;
  }
  // Without a handler a run sends one fax: the second call hands out empty strings.
  if (FHandedOut) {
    APhoneNum.clear();
    AFaxFile.clear();
    ACoverFile.clear();
    return;
  }
  FHandedOut = true;
  APhoneNum = FPhoneNumber;
  // The joined temporary file, when present, replaces FaxFile.
  AFaxFile = !FTempFile.empty() ? FTempFile : FFaxFile;
  ACoverFile = FCoverFile;
}

bool TSioCustomSendFax::HandleNext() {
  std::string number, faxFile, coverFile;
  const TSioLife::TWatch alive = FLife.Watch();
  apwFaxNext(this, number, faxFile, coverFile);
  // Returning false tells the engine no further fax follows, also when the component was freed.
  if (!alive || number.empty()) return false;
  afSetNextFax(FFax, number, faxFile, coverFile);
  return true;
}

void TSioCustomSendFax::AfterFinish() {
  if (!FTempFile.empty()) {
    std::error_code ec;
    std::filesystem::remove(FTempFile, ec);
    FTempFile.clear();
  }
  FFax->PData->UsingTempFile = false;
  FFax->PData->ManualSend = false;
}

// ---------------------------------------------------------------------------------------
// Receiving

TSioCustomReceiveFax::TSioCustomReceiveFax(TSioComponentOwner* owner)
    : TSioCustomAbstractFax(owner, fkReceive) {
  // Received files get the "FXF" extension, and the modem answers on the first ring.
  FFax->PData->FaxFileExt = "FXF";
  fSetAnswerOnRing(FFax, 1);
}

TSioCustomReceiveFax::~TSioCustomReceiveFax() = default;

void TSioCustomReceiveFax::SetDestinationDir(std::string_view dir) {
  std::string d(dir);
  // A separator is added only when missing: "in" becomes "in/", while "in/" and an empty string
  // stay as they are.
  if (!d.empty() && d.back() != '/' && d.back() != '\\') d += '/';
  afSetDestinationDir(FFax, d);
}

void TSioCustomReceiveFax::StartReceive() {
  CheckPort();
  afStartFax(FFax, fPrepareFaxReceive, fFaxReceive);
}

void TSioCustomReceiveFax::StartManualReceive(bool answerNow) {
  CheckPort();
  fSetManualReceive(FFax, answerNow);
  afStartFax(FFax, fPrepareFaxReceive, fFaxReceive);
}

void TSioCustomReceiveFax::InitModemForFaxReceive() {
  // During a run nothing is done, and no error is raised.
  if (InProgress()) return;
  CheckPort();
  // A nonzero engine result becomes an exception.
  Check(fInitModemForFaxReceive(FFax));
}

void TSioCustomReceiveFax::PrepareConnectInProgress() { fSetConnectState(FFax); }

void TSioCustomReceiveFax::apwFaxAccept(TSioCustomAbstractFax* CP, bool& Accept) {
  // Accepted unless the handler changes it.
  Accept = true;
  if (FOnFaxAccept) Fire([&] { FOnFaxAccept(CP, Accept); });
}

void TSioCustomReceiveFax::apwFaxName(TSioCustomAbstractFax* CP, std::string& Name) {
  // The handler gets the current FFaxFile from HandleName, and its value is taken as it stands,
  // the name mode ignored.
  if (FOnFaxName) {
    Fire([&] { FOnFaxName(CP, Name); });
    return;
  }
  switch (FNameMode) {
    case fnCount:
      Name = afFaxNameCount(FFax);
      break;
    case fnMonthDay:
      Name = afFaxNameMD(FFax);
      break;
    // fnNone and any other value give one fixed name.
    default:
      Name = "noname.fxf";
      break;
  }
}

void TSioCustomReceiveFax::apwFaxLog(TSioCustomAbstractFax* CP, TLogFaxCode LogCode) {
  const TSioLife::TWatch alive = FLife.Watch();
  TSioCustomAbstractFax::apwFaxLog(CP, LogCode);
  if (!alive) return;
  // Cleared only after the base has written the log, which reads the file name, so the next
  // receive starts without one.
  if (LogCode == lfaxReceiveOk || LogCode == lfaxReceiveSkip || LogCode == lfaxReceiveFail) FFaxFile.clear();
}

bool TSioCustomReceiveFax::HandleAccept() {
  bool accept = true;
  apwFaxAccept(this, accept);
  return accept;
}

void TSioCustomReceiveFax::HandleName() {
  // Starts from the current name; the result is cut to 255 characters, as SetFaxFile does, before
  // the engine gets it.
  std::string name = FFaxFile;
  const TSioLife::TWatch alive = FLife.Watch();
  apwFaxName(this, name);
  if (!alive) return;
  FFaxFile = name.substr(0, 255);
  afSetFaxName(FFax, FFaxFile);
}
