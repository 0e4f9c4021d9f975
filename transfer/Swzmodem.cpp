// ZModem engine.
#include "transfer/Swzmodem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "serial/SioMisc.h"
#include "serial/SioPort.h"
#include "serial/Sioexcept.h"

namespace {

// XON and XOFF are dropped wherever they arrive unescaped in headers or data. Five CAN bytes in a
// row are read as a cancel by CountCan and CollectData. InBufferSize is the capacity of InBuffer,
// which MakeBuffers allocates and Fill keeps within.
constexpr std::uint8_t XON = 0x11, XOFF = 0x13, CAN = 0x18, BS = 0x08;
constexpr std::uint32_t InBufferSize = 16384;
// How long a file header waits for its answer after a ZRINIT came instead (2 seconds).
constexpr std::uint32_t ZrinitGraceTicks = 36;
// Errors allowed while data flow (beyond them the run ends with too many errors).
constexpr std::int32_t MaxDataErrors = 20;

// ---------------------------------------------------------------------------------------
// Check values
// ---------------------------------------------------------------------------------------
struct CrcTables {
  // Table-driven CRC-16 with polynomial 0x1021, processed most significant bit first and started
  // from zero by every caller in this file.
  std::uint16_t c16[256];
  std::uint32_t c32[256];
  // 1: always escaped; 2: escaped when every control character is.
  std::uint8_t esc[256];
  // Builds all three tables once. Each c16 entry shifts i through eight steps of the 0x1021
  // polynomial. Each c32 entry is the reflected CRC-32 step with polynomial 0xEDB88320. The esc
  // table marks every byte whose bits 5 and 6 are both clear (0x00–0x1F and 0x80–0x9F) as a
  // control character.
  CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i << 8;
      for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1);
      c16[i] = static_cast<std::uint16_t>(c);
      std::uint32_t r = i;
      for (int b = 0; b < 8; ++b) r = (r & 1) ? ((r >> 1) ^ 0xEDB88320u) : (r >> 1);
      c32[i] = r;
      esc[i] = (i & 0x60) == 0 ? 2 : 0;
    }
    // These bytes are always escaped, whatever EscapeAll says: 0x10, 0x11, 0x13, 0x18 and the
    // high-bit forms 0x90, 0x91, 0x93. Other control characters are escaped only under EscapeAll.
    for (std::uint8_t b : {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93}) esc[b] = 1;
  }
};
// A function-local static, so the tables are built on first use and the C++ runtime makes that
// first construction thread-safe.
const CrcTables& T() {
  static const CrcTables t;
  return t;
}
// One CRC-16 step: the high byte of the running value, XORed with the new byte, indexes the table.
inline std::uint16_t Crc16(std::uint16_t crc, std::uint8_t c) {
  return static_cast<std::uint16_t>((crc << 8) ^ T().c16[((crc >> 8) ^ c) & 0xFF]);
}
// One reflected CRC-32 step. Callers start from 0xFFFFFFFF and complement the result before
// sending it.
inline std::uint32_t Crc32(std::uint32_t crc, std::uint8_t c) {
  return T().c32[(crc ^ c) & 0xFF] ^ (crc >> 8);
}

// Header bytes 1–4 form a little-endian 32-bit position. Byte 0 is the frame type. For example,
// bytes 00 00 04 00 00 give 1024.
std::uint32_t Position(const std::uint8_t h[5]) {
  return static_cast<std::uint32_t>(h[1]) | (static_cast<std::uint32_t>(h[2]) << 8) |
         (static_cast<std::uint32_t>(h[3]) << 16) | (static_cast<std::uint32_t>(h[4]) << 24);
}
// Writes pos little-endian into the four argument bytes of a header (TxHeader[0..3]), the inverse
// of Position.
void SetPosition(std::uint8_t h[4], std::uint32_t pos) {
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(pos >> (8 * i));
}
// Flags of a received header: ZF0 is its last byte.
std::uint8_t ZF0(const TProtocolData& P) { return P.RxHeader[4]; }
// Flags are numbered from the end of the header, so ZF1 is byte 3 and ZF2 is byte 2. On the
// sending side TxHeader[3] is therefore ZF0 and TxHeader[2] is ZF1.
std::uint8_t ZF1(const TProtocolData& P) { return P.RxHeader[3]; }
std::uint8_t ZF2(const TProtocolData& P) { return P.RxHeader[2]; }

bool IsZmodem(const TProtocolData& P) { return P.ProtocolType == ptZmodem; }
// The subpacket size in use: 8192 bytes with the 8K option, otherwise 1024. This also caps
// received file-header and data subpackets.
std::uint32_t FullBlock(const TProtocolData& P) { return P.Use8K ? 8192 : 1024; }

// ---------------------------------------------------------------------------------------
// Input: received bytes are taken from the dispatcher into InBuffer and read from there.
// ---------------------------------------------------------------------------------------
bool Fill(TProtocolData& P, TSioBaseDispatcher& D) {
  // When everything has been consumed, the buffer is reset to the start. When more than half of it
  // has been consumed, the unread tail is moved to the front, so a partly read frame stays whole
  // while room is made.
  if (P.InHead == P.InTail) {
    P.InHead = P.InTail = 0;
  } else if (P.InHead > InBufferSize / 2) {
    std::memmove(P.InBuffer, P.InBuffer + P.InHead, P.InTail - P.InHead);
    P.InTail -= P.InHead;
    P.InHead = 0;
  }
  const std::uint32_t room = InBufferSize - P.InTail;
  // Takes at most what the dispatcher holds and what fits behind InTail. If GetBlock fails, the
  // bytes are not counted and the buffer is left as it was.
  const std::uint32_t n = std::min(room, D.InBuffUsed());
  if (n > 0 && D.GetBlock(P.InBuffer + P.InTail, n) >= 0) P.InTail += n;
  // True when at least one unread byte is now buffered, whether old or new.
  return P.InTail > P.InHead;
}
// True if unread bytes are in InBuffer or the dispatcher has any waiting. The state machines use
// this to decide whether to loop again instead of returning for the next event.
bool BytesWait(TProtocolData& P, TSioBaseDispatcher& D) { return P.InTail > P.InHead || D.CharReady(); }
// Drops both the dispatcher's input and any unread bytes already copied into InBuffer, so stale
// data cannot be parsed after a reposition or error.
void FlushIn(TProtocolData& P, TSioBaseDispatcher& D) {
  D.FlushInBuffer();
  P.InHead = P.InTail = 0;
}

// ---------------------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------------------
inline void PutEscaped(std::uint8_t*& out, std::uint8_t c, std::uint8_t& last, bool escapeAll) {
  // A byte is escaped as ZDLE followed by the byte XOR 0x40 in three cases: it is always escaped;
  // it is a control character while EscapeAll is on; or it is a CR (either parity) right after an
  // '@' (either parity). For example, 0x11 becomes ZDLE 0x51, and the pair 0x40 0x0D goes out as
  // 0x40 ZDLE 0x4D.
  const std::uint8_t kind = T().esc[c];
  if (kind == 1 || (kind == 2 && escapeAll) || ((c & 0x7F) == 0x0D && (last & 0x7F) == 0x40)) {
    *out++ = ZDLE;
    *out++ = static_cast<std::uint8_t>(c ^ 0x40);
  } else {
    *out++ = c;
  }
  // last carries the previous raw byte across calls so the '@'-then-CR rule also works across a
  // header/subpacket boundary; callers keep it in LastSent.
  last = c;
}

void Put(TProtocolData& P, TSioBaseDispatcher& D, const void* data, std::uint32_t len) {
  if (len == 0) return;
  // Only the first output failure is recorded as the protocol error. Later ones leave it
  // unchanged.
  int r = D.PutBlock(data, len);
  if (r < 0 && P.ProtocolError == 0) apProtocolError(P, r);
}

void SendHexHeader(TProtocolData& P, TSioBaseDispatcher& D, std::uint8_t type, const std::uint8_t h[4]) {
  // A hex header is at most 21 bytes: four lead bytes, 14 hex digits for the five header bytes and
  // the two CRC bytes, CR, LF with its high bit set, and an optional XON. That fits the 32-byte
  // buffer.
  static const char hex[] = "0123456789abcdef";
  std::uint8_t buf[32];
  std::size_t n = 0;
  buf[n++] = ZPAD;
  buf[n++] = ZPAD;
  buf[n++] = ZDLE;
  buf[n++] = ZHEX;
  // Unlike binary headers, the hex form always carries CRC-16 over the type and four argument
  // bytes, sent high byte first. CollectHeader accepts only lowercase digits, which matches the
  // hex table here.
  std::uint16_t crc = 0;
  const std::uint8_t bytes[5] = {type, h[0], h[1], h[2], h[3]};
  for (std::uint8_t b : bytes) {
    buf[n++] = static_cast<std::uint8_t>(hex[b >> 4]);
    buf[n++] = static_cast<std::uint8_t>(hex[b & 15]);
    crc = Crc16(crc, b);
  }
  for (std::uint8_t b : {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc & 0xFF)}) {
    buf[n++] = static_cast<std::uint8_t>(hex[b >> 4]);
    buf[n++] = static_cast<std::uint8_t>(hex[b & 15]);
  }
  buf[n++] = 0x0D;
  buf[n++] = 0x8A;
  // No XON follows a ZFIN or a ZACK.
  if (type != ZFIN && type != ZACK) buf[n++] = XON;
  Put(P, D, buf, static_cast<std::uint32_t>(n));
  // LastFrame records the frame just sent. HeaderDone compares against it to decide whether an
  // incoming position is taken and whether a ZEOF is stale.
  P.LastFrame = type;
  // Hex output ends in a fixed line ending, so the escape history for the '@'-then-CR rule starts
  // over.
  P.LastSent = 0;
}

// CRC-32 is used only when it is both wanted (CheckType) and granted by the peer (CanCrc32, taken
// from its ZRINIT). Otherwise CRC-16 is used.
bool SendsCrc32(const TProtocolData& P) { return P.CheckType == bcmCrc32 && P.CanCrc32; }

void SendBinHeader(TProtocolData& P, TSioBaseDispatcher& D, std::uint8_t type, const std::uint8_t h[4]) {
  // Worst case: three lead bytes plus nine escaped bytes (five header bytes and a four-byte
  // CRC-32) at two bytes each is 21, within 40.
  std::uint8_t buf[40];
  std::uint8_t* out = buf;
  const bool crc32 = SendsCrc32(P);
  *out++ = ZPAD;
  *out++ = ZDLE;
  *out++ = crc32 ? ZBIN32 : ZBIN;
  const std::uint8_t bytes[5] = {type, h[0], h[1], h[2], h[3]};
  std::uint8_t last = 0;
  if (crc32) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
      PutEscaped(out, b, last, P.EscapeAll);
      crc = Crc32(crc, b);
    }
    // The CRC-32 check is complemented and sent low byte first. The CRC-16 branch below sends high
    // byte first, matching the order CollectHeader checks.
    crc = ~crc;
    for (int i = 0; i < 4; ++i) PutEscaped(out, static_cast<std::uint8_t>(crc >> (8 * i)), last, P.EscapeAll);
  } else {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes) {
      PutEscaped(out, b, last, P.EscapeAll);
      crc = Crc16(crc, b);
    }
    PutEscaped(out, static_cast<std::uint8_t>(crc >> 8), last, P.EscapeAll);
    PutEscaped(out, static_cast<std::uint8_t>(crc & 0xFF), last, P.EscapeAll);
  }
  Put(P, D, buf, static_cast<std::uint32_t>(out - buf));
  P.LastFrame = type;
  // The last raw byte of the header is carried into LastSent, so the first byte of the next
  // subpacket sees it for the '@'-then-CR rule.
  P.LastSent = last;
}

// The escaped subpacket of len data bytes with its frame end and check into out; the length.
std::uint32_t BuildSubpacket(TProtocolData& P, const std::uint8_t* data, std::uint32_t len, std::uint8_t end,
                             std::uint8_t* out) {
  std::uint8_t* o = out + zpEscape(data, len, out, P.LastSent, P.EscapeAll);
  *o++ = ZDLE;
  *o++ = end;
  // The check covers the data bytes and then the frame-end byte, which itself goes out unescaped
  // behind ZDLE. The receiver's CollectData folds that byte in the same way. Worst-case size is
  // 2·len + 2 + 8 + 1, which WorkBlock's 2·block + 64 bytes hold.
  if (SendsCrc32(P)) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint32_t i = 0; i < len; ++i) crc = Crc32(crc, data[i]);
    crc = ~Crc32(crc, end);
    for (int i = 0; i < 4; ++i)
      PutEscaped(o, static_cast<std::uint8_t>(crc >> (8 * i)), P.LastSent, P.EscapeAll);
  } else {
    std::uint16_t crc = 0;
    for (std::uint32_t i = 0; i < len; ++i) crc = Crc16(crc, data[i]);
    crc = Crc16(crc, end);
    PutEscaped(o, static_cast<std::uint8_t>(crc >> 8), P.LastSent, P.EscapeAll);
    PutEscaped(o, static_cast<std::uint8_t>(crc & 0xFF), P.LastSent, P.EscapeAll);
  }
  // A ZCRCW subpacket asks the receiver to answer before more data, so an XON follows it, as it
  // does after most hex headers.
  if (end == ZCRCW) *o++ = XON;
  return static_cast<std::uint32_t>(o - out);
}

// A receive's cancel watches the line this long after each cancel sequence, and sends the
// sequence this often at most: a cancel ends within two seconds.
constexpr std::int32_t kCancelWatchMs = 400;
// With kCancelWatchMs at 400, four sends spaced by the watch span at most 1.6 seconds of waiting
// in rzWaitCancel.
constexpr std::int32_t kCancelsAtMost = 4;

void SendCancel(TProtocolData& P, TSioBaseDispatcher& D) {
  // The sequence is one ZPAD, eight CAN and eleven BS. Eight CANs exceed the five in a row that
  // CollectHeader and CollectData count as a cancel.
  static const std::uint8_t seq[] = {ZPAD, CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, BS,
                                     BS,   BS,  BS,  BS,  BS,  BS,  BS,  BS,  BS,  BS};
  // Queued output is dropped first, so the cancel is not stuck behind data that would otherwise
  // still go out.
  D.FlushOutBuffer();
  // A receiver leads its cancel with a header's pad: a sender that skips everything up to the
  // next header while it waits for our answer (sz does, for a ZRINIT that crossed its ZFILE)
  // then reads the cancel as a header's start instead of skipping it.
  const bool receiving = P.ZmodemState >= rzRqstFile;
  D.PutBlock(seq + (receiving ? 0 : 1), sizeof seq - (receiving ? 0 : 1));
  // CancelsSent drives the receiver's re-send watch in rzError/rzWaitCancel. PeerTold tells
  // tzError not to flush a cancel that is still queued.
  ++P.CancelsSent;
  P.PeerTold = true;
}


void SendAttention(TProtocolData& P, TSioBaseDispatcher& D) {
  // The string ends at its first zero byte or at the end of the array, whichever comes first.
  // rzSendInit fills it from the sender's ZSINIT subpacket, and tzInitial clears it, so a transmit
  // run sends nothing here.
  for (std::size_t i = 0; i < sizeof P.AttentionString && P.AttentionString[i]; ++i) {
    const std::uint8_t c = P.AttentionString[i];
    if (c == 0xDD || c == 0xDE) continue;  // a break or a pause: nothing to send here
    D.PutChar(c);
  }
}

// ---------------------------------------------------------------------------------------
// Reading headers and subpackets
// ---------------------------------------------------------------------------------------
enum THeaderResult { hrMore, hrGot, hrBad, hrCancel };

bool CountCan(TProtocolData& P, std::uint8_t c) {
  if (c != CAN) {
    P.CanCount = 0;
    return false;
  }
  // Returns true on the fifth consecutive CAN and on every one after it. Any other byte restarts
  // the count at zero.
  return ++P.CanCount >= 5;
}

THeaderResult HeaderDone(TProtocolData& P) {
  // LastFrame holds the last frame either sent or received. Its value before this header decides
  // both checks below.
  const std::uint8_t prev = P.LastFrame;
  std::memcpy(P.RxHeader, P.HeaderBytes, 5);
  P.HeaderState = hsNone;
  // A ZEOF from before the reposition this side asked for is stale.
  if (P.RxHeader[0] == ZEOF && prev == ZRPOS && P.ZmodemState >= rzRqstFile) return hrMore;
  // The position is recorded only after one of these four frames.
  if (prev == ZACK || prev == ZRPOS || prev == ZDATA || prev == ZEOF) {
    P.LastPosition = Position(P.RxHeader);
  }
  // From now on LastFrame holds the received type. The next send overwrites it again.
  P.LastFrame = P.RxHeader[0];
  P.HeaderState = hsGotHeader;
  return hrGot;
}

THeaderResult BadHeader(TProtocolData& P) {
  // A CRC or escape error drops the header. Scanning starts over at the next ZPAD, and the error
  // is counted in TotalErrors but not in BlockErrors.
  P.HeaderState = hsNone;
  P.ProtocolStatus = psBlockCheckError;
  ++P.TotalErrors;
  return hrBad;
}

// Collects a header from the bytes that wait: hrGot with RxHeader filled.
THeaderResult CollectHeader(TProtocolData& P, TSioBaseDispatcher& D) {
  // A header already delivered is cleared, so this call looks for a new one. Bytes are consumed
  // one at a time, so a header split across several calls resumes in the same state.
  if (P.HeaderState == hsGotHeader) P.HeaderState = hsNone;
  for (;;) {
    if (P.InHead == P.InTail && !Fill(P, D)) return hrMore;
    const std::uint8_t c = P.InBuffer[P.InHead++];
    // The cancel count runs on raw bytes in every state, so five CANs end the scan even in the
    // middle of a header.
    if (CountCan(P, c)) {
      P.HeaderState = hsNone;
      P.ProtocolStatus = psCancelRequested;
      return hrCancel;
    }
    const std::uint8_t c7 = c & 0x7F;
    switch (P.HeaderState) {
      case hsNone:
      case hsGotHeader:
        // Any byte other than ZPAD leaves the state as it is, so line noise and subpacket tails
        // between headers are skipped.
        if (c7 == ZPAD) P.HeaderState = hsGotZPad;
        break;
      case hsGotZPad:
        // Further ZPADs keep waiting. ZDLE is compared with its parity bit intact, but the
        // frame-type byte after it is compared with parity stripped.
        if (c == ZDLE)
          P.HeaderState = hsGotZDle;
        else if (c7 != ZPAD)
          P.HeaderState = hsNone;
        break;
      case hsGotZDle:
        // Collection counters and pending flags are reset for each new header, so a header
        // abandoned halfway leaves nothing behind.
        P.BinCount = P.HexCount = 0;
        P.ZdlePending = P.HalfHexPending = false;
        if (c7 == ZBIN)
          P.HeaderState = hsGotZBin;
        else if (c7 == ZBIN32)
          P.HeaderState = hsGotZBin32;
        else if (c7 == ZHEX)
          P.HeaderState = hsGotZHex;
        else
          P.HeaderState = hsNone;
        break;
      case hsGotZBin:
      case hsGotZBin32: {
        std::uint8_t b = c;
        if (P.ZdlePending) {
          // A CAN after ZDLE leaves the escape pending, so a run of CANs counts toward a cancel
          // instead of failing as a bad escape.
          if (c == CAN) break;  // the cancel count goes on
          P.ZdlePending = false;
          // ZRUB0 and ZRUB1 stand for 0x7F and 0xFF. Any other escaped byte must have bit 6 set
          // and bit 5 clear, and is restored by XOR 0x40. Anything else rejects the header.
          if (c == ZRUB0)
            b = 0x7F;
          else if (c == ZRUB1)
            b = 0xFF;
          else if ((c & 0x60) == 0x40)
            b = static_cast<std::uint8_t>(c ^ 0x40);
          else
            return BadHeader(P);
        } else if (c == ZDLE) {
          P.ZdlePending = true;
          break;
        } else if (c7 == XON || c7 == XOFF) {
          break;
        }
        P.HeaderBytes[P.BinCount++] = b;
        const bool crc32 = P.HeaderState == hsGotZBin32;
        // CRC-16 headers carry 7 bytes (five plus a two-byte check) and CRC-32 headers carry 9.
        // HeaderBytes must hold at least nine.
        if (P.BinCount < (crc32 ? 9 : 7)) break;
        bool good;
        // The check bytes are run through the CRC together with the header. A good CRC-16 then
        // leaves zero, and a good CRC-32 leaves the standard CRC-32 residue 0xDEBB20E3.
        if (crc32) {
          std::uint32_t crc = 0xFFFFFFFFu;
          for (int i = 0; i < 9; ++i) crc = Crc32(crc, P.HeaderBytes[i]);
          good = crc == 0xDEBB20E3u;
        } else {
          std::uint16_t crc = 0;
          for (int i = 0; i < 7; ++i) crc = Crc16(crc, P.HeaderBytes[i]);
          good = crc == 0;
        }
        if (!good) return BadHeader(P);
        // UseCrc32 follows the form of the last header received, and CollectData checks the
        // following subpacket with it. Hex headers force CRC-16.
        P.UseCrc32 = crc32;
        P.HeaderWasHex = false;
        if (HeaderDone(P) == hrGot) return hrGot;
        break;
      }
      case hsGotZHex: {
        if (c7 == XON || c7 == XOFF) break;
        int v;
        if (c7 >= '0' && c7 <= '9')
          v = c7 - '0';
        else if (c7 >= 'a' && c7 <= 'f')
          v = c7 - 'a' + 10;
        else
          return BadHeader(P);
        // Hex digits come in pairs: the first becomes the high nibble and the second completes the
        // byte. For example, '4' then 'a' gives 0x4A.
        if (!P.HalfHexPending) {
          P.HexByte = v << 4;
          P.HalfHexPending = true;
          break;
        }
        P.HalfHexPending = false;
        P.HeaderBytes[P.HexCount++] = static_cast<std::uint8_t>(P.HexByte | v);
        if (P.HexCount < 7) break;
        std::uint16_t crc = 0;
        for (int i = 0; i < 7; ++i) crc = Crc16(crc, P.HeaderBytes[i]);
        if (crc != 0) return BadHeader(P);
        P.UseCrc32 = false;
        P.HeaderWasHex = true;
        if (HeaderDone(P) == hrGot) return hrGot;
        break;
      }
    }
  }
}

enum TDataResult { drMore, drGood, drBad, drLong, drCancel };

// Must run before each subpacket. CollectData keeps its progress (count, CRC, escape and CRC
// phase) in P between calls and leaves BlockBytes as it ended.
void StartSubpacket(TProtocolData& P) {
  P.BlockBytes = 0;
  P.InCrcPhase = false;
  P.ZdlePending = false;
  P.CrcCount = 0;
  P.DataCrc = P.UseCrc32 ? 0xFFFFFFFFu : 0;
}

// Collects a data subpacket into dest (at most limit bytes): drGood with BlockBytes and
// FrameEnd set.
TDataResult CollectData(TProtocolData& P, TSioBaseDispatcher& D, std::uint8_t* dest, std::uint32_t limit) {
  // The running CRC and byte count are taken into locals for the inner loop and written back
  // before returning, so a subpacket can span any number of calls.
  const bool crc32 = P.UseCrc32;
  const CrcTables& t = T();
  for (;;) {
    if (P.InHead == P.InTail && !Fill(P, D)) return drMore;
    const std::uint8_t* p = P.InBuffer + P.InHead;
    const std::uint8_t* const end = P.InBuffer + P.InTail;
    std::uint32_t crc = P.DataCrc;
    std::uint32_t count = static_cast<std::uint32_t>(P.BlockBytes);
    TDataResult result = drMore;
    while (p < end) {
      const std::uint8_t c = *p++;
      std::uint8_t b = c;
      // Five CANs cancel even in the middle of data. A sixth CAN after a ZDLE keeps the escape
      // pending, like the header scan does.
      if (c == CAN) {
        if (++P.CanCount >= 5) {
          result = drCancel;
          break;
        }
      } else {
        P.CanCount = 0;
      }
      if (P.ZdlePending) {
        if (c == CAN) continue;
        P.ZdlePending = false;
        // The four frame ends ZCRCE..ZCRCW are taken as a contiguous range. The status table below
        // relies on that too. A frame end seen while the check bytes are being read means a
        // damaged subpacket.
        if (c >= ZCRCE && c <= ZCRCW) {
          if (P.InCrcPhase) {
            result = drBad;
            break;
          }
          P.FrameEnd = c;
          P.InCrcPhase = true;
          P.CrcCount = 0;
          // The frame-end byte goes into the CRC before the check bytes, matching BuildSubpacket.
          crc = crc32 ? (t.c32[(crc ^ c) & 0xFF] ^ (crc >> 8))
                      : static_cast<std::uint16_t>((crc << 8) ^ t.c16[((crc >> 8) ^ c) & 0xFF]);
          continue;
        }
        if (c == ZRUB0)
          b = 0x7F;
        else if (c == ZRUB1)
          b = 0xFF;
        else if ((c & 0x60) == 0x40)
          b = static_cast<std::uint8_t>(c ^ 0x40);
        else {
          result = drBad;
          break;
        }
      } else if (c == ZDLE) {
        P.ZdlePending = true;
        continue;
      } else if ((c & 0x7F) == XON || (c & 0x7F) == XOFF) {
        continue;  // flow control, never data
      }
      crc = crc32 ? (t.c32[(crc ^ b) & 0xFF] ^ (crc >> 8))
                  : static_cast<std::uint16_t>((crc << 8) ^ t.c16[((crc >> 8) ^ b) & 0xFF]);
      if (P.InCrcPhase) {
        // Check bytes are counted after unescaping: 4 for CRC-32, 2 for CRC-16. After the last one
        // the running CRC must be the residue or zero, as with headers.
        if (++P.CrcCount == (crc32 ? 4u : 2u)) {
          result = (crc32 ? crc == 0xDEBB20E3u : crc == 0) ? drGood : drBad;
          break;
        }
        continue;
      }
      // drLong is returned only when a further data byte arrives after limit bytes are stored. A
      // subpacket of exactly limit bytes is accepted.
      if (count >= limit) {
        result = drLong;
        break;
      }
      dest[count++] = b;
    }
    // Consumed bytes stay consumed whatever the result, so a bad subpacket is never re-read. The
    // state-machine caller then resynchronises through a header.
    P.InHead = static_cast<std::uint32_t>(p - P.InBuffer);
    P.DataCrc = crc;
    P.BlockBytes = static_cast<std::int32_t>(count);
    if (result == drMore) continue;
    // These flags are cleared on every final result. StartSubpacket must still be called before
    // the next subpacket to reset the count and CRC.
    P.InCrcPhase = false;
    P.ZdlePending = false;
    if (result == drBad) {
      P.ProtocolStatus = psBlockCheckError;
    } else if (result == drLong) {
      P.ProtocolStatus = psLongPacket;
    } else if (result == drCancel) {
      P.ProtocolStatus = psCancelRequested;
    } else {
      static const std::int32_t statuses[4] = {4718, 4719, 4721, 4720};
      // The good status is picked by frame-end kind. FrameEnd − ZCRCE indexes the four-entry
      // table.
      P.ProtocolStatus = statuses[P.FrameEnd - ZCRCE];
    }
    return result;
  }
}

// ---------------------------------------------------------------------------------------
// Frame of the machines
// ---------------------------------------------------------------------------------------
void LogState(TProtocolData& P, TSioBaseDispatcher& D) {
  // Each pass through a state machine logs its current state as an offset from dsttzInitial. The
  // same base serves both transmit and receive states.
  if (D.DispatchLogging())
    D.AddDispatchEntry(dtZModem, static_cast<TDispatchSubType>(dsttzInitial + P.ZmodemState), 0);
}

// The status step; true when the call was the status timer's.
bool StatusStep(TProtocolData& P, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger) {
  // A status call is either the status timer's own trigger or a pending ForceStatus request.
  const bool timer = msg == SW_TRIGGERTIMER && trigger != 0 && trigger == P.StatusTimerTrigger;
  if (!timer && !P.ForceStatus) return false;
  if (P.TimerRunning) P.ElapsedTicks = ElapsedTime(P.TransferTimer);
  std::int32_t left = 0;
  // A forced update is held back while the status timer still has time left. ForceStatus then
  // stays set, so the update comes with the timer's next firing or a later pass.
  if (P.StatusTimerTrigger && D.TimerTicksRemaining(P.StatusTimerTrigger, left) == 0 && left > 0 && !timer)
    return false;
  if (P.ShowStatus) P.ShowStatus(P, 0);
  if (P.StatusTimerTrigger)
    D.SetTimerTrigger(P.StatusTimerTrigger, static_cast<std::int32_t>(P.StatusInterval), true);
  P.ForceStatus = false;
  return timer;
}

// A lost carrier or the cancel message: true when the machine is to go to its error state.
bool AbortRequested(TProtocolData& P, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger) {
  // Once a cancel is under way, neither the carrier nor another cancel message starts it again.
  if (P.ProtocolStatus == psCancelRequested) return false;
  const bool carrier = apIsStatusTrigger(msg, trigger, P.CarrierTrigger) && !D.CheckDCD();
  if (!carrier && msg != apw_ProtocolCancel) return false;
  if (carrier) {
    P.ProtocolStatus = psAbortNoCarrier;
  } else {
    // What still waits in the output buffer never went.
    const std::int32_t waiting = static_cast<std::int32_t>(D.OutBuffUsed());
    // Bytes still queued for output are subtracted from the count. For example, 5000 counted with
    // 1200 queued leaves 3800. The queue is then flushed by SendCancel.
    P.BytesTransferred = std::max(0, P.BytesTransferred - waiting);
    SendCancel(P, D);
    P.ProtocolStatus = psCancelRequested;
  }
  P.ForceStatus = true;
  return true;
}

// A cancel asked inside one of the last pass's notices (a file's log or accept notice, say) is
// taken before the next step, not at the end of the call: by then a frame that invites the
// peer's data (our ZRPOS or ZFILE) would have gone ahead of it, and a peer busy with that frame
// reads over the cancel (sz starts its data, rz eats the cancel in the file header's subpacket).
// A run on its way out already leaves it to the end of the call.
bool CancelAskedInNotice(TProtocolData& P, TSioBaseDispatcher& D) {
  // True only when a cancel was asked for and AbortRequested accepted it. The state machines then
  // go straight to their error state before the next step.
  return apCancelAsked(P) && AbortRequested(P, D, apw_ProtocolCancel, 0);
}

// Starts the transfer timer. StatusStep reads elapsed ticks from it only while TimerRunning is
// set.
void StartTimer(TProtocolData& P) {
  NewTimer(P.TransferTimer, 0);
  P.TimerRunning = true;
}

// Each error counts toward both the per-stage limit (BlockErrors, reset at stage changes) and the
// run's total, and asks for a status update. The return value is always true.
bool CountError(TProtocolData& P) {
  ++P.BlockErrors;
  ++P.TotalErrors;
  P.ForceStatus = true;
  return true;
}

// ---------------------------------------------------------------------------------------
// Transmit
// ---------------------------------------------------------------------------------------
void BuildFileInfo(TProtocolData& P) {
  // With the directory option the whole path is sent, otherwise only the name. Backslashes become
  // slashes, and ASCII capitals are lowered.
  std::string name =
      apOptionsAreOn(P, apIncludeDirectory) ? std::string(P.PathName) : JustFilename(P.PathName);
  for (char& c : name) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The name is capped at 254 bytes. With the length and octal date the record stays well inside
  // the 300 bytes SendFileInfo's frame buffer allows for it.
  if (name.size() > 254) name.resize(254);
  // The result is name NUL decimal-length [space octal-mtime] NUL. For example, a 1500-byte file
  // with no time gives "file.txt\0" "1500\0". StartFile on the receiving side splits it the same
  // way.
  std::string info = name;
  info += '\0';
  info += std::to_string(std::max(0, P.FileLength));
  if (P.FileTime != 0) info += " " + apOctalStr(P.FileTime);
  info += '\0';
  std::memcpy(P.DataBlock, info.data(), info.size());
  P.BlockBytes = static_cast<std::int32_t>(info.size());
}

void Reposition(TProtocolData& P, TSioBaseDispatcher& D, std::uint32_t pos) {
  // A reposition is counted as an error. The requested offset is clamped to the file length, so a
  // position past the end restarts at the end.
  CountError(P);
  P.FileOffset =
      static_cast<std::int32_t>(std::min<std::uint32_t>(pos, static_cast<std::uint32_t>(P.FileLength)));
  P.BytesTransferred = P.FileOffset;
  P.BytesToSend = P.FileLength - P.FileOffset;
  // Each reposition halves the subpacket size, down to 256 bytes: 1024 goes to 512, then 256, then
  // stays. EscapeNext restores the full size after a run of good subpackets.
  if (P.BlockLength > 256) P.BlockLength /= 2;
  P.Repositioned = true;
  P.GoodAfterRepos = 0;
  P.LastBlock = false;
  // Subpackets queued from the old position are dropped, and tzStartData then sends a fresh ZDATA
  // at the new offset.
  D.FlushOutBuffer();
  P.ZmodemState = tzStartData;
}

// A header during the data or at their end (tzWaitAck, tzDrainEof, tzCheckEof); atEnd: the
// ZEOF went out.
void HandleReply(TProtocolData& P, TSioBaseDispatcher& D, bool atEnd) {
  // ZACK during the data (after a ZCRCW) resumes with a fresh ZDATA header. At the end, ZACK needs
  // no reply. tzDrainEof/tzCheckEof never pass it here.
  switch (P.RxHeader[0]) {
    case ZACK:
      if (!atEnd) P.ZmodemState = tzStartData;
      break;
    case ZABORT:
    case ZCAN:
      P.ProtocolStatus = psCancelRequested;
      P.ZmodemState = tzError;
      break;
    case ZRPOS:
      Reposition(P, D, Position(P.RxHeader));
      break;
    case ZSKIP:
    case ZRINIT:
      // After the ZEOF, a ZRINIT or ZSKIP closes the file as done. During the data, a ZSKIP closes
      // it as skipped, while a ZRINIT falls through to a ZNAK.
      if (atEnd || P.RxHeader[0] == ZSKIP) {
        // The receiver has the file (or does not want it): on to the next one.
        P.ProtocolStatus = P.RxHeader[0] == ZSKIP && !atEnd ? psSkipFile : psEndFile;
        P.FinishReading(P);
        if (P.LogFile) P.LogFile(P, P.ProtocolStatus == psSkipFile ? lfTransmitSkip : lfTransmitOk);
        P.ZmodemState = tzGetFile;
        break;
      }
      [[fallthrough]];
    default: {
      const std::uint8_t zero[4] = {};
      SendBinHeader(P, D, ZNAK, zero);
      break;
    }
  }
}

void EscapeNext(TProtocolData& P, TSioBaseDispatcher& D) {
  // After a reposition, the full subpacket size returns on the fifth block: GoodAfterRepos counts
  // 0, 1, 2, 3 on the first four calls and is 4 on the fifth.
  if (P.Repositioned) {
    if (P.GoodAfterRepos >= 4) {
      P.BlockLength = FullBlock(P);
      P.Repositioned = false;
    }
    ++P.GoodAfterRepos;
  }
  std::uint32_t size = P.BlockLength;
  // ReadBlock may shorten size to what it read, and returns true for the file's last block.
  P.LastBlock = P.ReadBlock(P, P.DataBlock, size);
  if (P.ProtocolError != 0) {
    SendCancel(P, D);
    P.ZmodemState = tzError;
    return;
  }
  P.CurrentBlockLength = static_cast<std::int32_t>(size);
  P.BlockBytes = static_cast<std::int32_t>(size);
  // With a receiver buffer size from ZRINIT, bytes since the last ZACK are counted. A size of zero
  // means pure streaming with no ZCRCW.
  if (P.RxBufferSize) P.SinceAck += static_cast<std::int32_t>(size);
  // The last block ends with ZCRCE. A full window ends with ZCRCW: with RxBufferSize 4096 and
  // 1024-byte blocks, the fourth block after a ZDATA. Any other block ends with ZCRCG.
  P.FrameEnd = P.LastBlock                                                                   ? ZCRCE
               : (P.RxBufferSize && P.SinceAck >= static_cast<std::int32_t>(P.RxBufferSize)) ? ZCRCW
                                                                                             : ZCRCG;
  P.WorkBytes = BuildSubpacket(P, P.DataBlock, size, P.FrameEnd, P.WorkBlock);
  apArmTimeout(P, D, P.TransmitTimeout);
  // The free-space trigger uses the same margin that tzSendData checks, so the event that wakes
  // the machine means the subpacket now fits.
  apArmOutFree(P, D, P.WorkBytes + 60);
  P.ZmodemState = tzSendData;
}

// The file header with its information subpacket, and the wait for the answer.
void SendFileInfo(TProtocolData& P, TSioBaseDispatcher& D) {
  SendBinHeader(P, D, ZFILE, P.TxHeader);
  // The file record is at most about 300 bytes. Escaping can double that, and the frame end and
  // check bytes add a few more, so 616 bytes suffice.
  std::uint8_t frame[2 * 300 + 16];
  Put(P, D, frame, BuildSubpacket(P, P.DataBlock, static_cast<std::uint32_t>(P.BlockBytes), ZCRCW, frame));
  // Clearing ZrinitAfterFile lets the first ZRINIT after each send of the header shorten the wait
  // once, in tzCheckFile.
  P.ZrinitAfterFile = false;
  apArmTimeout(P, D, P.HandshakeWait);
}

// One event drives as many state steps as the buffered input and output allow. Only the first pass
// sees the event's msg and trigger; later passes run with both zero. Returns 1 once the run is
// done, otherwise 0 to wait for the next event.
int TransmitPrim(TProtocolData& P, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger) {
  if (P.ZmodemState == tzDone) return 1;
  // An availability event carries no timer trigger, so it must not be mistaken for one.
  if (msg == SW_TRIGGERAVAIL) trigger = 0;
  // The start time bounds how long a single call may spend sending subpackets (apSendBudgetSpent).
  const std::uint32_t startMs = SioTimeGetTime();
  bool first = true;
  for (;;) {
    LogState(P, D);
    bool timeout = false, outUsed = false, outFree = false;
    if (first) {
      if (AbortRequested(P, D, msg, trigger)) P.ZmodemState = tzError;
      // A status-timer event with nothing else wrong is only a status update. The return happens
      // before any protocol step.
      if (StatusStep(P, D, msg, trigger) && P.ZmodemState != tzError) return 0;
      timeout = apIsTimeout(P, msg, trigger);
      outUsed = apIsStatusTrigger(msg, trigger, P.OutUsedTrigger);
      outFree = apIsStatusTrigger(msg, trigger, P.OutFreeTrigger);
      first = false;
    } else {
      if (P.ZmodemState < tzError && CancelAskedInNotice(P, D)) P.ZmodemState = tzError;
      if (P.ForceStatus) StatusStep(P, D, 0, 0);
    }
    (void)outFree;
    bool more = true;
    THeaderResult hr = hrMore;

    switch (P.ZmodemState) {
      case tzInitial: {
        P.CanCount = 0;
        // The text rz and a carriage return go out ahead of the first ZRQINIT, whose argument
        // bytes carry ZrqinitValue.
        Put(P, D, "rz\r", 3);
        std::memset(P.AttentionString, 0, sizeof P.AttentionString);
        SetPosition(P.TxHeader, P.ZrqinitValue);
        SendHexHeader(P, D, ZRQINIT, P.TxHeader);
        P.BlockErrors = P.TotalErrors = 0;
        apArmTimeout(P, D, P.HandshakeWait);
        P.ZmodemState = tzHandshake;
        more = false;
        break;
      }
      case tzHandshake:
        if (!timeout) hr = CollectHeader(P, D);
        if (hr == hrCancel) {
          P.ZmodemState = tzError;
        } else if (timeout || hr == hrBad) {
          CountError(P);
          if (P.BlockErrors > static_cast<std::int32_t>(P.HandshakeRetry)) {
            SendCancel(P, D);
            apProtocolError(P, ecTooManyErrors);
            P.ZmodemState = tzError;
          } else if (timeout) {
            SendHexHeader(P, D, ZRQINIT, P.TxHeader);
            apArmTimeout(P, D, P.HandshakeWait);
          }
        } else if (hr == hrGot) {
          switch (P.RxHeader[0]) {
            case ZRINIT:
              // Header bytes 1–2 are the receiver's buffer size, little-endian, and zero means
              // unlimited. ZF0 tells whether the receiver takes CRC-32 and whether it wants every
              // control character escaped.
              P.RxBufferSize = static_cast<std::uint16_t>(P.RxHeader[1] | (P.RxHeader[2] << 8));
              P.CanCrc32 = (ZF0(P) & CANFC32) != 0;
              P.CheckType = P.CanCrc32 ? bcmCrc32 : bcmCrc16;
              P.EscapeAll = (ZF0(P) & ESCCTL) != 0;
              P.BlockErrors = 0;
              P.ZmodemState = tzGetFile;
              break;
            // A challenge is answered by echoing its four argument bytes in a ZACK.
            case ZCHALLENGE: {
              std::uint8_t h[4];
              std::memcpy(h, P.RxHeader + 1, 4);
              SendHexHeader(P, D, ZACK, h);
              break;
            }
            case ZRQINIT:
              break;
            default: {
              const std::uint8_t zero[4] = {};
              SendHexHeader(P, D, ZNAK, zero);
              break;
            }
          }
        }
        // The loop goes on if the state moved on, or if a header was parsed and more bytes wait.
        // Otherwise it returns to wait for input or the time-out.
        more = P.ZmodemState != tzHandshake || (hr != hrMore && BytesWait(P, D));
        break;
      case tzGetFile: {
        P.PathName[0] = 0;
        // NextFile fills PathName. No hook, a false return or an empty name all end the batch with
        // the ZFIN exchange.
        if (!P.NextFile || !P.NextFile(P, P.PathName) || P.PathName[0] == 0) {
          P.ZmodemState = tzSendFinish;
          break;
        }
        P.FileSent = true;
        P.BytesTransferred = 0;
        P.BytesToSend = 0;
        P.ProtocolStatus = psOK;
        if (P.LogFile) P.LogFile(P, lfTransmitStart);
        P.PrepareReading(P);
        if (P.ProtocolError != 0) {
          SendCancel(P, D);
          P.ZmodemState = tzError;
          break;
        }
        struct stat st {};
        // The modification time goes into the file record. It is zero (and then left out of the
        // record) when stat fails or gives no positive time.
        P.FileTime =
            ::stat(P.PathName, &st) == 0 && st.st_mtime > 0 ? static_cast<std::uint32_t>(st.st_mtime) : 0;
        StartTimer(P);
        P.TxHeader[0] = 0;
        P.TxHeader[1] = 0;
        // In the ZFILE header TxHeader[2] is ZF1, the file-management option, and TxHeader[3] is
        // ZF0, set to ZCRESUM to ask the receiver to resume.
        P.TxHeader[2] = P.FileOption;
        P.TxHeader[3] = P.Recover ? ZCRESUM : 0;
        P.FileOffset = 0;
        P.InitialPosition = 0;
        P.BlockLength = FullBlock(P);
        P.Repositioned = false;
        BuildFileInfo(P);
        P.ZmodemState = tzSendFile;
        break;
      }
      case tzSendFile:
        SendFileInfo(P, D);
        P.BlockErrors = 0;
        P.ZmodemState = tzCheckFile;
        more = BytesWait(P, D);
        break;
      case tzCheckFile:
        if (!timeout) hr = CollectHeader(P, D);
        if (hr == hrCancel) {
          P.ZmodemState = tzError;
        } else if (hr == hrGot && P.RxHeader[0] == ZRINIT) {
          // Mostly the answer to our ZRQINIT that crossed the file header, with the answer to
          // the header right behind it: sent again now, the header would be answered twice and
          // the second ZRPOS would start the data over. Only when nothing follows soon was the
          // header lost. Only the first ZRINIT shortens the wait: a stream of them must not
          // put the time-out off for ever.
          if (!P.ZrinitAfterFile) apArmTimeout(P, D, std::min<std::uint32_t>(P.HandshakeWait, ZrinitGraceTicks));
          P.ZrinitAfterFile = true;
        } else if (timeout || hr == hrBad) {
          CountError(P);
          if (P.BlockErrors > static_cast<std::int32_t>(P.HandshakeRetry)) {
            SendCancel(P, D);
            apProtocolError(P, ecTooManyErrors);
            P.ZmodemState = tzError;
          } else if (timeout) {
            // Again, keeping the count of this header's attempts.
            SendFileInfo(P, D);
          }
        } else if (hr == hrGot) {
          switch (P.RxHeader[0]) {
            case ZSKIP:
              P.ProtocolStatus = psSkipFile;
              if (P.ShowStatus) P.ShowStatus(P, 0);
              P.FinishReading(P);
              if (P.LogFile) P.LogFile(P, lfTransmitSkip);
              P.ZmodemState = tzGetFile;
              break;
            case ZRPOS: {
              // The receiver's start position is clamped to the file length. InitialPosition keeps
              // where this transfer began, for example the resume offset.
              const std::uint32_t pos =
                  std::min<std::uint32_t>(Position(P.RxHeader), static_cast<std::uint32_t>(P.FileLength));
              P.FileOffset = static_cast<std::int32_t>(pos);
              P.BytesTransferred = P.FileOffset;
              P.InitialPosition = P.FileOffset;
              P.BytesToSend = P.FileLength - P.FileOffset;
              P.ZmodemState = tzStartData;
              break;
            }
            case ZCRC: {
              // The receiver asks for a check of the whole file. The CRC-32 from offset 0 goes
              // back in a ZCRC header's argument bytes.
              const std::uint32_t crc = apCrc32OfFile(P, P.PathName, 0);
              if (P.ProtocolError != 0) {
                P.ZmodemState = tzError;
                break;
              }
              std::uint8_t h[4];
              SetPosition(h, crc);
              SendHexHeader(P, D, ZCRC, h);
              // A fresh wait, which the next ZRINIT may shorten again.
              P.ZrinitAfterFile = false;
              apArmTimeout(P, D, P.HandshakeWait);
              break;
            }
            case ZABORT:
            case ZCAN:
              P.ProtocolStatus = psCancelRequested;
              P.ZmodemState = tzError;
              break;
            // Other headers, such as a repeated ZRQINIT answer, are ignored and the wait goes on.
            default:
              break;
          }
        }
        more = P.ZmodemState != tzCheckFile || BytesWait(P, D);
        break;
      case tzStartData: {
        // Both directions are flushed before the ZDATA, so no old header or subpacket from before
        // a reposition survives.
        FlushIn(P, D);
        D.FlushOutBuffer();
        P.SinceAck = 0;
        // Resetting BlockErrors here means the tzWaitAck/tzCheckEof limits count errors since the
        // last fresh ZDATA.
        P.BlockErrors = 0;
        SetPosition(P.TxHeader, static_cast<std::uint32_t>(P.FileOffset));
        SendBinHeader(P, D, ZDATA, P.TxHeader);
        P.ZmodemState = tzEscapeData;
        break;
      }
      case tzEscapeData:
        EscapeNext(P, D);
        break;
      case tzSendData:
        // A header from the receiver comes first (a ZRPOS makes the data go again).
        if (BytesWait(P, D)) {
          hr = CollectHeader(P, D);
          if (hr == hrCancel) {
            P.ZmodemState = tzError;
            break;
          }
          if (hr == hrGot) {
            HandleReply(P, D, false);
            if (P.ZmodemState != tzSendData) break;
          }
        }
        if (D.OutBuffFree() < P.WorkBytes + 60) {
          more = false;  // the free-space trigger is armed
          break;
        }
        // outFree is true only on the pass that handled the free-space event, so after the budget
        // is spent the call yields unless that event itself woke it.
        if (apSendBudgetSpent(startMs) && !outFree) {
          more = false;  // the armed trigger fires again at once
          break;
        }
        Put(P, D, P.WorkBlock, P.WorkBytes);
        // Counters advance when the subpacket is queued, not when it leaves the port. That is why
        // AbortRequested subtracts what is still queued.
        P.FileOffset += P.BlockBytes;
        P.BytesTransferred += P.BlockBytes;
        P.BytesToSend = std::max(0, P.BytesToSend - P.BlockBytes);
        P.ForceStatus = true;
        if (P.LastBlock) {
          P.ZmodemState = tzSendEof;
        } else if (P.FrameEnd == ZCRCW) {
          // After a ZCRCW the sender stops and waits for the receiver's ZACK before the next
          // ZDATA.
          apArmTimeout(P, D, P.TransmitTimeout);
          P.ZmodemState = tzWaitAck;
          more = BytesWait(P, D);
        } else {
          P.ZmodemState = tzEscapeData;
        }
        outFree = false;
        break;
      case tzWaitAck:
        if (!timeout) hr = CollectHeader(P, D);
        if (hr == hrCancel) {
          P.ZmodemState = tzError;
        } else if (timeout || hr == hrBad) {
          // A lost or bad ACK restarts the data from the current offset with a new ZDATA, up to
          // MaxDataErrors since that ZDATA.
          CountError(P);
          if (P.BlockErrors > MaxDataErrors) {
            SendCancel(P, D);
            apProtocolError(P, ecTooManyErrors);
            P.ZmodemState = tzError;
          } else {
            P.ZmodemState = tzStartData;
          }
        } else if (hr == hrGot) {
          HandleReply(P, D, false);
        }
        more = P.ZmodemState != tzWaitAck || (hr != hrMore && BytesWait(P, D));
        break;
      case tzSendEof: {
        SetPosition(P.TxHeader, static_cast<std::uint32_t>(P.FileOffset));
        SendBinHeader(P, D, ZEOF, P.TxHeader);
        // The out-used trigger armed here is what sets outUsed in tzDrainEof, telling that the
        // queued output has drained.
        apArmOutUsed(P, D);
        std::uint32_t ticks = P.TransmitTimeout;
        // With a known rate, the drain wait is twice the queued bytes over the rate, in seconds,
        // and at least 10. For example, 6000 bytes at 500 cps gives 24 seconds, while 900 bytes
        // gives 900/500·2 = 2, which is raised to 10.
        if (P.ActualCPS) {
          std::uint32_t secs = D.OutBuffUsed() / P.ActualCPS * 2;
          if (secs <= 8) secs = 10;
          ticks = static_cast<std::uint32_t>(Secs2Ticks(static_cast<std::int32_t>(secs)));
        }
        apArmTimeout(P, D, ticks);
        P.ZmodemState = tzDrainEof;
        more = D.OutBuffUsed() == 0 || BytesWait(P, D);
        break;
      }
      case tzDrainEof:
      case tzCheckEof: {
        const bool drain = P.ZmodemState == tzDrainEof;
        // Once the output has drained, the shorter FinishWait starts for the receiver's answer. A
        // time-out delivered on this same pass belongs to the drain wait and is dropped.
        if (drain && (outUsed || D.OutBuffUsed() == 0)) {
          apArmTimeout(P, D, P.FinishWait);
          P.ZmodemState = tzCheckEof;
          timeout = false;
        }
        if (!timeout) hr = CollectHeader(P, D);
        if (hr == hrCancel) {
          P.ZmodemState = tzError;
        } else if (timeout && drain) {
          apProtocolError(P, ecTimeout);
          P.ZmodemState = tzError;
        } else if (timeout || hr == hrBad) {
          CountError(P);
          if (P.BlockErrors > MaxDataErrors) {
            SendCancel(P, D);
            apProtocolError(P, ecTooManyErrors);
            P.ZmodemState = tzError;
          } else if (!drain) {
            P.ZmodemState = tzSendEof;
          }
        } else if (hr == hrGot) {
          if (P.RxHeader[0] != ZACK) HandleReply(P, D, true);
        }
        more =
            (P.ZmodemState != tzDrainEof && P.ZmodemState != tzCheckEof) || (hr != hrMore && BytesWait(P, D));
        // In the check phase any waiting byte keeps the loop going even if no header completed
        // yet.
        if (P.ZmodemState == tzCheckEof && BytesWait(P, D)) more = true;
        break;
      }
      case tzSendFinish:
        // The ZFIN carries the last file's offset in its argument bytes.
        SetPosition(P.TxHeader, static_cast<std::uint32_t>(P.FileOffset));
        SendHexHeader(P, D, ZFIN, P.TxHeader);
        apArmTimeout(P, D, P.FinishWait);
        P.ZmodemState = tzCheckFinish;
        more = BytesWait(P, D);
        break;
      case tzCheckFinish:
        if (!timeout) hr = CollectHeader(P, D);
        if (hr == hrGot && P.RxHeader[0] == ZFIN) {
          // The receiver's ZFIN is answered with the two-letter "OO" sign-off that rzCollectFinish
          // counts.
          Put(P, D, "OO", 2);
          P.ZmodemState = tzCleanup;
        } else if (hr == hrGot && P.RxHeader[0] == ZRINIT) {
          // A repeated request for files crossed our ZFIN: its answer follows.
        } else if (timeout || hr != hrMore) {
          // The files are all confirmed: only the closing exchange is missing.
          if (hr != hrCancel) P.ProtocolError = 0;
          P.ZmodemState = tzCleanup;
        }
        more = P.ZmodemState != tzCheckFinish || BytesWait(P, D);
        break;
      case tzError:
        // A file left open by an error is closed and logged as failed.
        if (P.FileSent && P.FileOpen) {
          P.FinishReading(P);
          if (P.LogFile) P.LogFile(P, lfTransmitFail);
        }
        // What waits to go is moot, but a cancel on its way stays.
        if (P.ProtocolStatus != psCancelRequested && !P.PeerTold) D.FlushOutBuffer();
        apTellFailure(P, D);
        P.ZmodemState = tzCleanup;
        break;
      case tzCleanup:
        FlushIn(P, D);
        SendAttention(P, D);
        apShowLastStatus(P);
        // A transmit run that offered no file and has no other error or cancel ends with
        // ecNoMatchingFiles.
        if (!P.FileSent && P.ProtocolError == 0 && P.ProtocolStatus != psCancelRequested &&
            P.ProtocolStatus != psAbortNoCarrier)
          P.ProtocolError = ecNoMatchingFiles;
        P.ZmodemState = tzDone;
        apSignalFinish(P);
        return 1;
      default:
        return 1;
    }
    // A delivered header is consumed here, so the next pass does not act on it again.
    if (P.HeaderState == hsGotHeader) P.HeaderState = hsNone;
    if (!more) return 0;
    trigger = 0;
    msg = 0;
  }
}

// ---------------------------------------------------------------------------------------
// Receive
// ---------------------------------------------------------------------------------------
void CloseReceived(TProtocolData& P) {
  // The error state at this point decides whether the file is logged as received or failed.
  // rzRqstFile then asks the sender for the next file.
  P.ProtocolStatus = psEndFile;
  if (P.ShowStatus) P.ShowStatus(P, 0);
  P.FinishWriting(P);
  if (P.LogFile) P.LogFile(P, P.ProtocolError != 0 ? lfReceiveFail : lfReceiveOk);
  P.ZmodemState = rzRqstFile;
}

void StartFile(TProtocolData& P, TSioBaseDispatcher& D) {
  // The record is split as BuildFileInfo writes it: the name up to a NUL (only the first 254 bytes
  // kept), then the decimal length, spaces, and the octal date, each ending at a NUL or space.
  const std::uint8_t* b = P.DataBlock;
  const std::uint32_t n = static_cast<std::uint32_t>(P.BlockBytes);
  std::uint32_t i = 0;
  std::string name;
  while (i < n && b[i] != 0 && name.size() < 254) name += static_cast<char>(b[i++]);
  while (i < n && b[i] != 0) ++i;
  ++i;
  std::string lenText, dateText;
  while (i < n && b[i] != 0 && b[i] != ' ') lenText += static_cast<char>(b[i++]);
  while (i < n && b[i] == ' ') ++i;
  while (i < n && b[i] != 0 && b[i] != ' ') dateText += static_cast<char>(b[i++]);
  apSetReceivePath(P, name);
  if (P.UpcaseFileNames) apUpcase(P.PathName);
  std::int32_t length = 0;
  // A missing, unreadable or negative length is taken as 0. The length is used for resume
  // decisions and progress only.
  if (lenText.empty() || !Str2LongZ(lenText.c_str(), length) || length < 0) length = 0;
  P.FileLength = length;
  P.BytesToSend = length;
  P.FileTime = apOctalStr2Long(apTrimZeros(dateText));
  // A missing or zero date is replaced by the current time before it is packed into FileDate.
  if (P.FileTime == 0) P.FileTime = static_cast<std::uint32_t>(std::time(nullptr));
  P.FileDate = apPackFileTime(P.FileTime);
  P.ProtocolStatus = psOK;
  P.FileOffset = 0;
  P.InitialPosition = 0;
  if (P.LogFile) P.LogFile(P, lfReceiveStart);
  // Without an AcceptFile hook every file is accepted.
  const bool accepted = !P.AcceptFile || P.AcceptFile(P, P.PathName);
  if (accepted) {
    P.PrepareWriting(P);
    if (P.ProtocolError != 0) {
      // A file that cannot be made is refused and logged as failed with its error, which the
      // run ends with once the sender is through. (A cancel here is lost on lrzsz's sz: it
      // reads over it while it passes the ZRINIT that crossed its ZFILE, and waits on.)
      if (P.LogFile) P.LogFile(P, lfReceiveFail);
      // Only the first such error is kept. rzCleanup reports it at the end of the run if nothing
      // else failed.
      if (P.SavedError == 0) P.SavedError = P.ProtocolError;
      P.ProtocolError = 0;
      // ReplyHeader is sent once by rzDelay in place of the next ZRINIT, then reset to ZRINIT.
      P.ReplyHeader = ZSKIP;
      P.ZmodemState = rzRqstFile;
      return;
    }
    // zpPrepareWriting reports a skip through these two statuses without an error. They lead to
    // the ZSKIP below.
    if (P.ProtocolStatus != psFileDoesntExist && P.ProtocolStatus != psCantWriteFile) {
      StartTimer(P);
      P.ZmodemState = rzSync;
      return;
    }
  }
  P.ReplyHeader = ZSKIP;
  P.ProtocolStatus = psSkipFile;
  if (P.LogFile) P.LogFile(P, lfReceiveSkip);
  P.ZmodemState = rzRqstFile;
}

void Sync(TProtocolData& P, TSioBaseDispatcher& D) {
  // Input is flushed so data still on the way from the wrong position is not parsed before the
  // sender sees the ZRPOS.
  FlushIn(P, D);
  SetPosition(P.TxHeader, static_cast<std::uint32_t>(P.FileOffset));
  SendHexHeader(P, D, ZRPOS, P.TxHeader);
  P.BytesToSend = P.FileLength - P.FileOffset;
  P.BytesTransferred = P.FileOffset;
  // The error count goes on until data arrive again: a sender that is gone must not be asked
  // for ever.
  apArmTimeout(P, D, P.HandshakeWait);
  P.ZmodemState = rzStartData;
}

// A data error: the sender is asked for the data again, or the run ends.
void DataError(TProtocolData& P, TSioBaseDispatcher& D, bool attention, std::int32_t limit) {
  // The limit is compared after counting, so a limit of 20 allows 20 errors and ends the run on
  // the 21st.
  CountError(P);
  if (P.BlockErrors > limit) {
    SendCancel(P, D);
    apProtocolError(P, ecTooManyErrors);
    P.ZmodemState = rzError;
    return;
  }
  // The attention string, when the sender gave one in ZSINIT, is sent to interrupt its stream
  // before the ZRPOS.
  if (attention) SendAttention(P, D);
  P.ZmodemState = rzSync;
}

// Same frame as TransmitPrim: one event drives steps until more is false, and 1 is returned only
// when the run is done. The cancel watch after errors, rzWaitCancel, is specific to this side.
int ReceivePrim(TProtocolData& P, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger) {
  if (P.ZmodemState == rzDone) return 1;
  if (msg == SW_TRIGGERAVAIL) trigger = 0;
  bool first = true;
  // The sender has just asked for our ZRINIT: it listens, so the answer needs no pause.
  bool answerNow = false;
  for (;;) {
    LogState(P, D);
    bool timeout = false;
    if (first) {
      if (AbortRequested(P, D, msg, trigger)) P.ZmodemState = rzError;
      if (StatusStep(P, D, msg, trigger) && P.ZmodemState != rzError) return 0;
      timeout = apIsTimeout(P, msg, trigger);
      first = false;
    } else {
      if (P.ZmodemState < rzError && CancelAskedInNotice(P, D)) P.ZmodemState = rzError;
      if (P.ForceStatus) StatusStep(P, D, 0, 0);
    }
    bool more = true;
    THeaderResult hr = hrMore;
    const std::int32_t retry = static_cast<std::int32_t>(P.HandshakeRetry);

    switch (P.ZmodemState) {
      case rzRqstFile:
        P.CanCount = 0;
        // The zero first two bytes are the buffer size the sender's tzHandshake reads, so the
        // sender streams without ZCRCW windows. ZF0 carries this side's capability flags.
        std::memset(P.TxHeader, 0, 4);
        P.TxHeader[3] = zpReceiverFlags;
        P.ZmodemState = rzDelay;
        // The first request waits a moment for the sender; after a file, or when the sender has
        // just asked (sz's ZRQINIT may come after our first ZRINIT, which it then never read),
        // the sender waits for us, so the request goes at once.
        if (!P.FileSent && !answerNow) {
          // Waits a short 9 ticks before the first ZRINIT goes out from rzDelay.
          apArmTimeout(P, D, 9);
          more = false;
        }
        break;
      case rzDelay:
        // Normally a ZRINIT goes out. After a refused file it is a ZSKIP, and the reply goes back
        // to ZRINIT right away.
        SendHexHeader(P, D, P.ReplyHeader, P.TxHeader);
        P.ReplyHeader = ZRINIT;
        apArmTimeout(P, D, P.HandshakeWait);
        P.ZmodemState = rzWaitFile;
        more = BytesWait(P, D);
        break;
      case rzWaitFile:
        if (!timeout) hr = CollectHeader(P, D);
        if (hr == hrCancel) {
          P.ZmodemState = rzError;
        } else if (timeout || hr == hrBad) {
          CountError(P);
          if (P.BlockErrors > retry) {
            SendCancel(P, D);
            apProtocolError(P, ecTooManyErrors);
            // Handshake failure at this stage goes straight to cleanup. The cancel watch in
            // rzError is bypassed.
            P.ZmodemState = rzCleanup;
          } else if (timeout) {
            P.ZmodemState = rzRqstFile;
          }
        } else if (hr == hrGot) {
          switch (P.RxHeader[0]) {
            case ZRQINIT:
              P.ZmodemState = rzRqstFile;
              answerNow = true;
              break;
            case ZSINIT:
              P.BlockErrors = 0;
              P.EscapeAll = (ZF0(P) & ESCCTL) != 0;
              StartSubpacket(P);
              // A hex ZSINIT header is followed by its line ending before the subpacket, which
              // rzSendBlockPrep skips. A binary one is followed by the subpacket at once.
              P.ZmodemState = P.HeaderWasHex ? rzSendBlockPrep : rzSendBlock;
              P.HexCount = 0;
              break;
            case ZFILE: {
              P.ConvOption = ZF0(P);
              P.TransOption = ZF2(P);
              // The sender's file option counts unless ours overrides it or it gives none.
              if (!P.OptionOverride && (ZF1(P) & 7) != 0) P.FileOption = ZF1(P);
              P.BlockErrors = P.TotalErrors = 0;
              StartSubpacket(P);
              P.ZmodemState = rzCollectFile;
              break;
            }
            case ZFIN:
            case ZCOMPL:
              P.ZmodemState = rzSendFinish;
              break;
            case ZFREECNT: {
              struct statvfs fs {};
              const char* dir = P.DestinationDirectory[0] ? P.DestinationDirectory : ".";
              // Free bytes at the destination directory (or the current one), capped to 32 bits
              // for the ZACK position. It is 0 when statvfs fails.
              std::uint64_t room = ::statvfs(dir, &fs) == 0 ? std::uint64_t{fs.f_bavail} * fs.f_frsize : 0;
              std::uint8_t h[4];
              SetPosition(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(room, 0xFFFFFFFFu)));
              SendHexHeader(P, D, ZACK, h);
              break;
            }
            // Remote commands are always refused with ZNAK.
            case ZCOMMAND: {
              const std::uint8_t zero[4] = {};
              SendHexHeader(P, D, ZNAK, zero);
              break;
            }
            default:
              break;
          }
          // Any recognised header restarts the wait, so a talking sender is not timed out.
          apArmTimeout(P, D, P.HandshakeWait);
        }
        more = P.ZmodemState != rzWaitFile || (hr != hrMore && BytesWait(P, D));
        break;
      case rzCollectFile:
      case rzSendBlock: {
        const bool file = P.ZmodemState == rzCollectFile;
        if (timeout) {
          CountError(P);
          if (P.BlockErrors > retry) {
            P.ZmodemState = rzCleanup;
          } else if (file) {
            const std::uint8_t zero[4] = {};
            SendHexHeader(P, D, ZNAK, zero);
            P.ZmodemState = rzWaitFile;
            apArmTimeout(P, D, P.HandshakeWait);
          } else {
            P.ZmodemState = rzWaitFile;
            apArmTimeout(P, D, P.HandshakeWait);
          }
          break;
        }
        // A ZFILE subpacket may fill a full block. A ZSINIT subpacket carries the attention string
        // and is capped at 64 bytes.
        const TDataResult r = CollectData(P, D, P.DataBlock, file ? FullBlock(P) : 64);
        if (r == drMore) {
          more = false;
        } else if (r == drCancel) {
          P.ZmodemState = rzError;
        } else if (r == drGood) {
          P.ZmodemState = file ? rzStartFile : rzSendInit;
        } else {
          // A bad file or ZSINIT subpacket counts only in TotalErrors and is recovered by asking
          // again with a ZRINIT.
          ++P.TotalErrors;
          P.ZmodemState = rzRqstFile;
        }
        break;
      }
      case rzSendBlockPrep:
        if (timeout) {
          ++P.TotalErrors;
          // Here TotalErrors, not BlockErrors, is held against the retry limit.
          P.ZmodemState = P.TotalErrors > retry ? rzCleanup : rzRqstFile;
          break;
        }
        // The line end behind the hex header.
        while (P.HexCount < 2 && (P.InHead < P.InTail || Fill(P, D))) {
          ++P.InHead;
          ++P.HexCount;
        }
        if (P.HexCount < 2) {
          more = false;
          break;
        }
        StartSubpacket(P);
        P.ZmodemState = rzSendBlock;
        break;
      case rzSendInit: {
        std::memset(P.AttentionString, 0, sizeof P.AttentionString);
        std::memcpy(P.AttentionString, P.DataBlock,
                    std::min<std::size_t>(sizeof P.AttentionString, static_cast<std::size_t>(P.BlockBytes)));
        // The ZSINIT is acknowledged with a ZACK whose first argument byte is 1.
        const std::uint8_t h[4] = {1, 0, 0, 0};
        SendHexHeader(P, D, ZACK, h);
        apArmTimeout(P, D, P.HandshakeWait);
        P.ZmodemState = rzWaitFile;
        more = BytesWait(P, D);
        break;
      }
      case rzStartFile:
        // From now on rzRqstFile skips its initial delay, since the sender is known to be waiting.
        P.FileSent = true;
        StartFile(P, D);
        break;
      case rzSync:
        Sync(P, D);
        more = BytesWait(P, D);
        break;
      case rzStartData:
        if (!timeout) hr = CollectHeader(P, D);
        if (hr == hrCancel) {
          P.ZmodemState = rzError;
        } else if (timeout || hr == hrBad) {
          CountError(P);
          if (P.BlockErrors > retry) {
            SendCancel(P, D);
            apProtocolError(P, ecTooManyErrors);
            P.ZmodemState = rzError;
          } else {
            P.ZmodemState = rzSync;
          }
        } else if (hr == hrGot) {
          switch (P.RxHeader[0]) {
            case ZDATA:
              // Data are taken only if the ZDATA position matches the bytes already written.
              // Otherwise the sender is interrupted and asked again from FileOffset.
              if (Position(P.RxHeader) == static_cast<std::uint32_t>(P.FileOffset)) {
                StartSubpacket(P);
                apArmTimeout(P, D, P.HandshakeWait);
                P.ZmodemState = rzCollectData;
              } else {
                DataError(P, D, true, MaxDataErrors);
              }
              break;
            case ZNAK:
              DataError(P, D, false, MaxDataErrors);
              break;
            case ZFILE:
              // A repeated file header means the ZRPOS was not received, so it is sent again.
              P.ZmodemState = rzSync;
              break;
            case ZEOF:
              P.ProtocolStatus = psEndFile;
              // The ZEOF position is kept for rzEndOfFile, which accepts it only if it equals the
              // bytes written.
              P.EofPosition = Position(P.RxHeader);
              P.ZmodemState = rzEndOfFile;
              break;
            default:
              DataError(P, D, true, MaxDataErrors);
              break;
          }
        }
        more = P.ZmodemState != rzStartData || (hr != hrMore && BytesWait(P, D));
        break;
      case rzCollectData: {
        if (timeout) {
          // Timeouts and bad subpackets during data allow one error fewer than the header-level
          // limit.
          DataError(P, D, true, MaxDataErrors - 1);
          break;
        }
        bool wrote = false;
        // Every complete subpacket already buffered is written in this one pass, until input runs
        // out or a frame end changes the state.
        for (;;) {
          const TDataResult r = CollectData(P, D, P.DataBlock, P.BlockLength);
          if (r == drMore) {
            more = false;
            break;
          }
          if (r == drCancel) {
            P.ZmodemState = rzError;
            break;
          }
          if (r != drGood) {
            DataError(P, D, true, MaxDataErrors - 1);
            break;
          }
          // WriteBlock returns true on failure. A failed write cancels the transfer, keeping a
          // more specific error if the hook set one.
          if (P.BlockBytes > 0 && P.WriteBlock(P, P.DataBlock, static_cast<std::uint32_t>(P.BlockBytes))) {
            SendCancel(P, D);
            if (P.ProtocolError == 0) apProtocolError(P, ecCantWriteFile);
            P.ZmodemState = rzError;
            break;
          }
          wrote = true;
          P.FileOffset += P.BlockBytes;
          P.BytesTransferred += P.BlockBytes;
          P.BytesToSend = std::max(0, P.BytesToSend - P.BlockBytes);
          // A good subpacket clears the error count, so MaxDataErrors limits consecutive errors.
          P.BlockErrors = 0;
          P.ForceStatus = true;
          const std::uint8_t end = P.FrameEnd;
          StartSubpacket(P);
          if (end == ZCRCE) {
            apArmTimeout(P, D, P.HandshakeWait);
            P.ZmodemState = rzWaitEof;
            break;
          }
          // ZCRCQ and ZCRCW both get a ZACK with the new offset. After ZCRCW the sender waits for
          // a new ZDATA header, while after ZCRCQ and ZCRCG the data keep coming.
          if (end == ZCRCW || end == ZCRCQ) {
            SetPosition(P.TxHeader, static_cast<std::uint32_t>(P.FileOffset));
            SendHexHeader(P, D, ZACK, P.TxHeader);
            if (end == ZCRCW) {
              apArmTimeout(P, D, P.HandshakeWait);
              P.ZmodemState = rzStartData;
              break;
            }
          }
        }
        // The wait restarts only when data arrived and collection goes on, so a stalled line still
        // times out.
        if (wrote && P.ZmodemState == rzCollectData) apArmTimeout(P, D, P.HandshakeWait);
        if (P.ZmodemState != rzCollectData) more = true;
        break;
      }
      case rzWaitEof:
        if (!timeout) hr = CollectHeader(P, D);
        if (hr == hrCancel) {
          P.ZmodemState = rzError;
        } else if (timeout || hr == hrBad) {
          CountError(P);
          if (P.BlockErrors > retry) {
            SendCancel(P, D);
            apProtocolError(P, ecTooManyErrors);
            P.ZmodemState = rzError;
          } else {
            P.ZmodemState = rzSync;
          }
        } else if (hr == hrGot) {
          // The file is closed only when the ZEOF position matches what was written. Any other
          // header or position asks for the data again.
          if (P.RxHeader[0] == ZEOF && Position(P.RxHeader) == static_cast<std::uint32_t>(P.FileOffset))
            CloseReceived(P);
          else
            DataError(P, D, true, MaxDataErrors);
        }
        more = P.ZmodemState != rzWaitEof || (hr != hrMore && BytesWait(P, D));
        break;
      case rzEndOfFile:
        if (P.EofPosition == static_cast<std::uint32_t>(P.FileOffset))
          CloseReceived(P);
        else
          P.ZmodemState = rzSync;
        break;
      case rzSendFinish:
        SetPosition(P.TxHeader, static_cast<std::uint32_t>(P.FileOffset));
        SendHexHeader(P, D, ZFIN, P.TxHeader);
        apArmTimeout(P, D, P.FinishWait);
        // OCount collects the sender's "OO". BlockErrors now counts ZFIN resends.
        P.OCount = 0;
        P.BlockErrors = 0;
        P.ZmodemState = rzCollectFinish;
        more = BytesWait(P, D);
        break;
      case rzCollectFinish:
        if (timeout) {
          CountError(P);
          // With FinishRetry 3, the first two time-outs resend the ZFIN and the third ends the
          // run, for three ZFINs in all.
          if (P.BlockErrors < static_cast<std::int32_t>(P.FinishRetry)) {
            SendHexHeader(P, D, ZFIN, P.TxHeader);
            apArmTimeout(P, D, P.FinishWait);
          } else {
            P.ZmodemState = rzCleanup;
          }
          break;
        }
        while (P.ZmodemState == rzCollectFinish && (P.InHead < P.InTail || Fill(P, D))) {
          // Any two 'O' bytes end the exchange, consecutive or not, and the other bytes are
          // dropped.
          if (P.InBuffer[P.InHead++] == 'O' && ++P.OCount >= 2) P.ZmodemState = rzCleanup;
        }
        more = P.ZmodemState != rzCollectFinish;
        break;
      case rzError:
        // A file left open is closed and logged as failed before the cancel watch.
        if (P.FileOpen) {
          P.FinishWriting(P);
          if (P.LogFile) P.LogFile(P, lfReceiveFail);
        }
        apTellFailure(P, D);
        if (P.CancelsSent > 0) {
          // A sender busy with its own output may read over our cancel (sz does while it
          // passes a ZRINIT that crossed its ZFILE). The line is watched: while the sender
          // still sends, the cancel goes again, a few times at most; a quiet watch ends it.
          FlushIn(P, D);
          P.HeardAfterCancel = false;
          apArmTimeout(P, D, static_cast<std::uint32_t>(MSecs2Ticks(kCancelWatchMs)));
          P.ZmodemState = rzWaitCancel;
          more = false;
        } else if (D.OutBuffUsed() > 0) {
          apArmTimeout(P, D, P.TransmitTimeout);
          apArmOutUsed(P, D);
          P.ZmodemState = rzWaitCancel;
          more = false;
        } else {
          P.ZmodemState = rzCleanup;
        }
        break;
      case rzWaitCancel:
        // During the watch each event drops whatever arrived and only notes that the line was not
        // quiet. The decision waits for the watch's time-out.
        if (P.CancelsSent > 0 && !timeout) {
          // What the sender still sends is dropped; the watch's end decides.
          if (BytesWait(P, D)) P.HeardAfterCancel = true;
          FlushIn(P, D);
          more = false;
        } else if (P.CancelsSent > 0 && P.HeardAfterCancel && P.CancelsSent < kCancelsAtMost) {
          SendCancel(P, D);
          P.HeardAfterCancel = false;
          apArmTimeout(P, D, static_cast<std::uint32_t>(MSecs2Ticks(kCancelWatchMs)));
          more = false;
        } else {
          P.ZmodemState = rzCleanup;
        }
        break;
      case rzCleanup:
        apShowLastStatus(P);
        FlushIn(P, D);
        P.ZmodemState = rzDone;
        // A skipped file's saved error becomes the run's result only when nothing else failed.
        if (P.ProtocolError == 0) P.ProtocolError = P.SavedError;
        apSignalFinish(P);
        return 1;
      default:
        return 1;
    }
    if (P.HeaderState == hsGotHeader) P.HeaderState = hsNone;
    if (!more) return 0;
    trigger = 0;
    msg = 0;
  }
}

void FreeBuffers(TProtocolData& P) {
  delete[] P.DataBlock;
  P.DataBlock = nullptr;
  delete[] P.WorkBlock;
  P.WorkBlock = nullptr;
  delete[] P.InBuffer;
  P.InBuffer = nullptr;
}

// New blocks are allocated before the old ones are freed, so a failed resize keeps the old buffers
// and Use8K. The input buffer is kept if it already exists.
int MakeBuffers(TProtocolData& P, bool use8K) {
  const std::uint32_t block = use8K ? 8192 : 1024;
  auto* data = new (std::nothrow) std::uint8_t[block + 16];
  // The work block holds a fully escaped subpacket, up to twice the data plus frame end, check and
  // XON, hence 2·block + 64.
  auto* work = new (std::nothrow) std::uint8_t[2 * block + 64];
  auto* in = P.InBuffer ? P.InBuffer : new (std::nothrow) std::uint8_t[InBufferSize];
  if (!data || !work || !in) {
    delete[] data;
    delete[] work;
    if (in != P.InBuffer) delete[] in;
    return ecOutOfMemory;
  }
  delete[] P.DataBlock;
  delete[] P.WorkBlock;
  P.DataBlock = data;
  P.WorkBlock = work;
  P.InBuffer = in;
  P.Use8K = use8K;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Public routines
// ---------------------------------------------------------------------------------------
std::uint32_t zpEscape(const std::uint8_t* data, std::uint32_t len, std::uint8_t* out, std::uint8_t& last,
                       bool escapeAll) {
  // Escapes len bytes into out, which must hold 2·len, and returns the output length. last carries
  // the '@'-then-CR state in and out.
  std::uint8_t* o = out;
  for (std::uint32_t i = 0; i < len; ++i) PutEscaped(o, data[i], last, escapeAll);
  return static_cast<std::uint32_t>(o - out);
}

int zpInit(TProtocolData*& P, TSioCustomComPort* port, std::uint32_t options) {
  // P is null on every early failure. The output-buffer size check happens before any protocol
  // data is allocated.
  P = nullptr;
  const std::uint32_t need = (options & apZmodem8K) ? 16414 : 2078;
  if (port && port->GetOutSize() < need) return ecOutputBufferTooSmall;
  int r = apInitProtocolData(P, port, options);
  if (r != 0) return r;
  r = zpReinit(*P);
  if (r == 0 && (options & apZmodem8K)) r = zpSetBigSubpacketOption(*P, true);
  // A failed reinit or 8K setup frees the freshly made protocol data.
  if (r != 0) apDoneProtocol(P);
  return r;
}

int zpReinit(TProtocolData& P) {
  // Buffers are set up at 1024 bytes first. zpInit then switches to 8K if asked.
  const int r = MakeBuffers(P, false);
  if (r != 0) return r;
  P.ProtocolType = ptZmodem;
  P.Options &= ~apZmodem8K;
  P.BatchProtocol = true;
  P.CheckType = bcmCrc32;
  P.BlockLength = 1024;
  P.Overhead = 20;
  P.TurnDelay = 0;
  P.FinishWait = 364;
  P.HandshakeWait = 1092;
  P.EOFTimeout = 364;
  P.FileDate = 0;
  P.FileOption = zfoWriteNewer;
  P.OptionOverride = false;
  P.Recover = false;
  P.CanCrc32 = true;
  P.EscapeAll = false;
  P.FinishRetry = 3;
  P.ReplyHeader = ZRINIT;
  P.ZrqinitValue = 0;
  P.InHead = P.InTail = 0;
  apResetReadWriteHooks(P);
  P.PrepareWriting = zpPrepareWriting;
  P.FinishWriting = zpFinishWriting;
  P.ReleasePart = zpDonePart;
  // These hooks let the common layer open and close received files, free this protocol's buffers,
  // and send the cancel sequence.
  P.CancelPeer = SendCancel;
  return 0;
}

void zpDonePart(TProtocolData& P) { FreeBuffers(P); }

void zpDone(TProtocolData*& P) { apDoneProtocol(P); }

int zpSetFileMgmtOptions(TProtocolData& P, bool override, bool skipNoFile, std::uint8_t option) {
  if (!IsZmodem(P)) return ecBadProtocolFunction;
  P.OptionOverride = override;
  // The low three bits hold the management option, and bit 7 asks zpPrepareWriting to skip files
  // that do not exist locally.
  P.FileOption = static_cast<std::uint8_t>((option & 7) | (skipNoFile ? 0x80 : 0));
  return 0;
}

int zpSetRecoverOption(TProtocolData& P, bool on) {
  if (!IsZmodem(P)) return ecBadProtocolFunction;
  P.Recover = on;
  return 0;
}

int zpSetBigSubpacketOption(TProtocolData& P, bool on) {
  if (!IsZmodem(P)) return ecBadProtocolFunction;
  // Buffers are reallocated to the new size first. The option bit and BlockLength change only if
  // that succeeded.
  const int r = MakeBuffers(P, on);
  if (r != 0) return r;
  if (on)
    P.Options |= apZmodem8K;
  else
    P.Options &= ~apZmodem8K;
  P.BlockLength = FullBlock(P);
  return 0;
}

int zpSetZmodemFinishWait(TProtocolData& P, std::uint32_t ticks, std::uint32_t retry) {
  if (!IsZmodem(P)) return ecBadProtocolFunction;
  // A tick count of zero keeps the current FinishWait, while the retry count is always taken.
  if (ticks != 0) P.FinishWait = ticks;
  P.FinishRetry = retry;
  return 0;
}

void zpPrepareTransmit(TProtocolData& P) {
  TSioBaseDispatcher* D = apDispatcher(P);
  std::uint32_t in = 0, out = 0;
  // Without a dispatcher out stays 0, so the check below fails the transmit.
  if (D) D->BufferSizes(in, out);
  // The same output-size requirement as zpInit, checked again at the start of each transmit.
  if (out < (P.Use8K ? 16414u : 2078u)) {
    P.ProtocolError = ecOutputBufferTooSmall;
    return;
  }
  apResetStatus(P);
  apShowFirstStatus(P);
  P.TimerRunning = false;
  P.HeaderState = hsNone;
  P.ZmodemState = tzInitial;
  P.ProtocolError = 0;
  P.FileSent = false;
  P.InHead = P.InTail = 0;
  P.CanCount = 0;
  P.LastFrame = 0;
  P.LastSent = 0;
  P.BlockLength = FullBlock(P);
}

void zpPrepareReceive(TProtocolData& P) {
  apResetStatus(P);
  apShowFirstStatus(P);
  P.TimerRunning = false;
  P.InHead = P.InTail = 0;
  // Input waiting from before the receive starts is dropped, so it cannot be read as a header.
  if (TSioBaseDispatcher* D = apDispatcher(P)) D->FlushInBuffer();
  P.ReplyHeader = ZRINIT;
  P.ZmodemState = rzRqstFile;
  P.HeaderState = hsNone;
  P.ProtocolError = 0;
  P.SavedError = 0;    // the error of a file that could not be made
  P.FileSent = false;  // receiver: no file offered yet
  P.CancelsSent = 0;
  P.CanCount = 0;
  P.LastFrame = 0;
  P.BlockLength = FullBlock(P);
}

void zpTransmit(UINT msg, WPARAM wParam, LPARAM lParam) {
  // The protocol data and dispatcher come from lParam. wParam is the trigger handle the state
  // machine compares against its timers.
  TProtocolCall call(lParam);
  if (!call) return;
  TransmitPrim(*call.P, *call.D, msg, static_cast<std::uint32_t>(wParam));
}

void zpReceive(UINT msg, WPARAM wParam, LPARAM lParam) {
  TProtocolCall call(lParam);
  if (!call) return;
  ReceivePrim(*call.P, *call.D, msg, static_cast<std::uint32_t>(wParam));
}

// ---------------------------------------------------------------------------------------
// File hooks
// ---------------------------------------------------------------------------------------
void zpPrepareWriting(TProtocolData& P) {
  // Each file starts with no error, no creation mark and no append origin. An already open file or
  // a refused path returns at once with nothing else changed.
  P.ProtocolError = 0;
  P.FileCreated = false;
  P.WriteOrigin = 0;
  if (P.FileOpen || apRefusedPath(P)) return;
  P.FileBuffer = new (std::nothrow) std::uint8_t[apFileBufferSize];
  if (!P.FileBuffer) {
    apProtocolError(P, ecOutOfMemory);
    return;
  }
  auto fail = [&](int err) {
    delete[] P.FileBuffer;
    P.FileBuffer = nullptr;
    // An errno is mapped to a port error code, with a fixed fallback code when the mapping gives
    // none.
    const int code = SioErrorFromErrno(err, true);
    apProtocolError(P, code ? code : -101);
  };
  if (P.Recover) P.ConvOption = ZCRESUM;
  struct stat st {};
  const int found = apStatReceived(P, st);
  const bool exists = found == 0;
  // An existing entry that is neither a regular file nor a link fails as EISDIR. A stat failure
  // other than ENOENT fails with its errno.
  if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    fail(EISDIR);
    return;
  }
  if (!exists && found != -ENOENT) {
    fail(-found);
    return;
  }
  const std::int64_t localLength = exists ? st.st_size : 0;
  // A write-protected file is skipped, not replaced or extended, even where the system
  // would let this user write it; so is a link, whose length and date are not the file's.
  if (exists && (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)) {
    P.ProtocolStatus = psCantWriteFile;
    P.ForceStatus = true;
    delete[] P.FileBuffer;
    P.FileBuffer = nullptr;
    return;
  }
  std::int32_t start = 0;  // resume offset
  bool append = false;
  P.InitialPosition = 0;
  // Resume applies when the sender asks for it (or Recover forces it) and the local copy is
  // shorter. Writing then starts at the local length, and the sender is told that offset through
  // the ZRPOS sent by Sync.
  if (exists && P.ConvOption == ZCRESUM && localLength < P.FileLength) {
    start = static_cast<std::int32_t>(localLength);
    P.InitialPosition = start;
  } else {
    const std::uint8_t option = P.FileOption & 7;
    // Dates allow one second of slack: newer needs the sender's time more than a second later, and
    // sameDate is within one second either way.
    const bool newer = exists && static_cast<std::int64_t>(P.FileTime) > st.st_mtime + 1;
    const bool sameDate = exists && std::llabs(static_cast<std::int64_t>(P.FileTime) - st.st_mtime) <= 1;
    bool skip = false;
    // With bit 7 of the option set, a file with no local copy is skipped through
    // psFileDoesntExist.
    if (!exists && (P.FileOption & 0x80)) {
      P.ProtocolStatus = psFileDoesntExist;
      delete[] P.FileBuffer;
      P.FileBuffer = nullptr;
      return;
    }
    if (exists) {
      switch (option) {
        case zfoWriteNewerLonger:
          skip = !(newer || P.FileLength > localLength);
          break;
        case zfoWriteCrc:
        case zfoWriteNewer:
          skip = !newer;
          break;
        case zfoWriteAppend:
          append = true;
          break;
        case zfoWriteDifferent:
          skip = sameDate && localLength == P.FileLength;
          break;
        case zfoWriteProtect:
          skip = true;
          break;
        default:  // clobber, or no option
          break;
      }
    }
    if (skip) {
      P.ProtocolStatus = psCantWriteFile;
      P.ForceStatus = true;
      delete[] P.FileBuffer;
      P.FileBuffer = nullptr;
      return;
    }
  }
  if (P.ShowStatus) P.ShowStatus(P, 0);
  // Resume and append open the existing file without truncation. Otherwise it is created or
  // truncated.
  const int fd = apOpenReceived(P, start > 0 || append ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    fail(-fd);
    return;
  }
  P.WorkFile = fd;
  // Offsets count the sender's bytes: appended ones land behind what the file holds.
  P.WriteOrigin = append ? static_cast<std::int32_t>(localLength) : 0;
  // The write buffer window starts at the resume offset and spans apFileBufferSize bytes.
  P.FileOffset = P.BufferStart = P.LastOffset = start;
  P.BufferEnd = start + static_cast<std::int32_t>(apFileBufferSize);
  P.FileOpen = true;
  // FileCreated is set only for a file written from scratch, not for a resume or an append.
  P.FileCreated = start == 0 && !append;
}

void zpFinishWriting(TProtocolData& P) {
  if (!P.FileOpen) return;
  // An earlier error is set aside so the flush can report its own failure. It is restored below
  // unless the flush failed.
  const std::int32_t before = P.ProtocolError;
  P.ProtocolError = 0;
  aapFinishWriting(P);
  const bool failed = P.ProtocolError != 0;
  // The sender's time is set as both access and modification time, only when the flush succeeded
  // and no error came before it.
  if (!failed && before == 0 && P.FileTime != 0) {
    const timespec ts[2] = {{static_cast<time_t>(P.FileTime), 0}, {static_cast<time_t>(P.FileTime), 0}};
    const int fd = apOpenReceived(P, O_WRONLY);
    if (fd >= 0) {
      ::futimens(fd, ts);
      ::close(fd);
    }
  }
  // If the flush failed, its error replaces the earlier one. Otherwise the earlier error, possibly
  // none, is put back.
  if (!failed) P.ProtocolError = before;
}
