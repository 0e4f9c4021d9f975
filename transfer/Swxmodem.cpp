// XModem engine.
#include "transfer/Swxmodem.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "serial/SioPort.h"
#include "serial/Sioexcept.h"

namespace {

// True for any record whose type lies in the range ptXmodem through ptYmodemG. Each setter below
// tests it first, so calling one on another engine's record returns ecBadProtocolFunction and
// changes nothing.
bool isXorY(const TProtocolData& P) { return P.ProtocolType >= ptXmodem && P.ProtocolType <= ptYmodemG; }
// Used by xpRecomputeType to keep a YModem record in the YModem family, and by xpCancel to pick
// which state field (YmodemState or XmodemState) tells a receiver from a sender.
bool isYmodem(const TProtocolData& P) { return P.ProtocolType == ptYmodem || P.ProtocolType == ptYmodemG; }

// Time-out resends of one block (the sender), kept in an engine word.
std::uint32_t& timeoutResends(TProtocolData& P) { return P.EngineWord3; }
// Sender: a reply to the block in transit was lost or garbled, so the receiver may hold the
// block already (only its ACK went missing).
std::uint32_t& blockMayBeHeld(TProtocolData& P) { return P.EngineWord4; }

// Nulling the pointer lets txInitial and rxInitial allocate a fresh buffer, and makes a second
// call harmless because delete[] of null does nothing.
void freeBlock(TProtocolData& P) {
  delete[] P.DataBlock;
  P.DataBlock = nullptr;
}

// Leads to the send of the block in DataBlock, through the free-space check.
void freeSpaceCheck(TProtocolData& P, TSioBaseDispatcher& D) {
  // The block plus 5 framing bytes: start character, block number, its complement and up to two
  // check bytes. A 1K block needs 1029 bytes, the output size that xpInit demands.
  const std::uint32_t need = P.BlockLength + 5;
  // Too little room: the transmit time-out and an out-free trigger are armed, and txWaitFreeSpace
  // moves on when either the trigger fires or a later check finds the room.
  if (D.OutBuffFree() < need) {
    apArmTimeout(P, D, P.TransmitTimeout);
    apArmOutFree(P, D, need);
    P.XmodemState = txWaitFreeSpace;
  } else {
    P.XmodemState = txSendBlock;
  }
}

// Counts the block in transit as delivered and advances to the next one.
void acceptBlock(TProtocolData& P) {
  P.ProtocolStatus = psOK;
  P.BytesTransferred += static_cast<std::int32_t>(P.BlockLength);
  // Clamped at zero because the last block is sent at full length even when fewer bytes remain:
  // with 100 bytes left and a 128-byte block, 100 - 128 gives -28, which becomes 0.
  P.BytesToSend = std::max(0, P.BytesToSend - static_cast<std::int32_t>(P.BlockLength));
  ++P.BlockNumber;
  P.FileOffset += static_cast<std::int32_t>(P.BlockLength);
  // The next block gets a fresh time-out resend budget.
  timeoutResends(P) = 0;
}

// Scans the whole input buffer without consuming it, with 1-based PeekChar positions, and stops at
// the first failed peek. G mode uses it because its replies are not read one by one.
bool waitingByte(TSioBaseDispatcher& D, std::uint8_t a, std::uint8_t b) {
  std::uint32_t n = D.InBuffUsed();
  for (std::uint32_t i = 1; i <= n; ++i) {
    std::uint8_t c = 0;
    if (D.PeekChar(c, i) != 0) break;
    if (c == a || c == b) return true;
  }
  return false;
}

// Adds an entry with data 0, and only while the dispatcher's logging is on.
void logEntry(TProtocolData& P, TSioBaseDispatcher& D, TDispatchType type, TDispatchSubType sub) {
  if (D.DispatchLogging()) D.AddDispatchEntry(type, sub, 0);
}

// From YModem only the status is shown; the batch layer is left to show the final status and
// signal the finish. A lone XModem run does both here.
void finishCommon(TProtocolData& P, TSioBaseDispatcher& D, bool fromYmodem, TXmodemState done) {
  freeBlock(P);
  P.XmodemState = done;
  if (fromYmodem) {
    if (P.ShowStatus) P.ShowStatus(P, 0);
  } else {
    apShowLastStatus(P);
    apSignalFinish(P);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------------------
int xpInit(TProtocolData*& P, TSioCustomComPort* port, bool crc, bool oneK, bool g, std::uint32_t options) {
  // Cleared first so that the caller never holds a stale pointer after an early failure.
  P = nullptr;
  // A port whose output buffer cannot hold the largest frame (1024 data bytes + 5) is refused. The
  // check is skipped when no port is given.
  if (port && port->GetOutSize() < 1029) return ecOutputBufferTooSmall;
  int r = apInitProtocolData(P, port, options);
  if (r != 0) return r;
  return xpReinit(*P, crc, oneK, g);
}

int xpReinit(TProtocolData& P, bool crc, bool oneK, bool g) {
  // The record is reset to plain XModem before the flags are applied, because xpSetCRCMode honours
  // "off" only for ptXmodem and ptXmodemCRC.
  P.ProtocolType = ptXmodem;
  P.CRCMode = false;
  P.OneKMode = false;
  P.GMode = false;
  P.BlockLength = 128;
  P.StartChar = cSoh;
  P.CheckType = bcmChecksum;
  // The order matters: 1K forces CRC and G forces 1K. For example, crc=false with oneK=true first
  // clears CRC, then xpSet1KMode sets it again, giving ptXmodem1K.
  xpSetCRCMode(P, crc);
  xpSet1KMode(P, oneK);
  xpSetGMode(P, g);
  // The receiver NAKs EOTs until EotCount exceeds this value. With 1, the first EOT gives 1 > 1,
  // false, so it is NAKed; the second gives 2 > 1 and is ACKed. With 0 (G mode) the first EOT ends
  // the file.
  P.EotCheckCount = P.GMode ? 0 : 1;
  P.BlockWait = 91;
  P.MaxBlockErrors = 5;
  P.Overhead = 5;
  P.TurnDelay = P.GMode ? 0 : 1000;
  P.FinishWait = 0;
  apResetReadWriteHooks(P);
  P.ReleasePart = nullptr;
  // Lets the shared layer send this engine's cancel sequence to the other side.
  P.CancelPeer = xpCancel;
  return 0;
}

void xpDone(TProtocolData*& P) { apDoneProtocol(P); }

// Derives the type from the flags. The setters make each flag imply the one before it, so the
// chain picks the richest mode that is set. A YModem record only chooses between its plain and G
// forms.
void xpRecomputeType(TProtocolData& P) {
  if (isYmodem(P)) {
    P.ProtocolType = P.GMode ? ptYmodemG : ptYmodem;
    return;
  }
  if (!P.CRCMode)
    P.ProtocolType = ptXmodem;
  else if (!P.OneKMode)
    P.ProtocolType = ptXmodemCRC;
  else if (!P.GMode)
    P.ProtocolType = ptXmodem1K;
  else
    P.ProtocolType = ptXmodem1KG;
}

int xpSetCRCMode(TProtocolData& P, bool on) {
  if (!isXorY(P)) return ecBadProtocolFunction;
  // Only the plain and CRC variants may turn CRC off; 1K, G and YModem types keep it, since their
  // 1K blocks need CRC-16.
  if (P.ProtocolType == ptXmodem || P.ProtocolType == ptXmodemCRC)
    P.CRCMode = on;
  else
    P.CRCMode = true;
  P.CheckType = P.CRCMode ? bcmCrc16 : bcmChecksum;
  xpRecomputeType(P);
  return 0;
}

int xpSet1KMode(TProtocolData& P, bool on) {
  if (!isXorY(P)) return ecBadProtocolFunction;
  P.OneKMode = on;
  // 1K blocks go under STX with CRC-16. Turning 1K off restores 128-byte blocks under SOH but
  // leaves CRC as it was.
  if (on) {
    P.BlockLength = 1024;
    P.StartChar = cStx;
    P.CRCMode = true;
    P.CheckType = bcmCrc16;
  } else {
    P.BlockLength = 128;
    P.StartChar = cSoh;
  }
  xpRecomputeType(P);
  return 0;
}

int xpSetGMode(TProtocolData& P, bool on) {
  if (!isXorY(P)) return ecBadProtocolFunction;
  P.GMode = on;
  // G implies 1K. Turning G off restores the turn delay, the EOT check and MaxBlockErrors 5,
  // because the start of a G transfer sets MaxBlockErrors to 0.
  if (on) {
    xpSet1KMode(P, true);
    P.TurnDelay = 0;
    P.EotCheckCount = 0;
  } else {
    P.TurnDelay = 1000;
    P.EotCheckCount = 1;
    P.MaxBlockErrors = 5;
  }
  xpRecomputeType(P);
  return 0;
}

int xpSetBlockWait(TProtocolData& P, std::uint32_t ticks) {
  if (!isXorY(P)) return ecBadProtocolFunction;
  // A plain store, with no range check.
  P.BlockWait = ticks;
  return 0;
}

// A plain store. Zero makes the G-mode last-block wait in the transmit step compute its own value.
int xpSetXmodemFinishWait(TProtocolData& P, std::uint32_t ticks) {
  if (!isXorY(P)) return ecBadProtocolFunction;
  P.FinishWait = ticks;
  return 0;
}

// ---------------------------------------------------------------------------------------
// Building blocks
// ---------------------------------------------------------------------------------------
void xpCancel(TProtocolData& P, TSioBaseDispatcher& D) {
  // Eight CANs: a batch sender that waits for the receiver's "C" takes the CANs two by two and
  // needs two pairs in a row (lrzsz's sb does); three would leave it waiting. Every receiver
  // stops at its second or third.
  static const std::uint8_t seq[] = {cCan, cCan, cCan, cCan, cCan, cCan, cCan, cCan,
                                     cBs,  cBs,  cBs,  cBs,  cBs,  cBs,  cBs,  cBs};
  // What a sender still has to send is moot (the cancel must not be dropped with it later). A
  // receiver's replies go first: an ACK still waiting may complete a file whose sender would
  // otherwise ask again, deaf to the cancel meanwhile (sb does at its EOT).
  const bool receiving = isYmodem(P) ? P.YmodemState >= ryInitial : P.XmodemState >= rxInitial;
  if (!receiving) D.FlushOutBuffer();
  // Sixteen bytes, eight CANs and then eight backspaces, queued behind whatever output remains.
  D.PutBlock(seq, sizeof seq);
  // Records that the other side has been told the run ends.
  P.PeerTold = true;
}


// Each call is one handshake attempt. Once attempts exceed HandshakeRetry the run fails with
// ecTimeout; for example, with HandshakeRetry 10 the eleventh call fails. Every attempt after the
// first counts as an error and forces a status update.
bool xpPrepHandshake(TProtocolData& P, TSioBaseDispatcher& D) {
  ++P.HandshakeAttempt;
  if (P.HandshakeAttempt > P.HandshakeRetry) {
    apProtocolError(P, ecTimeout);
    return false;
  }
  apArmTimeout(P, D, P.HandshakeWait);
  if (P.HandshakeAttempt > 1) {
    ++P.BlockErrors;
    ++P.TotalErrors;
    P.ForceStatus = true;
  }
  return true;
}

// The receiver's first character sets the check: NAK means checksum, 'C' means CRC-16, and 'G'
// means CRC-16 with G mode, which brings 1K. CAN reports a cancel, and any other byte a protocol
// error; txHandshake then retries.
bool xpProcessHandshake(TProtocolData& P, TSioBaseDispatcher& D) {
  std::uint8_t c = 0;
  if (D.GetChar(c) != 0) return false;
  switch (c) {
    case cNak:
      P.CheckType = bcmChecksum;
      P.CRCMode = false;
      break;
    case 'C':
      P.CheckType = bcmCrc16;
      P.CRCMode = true;
      break;
    case 'G':
      P.CheckType = bcmCrc16;
      P.CRCMode = true;
      xpSetGMode(P, true);
      break;
    case cCan:
      P.ProtocolStatus = psCancelRequested;
      return false;
    default:
      P.ProtocolStatus = psProtocolError;
      return false;
  }
  // A checksum receiver cannot take 1K blocks.
  if (!P.CRCMode && P.OneKMode) xpSet1KMode(P, false);
  xpRecomputeType(P);
  return true;
}

// The error limit is tested before sending, so a resend past MaxBlockErrors either falls back to
// 128-byte blocks or cancels the run.
bool xpTransmitBlock(TProtocolData& P, TSioBaseDispatcher& D, const std::uint8_t* data) {
  if (P.BlockErrors > static_cast<std::int32_t>(P.MaxBlockErrors)) {
    // A 128-byte block goes under the same number: a receiver that holds the 1K block would
    // take it for a repeat and the following data would land 896 bytes short. So the fall-back
    // applies only to a block that every reply refused.
    if (P.OneKMode && P.BlockLength == 1024 && P.DataBlock && data == P.DataBlock && !blockMayBeHeld(P)) {
      // The fallback clears BlockErrors, so the 128-byte block gets its own full budget of
      // resends.
      P.BlockLength = 128;
      P.StartChar = cSoh;
      P.BlockErrors = 0;
      // The block is read again at its new length, so that its end and the file's end agree.
      std::uint32_t size = 128;
      P.LastBlock = P.ReadBlock(P, P.DataBlock, size);
      P.CurrentBlockLength = static_cast<std::int32_t>(size);
      if (P.ProtocolError != 0) {
        xpCancel(P, D);
        return false;
      }
      // CurrentBlockLength is now 0; txSendBlock sees it after this call and goes to the EOT.
      if (size == 0) {
        // Nothing is left at this offset: the end of the file follows.
        return true;
      }
    } else {
      xpCancel(P, D);
      apProtocolError(P, ecTooManyErrors);
      return false;
    }
  }
  // Frame layout: start character, block number, its complement, the data, then one checksum byte
  // or two CRC bytes.
  std::uint8_t frame[1024 + 5];
  const std::uint32_t len = P.BlockLength;
  // Only the low byte goes on the line. Block 257 is sent as 1, with complement 254.
  std::uint8_t n = static_cast<std::uint8_t>(P.BlockNumber & 0xFF);
  frame[0] = P.StartChar;
  frame[1] = n;
  frame[2] = static_cast<std::uint8_t>(255 - n);
  std::memcpy(frame + 3, data, len);
  std::uint32_t total = 3 + len;
  if (P.CheckType == bcmCrc16) {
    // The CRC is taken over the data followed by two zero bytes and sent high byte first.
    // xpReceiveBlock computes it the same way and compares against those two bytes.
    std::uint32_t crc = 0;
    for (std::uint32_t i = 0; i < len; ++i) crc = apUpdateCrc(data[i], crc);
    crc = apUpdateCrc(0, apUpdateCrc(0, crc));
    P.BlockCheck = crc;
    frame[total++] = static_cast<std::uint8_t>(crc >> 8);
    frame[total++] = static_cast<std::uint8_t>(crc & 0xFF);
  } else {
    // The checksum keeps only its low byte, so the frame ends one byte sooner than in CRC mode.
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < len; ++i) sum = apUpdateChecksum(data[i], sum);
    P.BlockCheck = sum & 0xFF;
    frame[total++] = static_cast<std::uint8_t>(sum & 0xFF);
  }
  int r = D.PutBlock(frame, total);
  // A negative result from PutBlock becomes the protocol error.
  if (r < 0) {
    apProtocolError(P, r);
    return false;
  }
  return true;
}

// G mode reads no ACKs: the block counts as accepted unless a CAN or NAK is waiting anywhere in
// the input.
bool xpProcessBlockReply(TProtocolData& P, TSioBaseDispatcher& D) {
  if (P.GMode) {
    if (waitingByte(D, cCan, cNak)) {
      P.ProtocolStatus = psCancelRequested;
      return false;
    }
    acceptBlock(P);
    return true;
  }
  std::uint8_t c = 0;
  if (D.GetChar(c) != 0) return false;
  // Normal mode reads one reply. Any refusal counts as a block error, forces a status update and
  // returns false, and the caller resends through freeSpaceCheck.
  switch (c) {
    case cAck:
      acceptBlock(P);
      return true;
    case cCan:
      P.ProtocolStatus = psCancelRequested;
      return false;
    case cNak:
      P.ProtocolStatus = psBlockCheckError;
      break;
    default:
      P.ProtocolStatus = psProtocolError;
      // A garbled reply may have been an ACK, so the receiver may already hold the block. This
      // blocks the 128-byte fallback in xpTransmitBlock.
      blockMayBeHeld(P) = 1;
      break;
  }
  ++P.BlockErrors;
  ++P.TotalErrors;
  P.ForceStatus = true;
  return false;
}

void xpSendHandshakeChar(TProtocolData& P, TSioBaseDispatcher& D) {
  // A G-mode receiver sends its 'G' and its NAKs but never an ACK.
  if (P.GMode && P.HandshakeChar == cAck) return;
  D.PutChar(P.HandshakeChar);
}

namespace {
// The reply sent again when the sender has been silent too long. Mid-file it is a NAK: a
// repeated ACK could pass a block that was lost after the one it acknowledged.
void RepeatReply(TProtocolData& P, TSioBaseDispatcher& D) {
  // The change sticks in HandshakeChar, so later repeats for the same wait stay NAKs until a new
  // block sets the reply.
  if (P.HandshakeChar == cAck) P.HandshakeChar = cNak;
  xpSendHandshakeChar(P, D);
}
}  // namespace

void xpStatusStep(TProtocolData& P, TSioBaseDispatcher& D, std::uint32_t trigger) {
  // Runs only when the status timer fired or an update is forced.
  if (!(trigger != 0 && trigger == P.StatusTimerTrigger) && !P.ForceStatus) return;
  if (P.TimerRunning) P.ElapsedTicks = ElapsedTime(P.TransferTimer);
  std::int32_t left = 0;
  // While the status timer still has ticks left, even a forced update waits. ForceStatus stays
  // set, so the update happens when the timer runs out.
  if (P.StatusTimerTrigger && D.TimerTicksRemaining(P.StatusTimerTrigger, left) == 0 && left > 0) return;
  if (P.ShowStatus) P.ShowStatus(P, 0);
  // The timer is re-armed for the next StatusInterval, and the forced flag is cleared.
  if (P.StatusTimerTrigger)
    D.SetTimerTrigger(P.StatusTimerTrigger, static_cast<std::int32_t>(P.StatusInterval), true);
  P.ForceStatus = false;
}

// ---------------------------------------------------------------------------------------
// Transmit
// ---------------------------------------------------------------------------------------
void xpPrepareTransmit(TProtocolData& P) {
  apResetStatus(P);
  apShowFirstStatus(P);
  // With no NextFile hook, a refusal or an empty name, the run never starts. ecNoFilename is set
  // only when no other error is already recorded.
  if (!P.NextFile || !P.NextFile(P, P.PathName) || P.PathName[0] == 0) {
    apShowLastStatus(P);
    if (P.ProtocolError == 0) P.ProtocolError = ecNoFilename;
    return;
  }
  // The transfer timer starts only after a successful handshake. A cancel deferred from an earlier
  // run and an old block are cleared, and stale input is flushed when a dispatcher exists.
  P.TimerRunning = false;
  P.ForceStatus = true;
  P.XmodemState = txInitial;
  xpCancelOnReply(P) = 0;
  freeBlock(P);
  if (TSioBaseDispatcher* D = apDispatcher(P)) D->FlushInBuffer();
}

bool xpAbortRequested(TProtocolData& P, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger) {
  // An end is asked for either when the carrier trigger fired with DCD down, or by a cancel
  // message. Only the cancel sends the cancel sequence; with the carrier lost, nothing is put on
  // the line.
  const bool carrier = apIsStatusTrigger(msg, trigger, P.CarrierTrigger) && !D.CheckDCD();
  if (!carrier && msg != apw_ProtocolCancel) return false;
  if (!carrier) xpCancel(P, D);
  P.ProtocolStatus = carrier ? psAbortNoCarrier : psCancelRequested;
  P.ForceStatus = true;
  return true;
}

// Flag: a cancel is waiting for the reply now due, to be sent after it.
std::uint32_t& xpCancelOnReply(TProtocolData& P) { return P.EngineWord1; }

bool xpCancelAtReply(TProtocolData& P, UINT msg, bool first, bool replyDue) {
  // While a reply is due (never in G mode, and only once), a cancel request is deferred rather
  // than sent at once. The reply states then read the answer and call xpCancelAnswers. Returning
  // true keeps xpEndAsked from ending the run in the same pass.
  if (!replyDue || P.GMode || xpCancelOnReply(P)) return false;
  if (!((first && msg == apw_ProtocolCancel) || apCancelAsked(P))) return false;
  xpCancelOnReply(P) = 1;
  P.ProtocolStatus = psCancelRequested;
  P.ForceStatus = true;
  return true;
}

void xpCancelAnswers(TProtocolData& P, TSioBaseDispatcher& D) {
  std::uint8_t c = 0;
  // A CAN as the reply means the other side has cancelled already, so no cancel is sent. Any other
  // reply, or nothing to read after a time-out, sends it.
  if (D.GetChar(c) != 0 || c != cCan) xpCancel(P, D);
}

bool xpEndAsked(TProtocolData& P, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger, bool first, bool running) {
  // The message belongs only to the first pass. Later passes and running states check only
  // apCancelAsked, and pass trigger 0 so the carrier test cannot match.
  if (first && xpAbortRequested(P, D, msg, trigger)) return true;
  return running && apCancelAsked(P) && xpAbortRequested(P, D, apw_ProtocolCancel, 0);
}

int xpTransmitPrim(TProtocolData& P, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger,
                   bool fromYmodem) {
  if (P.XmodemState == txDone) return 1;
  // This message is not a trigger firing, so its wParam is zeroed and cannot match a timer or
  // status trigger handle.
  if (msg == SW_TRIGGERAVAIL) trigger = 0;
  // Time-out and buffer events count only on the first pass; later passes act on state changes and
  // on input already waiting.
  bool first = true;
  for (;;) {
    logEntry(P, D, dtXModem, static_cast<TDispatchSubType>(dsttxInitial + P.XmodemState));
    const bool replyDue =
        P.XmodemState == txDraining || P.XmodemState == txReplyPending || P.XmodemState == txEotReply;
    if (!xpCancelAtReply(P, msg, first, replyDue) &&
        xpEndAsked(P, D, msg, trigger, first, P.XmodemState < txFinished))
      P.XmodemState = txFinished;
    xpStatusStep(P, D, trigger);
    const bool timeout = first && apIsTimeout(P, msg, trigger);
    const bool outUsed = first && apIsStatusTrigger(msg, trigger, P.OutUsedTrigger);
    const bool outFree = first && apIsStatusTrigger(msg, trigger, P.OutFreeTrigger);
    first = false;

    switch (P.XmodemState) {
      case txInitial: {
        // One 1024-byte buffer serves every block of the file, and a buffer left from before is
        // reused.
        if (!P.DataBlock) P.DataBlock = new (std::nothrow) std::uint8_t[1024];
        if (!P.DataBlock) {
          apProtocolError(P, ecOutOfMemory);
          P.XmodemState = txFinished;
          break;
        }
        if (P.LogFile) P.LogFile(P, lfTransmitStart);
        P.ProtocolStatus = psProtocolHandshake;
        // Opens the file through the read hook. A failure there ends the run before any handshake.
        P.PrepareReading(P);
        if (P.ProtocolError != 0) {
          P.XmodemState = txFinished;
          break;
        }
        P.BlockNumber = 1;
        P.HandshakeAttempt = 0;
        // The first xpPrepHandshake arms the handshake wait without counting an error.
        P.XmodemState = xpPrepHandshake(P, D) ? txHandshake : txFinished;
        break;
      }
      case txHandshake:
        if (D.CharReady()) {
          if (xpProcessHandshake(P, D)) {
            NewTimer(P.TransferTimer, 0);
            P.TimerRunning = true;
            P.FileOffset = 0;
            P.BlockErrors = 0;
            P.TotalErrors = 0;
            // In G mode no block may be resent, so the error limit drops to 0 once the handshake
            // is done.
            if (P.GMode) P.MaxBlockErrors = 0;
            P.ProtocolStatus = psOK;
            timeoutResends(P) = 0;
            P.XmodemState = txGetBlock;
          } else if (P.ProtocolStatus == psCancelRequested || !xpPrepHandshake(P, D)) {
            P.XmodemState = txFinished;
          }
        } else if (timeout) {
          if (!xpPrepHandshake(P, D)) P.XmodemState = txFinished;
        }
        break;
      case txGetBlock: {
        std::uint32_t size = P.BlockLength;
        // Each new block starts with no errors and no suspicion that the receiver holds it
        // already.
        P.BlockErrors = 0;
        blockMayBeHeld(P) = 0;
        // Reads up to BlockLength bytes. LastBlock comes from the hook, and a size of 0 means
        // nothing is left, which txSendBlock turns into the EOT.
        P.LastBlock = P.ReadBlock(P, P.DataBlock, size);
        P.CurrentBlockLength = static_cast<std::int32_t>(size);
        // A read error stays in ProtocolError for the send step to see.
        if (P.ProtocolError != 0)
          P.XmodemState = txSendBlock;
        else
          freeSpaceCheck(P, D);
        break;
      }
      case txWaitFreeSpace:
        // With both arguments CAN, only a waiting CAN counts here; a NAK is left for the reply
        // check.
        if (P.GMode && waitingByte(D, cCan, cCan)) {
          P.ProtocolStatus = psCancelRequested;
          P.XmodemState = txFinished;
        } else if (outFree || D.OutBuffFree() >= P.BlockLength + 5) {
          P.XmodemState = txSendBlock;
        } else if (timeout) {
          apProtocolError(P, ecTimeout);
          P.XmodemState = txFinished;
        }
        break;
      case txSendBlock:
        if (P.ProtocolError != 0) {
          xpCancel(P, D);
          P.XmodemState = txFinished;
          break;
        }
        if (P.CurrentBlockLength == 0) {
          P.XmodemState = txFirstEndOfTransmit;
          break;
        }
        if (!xpTransmitBlock(P, D, P.DataBlock)) {
          // A cancel that the failure sent stays in the output buffer.
          P.XmodemState = txFinished;
          break;
        }
        if (P.CurrentBlockLength == 0) {  // a fallback found the file's end
          P.XmodemState = txFirstEndOfTransmit;
          break;
        }
        if (!P.GMode) {
          // A fixed 1092-tick limit and an out-used trigger are armed: txDraining moves on when
          // the output empties, a reply arrives, or the limit passes.
          apArmTimeout(P, D, 1092);
          apArmOutUsed(P, D);
          P.XmodemState = txDraining;
        } else if (!xpProcessBlockReply(P, D)) {
          D.FlushOutBuffer();
          P.XmodemState = txFinished;
        } else if (P.LastBlock) {
          // After the last G block the EOT waits for the output to drain. A FinishWait of 0 is
          // computed instead: with the first size BufferSizes reports at 4096, ActualCPS 960 and
          // BlockWait 91, 4096/960 = 4, 4*182/10 = 72, (72+91)*2 = 326 ticks. A CPS of 0 is taken
          // as 1.
          std::uint32_t wait = P.FinishWait;
          if (wait == 0) {
            std::uint32_t in = 0, out = 0;
            D.BufferSizes(in, out);
            std::uint32_t cps = P.ActualCPS ? P.ActualCPS : 1;
            wait = (in / cps * 182 / 10 + P.BlockWait) * 2;
          }
          apArmTimeout(P, D, wait);
          apArmOutUsed(P, D);
          P.XmodemState = txEndDrain;
        } else {
          P.XmodemState = txGetBlock;
        }
        P.ForceStatus = true;
        break;
      case txDraining:
        // The reply wait starts once the block has left the output buffer, or a reply is already
        // there, or the drain limit passed.
        if (outUsed || D.CharReady() || timeout) {
          apArmTimeout(P, D, P.BlockWait);
          P.XmodemState = txReplyPending;
        }
        break;
      case txReplyPending:
        // With a cancel deferred, the reply or its time-out only triggers the cancel, and the run
        // ends.
        if (xpCancelOnReply(P)) {
          if (D.CharReady() || timeout) {
            xpCancelAnswers(P, D);
            P.XmodemState = txFinished;
          }
          break;
        }
        if (D.CharReady()) {
          if (xpProcessBlockReply(P, D)) {
            P.XmodemState = P.LastBlock ? txFirstEndOfTransmit : txGetBlock;
          } else if (P.ProtocolStatus == psCancelRequested) {
            D.FlushOutBuffer();
            P.XmodemState = txFinished;
          } else {
            freeSpaceCheck(P, D);
          }
        } else if (timeout) {
          // No reply: the block goes again. A receiver that stays silent for the whole
          // transmit time-out ends the run.
          ++timeoutResends(P);
          blockMayBeHeld(P) = 1;
          // Each time-out resend uses one BlockWait of the TransmitTimeout budget. For example,
          // with BlockWait 91 and TransmitTimeout 546, the sixth time-out gives 6*91 = 546 and
          // ends the run. The max with 1 keeps a BlockWait of 0 from never reaching the limit.
          if (timeoutResends(P) * std::max<std::uint32_t>(P.BlockWait, 1) >= P.TransmitTimeout) {
            xpCancel(P, D);
            apProtocolError(P, ecTimeout);
            P.XmodemState = txFinished;
          } else {
            freeSpaceCheck(P, D);
          }
        }
        break;
      case txEndDrain:
        // The EOT goes out once the G-mode output has drained or the computed wait has passed.
        if (outUsed || timeout) P.XmodemState = txFirstEndOfTransmit;
        break;
      case txFirstEndOfTransmit:
        // Input is flushed before the first EOT, so a stale reply is not taken as its answer. The
        // first EOT waits TransmitTimeout for its reply; repeats wait BlockWait.
        P.ProtocolStatus = psOK;
        P.BlockErrors = 0;
        P.NakCount = 0;
        D.FlushInBuffer();
        D.PutChar(cEot);
        apArmTimeout(P, D, P.TransmitTimeout);
        P.XmodemState = txEotReply;
        break;
      case txRestEndOfTransmit:
        P.ProtocolStatus = psOK;
        D.FlushInBuffer();
        // EOT retries share the block error limit, fed by garbled replies and time-outs.
        if (P.BlockErrors > static_cast<std::int32_t>(P.MaxBlockErrors)) {
          apProtocolError(P, ecTooManyErrors);
          P.XmodemState = txFinished;
          break;
        }
        D.PutChar(cEot);
        apArmTimeout(P, D, P.BlockWait);
        P.XmodemState = txEotReply;
        break;
      case txEotReply:
        if (xpCancelOnReply(P)) {
          if (D.CharReady() || timeout) {
            xpCancelAnswers(P, D);
            P.XmodemState = txFinished;
          }
          break;
        }
        if (D.CharReady()) {
          std::uint8_t c = 0;
          D.GetChar(c);
          if (c == cAck) {
            P.ProtocolStatus = psEndFile;
            P.XmodemState = txFinished;
          } else if (c == cCan) {
            P.ProtocolStatus = psCancelRequested;
            P.XmodemState = txFinished;
          } else if (c == cNak) {
            // A receiver NAKs EOTs by design until its EOT check is met, so a NAK resends the EOT.
            // The third NAK ends the run with a cancel.
            if (++P.NakCount >= 3) {
              xpCancel(P, D);
              apProtocolError(P, ecTooManyErrors);
              P.XmodemState = txFinished;
            } else {
              P.XmodemState = txRestEndOfTransmit;
            }
          } else {
            ++P.BlockErrors;
            ++P.TotalErrors;
            P.ProtocolStatus = psProtocolError;
            P.XmodemState = txRestEndOfTransmit;
          }
        } else if (timeout) {
          // Unanswered EOTs count, so that a receiver that is gone ends the run.
          ++P.BlockErrors;
          ++P.TotalErrors;
          P.XmodemState = txRestEndOfTransmit;
        }
        break;
      case txFinished: {
        // Whatever input is left is discarded unless the file ended cleanly.
        if (!(P.ProtocolStatus == psEndFile && P.ProtocolError == 0)) D.FlushInBuffer();
        apTellFailure(P, D);
        // Closes the file through the read hook before the log hook reports the outcome.
        P.FinishReading(P);
        const bool ok = P.ProtocolStatus == psEndFile && P.ProtocolError == 0;
        if (P.LogFile) P.LogFile(P, ok ? lfTransmitOk : lfTransmitFail);
        finishCommon(P, D, fromYmodem, txDone);
        return 1;
      }
      default:
        return 1;
    }

    bool more = false;
    // States that wait for an event return 0 until the next message. Reply-waiting states loop
    // only while input is already there. States that act at once loop straight away.
    switch (P.XmodemState) {
      case txInitial:
      case txWaitFreeSpace:
      case txEndDrain:
      case txDone:
        more = false;
        break;
      case txHandshake:
      case txDraining:
      case txReplyPending:
      case txEotReply:
        more = D.CharReady();
        break;
      default:
        more = true;
        break;
    }
    if (!more) return 0;
    // Later passes carry no trigger, so no event is taken twice.
    trigger = 0;
  }
}

void xpTransmit(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Gets the record and the dispatcher from lParam; wParam carries the trigger. Nothing happens
  // when they cannot be resolved.
  TProtocolCall call(lParam);
  if (!call) return;
  xpTransmitPrim(*call.P, *call.D, msg, static_cast<std::uint32_t>(wParam), false);
}

// ---------------------------------------------------------------------------------------
// Receive
// ---------------------------------------------------------------------------------------
void xpPrepareReceive(TProtocolData& P) {
  // Only the state is set here. The file name must be in PathName before rxInitial runs, since
  // XModem carries no name.
  P.XmodemState = rxInitial;
  freeBlock(P);
  apResetStatus(P);
  apShowFirstStatus(P);
  P.ForceStatus = false;
  P.TimerRunning = false;
}

bool xpCheckForBlockStart(TProtocolData& P, TSioBaseDispatcher& D, std::uint8_t& c) {
  // Noise bytes are discarded one by one. Each marks a protocol error and clears the EOT and CAN
  // counts, so only an unbroken run of either counts. Returns false once the input is empty.
  while (D.GetChar(c) == 0) {
    if (c == cSoh || c == cStx || c == cEot || c == cCan) return true;
    P.ProtocolStatus = psProtocolError;
    P.ForceStatus = true;
    P.EotCount = 0;
    P.CanCount = 0;
  }
  return false;
}

TProcessBlockStart xpProcessBlockStart(TProtocolData& P, TSioBaseDispatcher& D, std::uint8_t c) {
  switch (c) {
    case cSoh:
    case cStx:
      // The block size follows each block's own start byte, so 128- and 1K-byte blocks may be
      // mixed.
      P.BlockLength = c == cSoh ? 128 : 1024;
      P.CollectCount = 0;
      P.EotCount = 0;
      P.CanCount = 0;
      return c == cSoh ? pbs128 : pbs1024;
    case cEot:
      P.CanCount = 0;
      ++P.EotCount;
      // Repeated EOTs are NAKed until the count exceeds EotCheckCount; only then are they ACKed as
      // the end of the file.
      if (P.EotCount > static_cast<std::int32_t>(P.EotCheckCount)) {
        D.PutChar(cAck);
        P.ProtocolStatus = psEndFile;
        return pbsEOT;
      }
      D.PutChar(cNak);
      apArmTimeout(P, D, P.BlockWait);
      return pbsNone;
    case cCan:
      P.EotCount = 0;
      // Three CANs in a row end the run. The cancel is sent back as well, so the other side is
      // told in turn.
      if (++P.CanCount >= 3) {
        xpCancel(P, D);
        P.ProtocolStatus = psCancelRequested;
        return pbsCancel;
      }
      return pbsNone;
    default:
      return pbsNone;
  }
}

bool xpCollectBlock(TProtocolData& P, TSioBaseDispatcher& D) {
  // BlockOverhead counts the number, its complement and the check bytes: 3 with a checksum, 4 with
  // CRC. A 1K CRC block needs 1028 bytes, within the 1029-byte buffer.
  const std::uint32_t need = P.BlockLength + static_cast<std::uint32_t>(P.BlockOverhead);
  std::uint32_t avail = D.InBuffUsed();
  if (avail > 0 && P.CollectCount < need && P.DataBlock) {
    // Collects across calls, appending at CollectCount and never taking more than the block needs.
    // A failed GetBlock leaves the count unchanged.
    std::uint32_t take = std::min(avail, need - P.CollectCount);
    if (D.GetBlock(P.DataBlock + P.CollectCount, take) >= 0) P.CollectCount += take;
  }
  return P.CollectCount >= need;
}

void xpReceiveBlock(TProtocolData& P, TSioBaseDispatcher& D) {
  const std::uint8_t* b = P.DataBlock;
  const std::uint8_t num = b[0];
  const std::uint32_t len = P.BlockLength;
  bool good = false;
  // The number and its complement must add to 0xFF, for example 5 and 250. Otherwise the block
  // counts as damaged without its check being computed.
  if (static_cast<std::uint8_t>(num + b[1]) == 0xFF) {
    std::uint32_t check = 0, got = 0;
    if (P.CheckType == bcmCrc16) {
      for (std::uint32_t i = 0; i < len; ++i) check = apUpdateCrc(b[2 + i], check);
      check = apUpdateCrc(0, apUpdateCrc(0, check));
      got = (static_cast<std::uint32_t>(b[2 + len]) << 8) | b[3 + len];
    } else {
      for (std::uint32_t i = 0; i < len; ++i) check = apUpdateChecksum(b[2 + i], check);
      check &= 0xFF;
      got = b[2 + len];
    }
    P.BlockCheck = check;
    good = check == got;
  }
  if (!good) {
    // A damaged block, the header bytes included: it is asked for again.
    ++P.BlockErrors;
    ++P.TotalErrors;
    D.FlushInBuffer();
    P.ProtocolStatus = psBlockCheckError;
    P.HandshakeChar = cNak;
  } else if (num == static_cast<std::uint8_t>((P.BlockNumber - 1) & 0xFF)) {
    P.HandshakeChar = cAck;
    P.BlockErrors = 0;
    P.ProtocolStatus = psDuplicateBlock;
  } else if (num == static_cast<std::uint8_t>(P.BlockNumber & 0xFF)) {
    P.HandshakeChar = cAck;
    ++P.BlockNumber;
    P.BytesTransferred += static_cast<std::int32_t>(len);
    P.BytesToSend = std::max(0, P.BytesToSend - static_cast<std::int32_t>(len));
    P.BlockErrors = 0;
    P.ProtocolError = 0;
    P.ProtocolStatus = psOK;
    P.ForceStatus = true;
    P.CurrentBlockLength = static_cast<std::int32_t>(len);
  } else {
    ++P.BlockErrors;
    ++P.TotalErrors;
    xpCancel(P, D);
    P.ProtocolStatus = psSequenceError;
    apProtocolError(P, ecSequenceError);
    return;
  }
  if (P.GMode && P.ProtocolStatus != psOK) return;  // no replies in G mode; the caller cancels
  xpSendHandshakeChar(P, D);
}

int xpReceivePrim(TProtocolData& P, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger, bool fromYmodem) {
  if (P.XmodemState == rxDone) return 1;
  if (msg == SW_TRIGGERAVAIL) trigger = 0;
  bool first = true;
  for (;;) {
    logEntry(P, D, dtXModem, static_cast<TDispatchSubType>(dsttxInitial + P.XmodemState));
    // Receiving states before rxFinishedSkip count as running; a cancel or a lost carrier turns
    // any of them into rxFinished.
    if (xpEndAsked(P, D, msg, trigger, first, P.XmodemState < rxFinishedSkip)) P.XmodemState = rxFinished;
    xpStatusStep(P, D, trigger);
    const bool timeout = first && apIsTimeout(P, msg, trigger);
    first = false;

    switch (P.XmodemState) {
      case rxInitial: {
        // 1029 bytes holds the largest body of number, complement, 1024 data bytes and two CRC
        // bytes.
        if (!P.DataBlock) P.DataBlock = new (std::nothrow) std::uint8_t[1029];
        if (!P.DataBlock) {
          apProtocolError(P, ecOutOfMemory);
          P.XmodemState = rxFinished;
          break;
        }
        if (P.PathName[0] == 0) {
          apProtocolError(P, ecNoFilename);
          xpCancel(P, D);
          P.XmodemState = rxFinished;
          break;
        }
        if (P.UpcaseFileNames) apUpcase(P.PathName);
        if (P.LogFile) P.LogFile(P, lfReceiveStart);
        // A refused file cancels the sender and is logged as skipped, not failed.
        if (P.AcceptFile && !P.AcceptFile(P, P.PathName)) {
          xpCancel(P, D);
          P.ProtocolStatus = psFileRejected;
          P.XmodemState = rxFinishedSkip;
          break;
        }
        P.PrepareWriting(P);
        if (P.ProtocolError != 0 || P.ProtocolStatus == psCantWriteFile) {
          // An existing file that is not to be replaced is skipped; a file that cannot be made
          // has failed.
          const bool failed = P.ProtocolError != 0;
          if (!failed) P.ProtocolError = ecCantWriteFile;
          xpCancel(P, D);
          P.XmodemState = failed ? rxFinished : rxFinishedSkip;
          break;
        }
        P.FileOffset = 0;
        // The first reply asks for the mode: 'G', 'C' or NAK.
        P.HandshakeChar = P.GMode ? 'G' : P.CRCMode ? 'C' : cNak;
        xpSendHandshakeChar(P, D);
        P.BlockNumber = 1;
        P.EotCount = 0;
        P.CanCount = 0;
        apArmTimeout(P, D, P.HandshakeWait);
        P.BlockOverhead = P.CRCMode ? 4 : 3;
        P.XmodemState = rxWaitForHSReply;
        break;
      }
      case rxWaitForHSReply:
        // Any incoming byte ends the wait, and rxWaitForBlockStart sorts it out.
        if (D.CharReady()) {
          P.XmodemState = rxWaitForBlockStart;
        } else if (timeout) {
          ++P.BlockErrors;
          ++P.TotalErrors;
          if (P.BlockErrors > static_cast<std::int32_t>(P.MaxBlockErrors)) {
            apProtocolError(P, ecTooManyErrors);
            P.ProtocolStatus = psProtocolError;
            P.XmodemState = rxFinished;
            break;
          }
          // After more than 3 unanswered 'C's the receiver falls back to checksum mode with its
          // own fresh error budget. For example, with MaxBlockErrors 5, the fourth 'C' time-out
          // switches to NAK, and the sixth NAK time-out ends the run.
          if (P.HandshakeChar == 'C' && P.BlockErrors > 3) {
            P.BlockErrors = 0;
            P.CheckType = bcmChecksum;
            P.HandshakeChar = cNak;
            P.CRCMode = false;
            P.BlockOverhead = 3;
          }
          RepeatReply(P, D);
          apArmTimeout(P, D, P.HandshakeWait);
        }
        break;
      case rxWaitForBlockStart:
        if (D.CharReady()) {
          // The transfer timer starts at the first byte after the handshake.
          if (!P.TimerRunning) {
            NewTimer(P.TransferTimer, 0);
            P.TimerRunning = true;
            if (P.GMode) P.MaxBlockErrors = 0;
          }
          std::uint8_t c = 0;
          if (!xpCheckForBlockStart(P, D, c)) break;
          switch (xpProcessBlockStart(P, D, c)) {
            case pbs128:
            case pbs1024:
              apArmTimeout(P, D, P.BlockWait);
              P.XmodemState = rxCollectBlock;
              break;
            case pbsEOT:
            case pbsCancel:
              P.XmodemState = rxFinished;
              break;
            default:
              break;
          }
        } else if (timeout) {
          // An EOT that was NAKed and not repeated in time still ends the file.
          if (P.EotCount > 0) {
            D.PutChar(cAck);
            P.ProtocolStatus = psEndFile;
            P.XmodemState = rxFinished;
            break;
          }
          ++P.BlockErrors;
          ++P.TotalErrors;
          if (P.BlockErrors > static_cast<std::int32_t>(P.MaxBlockErrors)) {
            apProtocolError(P, ecTooManyErrors);
            P.XmodemState = rxFinished;
          } else if (P.CanCount > 0) {
            P.ProtocolStatus = psCancelRequested;
            P.XmodemState = rxFinished;
          } else {
            RepeatReply(P, D);
            P.XmodemState = rxWaitForHSReply;
            apArmTimeout(P, D, P.BlockWait);
          }
        }
        break;
      case rxCollectBlock:
        // Set before collecting, so a time-out or a bad block is answered with NAK.
        P.HandshakeChar = cNak;
        if (xpCollectBlock(P, D)) {
          P.XmodemState = rxProcessBlock;
        } else if (timeout) {
          D.PutChar(cNak);
          P.ProtocolStatus = psTimeout;
          P.XmodemState = rxWaitForBlockStart;
          apArmTimeout(P, D, P.BlockWait);
        }
        break;
      case rxProcessBlock:
        xpReceiveBlock(P, D);
        // Check errors past MaxBlockErrors turn into a fatal error, so the steps below cancel.
        if (P.ProtocolError == 0 && P.ProtocolStatus == psBlockCheckError &&
            P.BlockErrors > static_cast<std::int32_t>(P.MaxBlockErrors))
          apProtocolError(P, ecTooManyErrors);
        if (P.ProtocolError == 0 && P.ProtocolStatus == psOK) {
          // Only a new, good block is written: its data starts after the number and complement.
          // WriteBlock returns true on failure, and ecCantWriteFile is set only when no error is
          // already recorded.
          if (P.WriteBlock(P, P.DataBlock + 2, static_cast<std::uint32_t>(P.CurrentBlockLength))) {
            if (P.ProtocolError == 0) P.ProtocolError = ecCantWriteFile;
          }
        }
        if (P.ProtocolStatus == psOK && P.ProtocolError == 0) {
          P.FileOffset += P.CurrentBlockLength;
          P.XmodemState = rxWaitForBlockStart;
          apArmTimeout(P, D, P.BlockWait);
        } else if (P.ProtocolError == 0 && !P.GMode) {
          P.XmodemState = rxWaitForHSReply;
          apArmTimeout(P, D, P.HandshakeWait);
        } else {
          xpCancel(P, D);
          // A bad block in G mode cannot be asked for again: the file is incomplete.
          if (P.ProtocolError == 0) apProtocolError(P, ecTooManyErrors);
          P.XmodemState = rxFinished;
        }
        break;
      case rxFinishedSkip:
      case rxFinished: {
        const bool skip = P.XmodemState == rxFinishedSkip;
        if (!(P.ProtocolStatus == psEndFile && P.ProtocolError == 0)) D.FlushInBuffer();
        P.FinishWriting(P);
        // A batch header announced the length: a file that ended short of it is incomplete.
        if (fromYmodem && !skip && P.ProtocolStatus == psEndFile && P.ProtocolError == 0 &&
            P.SavedFileLength > 0 && P.FileOffset < P.SavedFileLength) {
          P.ProtocolStatus = psProtocolError;
          apProtocolError(P, ecProtocolError);
        }
        apTellFailure(P, D);
        const bool ok = P.ProtocolStatus == psEndFile && P.ProtocolError == 0;
        if (P.LogFile) P.LogFile(P, skip ? lfReceiveSkip : ok ? lfReceiveOk : lfReceiveFail);
        finishCommon(P, D, fromYmodem, rxDone);
        return 1;
      }
      default:
        return 1;
    }

    bool more = false;
    // Waiting states loop only while input is queued; rxProcessBlock and the finishing states run
    // at once.
    switch (P.XmodemState) {
      case rxInitial:
      case rxDone:
        more = false;
        break;
      case rxWaitForHSReply:
      case rxWaitForBlockStart:
      case rxCollectBlock:
        more = D.CharReady();
        break;
      default:
        more = true;
        break;
    }
    if (!more) return 0;
    trigger = 0;
  }
}

void xpReceive(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Same dispatch as xpTransmit, into the receive loop.
  TProtocolCall call(lParam);
  if (!call) return;
  xpReceivePrim(*call.P, *call.D, msg, static_cast<std::uint32_t>(wParam), false);
}
