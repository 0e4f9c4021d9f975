// The terminal components.
#include "transfer/ui/SioTerm.h"

#include <QFontInfo>
#include <QVBoxLayout>
#include <algorithm>

#include "serial/SioDispatch.h"
#include "serial/SioPort.h"
#include "serial/Sioexcept.h"
#include "transfer/SioProtocol.h"
#include "transfer/Swbplus.h"

// ---------------------------------------------------------------------------------------
// TSioCustomTerminal
// ---------------------------------------------------------------------------------------
TSioCustomTerminal::TSioCustomTerminal(QWidget* parent) : QWidget(parent) {
  // The window fills the component with no margin, and focus given to the component passes to it
  // through the focus proxy.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  FWindow = new TTerminalWindow(this, tws_WantTab);
  layout->addWidget(FWindow);
  setFocusProxy(FWindow);
  // Every message the window passes up is offered to WndProc. Its bool becomes 1 for handled and 0
  // for not, so the window can tell which messages this component consumed.
  FWindow->SetParentProc([this](UINT m, WPARAM w, LPARAM l) -> LRESULT { return WndProc(m, w, l) ? 1 : 0; });
  resize(200, 200);
}

TSioCustomTerminal::~TSioCustomTerminal() {
  // Nothing the window does from here on reaches this component.
  FWindow->SetParentProc(nullptr);
  // The port drops the window's handle from its users and stops notifying this component. That way
  // a port that outlives the terminal never calls back into it.
  if (FComPort) {
    FComPort->DeregisterUser(FWindow->Handle());
    RemoveFreeNotification(FComPort);
  }
  // Capture is stopped (w = 0) and the port released before the emulators are let go. Clearing
  // InUse lets another terminal claim them, since SetEmulator and SetKeyBoardEmu refuse one that
  // is still marked in use.
  Send(apw_TermCapture, 0, 0);
  Send(apw_TermRelCom);
  if (FEmulator) FEmulator->InUse = false;
  if (FKeyBoardEmu) FKeyBoardEmu->InUse = false;
  // Freed inside a notice of its window: the window finishes what it handles first.
  FWindow->Orphan();
}

// Send returns the window's own result for the message. StartTerminalPrim, PassBuffer and
// SetCapture treat that result as an error code.
LRESULT TSioCustomTerminal::Send(UINT msg, WPARAM w, LPARAM l) { return FWindow->Perform(msg, w, l); }

// Returns true only for the five messages it consumes. Any other message returns false, leaving it
// to the window or to a derived WndProc.
bool TSioCustomTerminal::WndProc(UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case apw_TermStatus:
      // Status is packed into w and l. For example, w = 0x0A05 gives row 5 and column 10, and l =
      // 0x00030002 gives firstRow 2 and firstCol 3.
      TerminalStatus(static_cast<int>(w & 0xFF), static_cast<int>((w >> 8) & 0xFF),
                     static_cast<int>(l & 0xFFFF),
                     static_cast<int>((static_cast<std::uint32_t>(l) >> 16) & 0xFFFF));
      return true;
    case apw_TermError:
      // The error travels as a positive 16-bit number and is negated here, so w = 5 reaches the
      // handler as code -5.
      TerminalError(-static_cast<int>(static_cast<std::uint16_t>(w)));
      return true;
    case apw_CursorPosReport:
      CursorPosReport(static_cast<int>(w), static_cast<int>(l));
      return true;
    case SW_PORTOPEN:
      PortOpen();
      return true;
    case SW_PORTCLOSE:
      PortClose();
      return true;
    default:
      return false;
  }
}

void TSioCustomTerminal::TerminalStatus(int row, int col, int firstRow, int firstCol) {
  // Each handler is optional and runs inside SioGuarded, as do the error and cursor handlers
  // below.
  if (OnTerminalStatus) SioGuarded([&] { OnTerminalStatus(this, row, col, firstRow, firstCol); });
}

void TSioCustomTerminal::TerminalError(int code) {
  // A capture that failed has ended.
  if (code != ecOutOfMemory) FCapture = cmOff;
  if (OnTerminalError) SioGuarded([&] { OnTerminalError(this, code); });
}

void TSioCustomTerminal::CursorPosReport(int x, int y) {
  if (OnCursorPosReport) SioGuarded([&] { OnCursorPosReport(this, x, y); });
}

void TSioCustomTerminal::PortOpen() {
  AttachPort();
  // A start that was deferred while the port was closed (FStartPending), or a terminal that is
  // still active, is restarted on the newly attached dispatcher.
  if (FActive || FStartPending) {
    FStartPending = false;
    StartTerminalPrim();
  }
}

void TSioCustomTerminal::PortClose() {
  Send(apw_TermRelCom);
  // Remembering FActive here lets the next PortOpen restart the terminal without the caller asking
  // again.
  FStartPending = FActive;
}

void TSioCustomTerminal::AttachPort() {
  // Only an open port has a dispatcher to hand over. Its handle goes to the window in w; with no
  // open port the window drops whatever line it held.
  TSioBaseDispatcher* D = FComPort && FComPort->GetPortState() == psOpen ? FComPort->Dispatcher() : nullptr;
  if (D)
    Send(apw_TermSetCom, static_cast<WPARAM>(D->Handle()));
  else
    Send(apw_TermRelCom);
}

void TSioCustomTerminal::Notification(TSioComponentOwner* component, TSioOperation operation) {
  // Only removals matter. Each of the port, the emulator and the keyboard emulator is checked on
  // its own.
  if (operation != opRemove) return;
  if (component == FComPort) {
    // Its close has released the port already; what is left of it goes now.
    FComPort = nullptr;
    Send(apw_TermRelCom);
    // With no port left there is nothing for a deferred start to wait on.
    FStartPending = false;
  }
  // An emulator that goes leaves the plain characters (or keys).
  if (FEmulator != nullptr && component == FEmulator) {
    FEmulator = nullptr;
    Send(apw_TermSetEmuProc, 0, 0);
    Send(apw_TermSetEmuPtr, 0, 0);
  }
  if (FKeyBoardEmu != nullptr && component == FKeyBoardEmu) {
    FKeyBoardEmu = nullptr;
    Send(apw_TermSetKeyEmuProc, 0, 0);
    Send(apw_TermSetKeyEmuPtr, 0, 0);
  }
}

void TSioCustomTerminal::SetComPort(TSioCustomComPort* port) {
  // Setting the same port again does nothing, so the port is not registered twice.
  if (port == FComPort) return;
  if (FComPort) {
    FComPort->DeregisterUser(FWindow->Handle());
    RemoveFreeNotification(FComPort);
  }
  // The terminal is stopped before FComPort changes, so the window never runs against the old
  // dispatcher while the new port is set up.
  StopTerminalPrim();
  FComPort = port;
  if (!port) {
    Send(apw_TermRelCom);
    return;
  }
  FreeNotification(port);
  port->RegisterUser(FWindow->Handle());
  const bool open = port->GetPortState() == psOpen;
  // An open port, or one that opens itself on demand, is attached at once and started if active. A
  // closed one defers the start to PortOpen through FStartPending.
  if (open || port->GetAutoOpen()) {
    if (!open) port->ForcePortOpen();
    AttachPort();
    if (FActive) StartTerminalPrim();
  } else {
    Send(apw_TermRelCom);
    FStartPending = FActive;
  }
}

void TSioCustomTerminal::SetActive(bool on) {
  // Turning the terminal on without a port is reported through CheckException before FActive
  // changes.
  if (on && !FComPort) CheckException(this, ecPortNotAssigned);
  FActive = on;
  if (!on) {
    StopTerminalPrim();
    return;
  }
  // FStartPending is set before the forced open, so a PortOpen that arrives from the open finds
  // it. If the port stays closed, the start waits for a later PortOpen.
  if (FComPort->GetPortState() != psOpen) {
    FStartPending = true;
    FComPort->ForcePortOpen();
    if (FComPort->GetPortState() != psOpen) return;
  }
  AttachPort();
  StartTerminalPrim();
}

// Returns an error code rather than raising it: ecPortNotAssigned without a port, or
// ecNoDispatcher when attaching once more still leaves the window without a dispatcher. Otherwise
// it returns the window's result for apw_TermStart.
int TSioCustomTerminal::StartTerminalPrim() {
  if (!FComPort) return ecPortNotAssigned;
  if (!FWindow->Dispatcher()) AttachPort();
  if (!FWindow->Dispatcher()) return ecNoDispatcher;
  return static_cast<int>(Send(apw_TermStart));
}

int TSioCustomTerminal::StopTerminalPrim() { return static_cast<int>(Send(apw_TermStop)); }
// The public pair passes the Prim result to CheckException; the Prim forms are used where a
// failure should stay silent.
void TSioCustomTerminal::StartTerminal() { CheckException(this, StartTerminalPrim()); }
void TSioCustomTerminal::StopTerminal() { CheckException(this, StopTerminalPrim()); }

void TSioCustomTerminal::EmulatorDispatch(void* data, char c, TEmuCommandLo& cmd) {
  // data is the emulator pointer given to the window with apw_TermSetEmuPtr.
  static_cast<TSioCustomEmulator*>(data)->Dispatch(c, cmd);
}

void TSioCustomTerminal::SetEmulator(TSioCustomEmulator* emulator) {
  if (FEmulator) {
    FEmulator->InUse = false;
    RemoveFreeNotification(FEmulator);
  }
  FEmulator = nullptr;
  // An emulator already in use elsewhere is refused just like a null one. The window then gets a
  // null proc and pointer and shows plain characters.
  if (!emulator || emulator->InUse) {
    Send(apw_TermSetEmuProc, 0, 0);
    Send(apw_TermSetEmuPtr, 0, 0);
    return;
  }
  FEmulator = emulator;
  emulator->InUse = true;
  FreeNotification(emulator);
  // The data pointer goes in before the proc that reads it; on removal the proc goes first.
  Send(apw_TermSetEmuPtr, 0, reinterpret_cast<LPARAM>(emulator));
  Send(apw_TermSetEmuProc, 0, reinterpret_cast<LPARAM>(&EmulatorDispatch));
}

void TSioCustomTerminal::KeyDispatch(void* data, std::uint16_t key, TKeyEmuCommandLo& cmd) {
  auto* k = static_cast<TSioCustomKeyboardEmulator*>(data);
  // Without a KeyEmuProc a key passes through unmapped: the code is the key itself, with the
  // mapped and extended flags clear.
  if (k->KeyEmuProc) {
    k->KeyEmuProc(k->KeyEmuData, key, cmd);
  } else {
    cmd.KeyCode = key;
    cmd.KeyMapped = 0;
    cmd.Extended = 0;
  }
}

void TSioCustomTerminal::SetKeyBoardEmu(TSioCustomKeyboardEmulator* emulator) {
  if (FKeyBoardEmu) {
    FKeyBoardEmu->InUse = false;
    RemoveFreeNotification(FKeyBoardEmu);
  }
  FKeyBoardEmu = nullptr;
  if (!emulator || emulator->InUse) {
    Send(apw_TermSetKeyEmuProc, 0, 0);
    Send(apw_TermSetKeyEmuPtr, 0, 0);
    return;
  }
  FKeyBoardEmu = emulator;
  emulator->InUse = true;
  FreeNotification(emulator);
  Send(apw_TermSetKeyEmuPtr, 0, reinterpret_cast<LPARAM>(emulator));
  Send(apw_TermSetKeyEmuProc, 0, reinterpret_cast<LPARAM>(&KeyDispatch));
}

void TSioCustomTerminal::PassBuffer() {
  // Page height travels in w, with rows in the low 16 bits of l and columns in the high 16. For
  // example, 200 rows by 80 columns gives l = (80 << 16) | 200.
  CheckException(this, static_cast<int>(
                           Send(apw_TermBuffer, FPageHeight,
                                static_cast<LPARAM>(FRows | (static_cast<std::uint32_t>(FColumns) << 16)))));
}

void TSioCustomTerminal::SetRows(std::uint16_t rows) {
  // Rows never fall below the page height, and rows × columns stays within 65535 by shrinking the
  // columns. For example, 1000 rows by 80 columns is 80000, so columns become 65535 / 1000 = 65.
  rows = std::max(rows, FPageHeight);
  if (static_cast<std::uint32_t>(rows) * FColumns > 65535)
    FColumns = static_cast<std::uint16_t>(65535 / rows);
  FRows = rows;
  PassBuffer();
}

void TSioCustomTerminal::SetColumns(std::uint16_t columns) {
  // At least one column, and the rows shrink to keep the product within 65535. For example, 300
  // columns by 300 rows leaves 65535 / 300 = 218 rows.
  columns = std::max<std::uint16_t>(columns, 1);
  if (static_cast<std::uint32_t>(columns) * FRows > 65535)
    FRows = static_cast<std::uint16_t>(65535 / columns);
  FColumns = columns;
  PassBuffer();
}

void TSioCustomTerminal::SetPageHeight(std::uint16_t height) {
  // The page height is clamped to the range 1 through FRows.
  FPageHeight = std::min(std::max<std::uint16_t>(height, 1), FRows);
  PassBuffer();
}

std::uint16_t TSioCustomTerminal::GetDisplayRows() const { return FWindow->Buffer().VisRows; }
std::uint16_t TSioCustomTerminal::GetDisplayColumns() const { return FWindow->Buffer().VisCols; }

void TSioCustomTerminal::SetDisplayRows(std::uint16_t rows) {
  // The visible rows cannot exceed the page height. After the window is forced to the new size,
  // the component takes the window's resulting size.
  rows = std::min(rows, FPageHeight);
  Send(apw_TermForceSize, GetDisplayColumns(), rows);
  resize(FWindow->size());
}

void TSioCustomTerminal::SetDisplayColumns(std::uint16_t columns) {
  columns = std::min(columns, FColumns);
  Send(apw_TermForceSize, columns, GetDisplayRows());
  resize(FWindow->size());
}

void TSioCustomTerminal::resizeEvent(QResizeEvent* e) { QWidget::resizeEvent(e); }

void TSioCustomTerminal::SetCaptureFile(const std::string& name) {
  // The name is cut to 255 characters and compared without regard to case, so a name that differs
  // only in case changes nothing.
  const std::string n = name.substr(0, 255);
  const bool same = n.size() == FCaptureFile.size() &&
                    std::equal(n.begin(), n.end(), FCaptureFile.begin(),
                               [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  if (same) return;
  FCaptureFile = n;
  // A new name while capturing restarts the capture in the same mode, so what follows goes to the
  // new file.
  if (FCapture != cmOff) {
    const TCaptureMode mode = FCapture;
    SetCapture(cmOff);
    SetCapture(mode);
  }
}

void TSioCustomTerminal::SetCapture(TCaptureMode mode) {
  if (mode == FCapture) return;
  if (mode == cmOff) {
    // Stopping the capture can report an error to a handler, which may free this component.
    // FLife.Watch tells whether FCapture may still be touched afterwards.
    const TSioLife::TWatch alive = FLife.Watch();
    Send(apw_TermCapture, 0, 0);
    if (alive) FCapture = cmOff;
    return;
  }
  const TSioLife::TWatch alive = FLife.Watch();
  if (FCapture != cmOff) {
    Send(apw_TermCapture, 0, 0);  // what is left is written: an error is told to the handler
    if (!alive) return;
  }
  // Bit 0 of w turns capture on, and 0x100 asks to append rather than overwrite.
  const WPARAM w = 1 | (mode == cmAppend ? 0x100 : 0);
  const int r = static_cast<int>(Send(apw_TermCapture, w, reinterpret_cast<LPARAM>(FCaptureFile.c_str())));
  // FCapture reflects the outcome before CheckException reports a failing code.
  FCapture = r == 0 ? mode : cmOff;
  CheckException(this, r);
}

void TSioCustomTerminal::SetScrollback(bool on) {
  // The window only toggles scrollback, so the flag is compared first to keep both sides in step.
  if (on == FScrollback) return;
  FScrollback = on;
  Send(apw_TermToggleScroll);
}

void TSioCustomTerminal::SetHalfDuplex(bool on) {
  FHalfDuplex = on;
  Send(apw_TermHalfDuplex, on ? 1 : 0);
}

void TSioCustomTerminal::SetBlinkTime(std::uint16_t ms) {
  FBlinkTime = ms;
  Send(apw_TermBlinkTime, ms);
}

void TSioCustomTerminal::SetPersistentMark(bool on) {
  FPersistentMark = on;
  Send(apw_TermPersistentMark, on ? 1 : 0);
}

void TSioCustomTerminal::SetTerminalFont(const QFont& font) {
  if (!FWindow->SetTerminalFont(font)) {
    QFont fixed("Terminal");
    fixed.setStyleHint(QFont::TypeWriter);
    fixed.setFixedPitch(true);
    fixed.setPointSize(9);
    if (!FWindow->SetTerminalFont(fixed)) {
      QFont mono("Monospace");
      mono.setStyleHint(QFont::TypeWriter);
      mono.setPointSize(9);
      FWindow->SetTerminalFont(mono);
    }
  }
}

void TSioCustomTerminal::ClearWindow() { Send(apw_TermClear, 0); }
void TSioCustomTerminal::ClearBuffer() { Send(apw_TermClear, 1); }
// The window receives a byte count in w and a pointer to the bytes in l, here one byte.
void TSioCustomTerminal::StuffChar(char c) { Send(apw_TermStuff, 1, reinterpret_cast<LPARAM>(&c)); }
void TSioCustomTerminal::StuffString(const std::string& s) {
  Send(apw_TermStuff, s.size(), reinterpret_cast<LPARAM>(s.data()));
}
void TSioCustomTerminal::ForcePaint() { Send(apw_TermPaint); }
void TSioCustomTerminal::CopyToClipboard() { Send(WM_COPY); }
void TSioCustomTerminal::SetColors(std::uint8_t fg, std::uint8_t bg) { Send(apw_TermColors, fg, bg); }

int TSioCustomTerminal::ClientLine(int n) {
  if (n == 0) n = 1;
  if (n > GetDisplayRows()) CheckException(this, ecBadArgument);
  return static_cast<int>(Send(apw_TermGetClientLine)) + n;
}

std::string TSioCustomTerminal::GetTermLine(int n) {
  TBuffer& b = FWindow->Buffer();
  // n is 1-based and must lie within the buffer rows, with n × Columns within 65535.
  if (n < 1 || n > b.Rows || static_cast<std::uint32_t>(n) * b.Columns > 65535)
    CheckException(this, ecBadArgument);
  return b.RowText(n - 1);
}

void TSioCustomTerminal::SetTermLine(int n, const std::string& text) {
  TBuffer& b = FWindow->Buffer();
  if (n < 1 || n > b.Rows || static_cast<std::uint32_t>(n) * b.Columns > 65535)
    CheckException(this, ecBadArgument);
  const std::size_t start = b.Cell(0, n - 1);
  // The line keeps the colour of its first cell, or 7 when that cell holds 0.
  const std::uint8_t color = b.ColorPlane()[start] ? b.ColorPlane()[start] : 7;
  for (int c = 0; c < b.Columns; ++c) {
    // The text is cut or padded with spaces to the buffer width. Every cell gets the same colour
    // in both colour planes and no attributes, and the viewport is then repainted.
    b.CharPlane()[start + c] = c < static_cast<int>(text.size()) ? static_cast<std::uint8_t>(text[c]) : ' ';
    b.ColorPlane()[start + c] = b.BaseColorPlane()[start + c] = color;
    b.AttrPlane()[start + c] = 0;
  }
  FWindow->viewport()->update();
}

// ---------------------------------------------------------------------------------------
// B+ terminal
// ---------------------------------------------------------------------------------------
TBPlusLink BPlusEngineLink(TProtocolData* P) {
  // Each entry calls the engine on the shared TProtocolData through the captured pointer, so P
  // must outlive the link. The engine's return codes pass straight through.
  TBPlusLink l;
  l.ProcessENQ = [P] { return bpProcessENQ(*P); };
  l.ProcessESCI = [P](std::uint8_t a, std::uint8_t b) { return bpProcessESCI(*P, a, b); };
  l.PrepareProcessDLE = [P](std::uint32_t& h) { return bpPrepareProcessDLE(*P, h); };
  l.ProcessDLE = [P](bool seen, bool& start, bool& upload, bool& error) {
    return bpProcessDLE(*P, seen, start, upload, error);
  };
  l.StartTransfer = [P](bool upload) {
    // An upload starts the transmit pair of engine functions, otherwise the receive pair.
    if (upload)
      apStartProtocol(*P, ptBPlus, bpTransmit, bpPrepareTransmit);
    else
      apStartProtocol(*P, ptBPlus, bpReceive, bpPrepareReceive);
  };
  l.InProgress = [P] { return P->InProgress != 0; };
  return l;
}

TBPlusLink BPlusProtocolLink(TSioCustomProtocol* protocol) {
  TBPlusLink l;
  // A null protocol yields an empty link, which the BP terminal treats as having no link at all.
  if (!protocol) return l;
  // The component raises the exception of a failing code; the terminal catches it.
  l.ProcessENQ = [protocol] {
    protocol->ProcessENQ();
    return 0;
  };
  l.ProcessESCI = [protocol](std::uint8_t a, std::uint8_t b) {
    protocol->ProcessESCI(a, b);
    return 0;
  };
  l.PrepareProcessDLE = [protocol](std::uint32_t& h) {
    // The handle comes back through h, and the code is always 0 because failures surface as
    // exceptions.
    h = protocol->PrepareProcessDLE();
    return 0;
  };
  l.ProcessDLE = [protocol](bool seen, bool& start, bool& upload, bool& error) {
    protocol->ProcessDLE(seen, start, upload, error);
    return 0;
  };
  l.StartTransfer = [protocol](bool upload) {
    if (upload)
      protocol->StartTransmit();
    else
      protocol->StartReceive();
  };
  l.InProgress = [protocol] { return protocol->GetInProgress(); };
  return l;
}

void TSioCustomBPTerminal::SetProtocol(TSioCustomProtocol* protocol) {
  if (FProtocol != nullptr) RemoveFreeNotification(FProtocol);
  FProtocol = protocol;
  if (protocol != nullptr) FreeNotification(protocol);
  // The link is rebuilt for the new protocol, which removes and re-arms the triggers.
  SetProtocolLink(BPlusProtocolLink(protocol));
}

void TSioCustomBPTerminal::Notification(TSioComponentOwner* component, TSioOperation operation) {
  TSioCustomTerminal::Notification(component, operation);
  if (operation != opRemove || FProtocol == nullptr || component != FProtocol) return;
  // The transfers of the host go with it; the terminal takes the line back.
  FProtocol = nullptr;
  // Any DLE exchange or transfer that was in progress is dropped. The empty link removes the
  // triggers and stops ArmTriggers from adding them again.
  FTransferWatch.stop();
  const bool wasRunning = FTransferRunning;
  FTransferRunning = FInDLE = false;
  FDleTimer = 0;
  SetProtocolLink(TBPlusLink{});
  // A running transfer had stopped the window, so an active terminal restarts it.
  if (wasRunning && FActive) Send(apw_TermStart);
}

TSioCustomBPTerminal::TSioCustomBPTerminal(QWidget* parent) : TSioCustomTerminal(parent) {
  FTransferWatch.setInterval(20);
  connect(&FTransferWatch, &QTimer::timeout, this, [this] {
    // Every 20 ms a running transfer is checked. It ends once InProgress reports false or the link
    // has no InProgress at all.
    if (FTransferRunning && !(FLink.InProgress && FLink.InProgress())) SioGuarded([this] { EndTransfer(); });
  });
}

void TSioCustomBPTerminal::EndTransfer() {
  FTransferWatch.stop();
  FTransferRunning = false;
  // The engine flushed what its run left; what came after is the host's next word, and more
  // of it may come at any moment. The window takes the line back first, so that every byte
  // from now on reaches it; then the triggers watch what comes, and what came before them is
  // read here, its start sequences answered, not shown.
  if (FActive) Send(apw_TermStart);
  ArmTriggers();
  // With no byte limit and once = false, every waiting byte is drained; in scrollback the bytes
  // stay for the window.
  if (FActive && !GetScrollback()) TakeWaiting(UINT32_MAX, false);
}

TSioCustomBPTerminal::~TSioCustomBPTerminal() { RemoveTriggers(); }

TSioBaseDispatcher* TSioCustomBPTerminal::Dispatcher() const { return FWindow->Dispatcher(); }

void TSioCustomBPTerminal::SetProtocolLink(const TBPlusLink& link) {
  // The old triggers go before the link changes. A link counts as present only when it has
  // ProcessENQ.
  RemoveTriggers();
  FLink = link;
  FHasLink = static_cast<bool>(link.ProcessENQ);
  ArmTriggers();
}

void TSioCustomBPTerminal::ArmTriggers() {
  TSioBaseDispatcher* D = Dispatcher();
  // Triggers need both a dispatcher and a link. add skips a handle that is already set, so calling
  // ArmTriggers again adds nothing twice, and a non-positive trigger result leaves the handle at
  // 0.
  if (!D || !FHasLink) return;
  auto add = [&](std::uint32_t& handle, const char* bytes, std::uint32_t n) {
    if (handle) return;
    int h = D->AddDataTriggerLen(bytes, false, n);
    handle = h > 0 ? static_cast<std::uint32_t>(h) : 0;
  };
  add(FEnqTrigger, "\x05", 1);
  add(FDleTrigger, "\x10", 1);
  add(FEscITrigger, "\x1bI", 2);
}

void TSioCustomBPTerminal::RemoveTriggers() {
  TSioBaseDispatcher* D = Dispatcher();
  // Each handle is zeroed even without a dispatcher, so a later ArmTriggers adds them afresh.
  for (std::uint32_t* h : {&FEnqTrigger, &FDleTrigger, &FEscITrigger}) {
    if (*h && D) D->RemoveTrigger(*h);
    *h = 0;
  }
}

void TSioCustomBPTerminal::PortOpen() {
  TSioCustomTerminal::PortOpen();
  // The base attaches the new dispatcher first, and the triggers are added to it.
  ArmTriggers();
}

void TSioCustomBPTerminal::PortClose() {
  FEnqTrigger = FDleTrigger = FEscITrigger = FDleTimer = 0;  // gone with the dispatcher
  FInDLE = FTransferRunning = false;
  TSioCustomTerminal::PortClose();
}

void TSioCustomBPTerminal::StartDLE() {
  // The DLE trigger is removed while the request runs, so further bytes reach RunDLE through
  // trigger notices instead.
  TSioBaseDispatcher* D = Dispatcher();
  if (!D) return;
  if (FDleTrigger) D->RemoveTrigger(FDleTrigger);
  FDleTrigger = 0;
  try {
    FDleTimer = 0;
    // PrepareProcessDLE fills FDleTimer, the trigger timer whose SW_TRIGGERTIMER notice drives
    // RunDLE.
    CheckException(this, FLink.PrepareProcessDLE(FDleTimer));
    FInDLE = true;
    RunDLE(true);
  } catch (const std::exception&) {
    FInDLE = false;
    D->FlushInBuffer();
    ArmTriggers();
  }
}

void TSioCustomBPTerminal::RunDLE(bool dleSeen) {
  TSioBaseDispatcher* D = Dispatcher();
  if (!D || !FInDLE) return;
  bool start = false, upload = false, error = false;
  try {
    const int r = FLink.ProcessDLE(dleSeen, start, upload, error);
    // The error flag is reported as r when r is negative, otherwise as ecProtocolError.
    if (error) CheckException(this, r < 0 ? r : ecProtocolError);
  } catch (const std::exception&) {
    // The host's request failed (its engine has told the host and the history why, a file
    // that is missing or cannot be made, say): what the host sent goes, and the terminal
    // waits for its next request.
    FInDLE = false;
    FDleTimer = 0;
    D->FlushInBuffer();
    ArmTriggers();
    return;
  }
  // Until the engine asks for a transfer, the DLE exchange waits for more bytes or the timer.
  if (!start) return;
  FInDLE = false;
  FDleTimer = 0;
  // The triggers come off while the protocol owns the line; EndTransfer re-arms them.
  RemoveTriggers();
  FTransferRunning = true;
  FUpload = upload;
  // The window and the OnBPlusStart handler run before the transfer; the watch shows whether this
  // component survived them.
  const TSioLife::TWatch alive = FLife.Watch();
  SendMessage(FWindow->Handle(), apw_TermBPlusStart, 0, 0);
  if (OnBPlusStart) SioGuarded([this] { OnBPlusStart(this); });
  // Freed in the event, or its port closed or freed there (or its protocol): no transfer.
  if (!alive) return;
  // The handler may have closed the port or dropped the protocol. In that case no transfer is
  // started.
  if (!Dispatcher() || !FHasLink) {
    FTransferRunning = false;
    return;
  }
  // The window leaves the line to the protocol until the transfer is over.
  Send(apw_TermStop);
  try {
    FLink.StartTransfer(upload);
  } catch (const std::exception& e) {
    // No run started: the terminal takes the line back.
    SioHandleException(e);
    EndTransfer();
    return;
  }
  // From here the watch timer, or a WndProc notice, ends the transfer.
  FTransferWatch.start();
}

void TSioCustomBPTerminal::TakeWaiting(std::uint32_t limit, bool once) {
  // Whoever takes a start sequence off the line answers it: a trigger's notice that finds
  // its bytes already taken (here, from an earlier notice) has nothing left to answer.
  TSioBaseDispatcher* D = Dispatcher();
  // limit counts bytes taken off the line, so a trigger notice can cap how many are handled.
  if (!D) return;
  TTermBuffer& screen = FWindow->Buffer();
  bool shown = false;
  try {
    std::uint8_t c = 0, next = 0;
    // Reading stops once a DLE exchange begins, since its bytes belong to RunDLE.
    while (limit > 0 && !FInDLE && D->PeekChar(c, 1) == 0) {
      if (c == bpDLE) {
        StartDLE();
        break;
      }
      bool escI = false;
      if (c == bpESC) {
        // An ESC whose next byte has not yet arrived stays on the line for a later call.
        if (D->PeekChar(next, 2) != 0) break;  // it may be the start of an ESC "I"
        escI = next == 'I';
      }
      if (c == bpENQ || escI) {
        const std::uint32_t n = escI ? 2 : 1;
        for (std::uint32_t k = 0; k < n; ++k) D->GetChar(c);
        limit -= std::min(limit, n);
        // Both bytes of ESC "I" are consumed before the answer. 25 and 80 go to ProcessESCI as the
        // two values its answer uses.
        CheckException(this, escI ? FLink.ProcessESCI(25, 80) : FLink.ProcessENQ());
        if (once) {
          // A DLE right behind the ENQ starts its processing at once.
          if (!escI && D->PeekChar(c, 1) == 0 && c == bpDLE) StartDLE();
          break;
        }
        continue;
      }
      D->GetChar(c);
      --limit;
      // Any other byte goes to the screen buffer, and one repaint after the loop covers them all.
      screen.bProcessChar(static_cast<char>(c));
      shown = true;
    }
  } catch (const std::exception&) {
    // A failed answer drops the rest of the input and restores the triggers.
    D->FlushInBuffer();
    ArmTriggers();
  }
  if (shown) screen.bForcePaint();
}

bool TSioCustomBPTerminal::WndProc(UINT msg, WPARAM w, LPARAM l) {
  // The base messages come first; the B+ handling applies only with a link.
  if (TSioCustomTerminal::WndProc(msg, w, l)) return true;
  if (!FHasLink) return false;
  if (FTransferRunning) {
    // The protocol reads the line while its transfer runs; the screen goes on after it.
    if (FLink.InProgress && FLink.InProgress()) return msg == SW_TRIGGERAVAIL;
    EndTransfer();
    return msg == SW_TRIGGERAVAIL;
  }
  TSioBaseDispatcher* D = Dispatcher();
  if (!D) return false;
  switch (msg) {
    case SW_TRIGGERAVAIL:
      if (FInDLE) {
        RunDLE(false);
        return true;
      }
      // In scrollback, returning false lets the window keep its bytes until browsing ends.
      if (GetScrollback()) return false;  // the window keeps the bytes until browsing ends
      TakeWaiting(static_cast<std::uint32_t>(w), false);
      return true;
    case SW_TRIGGERTIMER:
      // Only the timer set up by PrepareProcessDLE drives the DLE exchange; other timers pass on.
      if (FInDLE && static_cast<std::uint32_t>(w) == FDleTimer) {
        RunDLE(false);
        return true;
      }
      return false;
    case SW_TRIGGERDATA: {
      if (FInDLE) {
        RunDLE(false);
        return true;
      }
      // Data triggers other than this terminal's three are left for other handlers.
      const auto handle = static_cast<std::uint32_t>(w);
      if (handle == 0 || (handle != FEnqTrigger && handle != FDleTrigger && handle != FEscITrigger))
        return false;
      // While the user browses, the sequence waits with the text before it.
      if (GetScrollback())
        Send(SW_TRIGGERAVAIL, 0, 0);
      else
        TakeWaiting(UINT32_MAX, true);
      return true;
    }
    default:
      return false;
  }
}
