// The terminal window.
#include "transfer/ui/Swterm.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/Text.h"
#include "serial/SioDispatch.h"
#include "serial/SioPort.h"
#include "serial/Sioexcept.h"

// Snapshot made by SaveState and handed out as the message result; the caller owns it until it
// passes it back to RestoreState, which reads it and deletes it. It copies the four cell planes,
// the tab stops, the sizes, cursor, colors, color map, font and capture setting.
struct TTermState {
  std::vector<std::uint8_t> Chars, Colors, BaseColors, Attrs;
  std::uint8_t HorizTabs[HorizTabSlots] = {}, VertTabs[VertTabSlots] = {};
  std::uint16_t Rows = 0, Columns = 0, PageHeight = 0, CurCol = 0, CurRow = 0, MaxRow = 0;
  std::int32_t LeftCol = 0, TopRow = 0;
  std::uint8_t FgColor = 7, BkColor = 0;
  std::array<std::uint32_t, 16> ColorMap{};
  std::string CaptureName;
  bool Capturing = false;
  QFont Font;
};

namespace {

// Color map entries hold red in the low byte, green in the next and blue in the third, so 0x0000FF
// becomes QColor(255, 0, 0).
QColor ToQColor(std::uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

// Registers the class only once per process; the result is always true. The procedure finds its
// TTerminalWindow in the window's user data, and messages that arrive before that is set go to
// DefWindowProc.
bool RegisterTerminalClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterClass(TerminalClassName, [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      auto* self = static_cast<TTerminalWindow*>(GetWindowUserData(h));
      if (!self) return DefWindowProc(h, m, w, l);
      // The messages of the event loop: what the terminal or its component throws while it
      // handles one ends here.
      LRESULT r = 0;
      // If the handler throws, r is never assigned and the message returns 0.
      SioGuarded([&] { r = self->TerminalProc(m, w, l); });
      return r;
    });
  });
  return true;
}

// The virtual key code of a Qt key (0 for keys without one).
std::uint16_t VirtualKey(int key) {
  // Letters and digits map to their uppercase ASCII codes (Qt::Key_C gives 67), and F1 to F12 map
  // to 112 to 123 (F5 gives 116).
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<std::uint16_t>('A' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<std::uint16_t>('0' + (key - Qt::Key_0));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return static_cast<std::uint16_t>(112 + (key - Qt::Key_F1));
  // Codes 33 to 40 are the ones KeyDown's scroll-back switch tests, and KeyPress uses 13, 8, 27
  // and 9 to supply text for keys that produce none.
  switch (key) {
    case Qt::Key_Backspace:
      return 8;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return 9;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return 13;
    case Qt::Key_Shift:
      return 16;
    case Qt::Key_Control:
      return 17;
    case Qt::Key_Alt:
      return 18;
    case Qt::Key_CapsLock:
      return 20;
    case Qt::Key_Escape:
      return 27;
    case Qt::Key_Space:
      return 32;
    case Qt::Key_PageUp:
      return 33;
    case Qt::Key_PageDown:
      return 34;
    case Qt::Key_End:
      return 35;
    case Qt::Key_Home:
      return 36;
    case Qt::Key_Left:
      return 37;
    case Qt::Key_Up:
      return 38;
    case Qt::Key_Right:
      return 39;
    case Qt::Key_Down:
      return 40;
    case Qt::Key_Insert:
      return 45;
    case Qt::Key_Delete:
      return 46;
    case Qt::Key_NumLock:
      return 144;
    default:
      return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The buffer's drawing surface
// ---------------------------------------------------------------------------------------
TTermBuffer::TTermBuffer(TTerminalWindow& owner, HWND window) : TBuffer(window, 80, 200), FOwner(owner) {}

// The rectangle's edges become a QRect width and height; Left 8 and Right 24 give a width of 16.
void TTermBuffer::WindowInvalidate(const TTermRect& r) {
  FOwner.viewport()->update(QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top));
}
// The scroll offsets are ignored and the whole viewport is repainted. WindowUpdate does nothing
// because paintEvent draws from the buffer whenever Qt asks.
void TTermBuffer::WindowScroll(int, int, const TTermRect&) { FOwner.viewport()->update(); }
void TTermBuffer::WindowUpdate() {}
void TTermBuffer::WindowSetCaret(int x, int y) { FOwner.SetCaret(x, y); }
// The position argument is ignored; SetScrollThumb rebuilds both bars from the buffer's own
// fields.
void TTermBuffer::WindowSetScrollPos(bool vertical, int pos) { FOwner.SetScrollThumb(vertical, pos); }

// ---------------------------------------------------------------------------------------
// Window
// ---------------------------------------------------------------------------------------
TTerminalWindow::TTerminalWindow(QWidget* parent, unsigned style)
    : QAbstractScrollArea(parent), FStyle(style) {
  // The class must be registered before CreateWindow. A failed creation raises ecInternal before
  // any buffer is built.
  RegisterTerminalClass();
  FHandle = CreateWindow(TerminalClassName, this);
  if (!FHandle) RaiseSioException(ecInternal);
  FBuffer = std::make_unique<TTermBuffer>(*this, FHandle);
  // 200 rows, 80 columns and a 25-row page, matching the component's default FRows, FColumns and
  // FPageHeight.
  FBuffer->bNewBuffer(200, 80, 25);
  FBuffer->CaretShown = true;
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  viewport()->setAutoFillBackground(false);
  viewport()->setCursor(Qt::IBeamCursor);
  // The system fixed font passes SetTerminalFont's fixed-pitch check, which sets the cell metrics
  // that painting divides by.
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPointSize(10);
  SetTerminalFont(f);
  // The style bits force a bar to stay shown; without them Qt shows a bar only when the range is
  // not empty.
  setHorizontalScrollBarPolicy((style & tws_HScroll) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy((style & tws_VScroll) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
  // 550 ms matches the component's default blink time; apw_TermBlinkTime changes it later.
  FBlinkTimer.setInterval(550);
  connect(&FBlinkTimer, &QTimer::timeout, this, [this] { Blink(); });
  FBlinkTimer.start();
  // The mark timer runs only while the left button is held: mousePressEvent starts it and
  // mouseReleaseEvent stops it. Each 50 ms tick calls AutoScrollMark.
  FMarkTimer.setInterval(50);
  connect(&FMarkTimer, &QTimer::timeout, this, [this] { AutoScrollMark(); });
}

TTerminalWindow::~TTerminalWindow() {
  // These fields are cleared first, so the teardown messages below neither reach the component nor
  // delete this window a second time. The capture file is closed and the port released (which also
  // deregisters the trigger handler) before the handle goes.
  FOrphaned = false;
  FParentProc = nullptr;
  FBuffer->bSetCapture(false, false, "");
  HandleMessage(apw_TermRelCom, 0, 0);
  DestroyWindow(FHandle);
}

bool TTerminalWindow::SetTerminalFont(const QFont& font) {
  QFontInfo info(font);
  // A proportional font is refused and changes nothing; the caller sees false.
  if (!info.fixedPitch()) return false;
  FFont = font;
  QFontMetrics m(FFont);
  // Both cell sizes are at least 1 because paintEvent divides pixel rows by FCharHeight.
  FCharWidth = std::max(1, m.horizontalAdvance(QLatin1Char('M')));
  FCharHeight = std::max(1, m.height());
  FAscent = m.ascent();
  FBuffer->bUpdateFont(static_cast<std::uint16_t>(FCharHeight), static_cast<std::uint16_t>(FCharWidth));
  Recompute();
  viewport()->update();
  return true;
}

void TTerminalWindow::Recompute() {
  const QSize s = viewport()->size();
  // Negative viewport sizes are clamped to 0 before they are narrowed to 16 bits.
  FBuffer->bSetClientSize(static_cast<std::uint16_t>(std::max(0, s.width())),
                          static_cast<std::uint16_t>(std::max(0, s.height())));
  UpdateScrollBars();
}

void TTerminalWindow::UpdateScrollBars() {
  TBuffer& b = *FBuffer;
  // setRange and setValue can call scrollContentsBy; the flag makes it ignore those calls so the
  // buffer is not scrolled back to a stale value.
  FSettingScroll = true;
  int vmax = 0;
  // While browsing, the range covers every written row: with MaxRow 99 and VisRows 25 it is 0 to
  // 75. Otherwise it covers only the live page, PageHeight minus VisRows.
  if (FScrollBack)
    vmax = std::max(0, b.MaxRow + 1 - b.VisRows);
  else
    vmax = std::max(0, b.PageHeight - b.VisRows);
  verticalScrollBar()->setRange(0, vmax);
  verticalScrollBar()->setPageStep(std::max<int>(1, b.VisRows));
  // Outside scroll-back the value is measured from the live page's first row, MaxRow + 1 -
  // PageHeight. With MaxRow 99 and PageHeight 25 that row is 75, so TopRow 80 gives 5, clamped to
  // the range.
  verticalScrollBar()->setValue(
      FScrollBack ? b.TopRow : std::clamp(b.TopRow - std::max(0, b.MaxRow + 1 - b.PageHeight), 0, vmax));
  horizontalScrollBar()->setRange(0, std::max(0, b.Columns - b.VisCols));
  horizontalScrollBar()->setValue(b.LeftCol);
  FSettingScroll = false;
}

void TTerminalWindow::SetCaret(int x, int y) {
  // The old and the new cell are both repainted so the cursor bar moves; an unchanged position
  // costs nothing.
  if (FCaretX == x && FCaretY == y) return;
  viewport()->update(QRect(FCaretX, FCaretY, FCharWidth, FCharHeight));
  FCaretX = x;
  FCaretY = y;
  viewport()->update(QRect(FCaretX, FCaretY, FCharWidth, FCharHeight));
}

void TTerminalWindow::SetScrollThumb(bool, int) {
  // Skipped while UpdateScrollBars is running, because calling it again from there would recurse.
  if (!FSettingScroll) UpdateScrollBars();
}

// Inverse of UpdateScrollBars: the bar value is turned back into a buffer row and the difference
// is scrolled. Not browsing, with value 5, page start 75 and TopRow 80, dy is 0. Qt's pixel
// scrolling is not used; the viewport is always repainted.
void TTerminalWindow::scrollContentsBy(int, int) {
  if (FSettingScroll) return;
  TBuffer& b = *FBuffer;
  int dy = 0;
  if (FScrollBack)
    dy = verticalScrollBar()->value() - b.TopRow;
  else
    dy = verticalScrollBar()->value() + std::max(0, b.MaxRow + 1 - b.PageHeight) - b.TopRow;
  int dx = horizontalScrollBar()->value() - b.LeftCol;
  if (dx || dy) b.bScroll(dx, dy);
  viewport()->update();
}

bool TTerminalWindow::focusNextPrevChild(bool next) {
  // Returning false keeps Tab in the widget, so keyPressEvent receives it and sends it.
  if (FStyle & tws_WantTab) return false;  // Tab goes to the host
  return QAbstractScrollArea::focusNextPrevChild(next);
}

// With no handler running, this only cuts the notices to the component. Inside a handler the
// window hides, leaves its parent and is marked, so the outermost TerminalProc or keyPressEvent
// deletes it once FBusy returns to 0.
void TTerminalWindow::Orphan() {
  FParentProc = nullptr;
  if (FBusy == 0) return;
  FOrphaned = true;
  hide();
  setParent(nullptr);
}

// ---------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------
LRESULT TTerminalWindow::TerminalProc(UINT msg, WPARAM w, LPARAM l) {
  // FBusy counts nested handlers, including the apw_TermStop calls made from inside HandleMessage.
  // Only the outermost one deletes an orphaned window, on the normal path and on the exception
  // path alike. The exception is rethrown to the class procedure's guard, and nothing touches
  // members after the delete.
  ++FBusy;
  LRESULT r = 0;
  try {
    r = HandleMessage(msg, w, l);
  } catch (...) {
    if (--FBusy == 0 && FOrphaned) delete this;
    throw;
  }
  // The last message of a window whose component went meanwhile.
  if (--FBusy == 0 && FOrphaned) delete this;
  return r;
}

LRESULT TTerminalWindow::CallParent(UINT msg, WPARAM w, LPARAM l) {
  // The component may go while it handles the notice (and with it this procedure).
  const std::function<LRESULT(UINT, WPARAM, LPARAM)> proc = FParentProc;
  return proc ? proc(msg, w, l) : 0;
}

LRESULT TTerminalWindow::HandleMessage(UINT msg, WPARAM w, LPARAM l) {
  TBuffer& b = *FBuffer;
  switch (msg) {
    case SW_TRIGGERAVAIL:
      // A nonzero answer means the component read the bytes itself (the B+ terminal does this);
      // otherwise up to w bytes go to the screen.
      if (CallParent(msg, w, l) != 0) return 0;  // taken by the component
      Receive(static_cast<std::uint32_t>(w));
      return 0;
    case apw_TermStart:
      // A length trigger of 1 makes every arriving byte signal. Bytes already waiting at start get
      // a posted SW_TRIGGERAVAIL for up to 8192 bytes, so they are not left until the next byte
      // arrives. A second start only returns 0; with no port the result is ecNoDispatcher.
      if (FDispatcher && !FStarted) {
        FDispatcher->RegisterWndTriggerHandler(FHandle);
        FDispatcher->ChangeLengthTrigger(1);
        FStarted = true;
        if (FDispatcher->CharReady()) PostMessage(FHandle, SW_TRIGGERAVAIL, 8192, 0);
      }
      return FDispatcher ? 0 : ecNoDispatcher;
    case apw_TermStop:
      if (FDispatcher && FStarted) FDispatcher->DeregisterWndTriggerHandler(FHandle);
      FStarted = false;
      return 0;
    case apw_TermSetCom:
      // The old dispatcher's handler is deregistered before the pointer is replaced; w carries the
      // new dispatcher's handle.
      TerminalProc(apw_TermStop, 0, 0);
      FDispatcherHandle = static_cast<int>(w);
      FDispatcher = GetTComRecPtr(FDispatcherHandle);
      b.SetDispatcher(FDispatcher);
      return 0;
    case apw_TermRelCom:
      TerminalProc(apw_TermStop, 0, 0);
      FDispatcher = nullptr;
      // -1 marks that no port is attached.
      FDispatcherHandle = -1;
      b.SetDispatcher(nullptr);
      return 0;
    case apw_TermSetEmuPtr:
      // Each message replaces one half of the emulator pair and keeps the other, so the data and
      // the procedure can be set in either order.
      b.SetUserEmulator(reinterpret_cast<void*>(l), b.UserEmuProc);
      return 0;
    case apw_TermSetEmuProc:
      b.SetUserEmulator(b.UserEmuData, reinterpret_cast<TUserEmuProc>(l));
      return 0;
    case apw_TermClear:
      // w = 0 clears only the screen; any other value rebuilds the buffer at its current sizes,
      // which drops the scroll-back as well.
      if (w == 0) {
        b.bClearScreen();
      } else {
        const std::uint16_t rows = b.Rows, cols = b.Columns, page = b.PageHeight;
        b.bNewBuffer(rows, cols, page);
        viewport()->update();
      }
      UpdateScrollBars();
      return 0;
    case apw_TermBuffer: {
      // l packs rows in the low 16 bits and columns in the high 16, and w is the page height; l =
      // 0x005000C8 gives 200 rows and 80 columns. If the rebuild fails, its error is returned and
      // the font and sizes are not reapplied.
      const auto rows = static_cast<std::uint16_t>(l & 0xFFFF);
      const auto cols = static_cast<std::uint16_t>((static_cast<std::uint32_t>(l) >> 16) & 0xFFFF);
      int r = b.bNewBuffer(rows, cols, static_cast<std::uint16_t>(w));
      if (r == 0) {
        b.bUpdateFont(static_cast<std::uint16_t>(FCharHeight), static_cast<std::uint16_t>(FCharWidth));
        Recompute();
        viewport()->update();
      }
      return r;
    }
    case apw_TermColors:
      b.bSetColors(static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(l));
      viewport()->update();
      return 0;
    case apw_TermToggleScroll:
      ToggleScrollBack();
      return 0;
    case apw_TermCapture:
      return Capture(w, l);
    case apw_TermStuff: {
      const auto* p = reinterpret_cast<const char*>(l);
      // w bytes are read from l, a null pointer stores nothing, and the screen is painted once
      // after all of them.
      for (WPARAM i = 0; p && i < w; ++i) b.bProcessChar(p[i]);
      b.bForcePaint();
      return 0;
    }
    case apw_TermPaint:
      b.bForcePaint();
      return 0;
    case apw_TermSetWndProc:
      return 0;
    case apw_TermSetHighlight:
      b.bSetHighlightColors(static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(l));
      viewport()->update();
      return 0;
    case apw_TermSave:
      // w = 0 returns a new TTermState pointer owned by the caller. Otherwise l must be a pointer
      // from an earlier save; RestoreState deletes it.
      if (w == 0) return SaveState();
      RestoreState(reinterpret_cast<const TTermState*>(l));
      return 0;
    case apw_TermColorMap: {
      // w = 0 loads 16 entries from l, w = 1 copies the 16 entries out to l, and w = 2 returns
      // background * 65536 + foreground, so BkColor 1 and FgColor 7 give 65543.
      auto* colors = reinterpret_cast<std::uint32_t*>(l);
      if (w == 0 && colors) {
        std::copy(colors, colors + 16, b.ColorMap.begin());
        viewport()->update();
      } else if (w == 1 && colors) {
        std::copy(b.ColorMap.begin(), b.ColorMap.end(), colors);
      } else if (w == 2) {
        return static_cast<LRESULT>(b.BkColor) * 65536 + b.FgColor;
      }
      return 0;
    }
    case apw_TermForceSize:
      ForceSize(static_cast<int>(w), static_cast<int>(l));
      return 0;
    case apw_TermFontSize:
      // Width * 256 + height, so an 8 by 16 cell gives 2064; each part must stay below 256 to be
      // separable.
      return FCharWidth * 256 + FCharHeight;
    case apw_TermBlinkTime:
      // The interval is at least 50 ms, so w = 0 gives 50 ms.
      FBlinkTimer.setInterval(std::max<int>(50, static_cast<int>(w)));
      FBlinkTimer.start();
      return 0;
    case apw_TermPersistentMark:
      FPersistentMark = w != 0;
      return 0;
    case apw_TermSetKeyEmuPtr:
      FKeyEmuData = reinterpret_cast<void*>(l);
      return 0;
    case apw_TermSetKeyEmuProc:
      FKeyEmuProc = reinterpret_cast<TKeyEmuProc>(l);
      return 0;
    case apw_TermHalfDuplex:
      FHalfDuplex = w != 0;
      return 0;
    case apw_TermGetBuffPtr: {
      auto* p = reinterpret_cast<TTermBuffPtrs*>(l);
      if (p) *p = {b.CharPlane(), b.ColorPlane(), b.AttrPlane()};
      return 0;
    }
    case apw_TermGetClientLine:
      return b.TopRow;
    case WM_COPY:
      CopyMark();
      return 0;
    case apw_TermStatus:
    case apw_TermError:
    case apw_CursorPosReport:
    case SW_TRIGGERDATA:
    case SW_TRIGGERTIMER:
    case SW_TRIGGERSTATUS:
    case SW_PORTOPEN:
    case SW_PORTCLOSE:
      // The component's notices and the port's trigger messages pass to the component; with none
      // attached they return 0.
      return CallParent(msg, w, l);
    default:
      return DefWindowProc(FHandle, msg, w, l);
  }
}

void TTerminalWindow::Receive(std::uint32_t count) {
  if (!FDispatcher) return;
  // The bytes stay in the dispatcher while the user browses. FDataWaiting makes ToggleScrollBack
  // post a new trigger when browsing ends.
  if (FScrollBack) {
    FDataWaiting = true;  // the bytes stay in the dispatcher until browsing ends
    return;
  }
  TBuffer& b = *FBuffer;
  std::uint8_t c = 0;
  // A byte's notices (a cursor report, a capture error) may close or free the port.
  for (std::uint32_t i = 0; i < count && FDispatcher != nullptr && FDispatcher->GetChar(c) == 0; ++i)
    b.bProcessChar(static_cast<char>(c));
  // Painted once per batch, after the loop stops at count bytes, at the end of the data or when
  // the port goes.
  b.bForcePaint();
}

void TTerminalWindow::Send(const std::string& bytes) {
  if (!FDispatcher || bytes.empty()) return;
  // Half duplex sends each byte, echoes it locally and paints it; full duplex sends the whole
  // string as one block with no echo.
  if (FHalfDuplex) {
    for (char c : bytes) {
      FDispatcher->PutChar(static_cast<std::uint8_t>(c));
      FBuffer->bProcessChar(c);
      FBuffer->bForcePaint();
    }
  } else {
    FDispatcher->PutBlock(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
}

void TTerminalWindow::KeyDown(std::uint16_t key, const std::uint8_t* keyboardState) {
  TBuffer& b = *FBuffer;
  FLastKeyMapped = false;
  if (FScrollBack) {
    switch (key) {
      // While browsing, keys only move the view and nothing is sent. End scrolls right by the
      // current line's length minus CurCol, so a 40-character line with CurCol 10 moves 30
      // columns.
      case 33:
        b.bScroll(0, -static_cast<int>(b.VisRows));
        break;
      case 34:
        b.bScroll(0, b.VisRows);
        break;
      case 36:
        b.bScroll(-static_cast<int>(b.Columns), 0);
        break;
      case 35:
        b.bScroll(b.bCurLineLength() - b.CurCol, 0);
        break;
      case 37:
        b.bScroll(-1, 0);
        break;
      case 39:
        b.bScroll(1, 0);
        break;
      case 38:
        b.bScroll(0, -1);
        break;
      case 40:
        b.bScroll(0, 1);
        break;
      default:
        break;
    }
    UpdateScrollBars();
    viewport()->update();
    return;
  }
  // The key map gets a fresh command with the keyboard state for each key. An extended mapping is
  // sent at once on key down; a plain mapping waits for Char, which uses FLastKeyMapped to put the
  // mapped value in place of the character.
  if (FKeyEmuProc) {
    FKeyCommand = TKeyEmuCommandLo{};
    if (keyboardState) std::memcpy(FKeyCommand.KeyboardState, keyboardState, 256);
    FKeyEmuProc(FKeyEmuData, key, FKeyCommand);
    FLastKeyMapped = FKeyCommand.KeyMapped != 0;
    if (FDispatcher && FKeyCommand.Extended && FKeyCommand.KeyMapped) Send(FKeyCommand.Value);
  }
}

void TTerminalWindow::Char(std::uint8_t c) {
  if (!FDispatcher) return;
  if (FKeyEmuProc && FLastKeyMapped) {
    // A mapped key's character is never sent itself: a plain mapping sends its value instead, and
    // an extended one was already sent by KeyDown.
    if (!FKeyCommand.Extended) Send(FKeyCommand.Value);
    return;
  }
  Send(std::string(1, static_cast<char>(c)));
}

void TTerminalWindow::keyPressEvent(QKeyEvent* e) {
  // A key runs the key map and the emulator, and handlers of the application with them.
  ++FBusy;
  SioGuarded([&] { KeyPress(e); });
  // deleteLater rather than delete, because Qt still uses the object after this handler returns.
  if (--FBusy == 0 && FOrphaned) deleteLater();  // Qt still holds the window for this event
}

void TTerminalWindow::KeyPress(QKeyEvent* e) {
  // Only the Shift, Ctrl and Alt slots (16, 17, 18, the codes VirtualKey gives those keys) are
  // set, with 0x80 marking a key as down.
  std::uint8_t state[256] = {};
  const auto mods = e->modifiers();
  if (mods & Qt::ShiftModifier) state[16] = 0x80;
  if (mods & Qt::ControlModifier) state[17] = 0x80;
  if (mods & Qt::AltModifier) state[18] = 0x80;
  const std::uint16_t vk = VirtualKey(e->key());
  if (vk)
    KeyDown(vk, state);
  else
    FLastKeyMapped = false;  // a key without a code is never mapped: its characters go as they are
  // While browsing, the key moves the view only and no characters are sent.
  if (FScrollBack) return;
  // The characters of the key, as the window system would make them.
  std::string text = Utf8ToCp1252(e->text().toStdString());
  if (text.empty() && vk == 13) text = "\r";
  if (text.empty() && vk == 8) text = "\b";
  if (text.empty() && vk == 27) text = "\x1b";
  if (text.empty() && vk == 9) text = "\t";
  for (char c : text) Char(static_cast<std::uint8_t>(c));
}

// ---------------------------------------------------------------------------------------
// Scroll-back, capture, state
// ---------------------------------------------------------------------------------------
void TTerminalWindow::ToggleScrollBack() {
  TBuffer& b = *FBuffer;
  // On entry the cursor and view are saved and the scroll range is set to rows 1 to MaxRow; on
  // exit they are restored, and a trigger is posted if bytes were held back.
  if (!FScrollBack) {
    FSavedCol = b.CurCol;
    FSavedRow = b.CurRow;
    FSavedTop = b.TopRow;
    FSavedLeft = b.LeftCol;
    FScrollBack = true;
    b.bSetScrollMode(true);
    b.ScrollRangeMin = 1;
    b.ScrollRangeMax = b.MaxRow;
  } else {
    FScrollBack = false;
    b.bSetScrollMode(false);
    b.CurCol = FSavedCol;
    b.CurRow = FSavedRow;
    b.TopRow = FSavedTop;
    b.LeftCol = FSavedLeft;
    if (FDataWaiting) {
      FDataWaiting = false;
      PostMessage(FHandle, SW_TRIGGERAVAIL, 8192, 0);
    }
  }
  UpdateScrollBars();
  b.bPostStatusMsg();
  viewport()->update();
}

LRESULT TTerminalWindow::Capture(WPARAM w, LPARAM l) {
  // The low byte of w turns capture on and the next byte selects append, so w = 0x0101 opens the
  // file for appending. A null name becomes an empty one.
  const bool on = (w & 0xFF) != 0, append = ((w >> 8) & 0xFF) != 0;
  const char* name = reinterpret_cast<const char*>(l);
  return FBuffer->bSetCapture(on, append, name ? name : "");
}

LRESULT TTerminalWindow::SaveState() {
  TBuffer& b = *FBuffer;
  auto* s = new TTermState;
  // CellCount cells of each plane are copied. An open capture is closed here; RestoreState reopens
  // it in append mode, so saved output continues after what is already in the file.
  const std::size_t n = b.CellCount;
  s->Chars.assign(b.CharPlane(), b.CharPlane() + n);
  s->Colors.assign(b.ColorPlane(), b.ColorPlane() + n);
  s->BaseColors.assign(b.BaseColorPlane(), b.BaseColorPlane() + n);
  s->Attrs.assign(b.AttrPlane(), b.AttrPlane() + n);
  std::memcpy(s->HorizTabs, b.HorizTabs, sizeof s->HorizTabs);
  std::memcpy(s->VertTabs, b.VertTabs, sizeof s->VertTabs);
  s->Rows = b.Rows;
  s->Columns = b.Columns;
  s->PageHeight = b.PageHeight;
  s->CurCol = b.CurCol;
  s->CurRow = b.CurRow;
  s->MaxRow = b.MaxRow;
  s->LeftCol = b.LeftCol;
  s->TopRow = b.TopRow;
  s->FgColor = b.FgColor;
  s->BkColor = b.BkColor;
  s->ColorMap = b.ColorMap;
  s->Font = FFont;
  s->Capturing = b.Capturing;
  s->CaptureName = b.CaptureName;
  if (b.Capturing) b.bSetCapture(false, false, "");
  return reinterpret_cast<LRESULT>(s);
}

void TTerminalWindow::RestoreState(const TTermState* s) {
  if (!s) return;
  TBuffer& b = *FBuffer;
  // If the buffer cannot be rebuilt, its cells, tabs and cursor are not restored, but the colors,
  // color map, font and capture still are, and the snapshot is deleted in both cases.
  if (b.bNewBuffer(s->Rows, s->Columns, s->PageHeight) == 0) {
    std::copy(s->Chars.begin(), s->Chars.end(), b.CharPlane());
    std::copy(s->Colors.begin(), s->Colors.end(), b.ColorPlane());
    std::copy(s->BaseColors.begin(), s->BaseColors.end(), b.BaseColorPlane());
    std::copy(s->Attrs.begin(), s->Attrs.end(), b.AttrPlane());
    std::memcpy(b.HorizTabs, s->HorizTabs, sizeof s->HorizTabs);
    std::memcpy(b.VertTabs, s->VertTabs, sizeof s->VertTabs);
    b.CurCol = s->CurCol;
    b.CurRow = s->CurRow;
    b.MaxRow = s->MaxRow;
    b.LeftCol = s->LeftCol;
    b.TopRow = s->TopRow;
  }
  b.bSetColors(s->FgColor, s->BkColor);
  b.ColorMap = s->ColorMap;
  SetTerminalFont(s->Font);
  if (s->Capturing) b.bSetCapture(true, true, s->CaptureName);
  delete s;
  viewport()->update();
}

void TTerminalWindow::ForceSize(int columns, int rows) {
  // frame is the space the scroll bars and border take, so 80 columns of 8 pixels make the widget
  // 640 pixels plus that frame. The scroll region's bottom is then set to the page height.
  const QSize frame = size() - viewport()->size();
  resize(frame.width() + columns * FCharWidth, frame.height() + rows * FCharHeight);
  Recompute();
  FBuffer->RegionBottom = FBuffer->PageHeight;
}

void TTerminalWindow::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  Recompute();
  // The cursor stays in view.
  TBuffer& b = *FBuffer;
  // A cursor below the last visible row is scrolled into view: with TopRow 0, VisRows 20 and
  // CurRow 24 the view moves down 5 rows.
  if (!FScrollBack && b.VisRows > 0 && b.CurRow > b.TopRow + b.VisRows - 1)
    b.bScroll(0, b.CurRow - (b.TopRow + b.VisRows - 1));
}

// ---------------------------------------------------------------------------------------
// Painting
// ---------------------------------------------------------------------------------------
void TTerminalWindow::DrawRow(QPainter& p, int row, int y) {
  TBuffer& b = *FBuffer;
  // One extra column is drawn so that a partly visible cell at the right edge is filled.
  const int cols = std::min<int>(b.Columns - b.LeftCol, b.VisCols + 1);
  const std::uint8_t* chars = b.CharPlane() + b.Cell(0, row);
  const std::uint8_t* colors = b.ColorPlane() + b.Cell(0, row);
  const std::uint8_t* attrs = b.AttrPlane() + b.Cell(0, row);
  auto marked = [&](int col) {
    // An empty mark, where start equals end, highlights nothing.
    if (!(b.MarkStartRow != b.MarkEndRow || b.MarkStartCol != b.MarkEndCol)) return false;
    if (row < b.MarkStartRow || row > b.MarkEndRow) return false;
    if (row == b.MarkStartRow && col < b.MarkStartCol) return false;
    if (row == b.MarkEndRow && col > b.MarkEndCol) return false;
    return true;
  };
  int c = 0;
  // Adjacent cells with the same color byte, attributes and mark state are drawn as one run with
  // one background fill.
  while (c < cols) {
    const int col = b.LeftCol + c;
    const std::uint8_t color = colors[col], attr = attrs[col];
    const bool mark = marked(col);
    int end = c + 1;
    while (end < cols && colors[b.LeftCol + end] == color && attrs[b.LeftCol + end] == attr &&
           marked(b.LeftCol + end) == mark)
      ++end;
    // The low nibble of a color byte is the foreground index into ColorMap and the high nibble the
    // background; a marked run uses the highlight pair instead. Invisible cells get their
    // background only.
    std::uint8_t fg = color & 0x0F, bg = color >> 4;
    if (mark) {
      fg = b.HighlightFg;
      bg = b.HighlightBg;
    }
    const QRect r(c * FCharWidth, y, (end - c) * FCharWidth, FCharHeight);
    p.fillRect(r, ToQColor(b.ColorMap[bg]));
    if (!(attr & eattrInvisible)) {
      std::string text(reinterpret_cast<const char*>(chars + col), static_cast<std::size_t>(end - c));
      for (char& ch : text)
        if (static_cast<std::uint8_t>(ch) < 0x20) ch = ' ';
      QFont f = FFont;
      f.setUnderline((attr & eattrUnderline) != 0);
      p.setFont(f);
      p.setPen(ToQColor(b.ColorMap[fg]));
      const QString s = QString::fromStdString(Cp1252ToUtf8(text));
      // Each character is drawn at its own cell, so glyph widths cannot shift the later columns.
      for (int i = 0; i < s.size(); ++i)
        p.drawText(QPoint((c + i) * FCharWidth, y + FAscent), QString(s.at(i)));
    }
    c = end;
  }
}

void TTerminalWindow::paintEvent(QPaintEvent* e) {
  QPainter p(viewport());
  TBuffer& b = *FBuffer;
  // The damaged area is cleared to the background first; rows past the buffer and, outside
  // scroll-back, screen rows past the page height are left that way.
  p.fillRect(e->rect(), ToQColor(b.ColorMap[b.BkColor & 0x0F]));
  const int first = std::max(0, e->rect().top() / FCharHeight);
  // A row only partly shown at the bottom is still drawn.
  const int last = std::min<int>(e->rect().bottom() / FCharHeight, b.VisRows);
  for (int sr = first; sr <= last; ++sr) {
    const int row = b.TopRow + sr;
    if (row < 0 || row >= b.Rows) continue;
    if (!FScrollBack && sr >= b.PageHeight) continue;
    DrawRow(p, row, sr * FCharHeight);
  }
  // The cursor is a 2-pixel bar at the bottom of its cell, drawn only with focus and outside
  // scroll-back.
  if (FHasFocus && !FScrollBack) {
    const int cx = (b.CurCol - b.LeftCol) * FCharWidth, cy = (b.CurRow - b.TopRow) * FCharHeight;
    p.fillRect(QRect(cx, cy + FCharHeight - 2, FCharWidth, 2), ToQColor(b.ColorMap[b.FgColor & 0x0F]));
  }
}

void TTerminalWindow::Blink() {
  TBuffer& b = *FBuffer;
  // Only the visible rows of the page are scanned. In the off phase a blinking cell's foreground
  // takes its background nibble, so base 0x17 shows as 0x11; the on phase copies the base color
  // back, which the base plane keeps unchanged.
  b.BlinkOff = !b.BlinkOff;
  bool any = false;
  for (int sr = 0; sr < b.VisRows && sr < b.PageHeight; ++sr) {
    const int row = b.TopRow + sr;
    if (row >= b.Rows) break;
    for (int col = 0; col < b.Columns; ++col) {
      const std::size_t i = b.Cell(col, row);
      if (!(b.AttrPlane()[i] & eattrBlink)) continue;
      const std::uint8_t base = b.BaseColorPlane()[i];
      b.ColorPlane()[i] = b.BlinkOff ? static_cast<std::uint8_t>((base & 0xF0) | (base >> 4)) : base;
      any = true;
    }
  }
  if (any) viewport()->update();
}

void TTerminalWindow::focusInEvent(QFocusEvent* e) {
  FHasFocus = true;
  viewport()->update();
  QAbstractScrollArea::focusInEvent(e);
}
void TTerminalWindow::focusOutEvent(QFocusEvent* e) {
  FHasFocus = false;
  viewport()->update();
  QAbstractScrollArea::focusOutEvent(e);
}

// ---------------------------------------------------------------------------------------
// Marking and copying
// ---------------------------------------------------------------------------------------
void TTerminalWindow::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  setFocus();
  FMouseDown = true;
  FMouseMoved = false;
  const QPoint pos = e->position().toPoint();
  // Shift-click extends an existing mark that spans more than one row. Without a persistent mark,
  // a new mark starts at the press. With one, the old mark stays until the mouse moves, and
  // mouseMoveEvent then starts the new mark at the press point.
  if ((e->modifiers() & Qt::ShiftModifier) && FBuffer->MarkStartRow != FBuffer->MarkEndRow) {
    FBuffer->Marking = true;
    FBuffer->bUpdateMarks(pos.x(), pos.y());
  } else if (!FPersistentMark) {
    FBuffer->bFixMarking(pos.x(), pos.y());
  }
  FMarkX = pos.x();
  FMarkY = pos.y();
  FMarkTimer.start();
  viewport()->update();
}

void TTerminalWindow::mouseMoveEvent(QMouseEvent* e) {
  if (!FMouseDown) return;
  const QPoint pos = e->position().toPoint();
  if (!FMouseMoved && FPersistentMark && !FBuffer->Marking) FBuffer->bFixMarking(FMarkX, FMarkY);
  FMouseMoved = true;
  FMarkX = pos.x();
  FMarkY = pos.y();
  FBuffer->bUpdateMarks(pos.x(), pos.y());
  viewport()->update();
}

void TTerminalWindow::mouseReleaseEvent(QMouseEvent*) {
  FMouseDown = false;
  FMarkTimer.stop();
  FBuffer->Marking = false;
}

void TTerminalWindow::AutoScrollMark() {
  if (!FMouseDown) return;
  const int h = viewport()->height();
  int dy = 0;
  // A pointer more than 20 pixels past the top or bottom scrolls 3 rows per 50 ms tick, otherwise
  // 1, and the mark follows it.
  if (FMarkY < 0) dy = FMarkY < -20 ? -3 : -1;
  if (FMarkY > h) dy = FMarkY > h + 20 ? 3 : 1;
  if (dy == 0) return;
  FBuffer->bScroll(0, dy);
  FBuffer->bUpdateMarks(FMarkX, FMarkY);
  UpdateScrollBars();
  viewport()->update();
}

void TTerminalWindow::CopyMark() {
  TBuffer& b = *FBuffer;
  // An empty mark leaves the clipboard unchanged.
  if (b.MarkStartRow == b.MarkEndRow && b.MarkStartCol == b.MarkEndCol) return;
  std::string text;
  for (int row = b.MarkStartRow; row <= b.MarkEndRow; ++row) {
    const std::string line = b.RowText(row);
    int from = row == b.MarkStartRow ? b.MarkStartCol : 0;
    int to = row == b.MarkEndRow ? b.MarkEndCol : b.Columns - 1;
    // The columns are clamped to the row, and every row, the last one included, ends with CR LF
    // before the text is converted from code page 1252 to UTF-8 for the clipboard.
    from = std::clamp(from, 0, b.Columns - 1);
    to = std::clamp(to, from, b.Columns - 1);
    text += line.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from + 1));
    text += "\r\n";
  }
  QApplication::clipboard()->setText(QString::fromStdString(Cp1252ToUtf8(text)));
}
