// The protocol component, the status display base and the history log.
#include "transfer/SioProtocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/Text.h"
#include "serial/SioStrRes.h"
#include "serial/Sioexcept.h"
#include "transfer/Swbplus.h"
#include "transfer/Swkermit.h"
#include "transfer/Swxmodem.h"
#include "transfer/Swymodem.h"
#include "transfer/Swzmodem.h"

// ---------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------
std::string ProtocolName(TProtocolType type) {
  // Gives the protocol's name as the history lines print it. ptNoProtocol and any value outside
  // the list come out as "None".
  switch (type) {
    case ptXmodem:
      return "Xmodem";
    case ptXmodemCRC:
      return "XmodemCRC";
    case ptXmodem1K:
      return "Xmodem1K";
    case ptXmodem1KG:
      return "Xmodem1KG";
    case ptYmodem:
      return "Ymodem";
    case ptYmodemG:
      return "YmodemG";
    case ptZmodem:
      return "Zmodem";
    case ptKermit:
      return "Kermit";
    case ptAscii:
      return "Ascii";
    case ptBPlus:
      return "B+";
    default:
      return "None";
  }
}

// Any method that is not listed, including no check at all, comes out as "No check".
std::string CheckNameString(TBlockCheckMethod method) {
  switch (method) {
    case bcmChecksum:
      return "Checksum";
    case bcmChecksum2:
      return "Checksum2";
    case bcmCrc16:
      return "Crc16";
    case bcmCrc32:
      return "Crc32";
    case bcmCrcK:
      return "CrcKermit";
    default:
      return "No check";
  }
}

// Negative seconds count as 0. The text is right-aligned to at least 6 characters: 75 gives
// "1:15", padded to "  1:15"; 3600 gives " 60:00".
std::string FormatMinSec(std::int32_t secs) {
  if (secs < 0) secs = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d", secs / 60, secs % 60);
  std::string s = buf;
  if (s.size() < 6) s.insert(0, 6 - s.size(), ' ');
  return s;
}

namespace {

// Elapsed seconds of a number of ticks.
std::int32_t TicksToSecs(std::int32_t ticks) {
  // Takes about 18.21 ticks a second (1675/92), and the +9 rounds to the nearest second. For
  // example, 182 ticks gives (191 * 92) / 1675 = 10; 9 ticks gives 0; 10 ticks gives 1.
  return static_cast<std::int32_t>((static_cast<std::int64_t>(ticks) + 9) * 92 / 1675);
}

// Depth first through the owner's components: the first T whose Protocol is not yet set.
template <class T>
T* FindFree(TSioComponentOwner* owner) {
  // A null owner finds nothing. Each child is tested before its own children and before its next
  // sibling, so the first free match in pre-order wins.
  if (!owner) return nullptr;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    TSioComponentOwner* c = owner->Components(i);
    if (auto* t = dynamic_cast<T*>(c); t && t->GetProtocol() == nullptr) return t;
    if (T* t = FindFree<T>(c)) return t;
  }
  return nullptr;
}

// The four procedures of one protocol family. StartRun picks one pair of them for the direction of
// the run.
struct Engine {
  PrepareProc PrepareReceive;
  TSioNotifyProc Receive;
  PrepareProc PrepareTransmit;
  TSioNotifyProc Transmit;
};

// Returns false for ptNoProtocol and unknown types, and StartRun then does nothing. All four
// XModem types share the xp procedures and both YModem types share the yp procedures; what tells
// them apart are the flags InitEngine passes to the reinit call.
bool EngineOf(TProtocolType type, Engine& e) {
  switch (type) {
    case ptXmodem:
    case ptXmodemCRC:
    case ptXmodem1K:
    case ptXmodem1KG:
      e = {xpPrepareReceive, xpReceive, xpPrepareTransmit, xpTransmit};
      return true;
    case ptYmodem:
    case ptYmodemG:
      e = {ypPrepareReceive, ypReceive, ypPrepareTransmit, ypTransmit};
      return true;
    case ptZmodem:
      e = {zpPrepareReceive, zpReceive, zpPrepareTransmit, zpTransmit};
      return true;
    case ptKermit:
      e = {kpPrepareReceive, kpReceive, kpPrepareTransmit, kpTransmit};
      return true;
    case ptAscii:
      e = {spPrepareReceive, spReceive, spPrepareTransmit, spTransmit};
      return true;
    case ptBPlus:
      e = {bpPrepareReceive, bpReceive, bpPrepareTransmit, bpTransmit};
      return true;
    default:
      return false;
  }
}

// The protocol window class is registered once per process, by whichever component is constructed
// first outside design time.
std::once_flag classOnce;

}  // namespace

// ---------------------------------------------------------------------------------------
// Status display base
// ---------------------------------------------------------------------------------------
TSioAbstractStatus::TSioAbstractStatus(TSioComponentOwner* owner) : TSioComponentOwner(owner) {}

// Drops the two-way link so the protocol is not left pointing at a freed display.
TSioAbstractStatus::~TSioAbstractStatus() { SetProtocol(nullptr); }

// Fields keep their current values when ReadDisplay fails. The caption is always set to "Protocol
// Status" at the end, so a stored caption never survives.
void TSioAbstractStatus::InitDisplay() {
  CreateDisplay();
  TPosition position;
  bool ctl3d, visible;
  std::string caption;
  if (ReadDisplay(position, ctl3d, visible, caption)) {
    FPosition = position;
    FCtl3D = ctl3d;
    FVisible = visible;
    FCaption = caption;
  }
  SetCaption("Protocol Status");
}

// Each of these setters stores the field first and then passes it to the display.
void TSioAbstractStatus::SetPosition(TPosition v) {
  FPosition = v;
  DisplayPosition(v);
}
void TSioAbstractStatus::SetCtl3D(bool v) {
  FCtl3D = v;
  DisplayCtl3D(v);
}
void TSioAbstractStatus::SetVisible(bool v) {
  FVisible = v;
  DisplayVisible(v);
}
void TSioAbstractStatus::SetCaption(std::string_view v) {
  FCaption = v;
  DisplayCaption(FCaption);
}
void TSioAbstractStatus::Show() { DisplayShow(); }

// Keeps the link two-way: this display's FProtocol and the protocol's FStatusDisplay. The old
// protocol's back pointer is cleared only if it still names this display. A display already bound
// to the new protocol loses it through a direct field write, not through SetProtocol, so no call
// goes back here. Afterwards each protocol has at most one display, and each display at most one
// protocol.
void TSioAbstractStatus::SetProtocol(TSioCustomProtocol* protocol) {
  if (protocol == FProtocol) return;
  TSioCustomProtocol* old = FProtocol;
  FProtocol = protocol;
  if (old && old->FStatusDisplay == this) old->FStatusDisplay = nullptr;
  if (protocol) {
    if (protocol->FStatusDisplay && protocol->FStatusDisplay != this)
      protocol->FStatusDisplay->FProtocol = nullptr;
    protocol->FStatusDisplay = this;
  }
}

// When the bound protocol is removed from its owner, the link is dropped.
void TSioAbstractStatus::Notification(TSioComponentOwner* component, TSioOperation operation) {
  if (operation == opRemove && component && component == FProtocol) SetProtocol(nullptr);
}

// ---------------------------------------------------------------------------------------
// History log
// ---------------------------------------------------------------------------------------
TSioProtocolLog::TSioProtocolLog(TSioComponentOwner* owner) : TSioComponentOwner(owner) {}

// Unbinds so the protocol's FProtocolLog does not outlive this log.
TSioProtocolLog::~TSioProtocolLog() { SetProtocol(nullptr); }

// Same pattern as the display's SetProtocol. A log taken over from another protocol leaves that
// protocol without a log, and the log it had loses its FProtocol.
void TSioProtocolLog::SetProtocol(TSioCustomProtocol* protocol) {
  if (protocol == FProtocol) return;
  TSioCustomProtocol* old = FProtocol;
  FProtocol = protocol;
  if (old && old->FProtocolLog == this) old->FProtocolLog = nullptr;
  if (protocol) {
    if (protocol->FProtocolLog && protocol->FProtocolLog != this) protocol->FProtocolLog->FProtocol = nullptr;
    protocol->FProtocolLog = this;
  }
}

// Removing the bound protocol leaves this log unbound.
void TSioProtocolLog::Notification(TSioComponentOwner* component, TSioOperation operation) {
  if (operation == opRemove && component && component == FProtocol) SetProtocol(nullptr);
}

namespace {

// Appends the history line of a log code for the file F of a run of protocol `type`, and
// deletes a failed received file as `deleteFailed` asks. 0, or the error of a history that
// cannot be opened.
int WriteHistory(const std::string& historyName, TDeleteFailed deleteFailed, TProtocolType type, TProtocolData& P,
                 std::uint16_t log, const std::string& F, const std::string& status) {
  const std::string eol = "\r\n";
  const std::string N = ProtocolName(type);
  // Codes up to lfReceiveSkip count as receive and all later ones as transmit. This only holds if
  // the receive codes are numbered before the transmit codes.
  const std::string D = log <= lfReceiveSkip ? " receive " : " transmit ";
  // A failure names the error that ended the run; the status may still tell of the last
  // packet or be "OK".
  const std::string failure = P.ProtocolError != 0 ? SioLoadStrUtf8(P.ProtocolError) : status;
  std::string line;
  // A start writes one line. OK writes a line, a statistics line and a blank line. Fail and skip
  // write a line and a blank line. Any other code returns 0 without writing or deleting anything.
  switch (log) {
    case lfReceiveStart:
    case lfTransmitStart:
      line = N + D + "started on  " + DateTimeToStr(Now()) + " : " + F + eol;
      break;
    case lfReceiveOk:
    case lfTransmitOk: {
      const std::int32_t secs = TicksToSecs(P.ElapsedTicks);
      // Below 18 ticks, or when secs rounds to 0, the whole length counts as one second's worth.
      // For example, 36400 bytes in 364 ticks gives secs = (373 * 92) / 1675 = 20, so cps = 1820.
      const std::int32_t cps = P.ElapsedTicks >= 18 && secs > 0 ? P.FileLength / secs : P.FileLength;
      line = N + D + "finished OK " + DateTimeToStr(Now()) + " : " + F + eol +
             "   Elapsed time: " + FormatMinSec(secs) + "   CPS: " + std::to_string(cps) +
             "   Size: " + std::to_string(P.FileLength) + "\r\n" + eol;
      break;
    }
    case lfReceiveFail:
      // Fail lines name the error that ended the run, while skip lines just below always use the
      // status text.
      line = N + " receive failed " + F + " " + failure + "\r\n" + eol;
      break;
    case lfReceiveSkip:
      line = N + " receive skipped " + F + " " + status + "\r\n" + eol;
      break;
    case lfTransmitFail:
      line = N + " transmit failed " + F + " " + failure + "\r\n" + eol;
      break;
    case lfTransmitSkip:
      line = N + " transmit skipped " + F + " " + status + "\r\n" + eol;
      break;
    default:
      return 0;
  }
  // The history is a file of the system: Windows-1252.
  const std::string bytes = Utf8ToCp1252(line);
  // The history is opened for appending and created if missing. O_CLOEXEC keeps the descriptor out
  // of spawned processes.
  int fd = ::open(historyName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int code = SioErrorFromErrno(errno, true);
    // If errno maps to no code, the nonzero -5 is returned instead, so the caller still sees a
    // failure.
    return code ? code : -5;
  }
  std::size_t done = 0;
  // Partial writes are continued until the whole line is out. A write that returns zero or less
  // ends the loop, and 0 is still returned.
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  // A failed receive leaves a partial file; ZModem and B+ can resume from it. Only a file
  // that this run created is ever deleted, never a file that was skipped or was there.
  if (log == lfReceiveFail && P.FileCreated && P.ProtocolError != ecCantWriteFile && !P.FileOpen) {
    // ZModem and B+ count as resumable: dfNonRecoverable keeps their partial files, and dfAlways
    // deletes any type's file. FileCreated is cleared so a later fail code cannot delete the file
    // again.
    const bool resumable = type == ptZmodem || type == ptBPlus;
    if (deleteFailed == dfAlways || (deleteFailed == dfNonRecoverable && !resumable)) {
      apDeleteReceived(P);
      P.FileCreated = false;
    }
  }
  return 0;
}

}  // namespace

void TSioProtocolLog::UpdateLog(std::uint16_t log) {
  // Nothing is written without a history name or a bound protocol, or for codes beyond
  // lfTransmitSkip.
  if (FHistoryName.empty() || !FProtocol || log > lfTransmitSkip) return;
  TSioCustomProtocol& CP = *FProtocol;
  const int code = WriteHistory(FHistoryName, FDeleteFailed, CP.GetProtocolType(), CP.Data(), log, CP.GetFileName(),
                                TSioCustomProtocol::StatusMsg(CP.GetProtocolStatus()));
  // Errors are raised here. apwProtocolLog calls this through Fire, so the exception reaches the
  // application and not the engine.
  if (code != 0) RaiseSioException(code);
}

// ---------------------------------------------------------------------------------------
// The component
// ---------------------------------------------------------------------------------------
TSioCustomProtocol::TSioCustomProtocol(TSioComponentOwner* owner) : TSioComponentOwner(owner) {
  // Check raises if the record cannot be made, so the constructor fails before anything is bound.
  Check(apInitProtocolData(FP, nullptr, 0));
  FP->HandshakeWait = 182;
  FP->HandshakeRetry = 10;
  FP->TransmitTimeout = 1092;
  FP->FinishWait = 364;
  FP->StatusInterval = 18;
  FP->TurnDelay = 0;
  FP->Overhead = 0;
  FP->UpcaseFileNames = true;
  FP->Options = 0;
  // Binds the port found from the owner, then the first unbound status display and the first
  // unbound log in the owner's component tree.
  SetComPort(SearchComPort(owner));
  if (TSioAbstractStatus* s = FindFree<TSioAbstractStatus>(owner)) s->SetProtocol(this);
  if (TSioProtocolLog* l = FindFree<TSioProtocolLog>(owner)) l->SetProtocol(this);
  // At design time no window is made. ZModem is preset so its stored values are pushed, and the
  // constructor returns before the window steps.
  if (Designing()) {
    if (InitEngine(ptZmodem) == 0) {
      FProtocolType = ptZmodem;
      PushStoredValues();
    }
    return;
  }
  std::call_once(classOnce, [] { RegisterClass(ProtocolWindowClassName, &TSioCustomProtocol::WindowProc); });
  // The window carries this component. WindowProc finds the component through the window's user
  // data, which the destructor clears.
  FWindow = CreateWindow(ProtocolWindowClassName, this);
  // A constructor that throws runs no destructor, so the record is released here before raising.
  if (!FWindow) {
    apDoneProtocol(FP);
    RaiseSioException(ecInternal);
  }
  apSetProtocolWindow(*FP, FWindow);
  // At run time the component starts without a protocol, until SetProtocolType or Assign sets one.
  FProtocolType = ptNoProtocol;
}

TSioCustomProtocol::~TSioCustomProtocol() {
  // Set first, so FireUser stays silent for every notice StopRun causes.
  ComponentState |= csDestroying;
  // A run still under way is cancelled (its peer told) while the window and the history are
  // there to take its end; the user's events stay silent meanwhile.
  StopRun();
  if (FStatusDisplay) FStatusDisplay->SetProtocol(nullptr);
  if (FProtocolLog) FProtocolLog->SetProtocol(nullptr);
  if (FWindow) {
    // User data is cleared before the window goes. A message that still arrives then reaches
    // DefWindowProc instead of a freed component.
    SetWindowUserData(FWindow, nullptr);
    DestroyWindow(FWindow);
    FWindow = 0;
  }
  // Deregisters the port callback and the free notification before the record is released.
  SetComPort(nullptr);
  apDoneProtocol(FP);
}

// Self-assignment does nothing. Dropping to ptNoProtocol first stops any run and releases the
// engine part. The record's settings are then copied, and the window is set back to this
// component's own, since the copied settings may name the source's window.
void TSioCustomProtocol::Assign(const TSioCustomProtocol& source) {
  if (&source == this) return;
  SetProtocolType(ptNoProtocol);
  apCopySettings(*FP, *source.FP);
  apSetProtocolWindow(*FP, FWindow);
  SetComPort(source.FComPort);
  FTakeBaud = source.FTakeBaud;
  FXYmodemBlockWait = source.FXYmodemBlockWait;
  FZmodemOptionOverride = source.FZmodemOptionOverride;
  FZmodemSkipNoFile = source.FZmodemSkipNoFile;
  FZmodemFileOption = source.FZmodemFileOption;
  FZmodemRecover = source.FZmodemRecover;
  FZmodem8K = source.FZmodem8K;
  FZmodemFinishRetry = source.FZmodemFinishRetry;
  FKermitMaxLen = source.FKermitMaxLen;
  FKermitMaxWindows = source.FKermitMaxWindows;
  FKermitSWCTurnDelay = source.FKermitSWCTurnDelay;
  FKermitTimeoutSecs = source.FKermitTimeoutSecs;
  FKermitPadCharacter = source.FKermitPadCharacter;
  FKermitPadCount = source.FKermitPadCount;
  FKermitTerminator = source.FKermitTerminator;
  FKermitCtlPrefix = source.FKermitCtlPrefix;
  FKermitHighbitPrefix = source.FKermitHighbitPrefix;
  FKermitRepeatPrefix = source.FKermitRepeatPrefix;
  FAsciiCharDelay = source.FAsciiCharDelay;
  FAsciiLineDelay = source.FAsciiLineDelay;
  FAsciiEOLChar = source.FAsciiEOLChar;
  FAsciiCRTranslation = source.FAsciiCRTranslation;
  FAsciiLFTranslation = source.FAsciiLFTranslation;
  FAsciiEOFTimeout = source.FAsciiEOFTimeout;
  FOnProtocolAccept = source.FOnProtocolAccept;
  FOnProtocolError = source.FOnProtocolError;
  FOnProtocolFinish = source.FOnProtocolFinish;
  FOnProtocolLog = source.FOnProtocolLog;
  FOnProtocolNextFile = source.FOnProtocolNextFile;
  FOnProtocolResume = source.FOnProtocolResume;
  FOnProtocolStatus = source.FOnProtocolStatus;
  // This comes last because PushStoredValues reads the fields copied above into the new engine
  // part.
  SetProtocolType(source.FProtocolType);
}

// Removal clears whichever link names the removed component. An inserted port, display or log is
// bound only when neither side is bound yet.
void TSioCustomProtocol::Notification(TSioComponentOwner* component, TSioOperation operation) {
  if (!component) return;
  if (operation == opRemove) {
    if (component == FComPort) SetComPort(nullptr);
    if (FStatusDisplay && component == FStatusDisplay) FStatusDisplay->SetProtocol(nullptr);
    if (FProtocolLog && component == FProtocolLog) FProtocolLog->SetProtocol(nullptr);
    return;
  }
  if (auto* port = dynamic_cast<TSioCustomComPort*>(component); port && !FComPort) SetComPort(port);
  if (auto* s = dynamic_cast<TSioAbstractStatus*>(component); s && !s->GetProtocol() && !FStatusDisplay)
    s->SetProtocol(this);
  if (auto* l = dynamic_cast<TSioProtocolLog*>(component); l && !l->GetProtocol() && !FProtocolLog)
    l->SetProtocol(this);
}

template <class F>
void TSioCustomProtocol::Fire(F&& f) {
  // A handler's exception goes to the application, never back into the engine.
  SioGuarded(std::forward<F>(f));
}

// The arguments go by reference, so a handler can change accept, the name or the action, and the
// caller reads them back.
template <class Event, class... Args>
void TSioCustomProtocol::FireUser(const Event& event, Args&... args) {
  // The user's events are not raised while the component is being freed.
  if (!event || (ComponentState & csDestroying)) return;
  Fire([&] { event(this, args...); });
}

// ----- notices -----
bool TSioCustomProtocol::apwProtocolAccept(char* name) {
  bool accept = true;
  std::string fname = name;
  FireUser(FOnProtocolAccept, accept, fname);
  // A handler's new name is copied back into the engine's buffer, capped at apMaxPath. An empty
  // name keeps the engine's name.
  if (accept && !fname.empty()) CopyToBufferZ(name, apMaxPath, fname);
  return accept;
}

void TSioCustomProtocol::apwProtocolError(int errorCode) {
  FireUser(FOnProtocolError, errorCode);
}

void TSioCustomProtocol::apwProtocolFinish(int errorCode) {
  FireUser(FOnProtocolFinish, errorCode);
}

void TSioCustomProtocol::apwProtocolLog(std::uint16_t log) {
  // The history is written before the user's event, and its exceptions go through Fire.
  if (FProtocolLog) Fire([&] { FProtocolLog->UpdateLog(log); });
  FireUser(FOnProtocolLog, log);
}

// The user's handler, if set, decides the next file. Otherwise the record's file mask is searched.
// No name returns false and leaves the buffer as it was.
bool TSioCustomProtocol::apwProtocolNextFile(char* buffer) {
  std::string name;
  if (FOnProtocolNextFile) {
    Fire([&] { FOnProtocolNextFile(this, name); });
  } else {
    char found[apMaxPath] = {};
    if (apNextFileMask(*FP, found)) name = found;
  }
  if (name.empty()) return false;
  CopyToBufferZ(buffer, apMaxPath, name);
  return true;
}

// The engine's proposal stands unless a handler changes it.
TWriteFailAction TSioCustomProtocol::apwProtocolResume(TWriteFailAction proposed) {
  TWriteFailAction action = proposed;
  FireUser(FOnProtocolResume, action);
  return action;
}

void TSioCustomProtocol::apwProtocolStatus(std::uint16_t options) {
  if (FStatusDisplay)
    Fire([&] { FStatusDisplay->UpdateDisplay((options & apFirstCall) != 0, (options & apLastCall) != 0); });
  FireUser(FOnProtocolStatus, options);
}

// Without a component in the window's user data, every message goes to DefWindowProc. NextFile and
// Accept answer 1 or 0, and Resume answers with the action itself. The finish and error codes go
// through intptr_t so negative codes keep their sign.
LRESULT TSioCustomProtocol::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<TSioCustomProtocol*>(GetWindowUserData(hwnd));
  if (!self) return DefWindowProc(hwnd, msg, wParam, lParam);
  switch (msg) {
    case apw_ProtocolStatus:
      self->apwProtocolStatus(static_cast<std::uint16_t>(wParam));
      return 0;
    case apw_ProtocolLog:
      self->apwProtocolLog(static_cast<std::uint16_t>(wParam));
      return 0;
    case apw_ProtocolNextFile:
      return self->apwProtocolNextFile(reinterpret_cast<char*>(lParam)) ? 1 : 0;
    case apw_ProtocolAcceptFile:
      return self->apwProtocolAccept(reinterpret_cast<char*>(lParam)) ? 1 : 0;
    case apw_ProtocolFinish:
      self->apwProtocolFinish(static_cast<int>(static_cast<std::intptr_t>(wParam)));
      return 0;
    case apw_ProtocolResume:
      return self->apwProtocolResume(static_cast<TWriteFailAction>(wParam));
    case apw_ProtocolError:
      self->apwProtocolError(static_cast<int>(static_cast<std::intptr_t>(wParam)));
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

// ----- running -----
void TSioCustomProtocol::StartTransmit() { StartRun(true); }

void TSioCustomProtocol::StartReceive() { StartRun(false); }

// No protocol type or an unknown engine returns silently, while no port raises. A run already
// under way is left alone. The port's baud is taken once, on the first start after FTakeBaud is
// set.
void TSioCustomProtocol::StartRun(bool transmit) {
  if (FProtocolType == ptNoProtocol) return;
  if (!FComPort) RaiseSioException(ecPortNotAssigned);
  Engine e{};
  if (!EngineOf(FProtocolType, e)) return;
  // A run already under way keeps the record.
  if (FP->InProgress != 0 || FP->TimeoutTrigger != 0) return;
  apSetProtocolPort(*FP, FComPort);
  if (FTakeBaud) {
    apSetActualBPS(*FP, FComPort->GetBaud());
    FTakeBaud = false;
  }
  // FStateProc is kept so CancelProtocol can call the running machine directly.
  FStateProc = transmit ? e.Transmit : e.Receive;
  apStartProtocol(*FP, FProtocolType, FStateProc, transmit ? e.PrepareTransmit : e.PrepareReceive);
}

// ----- B+ host hooks -----
void TSioCustomProtocol::PrepareBPlus() {
  // Switching to B+ goes through SetProtocolType, which stops any run and reinitialises the engine
  // part before the port is bound.
  if (!FComPort) RaiseSioException(ecPortNotAssigned);
  if (FProtocolType != ptBPlus) SetProtocolType(ptBPlus);
  apSetProtocolPort(*FP, FComPort);
  if (FTakeBaud) {
    apSetActualBPS(*FP, FComPort->GetBaud());
    FTakeBaud = false;
  }
}

void TSioCustomProtocol::ProcessENQ() {
  PrepareBPlus();
  Check(bpProcessENQ(*FP));
}

void TSioCustomProtocol::ProcessESCI(std::uint8_t first, std::uint8_t second) {
  PrepareBPlus();
  Check(bpProcessESCI(*FP, first, second));
}

std::uint32_t TSioCustomProtocol::PrepareProcessDLE() {
  PrepareBPlus();
  std::uint32_t handle = 0;
  Check(bpPrepareProcessDLE(*FP, handle));
  return handle;
}

void TSioCustomProtocol::ProcessDLE(bool dleSeen, bool& start, bool& upload, bool& error) {
  PrepareBPlus();
  // The outputs are reset first. Only negative results are raised, so positive results pass as
  // plain answers.
  start = upload = error = false;
  const int r = bpProcessDLE(*FP, dleSeen, start, upload, error);
  if (r < 0) Check(r);
}

void TSioCustomProtocol::CancelProtocol() {
  // A run is under way from its start on: its first status comes before InProgress is raised.
  if (!FStateProc || (FP->InProgress == 0 && !FP->Run.Attached())) return;
  TSioBaseDispatcher* D = apDispatcher(*FP);
  if (!D) return;
  // Inside the handling of one of the engine's own notices the engine holds its lock and waits
  // for this thread: the cancel is kept for the end of the engine's call. Elsewhere a call of
  // the engine that is under way is waited for, and the notices it waits to have taken
  // meanwhile are handled.
  if (!FP->Run.Request(TSioEngineRun::rqCancel)) return;
  // The notices' handlers may even free the component: the record and the machine are kept.
  const TSioNotifyProc proc = FStateProc;
  // The dispatcher's handle goes into the high 16 bits of the argument: handle 3 gives 196608.
  const LPARAM handleArg = static_cast<LPARAM>(D->Handle()) * 65536;
  TProtocolData& P = *FP;
  // Holds the engine's lock for the claim and the cancel call. The record and proc are local, so
  // they stay usable if a handler frees the component.
  TProtocolReading call(P);
  // A call of the engine that ended meanwhile has cancelled the run already.
  if (!P.Run.Claim(TSioEngineRun::rqCancel)) return;
  proc(apw_ProtocolCancel, 0, handleArg);
}

void TSioCustomProtocol::PortEvent(TSioCustomComPort*, bool opening) {
  // Only a closing port matters, and only while a run is attached to the record.
  if (opening || !FP->Run.Attached()) return;
  // Inside one of the run's own notices the end is kept for the end of the engine's call.
  if (!FP->Run.Request(TSioEngineRun::rqPortGone)) return;
  // The run is ended at once, on the dispatcher it runs on (the port is shutting down). The
  // handlers of its last notices may free this component: the record outlives them.
  TProtocolData& P = *FP;
  TProtocolReading call(P);
  // A call of the engine that ended meanwhile has ended the run already.
  if (!P.Run.Claim(TSioEngineRun::rqPortGone)) return;
  // The run is ended with ecCommNotOpen on the dispatcher taken from the record.
  apEndRun(P, apDispatcher(P), ecCommNotOpen);
}

std::int32_t TSioCustomProtocol::EstimateTransferSecs(std::int32_t size) const {
  return apEstimateTransferSecs(*FP, size);
}

std::string TSioCustomProtocol::StatusMsg(int status) {
  char buf[96];
  // The message becomes a std::string before buf goes out of scope.
  return apStatusMsg(buf, status);
}

void TSioCustomProtocol::StopRun() {
  // Without a run or a pending timeout there is nothing to stop.
  if (FP->InProgress == 0 && FP->TimeoutTrigger == 0) return;
  CancelProtocol();
  {
    // The run may go on on its dispatcher's thread: the record is read and set aside under
    // the engine's lock.
    TProtocolData* old = FP;
    TProtocolReading reading(*old);
    // If the cancel ended the run, the record stays and the early return skips the reinit below.
    if (old->InProgress == 0 && old->TimeoutTrigger == 0) return;
    // The run goes on without this record's notices (a cancel kept for the end of the engine's
    // call, or a peer that has not answered yet): its file's end goes to the history when it
    // comes, as it really went, and a failed file is deleted once the run has closed it.
    if (FProtocolLog && !FProtocolLog->GetHistoryName().empty()) {
      // The history rule is captured by value (name, delete rule, type), so it works after this
      // component or its log is gone. LoneLog is only set when a log with a history name is bound.
      old->LoneLog = [name = FProtocolLog->GetHistoryName(), rule = FProtocolLog->GetDeleteFailed(),
                      type = FProtocolType](TProtocolData& P, unsigned code) {
        // On the engine's thread: a history that cannot be written is left alone.
        try {
          // Exceptions are swallowed because this may run on the engine's thread, where nothing
          // would catch them.
          WriteHistory(name, rule, type, P, static_cast<std::uint16_t>(code), P.PathName,
                       StatusMsg(P.ProtocolStatus));
        } catch (...) {
        }
      };
    }
    // Still running (the engine waits for its peer to take the cancel, or a call of it is
    // under way): the record is set aside and goes on without notices until its run ends, a
    // fresh one takes over its settings.
    TProtocolData* fresh = nullptr;
    Check(apInitProtocolData(fresh, nullptr, 0));
    apCopySettings(*fresh, *old);
    apSetProtocolWindow(*fresh, FWindow);
    // The record set aside keeps to the dispatcher it runs on, never to the port, which may go
    // before it.
    old->Port = nullptr;
    FP = fresh;
    FP->ProtocolType = ptNoProtocol;
    apDoneProtocol(old);
  }
  FStateProc = nullptr;
  // The fresh record has no engine part yet.
  if (FProtocolType != ptNoProtocol && !(ComponentState & csDestroying)) {
    const TProtocolType t = FProtocolType;
    // InitEngine does not read FProtocolType, so a failed init leaves the component at
    // ptNoProtocol. On success the type is restored and its stored values pushed.
    FProtocolType = ptNoProtocol;
    if (InitEngine(t) == 0) {
      FProtocolType = t;
      PushStoredValues();
    }
  }
}

// ----- protocol type -----
int TSioCustomProtocol::InitEngine(TProtocolType type) {
  // The old engine part is released once. The pointer is cleared before the call, so a second
  // InitEngine does not release it again.
  if (FP->ReleasePart) {
    PrepFinishProc release = FP->ReleasePart;
    FP->ReleasePart = nullptr;
    release(*FP);
  }
  // The read/write hooks, the cancel hook and the batch flag go back to their base, so no setting
  // of the previous engine carries over.
  apResetReadWriteHooks(*FP);
  FP->CancelPeer = nullptr;
  FP->BatchProtocol = false;
  switch (type) {
    case ptNoProtocol:
      FP->ProtocolType = ptNoProtocol;
      return 0;
    case ptXmodem:
    case ptXmodemCRC:
    case ptXmodem1K:
    case ptXmodem1KG:
      // The first flag is set for every type but plain ptXmodem, the second only for ptXmodem1K,
      // and the third only for ptXmodem1KG.
      return xpReinit(*FP, type != ptXmodem, type == ptXmodem1K, type == ptXmodem1KG);
    case ptYmodem:
    case ptYmodemG:
      return ypReinit(*FP, true, type == ptYmodemG);
    case ptZmodem:
      return zpReinit(*FP);
    case ptKermit:
      return kpReinit(*FP);
    case ptAscii:
      return spReinit(*FP);
    case ptBPlus:
      return bpReinit(*FP);
    default:
      return ecBadProtocolFunction;
  }
}

void TSioCustomProtocol::SetProtocolType(TProtocolType type) {
  // The same type does nothing, except while loading, when the engine is rebuilt and the stored
  // values are pushed again.
  if (type == FProtocolType && !Loading()) return;
  // Values above ptBPlus become ptNoProtocol.
  if (type > ptBPlus) type = ptNoProtocol;
  // The old engine must not go on running on the part that is released now.
  StopRun();
  FForce = true;
  const int r = InitEngine(type);
  if (r != 0) {
    // The old part is gone: the component goes on without a protocol.
    InitEngine(ptNoProtocol);
    FProtocolType = ptNoProtocol;
    FForce = false;
    Check(r);
    return;
  }
  FProtocolType = type;
  PushStoredValues();
  FForce = false;
}

// Brings the fields stored for the current type into the engine part. Only some of these calls
// raise on failure; the results of the rest are not checked.
void TSioCustomProtocol::PushStoredValues() {
  TProtocolData& P = *FP;
  switch (FProtocolType) {
    case ptXmodem:
    case ptXmodemCRC:
    case ptXmodem1K:
    case ptXmodem1KG:
    case ptYmodem:
    case ptYmodemG:
      xpSetBlockWait(P, FXYmodemBlockWait);
      break;
    case ptZmodem:
      zpSetFileMgmtOptions(P, FZmodemOptionOverride, FZmodemSkipNoFile, FZmodemFileOption);
      zpSetRecoverOption(P, FZmodemRecover);
      Check(zpSetBigSubpacketOption(P, FZmodem8K));
      // ZModem's finish wait is the record's FinishWait together with the stored retry count.
      zpSetZmodemFinishWait(P, P.FinishWait, FZmodemFinishRetry);
      break;
    case ptKermit:
      PushKermitMaxLen();
      Check(kpSetMaxWindows(P, FKermitMaxWindows));
      kpSetSWCTurnDelay(P, FKermitSWCTurnDelay);
      kpSetMaxTimeoutSecs(P, FKermitTimeoutSecs);
      kpSetPacketPadding(P, FKermitPadCharacter, FKermitPadCount);
      kpSetTerminator(P, FKermitTerminator);
      kpSetCtlPrefix(P, FKermitCtlPrefix);
      kpSetHibitPrefix(P, FKermitHighbitPrefix);
      kpSetRepeatPrefix(P, FKermitRepeatPrefix);
      break;
    case ptAscii:
      spSetDelays(P, FAsciiCharDelay, FAsciiLineDelay);
      spSetEOLChar(P, static_cast<std::uint8_t>(FAsciiEOLChar));
      spSetEOLTranslation(P, FAsciiCRTranslation, FAsciiLFTranslation);
      spSetEOFTimeout(P, FAsciiEOFTimeout);
      break;
    default:
      break;
  }
}

void TSioCustomProtocol::SetBlockCheckMethod(TBlockCheckMethod method) {
  // Ignored during a run or when the method is unchanged.
  if (FP->InProgress != 0 || method == FP->CheckType) return;
  switch (FProtocolType) {
    case ptXmodem:
      // XModem's check is changed by switching the protocol type, which reinitialises the engine.
      // Other methods are ignored for XModem.
      if (method == bcmCrc16) SetProtocolType(ptXmodemCRC);
      break;
    case ptXmodemCRC:
      if (method == bcmChecksum) SetProtocolType(ptXmodem);
      break;
    case ptZmodem:
      // ZModem takes only Crc16 or Crc32, set straight on the record. Kermit takes its three
      // methods through the engine. Other types ignore the call.
      if (method == bcmCrc16 || method == bcmCrc32) FP->CheckType = method;
      break;
    case ptKermit:
      if (method == bcmChecksum || method == bcmChecksum2 || method == bcmCrcK)
        Check(kpSetKermitCheck(*FP, method));
      break;
    default:
      break;
  }
}

// ----- plain properties -----
void TSioCustomProtocol::SetComPort(TSioCustomComPort* port) {
  const TPortCallback callback = TPortCallback::Of<&TSioCustomProtocol::PortEvent>(this);
  // The callback and the free notification move only when the port changes, so setting the same
  // port twice does not register twice. The record always gets the port.
  if (FComPort != nullptr && FComPort != port) {
    FComPort->DeregisterUserCallback(callback);
    RemoveFreeNotification(FComPort);
  }
  if (port != nullptr && port != FComPort) {
    port->RegisterUserCallback(callback);
    FreeNotification(port);
  }
  FComPort = port;
  apSetProtocolPort(*FP, port);
}

void TSioCustomProtocol::SetDestinationDirectory(std::string_view dir) {
  // Cut to apMaxPath - 1 characters so the terminator fits. SetFileMask and SetFileName do the
  // same.
  apSetDestinationDirectory(*FP, std::string(dir.substr(0, apMaxPath - 1)).c_str());
}

void TSioCustomProtocol::SetFileMask(std::string_view mask) {
  apSetFileMask(*FP, std::string(mask.substr(0, apMaxPath - 1)).c_str());
}

void TSioCustomProtocol::SetHandshakeRetry(std::uint32_t v) { apSetHandshakeWait(*FP, 0, v); }
void TSioCustomProtocol::SetHandshakeWait(std::uint32_t v) { apSetHandshakeWait(*FP, v, 0); }

void TSioCustomProtocol::SetFinishWait(std::uint32_t v) {
  FP->FinishWait = v;
  // The record always takes the value. ZModem also gets it together with its retry count.
  if (FProtocolType == ptZmodem) zpSetZmodemFinishWait(*FP, v, FZmodemFinishRetry);
}

// Both efficiency values are set as a pair, so the value not being changed is read back from the
// record.
void TSioCustomProtocol::SetTurnDelay(std::uint32_t v) { apSetEfficiencyParms(*FP, FP->Overhead, v); }
void TSioCustomProtocol::SetOverhead(std::uint32_t v) {
  apSetEfficiencyParms(*FP, static_cast<std::int32_t>(v), FP->TurnDelay);
}
void TSioCustomProtocol::SetWriteFailAction(TWriteFailAction v) { apSetOverwriteOption(*FP, v); }

void TSioCustomProtocol::SetOption(std::uint32_t bit, bool on) {
  if (on)
    apOptionsOn(*FP, bit);
  else
    apOptionsOff(*FP, bit);
}

// The link is made through the display's SetProtocol, which sets FStatusDisplay. A display bound
// to another protocol is taken from it.
void TSioCustomProtocol::SetStatusDisplay(TSioAbstractStatus* display) {
  if (display == FStatusDisplay) return;
  if (FStatusDisplay) FStatusDisplay->SetProtocol(nullptr);
  if (display) display->SetProtocol(this);
}

void TSioCustomProtocol::SetProtocolLog(TSioProtocolLog* log) {
  if (log == FProtocolLog) return;
  if (FProtocolLog) FProtocolLog->SetProtocol(nullptr);
  if (log) log->SetProtocol(this);
}

void TSioCustomProtocol::SetFileName(std::string_view name) {
  // Ignored while a file is open.
  if (FP->FileOpen) return;
  apSetReceiveFilename(*FP, std::string(name.substr(0, apMaxPath - 1)).c_str());
}

TDateTime TSioCustomProtocol::GetFileDate() const {
  const std::uint32_t d = Read([](TProtocolData& P) { return P.FileDate; });
  TDateTime date, time;
  // Packed date: year since 1980 in bits 25-31, month in bits 21-24, day in bits 16-20. A year
  // field of 20 gives 2000. A date that does not encode gives 0.
  if (!TryEncodeDate(1980 + (d >> 25), (d >> 21) & 15, (d >> 16) & 31, date)) return TDateTime(0.0);
  // Hour in bits 11-15, minute in bits 5-10, seconds halved in bits 0-4, so 5 means 10 seconds. A
  // time that does not encode gives the date alone.
  if (!TryEncodeTime((d >> 11) & 31, (d >> 5) & 63, (d & 31) * 2, 0, time)) return date;
  return TDateTime(date.Val + time.Val);
}

std::int32_t TSioCustomProtocol::GetBlockLength() const {
  return Read([](TProtocolData& P) {
    // During a run a nonzero current block length wins; otherwise the configured length is
    // returned.
    if (P.InProgress != 0 && P.CurrentBlockLength != 0) return P.CurrentBlockLength;
    return static_cast<std::int32_t>(P.BlockLength);
  });
}

void TSioCustomProtocol::SetActualBPS(std::uint32_t bps) {
  apSetActualBPS(*FP, bps);
  // An explicit rate clears FTakeBaud, so the next start does not replace it with the port's baud.
  FTakeBaud = false;
}

// ----- XModem and YModem -----
std::uint32_t TSioCustomProtocol::GetXYmodemBlockWait() const {
  // While IsXorY holds, the record's value is read; otherwise the stored one.
  return IsXorY() ? FP->BlockWait : FXYmodemBlockWait;
}
void TSioCustomProtocol::SetXYmodemBlockWait(std::uint32_t v) {
  FXYmodemBlockWait = v;
  if (IsXorY()) xpSetBlockWait(*FP, v);
}

// ----- ZModem -----
bool TSioCustomProtocol::GetZmodemOptionOverride() const {
  if (FProtocolType == ptZmodem) return FP->OptionOverride;
  return FZmodemOptionOverride;
}
bool TSioCustomProtocol::GetZmodemSkipNoFile() const {
  // Bit 7 of FileOption is the skip flag, and the low 7 bits are the file option.
  if (FProtocolType == ptZmodem) return (FP->FileOption & 0x80) != 0;
  return FZmodemSkipNoFile;
}
TZmodemFileOptions TSioCustomProtocol::GetZmodemFileOption() const {
  if (FProtocolType == ptZmodem) return static_cast<TZmodemFileOptions>(FP->FileOption & 0x7F);
  return FZmodemFileOption;
}
bool TSioCustomProtocol::GetZmodemRecover() const {
  if (FProtocolType == ptZmodem) return FP->Recover;
  return FZmodemRecover;
}
bool TSioCustomProtocol::GetZmodem8K() const {
  if (FProtocolType == ptZmodem) return FP->Use8K;
  return FZmodem8K;
}
std::uint32_t TSioCustomProtocol::GetZmodemFinishRetry() const {
  if (FProtocolType == ptZmodem) return FP->FinishRetry;
  return FZmodemFinishRetry;
}

void TSioCustomProtocol::SetZmodemOptionOverride(bool v) {
  FZmodemOptionOverride = v;
  if (FProtocolType == ptZmodem)
    Check(zpSetFileMgmtOptions(*FP, FZmodemOptionOverride, FZmodemSkipNoFile, FZmodemFileOption));
}
void TSioCustomProtocol::SetZmodemSkipNoFile(bool v) {
  FZmodemSkipNoFile = v;
  if (FProtocolType == ptZmodem)
    Check(zpSetFileMgmtOptions(*FP, FZmodemOptionOverride, FZmodemSkipNoFile, FZmodemFileOption));
}
void TSioCustomProtocol::SetZmodemFileOption(TZmodemFileOptions v) {
  // Comparing files by their CRC is not offered: the value stays.
  if (v == zfoWriteCrc || v > zfoWriteProtect) return;
  FZmodemFileOption = v;
  if (FProtocolType == ptZmodem)
    Check(zpSetFileMgmtOptions(*FP, FZmodemOptionOverride, FZmodemSkipNoFile, FZmodemFileOption));
}
void TSioCustomProtocol::SetZmodemRecover(bool v) {
  FZmodemRecover = v;
  if (FProtocolType == ptZmodem) Check(zpSetRecoverOption(*FP, v));
}
void TSioCustomProtocol::SetZmodem8K(bool v) {
  FZmodem8K = v;
  if (FProtocolType == ptZmodem) Check(zpSetBigSubpacketOption(*FP, v));
}
void TSioCustomProtocol::SetZmodemFinishRetry(std::uint32_t v) {
  FZmodemFinishRetry = v;
  if (FProtocolType == ptZmodem) Check(zpSetZmodemFinishWait(*FP, FP->FinishWait, v));
}

// ----- Kermit -----
void TSioCustomProtocol::PushKermitMaxLen() {
  // Above 94 only the long-packet length is set. Otherwise the short length is set and long
  // packets are turned off with 0.
  if (FKermitMaxLen > 94) {
    // The long-packet length the engine gets is the stored one (at most 1024).
    Check(kpSetMaxLongPacketLen(*FP, FKermitMaxLen));
  } else {
    Check(kpSetMaxPacketLen(*FP, FKermitMaxLen));
    Check(kpSetMaxLongPacketLen(*FP, 0));
  }
}

void TSioCustomProtocol::SetKermitMaxLen(std::uint32_t v) {
  // Above 94 the value is capped at 1024, so 2000 gives 1024; 94 or less is stored as it is, so 80
  // stays 80.
  FKermitMaxLen = v > 94 ? std::min<std::uint32_t>(v, 1024) : v;
  if (FProtocolType == ptKermit) PushKermitMaxLen();
}
void TSioCustomProtocol::SetKermitMaxWindows(std::uint32_t v) {
  // 0 or 1 gives 0, and values are capped at 27: 5 stays 5, 40 gives 27.
  FKermitMaxWindows = v <= 1 ? 0 : std::min<std::uint32_t>(v, 27);
  if (FProtocolType == ptKermit) Check(kpSetMaxWindows(*FP, FKermitMaxWindows));
}
void TSioCustomProtocol::SetKermitSWCTurnDelay(std::uint32_t v) {
  FKermitSWCTurnDelay = v;
  if (FProtocolType == ptKermit) Check(kpSetSWCTurnDelay(*FP, v));
}
void TSioCustomProtocol::SetKermitTimeoutSecs(std::uint32_t v) {
  FKermitTimeoutSecs = v;
  if (FProtocolType == ptKermit) Check(kpSetMaxTimeoutSecs(*FP, v));
}
void TSioCustomProtocol::SetKermitPadCharacter(char v) {
  FKermitPadCharacter = v;
  if (FProtocolType == ptKermit) Check(kpSetPacketPadding(*FP, FKermitPadCharacter, FKermitPadCount));
}
void TSioCustomProtocol::SetKermitPadCount(std::uint32_t v) {
  FKermitPadCount = v;
  if (FProtocolType == ptKermit) Check(kpSetPacketPadding(*FP, FKermitPadCharacter, FKermitPadCount));
}
void TSioCustomProtocol::SetKermitTerminator(char v) {
  FKermitTerminator = v;
  if (FProtocolType == ptKermit) Check(kpSetTerminator(*FP, v));
}
void TSioCustomProtocol::SetKermitCtlPrefix(char v) {
  FKermitCtlPrefix = v;
  if (FProtocolType == ptKermit) Check(kpSetCtlPrefix(*FP, v));
}
void TSioCustomProtocol::SetKermitHighbitPrefix(char v) {
  FKermitHighbitPrefix = v;
  if (FProtocolType == ptKermit) Check(kpSetHibitPrefix(*FP, v));
}
void TSioCustomProtocol::SetKermitRepeatPrefix(char v) {
  FKermitRepeatPrefix = v;
  if (FProtocolType == ptKermit) Check(kpSetRepeatPrefix(*FP, v));
}

std::uint32_t TSioCustomProtocol::GetKermitWindowsTotal() const {
  // Read whatever the protocol type, unlike the two getters below, which give 0 or false outside
  // Kermit.
  return static_cast<std::uint32_t>(Read(kpGetSWCSize));
}
std::uint32_t TSioCustomProtocol::GetKermitWindowsUsed() const {
  if (FProtocolType == ptKermit) return static_cast<std::uint32_t>(Read(kpWindowsUsed));
  return 0;
}
bool TSioCustomProtocol::GetKermitLongBlocks() const {
  if (FProtocolType == ptKermit) {
    return Read([](TProtocolData& P) {
      bool inUse = false;
      std::uint32_t length = 0;
      kpGetLPStatus(P, inUse, length);
      return inUse;
    });
  }
  return false;
}

// ----- ASCII -----
void TSioCustomProtocol::SetAsciiCharDelay(std::uint32_t v) {
  // Each ASCII setter stores the value and pushes it only while the protocol type is ASCII.
  // Otherwise PushStoredValues applies it when ASCII is chosen.
  FAsciiCharDelay = v;
  if (FProtocolType == ptAscii) Check(spSetDelays(*FP, FAsciiCharDelay, FAsciiLineDelay));
}
void TSioCustomProtocol::SetAsciiLineDelay(std::uint32_t v) {
  FAsciiLineDelay = v;
  if (FProtocolType == ptAscii) Check(spSetDelays(*FP, FAsciiCharDelay, FAsciiLineDelay));
}
void TSioCustomProtocol::SetAsciiEOLChar(char v) {
  FAsciiEOLChar = v;
  if (FProtocolType == ptAscii) Check(spSetEOLChar(*FP, static_cast<std::uint8_t>(v)));
}
void TSioCustomProtocol::SetAsciiCRTranslation(TAsciiEOLTranslation v) {
  FAsciiCRTranslation = v;
  if (FProtocolType == ptAscii) Check(spSetEOLTranslation(*FP, FAsciiCRTranslation, FAsciiLFTranslation));
}
void TSioCustomProtocol::SetAsciiLFTranslation(TAsciiEOLTranslation v) {
  FAsciiLFTranslation = v;
  if (FProtocolType == ptAscii) Check(spSetEOLTranslation(*FP, FAsciiCRTranslation, FAsciiLFTranslation));
}
void TSioCustomProtocol::SetAsciiEOFTimeout(std::uint32_t v) {
  FAsciiEOFTimeout = v;
  if (FProtocolType == ptAscii) Check(spSetEOFTimeout(*FP, v));
}
