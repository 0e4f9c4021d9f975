// YModem engine.
#include "transfer/Swymodem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "serial/SioPort.h"
#include "serial/Sioexcept.h"
#include "transfer/Swxmodem.h"

namespace {

// Room for a 1024-byte block plus five more bytes; ypInit asks the port for an output buffer of
// the same size, and the receiver collects its header block in a buffer of this size.
constexpr std::uint32_t HeaderBufferSize = 1029;

// Sender: the end-of-batch block has drained and its answer is awaited.
std::uint32_t& endOfBatchSent(TProtocolData& P) { return P.EngineWord2; }

// Ends the batch by sending a 128-byte block of zeros, which ypReadHeader on the other side takes
// as an empty header. The caller sets block number 0, 128-byte mode and CRC-16 first. It arms a
// finish time-out and the out-used trigger, so tyFinishDrain learns when the block has left the
// port.
void sendEndOfBatch(TProtocolData& P, TSioBaseDispatcher& D) {
  static const std::uint8_t zeros[128] = {};
  // An error noted before this send wins over one the send sets; with no earlier error, the send's
  // own error stays.
  const std::int32_t savedError = P.ProtocolError;
  const std::int32_t savedErrors = P.BlockErrors;
  P.BlockErrors = 0;  // never the 1K fall-back or its limit here
  xpTransmitBlock(P, D, zeros);
  P.BlockErrors = savedErrors;
  if (savedError != 0) P.ProtocolError = savedError;
  // A FinishWait of 0 falls back to 364 ticks.
  apArmTimeout(P, D, P.FinishWait ? P.FinishWait : 364);
  apArmOutUsed(P, D);
}

// The done state is set before the finish is signalled, so any later call of the machine returns 1
// at its top.
void finishRun(TProtocolData& P, TYmodemState done) {
  P.YmodemState = done;
  apShowLastStatus(P);
  apSignalFinish(P);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------------------
int ypInit(TProtocolData*& P, TSioCustomComPort* port, bool oneK, bool g, std::uint32_t options) {
  // P is null on the early failure paths, and apDoneProtocol is left to release the record when
  // ypReinit fails.
  P = nullptr;
  // A header block can take 1024 bytes plus framing, so a smaller output buffer is refused; the
  // check is skipped when there is no port.
  if (port && port->GetOutSize() < 1029) return ecOutputBufferTooSmall;
  int r = apInitProtocolData(P, port, options);
  if (r != 0) return r;
  r = ypReinit(*P, oneK, g);
  if (r != 0) apDoneProtocol(P);
  return r;
}

int ypReinit(TProtocolData& P, bool oneK, bool g) {
  // The header buffer is allocated once, zero-filled, and kept across reinits; nothrow turns a
  // failed allocation into ecOutOfMemory instead of an exception.
  if (!P.HeaderBlock) P.HeaderBlock = new (std::nothrow) std::uint8_t[HeaderBufferSize]();
  if (!P.HeaderBlock) return ecOutOfMemory;
  apResetReadWriteHooks(P);
  P.ProtocolType = ptYmodem;
  P.BlockWait = 91;
  P.MaxBlockErrors = 5;
  P.Overhead = 5;
  P.GMode = false;
  P.TurnDelay = 1000;
  // YModem always uses CRC; 1K and G follow the arguments.
  xpSetCRCMode(P, true);
  xpSet1KMode(P, oneK);
  xpSetGMode(P, g);
  P.BatchProtocol = true;
  P.EotCheckCount = 0;
  // apDoneProtocol releases the header buffer through ReleasePart, and a peer cancel goes through
  // xpCancel.
  P.ReleasePart = ypDonePart;
  P.CancelPeer = xpCancel;
  return 0;
}

void ypDonePart(TProtocolData& P) {
  // Nulled so that a later ypReinit allocates a new buffer instead of reusing a freed one.
  delete[] P.HeaderBlock;
  P.HeaderBlock = nullptr;
}

void ypDone(TProtocolData*& P) { apDoneProtocol(P); }

// ---------------------------------------------------------------------------------------
// Header blocks
// ---------------------------------------------------------------------------------------
std::uint32_t ypBuildHeader(TProtocolData& P) {
  // With apIncludeDirectory the whole saved path goes, otherwise only the file name.
  std::string name =
      apOptionsAreOn(P, apIncludeDirectory) ? std::string(P.SavedPathName) : JustFilename(P.SavedPathName);
  for (char& c : name) {
    // ASCII capitals become lower case and backslashes become slashes, so "DIR\A.TXT" goes as
    // "dir/a.txt".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '/';
  }
  // Long names are cut to 254 characters, so the name and its NUL still fit in a 1K block with the
  // length after them.
  if (name.size() > 254) name.resize(254);
  // A negative saved length goes as "0".
  std::string digits = std::to_string(P.SavedFileLength < 0 ? 0 : P.SavedFileLength);
  std::string date;
  // The date field, a space and an octal time stamp, is only added when FileDate is non-zero.
  if (P.FileDate != 0) date = " " + apOctalStr(apPackToYMTimeStamp(P.FileDate));
  // Every byte has to fit: name, its NUL, the length and the date.
  const std::size_t used = name.size() + 1 + digits.size() + date.size();
  // Example: "a.txt" (5) + NUL (1) + "1000" (4) + a 12-byte date = 22 bytes, which fits a 128-byte
  // block; a 200-character name pushes the total past 128 and a 1024-byte block is used.
  const std::uint32_t len = used > 128 ? 1024 : 128;
  // The whole buffer is zeroed so that the NUL after the name and the padding after the date are
  // zero and nothing is left of the previous header.
  std::memset(P.HeaderBlock, 0, HeaderBufferSize);
  std::memcpy(P.HeaderBlock, name.data(), name.size());
  // One byte past the name is left as its terminating NUL.
  std::size_t pos = name.size() + 1;
  std::memcpy(P.HeaderBlock + pos, digits.data(), digits.size());
  pos += digits.size();
  std::memcpy(P.HeaderBlock + pos, date.data(), date.size());
  return len;
}

bool ypReadHeader(TProtocolData& P, const std::uint8_t* data, std::uint32_t len) {
  // A header whose first 117 bytes (or all of them, if fewer) are zero is the empty end-of-batch
  // header: false is returned and nothing is set.
  bool empty = true;
  for (std::uint32_t i = 0; i < 117 && i < len; ++i)
    if (data[i] != 0) empty = false;
  if (empty) return false;
  std::uint32_t i = 0;
  std::string name;
  while (i < len && data[i] != 0 && name.size() < 254) name += static_cast<char>(data[i++]);
  while (i < len && data[i] != 0) ++i;
  // If no NUL was found, i now lies past len and the later loops read nothing.
  ++i;  // the NUL
  apSetReceivePath(P, name);
  if (P.UpcaseFileNames) apUpcase(P.PathName);

  std::string lenText;
  while (i < len && data[i] != 0 && data[i] != ' ') lenText += static_cast<char>(data[i++]);
  if (i < len && data[i] == ' ') ++i;
  std::int32_t length = 0;
  // A missing or negative length, or one Str2LongZ rejects, becomes 0.
  if (lenText.empty() || !Str2LongZ(lenText.c_str(), length) || length < 0) length = 0;
  P.FileLength = length;
  // BytesToSend is set along with FileLength, as the status shown while receiving reads from both.
  P.BytesToSend = length;

  std::string dateText;
  while (i < len && data[i] != 0 && data[i] != ' ') dateText += static_cast<char>(data[i++]);
  // A HeaderDate of 0 means no date. Octal text that converts to 0 is reported as psInvalidDate,
  // but the header is still accepted.
  P.HeaderDate = 0;
  if (!dateText.empty()) {
    P.HeaderDate = apOctalStr2Long(dateText);
    if (P.HeaderDate == 0) {
      P.ProtocolStatus = psInvalidDate;
      if (P.ShowStatus) P.ShowStatus(P, 0);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Transmit
// ---------------------------------------------------------------------------------------
void ypPrepareTransmit(TProtocolData& P) {
  // Starts a batch send at tyInitial with no held cancel; bytes already waiting are flushed so
  // they are not read as the first handshake.
  apResetStatus(P);
  P.ProtocolStatus = psProtocolHandshake;
  apShowFirstStatus(P);
  P.ForceStatus = false;
  P.TimerRunning = false;
  P.YmodemState = tyInitial;
  xpCancelOnReply(P) = 0;
  if (TSioBaseDispatcher* D = apDispatcher(P)) D->FlushInBuffer();
}

namespace {

// Each pass logs the state, checks for a cancel or an end, runs the status step, then runs one
// state. Only the first pass sees the call's message and trigger. A state sets more to run another
// pass at once; 0 means wait for the next call, and 1 means the batch is over.
int ypTransmitPrim(TProtocolData& P, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger) {
  if (P.YmodemState == tyDone) return 1;
  // A trigger-available notice is handled as waiting data (trigger 0).
  if (msg == SW_TRIGGERAVAIL) trigger = 0;
  bool first = true;
  for (;;) {
    if (D.DispatchLogging())
      D.AddDispatchEntry(dtYModem, static_cast<TDispatchSubType>(dsttyInitial + P.YmodemState), 0);
    // While the file data is sent, cancel checks and status steps are not done here: the call's
    // message and trigger go on to xpTransmitPrim.
    const bool inXmodem = P.YmodemState == tySendXmodem;
    // After a file the receiver asks for the next header: a cancel answers that ask as it
    // answers the reply to a header.
    const bool betweenFiles = P.WorkWord != 0 && (P.YmodemState == tyInitial || P.YmodemState == tyHandshake);
    const bool replyDue = P.YmodemState == tyDraining || P.YmodemState == tyReplyPending;
    // A cancel held between files re-arms the handshake wait and goes to tyHandshake, where the
    // held cancel answers the receiver's next ask.
    if (xpCancelAtReply(P, msg, first, betweenFiles || replyDue)) {
      if (betweenFiles) {
        apArmTimeout(P, D, P.HandshakeWait);
        P.YmodemState = tyHandshake;
      }
    } else if (!inXmodem && xpEndAsked(P, D, msg, trigger, first, P.YmodemState < tyFinished)) {
      // Between files nothing is open that could have failed.
      if (P.FileOpen && P.LogFile) P.LogFile(P, lfTransmitFail);
      P.YmodemState = tyFinished;
    }
    if (!inXmodem) xpStatusStep(P, D, trigger);
    // Time-outs and the out-used trigger only count on the first pass, since later passes run with
    // message and trigger cleared.
    const bool timeout = first && apIsTimeout(P, msg, trigger);
    const bool outUsed = first && apIsStatusTrigger(msg, trigger, P.OutUsedTrigger);
    const UINT callMsg = first ? msg : 0;
    const std::uint32_t callTrigger = first ? trigger : 0;
    first = false;
    bool more = false;

    switch (P.YmodemState) {
      case tyInitial:
        P.HandshakeAttempt = 0;
        // If no handshake can be prepared, the run ends at once.
        P.YmodemState = xpPrepHandshake(P, D) ? tyHandshake : tyFinished;
        more = true;
        break;
      case tyHandshake:
        // With a cancel held, the next byte or the time-out is taken as the receiver's reply, and
        // xpCancelAnswers sends the cancel after it.
        if (xpCancelOnReply(P)) {
          if (D.CharReady() || timeout) {
            xpCancelAnswers(P, D);
            P.YmodemState = tyFinished;
          }
          more = P.YmodemState != tyHandshake;
          break;
        }
        if (D.CharReady()) {
          // A valid handshake starts the transfer timer. In G mode MaxBlockErrors becomes 0, so
          // one failed reply is already too many.
          if (xpProcessHandshake(P, D)) {
            NewTimer(P.TransferTimer, 0);
            P.TimerRunning = true;
            P.BlockErrors = 0;
            if (P.GMode) P.MaxBlockErrors = 0;
            P.YmodemState = tyGetFileName;
          } else if (P.ProtocolStatus == psCancelRequested || !xpPrepHandshake(P, D)) {
            P.YmodemState = tyFinished;
          }
        } else if (timeout) {
          if (!xpPrepHandshake(P, D)) P.YmodemState = tyFinished;
        }
        more = P.YmodemState != tyHandshake || D.CharReady();
        break;
      case tyGetFileName: {
        P.PathName[0] = 0;
        // No NextFile, a false result or an empty name ends the batch; after at least one header
        // this leads to the end-of-batch block in tyFinished.
        if (!P.NextFile || !P.NextFile(P, P.PathName) || P.PathName[0] == 0) {
          P.YmodemState = tyFinished;
        } else {
          P.PrepareReading(P);
          if (P.ProtocolError != 0) {
            P.YmodemState = tyFinished;
          } else {
            // The file's name and length are saved, because the header itself goes through
            // FileLength and BytesToSend as a len-byte transfer. tyPrepXmodem restores them.
            std::memcpy(P.SavedPathName, P.PathName, apMaxPath);
            P.SavedFileLength = P.FileLength;
            std::uint32_t len = ypBuildHeader(P);
            P.BlockLength = len;
            // STX starts a 1024-byte block and SOH a 128-byte one.
            P.StartChar = len == 1024 ? cStx : cSoh;
            P.FileLength = static_cast<std::int32_t>(len);
            P.BytesToSend = static_cast<std::int32_t>(len);
            P.BytesTransferred = 0;
            P.ElapsedTicks = 0;
            P.PathName[0] = 0;
            P.BlockErrors = 0;
            P.YmodemState = tySendFileName;
          }
        }
        more = true;
        break;
      }
      case tySendFileName:
        // Each header goes as block 0.
        P.BlockNumber = 0;
        if (!xpTransmitBlock(P, D, P.HeaderBlock)) {
          P.YmodemState = tyFinished;
        } else {
          // Marks that a header went: tyFinished will send the end-of-batch block, and a cancel
          // between files waits for the receiver's next ask.
          P.WorkWord = 1;
          apArmTimeout(P, D, 1092);
          apArmOutUsed(P, D);
          P.YmodemState = tyDraining;
        }
        more = true;
        break;
      case tyDraining:
        // The reply wait starts once the block has drained, the drain time-out expires, or a byte
        // comes early.
        if (outUsed || timeout || D.CharReady()) {
          apArmTimeout(P, D, P.BlockWait);
          P.YmodemState = tyReplyPending;
          more = D.CharReady();
        }
        break;
      case tyReplyPending:
        if (xpCancelOnReply(P)) {
          if (D.CharReady() || timeout) {
            xpCancelAnswers(P, D);
            P.YmodemState = tyFinished;
            more = true;
          }
          break;
        }
        if (D.CharReady()) {
          // In G mode the reply is not read here; the byte stays in the buffer for the XModem
          // machine.
          if (P.GMode) {
            P.YmodemState = tyPrepXmodem;
          } else if (xpProcessBlockReply(P, D)) {
            P.YmodemState = tyPrepXmodem;
          } else if (P.ProtocolStatus == psCancelRequested) {
            P.YmodemState = tyFinished;
          } else if (P.BlockErrors > static_cast<std::int32_t>(P.MaxBlockErrors)) {
            apProtocolError(P, ecTooManyErrors);
            P.ProtocolStatus = psProtocolError;
            P.YmodemState = tyFinished;
          } else {
            P.YmodemState = tySendFileName;
          }
          more = true;
        } else if (timeout) {
          // Silence past BlockWait counts as a failed reply and the header goes again.
          ++P.BlockErrors;
          ++P.TotalErrors;
          if (P.BlockErrors > static_cast<std::int32_t>(P.MaxBlockErrors)) {
            apProtocolError(P, ecTooManyErrors);
            P.ProtocolStatus = psProtocolError;
            P.YmodemState = tyFinished;
          } else {
            P.YmodemState = tySendFileName;
          }
          more = true;
        }
        break;
      case tyPrepXmodem:
        // The file's saved name and length are restored. File data always goes in 1K blocks with
        // CRC-16, and the XModem machine starts at txInitial with no DataBlock left over.
        P.BytesTransferred = 0;
        P.ElapsedTicks = 0;
        std::memcpy(P.PathName, P.SavedPathName, apMaxPath);
        P.FileLength = P.SavedFileLength;
        P.BytesToSend = P.SavedFileLength;
        xpSet1KMode(P, true);
        P.CheckType = bcmCrc16;
        P.ForceStatus = true;
        P.XmodemState = txInitial;
        delete[] P.DataBlock;
        P.DataBlock = nullptr;
        P.YmodemState = tySendXmodem;
        more = true;
        break;
      case tySendXmodem:
        // Only a clean psEndFile with no error goes back to tyInitial for the next file's
        // handshake.
        if (xpTransmitPrim(P, D, callMsg, callTrigger, true) == 1) {
          // A cancel inside the file ends the batch as an error does.
          P.YmodemState = (P.ProtocolError != 0 || P.ProtocolStatus != psEndFile) ? tyFinished : tyInitial;
          more = true;
        }
        break;
      case tyFinished:
        // FinishReading runs on every way into this state.
        P.FinishReading(P);
        // After a header the batch's end lets the receiver go, unless a cancel did already.
        if (P.WorkWord && P.ProtocolStatus != psCancelRequested && !P.PeerTold) {
          // The end-of-batch block goes as block 0 of 128 bytes with CRC-16 and fresh error
          // counts.
          P.BlockNumber = 0;
          xpSet1KMode(P, false);
          P.CheckType = bcmCrc16;
          P.BlockErrors = 0;
          endOfBatchSent(P) = 0;
          sendEndOfBatch(P, D);
          P.YmodemState = tyFinishDrain;
        } else {
          apTellFailure(P, D);
          finishRun(P, tyDone);
          return 1;
        }
        break;
      case tyFinishDrain:
        // The end-of-batch block is answered with an ACK; a receiver that did not get it
        // asks again ("C" or NAK) or stays silent, and the block goes again.
        if (endOfBatchSent(P) == 0) {
          // This state waits until the block has drained or timed out. After an error, or in G
          // mode, the run ends without waiting for an answer.
          if (!(outUsed || timeout)) break;
          if (P.ProtocolError != 0 || P.GMode) {
            finishRun(P, tyDone);
            return 1;
          }
          // 1 means the block has drained and its answer is awaited for BlockWait ticks.
          endOfBatchSent(P) = 1;
          apArmTimeout(P, D, P.BlockWait);
          more = D.CharReady();
          break;
        }
        if (D.CharReady()) {
          std::uint8_t c = 0;
          D.GetChar(c);
          // ACK ends the batch with psEndFile; CAN ends it as a cancel by the receiver.
          if (c == cAck) {
            P.ProtocolStatus = psEndFile;
            finishRun(P, tyDone);
            return 1;
          }
          if (c == cCan) {
            P.ProtocolStatus = psCancelRequested;
            finishRun(P, tyDone);
            return 1;
          }
          // NAK, "C" or "G" means the block was not taken, and it is counted and sent again, just
          // as on a time-out.
          if (c != cNak && c != 'C' && c != 'G') {
            more = D.CharReady();  // noise: the answer may follow
            break;
          }
        } else if (!timeout) {
          break;
        }
        // BlockErrors starts at 0 here: with MaxBlockErrors 5, the sixth ask or time-out reaches 6
        // > 5 and ends the run after five resends.
        if (++P.BlockErrors > static_cast<std::int32_t>(P.MaxBlockErrors)) {
          ++P.TotalErrors;
          P.ProtocolStatus = psProtocolError;
          apProtocolError(P, ecTooManyErrors);
          finishRun(P, tyDone);
          return 1;
        }
        ++P.TotalErrors;
        // Leftover asks are flushed so that they do not set off another resend at once.
        D.FlushInBuffer();
        endOfBatchSent(P) = 0;
        sendEndOfBatch(P, D);
        break;
      default:
        return 1;
    }
    // Later passes of the loop run with no message or trigger.
    if (!more) return 0;
    trigger = 0;
    msg = 0;
  }
}

// Receives files in a loop, one header and then one XModem file each, back to ryInitial after each
// file until an empty header, EOT, cancel or error ends the batch. The loop has the same pass
// structure as ypTransmitPrim.
int ypReceivePrim(TProtocolData& P, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger) {
  if (P.YmodemState == ryDone) return 1;
  if (msg == SW_TRIGGERAVAIL) trigger = 0;
  bool first = true;
  for (;;) {
    if (D.DispatchLogging())
      D.AddDispatchEntry(dtYModem, static_cast<TDispatchSubType>(dsttyInitial + P.YmodemState), 0);
    const bool inXmodem = P.YmodemState == ryReceiveXmodem;
    if (!inXmodem && xpEndAsked(P, D, msg, trigger, first, P.YmodemState < ryFinished)) {
      if (P.FileOpen && P.LogFile) P.LogFile(P, lfReceiveFail);
      P.YmodemState = ryFinished;
    }
    if (!inXmodem) xpStatusStep(P, D, trigger);
    const bool timeout = first && apIsTimeout(P, msg, trigger);
    const UINT callMsg = first ? msg : 0;
    const std::uint32_t callTrigger = first ? trigger : 0;
    first = false;
    bool more = false;

    // A time-out while waiting for a block counts as an error and restarts the handshake at
    // ryInitial, until MaxBlockErrors is exceeded.
    auto blockTimeout = [&] {
      ++P.BlockErrors;
      ++P.TotalErrors;
      if (P.BlockErrors > static_cast<std::int32_t>(P.MaxBlockErrors)) {
        apProtocolError(P, ecTooManyErrors);
        P.YmodemState = ryFinished;
      } else {
        P.YmodemState = ryInitial;
      }
      more = true;
    };

    switch (P.YmodemState) {
      case ryInitial:
        // Each header starts from zeroed counts, an empty path and a cleared header buffer.
        P.FileLength = P.BytesToSend = P.BytesTransferred = P.ElapsedTicks = 0;
        P.BlockNumber = 0;
        P.PathName[0] = 0;
        if (P.HeaderBlock) std::memset(P.HeaderBlock, 0, HeaderBufferSize);
        // The header block is collected in a block buffer of its own.
        if (!P.DataBlock) P.DataBlock = new (std::nothrow) std::uint8_t[HeaderBufferSize];
        if (!P.DataBlock) {
          apProtocolError(P, ecOutOfMemory);
          P.YmodemState = ryFinished;
          more = true;
          break;
        }
        // Headers are asked for with CRC-16 in 128-byte mode; a 1K header is still taken when its
        // block start says so.
        xpSet1KMode(P, false);
        P.CheckType = bcmCrc16;
        P.CRCMode = true;
        P.BlockOverhead = 4;
        // A short wait of 9 ticks before the handshake character is sent.
        apArmTimeout(P, D, 9);
        P.YmodemState = ryDelay;
        break;
      case ryDelay:
        if (timeout) {
          // "G" asks for streaming and "C" for CRC blocks.
          P.HandshakeChar = P.GMode ? 'G' : 'C';
          D.PutChar(P.HandshakeChar);
          P.EotCount = 0;
          P.CanCount = 0;
          apArmTimeout(P, D, P.HandshakeWait);
          P.YmodemState = ryWaitForHSReply;
          more = D.CharReady();
        }
        break;
      case ryWaitForHSReply:
        // The byte is not read here: ryWaitForBlockStart parses it. The transfer timer is stopped
        // and restarts at the first block start.
        if (D.CharReady()) {
          if (P.GMode) P.MaxBlockErrors = 0;
          P.TimerRunning = false;
          P.YmodemState = ryWaitForBlockStart;
          more = true;
        } else if (timeout) {
          ++P.BlockErrors;
          ++P.TotalErrors;
          if (P.BlockErrors > static_cast<std::int32_t>(P.MaxBlockErrors)) {
            apProtocolError(P, ecTooManyErrors);
            P.ProtocolStatus = psProtocolError;
            P.YmodemState = ryFinished;
            more = true;
          } else {
            // The handshake character is sent again on each time-out until the error limit is
            // reached.
            D.PutChar(P.HandshakeChar);
            apArmTimeout(P, D, P.HandshakeWait);
          }
        }
        break;
      case ryWaitForBlockStart:
        if (D.CharReady()) {
          std::uint8_t c = 0;
          if (xpCheckForBlockStart(P, D, c)) {
            // EOT or cancel in place of a header ends the batch; other bytes keep the scan going.
            switch (xpProcessBlockStart(P, D, c)) {
              case pbs128:
              case pbs1024:
                if (!P.TimerRunning) {
                  NewTimer(P.TransferTimer, 0);
                  P.TimerRunning = true;
                }
                apArmTimeout(P, D, P.BlockWait);
                P.YmodemState = ryCollectBlock;
                break;
              case pbsEOT:
              case pbsCancel:
                P.YmodemState = ryFinished;
                break;
              default:
                break;
            }
          }
          more = P.YmodemState != ryWaitForBlockStart || D.CharReady();
        } else if (timeout) {
          blockTimeout();
        }
        break;
      case ryCollectBlock:
        if (xpCollectBlock(P, D)) {
          P.YmodemState = ryProcessBlock;
          more = true;
        } else if (timeout) {
          blockTimeout();
        }
        break;
      case ryProcessBlock:
        xpReceiveBlock(P, D);
        more = true;
        // A bad header ends the run on an error or in G mode; otherwise the machine waits for the
        // sender's retry and returns until the next call.
        if (P.ProtocolError != 0 || P.ProtocolStatus != psOK) {
          if (P.ProtocolError != 0 || P.GMode) {
            if (P.ProtocolError == 0) apProtocolError(P, ecTooManyErrors);
            P.YmodemState = ryFinished;
          } else {
            P.YmodemState = ryWaitForHSReply;
            apArmTimeout(P, D, P.HandshakeWait);
            more = false;
          }
          break;
        }
        // An empty header ends the batch.
        if (!ypReadHeader(P, P.DataBlock + 2, P.BlockLength)) {
          P.YmodemState = ryFinished;
          break;
        }
        P.BytesTransferred = 0;
        P.ElapsedTicks = 0;
        // File data is expected in 1K blocks with CRC-16. SavedFileLength keeps the header's
        // length for trimming after the file.
        xpSet1KMode(P, true);
        P.CheckType = bcmCrc16;
        P.BlockLength = 1024;
        P.SavedFileLength = P.FileLength;
        P.YmodemState = ryPrepXmodem;
        break;
      case ryPrepXmodem: {
        P.XmodemState = rxInitial;
        delete[] P.DataBlock;
        P.DataBlock = nullptr;
        const std::int32_t status = P.ProtocolStatus;
        apResetStatus(P);
        (void)status;
        // FileLength is set again from the header after apResetStatus.
        P.ProtocolStatus = psProtocolHandshake;
        P.FileLength = P.SavedFileLength;
        P.YmodemState = ryReceiveXmodem;
        more = true;
        break;
      }
      case ryReceiveXmodem:
        // Only a clean psEndFile fixes up the file and loops back for the next header; anything
        // else finishes the batch.
        if (xpReceivePrim(P, D, callMsg, callTrigger, true) == 1) {
          more = true;
          if (P.ProtocolError != 0 || P.ProtocolStatus != psEndFile) {
            P.YmodemState = ryFinished;
            break;
          }
          // The padding of the last block goes; the file takes the header's date.
          struct stat st {};
          const int fd = apOpenReceived(P, O_WRONLY);
          if (fd >= 0 && ::fstat(fd, &st) == 0) {
            // Only padding is trimmed: with a header length of 1000 and a 1024-byte file, the file
            // is cut to 1000; a 2100-byte file is left alone, as it is 1024 or more past the
            // length.
            if (P.SavedFileLength > 0 && st.st_size > P.SavedFileLength &&
                st.st_size < static_cast<off_t>(P.SavedFileLength) + 1024) {
              // A failed truncate ends the batch with an error taken from errno.
              if (::ftruncate(fd, P.SavedFileLength) != 0) {
                apProtocolError(P, SioErrorFromErrno(errno, true));
                ::close(fd);
                P.YmodemState = ryFinished;
                break;
              }
              P.FileLength = P.SavedFileLength;
            }
            // The header's time stamp, when valid, sets both the access and modification times,
            // and FileDate takes the packed value.
            if (P.HeaderDate != 0) {
              std::int64_t t = 0;
              std::uint32_t packed = apYMTimeStampToPack(P.HeaderDate);
              if (packed != 0 && apUnpackToFileTime(packed, t)) {
                const timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
                ::futimens(fd, ts);
                P.FileDate = packed;
              }
            }
          }
          if (fd >= 0) ::close(fd);
          apArmTimeout(P, D, P.HandshakeWait);
          P.ForceStatus = true;
          P.YmodemState = ryInitial;
        }
        break;
      case ryFinished:
        // The header buffer is freed on every way out.
        delete[] P.DataBlock;
        P.DataBlock = nullptr;
        apTellFailure(P, D);
        finishRun(P, ryDone);
        return 1;
      default:
        return 1;
    }
    if (!more) return 0;
    trigger = 0;
    msg = 0;
  }
}

}  // namespace

// TProtocolCall gets the record and dispatcher from lParam; when it yields nothing the call is
// ignored. wParam is the trigger handle.
void ypTransmit(UINT msg, WPARAM wParam, LPARAM lParam) {
  TProtocolCall call(lParam);
  if (!call) return;
  ypTransmitPrim(*call.P, *call.D, msg, static_cast<std::uint32_t>(wParam));
}

// ---------------------------------------------------------------------------------------
// Receive
// ---------------------------------------------------------------------------------------
void ypPrepareReceive(TProtocolData& P) {
  // Unlike a send, a receive also clears ProtocolError and does not flush input.
  apResetStatus(P);
  P.ProtocolError = 0;
  apShowFirstStatus(P);
  P.ForceStatus = false;
  P.TimerRunning = false;
  P.YmodemState = ryInitial;
}

void ypReceive(UINT msg, WPARAM wParam, LPARAM lParam) {
  TProtocolCall call(lParam);
  if (!call) return;
  ypReceivePrim(*call.P, *call.D, msg, static_cast<std::uint32_t>(wParam));
}
