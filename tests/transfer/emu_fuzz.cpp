// Fuzz target: host bytes through each emulator into a terminal buffer. Byte 0 bits 0-6 choose
// the emulator (none, ANSI, VT52, VT100, ANSI-BBS), bytes 1 and 2 the buffer's geometry.
//
// Byte 0 bit 7 clear: the rest are arbitrary host bytes, and the cursor stays in the buffer.
// Bit 7 set: the rest are sequences of the emulator's tables, three bytes each (which one, and
// its numbers), on a buffer whose rows are its screen. Each goes to the buffer and to a model
// of the screen that the test keeps by the tables of the sequences below: after each sequence
// the cursor stands where the model's does and the buffer has answered what the model has, and
// every 16 sequences and at the end every character of the screen is the model's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/Swtbuff.h"

namespace {

class FuzzBuffer : public TBuffer {
 public:
  FuzzBuffer() : TBuffer(0, 80, 25) {}
  std::string replied;

 protected:
  void bWriteReply(std::string_view text) override { replied += text; }
};

void Proc(void* d, char c, TEmuCommandLo& cmd) { aeProcessAnsiChar(static_cast<TAnsiEmulator*>(d), c, cmd); }

// ----- the model: a screen of rows x columns, its cursor, the replies to the host

constexpr int kAny = -1;  // a cell whose character is left open

struct TScreen {
  TScreen(int rows, int columns, TEmulatorType type)
      : Rows(rows), Columns(columns), Type(type), Cells(static_cast<std::size_t>(rows * columns), ' ') {}
  int Rows, Columns;
  TEmulatorType Type;
  std::vector<int> Cells;
  int Row = 0, Col = 0;
  // A character written in the last column: the next one written goes to the next line first.
  bool WrapPending = false;
  bool Saved = false;
  int SavedRow = 0, SavedCol = 0;
  std::string Replies;

  int& At(int row, int col) { return Cells[static_cast<std::size_t>(row * Columns + col)]; }
  void Blank(int from, int to) {  // cells from..to-1
    for (int i = std::max(from, 0); i < std::min(to, Rows * Columns); ++i)
      Cells[static_cast<std::size_t>(i)] = ' ';
  }
  int Here() const { return Row * Columns + Col; }

  void Write(char c) {
    if (WrapPending) {
      WrapPending = false;
      Col = 0;
      LineFeed();
    }
    At(Row, Col) = static_cast<unsigned char>(c);
    if (Col + 1 >= Columns)
      WrapPending = true;
    else
      ++Col;
  }
  // One row down; at the last row the screen moves up and the new last row is blank.
  void LineFeed() {
    if (Row + 1 < Rows) {
      ++Row;
      return;
    }
    std::copy(Cells.begin() + Columns, Cells.end(), Cells.begin());
    Blank((Rows - 1) * Columns, Rows * Columns);
  }
  // The control characters that are written: a line feed, a carriage return, a backspace.
  void Control(char c) {
    WrapPending = false;
    if (c == '\n') LineFeed();
    if (c == '\r') Col = 0;
    if (c == '\b' && Col > 0) {
      --Col;
      if (Type != etVT100) At(Row, Col) = ' ';  // a VT100's backspace only moves
    }
  }
  // Every command other than a written character (or none, or the attributes) ends a pending
  // wrap.
  void Command() { WrapPending = false; }
  void Up(int n) { Row = std::max(0, Row - n); }
  void Down(int n) {
    if (Row + n < Rows) Row += n;
  }
  void Right(int n) {
    if (Col + n < Columns)
      Col += n;
    else if (Type == etVT100)
      Col = Columns - 1;  // a VT100 stops at the right margin
  }
  void Left(int n) { Col -= std::min(n, Col); }
  void Position(int row, int col) {
    if (col > 0) Col = std::min(col, Columns) - 1;
    if (row > 0) Row = row - 1;
  }
  void ClearScreen() {
    Blank(0, Rows * Columns);
    Row = Col = 0;
  }
  void EraseInDisplay(int how) {
    if (how == 0) Blank(Here(), Rows * Columns);
    if (how == 1) Blank(0, Here() + 1);
    if (how == 2) ClearScreen();
  }
  void EraseInLine(int how) {
    const int start = Row * Columns;
    if (how == 0) {
      Blank(Here(), start + Columns);
      // Whether the first cell of the next row goes too is the implementer's.
      if (Row + 1 < Rows) At(Row + 1, 0) = kAny;
    }
    if (how == 1) Blank(start, Here() + 1);
    if (how == 2) Blank(start, start + Columns);
  }
  // At the top row the screen moves down and the top row is blank; below it the cursor goes up.
  void ReverseIndex() {
    if (Row > 0) {
      --Row;
      return;
    }
    std::copy_backward(Cells.begin(), Cells.end() - Columns, Cells.end());
    Blank(0, Columns);
  }
  void Save() {
    Saved = true;
    SavedRow = Row;
    SavedCol = Col;
  }
  void Restore() {
    if (Saved) {
      Row = SavedRow;
      Col = SavedCol;
      Saved = false;
    } else if (Type == etANSI) {
      Row = Col = 0;
    }
  }
  void Report() { Replies += "\033[" + std::to_string(Row + 1) + ";" + std::to_string(Col + 1) + "R"; }
};

// ----- the sequences

// A number as the host writes it; with `empty` none at all (which counts as 1), with `zeros`
// behind leading zeros.
std::string Number(int n, bool empty, bool zeros) {
  if (empty) return "";
  return (zeros ? "00" : "") + std::to_string(n);
}

// The sequences of VT52 and those of the other emulations that op chooses from.
constexpr int kVt52Kinds = 14, kAnsiKinds = 23;

// The sequence that op, a and b choose for the model's emulator, applied to the model; the
// bytes for the buffer.
std::string Sequence(TScreen& m, std::uint8_t op, std::uint8_t a, std::uint8_t b) {
  const bool empty = b & 1, zeros = b & 2;
  // A count: 0 moves as 1, none as 1.
  const int n = a % (std::max(m.Rows, m.Columns) + 3);
  const int count = empty || n == 0 ? 1 : n;
  const std::string num = Number(n, empty, zeros);
  // Text (without the escape and the controls), and the controls that are written.
  const int which = op % (m.Type == etVT52 ? kVt52Kinds : kAnsiKinds);
  if (which < 4) {
    const char c = which < 3 ? static_cast<char>(' ' + a % 95) : "\r\n\b"[a % 3];
    if (which < 3)
      m.Write(c);
    else
      m.Control(c);
    return std::string(1, c);
  }
  if (m.Type == etVT52) {
    if (which == 13) {
      // Any other character behind ESC is written: "[" included, VT52 knows no CSI.
      const char c = "FGI<=>[YEMab"[a % 12];
      m.Write(c);
      return std::string("\033") + c;
    }
    m.Command();
    switch (which) {
      case 4:
        m.Up(1);
        return "\033A";
      case 5:
        m.Down(1);
        return "\033B";
      case 6:
        m.Right(1);
        return "\033C";
      case 7:
        m.Left(1);
        return "\033D";
      case 8:
        m.Position(1, 1);
        return "\033H";
      case 9:
        m.ClearScreen();
        return "\033J";
      case 10:
        m.EraseInLine(2);
        return "\033K";
      case 11:
        m.Replies += "\033/Z";
        return "\033Z";
      default:
        m.ClearScreen();
        return "\x0c";
    }
  }
  const bool vt100 = m.Type == etVT100;
  switch (which) {
    case 4:
    case 5:
    case 6:
    case 7: {
      // Up, down, right, left.
      static void (TScreen::*const moves[])(int) = {&TScreen::Up, &TScreen::Down, &TScreen::Right,
                                                    &TScreen::Left};
      m.Command();
      (m.*moves[which - 4])(count);
      return "\033[" + num + "ABCD"[which - 4];
    }
    case 8: {
      // A position on the screen (row 0 and column 0 count as 1).
      const int row = a % (m.Rows + 1), col = b % (m.Columns + 4);
      m.Command();
      m.Position(std::max(row, 1), std::max(col, 1));
      return "\033[" + std::to_string(row) + ";" + std::to_string(col) + (op & 0x80 ? "f" : "H");
    }
    case 9: {
      const int how = a % 4;
      m.Command();
      m.EraseInDisplay(empty ? 0 : how);
      return "\033[" + Number(how, empty, zeros) + "J";
    }
    case 10: {
      const int how = a % 4;
      m.Command();
      m.EraseInLine(empty ? 0 : how);
      return "\033[" + Number(how, empty, zeros) + "K";
    }
    case 11:
      // Index: down, at the bottom the screen moves up. Next line: down without moving the
      // screen, to the first column. Reverse index.
      m.Command();
      if (a % 3 == 0) {
        m.LineFeed();
        return "\033D";
      }
      if (a % 3 == 1) {
        m.Down(1);
        m.Col = 0;
        return "\033E";
      }
      m.ReverseIndex();
      return "\033M";
    case 12:
      // Attributes change nothing on the screen's text.
      return "\033[" + std::to_string(a % 50) + ";" + std::to_string(b % 50) + "m";
    case 13:
      m.Command();
      m.Report();
      return "\033[6n";
    case 14:
      m.Command();
      m.ClearScreen();
      return "\x0c";
    case 15:
      // Save and restore: ESC 7 and ESC 8 on a VT100, CSI s and CSI u elsewhere, where ESC 7
      // and ESC 8 are written.
      m.Command();
      if (a & 1)
        m.Save();
      else
        m.Restore();
      if (vt100) return a & 1 ? "\0337" : "\0338";
      return a & 1 ? "\033[s" : "\033[u";
    case 16:
      if (vt100) {
        m.Command();
        m.Replies += "\033[?1;0c";
        return "\033[0c";
      }
      m.Write(a & 1 ? '7' : '8');
      return a & 1 ? "\0337" : "\0338";
    default: {
      // Next and previous line, column and row absolute, erase characters: ANSI's; a VT100
      // writes their final character.
      const char final = "EFGd`X"[a % 6];
      // Row absolute names a row of the screen.
      const std::string bytes = "\033[" + (final == 'd' ? std::to_string(1 + b % m.Rows) : num) + final;
      if (vt100) {
        m.Write(final);
        return bytes;
      }
      m.Command();
      switch (final) {
        case 'E':
          m.Down(count);
          m.Col = 0;
          break;
        case 'F':
          m.Up(count);
          m.Col = 0;
          break;
        case 'G':
        case '`':
          m.Position(0, count);
          break;
        case 'd':
          m.Position(1 + b % m.Rows, 0);
          break;
        case 'X':
          // Erase characters takes 0 as it is.
          m.Blank(m.Here(), m.Here() + (empty ? 1 : n));
          break;
      }
      return bytes;
    }
  }
}

void Check(FuzzBuffer& b, const TScreen& m, bool cells) {
  if (b.CurRow != m.Row || b.CurCol != m.Col || b.replied != m.Replies) __builtin_trap();
  if (!cells) return;
  for (std::size_t i = 0; i < m.Cells.size(); ++i)
    if (m.Cells[i] != kAny && b.CharPlane()[i] != m.Cells[i]) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const TEmulatorType types[] = {etNone, etANSI, etVT52, etVT100, etANSIBBS};
  const bool table = data[0] & 0x80;
  FuzzBuffer b;
  std::uint16_t columns = static_cast<std::uint16_t>(1 + data[1] % 133);
  std::uint16_t page = static_cast<std::uint16_t>(1 + (data[2] & 0x1F));
  std::uint16_t rows = table ? page : static_cast<std::uint16_t>(page + (data[2] >> 5) * 9);
  b.bNewBuffer(rows, columns, page);
  b.bSetClientSize(static_cast<std::uint16_t>(columns - (table ? 0 : data[1] >> 7)), page);
  TAnsiEmulator* emu = nullptr;
  aeInitAnsiEmulator(emu);
  emu->emuType = types[(data[0] & 0x7F) % 5];
  b.SetUserEmulator(emu, Proc);
  if (!table) {
    for (std::size_t i = 3; i < size; ++i) {
      b.bProcessChar(static_cast<char>(data[i]));
      if (b.CurRow >= b.Rows || b.CurCol >= b.Columns) __builtin_trap();
    }
  } else if (emu->emuType != etNone) {
    TScreen model(rows, columns, static_cast<TEmulatorType>(emu->emuType));
    for (std::size_t i = 3, n = 0; i + 2 < size; i += 3, ++n) {
      for (char c : Sequence(model, data[i], data[i + 1], data[i + 2])) b.bProcessChar(c);
      Check(b, model, n % 16 == 15);
    }
    Check(b, model, true);
  }
  b.bForcePaint();
  aeDoneAnsiEmulator(emu);
  return 0;
}
