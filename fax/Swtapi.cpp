// The telephony device: session, line, calls, redialing, the service's events and the
// hand-over of the call's port. Voice and wave handling is in Swtapiwav.cpp.
#include "fax/Swtapi.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/Registry.h"
#include "platform/Threads.h"
#include "serial/SioStrRes.h"
#include "serial/Sioexcept.h"

namespace {

// Drives one telephony line: it starts a session with the telephony service, resolves the selected
// line by name, opens it to dial or to wait for calls, and opens the port on a connected data
// call's handle. Service events reach LineCallback, which routes them to the DoLine handlers that
// track call state, accept offered calls and hang up on idle, busy or disconnect. Waits pump
// messages until a handler sets a flag, so events may free the device mid-step; each step watches
// FLife and returns false once it is gone. HangupCall ends a call, then arms the redial timer or
// reports the outcome.
constexpr const char* kSessionKey = "\\SOFTWARE\\Nordhaven\\SIO\\TAPI";
constexpr const char* kHelperClass = "swTapiHelper";
// Posted to every helper window when the service reports a new line; HelperWindowProc turns it
// into DoLineCreate with the new line's id in wParam.
constexpr UINT kLineCreatedMsg = 1062;
constexpr UINT kQueryEndSession = 17;
// Id of the redial timer on the helper window; CreateDialTimer sets it to tick once a second and
// HelperWindowProc routes its ticks to TapiDialTimer.
constexpr UINT kRedialTimer = 1;
// The port of the call was closed or freed by someone else: the call ends.
constexpr UINT kPortLostMsg = WM_USER + 0x140;
constexpr DWORD kReplyLimitMs = 120000;  // a service that never answers does not hang the program

// One lock guards both the selection hook and the cursor hook; callers copy a hook under the lock
// and call the copy after releasing it, so a hook may itself replace a hook without deadlocking.
std::mutex& HookLock() {
  static std::mutex m;
  return m;
}
TDeviceSelectionHook& SelectionHook() {
  static TDeviceSelectionHook h;
  return h;
}
std::function<void(bool)>& CursorHook() {
  static std::function<void(bool)> h;
  return h;
}

// Does nothing while no cursor hook is set.
void BusyCursor(bool on) {
  std::function<void(bool)> h;
  {
    std::lock_guard<std::mutex> g(HookLock());
    h = CursorHook();
  }
  if (h) h(on);
}

// The helper windows of all devices, for the broadcast of a new line device.
std::vector<HWND>& HelperWindows() {
  // Filled by the constructor and pruned by the destructor before the window is destroyed, so
  // LineCallback's broadcast only posts to windows of live devices.
  static std::vector<HWND> w;
  return w;
}

// Value name of this process's session entry: a dollar sign and the process id as eight uppercase
// hex digits, e.g. pid 4660 gives "$00001234"; the 16-byte buffer holds those nine characters and
// the terminator.
std::string SessionValueName() {
  char name[16];
  std::snprintf(name, sizeof name, "$%08X", static_cast<unsigned>(::getpid()));
  return name;
}

// Short invocation name with its last extension cut, e.g. "fax.bin" gives "fax"; a leading dot is
// kept, since ".x" has its dot at 0. Empty when the name is unavailable. Passed as the application
// name to tuLineInitialize.
std::string ProgramName() {
  std::string n = program_invocation_short_name != nullptr ? program_invocation_short_name : "";
  const std::size_t dot = n.rfind('.');
  if (dot != std::string::npos && dot > 0) n.erase(dot);
  return n;
}

// 1-based position of the lowest set bit, 33 for 0.
int LowBit(std::uint32_t v) {
  // Shifts right until bit 0 is set, counting shifts from 1: 8 (binary 1000) gives 4, 1 gives 1.
  // TapiStatusMsg uses the result as an offset from a string-table base.
  if (v == 0) return 33;
  int b = 1;
  while ((v & 1u) == 0) {
    v >>= 1;
    ++b;
  }
  return b;
}

// Only the first occurrence is replaced; text without it comes back unchanged.
std::string ReplaceFirst(std::string text, std::string_view what, const std::string& with) {
  const std::size_t p = text.find(what);
  if (p != std::string::npos) text.replace(p, what.size(), with);
  return text;
}

// Event callback for EnumTapiLineNames, whose short session only reads capabilities and ignores
// any events.
void NoCallback(DWORD_PTR, std::uint32_t, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// Components of the owner, depth first.
template <class T>
T* FindFree(TSioComponentOwner* owner) {
  // For each child the child itself is tested before its own children, and the next sibling only
  // after that subtree; only components of type T not yet bound to a device qualify. A null owner
  // gives null.
  if (owner == nullptr) return nullptr;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    TSioComponentOwner* c = owner->Components(i);
    if (auto* t = dynamic_cast<T*>(c); t != nullptr && t->GetTapiDevice() == nullptr) return t;
    if (T* t = FindFree<T>(c)) return t;
  }
  return nullptr;
}

// Declared noreturn so bool methods such as DialPrim can end on a raise without a return
// statement.
[[noreturn]] void Raise(int code) { RaiseSioException(code); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Hooks and the line list of the selection dialog
// ---------------------------------------------------------------------------------------

void SetDeviceSelectionHook(TDeviceSelectionHook hook) {
  // An empty hook makes RunDeviceSelection return a value-initialized result.
  std::lock_guard<std::mutex> g(HookLock());
  SelectionHook() = std::move(hook);
}

// Without a hook the request is not shown and a value-initialized result comes back; callers test
// its Ok field and treat a false one as a cancelled choice.
TDeviceSelectionResult RunDeviceSelection(const TDeviceSelectionRequest& request) {
  TDeviceSelectionHook h;
  {
    std::lock_guard<std::mutex> g(HookLock());
    h = SelectionHook();
  }
  if (!h) return {};
  return h(request);
}

void SetTapiBusyCursorHook(std::function<void(bool)> hook) {
  // Installed hook receives true before ConfigAndOpen's line opening and false after it, also when
  // that opening throws.
  std::lock_guard<std::mutex> g(HookLock());
  CursorHook() = std::move(hook);
}

// Runs its own short session, independent of any device: lines whose version negotiation or
// capabilities fail are left out, an empty name becomes "<noname>", and the session is shut down
// before returning. A failed start yields an empty list. Since lines are skipped, a name's
// position need not equal its line id.
TStringList EnumTapiLineNames() {
  TStringList names;
  HLINEAPP app = 0;
  std::uint32_t count = 0;
  if (tuLineInitialize(&app, nullptr, NoCallback, "", &count) != 0) return names;
  for (std::uint32_t id = 0; id < count; ++id) {
    std::uint32_t version = 0;
    LINEEXTENSIONID ext{};
    if (tuLineNegotiateApiVersion(app, id, kTelephonyApiVersion, kTelephonyApiVersion, &version, &ext) != 0)
      continue;
    TTapiRecord<LINEDEVCAPS> caps;
    if (tuLineGetDevCapsDyn(app, id, version, 0, caps) != 0 || !caps) continue;
    std::string name = TapiRecordString(caps.get(), caps->dwLineNameSize, caps->dwLineNameOffset);
    names.Add(name.empty() ? "<noname>" : name);
  }
  tuLineShutdown(app);
  return names;
}

// ---------------------------------------------------------------------------------------
// Creation and destruction
// ---------------------------------------------------------------------------------------

TSioCustomTapiDevice::TSioCustomTapiDevice(TSioComponentOwner* owner) : TSioComponentOwner(owner) {
  // Adopts the first port, status display and log among the owner's components that no other
  // device holds. The window class is registered once per process; HelperWindowProc finds this
  // device again through the helper window's user data.
  TSioComponentOwner* o = Owner();
  if (TSioCustomComPort* port = SearchComPort(o)) SetComPort(port);
  if (auto* display = FindFree<TSioAbstractTapiStatus>(o)) SetStatusDisplay(display);
  if (auto* log = FindFree<TSioTapiLog>(o)) SetTapiLog(log);
  static std::once_flag classOnce;
  std::call_once(classOnce, [] { RegisterClass(kHelperClass, &TSioCustomTapiDevice::HelperWindowProc); });
  FHelperWindow = CreateWindow(kHelperClass, this);
  HelperWindows().push_back(FHelperWindow);
  // The session is started and the lines listed only at run time, not while designing; a failure
  // is handled and swallowed, and each later use calls StartTapi again.
  if ((ComponentState & csDesigning) == 0) {
    try {
      StartTapi();
      EnumLineDevices();
    } catch (const std::exception& e) {
      // Without the telephony service the device stays usable; the next use tries again.
      SioHandleException(e);
    }
  }
}

TSioCustomTapiDevice::~TSioCustomTapiDevice() {
  // The marks are cleared so HangupCall, StartTapi and StopTapi do not return early as if their
  // step were already running. Order: stop playback, hang up ending any redial, stop the session,
  // with exceptions swallowed; then unbind the port, kill the timer, free buffers, remove the
  // temporary file and unlink display and log. The window leaves the broadcast list before it is
  // destroyed.
  FDestroying = true;
  // Freed inside one of its own waits or events: the steps under way there never go on, so
  // their marks are dropped and the call is hung up here, to its end.
  FHangingUp = FWaitingReply = FWaitingCallState = FStarting = FStopped = false;
  try {
    if (FWaveState == wsPlaying) StopWaveFile();
    HangupCall(true);
    StopTapi();
  } catch (...) {
    SioHandleCurrentException();
  }
  UnbindPort();
  FreeDialTimer();
  FreePlayBuffers();
  FreeRecordBuffers();
  if (FRecordFile >= 0) ::close(FRecordFile);
  if (!FTempFileName.empty()) ::unlink(FTempFileName.c_str());
  if (FStatusDisplay != nullptr) FStatusDisplay->ForgetDevice();
  if (FTapiLog != nullptr) FTapiLog->ForgetDevice();
  auto& w = HelperWindows();
  w.erase(std::remove(w.begin(), w.end(), FHelperWindow), w.end());
  DestroyWindow(FHelperWindow);
}

// Copies settings and state but no session, line or call handle; the line list is cleared, not
// copied. The port is rebound only when it differs, so its callback is not registered twice. Call
// info is deep copied, so each device owns its own record.
void TSioCustomTapiDevice::Assign(const TSioCustomTapiDevice& source) {
  FTapiDevices.Clear();
  FOperatingMode = source.FOperatingMode;
  FSelectedDevice = source.FSelectedDevice;
  FNumDevices = source.FNumDevices;
  FOpen = source.FOpen;
  FMaxAttempts = source.FMaxAttempts;
  FAnswerOnRing = source.FAnswerOnRing;
  FAttempt = source.FAttempt;
  FRetryWait = source.FRetryWait;
  FShowTapiDevices = source.FShowTapiDevices;
  if (source.FComPort != FComPort) {
    UnbindPort();
    FComPort = source.FComPort;
    BindPort(FComPort);
  }
  FStatusDisplay = source.FStatusDisplay;
  FTapiLog = source.FTapiLog;
  FCallInfo = source.CopyCallInfo();
}

// On removal, any pointer to the removed component is cleared. On insertion, a port, display or
// log is adopted only if this device has none of that kind yet and the newcomer is unbound.
void TSioCustomTapiDevice::Notification(TSioComponentOwner* component, TSioOperation operation) {
  if (operation == opRemove) {
    if (component == FComPort) {
      // The port goes: its notices went with it, and a call on it ends.
      FComPort = nullptr;
      if (FCallPortOpen) PortLost();
    }
    if (component == FStatusDisplay) FStatusDisplay = nullptr;
    if (component == FTapiLog) FTapiLog = nullptr;
    return;
  }
  if (auto* port = dynamic_cast<TSioCustomComPort*>(component); port != nullptr && FComPort == nullptr)
    SetComPort(port);
  if (auto* display = dynamic_cast<TSioAbstractTapiStatus*>(component);
      display != nullptr && FStatusDisplay == nullptr && display->GetTapiDevice() == nullptr)
    SetStatusDisplay(display);
  if (auto* log = dynamic_cast<TSioTapiLog*>(component);
      log != nullptr && FTapiLog == nullptr && log->GetTapiDevice() == nullptr)
    SetTapiLog(log);
}

// ---------------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------------

void TSioCustomTapiDevice::SetSelectedDevice(const std::string& name) {
  // Starts no session; the voice check runs only while voice is enabled.
  FSelectedDevice = name;
  if (FEnableVoice) CheckVoiceCapable();
}

// Rebinding happens only on a change, but the mode check runs every time: a port in tmAuto is
// switched to tmOn, closed and kept from opening by itself, so that only OpenTapiPort opens it, on
// the call's handle.
void TSioCustomTapiDevice::SetComPort(TSioCustomComPort* port) {
  if (port != FComPort) {
    UnbindPort();
    FComPort = port;
    BindPort(port);
  }
  if (port != nullptr && port->GetTapiMode() == tmAuto) {
    // The port runs on the call's handle from now on.
    port->SetTapiMode(tmOn);
    port->SetAutoOpen(false);
    port->SetOpen(false);
  }
}

// FreeNotification lets the port's removal reach Notification; the callback lets its closes reach
// PortEvent. Null is ignored.
void TSioCustomTapiDevice::BindPort(TSioCustomComPort* port) {
  if (port == nullptr) return;
  FreeNotification(port);
  port->RegisterUserCallback(TPortCallback::Of<&TSioCustomTapiDevice::PortEvent>(this));
}

// Undoes BindPort for the current FComPort, so it must run before FComPort changes.
void TSioCustomTapiDevice::UnbindPort() {
  if (FComPort == nullptr) return;
  FComPort->DeregisterUserCallback(TPortCallback::Of<&TSioCustomTapiDevice::PortEvent>(this));
  RemoveFreeNotification(FComPort);
}

// Only a close of the bound port counts, and only while the call's port is open and the close was
// not made by this device itself, which sets FOwnPortChange around its own SetOpen calls.
void TSioCustomTapiDevice::PortEvent(TSioCustomComPort* port, bool opening) {
  if (opening || port != FComPort || FOwnPortChange || !FCallPortOpen) return;
  PortLost();
}

void TSioCustomTapiDevice::PortLost() {
  // Told inside the port's close (or its removal): the call is hung up once that is over.
  PostMessage(FHelperWindow, kPortLostMsg, FCallPortNumber, 0);
}

// The previous display is told to forget this device; the new one is linked back only if it does
// not already point here.
void TSioCustomTapiDevice::SetStatusDisplay(TSioAbstractTapiStatus* display) {
  if (display == FStatusDisplay) return;
  if (FStatusDisplay != nullptr) FStatusDisplay->ForgetDevice();
  FStatusDisplay = display;
  if (display != nullptr && display->GetTapiDevice() != this) display->SetTapiDevice(this);
}

// Same linking as SetStatusDisplay, for the log component.
void TSioCustomTapiDevice::SetTapiLog(TSioTapiLog* log) {
  if (log == FTapiLog) return;
  if (FTapiLog != nullptr) FTapiLog->ForgetDevice();
  FTapiLog = log;
  if (log != nullptr && log->GetTapiDevice() != this) log->SetTapiDevice(this);
}

// The voice check needs a line name, so an empty selection skips it.
void TSioCustomTapiDevice::SetEnableVoice(bool enable) {
  FEnableVoice = enable;
  if (enable && !FSelectedDevice.empty()) CheckVoiceCapable();
}

// 0 unless the call is connected and its call info could be read.
std::uint32_t TSioCustomTapiDevice::GetBPSRate() const {
  if (!FConnected || !FCallInfo) return 0;
  return FCallInfo->dwRate;
}

// Prefers the live state from the service and falls back to the last state seen in an event. A
// state is a single bit whose position is the enum value: 4 (1 shl 2) gives value 2. Several bits,
// or none, give tsUnknown.
TTapiState TSioCustomTapiDevice::GetTapiState() const {
  if (FCall == 0) return tsIdle;
  std::uint32_t state = FLastCallState;
  TTapiRecord<LINECALLSTATUS> status;
  if (tuLineGetCallStatusDyn(FCall, status) == 0 && status) state = status->dwCallState;
  for (int i = 0; i < 15; ++i)
    if (state == (1u << i)) return static_cast<TTapiState>(i);
  return tsUnknown;
}

// When the address flag is set the number string is returned whatever other flags say; otherwise
// the flags are tested in the order blocked, out of area, unknown, unavailable, and with none set
// the string is read anyway.
std::string TSioCustomTapiDevice::GetCallerID() const {
  if (!FCallInfo) return {};
  const std::uint32_t f = FCallInfo->dwCallerIDFlags;
  if ((f & LINECALLPARTYID_ADDRESS) == 0) {
    if (f & LINECALLPARTYID_BLOCKED) return SioLoadStr(sidCallerIDBlocked);
    if (f & LINECALLPARTYID_OUTOFAREA) return SioLoadStr(sidOutOfAreaCall);
    if (f & LINECALLPARTYID_UNKNOWN) return "Unknown";
    if (f & LINECALLPARTYID_UNAVAIL) return "Unavailable";
  }
  return TapiRecordString(FCallInfo.get(), FCallInfo->dwCallerIDSize, FCallInfo->dwCallerIDOffset);
}

// Unlike GetCallerID, the flags win even when a name is present: a blocked call reads as blocked.
std::string TSioCustomTapiDevice::GetCallerIDName() const {
  if (!FCallInfo) return {};
  const std::uint32_t f = FCallInfo->dwCallerIDFlags;
  if (f & LINECALLPARTYID_BLOCKED) return SioLoadStr(sidCallerIDBlocked);
  if (f & LINECALLPARTYID_OUTOFAREA) return SioLoadStr(sidOutOfAreaCall);
  if (f & LINECALLPARTYID_UNKNOWN) return "Unknown";
  if (f & LINECALLPARTYID_UNAVAIL) return "Unavailable";
  return TapiRecordString(FCallInfo.get(), FCallInfo->dwCallerIDNameSize, FCallInfo->dwCallerIDNameOffset);
}

// Uses the open line if there is one; otherwise it opens the selected line without privilege only
// for this query and closes it afterwards. The port name is cut to 10 characters and the part
// after the first three is read as decimal, e.g. "XYZ7" gives 7. Any non-digit, an unread name or
// a failed query gives 0; session and selection failures raise.
std::uint16_t TSioCustomTapiDevice::GetComNumber() {
  StartTapi();
  const std::int32_t id = GetSelectedLine();
  // A look at the line's name, without a word to its modem.
  HLINE line = FLine;
  bool opened = false;
  if (line == 0) {
    std::uint32_t version = 0;
    LINEEXTENSIONID ext{};
    if (tuLineNegotiateApiVersion(FLineApp, static_cast<std::uint32_t>(id), kTelephonyApiVersion,
                                  kTelephonyApiVersion, &version, &ext) != 0 ||
        tuLineOpen(FLineApp, static_cast<std::uint32_t>(id), &line, version, 0, 0, LINECALLPRIVILEGE_NONE,
                   LINEMEDIAMODE_DATAMODEM, nullptr) != 0)
      return 0;
    opened = true;
  }
  // The reply buffer serves as a VARSTRING; zeroing it and setting its total size tells the
  // service how much room it has.
  FReplyBuffer.fill(0);
  auto* vs = reinterpret_cast<VARSTRING*>(FReplyBuffer.data());
  vs->dwTotalSize = sizeof FReplyBuffer;
  std::uint16_t number = 0;
  if (tuLineGetID(line, 0, 0, LINECALLSELECT_LINE, vs, "comm/datamodem/portname") == 0) {
    std::string name = TapiRecordString(vs, vs->dwStringSize, vs->dwStringOffset).substr(0, 10);
    if (name.size() > 3) {
      unsigned v = 0;
      bool ok = true;
      for (char c : name.substr(3)) {
        if (c < '0' || c > '9' || v > 6553) {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      if (ok && v <= 0xFFFF) number = static_cast<std::uint16_t>(v);
    }
  }
  if (opened) tuLineClose(line);
  return number;
}

// ---------------------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------------------

namespace {
// Clears a device's mark of a step under way when the step ends, unless the device is gone.
struct TStepMark {
  // Refers into the device, so it may only be written while the watch reports the device alive.
  bool& mark;
  TSioLife::TWatch alive;
  // Runs when the step's scope ends, including by an exception, so a raise leaves the mark
  // cleared.
  ~TStepMark() {
    if (alive) mark = false;
  }
};
}  // namespace

// Returns true at once when a session exists or a start is already under way further up the stack.
// Every value under the session key is deleted before the start, and this process's entry is
// written after it. Up to three attempts: a first ecTapiReinit waits and retries, a second raises,
// the listed codes raise at once, and other codes retry until the third attempt. False only when
// the device is freed while waiting.
bool TSioCustomTapiDevice::StartTapi() {
  if (FLineApp != 0 || FStarting) return true;
  FStarting = true;
  const TStepMark reset{FStarting, FLife.Watch()};
  {
    // The entries of sessions gone are removed in one write of the settings file.
    TRegistryBatch batch;
    TRegistry reg;
    if (reg.OpenKey(kSessionKey, true)) {
      TStringList names;
      reg.GetValueNames(names);
      for (int i = 0; i < names.Count(); ++i) reg.DeleteValue(names[i]);
    }
    batch.Commit();
  }
  const std::string app = ProgramName();
  bool reinitWaited = false;
  for (int attempt = 1;; ++attempt) {
    HLINEAPP handle = 0;
    std::uint32_t count = 0;
    LONG r = tuLineInitialize(&handle, nullptr, &TSioCustomTapiDevice::LineCallback, app.c_str(), &count);
    if (r == 0) {
      FLineApp = handle;
      FNumDevices = count;
      break;
    }
    const int code = TapiResultToCode(r);
    if (code == ecTapiReinit && !reinitWaited) {
      reinitWaited = true;
      // The predicate only turns true when the device is freed, so this is a full 5000 ms wait
      // during which events still run.
      SioPumpUntil([&] { return !reset.alive; }, 5000);
      if (!reset.alive) return false;
      continue;
    }
    if (code == ecTapiReinit || code == ecTapiLineMapperFailed || code == ecTapiNoDevice ||
        code == ecTapiNoDriver || code == ecTapiNoMem || code == ecTapiNotOwner ||
        code == ecTapiOperationFailed || attempt >= 3)
      Raise(code);
  }
  TRegistry reg;
  // The entry holds the session handle in decimal.
  if (reg.OpenKey(kSessionKey, true)) reg.WriteString(SessionValueName(), std::to_string(FLineApp));
  // Any earlier line or call belonged to an older session.
  FLine = 0;
  FCall = 0;
  return true;
}

// The mark blocks reentry from events pumped during the hang-up. False when the hang-up is cut
// short by the device being freed. The shutdown result is checked only after handles and the
// session entry are cleared, so a failed shutdown still leaves the device without a session;
// errors from the settings store are ignored.
bool TSioCustomTapiDevice::StopTapi() {
  if (FStopped || FLineApp == 0) return true;
  FStopped = true;
  const TStepMark reset{FStopped, FLife.Watch()};
  if (!HangupCall(true)) return false;
  const LONG r = tuLineShutdown(FLineApp);
  FLineApp = 0;
  FLine = 0;
  FCall = 0;
  try {
    TRegistry reg;
    if (reg.OpenKey(kSessionKey, false)) reg.DeleteValue(SessionValueName());
  } catch (const std::exception&) {
  }
  CheckTapi(r);
  return true;
}

// May raise from StartTapi. Lines whose negotiation or capabilities fail are left out, so list
// positions need not match line ids.
void TSioCustomTapiDevice::EnumLineDevices() {
  StartTapi();
  FTapiDevices.Clear();
  for (std::uint32_t id = 0; id < FNumDevices; ++id) {
    std::uint32_t version = 0;
    LINEEXTENSIONID ext{};
    if (tuLineNegotiateApiVersion(FLineApp, id, kTelephonyApiVersion, kTelephonyApiVersion, &version, &ext) !=
        0)
      continue;
    TTapiRecord<LINEDEVCAPS> caps;
    if (tuLineGetDevCapsDyn(FLineApp, id, version, 0, caps) != 0 || !caps) continue;
    FTapiDevices.Add(TapiRecordString(caps.get(), caps->dwLineNameSize, caps->dwLineNameOffset));
  }
}

std::int32_t TSioCustomTapiDevice::DeviceIDFromName(const std::string& name) {
  StartTapi();
  if (name.empty()) return -1;
  for (std::uint32_t id = 0; id < FNumDevices; ++id) {
    std::uint32_t version = 0;
    LINEEXTENSIONID ext{};
    if (tuLineNegotiateApiVersion(FLineApp, id, kTelephonyApiVersion, kTelephonyApiVersion, &version, &ext) !=
        0)
      continue;
    // A line whose capabilities cannot be read is skipped, as the enumeration does.
    TTapiRecord<LINEDEVCAPS> caps;
    if (tuLineGetDevCapsDyn(FLineApp, id, version, 0, caps) != 0 || !caps) continue;
    if (TapiRecordString(caps.get(), caps->dwLineNameSize, caps->dwLineNameOffset) == name) {
      FApiVersion = version;
      return static_cast<std::int32_t>(id);
    }
  }
  return -1;
}

std::int32_t TSioCustomTapiDevice::GetSelectedLine() {
  std::int32_t id = DeviceIDFromName(FSelectedDevice);
  if (id >= 0) return id;
  if (FNumDevices == 1 && FSelectedDevice.empty()) {
    std::uint32_t version = 0;
    LINEEXTENSIONID ext{};
    if (tuLineNegotiateApiVersion(FLineApp, 0, kTelephonyApiVersion, kTelephonyApiVersion, &version, &ext) ==
        0) {
      FApiVersion = version;
      TTapiRecord<LINEDEVCAPS> caps;
      if (tuLineGetDevCapsDyn(FLineApp, 0, version, 0, caps) == 0 && caps)
        FSelectedDevice = TapiRecordString(caps.get(), caps->dwLineNameSize, caps->dwLineNameOffset);
      return 0;
    }
  }
  if (!FShowTapiDevices && !FShowPorts) Raise(ecTapiNoSelect);
  TDeviceSelectionRequest request;
  request.ShowLines = true;
  request.ShowPorts = false;
  request.Mode = tmAuto;
  request.LineName = FSelectedDevice;
  TDeviceSelectionResult result = RunDeviceSelection(request);
  if (!result.Ok) Raise(ecTapiNoSelect);
  FSelectedDevice = result.Name;
  id = DeviceIDFromName(FSelectedDevice);
  if (id < 0) Raise(ecTapiNoSelect);
  return id;
}

// ---------------------------------------------------------------------------------------
// Line
// ---------------------------------------------------------------------------------------

bool TSioCustomTapiDevice::SetOpen(bool open) {
  // The selected line is resolved on every open, even when already open, and that may show the
  // dialog, hence the watch.
  const TSioLife::TWatch alive = FLife.Watch();
  if (!StartTapi()) return false;
  if (open) {
    FDeviceID = GetSelectedLine();  // may ask the user
    if (!alive) return false;
  }
  if (open == FOpen) return true;
  // With a call, or a hang-up under way, closing goes through HangupCall without ending a redial.
  if (!open) {
    if (FCall == 0 && !FHangingUp) {
      // A line without a call closes without a word: no call has ended.
      if (FLine != 0) tuLineClose(FLine);
      FLine = 0;
      FOpen = false;
      FLineInUse = false;
      FConnected = false;
      return true;
    }
    return HangupCall(false);
  }
  // Fallback when no version was negotiated for the line.
  if (FApiVersion == 0) FApiVersion = kTelephonyApiVersion;
  // Dialling needs no privilege; owner privilege in answer mode lets offered calls reach this
  // device. This device is the callback instance, which LineCallback uses to route events.
  const std::uint32_t privilege =
      FOperatingMode == kModeDial ? LINECALLPRIVILEGE_NONE : LINECALLPRIVILEGE_OWNER;
  const std::uint32_t media = FEnableVoice ? LINEMEDIAMODE_AUTOMATEDVOICE : LINEMEDIAMODE_DATAMODEM;
  HLINE line = 0;
  CheckTapi(tuLineOpen(FLineApp, static_cast<std::uint32_t>(FDeviceID), &line, FApiVersion, 0,
                       reinterpret_cast<DWORD_PTR>(this), privilege, media, nullptr));
  FLine = line;
  FLineInUse = true;
  FOpenedOnce = true;
  // Without status messages the line would not report rings and state changes, so a failure here
  // closes the line and raises.
  const LONG r = tuLineSetStatusMessages(FLine, LINEDEVSTATE_ALL, LINEADDRESSSTATE_ALL);
  if (r != 0) {
    tuLineClose(FLine);
    FLine = 0;
    FLineInUse = false;
    CheckTapi(r);
  }
  FOpen = true;
  // Redial attempts reopen the line with FAttempt above 1 and so do not log a second call start.
  if (FAttempt == 1 || FOperatingMode == kModeAnswer) return TapiLogging(ltapiCallStart);
  return true;
}

// Raises unless a port is set to run on the call's handle and no call is present; a port in tmAuto
// is switched to tmOn on the way.
void TSioCustomTapiDevice::AssureTapiReady() {
  if (FComPort == nullptr) Raise(ecPortNotAssigned);
  if (FComPort->GetTapiMode() == tmAuto) FComPort->SetTapiMode(tmOn);
  if (FComPort->GetTapiMode() != tmOn) Raise(ecTapiNotSet);
  if (GetTapiState() != tsIdle) Raise(ecTapiBusy);
}

void TSioCustomTapiDevice::Dial(const std::string& number) {
  AssureTapiReady();
  // A line that is open already (waiting for calls, say) is not dialled over.
  if (FLineInUse) Raise(ecTapiBusy);
  // Starts a fresh series: attempt 1, redialing on.
  FAttempt = 1;
  FRedialing = true;
  FNumber = number;
  FQuiet = false;
  if (FStatusDisplay != nullptr) FStatusDisplay->SetAnswering(false);
  DialPrim(LINEBEARERMODE_VOICE);
}

// Serves the first dial, every redial from TapiDialTimer, and ConfigAndOpen with a passthrough
// bearer. FLineInUse is checked again after the opening and after the dial log because their
// handlers may cancel and hang up. A positive result is a request id: FCall is set before waiting,
// so the call's events are not mistaken for a foreign call. A request refused at once or by its
// reply stops the redial, hangs up, then fires OnTapiFail or raises.
bool TSioCustomTapiDevice::DialPrim(std::uint32_t bearer) {
  if (FLineInUse) Raise(ecTapiBusy);
  const TSioLife::TWatch alive = FLife.Watch();
  if (!StartTapi()) return false;
  FCancelled = false;
  FOperatingMode = kModeDial;
  if (!SetOpen(true)) return false;
  // Cancelled in an event of the line's opening: there is nothing to dial on any more.
  if (!FLineInUse) return true;
  LINECALLPARAMS params{};
  params.dwTotalSize = sizeof params;
  params.dwBearerMode = bearer;
  params.dwMediaMode = FEnableVoice ? LINEMEDIAMODE_AUTOMATEDVOICE : LINEMEDIAMODE_DATAMODEM;
  params.dwCallParamFlags = LINECALLPARAMFLAGS_IDLE;
  params.dwAddressMode = LINEADDRESSMODE_ADDRESSID;
  params.dwAddressID = 0;
  if (!TapiLogging(ltapiDial)) return false;
  if (!FLineInUse) return true;
  FLastCallState = 0;
  FConnected = false;
  HCALL call = 0;
  LONG r = tuLineMakeCall(FLine, &call, FNumber.c_str(), 0, &params);
  int result;
  if (r > 0) {
    FCall = call;
    result = WaitForReply(r);
    if (!alive) return false;
  } else {
    result = TapiResultToCode(r);
  }
  if (result >= 0) return true;
  // The service has no such call after a failed request.
  FCall = 0;
  if (!TapiLogging(ltapiDialFail)) return false;
  FRedialing = false;
  if (!HangupCall(true)) return false;
  if (FOnTapiFail) return FireFail();
  Raise(ecTapiCallUnavail);
}

// Closes and then opens the line in answer mode (owner privilege) under a busy cursor, closes it
// again, and finally dials FNumber with a passthrough bearer; DialPrim switches the mode to dial.
// Quiet mode mutes status updates and keeps HangupCall from reporting a finished call. FAttempt is
// not reset here.
void TSioCustomTapiDevice::ConfigAndOpen() {
  AssureTapiReady();
  const TSioLife::TWatch alive = FLife.Watch();
  if (!StartTapi()) return;
  FOperatingMode = kModeAnswer;
  FQuiet = true;
  // An outgoing call, as a dialled one: its window reads "Dialing:".
  if (FStatusDisplay != nullptr) FStatusDisplay->SetAnswering(false);
  if (!SetOpen(false)) return;
  BusyCursor(true);
  bool opened;
  try {
    opened = SetOpen(true);
  } catch (...) {
    BusyCursor(false);
    throw;
  }
  BusyCursor(false);
  if (!opened || !SetOpen(false)) return;
  DialPrim(LINEBEARERMODE_PASSTHROUGH);
}

// Reopens the line in answer mode so offered calls arrive through DoLineCallState; the display
// switches to answering only once the line is open.
void TSioCustomTapiDevice::AutoAnswer() {
  AssureTapiReady();
  if (!StartTapi()) return;
  FCancelled = false;
  FOperatingMode = kModeAnswer;
  FQuiet = false;
  if (!SetOpen(false) || !SetOpen(true)) return;
  if (FStatusDisplay != nullptr) FStatusDisplay->SetAnswering(true);
}

// FCancelled is set before the log handler runs, so it sees the cancel; the hang-up ends any
// redial.
void TSioCustomTapiDevice::CancelCall() {
  if (FWaveState == wsPlaying) StopWaveFile();
  FCancelled = true;
  if (!TapiLogging(ltapiCancel)) return;
  HangupCall(true);
}

// A nested wait returns 1 at once, and a request that is not positive (an immediate result) is
// returned unchanged. Pumps until the matching reply, the line's closing, the device's freeing or
// 120 s. Gives the reply's code; 1 when the device is gone or the line closed first; on a timeout
// with the line still in use, the preset ecTapiOperationFailed. The mark is left alone once the
// device is gone.
int TSioCustomTapiDevice::WaitForReply(LONG request) {
  if (FWaitingReply) return 1;
  if (request <= 0) return request;
  const TSioLife::TWatch alive = FLife.Watch();
  FWaitingReply = true;
  FRequestWaited = request;
  FRequestResult = ecTapiOperationFailed;
  FReplyReceived = false;
  SioPumpUntil([&] { return !alive || FReplyReceived || !FLineInUse; }, kReplyLimitMs);
  if (!alive) return 1;  // the caller finds the device gone
  FWaitingReply = false;
  if (FReplyReceived) return FRequestResult;
  return FLineInUse ? FRequestResult : 1;
}

// State 0 waits for any change. Result 0 when reached, 1 when nested, when the device is freed or
// when the line closes, 2 after 30 s.
int TSioCustomTapiDevice::WaitForCallState(std::uint32_t state) {
  if (FWaitingCallState) return 1;
  const TSioLife::TWatch alive = FLife.Watch();
  FWaitingCallState = true;
  FCallStateChanged = false;
  int result = 2;
  SioPumpUntil(
      [&] {
        if (!alive) {
          result = 1;
          return true;
        }
        if (state == 0 ? FCallStateChanged : FLastCallState == state) {
          result = 0;
          return true;
        }
        if (!FLineInUse) {
          result = 1;
          return true;
        }
        return false;
      },
      30000);
  if (alive) FWaitingCallState = false;
  return result;
}

// A nested call returns true at once. What it owes is kept across interrupted runs: FOweDrop for
// the drop log, FOweFinish for the finish report, which is owed only outside quiet mode and once
// per call. Order: close the port, drop and await idle, deallocate, close the line, fire
// OnTapiPortClose, log the drop, then redial or report. Each false from an event stops it with
// false.
bool TSioCustomTapiDevice::HangupCall(bool endRedial) {
  if (FHangingUp) return true;
  const TSioLife::TWatch alive = FLife.Watch();
  const bool wasConnected = FConnected;
  // A call that was: one the service knows, or a dial whose next attempt is waiting.
  const bool hadCall = FCall != 0 || (FRedialing && FDialTimer);
  const bool lineWasInUse = FLineInUse;
  FHangingUp = true;
  // What this hang-up owes the history and the user; kept in the device, so that a device
  // freed on the way still writes it when its destruction finishes the hang-up.
  FOweDrop = FOweDrop || (FLineInUse && hadCall);
  // FFinishConnected keeps whether the call ever connected, since FConnected is cleared below.
  if (hadCall && !FQuiet && (lineWasInUse || FOpenedOnce) && !FOweFinish) {
    FOweFinish = true;
    FFinishConnected = wasConnected;
  }
  if (FLineInUse) {
    // A port closed or freed under the call was open all the same: its user hears of it.
    const bool portWasOpen = CloseTapiPort() || FCallPortOpen;
    if (!alive) return false;
    FCallPortOpen = false;
    if (FCall != 0) {
      // A call already idle needs no drop; the idle wait's result is ignored, so the call is
      // deallocated even after a 30 s timeout.
      if (FLastCallState != LINECALLSTATE_IDLE) {
        const LONG r = tuLineDrop(FCall, nullptr, 0);
        if (r > 0) WaitForReply(r);
        if (!alive) return false;
        WaitForCallState(LINECALLSTATE_IDLE);
        if (!alive) return false;
      }
      tuLineDeallocateCall(FCall);
    }
    if (FLine != 0) tuLineClose(FLine);
    FCall = 0;
    FLine = 0;
    FOpen = false;
    FConnected = false;
    FLineInUse = false;
    if (portWasOpen && FOnTapiPortClose && !Fire([this] { FOnTapiPortClose(this); })) return false;
  }
  if (FOweDrop) {
    FOweDrop = false;
    if (!TapiLogging(ltapiDrop)) return false;
  }
  if (endRedial) FRedialing = false;
  bool finished = true;
  // E.g. FMaxAttempts 3: hang-ups after attempts 1 and 2 arm the timer and report nothing; after
  // attempt 3 the series ends. endRedial true ends it at once.
  if (FRedialing && FAttempt < FMaxAttempts) {
    CreateDialTimer();
    finished = false;
  } else {
    FRedialing = false;
    FreeDialTimer();
  }
  if (!finished) {
    FOweFinish = false;  // the call goes on with the next attempt
  } else if (FOweFinish) {
    FOweFinish = false;
    if (!TapiStatus(false, true, 0, 0, 0, 0, 0) || !TapiLogging(ltapiCallFinish)) return false;
    // A call that never connected is also logged as a failed dial and fires OnTapiFail.
    if (!FFinishConnected && (!TapiLogging(ltapiDialFail) || !FireFail())) return false;
  }
  FLastCallState = 0;
  FHangingUp = false;
  FLineInUse = false;
  return true;
}

// Restarts the countdown from FRetryWait; the timer ticks every 1000 ms.
void TSioCustomTapiDevice::CreateDialTimer() {
  FreeDialTimer();
  SetTimer(FHelperWindow, kRedialTimer, 1000);
  FDialTimer = true;
  FSecondsLeft = FRetryWait;
}

void TSioCustomTapiDevice::FreeDialTimer() {
  if (!FDialTimer) return;
  KillTimer(FHelperWindow, kRedialTimer);
  FDialTimer = false;
}

// With FRetryWait 3 the ticks leave 2, 1 and 0 seconds, and the third tick dials, so the next
// attempt starts after three seconds; FRetryWait 0 dials on the first tick. The countdown stops
// when the line has come into use or redialing has ended. Message 32 with state 8 is the pair
// TapiStatusMsg turns into the retry-wait text.
bool TSioCustomTapiDevice::TapiDialTimer() {
  --FSecondsLeft;
  if (FLineInUse || !FRedialing) {
    FreeDialTimer();
    return true;
  }
  if (FSecondsLeft < 1) {
    FreeDialTimer();
    ++FAttempt;
    return DialPrim(LINEBEARERMODE_VOICE);
  }
  return TapiStatus(false, false, 0, 32, 8, 0, 0);
}

// The old record is dropped first, so a failed query leaves no call info and the caller-ID getters
// return empty.
void TSioCustomTapiDevice::UpdateCallInfo(HCALL call) {
  FCallInfo.reset();
  TTapiRecord<LINECALLINFO> info;
  if (tuLineGetCallInfoDyn(call, info) == 0) FCallInfo = std::move(info);
}

// Copies the whole variable-size record, at least the fixed structure's size, into a new buffer
// owned by the returned record. Empty info or a failed allocation gives null.
TTapiRecord<LINECALLINFO> TSioCustomTapiDevice::CopyCallInfo() const {
  if (!FCallInfo) return nullptr;
  const std::size_t size = std::max<std::size_t>(FCallInfo->dwTotalSize, sizeof(LINECALLINFO));
  void* p = std::malloc(size);
  if (p == nullptr) return nullptr;
  std::memcpy(p, FCallInfo.get(), size);
  return TTapiRecord<LINECALLINFO>(static_cast<LINECALLINFO*>(p));
}

// ---------------------------------------------------------------------------------------
// The call's port
// ---------------------------------------------------------------------------------------

bool TSioCustomTapiDevice::OpenTapiPort() {
  // No port: nothing to do, true. The port is closed first under FOwnPortChange, so PortEvent
  // ignores that close; its users may free this device or remove the port. The handle is the first
  // four bytes of the reply's string, read only when offset and size lie inside the buffer.
  if (FComPort == nullptr) return true;
  const TSioLife::TWatch alive = FLife.Watch();
  // Closing tells the port's users; they may free this device or the port.
  FOwnPortChange = true;
  FComPort->SetOpen(false);
  if (!alive) return false;
  FOwnPortChange = false;
  if (FComPort == nullptr) return true;
  std::int64_t handle = -1;
  FReplyBuffer.fill(0);
  auto* vs = reinterpret_cast<VARSTRING*>(FReplyBuffer.data());
  vs->dwTotalSize = sizeof FReplyBuffer;
  if (tuLineGetID(0, 0, FCall, LINECALLSELECT_CALL, vs, "comm/datamodem") == 0 && vs->dwStringSize >= 4 &&
      vs->dwStringOffset >= sizeof(VARSTRING) && vs->dwStringOffset <= sizeof FReplyBuffer - 4 &&
      vs->dwStringSize <= sizeof FReplyBuffer - vs->dwStringOffset) {
    std::uint32_t h = 0;
    std::memcpy(&h, reinterpret_cast<const char*>(vs) + vs->dwStringOffset, 4);
    handle = h;
  }
  // SetTapiCid takes 16 bits, so only 1 to 0xFFFF can be used. In quiet mode the hang-up reports
  // nothing, so the failure is logged and fired here; outside it, with OnTapiFail set, the hang-up
  // has reported it already. With no OnTapiFail handler this raises ecNotOpenedByTapi.
  if (handle <= 0 || handle > 0xFFFF) {
    // No handle a port can run on: the call is of no use, and no other port is opened.
    if (handle > 0xFFFF && handle <= 0x7FFFFFFF) ::close(static_cast<int>(handle));
    FConnected = false;
    if (!HangupCall(true)) return false;  // outside quiet mode the hang-up reports the failed call
    if (FQuiet) {
      if (!TapiLogging(ltapiDialFail)) return false;
      if (FOnTapiFail) return FireFail();
    } else if (FOnTapiFail) {
      return true;
    }
    Raise(ecNotOpenedByTapi);
  }
  FComPort->SetTapiCid(static_cast<std::uint16_t>(handle));
  // From here a close of the port by anyone else ends the call, also one inside the notices
  // of its opening.
  FCallPortOpen = true;
  // Each opening gets a new number; PortLost posts it, so HelperWindowProc can tell a notice about
  // an earlier call's port.
  ++FCallPortNumber;
  try {
    FComPort->SetOpen(true);
  } catch (...) {
    // When the device is gone nothing may be touched, so the exception passes unchanged; otherwise
    // the port's handle is cleared and the call hung up before rethrowing.
    if (!alive) throw;
    FCallPortOpen = false;
    if (FComPort != nullptr) FComPort->SetTapiCid(0);
    FConnected = false;
    HangupCall(true);
    throw;
  }
  if (!alive) return false;
  if (FOnTapiPortOpen) return Fire([this] { FOnTapiPortOpen(this); });
  return true;
}

bool TSioCustomTapiDevice::CloseTapiPort() {
  // Returns whether the port was open before; false when there is no port. The handle is cleared
  // only when device and port remain.
  if (FComPort == nullptr) return false;
  const bool wasOpen = FComPort->GetOpen();
  const TSioLife::TWatch alive = FLife.Watch();
  // Closing tells the port's users; they may free this device or the port.
  FOwnPortChange = true;
  FComPort->SetOpen(false);
  if (!alive) return wasOpen;
  FOwnPortChange = false;
  if (FComPort != nullptr) FComPort->SetTapiCid(0);
  return wasOpen;
}

// ---------------------------------------------------------------------------------------
// The service's events
// ---------------------------------------------------------------------------------------

void TSioCustomTapiDevice::LineCallback(DWORD_PTR device, std::uint32_t message, DWORD_PTR instance,
                                        DWORD_PTR param1, DWORD_PTR param2, DWORD_PTR param3) {
  // The new-line notice is broadcast to every device's helper window whatever the instance; a
  // device that is the instance also handles it directly below. The instance is the device passed
  // to tuLineOpen, and 0 means no device. Parameters are narrowed to 32 bits, and exceptions from
  // the handlers stop here instead of reaching the service.
  if (message == LINE_CREATE)
    for (HWND w : HelperWindows()) PostMessage(w, kLineCreatedMsg, param1, static_cast<LPARAM>(param2));
  if (instance == 0) return;
  auto* self = reinterpret_cast<TSioCustomTapiDevice*>(instance);
  const auto d = static_cast<std::uint32_t>(device);
  const auto p1 = static_cast<std::uint32_t>(param1);
  const auto p2 = static_cast<std::uint32_t>(param2);
  const auto p3 = static_cast<std::uint32_t>(param3);
  try {
    switch (message) {
      case LINE_CALLINFO:
        self->DoLineCallInfo(d, p1, p2, p3);
        break;
      case LINE_CALLSTATE:
        self->DoLineCallState(d, p1, p2, p3);
        break;
      case LINE_CLOSE:
        self->DoLineClose(d, p1, p2, p3);
        break;
      case LINE_GENERATE:
        self->DoLineGenerate(d, p1, p2, p3);
        break;
      case LINE_LINEDEVSTATE:
        self->DoLineDevState(d, p1, p2, p3);
        break;
      case LINE_MONITORDIGITS:
        self->DoLineMonitorDigits(d, p1, p2, p3);
        break;
      case LINE_MONITORMEDIA:
        self->DoLineMonitorMedia(d, p1, p2, p3);
        break;
      case LINE_MONITORTONE:
        self->DoLineMonitorTone(d, p1, p2, p3);
        break;
      case LINE_REPLY:
        self->DoLineReply(d, p1, p2, p3);
        break;
      case LINE_REQUEST:
        self->DoLineRequest(d, p1, p2, p3);
        break;
      case LINE_CREATE:
        self->DoLineCreate(d, p1, p2, p3);
        break;
      default:
        break;
    }
  } catch (...) {
    SioHandleCurrentException();
  }
}

void TSioCustomTapiDevice::DoLineReply(std::uint32_t, std::uint32_t request, std::uint32_t result,
                                       std::uint32_t) {
  // Only the awaited request id counts; any other reply, including a late one to an abandoned
  // wait, is dropped.
  if (static_cast<LONG>(request) != FRequestWaited) return;
  FReplyReceived = true;
  FRequestResult = TapiResultToCode(static_cast<LONG>(result));
}

// A call is ignored from its offering until its idle state, when the ignore mark is cleared. An
// offered call is taken only if its media mode shares a bit with the mask; otherwise the state is
// reset so waits do not see it. Idle, busy, special info and disconnect hang up without ending the
// redial, so a busy number can be tried again. On connect, redialing stops, the port opens (or
// DTMF monitoring starts), and FConnected is checked again after each event because handlers may
// hang up.
void TSioCustomTapiDevice::DoLineCallState(std::uint32_t device, std::uint32_t state, std::uint32_t detail,
                                           std::uint32_t privilege) {
  // A call offered and left alone is none of this device's business, nor is its end.
  if (device != 0 && device == FIgnoredCall && device != FCall) {
    if (state == LINECALLSTATE_IDLE) FIgnoredCall = 0;
    return;
  }
  FLastCallState = state;
  FCallStateChanged = true;
  switch (state) {
    case LINECALLSTATE_IDLE:
      if (TapiStatus(false, false, device, LINE_CALLSTATE, state, detail, privilege)) HangupCall(false);
      break;
    case LINECALLSTATE_OFFERING: {
      UpdateCallInfo(device);
      if (!FCallInfo) Raise(ecTapiUnexpected);
      // The voice mask includes every bit of the data mask and adds one more.
      const std::uint32_t wanted = FEnableVoice ? 0x3A : 0x32;
      if ((FCallInfo->dwMediaMode & wanted) == 0) {  // not a call for this device
        FIgnoredCall = device;
        FLastCallState = 0;
        return;
      }
      FCall = device;
      // Reported with First set, as the opening of a call's display; accepting waits for the reply
      // unless the handler hung up.
      if (!TapiStatus(true, false, device, LINE_CALLSTATE, state, detail, privilege)) return;
      if (FCall == 0) return;  // hung up in the event
      {
        const TSioLife::TWatch alive = FLife.Watch();
        WaitForReply(tuLineAccept(FCall, nullptr, 0));
        if (!alive) return;
      }
      TapiLogging(ltapiAccept);
      break;
    }
    case LINECALLSTATE_ACCEPTED:
    case LINECALLSTATE_DIALING:
    case LINECALLSTATE_RINGBACK:
    case LINECALLSTATE_PROCEEDING:
      TapiStatus(false, false, device, LINE_CALLSTATE, state, detail, privilege);
      break;
    case LINECALLSTATE_DIALTONE:
      TapiStatus(true, false, device, LINE_CALLSTATE, state, detail, privilege);
      break;
    case LINECALLSTATE_BUSY:
      if (TapiLogging(ltapiBusy) && TapiStatus(false, false, device, LINE_CALLSTATE, state, detail, privilege))
        HangupCall(false);
      break;
    case LINECALLSTATE_SPECIALINFO:
      if (TapiStatus(false, false, device, LINE_CALLSTATE, state, detail, privilege)) HangupCall(false);
      break;
    case LINECALLSTATE_CONNECTED:
      if (FConnected) return;
      UpdateCallInfo(device);
      FConnected = true;
      FreeDialTimer();
      FRedialing = false;
      if (FEnableVoice) {
        MonitorDTMF();
      } else if (!OpenTapiPort()) {
        return;
      }
      // No usable port (hung up and reported), or hung up in an event of the port's opening.
      if (!FConnected) return;
      if (!TapiStatus(false, true, device, LINE_CALLSTATE, state, detail, privilege) || !FConnected) return;
      if (FOnTapiConnect && !Fire([this] { FOnTapiConnect(this); })) return;
      if (FConnected) TapiLogging(ltapiConnect);
      break;
    case LINECALLSTATE_DISCONNECTED:
      if (!TapiStatus(false, false, device, LINE_CALLSTATE, state, detail, privilege)) return;
      if (detail == LINEDISCONNECTMODE_BUSY && !TapiLogging(ltapiBusy)) return;
      HangupCall(false);
      break;
    default:
      break;
  }
}

// Answers when the ring count in p3 equals FAnswerOnRing, e.g. 2 answers on the second ring's
// notice; 0 never answers. Disconnect, out of service and maintenance hang up and end the redial.
// A reinit with p2 0 stops the session, which the next use restarts; otherwise the wrapped message
// in p2 is replayed with p3 as its state or id.
void TSioCustomTapiDevice::DoLineDevState(std::uint32_t device, std::uint32_t state, std::uint32_t p2,
                                          std::uint32_t p3) {
  switch (state) {
    case LINEDEVSTATE_RINGING:
      if (FCall != 0 && FAnswerOnRing != 0 && p3 == FAnswerOnRing) {
        const TSioLife::TWatch alive = FLife.Watch();
        WaitForReply(tuLineAnswer(FCall, nullptr, 0));
        if (alive && TapiLogging(ltapiAnswer)) TapiStatus(false, false, device, LINE_LINEDEVSTATE, state, p2, p3);
      }
      break;
    case LINEDEVSTATE_DISCONNECTED:
    case LINEDEVSTATE_OUTOFSERVICE:
    case LINEDEVSTATE_MAINTENANCE:
      HangupCall(true);
      break;
    case LINEDEVSTATE_REINIT:
      if (p2 == 0)
        StopTapi();
      else if (p2 == LINE_LINEDEVSTATE)
        DoLineDevState(device, p3, 0, 0);
      else if (p2 == LINE_CREATE)
        DoLineCreate(device, p3, 0, 0);
      break;
    default:
      break;
  }
}

// Handles are cleared first so HangupCall neither drops nor closes what the service has closed
// already; the port is still closed and the log written.
void TSioCustomTapiDevice::DoLineClose(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  FLine = 0;
  FCall = 0;
  HangupCall(true);
}

// A new id beyond the count grows it, e.g. count 2 and new id 3 give 4, then the names are listed
// again.
void TSioCustomTapiDevice::DoLineCreate(std::uint32_t, std::uint32_t newId, std::uint32_t, std::uint32_t) {
  if (newId >= FNumDevices) FNumDevices = newId + 1;
  EnumLineDevices();
}

void TSioCustomTapiDevice::DoLineCallInfo(std::uint32_t device, std::uint32_t changed, std::uint32_t,
                                          std::uint32_t) {
  // Refreshed on every notice; the caller-ID event fires only when that part changed, with both
  // strings trimmed.
  UpdateCallInfo(device);
  if ((changed & LINECALLINFOSTATE_CALLERID) && FOnTapiCallerID)
    Fire([&] { FOnTapiCallerID(this, Trim(GetCallerID()), Trim(GetCallerIDName())); });
}

void TSioCustomTapiDevice::DoLineMonitorDigits(std::uint32_t, std::uint32_t digit, std::uint32_t,
                                               std::uint32_t) {
  // Only the low byte is the digit; it is logged only when DigitEvent returns true.
  if (DigitEvent(static_cast<char>(digit & 0xFF))) TapiLogging(ltapiReceivedDigit);
}

LRESULT TSioCustomTapiDevice::HelperWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Messages for a window without a device are ignored; exceptions are handled here and the
  // message still returns 0.
  auto* self = static_cast<TSioCustomTapiDevice*>(GetWindowUserData(hwnd));
  if (self == nullptr) return 0;
  try {
    switch (msg) {
      case WM_TIMER:
        if (wParam == kRedialTimer) self->TapiDialTimer();
        return 0;
      case kPortLostMsg:
        // Unless that call has ended meanwhile, or a hang-up under way will tell of the port.
        if (wParam == self->FCallPortNumber && self->FCallPortOpen && self->FLineInUse && !self->FHangingUp)
          self->HangupCall(true);
        return 0;
      case kLineCreatedMsg:
        self->DoLineCreate(0, static_cast<std::uint32_t>(wParam), 0, 0);
        return 0;
      case kQueryEndSession:
        return 1;
      case MM_WOM_OPEN:
      case MM_WOM_DONE:
      case MM_WOM_CLOSE:
      case MM_WIM_OPEN:
      case MM_WIM_DATA:
      case MM_WIM_CLOSE:
        self->DoWaveMessage(msg, wParam, lParam);
        return 0;
      default:
        return 0;
    }
  } catch (...) {
    SioHandleCurrentException();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Status and log
// ---------------------------------------------------------------------------------------

bool TSioCustomTapiDevice::TapiStatus(bool First, bool Last, std::uint32_t Device, std::uint32_t Message,
                                      std::uint32_t Param1, std::uint32_t Param2, std::uint32_t Param3) {
  // Quiet mode mutes both display and event. The event is skipped when message and all parameters
  // are 0, e.g. HangupCall's final (false, true, 0, 0, 0, 0, 0) updates only the display.
  if (FQuiet) return true;
  if (FStatusDisplay != nullptr)
    FStatusDisplay->UpdateDisplay(First, Last, Device, Message, Param1, Param2, Param3);
  if (FOnTapiStatus && (Message != 0 || Param1 != 0 || Param2 != 0 || Param3 != 0))
    return Fire([&] { FOnTapiStatus(this, First, Last, Device, Message, Param1, Param2, Param3); });
  return true;
}

// The log component is updated first, then the handler runs; the result is Fire's, or true without
// a handler.
bool TSioCustomTapiDevice::TapiLogging(TTapiLogCode log) {
  if (FTapiLog != nullptr) FTapiLog->UpdateLog(log);
  if (FOnTapiLog) return Fire([&] { FOnTapiLog(this, log); });
  return true;
}

std::string TSioCustomTapiDevice::TapiLogToString(TTapiLogCode log) {
  static const char* const texts[] = {"None",
                                      "Call started",
                                      "Call finished",
                                      "Dialing",
                                      "Accepting an incoming call",
                                      "Answering an incoming call",
                                      "Connected",
                                      "Call cancelled",
                                      "Call drop",
                                      "Called number was busy",
                                      "Dial failed",
                                      "Received a DTMF tone"};
  // The index is the log code, so the texts must stay in the order of TTapiLogCode; out-of-range
  // codes give an empty string.
  const auto i = static_cast<std::size_t>(log);
  return i < std::size(texts) ? texts[i] : "";
}

std::string TSioCustomTapiDevice::TapiStatusMsg(std::uint32_t Message, std::uint32_t State,
                                                std::uint32_t Reason) const {
  // The string id is the message's base plus the state's bit position: a call state of 4 gives
  // LowBit 3, so sidTapiCallStateBase + 3. A state of 0 gives base + 33.
  const int bit = LowBit(State);
  int id;
  if (Message == LINE_CALLSTATE)
    id = bit + sidTapiCallStateBase;
  else if (Message == LINE_LINEDEVSTATE)
    id = bit + sidTapiLineStateBase;
  else if (Message == LINE_REPLY)
    id = bit + sidTapiReplyBase;
  else
    id = bit + sidTapiOtherBase;
  // The redial countdown's pair gets the seconds left in place of its "%d"; a disconnect has its
  // reason's text put in place of "%s".
  if (Message == 32 && State == 8)
    return ReplaceFirst(SioLoadStr(sidTapiRetryWait), "%d", std::to_string(FSecondsLeft));
  if (Message == LINE_CALLSTATE && State == LINECALLSTATE_DISCONNECTED)
    return ReplaceFirst(SioLoadStr(id), "%s", SioLoadStr(sidTapiDisconnectBase + LowBit(Reason)));
  return SioLoadStr(id);
}

// ---------------------------------------------------------------------------------------
// Dialogs, configuration and addresses
// ---------------------------------------------------------------------------------------

int TSioCustomTapiDevice::SelectDevice() {
  // Returns 2 on cancel, 1 otherwise. Choosing tmOff with a port sets the port's plain number and
  // keeps the line name; any other choice sets the port's mode, stores the line name and reruns
  // the voice check.
  TDeviceSelectionRequest request;
  request.ShowLines = FShowTapiDevices;
  request.ShowPorts = FShowPorts;
  request.Mode = FComPort != nullptr ? FComPort->GetTapiMode() : tmAuto;
  request.ComNumber = FComPort != nullptr ? FComPort->GetComNumber() : 0;
  request.LineName = FSelectedDevice;
  TDeviceSelectionResult result = RunDeviceSelection(request);
  if (!result.Ok) return 2;
  if (result.Mode == tmOff && FComPort != nullptr) {
    FComPort->SetTapiMode(tmOff);
    FComPort->SetComNumber(result.ComNumber);
  } else {
    if (FComPort != nullptr) FComPort->SetTapiMode(result.Mode);
    FSelectedDevice = result.Name;
    SetEnableVoice(FEnableVoice);
  }
  return 1;
}

// Resolves the selected line first, which may ask the user; a failed dialog raises.
void TSioCustomTapiDevice::ShowConfigDialog() {
  StartTapi();
  const std::int32_t id = GetSelectedLine();
  CheckTapi(tuLineConfigDialog(static_cast<std::uint32_t>(id), GetParentHWnd(), "comm/datamodem"));
}

// The config bytes are copied up to the smallest of their reported size, the record's capacity and
// the buffer left after the offset; with an offset outside the buffer the record is returned as
// default-constructed.
TTapiConfigRec TSioCustomTapiDevice::GetDevConfig() {
  StartTapi();
  const std::int32_t id = GetSelectedLine();
  FReplyBuffer.fill(0);
  auto* vs = reinterpret_cast<VARSTRING*>(FReplyBuffer.data());
  vs->dwTotalSize = sizeof FReplyBuffer;
  CheckTapi(tuLineGetDevConfig(static_cast<std::uint32_t>(id), vs, "comm/datamodem"));
  TTapiConfigRec rec;
  if (vs->dwStringOffset >= sizeof(VARSTRING) && vs->dwStringOffset <= sizeof FReplyBuffer) {
    const std::uint32_t n =
        std::min<std::uint32_t>({vs->dwStringSize, static_cast<std::uint32_t>(rec.Data.size()),
                                 static_cast<std::uint32_t>(sizeof FReplyBuffer - vs->dwStringOffset)});
    std::memcpy(rec.Data.data(), reinterpret_cast<const char*>(vs) + vs->dwStringOffset, n);
    rec.DataSize = n;
  }
  return rec;
}

TTapiConfigRec TSioCustomTapiDevice::ShowConfigDialogEdit(const TTapiConfigRec& config) {
  StartTapi();
  const std::int32_t id = GetSelectedLine();
  FReplyBuffer.fill(0);
  auto* vs = reinterpret_cast<VARSTRING*>(FReplyBuffer.data());
  vs->dwTotalSize = sizeof FReplyBuffer;
  // Clipped to the record's capacity, so a DataSize larger than Data cannot read past it.
  const std::uint32_t size =
      std::min<std::uint32_t>(config.DataSize, static_cast<std::uint32_t>(config.Data.size()));
  CheckTapi(tuLineConfigDialogEdit(static_cast<std::uint32_t>(id), GetParentHWnd(), "comm/datamodem",
                                   config.Data.data(), size, vs));
  TTapiConfigRec rec;
  if (vs->dwStringOffset >= sizeof(VARSTRING) && vs->dwStringOffset <= sizeof FReplyBuffer) {
    const std::uint32_t n =
        std::min<std::uint32_t>({vs->dwStringSize, static_cast<std::uint32_t>(rec.Data.size()),
                                 static_cast<std::uint32_t>(sizeof FReplyBuffer - vs->dwStringOffset)});
    std::memcpy(rec.Data.data(), reinterpret_cast<const char*>(vs) + vs->dwStringOffset, n);
    rec.DataSize = n;
  }
  return rec;
}

// Writes the record's bytes, clipped to its capacity, to the selected line; a failure raises.
void TSioCustomTapiDevice::SetDevConfig(const TTapiConfigRec& config) {
  StartTapi();
  const std::int32_t id = GetSelectedLine();
  const std::uint32_t size =
      std::min<std::uint32_t>(config.DataSize, static_cast<std::uint32_t>(config.Data.size()));
  CheckTapi(tuLineSetDevConfig(static_cast<std::uint32_t>(id), config.Data.data(), size, "comm/datamodem"));
}

// The output arguments are written only on success; the raw service result is returned, not
// raised.
LONG TSioCustomTapiDevice::TranslateAddressEx(const std::string& number, std::uint32_t options,
                                              std::string& dialable, std::string& displayable,
                                              std::uint32_t& currentCountry, std::uint32_t& destCountry,
                                              std::uint32_t& translateResults) {
  StartTapi();
  const std::int32_t id = GetSelectedLine();
  TTapiRecord<LINETRANSLATEOUTPUT> out;
  const LONG r = tuLineTranslateAddressDyn(FLineApp, static_cast<std::uint32_t>(id), FApiVersion, out,
                                           options, 0, number);
  if (r == 0 && out) {
    dialable = TapiRecordString(out.get(), out->dwDialableStringSize, out->dwDialableStringOffset);
    displayable = TapiRecordString(out.get(), out->dwDisplayableStringSize, out->dwDisplayableStringOffset);
    currentCountry = out->dwCurrentCountry;
    destCountry = out->dwDestCountry;
    translateResults = out->dwTranslateResults;
  }
  return r;
}

// Any nonzero result raises ecTapiTranslateFail; only the dialable string is returned.
std::string TSioCustomTapiDevice::TranslateAddress(const std::string& number) {
  std::string dialable, displayable;
  std::uint32_t current = 0, dest = 0, results = 0;
  if (TranslateAddressEx(number, LINETRANSLATEOPTION_CANCELCALLWAITING, dialable, displayable, current, dest,
                         results) != 0)
    Raise(ecTapiTranslateFail);
  return dialable;
}

// True on success; a failure is returned, not raised.
bool TSioCustomTapiDevice::TranslateDialog(const std::string& number) {
  StartTapi();
  const std::int32_t id = GetSelectedLine();
  return tuLineTranslateDialog(FLineApp, static_cast<std::uint32_t>(id), FApiVersion, GetParentHWnd(),
                               number) == 0;
}

void TSioCustomTapiDevice::SendTone(const std::string& digits) {
  // Does nothing without voice or a call.
  if (!FEnableVoice || FCall == 0) return;
  CheckTapi(tuLineGenerateDigits(FCall, LINEDIGITMODE_DTMF, digits.c_str(), 0));
}

bool TSioCustomTapiDevice::FireFail() {
  // True when no handler is set.
  if (FOnTapiFail) return Fire([this] { FOnTapiFail(this); });
  return true;
}
