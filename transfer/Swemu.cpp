// ANSI (ECMA-48), VT100 and VT52 parser and the emulator component.
#include "transfer/Swemu.h"

#include <algorithm>
#include <cstring>

// Keeps at most MaxOtherLen (11) bytes, with the length in Other[0]. A 14-character text stores
// its first 11 bytes and Other[0] = 11, so Other never overflows its 12 bytes.
void TEmuCommandLo::SetOther(const std::string& s) {
  std::size_t n = std::min<std::size_t>(s.size(), MaxOtherLen);
  Other[0] = static_cast<unsigned char>(n);
  std::memcpy(Other + 1, s.data(), n);
}

// Allocation always succeeds or throws, so the result is always true. The caller owns the object
// and releases it with aeDoneAnsiEmulator.
bool aeInitAnsiEmulator(TAnsiEmulator*& emulator) {
  emulator = new TAnsiEmulator();
  return true;
}

// Nulls the caller's pointer, so a second call only deletes nullptr.
void aeDoneAnsiEmulator(TAnsiEmulator*& emulator) {
  delete emulator;
  emulator = nullptr;
}

// Only bit 1 is read. Any call switches the type: with the bit set it selects VT100, and without
// it, ANSI BBS.
void aeOptionsOn(TAnsiEmulator* emulator, std::uint32_t options) {
  if (!emulator) return;
  emulator->emuType = (options & 1) ? etVT100 : etANSIBBS;
}

// The mirror of aeOptionsOn: bit 1 set selects ANSI BBS, and bit 1 clear selects VT100.
void aeOptionsOff(TAnsiEmulator* emulator, std::uint32_t options) {
  if (!emulator) return;
  emulator->emuType = (options & 1) ? etANSIBBS : etVT100;
}

// True only when bit 1 is asked about and the emulator is currently VT100.
bool aeOptionsAreOn(const TAnsiEmulator* emulator, std::uint32_t options) {
  return emulator && (options & 1) && emulator->emuType == etVT100;
}

namespace {

// Run after every finished or refused sequence. It makes all five digit strings empty, so omitted
// parameters take their defaults in ConvertParams, and it restarts at parameter 1.
void ResetParser(TAnsiEmulator& e) {
  e.emuParamIndex = 1;
  for (auto& p : e.emuParamStr) p[0] = 0;
  e.emuParserState = GotNone;
  e.emuIndex = 0;
  e.emuSequence[0] = 0;
}

// Command parameters are bytes; larger numbers stop at the largest byte instead of wrapping
// round to a small, wrong value.
std::uint8_t ParamByte(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// An empty digit string becomes 1, and "12" becomes 12. For example, "ESC[;5H" gives params 1 and
// 5, so H goes to X = 5, Y = 1. The first-parameter overrides below run last, so they replace the
// default of 1.
void ConvertParams(TAnsiEmulator& e, char final) {
  for (int i = 0; i < MaxParams; ++i) {
    const char* s = e.emuParamStr[i];
    std::int32_t v = 1;
    if (*s) {
      v = 0;
      for (; *s; ++s) v = v * 10 + (*s - '0');  // at most 5 digits: no overflow
    }
    e.emuParams[i] = v;
  }
  // A cursor movement or position of 0 moves as one of 1, as on a VT100.
  if (final != 0 && std::strchr("ABCDHfeaEFG`d", final) != nullptr)
    for (auto& v : e.emuParams)
      if (v == 0) v = 1;
  // An omitted first parameter means 0 here, not 1. So "ESC[m" resets the attributes, and "ESC[J"
  // erases with mode 0, or mode 2 for VT52.
  if (e.emuParamStr[0][0] == 0) {
    if (final == 'J' || final == 'K')
      e.emuParams[0] = e.emuType == etVT52 ? 2 : 0;
    else if (final == 'm')
      e.emuParams[0] = 0;
  }
}

// VT100 clears the attributes first, so each sequence replaces them. The ANSI types add to the
// attributes left by earlier sequences. Colours persist in the caller's record, because only the
// codes named here change them. Unlisted codes are ignored. For example, "ESC[1;31m" sets bold and
// foreground 1, which then becomes 9.
void SelectGraphicRendition(TAnsiEmulator& e, TEmuCommandLo& cmd) {
  if (e.emuType == etVT100) e.emuAttr = 0;
  // emuParamIndex counts the parameters seen: one plus each ';', or '?'.
  int count = std::clamp(e.emuParamIndex, 1, MaxParams);
  for (int i = 0; i < count; ++i) {
    int p = e.emuParams[i];
    switch (p) {
      case 0:
        cmd.FgColor = 7;
        cmd.BkColor = 0;
        e.emuAttr = 0;
        break;
      case 1:
        e.emuAttr |= eattrBold;
        break;
      case 4:
        e.emuAttr |= eattrUnderline;
        break;
      case 5:
        e.emuAttr |= eattrBlink;
        break;
      case 7:
        e.emuAttr |= eattrReverse;
        break;
      case 8:
        e.emuAttr |= eattrInvisible;
        break;
      case 22:
        e.emuAttr &= static_cast<std::uint8_t>(~eattrBold);
        break;
      case 24:
        e.emuAttr &= static_cast<std::uint8_t>(~eattrUnderline);
        break;
      case 25:
        e.emuAttr &= static_cast<std::uint8_t>(~eattrBlink);
        break;
      case 27:
        e.emuAttr &= static_cast<std::uint8_t>(~eattrReverse);
        break;
      case 28:
        e.emuAttr &= static_cast<std::uint8_t>(~eattrInvisible);
        break;
      case 39:
        cmd.FgColor = 7;
        break;
      case 49:
        cmd.BkColor = 0;
        break;
      default:
        if (p >= 30 && p <= 37)
          cmd.FgColor = static_cast<std::uint8_t>(p - 30);
        else if (p >= 40 && p <= 47)
          cmd.BkColor = static_cast<std::uint8_t>(p - 40);
        break;
    }
  }
  // Bold lifts a base colour into the bright half (1 becomes 9). A colour already at 8 or above is
  // left alone, so the lift is never applied twice.
  if ((e.emuAttr & eattrBold) && cmd.FgColor < 8) cmd.FgColor = static_cast<std::uint8_t>(cmd.FgColor + 8);
  cmd.ExtAttr = e.emuAttr;
  cmd.Cmd = 16;
}

// Values are clamped to a byte, so a column of 300 is sent as 255.
void SetCmd(TEmuCommandLo& cmd, std::uint8_t code, std::int32_t x, std::int32_t y) {
  cmd.Cmd = code;
  cmd.X = ParamByte(x);
  cmd.Y = ParamByte(y);
}

// Maps an ANSI final character to a command. X carries a column or count, and Y a row or count.
// The caller has preset Cmd to 1, so any final not listed keeps it.
void AnsiFinal(TAnsiEmulator& e, char c, TEmuCommandLo& cmd) {
  std::int32_t p1 = e.emuParams[0], p2 = e.emuParams[1];
  switch (c) {
    case '@':
      SetCmd(cmd, 66, p1, 0);
      break;
    case 'A':
      SetCmd(cmd, 3, 0, p1);
      break;
    case 'B':
    case 'e':
      SetCmd(cmd, 4, 0, p1);
      break;
    case 'C':
    case 'a':
      SetCmd(cmd, 5, p1, 0);
      break;
    case 'D':
      SetCmd(cmd, 6, p1, 0);
      break;
    case 'E':
      SetCmd(cmd, 35, 0, p1);
      break;
    case 'F':
      SetCmd(cmd, 36, 0, p1);
      break;
    case 'G':
    case '`':
      SetCmd(cmd, 33, p1, 0);
      break;
    case 'H':
    case 'f':
      // Rows come first in the sequence but X is the column, so the two parameters are swapped.
      SetCmd(cmd, 2, p2, p1);
      break;
    case 'I':
      SetCmd(cmd, 34, p1, 0);
      break;
    case 'J':
      SetCmd(cmd, 50, p1, 0);
      break;
    case 'K':
      // The Y value for J and K differs between this mapping and the VT100 one.
      SetCmd(cmd, 52, p1, 1);
      break;
    case 'L':
      SetCmd(cmd, 67, 0, p1);
      break;
    case 'M':
      SetCmd(cmd, 45, 0, p1);
      break;
    case 'N':
      SetCmd(cmd, 51, p1, 0);
      break;
    case 'O':
      SetCmd(cmd, 47, p1, 0);
      break;
    case 'P':
      SetCmd(cmd, 43, p1, 0);
      break;
    case 'Q':
      SetCmd(cmd, 93, p1, 0);
      break;
    case 'R':
      SetCmd(cmd, 37, p2, p1);
      break;
    case 'S':
      SetCmd(cmd, 105, 0, p1);
      break;
    case 'T':
      SetCmd(cmd, 92, 0, p1);
      break;
    case 'U':
      SetCmd(cmd, 77, 0, p1);
      break;
    case 'V':
      SetCmd(cmd, 82, 0, p1);
      break;
    case 'W':
      SetCmd(cmd, 39, p1, 0);
      break;
    case 'X':
      SetCmd(cmd, 49, p1, 0);
      break;
    case 'Y':
      SetCmd(cmd, 40, 0, p1);
      break;
    case 'Z':
      SetCmd(cmd, 31, p1, 0);
      break;
    case 'b':
      SetCmd(cmd, 87, p1, 0);
      break;
    case 'c':
      SetCmd(cmd, 41, p1, 1);
      break;  // answered like a VT100, not with the VT52 reply
    case 'd':
      SetCmd(cmd, 111, 0, p1);
      break;
    case 'g':
      SetCmd(cmd, 106, p1, 0);
      break;
    case 'h':
      SetCmd(cmd, 13, p1, 0);
      break;
    case 'i':
      SetCmd(cmd, 74, p1, 0);
      break;
    case 'l':
      SetCmd(cmd, 90, p1, 0);
      break;
    case 'm':
      SelectGraphicRendition(e, cmd);
      break;
    case 'n':
      SetCmd(cmd, 19, p1, 0);
      break;
    case 'o':
      SetCmd(cmd, 42, p1, 0);
      break;
    // Gives the same codes as ESC 7 and ESC 8 in VT100 mode.
    case 's':
      cmd.Cmd = 17;
      break;
    case 'u':
      cmd.Cmd = 18;
      break;
    default:
      break;  // unknown: the character is written
  }
}

// Covers a smaller set of finals than AnsiFinal. Any other final keeps the preset Cmd 1.
void Vt100Final(TAnsiEmulator& e, char c, TEmuCommandLo& cmd) {
  std::int32_t p1 = e.emuParams[0], p2 = e.emuParams[1];
  switch (c) {
    case 'A':
      SetCmd(cmd, 3, 0, p1);
      break;
    case 'B':
      SetCmd(cmd, 4, 0, p1);
      break;
    case 'C':
      SetCmd(cmd, 5, p1, 0);
      break;
    case 'D':
      SetCmd(cmd, 6, p1, 0);
      break;
    case 'H':
    case 'f':
      SetCmd(cmd, 2, p2, p1);
      break;
    case 'J':
      SetCmd(cmd, 50, p1, 1);
      break;
    case 'K':
      SetCmd(cmd, 52, p1, 0);
      break;
    case 'L':
      SetCmd(cmd, 67, 0, p1);
      break;
    case 'M':
      SetCmd(cmd, 45, 0, p1);
      break;
    case 'R':
      SetCmd(cmd, 37, p2, p1);
      break;
    case 'c':
      // Only an explicit "ESC[0c" is answered. A bare "ESC[c" has an empty first string, so 'c'
      // keeps Cmd 1.
      if (e.emuParamStr[0][0] != 0 && p1 == 0) SetCmd(cmd, 41, 0, 1);
      break;
    case 'h':
    case 'l': {
      // 1 marks an unmatched mode. The record already holds Cmd 1, so an unknown mode just has its
      // final written. X is 1 for 'h' and 0 for 'l'.
      std::uint8_t code = 1;
      switch (p1) {
        case 2:
          code = 71;
          break;
        case 3:
          code = 38;
          break;
        case 4:
          code = 69;
          break;
        case 20:
          code = 72;
          break;
        default:
          break;
      }
      if (code != 1) SetCmd(cmd, code, c == 'h' ? 1 : 0, 0);
      break;
    }
    case 'i':
      SetCmd(cmd, 74, p1, 0);
      break;
    case 'm':
      SelectGraphicRendition(e, cmd);
      break;
    case 'n':
      SetCmd(cmd, 19, p1, 0);
      break;
    // 'q' is consumed with no command.
    case 'q':
      cmd.Cmd = 0;
      break;
    case 'r':
      // An omitted bottom margin means the bottom of the screen (0 here; the buffer fills
      // in its page height), not line 1.
      SetCmd(cmd, 113, p1, e.emuParamStr[1][0] ? p2 : 0);
      break;
    default:
      break;
  }
}

// ESC followed by one character, for the ANSI and VT100 types.
void EscapeFinal(TAnsiEmulator& e, char c, TEmuCommandLo& cmd) {
  // In VT100 mode, the letters routed through ansiOnly keep the preset Cmd 1. Only '7', '8', '=',
  // '>' and 'Z' act only for VT100. D, E, H, M and c act for both.
  bool vt100 = e.emuType == etVT100;
  auto ansiOnly = [&](std::uint8_t code) {
    if (!vt100) cmd.Cmd = code;
  };
  switch (c) {
    case '7':
      if (vt100) cmd.Cmd = 17;
      break;
    case '8':
      if (vt100) cmd.Cmd = 18;
      break;
    case '=':
    case '>':
      if (vt100) cmd.Cmd = 0;
      break;
    case 'D':
      SetCmd(cmd, 4, 0, 1);
      break;
    case 'E':
      cmd.Cmd = 76;
      break;
    case 'F':
      ansiOnly(102);
      break;
    case 'G':
      ansiOnly(56);
      break;
    case 'H':
      cmd.Cmd = 65;
      break;
    case 'I':
      ansiOnly(64);
      break;
    case 'J':
      ansiOnly(112);
      break;
    case 'K':
      ansiOnly(79);
      break;
    case 'L':
      ansiOnly(80);
      break;
    case 'M':
      cmd.Cmd = 88;
      break;
    case 'N':
      ansiOnly(100);
      break;
    case 'O':
      ansiOnly(101);
      break;
    case 'P':
      ansiOnly(44);
      break;
    case 'Q':
      ansiOnly(83);
      break;
    case 'R':
      ansiOnly(84);
      break;
    case 'S':
      ansiOnly(104);
      break;
    case 'T':
      ansiOnly(32);
      break;
    case 'U':
      ansiOnly(75);
      break;
    case 'V':
      ansiOnly(95);
      break;
    case 'W':
      ansiOnly(54);
      break;
    case 'Z':
      if (vt100) SetCmd(cmd, 41, 0, 1);
      break;
    case '\\':
      ansiOnly(103);
      break;
    case '^':
      ansiOnly(81);
      break;
    case 'a':
      ansiOnly(68);
      break;
    case 'b':
      ansiOnly(53);
      break;
    case 'c':
      cmd.Cmd = 89;
      break;
    default:
      break;
  }
}

// VT52 escapes take no parameters, so every movement is by one. Home is (1,1), and J and K use
// mode 2.
void Vt52Escape(char c, TEmuCommandLo& cmd) {
  switch (c) {
    case 'A':
      SetCmd(cmd, 3, 0, 1);
      break;
    case 'B':
      SetCmd(cmd, 4, 0, 1);
      break;
    case 'C':
      SetCmd(cmd, 5, 1, 0);
      break;
    case 'D':
      SetCmd(cmd, 6, 1, 0);
      break;
    case 'H':
      SetCmd(cmd, 2, 1, 1);
      break;
    case 'J':
      SetCmd(cmd, 50, 2, 0);
      break;
    case 'K':
      SetCmd(cmd, 52, 2, 0);
      break;
    case 'Z':
      SetCmd(cmd, 41, 0, 0);
      break;
    case 'c':
      cmd.Cmd = 89;
      break;
    default:
      break;
  }
}

// Advances to the next parameter; false (and the sequence refused) past the fifth.
bool NextParam(TAnsiEmulator& e, TEmuCommandLo& cmd) {
  // '?' also calls this, so in "ESC[?25h" the digits land in the second slot. A fifth ';' would
  // open a sixth slot, so the sequence is refused with Cmd 255 and its collected text. For
  // example, "ESC[1;2;3;4;5;" is cut to 11 bytes by SetOther.
  ++e.emuParamIndex;
  if (e.emuParamIndex > MaxParams) {
    cmd.Cmd = 255;
    cmd.SetOther(std::string(e.emuSequence, static_cast<std::size_t>(e.emuIndex)));
    ResetParser(e);
    return false;
  }
  return true;
}

// The slot index is clamped to 0..4. Digits past the fifth are dropped, so "123456" keeps 12345.
void AppendDigit(TAnsiEmulator& e, char c) {
  int i = std::clamp(e.emuParamIndex, 1, MaxParams) - 1;
  std::size_t n = std::strlen(e.emuParamStr[i]);
  // Leading zeros count for nothing (a VT100 takes "0004" as 4): only the value's own digits
  // fill the five places.
  if (n == 1 && e.emuParamStr[i][0] == '0') n = 0;
  if (n < MaxParamDigits) {
    e.emuParamStr[i][n] = c;
    e.emuParamStr[i][n + 1] = 0;
  }
}

}  // namespace

// Returns Cmd 1 (write the character) when there is no emulator or its type is etNone. Otherwise
// the character is added to the collected sequence and the parser state decides the command. Cmd 0
// is used for characters that only feed a sequence or are swallowed.
void aeProcessAnsiChar(TAnsiEmulator* emulator, char c, TEmuCommandLo& command) {
  if (!emulator || emulator->emuType == etNone) {
    command.Ch = c;
    command.Cmd = 1;
    return;
  }
  TAnsiEmulator& e = *emulator;
  // emuFlagsReset starts at 1. So the first character after creation resets the caller's colours
  // to 7 on 0 and clears the attributes.
  if (e.emuFlagsReset) {
    e.emuFlagsReset = 0;
    command.FgColor = 7;
    command.BkColor = 0;
    command.ExtAttr = 0;
    e.emuAttr = 0;
  }
  // A new sequence starts only from GotNone, so the buffer keeps everything since ESC.
  if (e.emuParserState == GotNone) {
    e.emuIndex = 0;
    e.emuSequence[0] = 0;
  }
  // Past 20 characters the rest are still parsed, but they are not kept for a refusal report.
  if (e.emuIndex < MaxSequenceLen) {
    e.emuSequence[e.emuIndex++] = c;
    e.emuSequence[e.emuIndex] = 0;
  }
  command.Ch = c;
  command.Cmd = 0;
  command.Emulation = static_cast<std::uint8_t>(e.emuType);

  switch (e.emuParserState) {
    case GotNone:
      switch (c) {
        // A tab gives 21 and a form feed gives 9 with X = 2. Shift-out and shift-in are swallowed.
        // Everything else, CR and LF included, is written as plain text.
        case 9:
          command.Cmd = 21;
          break;
        case 12:
          SetCmd(command, 9, 2, 0);
          break;
        case 14:
        case 15:
          command.Cmd = 0;
          break;
        case 27:
          e.emuParserState = GotEscape;
          break;
        default:
          command.Cmd = 1;
          e.emuIndex = 0;
          e.emuSequence[0] = 0;
          break;
      }
      break;

    // '[' opens a parameter sequence, except on VT52. '(' and ')' open a character-set choice only
    // on VT100. Any other character ends a one-character escape, with Cmd preset to 1 for letters
    // not mapped.
    case GotEscape:
      if (c == '[' && e.emuType != etVT52) {
        e.emuParserState = GotControlSeqIntro;
        break;
      }
      if ((c == '(' || c == ')') && e.emuType == etVT100) {
        e.emuParserState = c == '(' ? GotLeftBrace : GotRightBrace;
        break;
      }
      command.Cmd = 1;
      if (e.emuType == etVT52)
        Vt52Escape(c, command);
      else
        EscapeFinal(e, c, command);
      ResetParser(e);
      break;

    case GotControlSeqIntro:
    case GotParam:
    case GotSemiColon:
      if (e.emuType == etVT52) {  // not reached: VT52 never enters these states
        command.Cmd = 1;
        ResetParser(e);
      } else if (e.emuType == etVT100 && (c == 8 || c == 10 || c == 11 || c == 12 || c == 13)) {
        // A VT100 carries out a cursor control that comes inside a sequence and goes on with
        // the sequence; vertical tab and form feed move down as a line feed does.
        command.Cmd = 1;
        command.Ch = (c == 11 || c == 12) ? '\n' : c;
      } else if (c >= '0' && c <= '9') {
        // Digits go into the current slot, so "ESC[12;3H" fills "12", then "3".
        AppendDigit(e, c);
        e.emuParserState = GotParam;
      } else if (c == ';') {
        // On refusal, NextParam has already reset the parser, so the state is left as GotNone.
        if (NextParam(e, command)) e.emuParserState = GotSemiColon;
      } else if (c == '=') {
        // ignored
      } else if (c == '?') {
        if (NextParam(e, command)) e.emuParserState = GotQuestionMark;
      } else {
        // Any other character, not only a letter, ends the sequence. It converts the digits, picks
        // the command and resets the parser.
        ConvertParams(e, c);
        command.Cmd = 1;
        if (e.emuType == etVT100)
          Vt100Final(e, c, command);
        else
          AnsiFinal(e, c, command);
        ResetParser(e);
      }
      break;

    case GotLeftBrace:
    case GotRightBrace:
      // Character-set designators 0, 1, 2, A and B are swallowed without changing anything. Any
      // other character is written.
      command.Cmd = (c == '0' || c == '1' || c == '2' || c == 'A' || c == 'B') ? 0 : 1;
      ResetParser(e);
      break;

    case GotQuestionMark:
    case GotQuestionParam:
      // Private modes are recognised only on VT100. There, 'h' and 'l' are swallowed with no mode
      // change. On the other types, the character after '?' ends the sequence and is written.
      if (e.emuType == etVT100 && c >= '1' && c <= '9') {
        AppendDigit(e, c);
        e.emuParserState = GotQuestionParam;
      } else if (e.emuType == etVT100 && (c == 'h' || c == 'l')) {
        command.Cmd = 0;
        ResetParser(e);
      } else {
        command.Cmd = 1;
        ResetParser(e);
      }
      break;

    default:
      // Covers the states this parser never sets: write the character and start over.
      command.Cmd = 1;
      ResetParser(e);
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Component
// ---------------------------------------------------------------------------------------

TSioCustomEmulator::TSioCustomEmulator() = default;

TSioCustomEmulator::~TSioCustomEmulator() {
  NotifyRemoval();  // while the terminal can still tell it by its address
  // Frees the built-in parser if one exists, so FEmuData and FEmuProc no longer point at it.
  SetEmulatorType(etNone);
}

// FEmuData and FEmuProc are cleared along with the parser, because they point at it.
void TSioCustomEmulator::FreeParser() {
  if (FParser) {
    aeDoneAnsiEmulator(FParser);
    FEmuData = nullptr;
    FEmuProc = nullptr;
  }
}

// Adapts the parser to the TEmuProc signature. data is the TAnsiEmulator created in
// SetEmulatorType.
static void ParserProc(void* data, char c, TEmuCommandLo& command) {
  aeProcessAnsiChar(static_cast<TAnsiEmulator*>(data), c, command);
}

// Returns early only when nothing would change. Every type from etANSI to etANSIBBS, VT52 and
// VT100 included, uses the built-in parser. A switch replaces it with a fresh one, so the parser
// state and attributes start over. Switching to etNone keeps any routine set through SetEmuProc.
void TSioCustomEmulator::SetEmulatorType(TEmulatorType type) {
  if (type == FEmulatorType && (FParser || type == etNone)) return;
  if (FEmulatorType >= etANSI && FEmulatorType <= etANSIBBS) FreeParser();
  FEmulatorType = type;
  if (type >= etANSI && type <= etANSIBBS) {
    aeInitAnsiEmulator(FParser);
    FParser->emuType = type;
    FEmuData = FParser;
    FEmuProc = ParserProc;
  }
}

// Drops the built-in parser first, because FreeParser would clear FEmuData after the assignment.
// Once the type is etNone, further SetEmuData or SetEmuProc calls return early and keep each
// other's values.
void TSioCustomEmulator::SetEmuData(void* data) {
  SetEmulatorType(etNone);
  FEmuData = data;
}

void TSioCustomEmulator::SetEmuProc(TEmuProc proc) {
  SetEmulatorType(etNone);
  FEmuProc = proc;
}

// The default type is etANSI with no parser yet. Resetting to etNone and setting etANSI again
// builds the parser once loading ends.
void TSioCustomEmulator::Loaded() {
  ComponentState &= ~csLoading;
  if (FEmulatorType == etANSI && !FParser) {
    FEmulatorType = etNone;
    SetEmulatorType(etANSI);
  }
}

// Virtual, but Dispatch calls it only while OnProcessChar is set.
void TSioCustomEmulator::ProcessChar(char c, TEmuCommand& command) {
  if (OnProcessChar) OnProcessChar(this, c, command);
}

// The handler takes priority over any parsing routine. With neither, the character goes out as Cmd
// 1, to be written.
void TSioCustomEmulator::Dispatch(char c, TEmuCommand& command) {
  if (OnProcessChar) {
    ProcessChar(c, command);
  } else if (FEmuProc) {
    FEmuProc(FEmuData, c, command);
  } else {
    command.Ch = c;
    command.Cmd = 1;
  }
}
