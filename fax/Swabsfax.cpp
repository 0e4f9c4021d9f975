// Fax engine framework: records, fax list, notices to the component's window, session
// start and stop, header macros and names of received faxes.
#include "fax/Swabsfax.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "fax/Swfax.h"
#include "platform/DateTime.h"
#include "platform/Threads.h"
#include "serial/SioMisc.h"
#include "serial/Sioexcept.h"

namespace {

std::string Cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

// A call of an engine that the calling thread runs (afRunCall), innermost first. The calls of
// a record hold its lock, so they nest only on one thread; the outermost one is the engine's
// call that TSioEngineRun counts, and it carries out what was asked of the run.
struct TCallScope {
  TFaxRec* Fax;
  TCallScope* Outer;
  TSioEngineRun::Call* Call;
  bool Outermost;
  std::uint32_t Finishes;  // the run's finishes when the call (or its present stage) began
  unsigned Taken = 0;      // requests taken from the run and not yet carried out
};
thread_local TCallScope* gCalls = nullptr;

// The records (with their dispatchers' handles) whose component went inside one of their
// notices and whose run the call under way ends afterwards, hanging up: a new fax on the same
// port starts once that is done (afStartFax). Their calls send no notices, so a thread may wait
// for them without handling messages.
std::mutex gEndingLock;
std::vector<std::pair<int, const TFaxRec*>> gEnding;

bool EndingOn(int handle) {
  std::lock_guard<std::mutex> g(gEndingLock);
  return std::any_of(gEnding.begin(), gEnding.end(), [&](const auto& e) { return e.first == handle; });
}

void Ended(const TFaxRec* fax) {
  std::lock_guard<std::mutex> g(gEndingLock);
  std::erase_if(gEnding, [&](const auto& e) { return e.second == fax; });
}

TCallScope* InnermostCall(TFaxRec* fax) {
  for (TCallScope* s = gCalls; s != nullptr; s = s->Outer)
    if (s->Fax == fax) return s;
  return nullptr;
}

// Thrown where a notice or a yield returns into a call that is to be wound up: the call is
// unwound to its afRunCall.
struct TFaxInterrupt {};

bool Settled(const TFaxRec* fax) { return fax->State == fax->Ends.Abort || fax->State == fax->Ends.Done; }

// Where a call of the engine may stop (a notice or a yield has returned): winds the call up when
// its run was ended under it, or when the run is to end otherwise than by its own course (a
// cancel, the port or the component gone). That waits while the run is ending anyway: in its
// abort, in its last status and in an error's notice (what follows it ends the fax with the
// error, its first cause); the call's end decides then.
void CheckRequests(TFaxRec* fax, bool ending) {
  TCallScope* s = InnermostCall(fax);
  if (s == nullptr) return;
  if (fax->PData->Finishes != s->Finishes) throw TFaxInterrupt{};
  ending = ending || Settled(fax);
  if (fax->ComponentGone.load(std::memory_order_acquire) && !ending) throw TFaxInterrupt{};
  if (!s->Outermost) return;
  s->Taken |= s->Call->Requests();
  if ((s->Taken & (TSioEngineRun::rqPortGone | TSioEngineRun::rqCancel)) != 0 && !ending)
    throw TFaxInterrupt{};
}

// A periodic status is given up when the window thread has not begun it in time; every other
// notice (the next fax, the name of a received one, the accept of a call, the history, an
// error, the first and the last status) waits until the window thread takes it. Once the
// component has gone nothing goes out; the history's lines go where it said.
LRESULT SendToWindow(TFaxRec* fax, UINT msg, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (fax->ComponentGone.load(std::memory_order_acquire)) {
    if (msg == apw_FaxLog && fax->GoneHistory) fax->GoneHistory(fax, static_cast<TLogFaxCode>(wParam));
  } else if (fax->PData->HWindow != 0) {
    const bool periodic = msg == apw_FaxStatus && wParam == 0;
    if (!SendEngineNotice(fax, fax->PData->HWindow, msg, wParam, lParam,
                          periodic ? TEngineNoticeWait::Timed : TEngineNoticeWait::Delivered, FaxMsgTimeoutMs,
                          result))
      result = 0;
  }
  CheckRequests(fax, (msg == apw_FaxStatus && (wParam & 2) != 0) || msg == apw_FaxError);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records and parameters
// ---------------------------------------------------------------------------------------

int afInitFaxData(TFaxData*& faxData, std::string_view stationID, TSioBaseDispatcher* comPort, HWND window) {
  faxData = new (std::nothrow) TFaxData;
  if (faxData == nullptr) return ecOutOfMemory;
  faxData->StationID = Cut(stationID, MaxStationIDLen);
  faxData->ComPort = comPort;
  faxData->HWindow = window;
  return 0;
}

void afDoneFaxData(TFaxData*& faxData) {
  delete faxData;
  faxData = nullptr;
}

void afSetComHandle(TFaxRec* fax, TSioBaseDispatcher* comPort) { fax->PData->ComPort = comPort; }
void afSetWindow(TFaxRec* fax, HWND window) { fax->PData->HWindow = window; }
void afSetTitle(TFaxRec* fax, std::string_view text) { fax->PData->Title = Cut(text, MaxNameLen); }
void afSetRecipientName(TFaxRec* fax, std::string_view text) {
  fax->PData->Recipient = Cut(text, MaxNameLen);
}
void afSetSenderName(TFaxRec* fax, std::string_view text) { fax->PData->Sender = Cut(text, MaxNameLen); }
void afSetDestinationDir(TFaxRec* fax, std::string_view dir) {
  fax->PData->DestinationDir = Cut(dir, MaxNameLen);
}
void afSetStationID(TFaxRec* fax, std::string_view id) { fax->PData->StationID = Cut(id, MaxStationIDLen); }
void afSetFaxName(TFaxRec* fax, std::string_view name) { fax->PData->FaxFileName = Cut(name, MaxNameLen); }
std::string afGetFaxName(TFaxRec* fax) { return fax->PData->FaxFileName; }

void afSetNextFax(TFaxRec* fax, std::string_view number, std::string_view faxFile,
                  std::string_view coverFile) {
  fax->PData->PhoneNum = Cut(number, MaxPhoneNumLen);
  // File names stay as given: the file system tells upper and lower case apart.
  fax->PData->FaxFileName = Cut(faxFile, MaxNameLen);
  fax->PData->CoverFileName = Cut(coverFile, MaxNameLen);
}

void afSetConnectAttempts(TFaxRec* fax, std::uint16_t attempts, std::uint16_t retryWaitTicks) {
  fax->PData->ConnectAttempts = attempts;
  fax->PData->RetryWait = retryWaitTicks;
}

void afOptionsOn(TFaxRec* fax, std::uint16_t options) { fax->PData->FaxOptions |= options; }
void afOptionsOff(TFaxRec* fax, std::uint16_t options) {
  fax->PData->FaxOptions = static_cast<std::uint16_t>(fax->PData->FaxOptions & ~options);
}
bool afOptionsAreOn(TFaxRec* fax, std::uint16_t options) {
  return (fax->PData->FaxOptions & options) == options;
}
std::int16_t afGetFaxProgress(TFaxRec* fax) { return fax->PData->FaxProgress; }

// ---------------------------------------------------------------------------------------
// Fax list
// ---------------------------------------------------------------------------------------

void afAddFaxEntry(TFaxRec* fax, std::string_view number, std::string_view faxFile,
                   std::string_view coverFile) {
  fax->PData->FaxList.push_back(
      {Cut(number, MaxPhoneNumLen), Cut(faxFile, MaxNameLen), Cut(coverFile, MaxNameLen)});
  ++fax->PData->EntryCount;
}

void afClearFaxEntries(TFaxRec* fax) {
  fax->PData->FaxList.clear();
  fax->PData->FaxListNode = 0;
  fax->PData->EntryCount = 0;
}

bool afNextFaxList(TFaxRec* fax, std::string& number, std::string& faxFile, std::string& coverFile) {
  TFaxData* d = fax->PData;
  if (d->FaxListNode >= d->FaxList.size()) return false;
  const TFaxEntry& e = d->FaxList[d->FaxListNode++];
  number = e.PhoneNum;
  faxFile = e.FaxFile;
  coverFile = e.CoverFile;
  return true;
}

// ---------------------------------------------------------------------------------------
// Notices
// ---------------------------------------------------------------------------------------

std::string afStatusMsg(int code) {
  if (code < fpInitModem || code > fpFinished) return {};
  return SioLoadStr(code);
}

char* afStatusMsg(char* buffer, std::size_t bufSize, int code) {
  return CopyToBufferZ(buffer, bufSize, afStatusMsg(code));
}

void afReportError(TFaxRec* fax, int code) {
  fax->PData->FaxError = code;
  SendToWindow(fax, apw_FaxError, static_cast<WPARAM>(static_cast<std::uint16_t>(code)), 0);
}

void afFaxStatus(TFaxRec* fax, bool starting, bool ending) {
  WPARAM flags = 0;
  if (starting) flags |= 1;
  if (ending) flags |= 2;
  SendToWindow(fax, apw_FaxStatus, flags, reinterpret_cast<LPARAM>(fax));
}

bool afNextFax(TFaxRec* fax) {
  return SendToWindow(fax, apw_FaxNextfile, 0, reinterpret_cast<LPARAM>(fax)) == 1;
}

void afLogFax(TFaxRec* fax, TLogFaxCode code) {
  fax->PData->OpenLog = code == lfaxTransmitStart || code == lfaxReceiveStart ? code : lfaxNone;
  SendToWindow(fax, apw_FaxLog, code, reinterpret_cast<LPARAM>(fax));
}

bool afPassDue(TFaxRec* fax, UINT msg, WPARAM wParam, TFaxEnd& how, int& event) {
  const TFaxData* d = fax->PData;
  if (msg == apw_FaxCancel && how == TFaxEnd::None) how = TFaxEnd::Cancel;
  event = msg == SW_TRIGGERAVAIL ? 0 : static_cast<int>(wParam);
  if (how == TFaxEnd::None) {
    if (event != 0 && event != d->TimeoutTrigger && event != d->StatusTrigger && event != d->OutFreeTrigger &&
        event != d->OutEmptyTrigger)
      return false;
    if (!d->HandlerRegistered && msg != 0) return false;  // the session has ended
  }
  // A pass that ends the run runs the abort that a call wound up in its course left due.
  const bool endsRun = how == TFaxEnd::PortGone || how == TFaxEnd::ComponentGone;
  return fax->State != fax->Ends.Done && (fax->State != fax->Ends.Abort || endsRun);
}

void afBeginEnd(TFaxRec* fax, TFaxEnd how) {
  if (fax->State == fax->Ends.Abort) return;
  fax->State = fax->Ends.Abort;
  if (how == TFaxEnd::PortGone) {
    afReportError(fax, ecCommNotOpen);
    return;
  }
  fax->PData->FaxProgress = fpCancel;
  fax->PData->FaxError = ecCancelRequested;
  afFaxStatus(fax, false, false);
}

void afFaxName(TFaxRec* fax) { SendToWindow(fax, apw_FaxName, 0, reinterpret_cast<LPARAM>(fax)); }

void afSetRemoteID(TFaxRec* fax, std::string_view id) {
  std::lock_guard<std::mutex> g(fax->PData->InfoLock);
  fax->PData->RemoteID = Cut(id, MaxStationIDLen);
}

bool afAcceptFax(TFaxRec* fax, std::string_view remoteID) {
  afSetRemoteID(fax, remoteID);
  return SendToWindow(fax, apw_FaxAccept, 0, reinterpret_cast<LPARAM>(fax)) == 1;
}

namespace {

// Guards the finding of a record on its dispatcher and the counts of its calls.
std::mutex gFaxCallGate;

// Counts a call or reading into the record.
void CountIn(TFaxRec* fax) {
  std::lock_guard<std::mutex> g(gFaxCallGate);
  fax->Calls.fetch_add(1);
}

// Counts a call or reading out of its record; the last one out of a record that was set
// aside frees it.
void CountOut(TFaxRec* fax) {
  bool last = false;
  {
    std::lock_guard<std::mutex> g(gFaxCallGate);
    last = fax->Calls.fetch_sub(1) == 1 && fax->Orphaned.load();
  }
  if (!last) return;
  Ended(fax);
  fFreeC12Fax(fax);
}

// Holds a record for a stretch of the caller's own (as a call does, without its lock).
class THold {
 public:
  explicit THold(TFaxRec* fax) : fax_(fax) { CountIn(fax_); }
  ~THold() { CountOut(fax_); }
  THold(const THold&) = delete;
  THold& operator=(const THold&) = delete;

 private:
  TFaxRec* fax_;
};

}  // namespace

TFaxCall::TFaxCall(LPARAM lParam) {
  const int handle = static_cast<int>((static_cast<std::uintptr_t>(lParam) >> 16) & 0xFFFF);
  TSioBaseDispatcher* d = GetTComRecPtr(handle);
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> g(gFaxCallGate);
    void* p = nullptr;
    if (d->GetDataPointer(p, 2) != 0 || p == nullptr) return;
    auto* fax = static_cast<TFaxRec*>(p);
    if (fax->Orphaned.load()) return;
    fax->Calls.fetch_add(1);
    Fax = fax;
  }
  LockEngine(Fax->Lock, Fax, Fax->PData->HWindow);
}

TFaxCall::~TFaxCall() {
  if (Fax == nullptr) return;
  Fax->Lock.unlock();
  CountOut(Fax);
}

TFaxReading::TFaxReading(TFaxRec* fax) : Fax(fax) {
  CountIn(Fax);
  Reading.emplace(Fax->Lock, Fax);
}

TFaxReading::~TFaxReading() {
  Reading.reset();
  CountOut(Fax);
}

bool afLineIsOurs(TFaxRec* fax) {
  TSioBaseDispatcher* port = fax->PData->ComPort;
  if (port == nullptr || port->DeviceHandle() < 0) return false;
  std::lock_guard<std::mutex> g(gFaxCallGate);
  void* p = nullptr;
  return port->GetDataPointer(p, 2) != 0 || p == nullptr || p == fax;
}

bool afSetAsideFax(TFaxRec* fax) {
  TSioBaseDispatcher* d = nullptr;
  if (fax->PData != nullptr && fax->PData->DispatcherHandle >= 0)
    d = GetTComRecPtr(fax->PData->DispatcherHandle);
  std::lock_guard<std::mutex> g(gFaxCallGate);
  if (d != nullptr) {
    void* p = nullptr;
    if (d->GetDataPointer(p, 2) == 0 && p == fax) d->SetDataPointer(nullptr, 2);
  }
  if (fax->Calls.load() == 0) {
    Ended(fax);
    return true;
  }
  fax->Orphaned = true;
  return false;
}

// ---------------------------------------------------------------------------------------
// Session start and stop
// ---------------------------------------------------------------------------------------

namespace {

// A run is under way on the record (prepared, or started).
bool RunGoing(TFaxRec* fax) {
  return fax->PData->HandlerRegistered || (fax->State != fax->Ends.Done && fax->Run.Attached());
}

// Ends a run under way as asked, through its state machine; a run that it could not end (one
// whose record has no port left) stops where it is, its files closed.
void EndRun(TFaxRec* fax, TFaxEnd how) {
  if (!RunGoing(fax)) return;
  if (fax->Ends.End != nullptr) fax->Ends.End(fax, how);
  if (!RunGoing(fax)) return;
  fax->CData->FaxFile.Close();
  fax->CData->RxFile.Close();
  afStopFax(fax);
  fax->State = fax->Ends.Done;
}

// The port has gone: a run that has not ended ends with -2007 as the abort ends it (the pages
// that came kept, the history's end line written). The record keeps no dispatcher.
void EndForGonePort(TFaxRec* fax) {
  EndRun(fax, TFaxEnd::PortGone);
  fax->PData->InProgress = false;
  fax->PData->ComPort = nullptr;
}

// The port closes, and it was asked of the run outside its notices: ends the run now (a call of
// the engine that ended meanwhile has ended it already).
void EndAtPortClose(TFaxRec* fax) {
  afRunCall(fax, [fax](TFaxEnd how) {
    if (how != TFaxEnd::None)
      EndRun(fax, how);
    else if (fax->Run.Claim(TSioEngineRun::rqPortGone))
      EndForGonePort(fax);
  });
}

}  // namespace

void afYielded(TFaxRec* fax) { CheckRequests(fax, false); }

void afRunCall(TFaxRec* fax, const std::function<void(TFaxEnd how)>& run) {
  LockEngine(fax->Lock, fax, fax->PData->HWindow);
  std::lock_guard<TSioEngineLock> locked(fax->Lock, std::adopt_lock);
  TSioEngineRun::Call call(fax->Run);
  TCallScope scope{fax, gCalls, &call, InnermostCall(fax) == nullptr, fax->PData->Finishes};
  gCalls = &scope;
  struct Leave {
    TFaxRec* fax;
    TCallScope* outer;
    ~Leave() {
      gCalls = outer;
      if (fax->ComponentGone.load() && !RunGoing(fax)) Ended(fax);
    }
  } leave{fax, scope.Outer};
  TFaxEnd stage = TFaxEnd::None;
  for (;;) {
    try {
      if (stage == TFaxEnd::PortGone)
        EndForGonePort(fax);
      else
        run(stage);
    } catch (const TFaxInterrupt&) {
      // wound up: what follows decides
    }
    // A call nested in another (made while that one yielded) leaves the rest to it.
    if (!scope.Outermost) return;
    scope.Taken |= call.Requests();
    scope.Finishes = fax->PData->Finishes;
    if (stage == TFaxEnd::PortGone || stage == TFaxEnd::ComponentGone) return;
    // Of the port gone and the component gone, the first is the cause: a port that goes after
    // the component closes a line on which the free's hang-up has gone out or cannot.
    const bool gone = fax->ComponentGone.load(std::memory_order_acquire);
    if ((scope.Taken & TSioEngineRun::rqPortGone) != 0 && (!gone || fax->PortGoneFirst.load())) {
      scope.Taken = 0;
      stage = TFaxEnd::PortGone;
      continue;
    }
    if (gone) {
      if (!RunGoing(fax)) return;
      stage = TFaxEnd::ComponentGone;
      continue;
    }
    if ((scope.Taken & TSioEngineRun::rqCancel) != 0) {
      scope.Taken &= ~TSioEngineRun::rqCancel;
      if (stage == TFaxEnd::None && !Settled(fax) && fax->Run.Attached()) {
        stage = TFaxEnd::Cancel;
        continue;
      }
    }
    return;
  }
}

void afPortClosing(TFaxRec* fax) {
  fax->PortGoneFirst = true;
  // Inside the run's own notice the engine waits for this thread with its call held: the run
  // ends once the notice has returned (the dispatcher stays until the call is over).
  if (!fax->Run.Request(TSioEngineRun::rqPortGone)) return;
  THold hold(fax);
  EndAtPortClose(fax);
}

namespace {

// The port of a run whose component has gone begins to close (TSioEngineRun::PortCloseProc):
// nobody else tells the run. The close waits for its call under way (the hang-up goes out
// while the line is open) and ends the run if that call has not.
void EndGoneRunForClose(TSioEngineRun* run, TSioBaseDispatcher& d) {
  TFaxRec* fax = nullptr;
  {
    // A record is detached from its dispatcher before it is freed: one still attached is there.
    std::lock_guard<std::mutex> g(gFaxCallGate);
    if (!d.HasEngineRun(run)) return;
    fax = static_cast<TFaxRec*>(const_cast<void*>(run->Tag()));
    fax->Calls.fetch_add(1);
  }
  if (fax->Run.Request(TSioEngineRun::rqPortGone)) EndAtPortClose(fax);
  CountOut(fax);
}

}  // namespace

void afComponentGone(TFaxRec* fax, TFaxHistoryProc history) {
  if (fax->PData == nullptr) return;
  fax->GoneHistory = std::move(history);
  fax->ComponentGone.store(true, std::memory_order_release);
  fax->Run.SetPortCloseProc(EndGoneRunForClose);
  // Inside the run's own notice the engine waits for this thread with its call held: the call
  // ends the run once the notice has returned. Anywhere else the run is ended here.
  if (!fax->Run.Attached()) return;
  if (InSendMessageTagged(fax)) {
    std::lock_guard<std::mutex> g(gEndingLock);
    gEnding.emplace_back(fax->PData->DispatcherHandle, fax);
    return;
  }
  THold hold(fax);
  afRunCall(fax, [fax](TFaxEnd how) {
    if (how != TFaxEnd::None) EndRun(fax, how);
  });
}

int afStartFax(TFaxRec* fax, TFaxPrepareProc prepare, TFaxTriggerHandler handler) {
  // The preparation and the first call run on the caller's thread and may hand it a notice
  // whose handler destroys the component: the record stays until the start is done.
  THold hold(fax);
  TFaxData* d = fax->PData;
  TSioBaseDispatcher* port = d->ComPort;
  if (port == nullptr) return ecCommNotOpen;
  // A fax whose component has gone may still be ending on the port, hanging up: this one starts
  // once it has, the modem out of that call. Unless this thread holds it up (inside its notice,
  // or in a call of its own).
  for (int ms = 0; ms < 20000 && gCalls == nullptr && EndingOn(port->Handle()) && !port->EngineNoticeHere();
       ms += 5)
    DelayMS(5);
  LockEngine(fax->Lock, fax, d->HWindow);
  std::lock_guard<TSioEngineLock> locked(fax->Lock, std::adopt_lock);
  // What was asked of an earlier run is done with.
  fax->Run.ClearRequests();
  fax->PortGoneFirst = false;
  d->OpenLog = lfaxNone;
  int result = 0;
  // The set-up and the preparation: one call of the engine.
  afRunCall(fax, [&](TFaxEnd how) {
    if (how == TFaxEnd::PortGone) {
      EndRun(fax, how);
      return;
    }
    if (how != TFaxEnd::None) {
      // Asked inside a notice of the preparation: the run ends as a user's abort.
      fax->State = fax->Ends.Done;
      d->FaxProgress = fpCancel;
      d->FaxError = ecCancelRequested;
      afFaxStatus(fax, false, true);
      afSignalFinish(fax);
      return;
    }
    d->HandlerRegistered = false;
    d->TriggerHandler = handler;
    port->ChangeLengthTrigger(1);

    d->TimeoutTrigger = port->AddTimerTrigger();
    d->StatusTrigger = port->AddTimerTrigger();
    d->OutFreeTrigger = port->AddStatusTrigger(stOutBuffFree);
    d->OutEmptyTrigger = port->AddStatusTrigger(stOutBuffUsed);
    d->ModemTrigger = port->AddStatusTrigger(stModem);
    fax->Run.Attach(port);
    if (d->TimeoutTrigger < 0 || d->StatusTrigger < 0 || d->OutFreeTrigger < 0 || d->OutEmptyTrigger < 0 ||
        d->ModemTrigger < 0) {
      result = ecNoMoreTriggers;
      afReportError(fax, ecNoMoreTriggers);
      afSignalFinish(fax);
      return;
    }

    {
      std::lock_guard<std::mutex> g(gFaxCallGate);
      port->SetDataPointer(fax, 2);
      d->DispatcherHandle = port->Handle();
    }
    if (prepare != nullptr) prepare(fax);
    if (d->FaxError == 0) return;
    afFaxStatus(fax, false, true);
    afSignalFinish(fax);
  });
  // Ended already (an error, a cancel, the port or the component gone): nothing more.
  if (d->FaxError != 0 || !fax->Run.Attached() || fax->ComponentGone.load()) return result;
  port->RegisterProcTriggerHandler(handler);
  d->HandlerRegistered = true;
  handler(0, 0, static_cast<LPARAM>(port->Handle()) * 65536);
  // The first call may have ended the run, and with it the port.
  if (d->HandlerRegistered)
    port->SetTimerTrigger(static_cast<std::uint32_t>(d->StatusTrigger), Secs2Ticks(d->StatusInterval), true);
  return result;
}

void afStopFax(TFaxRec* fax) {
  TFaxData* d = fax->PData;
  TSioBaseDispatcher* port = d->ComPort;
  if (port != nullptr) {
    for (int* t :
         {&d->TimeoutTrigger, &d->StatusTrigger, &d->OutFreeTrigger, &d->OutEmptyTrigger, &d->ModemTrigger}) {
      if (*t > 0) port->RemoveTrigger(static_cast<std::uint32_t>(*t));
      *t = 0;
    }
    if (d->HandlerRegistered) port->DeregisterProcTriggerHandler(d->TriggerHandler);
  }
  d->HandlerRegistered = false;
  d->InProgress = false;
  fax->Run.Detach();
}

void afSignalFinish(TFaxRec* fax) {
  afStopFax(fax);
  TFaxData* d = fax->PData;
  ++d->Finishes;
  if (d->ComPort != nullptr) {
    const std::string text = "ErrorCode:" + std::to_string(d->FaxError);
    d->ComPort->AddDispatchEntry(dtFax, dstStatus, 0, text.data(), static_cast<std::uint32_t>(text.size()));
  }
  if (d->HWindow != 0 && !fax->ComponentGone.load(std::memory_order_acquire))
    PostMessage(d->HWindow, apw_FaxFinish, static_cast<WPARAM>(static_cast<std::uint16_t>(d->FaxError)),
                reinterpret_cast<LPARAM>(fax));
}

// ---------------------------------------------------------------------------------------
// Header macros
// ---------------------------------------------------------------------------------------

std::string afConvertHeaderString(TFaxRec* fax, std::string_view source) {
  TFaxData* d = fax->PData;
  // One pass over the source: what a macro gives is appended and never searched again (a "$"
  // inside it stays as it is). Once the result holds its 255 characters the rest cannot show.
  std::string text;
  std::size_t from = 0;
  while (from < source.size() && text.size() < MaxNameLen) {
    const std::size_t pos = source.find('$', from);
    if (pos == std::string_view::npos) {
      text.append(source.substr(from));
      break;
    }
    text.append(source.substr(from, pos - from));
    std::size_t end = source.find(' ', pos);
    if (end == std::string_view::npos) end = source.size();
    const char which =
        pos + 1 < end ? static_cast<char>(std::toupper(static_cast<unsigned char>(source[pos + 1]))) : '\0';
    std::string value;
    switch (which) {
      case 'D':
        value = DateToStr(Now());
        break;
      case 'T':
        value = TimeToStr(Now());
        break;
      case 'I':
        value = d->StationID;
        break;
      case 'N':
        value = std::to_string(d->PageCount + d->CoverCount);
        break;
      case 'P':
        if (d->CoverCount == 0)
          value = std::to_string(d->CurrentPage);
        else if (d->SendingCover)
          value = "1";
        else
          value = std::to_string(d->CurrentPage + 1);
        break;
      case 'F':
        value = d->Sender;
        break;
      case 'R':
        value = d->Recipient;
        break;
      case 'S':
        value = d->Title;
        break;
      default:
        break;
    }
    text += value;
    from = end;
  }
  if (text.size() > MaxNameLen) text.resize(MaxNameLen);
  return text;
}

// ---------------------------------------------------------------------------------------
// Names of received faxes
// ---------------------------------------------------------------------------------------

namespace {

// The receive directory with a separator behind it. The separator is "/": a backslash
// would only become part of the file name here.
std::string DirPrefix(const TFaxData* d) {
  const std::string& dir = d->DestinationDir;
  if (dir.empty() || dir.back() == ':' || dir.back() == '\\' || dir.back() == '/') return dir;
  return dir + "/";
}

std::string FirstFreeName(TFaxRec* fax, const std::string& stem) {
  const std::string prefix = DirPrefix(fax->PData);
  for (int n = 1; n <= 9999; ++n) {
    char num[8];
    std::snprintf(num, sizeof num, "%04d", n);
    const std::string name = prefix + stem + num + "." + fax->PData->FaxFileExt;
    // Made exclusively: of two receives that look at once, each gets a name of its own.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) return name;  // the directory is the trouble: creating tells why
  }
  return {};
}

}  // namespace

std::string afFaxNameMD(TFaxRec* fax) {
  std::uint16_t y = 0, m = 0, day = 0;
  DecodeDate(Now(), y, m, day);
  char md[8];
  std::snprintf(md, sizeof md, "%02u%02u", static_cast<unsigned>(m % 100), static_cast<unsigned>(day % 100));
  return FirstFreeName(fax, md);
}

std::string afFaxNameCount(TFaxRec* fax) { return FirstFreeName(fax, "FAX"); }
