// The serial port component.
#include "serial/SioPort.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/Threads.h"
#include "serial/ComSelect.h"
#include "serial/SioPacket.h"
#include "serial/SioWin32.h"

namespace {

// Class of the port's hidden window, which receives the dispatcher's trigger notifications and the
// close-pending messages handled by ComWindowProc.
constexpr const char* kComWindowClass = "swComWindow";
// Timer of the window while a close waits for a window handler left running.
constexpr UINT kClosePendingTimer = 1;
// WaitForMultiString splits its text into at most this many parts; text after the last part taken
// is not matched, and part numbers run from 1 to this count.
constexpr std::size_t kMaxWaitParts = 127;
// AddDataTrigger hands the dispatcher at most this many characters of its text; longer text is
// cut.
constexpr std::size_t kMaxDataTriggerText = 255;

// Guards both hooks below. Readers copy a hook under it and call the copy after releasing it, so a
// hook may install another hook without deadlocking.
std::mutex& HookLock() {
  static std::mutex m;
  return m;
}

TSioActivateDeviceLayerHook& ActivateHook() {
  static TSioActivateDeviceLayerHook hook;
  return hook;
}

TSioExceptionHandler& ExceptionHandler() {
  static TSioExceptionHandler handler;
  return handler;
}

// The char is widened to unsigned char first: passing std::toupper a negative value other than EOF
// is undefined behaviour.
char UpCase(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool SameChar(char a, char b, bool ignoreCase) { return ignoreCase ? UpCase(a) == UpCase(b) : a == b; }

// Percentages of the flow-control marks, computed in floating point and truncated.
std::uint16_t Percent(std::uint16_t value, double factor) {
  // Example: value 4096 and factor 0.9 give 3686.4, which is truncated to 3686.
  return static_cast<std::uint16_t>(static_cast<double>(value) * factor);
}

// Maps the software flow option to the dispatcher's flag bits; swfNone and any other value give 0.
std::uint32_t SWFlowBits(TSWFlowOptions o) {
  switch (o) {
    case swfReceive:
      return sfReceiveFlow;
    case swfTransmit:
      return sfTransmitFlow;
    case swfBoth:
      return sfReceiveFlow | sfTransmitFlow;
    default:
      return 0;
  }
}

// The RTS/CTS handshake. SetHWFlowOptions and SetRS485Mode keep it and the RS485 direction switch
// from being on together.
constexpr THWFlowOptionSet kRtsCtsFlow = HWFlowBit(hwfUseRTS) | HWFlowBit(hwfRequireCTS);

}  // namespace

// An installed hook replaces the built-in dispatcher choice in ActivateDeviceLayer for every port
// opened afterwards; an empty hook brings the built-in choice back.
void SetActivateDeviceLayerHook(TSioActivateDeviceLayerHook hook) {
  std::lock_guard<std::mutex> g(HookLock());
  ActivateHook() = std::move(hook);
}

// With an empty handler, SioHandleException writes the message to standard error.
void SetSioApplicationExceptionHandler(TSioExceptionHandler handler) {
  std::lock_guard<std::mutex> g(HookLock());
  ExceptionHandler() = std::move(handler);
}

// The handler is copied under the lock and called outside it, so the handler may itself install
// another handler.
void SioHandleException(const std::exception& e) {
  TSioExceptionHandler handler;
  {
    std::lock_guard<std::mutex> g(HookLock());
    handler = ExceptionHandler();
  }
  if (handler)
    handler(e);
  else
    std::cerr << e.what() << std::endl;
}

// Only meaningful inside a catch block, since the bare throw rethrows the exception being handled.
// Exceptions not derived from std::exception are reported as a generic Exception.
void SioHandleCurrentException() noexcept {
  // The handler itself may throw: what it throws is not handed on again.
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      SioHandleException(e);
    } catch (...) {
      SioHandleException(Exception("Unknown exception in an event handler"));
    }
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------
// Owners
// ---------------------------------------------------------------------------------------

TSioComponentOwner::TSioComponentOwner(TSioComponentOwner* owner) {
  // Registering with the owner makes this component one of the owner's children.
  if (owner != nullptr) owner->InsertComponent(this);
}

// Children are only unlinked (their FOwner cleared), not deleted, so they outlive their owner.
TSioComponentOwner::~TSioComponentOwner() {
  NotifyRemoval();
  for (TSioComponentOwner* c : FComponents) c->FOwner = nullptr;
}

// FRemoved makes this run once. Once it is set, FreeNotification refuses new links on either side,
// so a partner being told cannot link itself back.
void TSioComponentOwner::NotifyRemoval() {
  if (FRemoved) return;
  FRemoved = true;
  // Each partner is unlinked before it is told, so that whatever it does then (unbind,
  // free itself) finds no link back; the list is taken whole, as the calls may change it.
  while (!FFreeNotifies.empty()) {
    TSioComponentOwner* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    std::erase(other->FFreeNotifies, this);
    other->Notification(this, opRemove);
  }
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TSioComponentOwner::Notification(TSioComponentOwner*, TSioOperation) {}

// Links are mutual: each side records the other, so whichever goes first tells the other. Null,
// self, or a side already being removed is ignored, and the finds keep duplicates out, so one
// removal sends one notification per partner.
void TSioComponentOwner::FreeNotification(TSioComponentOwner* other) {
  if (other == nullptr || other == this || FRemoved || other->FRemoved) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), other) == FFreeNotifies.end())
    FFreeNotifies.push_back(other);
  if (std::find(other->FFreeNotifies.begin(), other->FFreeNotifies.end(), this) == other->FFreeNotifies.end())
    other->FFreeNotifies.push_back(this);
}

// Removes the link in both directions; a partner that is not linked leaves the lists unchanged.
void TSioComponentOwner::RemoveFreeNotification(TSioComponentOwner* other) {
  if (other == nullptr) return;
  std::erase(FFreeNotifies, other);
  std::erase(other->FFreeNotifies, this);
}

// A component has one owner at a time and is taken from its previous owner first. Inserting it
// into its current owner moves it to the end of that owner's list.
void TSioComponentOwner::InsertComponent(TSioComponentOwner* component) {
  if (component == nullptr || component == this) return;
  if (component->FOwner != nullptr) component->FOwner->RemoveComponent(component);
  component->FOwner = this;
  FComponents.push_back(component);
}

// A component not in the list is ignored, and its FOwner is then left as it was.
void TSioComponentOwner::RemoveComponent(TSioComponentOwner* component) {
  auto it = std::find(FComponents.begin(), FComponents.end(), component);
  if (it == FComponents.end()) return;
  FComponents.erase(it);
  component->FOwner = nullptr;
}

// Depth-first search of the owner's components and their children. It returns the first port in
// list order, or null when there is none or owner is null.
TSioCustomComPort* SearchComPort(TSioComponentOwner* owner) {
  if (owner == nullptr) return nullptr;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    TSioComponentOwner* c = owner->Components(i);
    if (auto* port = dynamic_cast<TSioCustomComPort*>(c)) return port;
    if (auto* port = SearchComPort(c)) return port;
  }
  return nullptr;
}

// Example: number 3 gives "COM3".
std::string ComName(std::uint16_t number) { return "COM" + std::to_string(number); }

// ---------------------------------------------------------------------------------------
// Construction, destruction, Assign, Loaded
// ---------------------------------------------------------------------------------------

TSioCustomComPort::TSioCustomComPort(TSioComponentOwner* owner) : TSioComponentOwner(owner) {}

// Every event frame open on this port (a handler of it running further up this thread's stack) is
// marked first, so ClosePrim and ComWindowProc touch nothing of the port once their handler
// returns. Close errors go to the exception handler because they must not escape a destructor.
TSioCustomComPort::~TSioCustomComPort() {
  for (TEventFrame* f = FEventFrames; f != nullptr; f = f->Outer) f->PortFreed = true;
  try {
    DonePort();
  } catch (...) {
    SioHandleCurrentException();
  }
  // The components bound to the port forget it (their runs on it have ended with the close).
  NotifyRemoval();
  // A close that waits for the dispatcher's threads is finished here. When a handler frees its
  // own port, the close cannot finish by itself before that handler has returned: it is not
  // waited for, and freeing the dispatcher waits only for what runs elsewhere. When the
  // handler of an engine's notice, or of the dispatcher's notification to another window (a
  // terminal's, say), frees the port, that call (and the dispatch thread under it) waits for
  // this very thread: the dispatcher is left to be freed once they are done.
  if (FPortState == psShuttingDown) {
    // A reopen asked during the close would otherwise open a port that is being destroyed.
    FReopenPending = false;
    // The dispatcher is left to its own window when waiting would block. This is the case when
    // this thread is inside an engine's notice, or, with no handler of this port on the stack,
    // inside the dispatcher's notification.
    if (FDispatcher != nullptr &&
        (FDispatcher->EngineNoticeHere() || (FEventFrames == nullptr && FDispatcher->NoticeHere()))) {
      LeaveDispatcher();
    } else {
      // Otherwise messages are pumped for up to 10000 ms so the close-pending handling can finish
      // the close. The pump is skipped while a handler of this port is on the stack. If the port
      // is still not closed, the close is finished directly.
      if (FEventFrames == nullptr) SioPumpUntil([this] { return FPortState == psClosed; }, 10000);
      if (FPortState != psClosed) CompleteClose();
    }
  }
  FUsers.clear();
  TSioBaseDispatcher::ClearSaveBuffers(FTriggerSave);
  // Data packets on this port must not reach it any more.
  if (TSioDataPacketManager* m = GetPortManager(this)) m->PortGone();
}

// Copies the settings and events from source; if this port is open it is closed first. FOpen is
// cleared, so the copy stays closed. If source is open, its triggers are saved into FTriggerSave
// for the next InitPort to restore.
void TSioCustomComPort::Assign(const TSioCustomComPort& source) {
  if (&source == this) return;
  if (FPortState == psOpen) DonePort();
  FUsers = source.FUsers;
  FDeviceLayer = source.FDeviceLayer;
  FComNumber = source.FComNumber;
  FBaud = source.FBaud;
  FPromptForPort = source.FPromptForPort;
  FParity = source.FParity;
  FDataBits = source.FDataBits;
  FStopBits = source.FStopBits;
  FInSize = source.FInSize;
  FOutSize = source.FOutSize;
  FAutoOpen = source.FAutoOpen;
  FDTR = source.FDTR;
  FRTS = source.FRTS;
  FHWFlowOptions = source.FHWFlowOptions;
  FSWFlowOptions = source.FSWFlowOptions;
  FXOnChar = source.FXOnChar;
  FXOffChar = source.FXOffChar;
  FBufferFull = source.FBufferFull;
  FBufferResume = source.FBufferResume;
  // Only tlOn survives the copy; pause, dump and every other state become tlOff, since they act on
  // a trace that this closed copy does not have.
  FTracing = source.FTracing == tlOn ? tlOn : tlOff;
  FTraceSize = source.FTraceSize;
  FTraceName = source.FTraceName;
  FTraceHex = source.FTraceHex;
  FTraceAllHex = source.FTraceAllHex;
  FLogging = source.FLogging == tlOn ? tlOn : tlOff;
  FLogSize = source.FLogSize;
  FLogName = source.FLogName;
  FLogHex = source.FLogHex;
  FLogAllHex = source.FLogAllHex;
  FUseMSRShadow = source.FUseMSRShadow;
  FUseEventWord = source.FUseEventWord;
  FCommNotificationLevel = source.FCommNotificationLevel;
  FTapiMode = source.FTapiMode;
  FRS485Mode = source.FRS485Mode;
  FThreadBoost = source.FThreadBoost;
  FTriggerLength = source.FTriggerLength;
  FOnTrigger = source.FOnTrigger;
  FOnTriggerAvail = source.FOnTriggerAvail;
  FOnTriggerData = source.FOnTriggerData;
  FOnTriggerStatus = source.FOnTriggerStatus;
  FOnTriggerTimer = source.FOnTriggerTimer;
  FOnPortOpen = source.FOnPortOpen;
  FOnPortClose = source.FOnPortClose;
  FOpen = false;
  if (source.FPortState == psOpen && source.FDispatcher != nullptr) {
    source.FDispatcher->SaveTriggers(FTriggerSave);
    FTriggersSaved = true;
  }
}

// Design time opens nothing. An open asked during loading is carried out now. A failure is
// reported through the exception handler and leaves FOpen false instead of throwing out of Loaded.
void TSioCustomComPort::Loaded() {
  ComponentState &= ~csLoading;
  if (Designing()) return;
  if (FOpenAfterLoading) FOpen = true;
  FOpenAfterLoading = false;
  if (FOpen && FPortState == psClosed) {
    try {
      InitPort();
    } catch (const std::exception& e) {
      FOpen = false;
      SioHandleException(e);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------

void TSioCustomComPort::Raise(int code) {
  // Callers such as ValidateComport and InitPort go on as if this never returns; it raises even
  // while loading.
  Check(code);
  RaiseSioException(code);  // also while loading: the caller cannot go on
}

// While loading or designing, the open is only remembered and Loaded carries it out. During a
// shutdown it is queued in FReopenPending for CompleteClose. A close drops any queued reopen.
void TSioCustomComPort::SetOpen(bool open) {
  if (open) {
    if (Loading() || Designing()) {
      FOpen = true;
      FOpenAfterLoading = true;
      return;
    }
    if (FPortState == psShuttingDown) {
      FReopenPending = true;
      return;
    }
    if (FPortState == psOpen) return;
    InitPort();
  } else {
    FReopenPending = false;
    DonePort();
  }
}

// With AutoOpen set, the port is marked to open when loading ends in Loaded.
void TSioCustomComPort::ForcePortOpen() {
  if (FAutoOpen) FOpenAfterLoading = true;
}

// COM number 0 means none is chosen. The user is then prompted if PromptForPort allows, otherwise
// ecNoPortSelected is raised. A cancelled prompt or a choice of 0 raises too.
void TSioCustomComPort::ValidateComport() {
  if (FComNumber != 0) return;
  if (!FPromptForPort) Raise(ecNoPortSelected);
  std::optional<std::uint16_t> chosen = PromptForComPort();
  if (!chosen || *chosen == 0) Raise(ecNoPortSelected);
  FComNumber = *chosen;
}

// An installed hook decides first and must return a dispatcher. Otherwise dlWin32 gets a TAPI or a
// plain dispatcher according to FTapiMode, and any other layer raises ecNullApi. Raising
// FGeneration lets a wait that captured the old value see the change.
void TSioCustomComPort::ActivateDeviceLayer() {
  TSioActivateDeviceLayerHook hook;
  {
    std::lock_guard<std::mutex> g(HookLock());
    hook = ActivateHook();
  }
  if (hook) {
    FDispatcher = hook(this);
    if (FDispatcher == nullptr) Raise(ecNoDispatcher);
  } else if (FDeviceLayer == dlWin32) {
    if (FTapiMode == tmOn)
      // A handle of 0 is no handle: the open then fails instead of taking descriptor 0.
      FDispatcher = new TSioTAPI32Dispatcher(this, FTapiCid != 0 ? static_cast<int>(FTapiCid) : -1);
    else
      FDispatcher = new TSioWin32Dispatcher(this);
  } else {
    Raise(ecNullApi);
  }
  ++FGeneration;
}

void TSioCustomComPort::SetActivatedDispatcher(TSioBaseDispatcher* dispatcher) {
  FDispatcher = dispatcher;
  ++FGeneration;
}

// The device name is built only outside TAPI mode, where the TAPI dispatcher gets null. Example:
// COM number 3 gives \\.\COM3. Access denied is reported as ecAlreadyOpen, and file or path not
// found as ecBadId.
void TSioCustomComPort::InitializePort() {
  std::string name;
  if (FTapiMode != tmOn) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "\\\\.\\COM%u", static_cast<unsigned>(FComNumber));
    name = buf;
  }
  int r = FDispatcher->InitPort(name.empty() ? nullptr : name.c_str(), FBaud, FParity, FDataBits, FStopBits,
                                FInSize, FOutSize, FDTR, FRTS);
  if (r == ecFileAccessDenied)
    r = ecAlreadyOpen;
  else if (r == ecFileNotFound || r == ecPathNotFound)
    r = ecBadId;
  if (r != 0) Raise(r);
}

// TCGETS2 gives the numeric line speed directly; if the ioctl fails, the stored settings stay.
// Parity with CMSPAR is mark when PARODD is set, else space. A character size other than CS5 to
// CS7 counts as 8 bits. CRTSCTS maps to both RTS/CTS options, IXOFF to receive flow and IXON to
// transmit flow.
void TSioCustomComPort::ReadBackTapiSettings() {
  // The call's port keeps the settings the modem line was opened with.
  struct termios2 t {};
  if (::ioctl(static_cast<int>(FTapiCid), TCGETS2, &t) != 0) return;
  if (t.c_ospeed != 0) FBaud = t.c_ospeed;
  if (!(t.c_cflag & PARENB))
    FParity = pNone;
  else if (t.c_cflag & CMSPAR)
    FParity = (t.c_cflag & PARODD) ? pMark : pSpace;
  else
    FParity = (t.c_cflag & PARODD) ? pOdd : pEven;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      FDataBits = 5;
      break;
    case CS6:
      FDataBits = 6;
      break;
    case CS7:
      FDataBits = 7;
      break;
    default:
      FDataBits = 8;
      break;
  }
  FStopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  FHWFlowOptions = (t.c_cflag & CRTSCTS) ? kRtsCtsFlow : 0;
  bool in = (t.c_iflag & IXOFF) != 0, out = (t.c_iflag & IXON) != 0;
  FSWFlowOptions = in && out ? swfBoth : in ? swfReceive : out ? swfTransmit : swfNone;
  FXOnChar = static_cast<char>(t.c_cc[VSTART]);
  FXOffChar = static_cast<char>(t.c_cc[VSTOP]);
}

// Order: validate the number (TAPI skips this), create the dispatcher, open the device, mark the
// port open, then push every stored setting to the dispatcher. The port window is registered next,
// saved triggers restored, and users told. Any failure on the way frees the dispatcher, leaves the
// port closed and rethrows.
void TSioCustomComPort::InitPort() {
  if (FPortState != psClosed) return;
  if (FTapiMode != tmOn) ValidateComport();
  ActivateDeviceLayer();
  try {
    if (FTapiMode == tmOn) {
      if (FTapiCid == 0) Raise(ecNotOpenedByTapi);
      ReadBackTapiSettings();
    }
    InitializePort();
    FPortState = psOpen;
    FTraceLog.Bind(FDispatcher);
    UpdateHandlerFlag();
    // FApplyingSettings makes setters that skip unchanged values, such as ApplyTracing, reapply
    // them to the new dispatcher anyway.
    FApplyingSettings = true;
    SetTracing(FTracing);
    SetLogging(FLogging);
    SetHWFlowOptions(FHWFlowOptions);
    SetSWFlowOptions(FSWFlowOptions);
    SetXOnChar(FXOnChar);
    SetXOffChar(FXOffChar);
    SetTriggerLength(FTriggerLength);
    SetDTR(FDTR);
    if (FDeviceLayer != dlFossil) SetRTS(FRTS);
    SetUseMSRShadow(FUseMSRShadow);
    SetUseEventWord(FUseEventWord);
    SetCommNotificationLevel(FCommNotificationLevel);
    SetRS485Mode(FRS485Mode);
    SetThreadBoost(FThreadBoost);
    FApplyingSettings = false;
    FOpen = true;
    RegisterComPort(true);
    // Triggers saved by Assign or CompleteClose come back now, with the length trigger taken from
    // the current FTriggerLength rather than the saved one.
    if (FTriggersSaved) {
      FTriggerSave.LengthTrigger = FTriggerLength;
      FDispatcher->RestoreTriggers(FTriggerSave);
      TSioBaseDispatcher::ClearSaveBuffers(FTriggerSave);
      FTriggersSaved = false;
    }
    // Users are told inside the try block: if one of their handlers throws, the port is closed
    // again and the exception propagates.
    PortOpen();
  } catch (...) {
    FApplyingSettings = false;
    FreeDispatcher();
    FPortState = psClosed;
    FOpen = false;
    throw;
  }
}

namespace {

constexpr const char* kLeftDispatcherClass = "swComLeftDispatcher";
constexpr UINT kLeftDispatcherTimer = 1;

// The window of a dispatcher left by its freed port: frees it once nothing uses it.
LRESULT LeftDispatcherProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Only its own timer is handled. On each tick (every 10 ms) the dispatcher is checked, and once
  // it is no longer in use the window goes and the dispatcher is deleted. The user data is cleared
  // first, so a late timer message finds null.
  if (msg != WM_TIMER || wParam != kLeftDispatcherTimer) return DefWindowProc(hwnd, msg, wParam, lParam);
  auto* d = static_cast<TSioBaseDispatcher*>(GetWindowUserData(hwnd));
  if (d != nullptr && d->StillInUse()) return 0;
  KillTimer(hwnd, kLeftDispatcherTimer);
  SetWindowUserData(hwnd, nullptr);
  DestroyWindow(hwnd);
  delete d;
  return 0;
}

}  // namespace

// Waits until condition holds or timeoutMs has passed. After an exception from a window procedure,
// the remaining time is recomputed, so the total wait stays bounded; a negative remainder becomes
// 0.
bool SioPumpUntil(const std::function<bool()>& condition, DWORD timeoutMs) noexcept {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    try {
      return PumpUntil(condition, static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0)));
    } catch (...) {
      // A window procedure of the application threw while the wait handled its message: the
      // handler is told and the wait goes on.
      SioHandleCurrentException();
    }
  }
}

// The dispatcher is handed to a window of its own instead of being freed now. The port drops its
// window, trace binding and pointer and counts as closed, and the window deletes the dispatcher
// once StillInUse turns false.
void TSioCustomComPort::LeaveDispatcher() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterClass(kLeftDispatcherClass, &LeftDispatcherProc); });
  RegisterComPort(false);
  FTraceLog.Bind(nullptr);
  TSioBaseDispatcher* d = FDispatcher;
  FDispatcher = nullptr;
  ++FGeneration;
  FPortState = psClosed;
  HWND w = CreateWindow(kLeftDispatcherClass, d);
  // The timer fires every 10 ms.
  if (w == 0 || !SetTimer(w, kLeftDispatcherTimer, 10)) {
    // Without a window to wait on, the dispatcher stays: a leak rather than a hang.
    if (w != 0) DestroyWindow(w);
  }
}

// The window is deregistered and the trace log unbound while the dispatcher still exists; only
// then is it deleted.
void TSioCustomComPort::FreeDispatcher() {
  RegisterComPort(false);
  FTraceLog.Bind(nullptr);
  delete FDispatcher;
  FDispatcher = nullptr;
  ++FGeneration;
}

// Registering creates the hidden window once, with this port as its user data, and makes it the
// dispatcher's trigger handler; a failure raises. The window class is registered once per process.
// Deregistering talks to the dispatcher only if it still exists.
void TSioCustomComPort::RegisterComPort(bool doRegister) {
  if (doRegister) {
    static std::once_flag once;
    std::call_once(once, [] {
      if (!IsClassRegistered(kComWindowClass))
        RegisterClass(kComWindowClass, &TSioCustomComPort::ComWindowProc);
    });
    if (FComWindow == 0) FComWindow = CreateWindow(kComWindowClass, this);
    if (FComWindow == 0) Raise(ecRegisterHandlerFailed);
    Check(FDispatcher->RegisterWndTriggerHandler(FComWindow));
  } else if (FComWindow != 0) {
    if (FDispatcher != nullptr) FDispatcher->DeregisterWndTriggerHandler(FComWindow);
    DestroyWindow(FComWindow);
    FComWindow = 0;
  }
}

// An error from the close, such as a trace that could not be written, is raised only after the
// close has been done, and only when it is negative.
void TSioCustomComPort::DonePort() {
  int error = 0;
  ClosePrim(error);
  // A trace or log that could not be written is reported once the close has been done.
  if (error < 0) Raise(error);
}

// Only an open port with a dispatcher is closed; otherwise only FOpen is cleared. Trace and log
// are dumped with an error pointer, which keeps the first failure instead of raising. The
// shutting-down state is set before runs and users are told, so a SetOpen(true) from them is
// queued as a reopen.
void TSioCustomComPort::ClosePrim(int& error) {
  FOpen = false;
  if (FPortState != psOpen || FDispatcher == nullptr) return;
  ApplyTracing(tlDump, true, &error);
  ApplyTracing(tlDump, false, &error);
  FPortState = psShuttingDown;
  // Runs that no component follows any more end with the close by themselves.
  FDispatcher->CloseEngineRuns();
  // The users told of the close may free the port: nothing here touches it after that.
  TEventFrame frame{FEventFrames};
  FEventFrames = &frame;
  try {
    PortClose();
  } catch (...) {
    SioHandleCurrentException();
  }
  // A user freed the port: the destructor has marked this frame and taken the close over, so no
  // member may be touched.
  if (frame.PortFreed) return;
  FEventFrames = frame.Outer;
  FDispatcher->DonePort();
  if (FDispatcher->CloseDeferred()) {
    // The dispatcher is inside a notification: the window completes the close once the
    // dispatcher's threads have gone.
    PostMessage(FComWindow, SW_CLOSEPENDING, 0, static_cast<LPARAM>(FDispatcher->Handle()) * 65536);
    MSG msg;
    if (PeekMessage(&msg, true)) DispatchMessage(msg);
    return;
  }
  CompleteClose();
}

// A null dispatcher means the close has already finished. A reopen queued during the shutdown runs
// here, and its exceptions reach the caller of CompleteClose.
void TSioCustomComPort::CompleteClose() {
  if (FDispatcher == nullptr) return;
  // The triggers a reopen gets back are saved only now: a run whose engine was inside a notice
  // when the close came has ended meanwhile and taken its own away.
  FDispatcher->SaveTriggers(FTriggerSave);
  FTriggersSaved = true;
  FreeDispatcher();
  FPortState = psClosed;
  if (FReopenPending) {
    FReopenPending = false;
    InitPort();
  }
}

// lParam carries the dispatcher's handle in its high 16 bits, or 0 without a dispatcher. Users are
// told in reverse registration order: windows by SendMessage, callbacks directly. The port's own
// OnPortOpen or OnPortClose comes last.
void TSioCustomComPort::NotifyUsers(bool opening) {
  LPARAM lParam = FDispatcher != nullptr ? static_cast<LPARAM>(FDispatcher->Handle()) * 65536 : 0;
  // The users list may change while they are told: work on a copy, and leave out a user
  // that went meanwhile (freed by what an earlier one did, say).
  std::vector<TUserEntry> users = FUsers;
  for (auto it = users.rbegin(); it != users.rend(); ++it) {
    if (std::find_if(FUsers.begin(), FUsers.end(), [&](const TUserEntry& u) {
          return u.Window == it->Window && u.Callback == it->Callback;
        }) == FUsers.end())
      continue;
    if (it->Window != 0)
      SendMessage(it->Window, opening ? SW_PORTOPEN : SW_PORTCLOSE, 0, lParam);
    else if (it->Callback)
      it->Callback(this, opening);
  }
  const TPortNotifyEvent& own = opening ? FOnPortOpen : FOnPortClose;
  if (own) own(this);
}

void TSioCustomComPort::PortOpen() { NotifyUsers(true); }

void TSioCustomComPort::PortClose() { NotifyUsers(false); }

// ---------------------------------------------------------------------------------------
// Dispatcher and users
// ---------------------------------------------------------------------------------------

TSioBaseDispatcher* TSioCustomComPort::Dispatcher() {
  // Reading the dispatcher may open the port. This happens only with AutoOpen, outside loading and
  // design, and only when fully closed, not during a shutdown; exceptions from InitPort propagate.
  if (FDispatcher == nullptr && !Loading() && !Designing() && FPortState == psClosed && FAutoOpen) InitPort();
  return FDispatcher;
}

// Raises ecCommNotOpen when there is still no dispatcher, even after a possible auto-open.
TSioBaseDispatcher* TSioCustomComPort::ValidDispatcher() {
  TSioBaseDispatcher* d = Dispatcher();
  if (d == nullptr) Raise(ecCommNotOpen);
  return d;
}

// Returns the index of the new entry. Erasing an earlier entry shifts later indexes, and the same
// window may be registered twice.
int TSioCustomComPort::RegisterUser(HWND window) {
  FUsers.push_back(TUserEntry{window, {}});
  return static_cast<int>(FUsers.size()) - 1;
}

int TSioCustomComPort::RegisterUserCallback(TPortCallback callback) {
  FUsers.push_back(TUserEntry{0, callback});
  return static_cast<int>(FUsers.size()) - 1;
}

// Removes every entry with this window; the test for a non-zero window keeps callback entries,
// whose window is 0, out of it.
void TSioCustomComPort::DeregisterUser(HWND window) {
  std::erase_if(FUsers, [&](const TUserEntry& u) { return u.Window != 0 && u.Window == window; });
}

void TSioCustomComPort::DeregisterUserCallback(TPortCallback callback) {
  std::erase_if(FUsers, [&](const TUserEntry& u) { return u.Window == 0 && u.Callback == callback; });
}

int TSioCustomComPort::ProcessCommunications() {
  if (Shutting()) return 0;
  return Check(ValidDispatcher()->ProcessCommunications());
}

// ---------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------

void TSioCustomComPort::SetDeviceLayer(TDeviceLayer layer) {
  // Accepted only while closed, and only for dlWin32; any other request is ignored without error.
  if (layer == FDeviceLayer || FPortState != psClosed || layer != dlWin32) return;
  FDeviceLayer = layer;
  DeviceLayerChanged();
}

// While not open, the number is only stored for the next open. When open, the port is closed and
// reopened on the new number. The trace and log states are taken before the close, which turns
// them off, and stored again, with paused becoming on, so the reopen restarts them. A close error
// is raised only after the reopen.
void TSioCustomComPort::SetComNumber(std::uint16_t number) {
  if (FPortState != psOpen) {
    FComNumber = number;
    return;
  }
  if (number == FComNumber && !FApplyingSettings) return;
  TTraceLogState tracing = FTracing, logging = FLogging;
  int error = 0;
  ClosePrim(error);  // saves the triggers; the next open restores them
  FComNumber = number;
  ApplyTracing(tracing == tlPause ? tlOn : tracing, true, nullptr);
  ApplyTracing(logging == tlPause ? tlOn : logging, false, nullptr);
  SetOpen(true);
  if (error < 0) Raise(error);
}

// Each line setter stores its value first, so a closed port keeps it for the next open; open, all
// four values go to the dispatcher together.
void TSioCustomComPort::ApplyLine() {
  if (IsOpenPort()) Check(FDispatcher->SetLine(FBaud, FParity, FDataBits, FStopBits));
}

void TSioCustomComPort::SetBaud(std::uint32_t baud) {
  FBaud = baud;
  ApplyLine();
}

void TSioCustomComPort::SetParity(TParity parity) {
  FParity = parity;
  ApplyLine();
}

void TSioCustomComPort::SetDataBits(std::uint16_t bits) {
  FDataBits = bits;
  ApplyLine();
}

void TSioCustomComPort::SetStopBits(std::uint16_t bits) {
  FStopBits = bits;
  ApplyLine();
}

void TSioCustomComPort::SetInSize(std::uint16_t size) {
  FInSize = size;
  if (IsOpenPort()) Check(FDispatcher->SetCommBuffers(FInSize, FOutSize));
}

void TSioCustomComPort::SetOutSize(std::uint16_t size) {
  FOutSize = size;
  if (IsOpenPort()) Check(FDispatcher->SetCommBuffers(FInSize, FOutSize));
}

// A result of 1 means the line follows flow control, and FDTR keeps its old value. If Check
// raises, FDTR is not changed either.
void TSioCustomComPort::SetDTR(bool on) {
  if (IsOpenPort()) {
    int r = FDispatcher->SetDtr(on);
    if (r == 1) return;  // the line follows the flow control
    Check(r);
  }
  FDTR = on;
}

void TSioCustomComPort::SetRTS(bool on) {
  if (IsOpenPort()) {
    int r = FDispatcher->SetRts(on);
    if (r == 1) return;  // the line follows the flow control or the RS485 direction
    Check(r);
  }
  FRTS = on;
}

// Hardware flow needs marks. Full defaults to 90% of the input size when unset or above it, and
// resume to 10% when unset or above full. Example: FInSize 4096 with both unset gives full 3686
// and resume 409. Marks that are set and in range are kept.
void TSioCustomComPort::SetHWFlowOptions(THWFlowOptionSet options) {
  if (options != 0) {
    if (FBufferFull == 0 || FBufferFull > FInSize) FBufferFull = Percent(FInSize, 0.9);
    if (FBufferResume == 0 || FBufferResume > FBufferFull) FBufferResume = Percent(FInSize, 0.1);
  }
  const bool leavesRS485 = (options & kRtsCtsFlow) != 0 && FRS485Mode;
  if (IsOpenPort()) {
    // RTS handshake and the RS485 direction switch exclude each other: the direction
    // switch goes first, or it would override the handshake just set.
    if (leavesRS485) FDispatcher->SetRS485Mode(false);
    FHWFlowOptions = options;
    if (leavesRS485) FRS485Mode = false;
    Check(FDispatcher->HWFlowOptions(FBufferFull, FBufferResume, options));
  }
  // The options are stored even while closed, and RTS/CTS clears FRS485Mode there too, so the two
  // are never both stored on.
  FHWFlowOptions = options;
  if (options & kRtsCtsFlow) FRS485Mode = false;
}

// Software flow uses 75% and 25%: FInSize 4096 with both marks unset gives full 3072 and resume
// 1024.
void TSioCustomComPort::SetSWFlowOptions(TSWFlowOptions options) {
  if (options != swfNone) {
    if (FBufferFull == 0 || FBufferFull > FInSize) FBufferFull = Percent(FInSize, 0.75);
    if (FBufferResume == 0 || FBufferResume > FBufferFull) FBufferResume = Percent(FInSize, 0.25);
  }
  FSWFlowOptions = options;
  if (IsOpenPort()) {
    if (options == swfNone) {
      Check(FDispatcher->SWFlowDisable());
    } else {
      Check(FDispatcher->SWFlowEnable(FBufferFull, FBufferResume, SWFlowBits(options)));
      // Enabling puts the standard characters in place; the port's own follow.
      Check(FDispatcher->SWFlowChars(static_cast<std::uint8_t>(FXOnChar),
                                     static_cast<std::uint8_t>(FXOffChar)));
    }
  }
}

// The dispatcher takes XON and XOFF as a pair, so each setter sends both.
void TSioCustomComPort::SetXOnChar(char c) {
  FXOnChar = c;
  if (IsOpenPort())
    Check(
        FDispatcher->SWFlowChars(static_cast<std::uint8_t>(FXOnChar), static_cast<std::uint8_t>(FXOffChar)));
}

void TSioCustomComPort::SetXOffChar(char c) {
  FXOffChar = c;
  if (IsOpenPort())
    Check(
        FDispatcher->SWFlowChars(static_cast<std::uint8_t>(FXOnChar), static_cast<std::uint8_t>(FXOffChar)));
}

// Reapplies the flow settings with FApplyingSettings set. The earlier value comes back even on an
// exception, so a call made during InitPort keeps the flag on.
void TSioCustomComPort::ReapplyFlow() {
  bool was = FApplyingSettings;
  FApplyingSettings = true;
  try {
    SetHWFlowOptions(FHWFlowOptions);
    SetSWFlowOptions(FSWFlowOptions);
  } catch (...) {
    FApplyingSettings = was;
    throw;
  }
  FApplyingSettings = was;
}

// A value above the input size is replaced by 90% of it: 5000 with FInSize 4096 becomes 3686.
void TSioCustomComPort::SetBufferFull(std::uint16_t value) {
  if (value > FInSize) value = Percent(FInSize, 0.9);
  FBufferFull = value;
  ReapplyFlow();
}

// A resume mark above full becomes 10% of full: with full 3686, 4000 becomes 368.
void TSioCustomComPort::SetBufferResume(std::uint16_t value) {
  if (value > FBufferFull) value = Percent(FBufferFull, 0.1);
  FBufferResume = value;
  ReapplyFlow();
}

// Only stored; no dispatcher call reads it here.
void TSioCustomComPort::SetUseMSRShadow(bool use) { FUseMSRShadow = use; }

void TSioCustomComPort::SetUseEventWord(bool use) {
  FUseEventWord = use;
  if (IsOpenPort()) {
    if (use)
      FDispatcher->OptionsOn(poUseEventWord);
    else
      FDispatcher->OptionsOff(poUseEventWord);
  }
}

// Turning RS485 on clears the RTS/CTS bits of the stored hardware options. RTS is then asked off;
// when open, the dispatcher may answer 1 and FRTS stays, while closed FRTS itself becomes false.
// Turning it off while open restores the stored RTS.
void TSioCustomComPort::SetRS485Mode(bool on) {
  FRS485Mode = on;
  if (on) FHWFlowOptions &= static_cast<THWFlowOptionSet>(~kRtsCtsFlow);
  if (IsOpenPort()) {
    FDispatcher->SetRS485Mode(on);
    // The flow options carry the direction switch to the line (or take it away again),
    // so they are applied after the mode.
    bool was = FApplyingSettings;
    FApplyingSettings = true;
    try {
      SetHWFlowOptions(FHWFlowOptions);
    } catch (...) {
      FApplyingSettings = was;
      throw;
    }
    FApplyingSettings = was;
    if (!on) SetRTS(FRTS);
  }
  if (on) SetRTS(false);
}

void TSioCustomComPort::SetThreadBoost(TApThreadBoost boost) {
  FThreadBoost = boost;
  if (IsOpenPort()) FDispatcher->SetThreadBoost(static_cast<std::uint8_t>(boost));
}

// Read from the dispatcher while open; closed, the last value known is returned.
std::uint16_t TSioCustomComPort::GetBaseAddress() {
  if (IsOpenPort()) FBaseAddress = FDispatcher->GetBaseAddress();
  return FBaseAddress;
}

// Ignored while closed: nothing is stored for the next open.
void TSioCustomComPort::SetBaseAddress(std::uint16_t address) {
  if (!IsOpenPort()) return;
  FDispatcher->SetBaseAddress(address);
  FBaseAddress = address;
}

void TSioCustomComPort::SetTriggerLength(std::uint16_t length) {
  FTriggerLength = length;
  if (IsOpenPort()) Check(FDispatcher->ChangeLengthTrigger(length));
}

// ---------------------------------------------------------------------------------------
// Tracing and logging states
// ---------------------------------------------------------------------------------------

void TSioCustomComPort::SetTracing(TTraceLogState state) { ApplyTracing(state, true, nullptr); }

void TSioCustomComPort::SetLogging(TTraceLogState state) { ApplyTracing(state, false, nullptr); }

// Drives the trace (trace true) or the dispatch log. An unchanged state is skipped unless settings
// are being applied. While closed, only on or off is stored, every other state giving off. With an
// error pointer, the first error is kept instead of raising.
void TSioCustomComPort::ApplyTracing(TTraceLogState state, bool trace, int* error) {
  TTraceLogState& current = trace ? FTracing : FLogging;
  if (state == current && !FApplyingSettings) return;
  if (!IsOpenPort()) {
    current = state == tlOn ? tlOn : tlOff;
    return;
  }
  const TTraceLogState p = current;
  const bool active = p == tlOn || p == tlPause;
  TSioTraceLog& tl = FTraceLog;
  int r = 0;
  // Open transitions: off aborts an active one; on resumes a pause or starts anew with its size;
  // dump and append write a file only when active and always end off; clear keeps the state; pause
  // acts only on a running one.
  switch (state) {
    case tlOff:
      if (active) r = trace ? tl.AbortTracing() : tl.AbortDispatchLogging();
      current = tlOff;
      break;
    case tlOn:
      if (p == tlPause)
        r = trace ? tl.StartTracing() : tl.StartDispatchLogging();
      else
        r = trace ? tl.InitTracing(FTraceSize) : tl.InitDispatchLogging(FLogSize);
      // A start that fails leaves the state off.
      current = r < 0 ? tlOff : tlOn;
      break;
    case tlDump:
    case tlAppend:
      if (active) {
        const bool append = state == tlAppend;
        if (trace) {
          tl.StartTracing();
          r = tl.DumpTracePrim(FTraceName, append, FTraceHex, FTraceAllHex);
        } else {
          tl.StartDispatchLogging();
          r = tl.DumpDispatchLogPrim(FLogName, append, FLogHex, FLogAllHex);
        }
      }
      current = tlOff;
      break;
    case tlClear:
      if (active) r = trace ? tl.ClearTracing() : tl.ClearDispatchLogging();
      break;
    case tlPause:
      if (p == tlOn) {
        r = trace ? tl.StopTracing() : tl.StopDispatchLogging();
        current = tlPause;
      }
      break;
  }
  if (r < 0) {
    if (error != nullptr) {
      if (*error == 0) *error = r;
    } else {
      Check(r);
    }
  }
}

// The size is capped at MaxTraceSize. An active trace is aborted and started again with the new
// size, then paused again if it was paused.
void TSioCustomComPort::SetTraceSize(std::uint32_t size) {
  size = std::min(size, MaxTraceSize);
  if (size == FTraceSize) return;
  FTraceSize = size;
  if (IsOpenPort() && (FTracing == tlOn || FTracing == tlPause)) {
    TTraceLogState state = FTracing;
    FTraceLog.AbortTracing();
    Check(FTraceLog.InitTracing(FTraceSize));
    if (state == tlPause) FTraceLog.StopTracing();
  }
}

void TSioCustomComPort::SetLogSize(std::uint32_t size) {
  size = std::min(size, MaxLogSize);
  if (size == FLogSize) return;
  FLogSize = size;
  if (IsOpenPort() && (FLogging == tlOn || FLogging == tlPause)) {
    TTraceLogState state = FLogging;
    FTraceLog.AbortDispatchLogging();
    Check(FTraceLog.InitDispatchLogging(FLogSize));
    if (state == tlPause) FTraceLog.StopDispatchLogging();
  }
}

// Names are cut to their first 255 characters.
void TSioCustomComPort::SetTraceName(std::string_view name) { FTraceName = std::string(name.substr(0, 255)); }

void TSioCustomComPort::SetLogName(std::string_view name) { FLogName = std::string(name.substr(0, 255)); }

// ---------------------------------------------------------------------------------------
// Trace and log operations
// ---------------------------------------------------------------------------------------

void TSioCustomComPort::InitTracing(std::uint32_t numEntries) {
  // A shutting port returns silently. ValidDispatcher is called for its auto-open and its raise
  // when no dispatcher exists; the trace log was already bound to the dispatcher at open.
  if (Shutting()) return;
  ValidDispatcher();
  Check(FTraceLog.InitTracing(numEntries));
  FTracing = tlOn;
}

void TSioCustomComPort::DumpTrace(std::string_view fileName, bool inHex) {
  if (Shutting()) return;
  ValidDispatcher();
  // The state becomes off even when the dump fails, before Check sees the result.
  int r = FTraceLog.DumpTrace(fileName, inHex, FTraceAllHex);
  FTracing = tlOff;
  Check(r);
}

void TSioCustomComPort::AppendTrace(std::string_view fileName, bool inHex) {
  if (Shutting()) return;
  ValidDispatcher();
  int r = FTraceLog.AppendTrace(fileName, inHex, FTraceAllHex);
  FTracing = tlOff;
  Check(r);
}

void TSioCustomComPort::ClearTracing() {
  if (Shutting()) return;
  ValidDispatcher();
  Check(FTraceLog.ClearTracing());
}

void TSioCustomComPort::AbortTracing() {
  if (Shutting()) return;
  ValidDispatcher();
  Check(FTraceLog.AbortTracing());
  FTracing = tlOff;
}

void TSioCustomComPort::StartTracing() {
  if (Shutting()) return;
  ValidDispatcher();
  Check(FTraceLog.StartTracing());
  FTracing = tlOn;
}

void TSioCustomComPort::StopTracing() {
  if (Shutting()) return;
  ValidDispatcher();
  Check(FTraceLog.StopTracing());
  FTracing = tlPause;
}

void TSioCustomComPort::AddTraceEntry(char currentEntry, char currentChar) {
  if (Shutting()) return;
  ValidDispatcher()->AddTraceEntry(currentEntry, static_cast<std::uint8_t>(currentChar));
}

void TSioCustomComPort::InitLogging(std::uint32_t size) {
  if (Shutting()) return;
  ValidDispatcher();
  Check(FTraceLog.InitDispatchLogging(size));
  FLogging = tlOn;
}

void TSioCustomComPort::DumpLog(std::string_view fileName, bool inHex) {
  if (Shutting()) return;
  ValidDispatcher();
  int r = FTraceLog.DumpDispatchLog(fileName, inHex, FLogAllHex);
  FLogging = tlOff;
  Check(r);
}

void TSioCustomComPort::AppendLog(std::string_view fileName, bool inHex) {
  if (Shutting()) return;
  ValidDispatcher();
  int r = FTraceLog.AppendDispatchLog(fileName, inHex, FLogAllHex);
  FLogging = tlOff;
  Check(r);
}

void TSioCustomComPort::ClearLogging() {
  if (Shutting()) return;
  ValidDispatcher();
  Check(FTraceLog.ClearDispatchLogging());
}

void TSioCustomComPort::AbortLogging() {
  if (Shutting()) return;
  ValidDispatcher();
  Check(FTraceLog.AbortDispatchLogging());
  FLogging = tlOff;
}

void TSioCustomComPort::StartLogging() {
  if (Shutting()) return;
  ValidDispatcher();
  Check(FTraceLog.StartDispatchLogging());
  FLogging = tlOn;
}

void TSioCustomComPort::StopLogging() {
  if (Shutting()) return;
  ValidDispatcher();
  Check(FTraceLog.StopDispatchLogging());
  FLogging = tlPause;
}

// The text goes into the dispatch log as a dtUser entry.
void TSioCustomComPort::AddStringToLog(std::string_view s) {
  if (Shutting()) return;
  ValidDispatcher()->AddDispatchEntry(dtUser, dstNone, 0, s.data(), static_cast<std::uint32_t>(s.size()));
}

// ---------------------------------------------------------------------------------------
// Reading and writing
// ---------------------------------------------------------------------------------------

bool TSioCustomComPort::CharReady() {
  // Read calls on a shutting port return empty results (false, 0) instead of raising.
  if (Shutting()) return false;
  return ValidDispatcher()->CharReady();
}

char TSioCustomComPort::PeekChar(std::uint16_t n) {
  if (Shutting()) return 0;
  std::uint8_t c = 0;
  Check(ValidDispatcher()->PeekChar(c, n));
  return static_cast<char>(c);
}

char TSioCustomComPort::GetChar() {
  if (Shutting()) return 0;
  std::uint8_t c = 0;
  Check(ValidDispatcher()->GetChar(c));
  return static_cast<char>(c);
}

int TSioCustomComPort::PeekBlock(void* buffer, std::uint16_t count) {
  if (Shutting()) return 0;
  // A negative result that Check lets through is returned as 0 bytes.
  int r = Check(ValidDispatcher()->PeekBlock(buffer, count));
  return r < 0 ? 0 : r;
}

int TSioCustomComPort::GetBlock(void* buffer, std::uint16_t count) {
  if (Shutting()) return 0;
  int r = Check(ValidDispatcher()->GetBlock(buffer, count));
  return r < 0 ? 0 : r;
}

void TSioCustomComPort::PutChar(char c) {
  if (Shutting()) return;
  Check(ValidDispatcher()->PutChar(static_cast<std::uint8_t>(c)));
}

void TSioCustomComPort::PutString(std::string_view text) {
  if (Shutting()) return;
  Check(ValidDispatcher()->PutString(text));
}

int TSioCustomComPort::PutBlock(const void* buffer, std::uint16_t count) {
  if (Shutting()) return 0;
  // The dispatcher's count or code is returned as Check passes it on.
  return Check(ValidDispatcher()->PutBlock(buffer, count));
}

void TSioCustomComPort::FlushInBuffer() {
  if (Shutting()) return;
  Check(ValidDispatcher()->FlushInBuffer());
}

void TSioCustomComPort::FlushOutBuffer() {
  if (Shutting()) return;
  Check(ValidDispatcher()->FlushOutBuffer());
}

int TSioCustomComPort::SendBreak(std::uint32_t ticks, bool yield) {
  if (Shutting()) return 0;
  // The dispatcher's result is returned without Check.
  return ValidDispatcher()->SendBreak(ticks, yield);
}

int TSioCustomComPort::SetBreak(bool on) {
  if (Shutting()) return 0;
  return ValidDispatcher()->SetBreak(on);
}

// ---------------------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------------------

std::uint8_t TSioCustomComPort::GetModemStatus() {
  if (Shutting()) return 0;
  return ValidDispatcher()->GetModemStatus();
}

// These status reads give false on a port that is not open.
bool TSioCustomComPort::GetDSR() { return IsOpenPort() && FDispatcher->CheckDSR(); }
bool TSioCustomComPort::GetCTS() { return IsOpenPort() && FDispatcher->CheckCTS(); }
bool TSioCustomComPort::GetRI() { return IsOpenPort() && FDispatcher->CheckRI(); }
bool TSioCustomComPort::GetDCD() { return IsOpenPort() && FDispatcher->CheckDCD(); }
bool TSioCustomComPort::GetDeltaDSR() { return IsOpenPort() && FDispatcher->CheckDeltaDSR(); }
bool TSioCustomComPort::GetDeltaCTS() { return IsOpenPort() && FDispatcher->CheckDeltaCTS(); }
bool TSioCustomComPort::GetDeltaRI() { return IsOpenPort() && FDispatcher->CheckDeltaRI(); }
bool TSioCustomComPort::GetDeltaDCD() { return IsOpenPort() && FDispatcher->CheckDeltaDCD(); }

std::uint16_t TSioCustomComPort::GetLineError() {
  if (!IsOpenPort()) return 0;
  return static_cast<std::uint16_t>(Check(FDispatcher->GetLineError()));
}

bool TSioCustomComPort::GetLineBreak() { return IsOpenPort() && FDispatcher->CheckLineBreak(); }

bool TSioCustomComPort::GetDeviceGone() { return IsOpenPort() && FDispatcher->DeviceGone(); }

std::uint32_t TSioCustomComPort::GetInBuffUsed() { return IsOpenPort() ? FDispatcher->InBuffUsed() : 0; }

// A closed port reports DispatchBufferSize free input bytes but FOutSize free output bytes.
std::uint32_t TSioCustomComPort::GetInBuffFree() {
  return IsOpenPort() ? FDispatcher->InBuffFree() : DispatchBufferSize;
}

std::uint32_t TSioCustomComPort::GetOutBuffUsed() { return IsOpenPort() ? FDispatcher->OutBuffUsed() : 0; }

std::uint32_t TSioCustomComPort::GetOutBuffFree() {
  return IsOpenPort() ? FDispatcher->OutBuffFree() : FOutSize;
}

// Dispatcher flow states are the TFlowControlState value plus one. When hardware flow reports
// fcOff, the software state decides; any value outside fcOff to fcXBothHold reads as fcOff.
TFlowControlState TSioCustomComPort::GetFlowState() {
  if (!IsOpenPort()) return fcOff;
  int hw = Check(FDispatcher->HWFlowState());
  int state = hw - 1;
  if (state == fcOff) state = Check(FDispatcher->SWFlowState()) - 1;
  if (state < fcOff || state > fcXBothHold) return fcOff;
  return static_cast<TFlowControlState>(state);
}

// ---------------------------------------------------------------------------------------
// Triggers
// ---------------------------------------------------------------------------------------

std::uint16_t TSioCustomComPort::AddDataTrigger(std::string_view data, bool ignoreCase) {
  if (Shutting()) return 0;
  data = data.substr(0, kMaxDataTriggerText);
  return static_cast<std::uint16_t>(Check(ValidDispatcher()->AddDataTrigger(data, ignoreCase)));
}

std::uint16_t TSioCustomComPort::AddTimerTrigger() {
  if (Shutting()) return 0;
  return static_cast<std::uint16_t>(Check(ValidDispatcher()->AddTimerTrigger()));
}

std::uint16_t TSioCustomComPort::AddStatusTrigger(std::uint16_t kind) {
  if (Shutting()) return 0;
  return static_cast<std::uint16_t>(Check(ValidDispatcher()->AddStatusTrigger(kind)));
}

void TSioCustomComPort::SetTimerTrigger(std::uint16_t handle, std::int32_t ticks, bool activate) {
  if (Shutting()) return;
  Check(ValidDispatcher()->SetTimerTrigger(handle, ticks, activate));
}

void TSioCustomComPort::SetStatusTrigger(std::uint16_t handle, std::uint16_t value, bool activate) {
  if (Shutting()) return;
  Check(ValidDispatcher()->SetStatusTrigger(handle, value, activate));
}

// Ignored while the port is not open.
void TSioCustomComPort::RemoveTrigger(std::uint16_t handle) {
  if (!IsOpenPort()) return;
  Check(FDispatcher->RemoveTrigger(handle));
}

void TSioCustomComPort::RemoveAllTriggers() {
  // The length trigger is cleared in the stored setting too, so the next open does not set it
  // again.
  if (IsOpenPort()) FDispatcher->RemoveAllTriggers();
  FTriggerLength = 0;
}

// ---------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------

void TSioCustomComPort::UpdateHandlerFlag() {
  // The dispatcher delivers notifications only while at least one trigger event is set. A closed
  // port is skipped; InitPort calls this again after the open.
  if (!IsOpenPort()) return;
  bool any = FOnTrigger || FOnTriggerAvail || FOnTriggerData || FOnTriggerStatus || FOnTriggerTimer ||
             FOnTriggerLineError || FOnTriggerModemStatus || FOnTriggerOutbuffFree || FOnTriggerOutbuffUsed ||
             FOnTriggerOutSent;
  FDispatcher->UpdateHandlerFlags(any ? fuEnablePort : fuDisablePort);
}

void TSioCustomComPort::SetOnTrigger(TTriggerEvent e) {
  FOnTrigger = std::move(e);
  UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerAvail(TTriggerAvailEvent e) {
  FOnTriggerAvail = std::move(e);
  UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerData(TTriggerDataEvent e) {
  FOnTriggerData = std::move(e);
  UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerStatus(TTriggerStatusEvent e) {
  FOnTriggerStatus = std::move(e);
  UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerTimer(TTriggerTimerEvent e) {
  FOnTriggerTimer = std::move(e);
  UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerLineError(TTriggerLineErrorEvent e) {
  FOnTriggerLineError = std::move(e);
  UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerModemStatus(TTriggerNotifyEvent e) {
  FOnTriggerModemStatus = std::move(e);
  UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerOutbuffFree(TTriggerNotifyEvent e) {
  FOnTriggerOutbuffFree = std::move(e);
  UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerOutbuffUsed(TTriggerNotifyEvent e) {
  FOnTriggerOutbuffUsed = std::move(e);
  UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerOutSent(TTriggerNotifyEvent e) {
  FOnTriggerOutSent = std::move(e);
  UpdateHandlerFlag();
}

void TSioCustomComPort::Trigger(UINT msg, std::uint16_t triggerHandle, std::uint32_t data) {
  if (FOnTrigger) FOnTrigger(this, msg, triggerHandle, data);
}
void TSioCustomComPort::TriggerAvail(std::uint16_t count) {
  if (FOnTriggerAvail) FOnTriggerAvail(this, count);
}
void TSioCustomComPort::TriggerData(std::uint16_t triggerHandle) {
  if (FOnTriggerData) FOnTriggerData(this, triggerHandle);
}
void TSioCustomComPort::TriggerStatus(std::uint16_t triggerHandle) {
  if (FOnTriggerStatus) FOnTriggerStatus(this, triggerHandle);
}
void TSioCustomComPort::TriggerTimer(std::uint16_t triggerHandle) {
  if (FOnTriggerTimer) FOnTriggerTimer(this, triggerHandle);
}
void TSioCustomComPort::TriggerLineError(std::uint16_t error, bool lineBreak) {
  if (FOnTriggerLineError) FOnTriggerLineError(this, error, lineBreak);
}
void TSioCustomComPort::TriggerModemStatus() {
  if (FOnTriggerModemStatus) FOnTriggerModemStatus(this);
}
void TSioCustomComPort::TriggerOutbuffFree() {
  if (FOnTriggerOutbuffFree) FOnTriggerOutbuffFree(this);
}
void TSioCustomComPort::TriggerOutbuffUsed() {
  if (FOnTriggerOutbuffUsed) FOnTriggerOutbuffUsed(this);
}
void TSioCustomComPort::TriggerOutSent() {
  if (FOnTriggerOutSent) FOnTriggerOutSent(this);
}
void TSioCustomComPort::WaitChar(char c) {
  if (FOnWaitChar) FOnWaitChar(this, c);
}

// Handles only its close-pending timer, trigger notifications and close-pending messages. Each
// message's lParam high word names a dispatcher in the port list. It is checked against the port's
// current dispatcher and owner, so messages left from a freed or replaced dispatcher are dropped.
LRESULT TSioCustomComPort::ComWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The timer only posts the close-pending message again, so the check below runs in one place.
  if (msg == WM_TIMER && wParam == kClosePendingTimer) {
    // A close waits for a window handler left running: look again.
    KillTimer(hwnd, kClosePendingTimer);
    auto* cp = static_cast<TSioCustomComPort*>(GetWindowUserData(hwnd));
    if (cp != nullptr && cp->FDispatcher != nullptr)
      PostMessage(hwnd, SW_CLOSEPENDING, 0, static_cast<LPARAM>(cp->FDispatcher->Handle()) * 65536);
    return 0;
  }
  if (msg != SW_TRIGGERAVAIL && msg != SW_TRIGGERDATA && msg != SW_TRIGGERTIMER && msg != SW_TRIGGERSTATUS &&
      msg != SW_CLOSEPENDING)
    return DefWindowProc(hwnd, msg, wParam, lParam);
  // The high 16 bits of lParam, where the port put the dispatcher's handle times 65536.
  const int index = static_cast<int>((static_cast<std::uintptr_t>(lParam) >> 16) & 0xFFFF);
  auto* cp = static_cast<TSioCustomComPort*>(GetWindowUserData(hwnd));
  // Only the port's own dispatcher, found in the port list, counts; no other is looked into.
  // The list stays unlocked while the events run, so that they never hold up another port's
  // engines, which find their dispatcher there.
  TSioBaseDispatcher* d = PortListItem(index);
  if (d == nullptr || cp == nullptr || cp->FDispatcher != d || d->Owner() != cp) return 0;
  const auto handle = static_cast<std::uint16_t>(wParam);
  const auto low = static_cast<std::uint32_t>(static_cast<std::uintptr_t>(lParam) & 0xFFFF);
  // A handler may free its own port (the dispatcher then stays until its notification has
  // ended): nothing here touches the port after that.
  TEventFrame frame{cp->FEventFrames};
  cp->FEventFrames = &frame;
  // Pops the frame on every way out, unless the port was freed, because the frame's owner is then
  // gone.
  struct Leave {
    TSioCustomComPort* cp;
    TEventFrame& frame;
    ~Leave() {
      if (!frame.PortFreed) cp->FEventFrames = frame.Outer;
    }
  } leave{cp, frame};
  try {
    if (msg == SW_CLOSEPENDING) {
      // Threads still running or a dispatcher still in use: the check repeats every 10 ms through
      // the timer.
      if (d->RunningThreads() > 0 || d->StillInUse()) {
        // The dispatcher's threads are still ending, or a window handler left running may
        // take long: looked at again a little later, without spinning meanwhile.
        SetTimer(hwnd, kClosePendingTimer, 10);
      } else {
        cp->CompleteClose();
      }
      return 0;
    }
    // Trigger messages that arrive after the close began are ignored.
    if (cp->FPortState != psOpen) return 0;
    // The bytes announced that are still there: the program may have read some on this thread
    // before the notification reached it. From this look on they stay the event's.
    const std::uint32_t avail =
        msg == SW_TRIGGERAVAIL ? std::min(static_cast<std::uint32_t>(wParam), d->InBuffUsed()) : 0;
    if (msg == SW_TRIGGERAVAIL && avail == 0) return 0;
    const std::uint32_t data = msg == SW_TRIGGERAVAIL ? avail : low;
    // The general event comes first with the message's data, then the specific one. PortFreed is
    // checked between them, since a handler may free the port.
    cp->Trigger(msg, handle, data);
    if (frame.PortFreed) return 0;
    switch (msg) {
      case SW_TRIGGERAVAIL:
        cp->TriggerAvail(static_cast<std::uint16_t>(avail));
        break;
      case SW_TRIGGERDATA:
        cp->TriggerData(handle);
        break;
      case SW_TRIGGERTIMER:
        cp->TriggerTimer(handle);
        break;
      case SW_TRIGGERSTATUS:
        cp->TriggerStatus(handle);
        if (frame.PortFreed) return 0;
        switch (TSioBaseDispatcher::ClassifyStatusTrigger(handle)) {
          case stModem:
            cp->TriggerModemStatus();
            break;
          case stLine: {
            // The break is read first (reading it clears it), the error after it.
            bool lineBreak = cp->GetLineBreak();
            std::uint16_t error = cp->GetLineError();
            cp->TriggerLineError(error, lineBreak);
            break;
          }
          case stOutBuffFree:
            cp->TriggerOutbuffFree();
            break;
          case stOutBuffUsed:
            cp->TriggerOutbuffUsed();
            break;
          case stOutSent:
            cp->TriggerOutSent();
            break;
          default:
            break;
        }
        break;
      default:
        break;
    }
  } catch (...) {
    // Exceptions from handlers are reported only on the main thread; on any other thread they are
    // dropped.
    if (IsMainThread()) SioHandleCurrentException();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Waiting for text
// ---------------------------------------------------------------------------------------

bool TSioCustomComPort::CheckForString(std::uint8_t& index, char c, std::string_view s, bool ignoreCase) {
  // Advances the match state in index by one character. Example with "OK": from 0, 'O' gives 1;
  // then 'K' gives 2, equal to the size, so index goes back to 0 and the result is true. A
  // mismatch restarts at 1 if the character equals the first one, else at 0.
  ++index;
  if (index <= s.size() && SameChar(c, s[index - 1], ignoreCase)) {
    if (index == s.size()) {
      index = 0;
      return true;
    }
    return false;
  }
  index = !s.empty() && SameChar(c, s[0], ignoreCase) ? 1 : 0;
  return false;
}

// Marks the dispatcher event-busy ahead of a wait. Only the first prepare records the state before
// it, so the wait restores that state.
void TSioCustomComPort::PrepareWait() {
  if (!IsOpenPort()) return;
  bool previous = false;
  FDispatcher->SetEventBusy(previous, true);
  if (!FWaitPrepared) FWaitPreparedBusy = previous;
  FWaitPrepared = true;
}

// The busy mark is cleared only when this wait set it (it was not busy before) and the dispatcher
// and generation are still those the wait began with.
void TSioCustomComPort::EndWait(TSioBaseDispatcher* d, std::uint64_t generation, bool wasBusy) {
  // The port may have been closed (and its dispatcher freed) while the wait handled
  // messages: the mark is then gone with the dispatcher.
  if (generation == FGeneration && FDispatcher == d && d != nullptr && !wasBusy) {
    bool previous;
    d->SetEventBusy(previous, false);
  }
  FWaitPrepared = false;
  FWaitPreparedBusy = false;
}

template <class Match>
int TSioCustomComPort::WaitLoop(std::int32_t timeout, bool yield, Match&& match) {
  // Takes characters one at a time, each passed to WaitChar and then to match; a non-zero match
  // ends the wait. It also ends on a close (generation change or port not open), on time-out
  // (result 0), or when ProcessMessages reports the application ending (-1). It sleeps 1 ms only
  // when no character came, so a burst is drained quickly.
  TSioBaseDispatcher* d = ValidDispatcher();
  const std::uint64_t generation = FGeneration;
  bool wasBusy = false;
  d->SetEventBusy(wasBusy, true);
  // A wait prepared with PrepareWait takes the busy state from before that call, not the mark
  // PrepareWait itself set.
  if (FWaitPrepared) wasBusy = FWaitPreparedBusy;
  EventTimer timer;
  NewTimer(timer, timeout);
  int found = 0;
  bool expired = false;
  try {
    for (;;) {
      if (generation != FGeneration || FPortState != psOpen) break;  // closed meanwhile
      bool got = false;
      if (d->CharReady()) {
        std::uint8_t c = 0;
        if (d->GetChar(c) == 0) {
          got = true;
          WaitChar(static_cast<char>(c));
          found = match(static_cast<char>(c));
        }
      }
      if (found != 0) break;
      expired = TimerExpired(timer);
      if (expired) break;
      if (yield) {
        if (!ProcessMessages()) {
          found = -1;  // the application is ending
          break;
        }
      }
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (...) {
    EndWait(d, generation, wasBusy);
    throw;
  }
  EndWait(d, generation, wasBusy);
  return found;
}

bool TSioCustomComPort::WaitForString(std::string_view s, std::int32_t timeout, bool yield, bool ignoreCase) {
  // An empty string, or a shutting port, counts as found at once. Example for "ab" over "aab": 'a'
  // gives 1, the second 'a' fails against 'b' but equals the first character and stays 1, then 'b'
  // completes the match.
  if (s.empty() || Shutting()) return true;
  std::size_t pos = 0;
  int r = WaitLoop(timeout, yield, [&](char c) -> int {
    if (SameChar(c, s[pos], ignoreCase)) {
      if (++pos == s.size()) return 1;
    } else {
      pos = SameChar(c, s[0], ignoreCase) ? 1 : 0;
    }
    return 0;
  });
  // Found, or the application ends; a time-out or a close during the wait is no success.
  return r != 0;
}

// Splits on sepChar into at most 127 parts. Empty parts between separators keep their number but
// never match, and a trailing separator adds no part. Example: "OK|ERROR" with '|', and "ERROR"
// received, returns 2. Time-out, a close and an ending application return 0.
int TSioCustomComPort::WaitForMultiString(std::string_view s, std::int32_t timeout, bool yield,
                                          bool ignoreCase, char sepChar) {
  if (Shutting()) return 0;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < s.size() && parts.size() < kMaxWaitParts) {
    std::size_t end = s.find(sepChar, start);
    if (end == std::string_view::npos) end = s.size();
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return 0;
  std::vector<std::size_t> pos(parts.size(), 0);
  int r = WaitLoop(timeout, yield, [&](char c) -> int {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      std::string_view part = parts[i];
      if (part.empty()) continue;
      if (SameChar(c, part[pos[i]], ignoreCase)) {
        // Parts are tried in order, so when two complete on the same character the lower number
        // wins, and the later parts are not advanced for it.
        if (++pos[i] == part.size()) return static_cast<int>(i) + 1;
      } else {
        pos[i] = SameChar(c, part[0], ignoreCase) ? 1 : 0;
      }
    }
    return 0;
  });
  return r > 0 ? r : 0;
}
