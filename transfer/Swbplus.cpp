// B+ engine.
#include "transfer/Swbplus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "serial/SioPort.h"
#include "serial/Sioexcept.h"

// ETX, ENQ, DLE, XON, XOFF and NAK.
const std::uint8_t DQDefault[8] = {0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00};
// Every bit is set, so bpBuildQuoteTable quotes all 64 candidate bytes when this set is used.
const std::uint8_t DQFull[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

namespace {

const char* const ESCIResponse = "#IB1,SSxx,GF,PB,DT";

// A B+ record must also have its block, because the tail lives there.
bool isBPlus(const TProtocolData& P) { return P.ProtocolType == ptBPlus && P.DataBlock != nullptr; }

// ENOSPC has a code of its own. Other errno values go through SioErrorFromErrno, with a fallback
// when that gives 0.
int ioError(int err) {
  if (err == ENOSPC) return -101;
  int code = SioErrorFromErrno(err, true);
  return code ? code : -162;
}

// The check in use: the CRC once the parameters are agreed on it, the 8-bit check before.
bool crcInUse(const TProtocolData& P, const TBPlusTail& T) {
  // Until the parameters are agreed, the 8-bit check is used even if CheckType already says CRC.
  return T.ParmsAgreed && P.CheckType == bcmCrc16;
}

std::uint16_t updateCheck(const TProtocolData& P, const TBPlusTail& T, std::uint8_t c, std::uint16_t check) {
  return crcInUse(P, T) ? bpUpdateCrc(c, check) : bpUpdateCheck8(c, check);
}

void arm(TBPlusTail& T, TSioBaseDispatcher& D, std::uint32_t ticks) {
  // Does nothing until a timer trigger is assigned (in tbInitial, rbInitial or
  // bpPrepareProcessDLE), and after finishRun clears it.
  if (T.TimerTrigger) D.SetTimerTrigger(T.TimerTrigger, static_cast<std::int32_t>(ticks), true);
}

std::uint8_t unquote(std::uint8_t b) {
  // This is the inverse of bpBuildQuoteTable: 0x40+n decodes to n for n below 32, and 0x60+k
  // decodes to 0x80+k. For example, 0x43 gives 0x03 and 0x71 gives 0x91.
  return b >= 0x60 ? static_cast<std::uint8_t>((b & 0x1F) + 0x80) : static_cast<std::uint8_t>(b & 0x1F);
}

void countError(TProtocolData& P) {
  ++P.BlockErrors;
  ++P.TotalErrors;
  P.ForceStatus = true;
}

// A time-out or sequence slip that the protocol recovers from: the error notice goes to the
// component, but the run does not end with it.
void noticeOnly(TProtocolData& P, int code) {
  // The earlier error (often 0) is put back, so the state machine carries on after the notice.
  const std::int32_t kept = P.ProtocolError;
  apProtocolError(P, code);
  P.ProtocolError = kept;
}

void sendAck(TBPlusTail& T, TSioBaseDispatcher& D) {
  // While aborting, no acknowledgements go out, so the host's packets are no longer confirmed once
  // our failure packet is sent.
  if (T.Aborting) return;
  // An acknowledgement is DLE followed by the current sequence digit, which is the digit of the
  // last packet accepted.
  const std::uint8_t ack[2] = {bpDLE, static_cast<std::uint8_t>('0' + T.Seq)};
  D.PutBlock(ack, 2);
}

void putSlot(TProtocolData& P, TBPlusTail& T, TSioBaseDispatcher& D, int slot) {
  const TBPlusSlot& s = T.Slots[slot - 1];
  // The frame is rebuilt from the slot each time, so a resend repeats the same digit, type and
  // data under the current quote table and check.
  std::vector<std::uint8_t> frame = bpBuildPacket(T.QuoteTable, crcInUse(P, T), s.Seq, s.Type, s.Data, s.Len);
  D.PutBlock(frame.data(), static_cast<std::uint32_t>(frame.size()));
}

// Sends the packet whose data already stand in the next slot.
void sendSlotPacket(TProtocolData& P, TBPlusTail& T, TSioBaseDispatcher& D, char type, std::uint32_t len) {
  // Needs a free slot (Outstanding below 2). Sequence digits wrap from 9 to 0, and the two slots
  // alternate 1, 2, 1.
  T.Seq = (T.Seq + 1) % 10;
  TBPlusSlot& s = T.Slots[T.NextSlot - 1];
  s.Seq = T.Seq;
  s.Len = len;
  s.Type = type;
  putSlot(P, T, D, T.NextSlot);
  T.NextSlot = T.NextSlot == 1 ? 2 : 1;
  ++T.Outstanding;
}

void sendPacket(TProtocolData& P, TBPlusTail& T, TSioBaseDispatcher& D, char type, const std::string& data) {
  // Data longer than bpMaxBlock is cut to fit the slot.
  const std::uint32_t len = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), bpMaxBlock));
  std::memcpy(T.Slots[T.NextSlot - 1].Data, data.data(), len);
  sendSlotPacket(P, T, D, type, len);
}

// A failure packet: nothing else stays outstanding, and no acknowledgements go out any more.
void sendFailure(TProtocolData& P, TBPlusTail& T, TSioBaseDispatcher& D, const std::string& text) {
  // After this, the failure packet is the only packet outstanding (Outstanding becomes 1), and
  // collectAck then waits for its acknowledgement.
  T.OldestSlot = T.NextSlot = 1;
  T.Outstanding = 0;
  T.Aborting = true;
  sendPacket(P, T, D, 'F', text);
}

void resetParameters(TProtocolData& P, TBPlusTail& T) {
  T.Seq = 0;
  T.WindowSize = 1;
  T.OldestSlot = T.NextSlot = 1;
  T.Outstanding = 0;
  T.SlowDown = 0;
  // These start-up values hold until agreeParameters runs: window 1, 512-byte blocks, the 8-bit
  // check and the default quote set.
  P.BlockLength = 512;
  P.CheckType = bcmChecksum;
  T.ParmsAgreed = false;
  T.OurParms = TBPlusOurParms{};
  bpBuildQuoteTable(T.QuoteTable, DQDefault);
}

void setOfferedBlockSize(TProtocolData& P, TBPlusTail& T) {
  const std::uint32_t cps = P.ActualCPS;
  // The offered block size is in 128-byte units and depends on the measured CPS. For example, 100
  // cps offers 4 units (512 bytes), and 0 (not measured) offers 8.
  T.OfferedBlockSize = cps == 0 ? 8 : cps <= 30 ? 1 : cps <= 120 ? 4 : 16;
}

// ---------------------------------------------------------------------------------------
// Packet collector
// ---------------------------------------------------------------------------------------
enum CollectResult { crWorking, crDone, crDuplicate, crError, crFailed };

CollectResult collectError(TProtocolData& P, TBPlusTail& T, TSioBaseDispatcher& D) {
  // The packet parser is reset to wait for a new DLE.
  T.PacketState = psGetDLE;
  T.DlePending = false;
  countError(P);
  if (P.BlockErrors > bpMaxErrors) return crFailed;
  // Before the parameters are agreed, every error gets a NAK. After that, only the first error
  // since the packet's start gets one; NakSent is cleared in acGetPacket and rbGetB.
  if (!(T.ParmsAgreed && T.NakSent)) {
    D.PutChar(bpNAK);
    T.NakSent = true;
  }
  return crError;
}

CollectResult collectPacket(TProtocolData& P, TBPlusTail& T, TSioBaseDispatcher& D) {
  const bool crc = crcInUse(P, T);
  std::uint8_t c = 0;
  while (D.GetChar(c) == 0) {
    // Each byte re-arms the handshake timer, so the time-out measures silence, not the length of
    // the packet.
    arm(T, D, P.HandshakeWait);
    switch (T.PacketState) {
      case psGetDLE:
        // An ENQ outside a packet is answered with the current acknowledgement.
        if (c == bpENQ)
          sendAck(T, D);
        else if (c == bpDLE)
          T.PacketState = psGetB;
        break;
      case psGetB:
        if (c == bpENQ) {
          sendAck(T, D);
          T.PacketState = psGetDLE;
        } else {
          T.PacketState = c == 'B' ? psGetSeq : psGetDLE;
        }
        break;
      case psGetSeq:
        if (c == bpENQ) {
          sendAck(T, D);
          T.PacketState = psGetDLE;
          break;
        }
        // The check starts with the sequence digit: CRC from 0xFFFF, the 8-bit sum from 0, as
        // bpBuildPacket does.
        T.Check = crc ? 0xFFFF : 0;
        T.Check = updateCheck(P, T, c, T.Check);
        T.RecvSeq = c - '0';
        T.DlePending = false;
        T.PacketState = psGetType;
        break;
      case psGetType:
        T.Check = updateCheck(P, T, c, T.Check);
        T.PacketType = c;
        // RecvBuffer[0] holds the type and the data follow from index 1. Every reader therefore
        // takes PacketLength - 1 as the data length.
        T.RecvBuffer[0] = c;
        T.PacketLength = 1;
        T.PacketState = psGetData;
        break;
      case psGetData:
        // A DLE inside the data quotes the next byte. Only an ETX that is not quoted ends the
        // data, so a quoted ETX is data.
        if (!T.DlePending && c == bpDLE) {
          T.DlePending = true;
          break;
        }
        if (!T.DlePending && c == bpETX) {
          // The ETX is covered by the check but not stored.
          T.Check = updateCheck(P, T, c, T.Check);
          T.PacketState = psGetCheck1;
          break;
        }
        if (T.DlePending) {
          c = unquote(c);
          T.DlePending = false;
        }
        // Longer than any block is a bad packet, not a buffer overrun.
        if (T.PacketLength >= sizeof T.RecvBuffer) {
          P.ProtocolStatus = psLongPacket;
          return collectError(P, T, D);
        }
        T.Check = updateCheck(P, T, c, T.Check);
        T.RecvBuffer[T.PacketLength++] = c;
        break;
      case psGetCheck1:
      case psGetCheck2:
        if (!T.DlePending && c == bpDLE) {
          T.DlePending = true;
          break;
        }
        if (T.DlePending) {
          c = unquote(c);
          T.DlePending = false;
        }
        if (crc) {
          // With CRC, both check bytes are run through the CRC, and a correct packet leaves 0.
          // RecvCheck is set to 0 for the comparison.
          T.Check = bpUpdateCrc(c, T.Check);
          if (T.PacketState == psGetCheck1) {
            T.PacketState = psGetCheck2;
            break;
          }
          T.RecvCheck = 0;
        } else {
          T.RecvCheck = c;
          // With the 8-bit check, the single received byte is compared with the low byte of the
          // running sum.
          T.Check &= 0xFF;
        }
        {
          const bool good = T.Check == T.RecvCheck;
          if (!good) {
            P.ProtocolStatus = psBlockCheckError;
            return collectError(P, T, D);
          }
          T.PacketState = psGetDLE;
          if (T.PacketType == 'F') {
            T.Seq = T.RecvSeq;
            return crDone;
          }
          // Sequence digits are compared mod 10. With Seq 4, digit 4 is a repeat and is
          // acknowledged again, 5 is the next packet, and 6 is ignored. Any other digit fails the
          // run.
          if (T.RecvSeq == T.Seq) {
            P.ProtocolStatus = psDuplicateBlock;
            sendAck(T, D);
            return crDuplicate;
          }
          if (T.RecvSeq == (T.Seq + 1) % 10) {
            P.ProtocolStatus = psOK;
            // While aborting, Seq is not advanced, since no acknowledgement goes out for the
            // packet.
            if (!T.Aborting) T.Seq = T.RecvSeq;
            return crDone;
          }
          if (T.RecvSeq == (T.Seq + 2) % 10) break;  // one too far ahead: ignored
          apProtocolError(P, ecSequenceError);
          return crFailed;
        }
      default:
        T.PacketState = psGetDLE;
        break;
    }
  }
  return crWorking;
}

// ---------------------------------------------------------------------------------------
// Acknowledgement collector
// ---------------------------------------------------------------------------------------
enum AckResult { arWorking, arSuccess, arFailed };

// The acknowledgement of the packet with this sequence digit, when one is outstanding.
bool acknowledge(TProtocolData& P, TBPlusTail& T, int digit) {
  // With nothing outstanding, no digit matches.
  if (T.Outstanding == 0) return false;
  TBPlusSlot& oldest = T.Slots[T.OldestSlot - 1];
  auto take = [&](TBPlusSlot& s) {
    // Only 'N' data packets add to AckedBytes, so 'T' and '+' packets never count as file bytes.
    if (s.Type == 'N') T.AckedBytes += s.Len;
    P.CurrentBlockLength = static_cast<std::int32_t>(s.Len);
    T.OldestSlot = T.OldestSlot == 1 ? 2 : 1;
    --T.Outstanding;
  };
  // Example: the slots hold digit 3 (oldest) and digit 4. An acknowledgement of 3 frees the oldest
  // slot; an acknowledgement of 4 frees both.
  if (digit == oldest.Seq) {
    take(oldest);
  } else if (T.Outstanding == 2 && digit == T.Slots[(T.OldestSlot == 1 ? 2 : 1) - 1].Seq) {
    // The second acknowledged while the first's acknowledgement was lost: the host has both.
    noticeOnly(P, ecSequenceError);
    take(oldest);
    take(T.Slots[T.OldestSlot - 1]);
  } else {
    return false;
  }
  // Each good acknowledgement lowers SlowDown by one, working off the resend penalty from
  // acSendData.
  if (T.SlowDown > 0) --T.SlowDown;
  P.BlockErrors = 0;
  T.ResendPending = false;
  return true;
}

AckResult collectAck(TProtocolData& P, TBPlusTail& T, TSioBaseDispatcher& D, bool timeout) {
  // A time-out with no input restarts the machine at acTimeout, whatever state it was in.
  if (timeout) T.AckState = acTimeout;
  // States that need no input run and continue; the others read one byte per pass. The loop
  // returns on a result, or when no byte is waiting.
  for (;;) {
    switch (T.AckState) {
      case acTimeout:
        noticeOnly(P, ecTimeout);
        T.AckState = acSendEnq;
        continue;
      case acSendNak:
        countError(P);
        if (P.BlockErrors > bpMaxErrors || T.Aborting) {
          apProtocolError(P, ecTooManyErrors);
          T.AckState = acGetDLE;
          return arFailed;
        }
        D.PutChar(bpNAK);
        T.AckState = acGetDLE;
        continue;
      case acSendEnq: {
        countError(P);
        if (P.BlockErrors > bpMaxErrors || T.Aborting) {
          apProtocolError(P, ecTooManyErrors);
          T.AckState = acGetDLE;
          return arFailed;
        }
        // Two ENQs ask the host to restate its acknowledgement; the acResync states parse the
        // reply.
        const std::uint8_t enq[2] = {bpENQ, bpENQ};
        D.PutBlock(enq, 2);
        // With ResendPending set, an acknowledgement of the packet before the oldest outstanding
        // one causes a resend.
        T.ResendPending = true;
        arm(T, D, P.HandshakeWait);
        T.AckState = acResync1;
        continue;
      }
      case acHaveAck: {
        const int digit = T.LastAckChar - '0';
        if (acknowledge(P, T, digit)) {
          T.AckState = acGetDLE;
          return arSuccess;
        }
        // before is the digit of the last packet the host should already hold: the oldest
        // outstanding digit minus one, mod 10 (oldest 0 gives 9). With nothing outstanding it is
        // the current Seq.
        const int before = T.Outstanding ? (T.Slots[T.OldestSlot - 1].Seq + 9) % 10 : T.Seq;
        // An acknowledgement of that digit means the host has none of the outstanding packets.
        // They are resent if ENQs asked; otherwise the byte is ignored. Any other digit is handled
        // as a time-out, which sends ENQs.
        if (digit == before)
          T.AckState = T.ResendPending ? acSendData : acGetDLE;
        else
          T.AckState = T.Aborting ? acGetDLE : acTimeout;
        continue;
      }
      case acSendData: {
        // Resend penalty: four resends with no good acknowledgement between them bring SlowDown to
        // 12, which forces window 1.
        T.SlowDown += 3;
        if (T.SlowDown > 11) T.WindowSize = 1;
        int slot = T.OldestSlot;
        // Every outstanding packet goes out again, oldest first, with its original digit.
        for (int i = 0; i < T.Outstanding; ++i) {
          putSlot(P, T, D, slot);
          slot = slot == 1 ? 2 : 1;
        }
        T.ResendPending = false;
        arm(T, D, P.HandshakeWait);
        T.AckState = acGetDLE;
        continue;
      }
      case acGetPacket:
        // DLE and 'B' have already been read, so packet collection starts at the sequence digit.
        T.PacketState = psGetSeq;
        T.NakSent = false;
        T.AckState = acCollectPacket;
        continue;
      default:
        break;
    }
    // States that read a byte.
    std::uint8_t c = 0;
    if (T.AckState == acCollectPacket) {
      CollectResult r = collectPacket(P, T, D);
      if (r == crWorking) return arWorking;
      T.AckState = acGetDLE;
      if (r == crDone) {
        // A failure packet from the host: it is acknowledged and ends the run.
        if (T.PacketType == 'F') {
          T.HostAbort = true;
          P.ProtocolStatus = psCancelRequested;
          sendAck(T, D);
        }
        return arSuccess;
      }
      if (r == crFailed) return arFailed;
      // After a bad or repeated packet, waiting for acknowledgements resumes at acGetDLE.
      continue;
    }
    if (D.GetChar(c) != 0) return arWorking;
    arm(T, D, P.HandshakeWait);
    switch (T.AckState) {
      case acGetDLE:
        // An ETX here leads to a NAK, and a NAK from the host leads to ENQs; other bytes are
        // ignored.
        if (c == bpETX)
          T.AckState = acSendNak;
        else if (c == bpDLE)
          T.AckState = acGetNum;
        else if (c == bpNAK)
          T.AckState = acSendEnq;
        break;
      case acGetNum:
        if (c == bpNAK) {
          T.AckState = acSendEnq;
        } else if (c >= '0' && c <= '9') {
          T.LastAckChar = c;
          T.AckState = acHaveAck;
        } else if (c == ';') {
          P.ProtocolStatus = psHostBusy;
          T.AckState = acGetDLE;
        } else if (c == 'B') {
          T.AckState = T.Aborting ? acSkipPacket1 : acGetPacket;
        } else {
          T.AckState = acGetDLE;
        }
        break;
      case acSkipPacket1:  // sequence digit
        T.AckState = acSkipPacket2;
        break;
      case acSkipPacket2:  // type
        T.DlePending = false;
        T.AckState = acSkipPacket3;
        break;
      case acSkipPacket3:  // data up to an ETX that was not quoted
        if (T.DlePending)
          T.DlePending = false;
        else if (c == bpDLE)
          T.DlePending = true;
        else if (c == bpETX)
          T.AckState = acSkipPacket4;
        break;
      case acSkipPacket4:
      case acSkipPacket5:
        if (!T.DlePending && c == bpDLE) {
          T.DlePending = true;
          break;
        }
        T.DlePending = false;
        // The skipped check is one byte with the 8-bit check and two with CRC, each of them
        // possibly quoted by DLE.
        T.AckState = T.AckState == acSkipPacket4 && crcInUse(P, T) ? acSkipPacket5 : acGetDLE;
        break;
      case acResync1:
      case acResync3:
        // Resync reads two DLE-digit pairs; the digit of the second pair is the one acted on. A
        // 'B' at either point starts a packet, and any other byte goes back to waiting for DLE.
        if (c == bpDLE) T.AckState = T.AckState == acResync1 ? acResync2 : acResync4;
        break;
      case acResync2:
      case acResync4:
        if (c == 'B') {
          T.AckState = acGetPacket;
        } else if (c >= '0' && c <= '9') {
          T.LastAckChar = c;
          T.AckState = T.AckState == acResync2 ? acResync3 : acHaveAck;
        } else {
          T.AckState = acResync1;
        }
        break;
      default:
        T.AckState = acGetDLE;
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------
// The code a run ends with, as the finish will report it.
int finalCode(const TProtocolData& P) {
  // A status with no error code maps to the matching error code; any other status gives 0.
  if (P.ProtocolError != 0) return P.ProtocolError;
  switch (P.ProtocolStatus) {
    case psFileRejected:
      return ecFileRejected;
    case psCantWriteFile:
      return ecCantWriteFile;
    case psTimeout:
      return ecTimeout;
    case psProtocolError:
      return ecProtocolError;
    case psCancelRequested:
      return ecCancelRequested;
    case psSequenceError:
      return ecSequenceError;
    case psAbortNoCarrier:
      return ecAbortNoCarrier;
    default:
      return 0;
  }
}

std::uint32_t askResume(TProtocolData& P) {
  LRESULT r = 0;
  // With no answer, or an answer outside 0..wfWriteResume, WriteFailAction is kept.
  if (apSendNotice(P, apw_ProtocolResume, P.WriteFailAction, reinterpret_cast<LPARAM>(&P), r) && r >= 0 &&
      r <= wfWriteResume)
    return static_cast<std::uint32_t>(r);
  return P.WriteFailAction;
}

void freeFileBuffer(TProtocolData& P) {
  delete[] P.FileBuffer;
  P.FileBuffer = nullptr;
}

bool openForWriting(TProtocolData& P, bool truncate) {
  // apOpenReceived returns a negative errno on failure, and ioError converts it.
  const int fd = apOpenReceived(P, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0));
  if (fd < 0) {
    freeFileBuffer(P);
    apProtocolError(P, ioError(-fd));
    return false;
  }
  P.WorkFile = fd;
  P.FileOpen = true;
  return true;
}

void startAt(TProtocolData& P, std::int32_t offset) {
  // All counters start at offset, so a resumed run counts only the bytes still to come. BufferEnd
  // lies one file buffer past it.
  P.FileOffset = P.BytesTransferred = P.InitialPosition = offset;
  P.BytesToSend = std::max(0, P.FileLength - offset);
  P.BufferStart = P.LastOffset = offset;
  P.BufferEnd = offset + static_cast<std::int32_t>(apFileBufferSize);
}

// The B+ prepare-writing hook: a file that exists may be resumed.
void bpPrepareWriting(TProtocolData& P) {
  P.ProtocolError = 0;
  TBPlusTail* T = bpTail(P);
  TSioBaseDispatcher* D = apDispatcher(P);
  // A missing tail or dispatcher, an already open file or a refused path leaves the hook without
  // doing anything and without setting an error.
  if (!T || !D || P.FileOpen || apRefusedPath(P)) return;
  P.FileCreated = false;  // a resumed file stays the user's
  P.FileBuffer = new (std::nothrow) std::uint8_t[apFileBufferSize];
  if (!P.FileBuffer) {
    apProtocolError(P, ecOutOfMemory);
    return;
  }
  struct stat st {};
  const int found = apStatReceived(P, st);
  const bool exists = found == 0;
  if (!exists && found != -ENOENT) {
    freeFileBuffer(P);
    apProtocolError(P, ioError(-found));
    return;
  }
  // A file that does not exist is simply written.
  std::uint32_t action = exists ? askResume(P) : static_cast<std::uint32_t>(wfWriteAnyway);
  if (exists && action == wfWriteFail) {
    P.ProtocolStatus = psCantWriteFile;
    P.ForceStatus = true;
    freeFileBuffer(P);
    return;
  }
  if (exists && (action == wfWriteNone || action == wfWriteRename)) {
    // Written under a fresh "$" name; neither the file nor an earlier "$" file is touched.
    const int fd = apCreateRenamed(P);
    if (fd < 0) {
      freeFileBuffer(P);
      apProtocolError(P, ioError(-fd));
      return;
    }
    P.WorkFile = fd;
    P.FileOpen = true;
    P.FileCreated = true;
    P.ProtocolStatus = psFileRenamed;
    P.ForceStatus = true;
  } else if (exists && S_ISLNK(st.st_mode)) {
    // A link is neither resumed nor replaced, nor written through.
    freeFileBuffer(P);
    apProtocolError(P, ecFileAccessDenied);
    return;
  }
  // Resume needs a regular file. Other kinds of existing file, and the other answers that reach
  // here, fall through to writing from byte 0.
  if (exists && action == wfWriteResume && S_ISREG(st.st_mode)) {
    P.ProtocolStatus = psTryResume;
    if (P.ShowStatus) P.ShowStatus(P, 0);
    const int fd = apOpenReceived(P, O_RDONLY);
    if (fd < 0) {
      freeFileBuffer(P);
      apProtocolError(P, ioError(-fd));
      return;
    }
    // The CRC of the part already here; a long file keeps the host waiting with DLE ";".
    std::uint16_t crc = 0xFFFF;
    // The length and CRC of the existing part go into the resume request.
    std::uint32_t length = 0;
    std::uint8_t chunk[512];
    auto lastBusy = std::chrono::steady_clock::now();
    for (;;) {
      ssize_t r = ::read(fd, chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      for (ssize_t i = 0; i < r; ++i) crc = bpUpdateCrc(chunk[i], crc);
      length += static_cast<std::uint32_t>(r);
      if (std::chrono::steady_clock::now() - lastBusy >= std::chrono::seconds(10)) {
        const std::uint8_t busy[2] = {bpDLE, ';'};
        D->PutBlock(busy, 2);
        if (P.ShowStatus) P.ShowStatus(P, 0);
        lastBusy = std::chrono::steady_clock::now();
      }
    }
    ::close(fd);
    T->ResumeLength = length;
    // The resume request is a 'T' packet holding "r", the CRC and the length in decimal.
    // readTransferPacket then holds the start until the host acknowledges it.
    sendPacket(P, *T, *D, 'T', "r " + std::to_string(crc) + " " + std::to_string(length));
    P.ProtocolStatus = psHostResume;
    if (P.ShowStatus) P.ShowStatus(P, 0);
    // The file is opened without truncating it, so writing continues at the resume length.
    if (!openForWriting(P, false)) return;
    startAt(P, static_cast<std::int32_t>(length));
    return;
  }
  if (!P.FileOpen) {
    if (!openForWriting(P, true)) return;
    P.FileCreated = true;  // what it holds is this run's: a failed run's part may be deleted
  }
  // The transfer request is acknowledged here only when there is no resume; a resume answers with
  // its 'T' packet instead.
  sendAck(*T, *D);
  startAt(P, 0);
  // The length is unknown until an 'I' transfer packet gives it.
  P.FileLength = 0;
  P.BytesToSend = 0;
}

// The host's transfer request. True when the run may start; otherwise a failure packet
// has gone out (or the resume request waits for its acknowledgement).
bool readTransferPacket(TProtocolData& P, TBPlusTail& T, TSioBaseDispatcher& D, bool& upload) {
  const std::uint8_t* data = T.RecvBuffer + 1;
  const std::uint32_t len = T.PacketLength - 1;
  // data[0] is the direction and data[1] the file type; the name runs from data[2] to a NUL or the
  // end of the packet.
  const char dir = len > 0 ? static_cast<char>(data[0]) : 0;
  if (dir != 'D' && dir != 'U') {
    sendFailure(P, T, D, "NUnimplemented Transfer Function");
    P.ProtocolError = ecProtocolError;
    return false;
  }
  upload = dir == 'U';
  NewTimer(P.TransferTimer, 0);
  P.TimerRunning = true;
  const char type = len > 1 ? static_cast<char>(data[1]) : 0;
  if (type != 'A' && type != 'B') {
    sendFailure(P, T, D, "NUnimplemented File Type");
    P.ProtocolError = ecProtocolError;
    return false;
  }
  std::string name;
  // The name is capped at apMaxPath - 1 characters.
  for (std::uint32_t i = 2; i < len && data[i] != 0 && name.size() < apMaxPath - 1; ++i)
    name += static_cast<char>(data[i]);
  // Only the name part counts, under this side's directory: a host writes and fetches
  // nothing outside it.
  const std::string asked = name;
  // For example, "up\x.txt" becomes "x.txt", while "dir/.." becomes empty and is refused.
  name = bpNamePart(name);
  if (name.empty()) {
    // A request that names no file is refused; the history names what was asked for.
    CopyToBufferZ(P.PathName, apMaxPath, asked);
    if (P.UpcaseFileNames) apUpcase(P.PathName);
    if (P.LogFile) P.LogFile(P, upload ? lfTransmitStart : lfReceiveStart);
    P.ProtocolStatus = psFileRejected;
    P.ForceStatus = true;
    sendFailure(P, T, D, "AFile rejected");
    if (P.LogFile) P.LogFile(P, upload ? lfTransmitSkip : lfReceiveSkip);
    return false;
  }
  apSetReceivePath(P, name);
  if (P.UpcaseFileNames) apUpcase(P.PathName);
  if (upload) {
    if (P.LogFile) P.LogFile(P, lfTransmitStart);
    // A name that does not fit names no file of this side's, nor does a link: what it leads
    // to is not the host's to fetch. The read hook opens the file as one the host asked for.
    if (!apRefusedPath(P)) {
      // PeerAskedFile is set only for the duration of PrepareReading.
      P.PeerAskedFile = true;
      P.PrepareReading(P);
      P.PeerAskedFile = false;
    }
    if (P.ProtocolError != 0 || !P.FileOpen) {
      if (P.ProtocolError == 0) P.ProtocolError = ecFileNotFound;
      sendFailure(P, T, D, "AFile Error");
      if (P.LogFile) P.LogFile(P, lfTransmitFail);
      return false;
    }
    P.FileOffset = 0;
    sendAck(T, D);
    return true;
  }
  if (P.LogFile) P.LogFile(P, lfReceiveStart);
  if (P.AcceptFile && P.AcceptFile(P, P.PathName)) {
    P.PrepareWriting(P);
    if (P.ProtocolStatus == psCantWriteFile || P.ProtocolError != 0 || !P.FileOpen) {
      if (P.ProtocolError == 0 && P.ProtocolStatus != psCantWriteFile) P.ProtocolError = ecCantWriteFile;
      sendFailure(P, T, D, "AAborted by user");
      if (P.LogFile) P.LogFile(P, lfReceiveFail);
      return false;
    }
    // A resume does not start the run yet: the host must first acknowledge the 'T' packet sent by
    // bpPrepareWriting (in tpsCollectAckT).
    return P.ProtocolStatus != psHostResume;
  }
  P.ProtocolStatus = psFileRejected;
  P.ForceStatus = true;
  sendFailure(P, T, D, "AFile rejected");
  if (P.LogFile) P.LogFile(P, lfReceiveSkip);
  return false;
}

void agreeParameters(TProtocolData& P, TBPlusTail& T) {
  const TBPlusParms& h = T.HostParms;
  // The window is 2 only when the host offers a send window. The block size is the smaller of the
  // host's size and our offer, or 4 units when the host gives 0. For example, host 8 and offer 4
  // give 512-byte blocks.
  T.WindowSize = h.SendWindow ? 2 : 1;
  T.OurParms.Window = static_cast<std::uint8_t>(T.WindowSize);
  std::uint32_t units = h.BlockSize == 0 ? 4 : std::min<std::uint32_t>(h.BlockSize, T.OfferedBlockSize);
  T.OurParms.BlockSize = static_cast<std::uint8_t>(units);
  P.BlockLength = units * 128;
  T.OurParms.Crc = h.CheckMethod ? 1 : 0;
  P.CheckType = h.CheckMethod ? bcmCrc16 : bcmChecksum;
  // The resume flag is capped at 1.
  T.OurParms.DownloadResume = std::min<std::uint8_t>(h.DownloadResume, 1);
  T.OurParms.FileInfo = h.FileInfo ? 1 : 0;
  // The default quote set always applies; the host's set is merged in on top only when it sent the
  // long parameter packet.
  bpBuildQuoteTable(T.QuoteTable, DQDefault);
  if (T.HostParmsLong) bpBuildQuoteTable(T.QuoteTable, h.QuoteSet, false);
  T.ParmsAgreed = true;
}

void takeHostParms(TBPlusTail& T) {
  const std::uint8_t* d = T.RecvBuffer + 1;
  const std::uint32_t n = T.PacketLength - 1;
  TBPlusParms h;
  // Bytes the host did not send read as 0.
  auto at = [&](std::uint32_t i) -> std::uint8_t { return i < n ? d[i] : 0; };
  h.SendWindow = at(0);
  h.RecvWindow = at(1);
  h.BlockSize = at(2);
  h.CheckMethod = at(3);
  h.QuoteLevel = at(4);
  h.TransportExt = at(5);
  // The quote set (bytes 6 to 13) counts only when the packet holds all of it, that is, more than
  // 13 data bytes.
  T.HostParmsLong = n > 13;
  for (int i = 0; i < 8; ++i) h.QuoteSet[i] = T.HostParmsLong ? at(6 + static_cast<std::uint32_t>(i)) : 0;
  h.DownloadResume = at(14);
  h.UploadResume = at(15);
  h.FileInfo = at(16);
  T.HostParms = h;
}

void logEntry(TProtocolData& P, TSioBaseDispatcher& D, TBPlusTail& T) {
  if (D.DispatchLogging())
    D.AddDispatchEntry(dtBPlus, static_cast<TDispatchSubType>(dstrbInitial + T.BPlusState), 0);
}

void statusStep(TProtocolData& P, TSioBaseDispatcher& D, std::uint32_t trigger) {
  // Runs only on the status timer's trigger or when ForceStatus asks for an update.
  if (!(trigger != 0 && trigger == P.StatusTimerTrigger) && !P.ForceStatus) return;
  if (P.TimerRunning) P.ElapsedTicks = ElapsedTime(P.TransferTimer);
  std::int32_t left = 0;
  // While the status timer still has ticks left, the update waits. ForceStatus stays set, so the
  // update happens when the timer fires.
  if (P.StatusTimerTrigger && D.TimerTicksRemaining(P.StatusTimerTrigger, left) == 0 && left > 0) return;
  if (P.ShowStatus) P.ShowStatus(P, 0);
  if (P.StatusTimerTrigger)
    D.SetTimerTrigger(P.StatusTimerTrigger, static_cast<std::int32_t>(P.StatusInterval), true);
  P.ForceStatus = false;
}

void finishRun(TProtocolData& P, TBPlusTail& T, TSioBaseDispatcher& D, bool transmit) {
  if (transmit) {
    P.FinishReading(P);
  } else {
    // FinishWriting may change FileLength, so the length known before it is the one kept.
    const std::int32_t length = P.FileLength;
    P.FinishWriting(P);
    P.FileLength = length;
  }
  // The log follows the code the finish reports: a cancel or a host's failure packet is
  // no success.
  const bool failed = finalCode(P) != 0;
  if (P.LogFile)
    P.LogFile(P,
              transmit ? (failed ? lfTransmitFail : lfTransmitOk) : (failed ? lfReceiveFail : lfReceiveOk));
  apShowLastStatus(P);
  D.FlushInBuffer();
  T.BPlusState = transmit ? tbDone : rbDone;
  // Clearing the timer trigger turns later arm calls into no-ops.
  T.TimerTrigger = 0;
  apSignalFinish(P);
}

bool carrierLost(TProtocolData& P, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger) {
  return apIsStatusTrigger(msg, trigger, P.CarrierTrigger) && !D.CheckDCD();
}

// ---------------------------------------------------------------------------------------
// Transmit machine
// ---------------------------------------------------------------------------------------
void transmitPrim(TProtocolData& P, TBPlusTail& T, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger) {
  if (T.BPlusState == tbDone) return;
  if (msg == SW_TRIGGERAVAIL) trigger = 0;
  bool first = true;
  for (;;) {
    logEntry(P, D, T);
    // timeout and outFree describe only the message this call received, so they can hold on the
    // first pass alone.
    const bool timeout = first && apIsTimeout(P, msg, trigger);
    const bool outFree = first && apIsStatusTrigger(msg, trigger, P.OutFreeTrigger);
    // Once a cancel or a rejection is recorded, later cancel and carrier messages are ignored.
    if (first && P.ProtocolStatus != psCancelRequested && P.ProtocolStatus != psFileRejected) {
      if (msg == apw_ProtocolCancel) {
        // A second cancel, while waiting for the acknowledgement of our failure packet, ends the
        // run at once.
        if (T.BPlusState == tbWaitErrorAck) {
          T.BPlusState = tbCleanup;
        } else {
          sendFailure(P, T, D, "AAborted by user");
          P.ProtocolStatus = psCancelRequested;
          T.BPlusState = tbError;
        }
      } else if (carrierLost(P, D, msg, trigger)) {
        P.ProtocolStatus = psAbortNoCarrier;
        T.BPlusState = tbCleanup;
      }
    }
    statusStep(P, D, first ? trigger : 0);
    first = false;
    bool more = true;
    switch (T.BPlusState) {
      case tbInitial:
        apShowFirstStatus(P);
        // The record's time-out trigger becomes the machine's timer.
        T.TimerTrigger = P.TimeoutTrigger;
        arm(T, D, P.HandshakeWait);
        NewTimer(P.TransferTimer, 0);
        P.TimerRunning = true;
        T.EndOfData = false;
        T.BPlusState = tbGetBlock;
        break;
      case tbGetBlock: {
        // The window is full, so an acknowledgement must come before the next block is read.
        if (T.Outstanding >= T.WindowSize) {
          T.BPlusState = tbCheckAck;
          more = D.CharReady();
          break;
        }
        if (T.EndOfData) {
          T.BPlusState = tbEndOfFile;
          break;
        }
        // Without apBP2KTransmit, blocks stay at 1024 bytes at most; bpMaxBlock bounds the slot in
        // any case.
        std::uint32_t size =
            apOptionsAreOn(P, apBP2KTransmit) ? P.BlockLength : std::min<std::uint32_t>(P.BlockLength, 1024);
        size = std::min(size, bpMaxBlock);
        const bool atEnd = P.ReadBlock(P, T.Slots[T.NextSlot - 1].Data, size);
        if (P.ProtocolError != 0) {
          sendFailure(P, T, D, "EFile read failure");
          T.BPlusState = tbError;
          break;
        }
        T.EndOfData = atEnd;
        // A read of 0 bytes sends no data packet; the next pass sees EndOfData and sends the
        // end-of-file packet.
        if (size == 0) break;  // nothing left: the end of the file follows
        T.Slots[T.NextSlot - 1].Len = size;
        P.FileOffset += static_cast<std::int32_t>(size);
        arm(T, D, P.TransmitTimeout);
        // The worst case is every byte quoted to two plus the framing: 1024 bytes need 2058 free.
        if (D.OutBuffFree() >= 2 * size + 10) {
          T.BPlusState = tbSendData;
        } else {
          if (P.OutFreeTrigger) D.SetStatusTrigger(P.OutFreeTrigger, 2 * size + 10, true);
          T.BPlusState = tbWaitFreeSpace;
          more = false;
        }
        break;
      }
      case tbWaitFreeSpace: {
        const std::uint32_t size = T.Slots[T.NextSlot - 1].Len;
        if (outFree || D.OutBuffFree() >= 2 * size + 10) {
          T.BPlusState = tbSendData;
        } else if (timeout) {
          sendFailure(P, T, D, "ETimeout waiting for output buffer space");
          T.BPlusState = tbError;
        } else if (D.CharReady()) {
          // Acknowledgements are still read while waiting for room, so the window can drain.
          AckResult r = collectAck(P, T, D, false);
          if (r == arFailed) {
            sendFailure(P, T, D, "EToo many errors");
            T.BPlusState = tbError;
          } else {
            more = false;
          }
        } else {
          more = false;
        }
        break;
      }
      case tbSendData:
        sendSlotPacket(P, T, D, 'N', T.Slots[T.NextSlot - 1].Len);
        ++P.BlockNumber;
        P.ForceStatus = true;
        arm(T, D, P.HandshakeWait);
        // The first outstanding packet restarts the acknowledgement parser; with one packet
        // already out, the parser keeps its place.
        if (T.Outstanding == 1) T.AckState = acGetDLE;
        T.BPlusState = tbCheckAck;
        break;
      case tbCheckAck: {
        // With room in the window and nothing to read, more data goes out before any
        // acknowledgement is collected.
        if (T.Outstanding < T.WindowSize && !D.CharReady()) {
          T.BPlusState = tbGetBlock;
          break;
        }
        // The acSendData and acHaveAck states can go on without new input, so collectAck is called
        // for them too.
        if (!D.CharReady() && !timeout && T.AckState != acSendData && T.AckState != acHaveAck) {
          more = false;
          break;
        }
        // AckedBytes sums the data bytes freed by this call's acknowledgements.
        T.AckedBytes = 0;
        AckResult r = collectAck(P, T, D, timeout && !D.CharReady());
        if (r == arFailed) {
          sendFailure(P, T, D, "EToo many errors");
          T.BPlusState = tbError;
        } else if (r == arSuccess) {
          P.BytesTransferred += static_cast<std::int32_t>(T.AckedBytes);
          P.BytesToSend = std::max(0, P.BytesToSend - static_cast<std::int32_t>(T.AckedBytes));
          T.BPlusState = tbGetBlock;
        } else {
          more = D.CharReady();
        }
        break;
      }
      case tbEndOfFile:
        // A 'T' packet with "C" marks the end of the file. The run succeeds once every packet,
        // this one included, is acknowledged.
        sendPacket(P, T, D, 'T', "C");
        arm(T, D, P.HandshakeWait);
        T.BPlusState = tbEofAck;
        more = D.CharReady();
        break;
      case tbEofAck: {
        if (!D.CharReady() && !timeout) {
          more = false;
          break;
        }
        T.AckedBytes = 0;
        AckResult r = collectAck(P, T, D, timeout && !D.CharReady());
        if (r == arFailed) {
          sendFailure(P, T, D, "EToo many errors");
          T.BPlusState = tbError;
        } else if (r == arSuccess) {
          P.BytesTransferred += static_cast<std::int32_t>(T.AckedBytes);
          P.BytesToSend = std::max(0, P.BytesToSend - static_cast<std::int32_t>(T.AckedBytes));
          if (T.Outstanding == 0) {
            P.ProtocolStatus = psOK;
            T.BPlusState = tbCleanup;
          }
        } else {
          more = false;
        }
        break;
      }
      case tbError:
        // SavedError keeps the run's error while collectAck waits for the failure packet's
        // acknowledgement and may set notices; it is restored afterwards.
        P.SavedError = P.ProtocolError;
        T.AckState = acGetDLE;
        // FinishWait bounds how long the host has to acknowledge the failure packet.
        arm(T, D, P.FinishWait);
        T.BPlusState = tbWaitErrorAck;
        more = D.CharReady();
        break;
      case tbWaitErrorAck: {
        if (!D.CharReady() && !timeout) {
          more = false;
          break;
        }
        AckResult r = collectAck(P, T, D, timeout && !D.CharReady());
        if (r == arWorking) {
          more = false;
          break;
        }
        P.ProtocolError = P.SavedError;
        T.BPlusState = tbCleanup;
        break;
      }
      case tbCleanup:
        finishRun(P, T, D, true);
        return;
      default:
        return;
    }
    // A failure packet from the host ends the run.
    if (T.HostAbort && T.BPlusState != tbCleanup && T.BPlusState != tbDone) {
      P.ProtocolStatus = psCancelRequested;
      T.BPlusState = tbCleanup;
      more = true;
    }
    if (!more) return;
    trigger = 0;
    msg = 0;
  }
}

// ---------------------------------------------------------------------------------------
// Receive machine
// ---------------------------------------------------------------------------------------
void processPacket(TProtocolData& P, TBPlusTail& T, TSioBaseDispatcher& D) {
  const std::uint8_t* data = T.RecvBuffer + 1;
  const std::uint32_t len = T.PacketLength - 1;
  switch (T.PacketType) {
    case 'F':
      P.ProtocolStatus = psCancelRequested;
      // Aborting is cleared so that sendAck can confirm the host's failure packet.
      T.Aborting = false;
      sendAck(T, D);
      T.BPlusState = rbCleanup;
      return;
    case 'N':
      // WriteBlock returns true when the write failed.
      if (P.WriteBlock(P, data, len)) {
        sendFailure(P, T, D, "EWrite failure");
        T.BPlusState = rbError;
        return;
      }
      P.FileOffset += static_cast<std::int32_t>(len);
      P.BytesTransferred += static_cast<std::int32_t>(len);
      P.BytesToSend = std::max(0, P.BytesToSend - static_cast<std::int32_t>(len));
      ++P.BlockNumber;
      P.CurrentBlockLength = static_cast<std::int32_t>(len);
      if (P.TimerRunning) P.ElapsedTicks = ElapsedTime(P.TransferTimer);
      sendAck(T, D);
      T.BPlusState = rbGetDLE;
      return;
    case 'T':
      if (len >= 1 && data[0] == 'C') {
        const std::int32_t length = P.FileLength;
        P.FinishWriting(P);
        if (P.ProtocolError != 0) {
          sendFailure(P, T, D, "EWrite failure");
          T.BPlusState = rbError;
          return;
        }
        if (length > P.FileLength) P.FileLength = length;
        sendAck(T, D);
        P.ProtocolStatus = psOK;
        T.BPlusState = rbCleanup;
        return;
      }
      if (len >= 1 && data[0] == 'I') {
        sendAck(T, D);
        std::int32_t n = 0;
        bool valid = len > 3;
        // The length is read as decimal digits from data[3] on. n stops above 214748363, because
        // 214748364 * 10 + 9 would exceed the int32 range. A packet with 3 data bytes or fewer
        // gives length 0.
        for (std::uint32_t i = 3; i < len && data[i] >= '0' && data[i] <= '9'; ++i) {
          if (n > 214748363) {
            valid = false;
            break;
          }
          n = n * 10 + (data[i] - '0');
        }
        P.FileLength = valid ? n : 0;
        P.BytesToSend = std::max(0, P.FileLength - P.BytesTransferred);
        P.ForceStatus = true;
        T.BPlusState = rbGetDLE;
        return;
      }
      if (len >= 1 && data[0] == 'f') {
        // The host refused to resume: the file starts again.
        if (P.FileOpen && P.WorkFile >= 0 && ::ftruncate(P.WorkFile, 0) != 0) {
          apProtocolError(P, ioError(errno));
          sendFailure(P, T, D, "CCannot create file");
          T.BPlusState = rbError;
          return;
        }
        P.FileCreated = true;  // emptied: what it holds from now on is this run's
        sendAck(T, D);
        P.ProtocolStatus = psResumeBad;
        P.ForceStatus = true;
        startAt(P, 0);
        T.BPlusState = rbGetDLE;
        return;
      }
      apProtocolError(P, ecProtocolError);
      sendFailure(P, T, D, "NInvalid T Packet");
      T.BPlusState = rbError;
      return;
    default:
      apProtocolError(P, ecProtocolError);
      sendFailure(P, T, D, "NUnknown packet type");
      T.BPlusState = rbError;
      return;
  }
}

void receivePrim(TProtocolData& P, TBPlusTail& T, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger) {
  if (T.BPlusState == rbDone) return;
  if (msg == SW_TRIGGERAVAIL) trigger = 0;
  bool first = true;
  for (;;) {
    logEntry(P, D, T);
    const bool timeout = first && apIsTimeout(P, msg, trigger);
    if (first) {
      if (msg == apw_ProtocolCancel) {
        if (T.BPlusState == rbWaitErrorAck) {
          T.BPlusState = rbCleanup;
        } else if (P.ProtocolStatus != psCancelRequested) {
          sendFailure(P, T, D, "AAborted by user");
          P.ProtocolStatus = psCancelRequested;
          T.BPlusState = rbError;
        }
      } else if (carrierLost(P, D, msg, trigger)) {
        P.ProtocolStatus = psAbortNoCarrier;
        T.BPlusState = rbCleanup;
      }
    }
    statusStep(P, D, first ? trigger : 0);
    first = false;
    bool more = true;
    std::uint8_t c = 0;
    switch (T.BPlusState) {
      case rbInitial:
        P.BlockNumber = 0;
        P.ElapsedTicks = 0;
        P.BlockErrors = 0;
        P.TotalErrors = 0;
        apShowFirstStatus(P);
        T.TimerTrigger = P.TimeoutTrigger;
        arm(T, D, P.HandshakeWait);
        // The timer may already be running, started by readTransferPacket.
        if (!P.TimerRunning) {
          NewTimer(P.TransferTimer, 0);
          P.TimerRunning = true;
        }
        T.BPlusState = rbGetDLE;
        break;
      case rbGetDLE:
        if (D.GetChar(c) == 0) {
          arm(T, D, P.HandshakeWait);
          if (c == bpDLE)
            T.BPlusState = rbGetB;
          else if (c == bpENQ)
            sendAck(T, D);
        } else if (timeout) {
          T.BPlusState = rbSendEnq;
        } else {
          more = false;
        }
        break;
      case rbGetB:
        if (D.GetChar(c) == 0) {
          arm(T, D, P.HandshakeWait);
          if (c == 'B') {
            T.NakSent = false;
            // NextSeq is the digit the coming packet should carry.
            T.NextSeq = (T.Seq + 1) % 10;
            P.BlockErrors = 0;
            T.PacketState = psGetSeq;
            T.BPlusState = rbCollectPacket;
          } else if (c == bpENQ) {
            sendAck(T, D);
            T.BPlusState = rbGetDLE;
          } else {
            T.BPlusState = rbGetDLE;  // an acknowledgement or noise: not a packet
          }
        } else if (timeout) {
          T.BPlusState = rbSendEnq;
        } else {
          more = false;
        }
        break;
      case rbCollectPacket: {
        // A time-out with no input in the middle of a packet is handled as silence.
        if (timeout && !D.CharReady()) {
          T.BPlusState = rbSendEnq;
          break;
        }
        CollectResult r = collectPacket(P, T, D);
        if (r == crWorking) {
          more = false;
        } else if (r == crDone) {
          P.BlockErrors = 0;
          T.BPlusState = rbProcessPacket;
        } else if (r == crDuplicate) {
          T.BPlusState = rbGetDLE;
        } else if (r == crError) {
          arm(T, D, P.HandshakeWait);
          T.BPlusState = rbGetDLE;
        } else {
          if (P.ProtocolError == 0) apProtocolError(P, ecTooManyErrors);
          sendFailure(P, T, D, "EToo many errors");
          T.BPlusState = rbError;
        }
        break;
      }
      case rbProcessPacket:
        processPacket(P, T, D);
        break;
      case rbSendEnq:
        // Each silent time-out counts as an error. Once BlockErrors exceeds bpMaxErrors, the run
        // fails with a failure packet.
        P.ProtocolStatus = psTimeout;
        countError(P);
        if (P.BlockErrors <= bpMaxErrors) {
          // Nothing came: a NAK makes the host find out where this side stands.
          D.PutChar(bpNAK);
          arm(T, D, P.HandshakeWait);
          T.BPlusState = rbGetDLE;
          more = D.CharReady();
        } else {
          apProtocolError(P, ecTimeout);
          sendFailure(P, T, D, "ATimeout");
          T.BPlusState = rbError;
        }
        break;
      case rbError:
        P.SavedError = P.ProtocolError;
        T.AckState = acGetDLE;
        arm(T, D, P.FinishWait);
        T.BPlusState = rbWaitErrorAck;
        more = D.CharReady();
        break;
      case rbWaitErrorAck: {
        if (!D.CharReady() && !timeout) {
          more = false;
          break;
        }
        AckResult r = collectAck(P, T, D, timeout && !D.CharReady());
        if (r == arWorking) {
          more = false;
          break;
        }
        P.ProtocolError = P.SavedError;
        T.BPlusState = rbCleanup;
        break;
      }
      case rbCleanup:
        finishRun(P, T, D, false);
        return;
      default:
        return;
    }
    if (!more) return;
    trigger = 0;
    msg = 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Building blocks
// ---------------------------------------------------------------------------------------
std::uint16_t bpUpdateCheck8(std::uint8_t c, std::uint16_t check) {
  // The 8-bit check rotates the sum left by one bit, adds the byte and folds any carry back in.
  // For example, 0x80 rotates to 0x01, plus 0xFF gives 0x100, which folds to 0x01.
  std::uint32_t v = check & 0xFF;
  v = ((v << 1) | (v >> 7)) & 0xFF;
  v += c;
  if (v > 0xFF) v = (v & 0xFF) + 1;
  return static_cast<std::uint16_t>(v);
}

std::uint16_t bpUpdateCrc(std::uint8_t c, std::uint16_t crc) {
  // The byte enters at the high end: running the two check bytes through it leaves 0.
  static const auto table = [] {
    // An MSB-first table for the polynomial 0x1021, built once on the first call.
    std::array<std::uint16_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t v = i << 8;
      for (int b = 0; b < 8; ++b) v = (v & 0x8000) ? ((v << 1) ^ 0x1021) : (v << 1);
      t[i] = static_cast<std::uint16_t>(v);
    }
    return t;
  }();
  return static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ c) & 0xFF]);
}

void bpBuildQuoteTable(std::uint8_t table[256], const std::uint8_t set[8], bool clear) {
  // With clear false the bits are added to an existing table; agreeParameters uses this to merge
  // the host's set.
  if (clear) std::memset(table, 0, 256);
  for (int n = 0; n < 64; ++n) {
    // Bit n of set is read MSB first, so set[0] & 0x80 is candidate 0. Candidates 0–31 are bytes
    // 0x00–0x1F, quoted as 0x40+n. Candidates 32–63 are bytes 0x80–0x9F, quoted as 0x60+(n-32).
    // Entries left 0 go out unquoted.
    if (!(set[n / 8] & (0x80 >> (n % 8)))) continue;
    if (n < 32)
      table[n] = static_cast<std::uint8_t>(0x40 + n);
    else
      table[0x80 + n - 32] = static_cast<std::uint8_t>(0x60 + n - 32);
  }
}

std::vector<std::uint8_t> bpBuildPacket(const std::uint8_t quote[256], bool crc, int seq, char type,
                                        const std::uint8_t* data, std::uint32_t len) {
  std::vector<std::uint8_t> out;
  // Reserves room for the worst case: every data byte quoted, plus DLE B, digit, type, ETX and up
  // to two quoted check bytes.
  out.reserve(len * 2 + 12);
  std::uint16_t check = crc ? 0xFFFF : 0;
  auto sum = [&](std::uint8_t c) { check = crc ? bpUpdateCrc(c, check) : bpUpdateCheck8(c, check); };
  auto put = [&](std::uint8_t c) {
    if (quote[c]) {
      out.push_back(bpDLE);
      out.push_back(quote[c]);
    } else {
      out.push_back(c);
    }
  };
  // The sequence digit and the type are covered by the check but never quoted. ETX goes out
  // unquoted so that it marks the end of the data.
  out.push_back(bpDLE);
  out.push_back('B');
  const std::uint8_t digit = static_cast<std::uint8_t>('0' + seq % 10);
  out.push_back(digit);
  sum(digit);
  out.push_back(static_cast<std::uint8_t>(type));
  sum(static_cast<std::uint8_t>(type));
  for (std::uint32_t i = 0; i < len; ++i) {
    put(data[i]);
    sum(data[i]);
  }
  out.push_back(bpETX);
  sum(bpETX);
  // The CRC goes out high byte first, the order in which collectPacket feeds the check bytes into
  // its CRC.
  if (crc) {
    put(static_cast<std::uint8_t>(check >> 8));
    put(static_cast<std::uint8_t>(check & 0xFF));
  } else {
    put(static_cast<std::uint8_t>(check & 0xFF));
  }
  return out;
}

std::string bpNamePart(const std::string& name) {
  // Only the part after the last '/', '\' or ':' is kept.
  std::size_t cut = name.find_last_of("/\\:");
  // Trailing spaces and dots are trimmed, so "x.txt. " gives "x.txt", and ".." trims to empty and
  // is refused.
  std::string part = cut == std::string::npos ? name : name.substr(cut + 1);
  while (!part.empty() && (part.back() == ' ' || part.back() == '.')) part.pop_back();
  if (part == "." || part == ".." || part.empty()) return {};
  return part;
}

// ---------------------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------------------
TBPlusTail* bpTail(TProtocolData& P) {
  if (!isBPlus(P)) return nullptr;
  // Unlike the ASCII tail, the B+ tail fills the whole block from offset 0.
  return std::launder(reinterpret_cast<TBPlusTail*>(P.DataBlock));
}

int bpInit(TProtocolData*& P, TSioCustomComPort* port, std::uint32_t options) {
  P = nullptr;
  // B+ needs an output buffer of at least 1024 bytes.
  if (port && port->GetOutSize() < 1024) return ecOutputBufferTooSmall;
  int r = apInitProtocolData(P, port, options);
  if (r != 0) return r;
  r = bpReinit(*P);
  if (r != 0) apDoneProtocol(P);
  return r;
}

int bpReinit(TProtocolData& P) {
  delete[] P.DataBlock;
  P.DataBlock = new (std::nothrow) std::uint8_t[sizeof(TBPlusTail)];
  if (!P.DataBlock) return ecOutOfMemory;
  // The tail is constructed in place; bpTail launders the pointer to it.
  TBPlusTail* T = new (P.DataBlock) TBPlusTail{};
  P.ProtocolType = ptBPlus;
  P.BatchProtocol = false;
  P.CheckType = bcmChecksum;
  P.FinishWait = 273;
  P.HandshakeWait = 546;
  P.TurnDelay = 0;
  P.Overhead = 20;
  apResetReadWriteHooks(P);
  // The generic prepare-writing hook is replaced with bpPrepareWriting, which handles resume.
  P.PrepareWriting = bpPrepareWriting;
  P.ReleasePart = bpDonePart;
  resetParameters(P, *T);
  setOfferedBlockSize(P, *T);
  return 0;
}

void bpDonePart(TProtocolData& P) {
  if (P.ProtocolType != ptBPlus) return;
  delete[] P.DataBlock;
  P.DataBlock = nullptr;
}

// The part goes with the record (ReleasePart), after a call that may still use it.
void bpDone(TProtocolData*& P) { apDoneProtocol(P); }

// ---------------------------------------------------------------------------------------
// Host hooks
// ---------------------------------------------------------------------------------------
int bpProcessENQ(TProtocolData& P) {
  TBPlusTail* T = bpTail(P);
  if (!T) return ecBadProtocolFunction;
  TSioBaseDispatcher* D = apDispatcher(P);
  if (!D) return ecCommNotOpen;
  // An ENQ from the host restarts negotiation: start-up values come back, and the offered block
  // size is recomputed from the current CPS.
  T->Aborting = false;
  resetParameters(P, *T);
  setOfferedBlockSize(P, *T);
  const std::uint8_t reply[5] = {bpDLE, '+', '+', bpDLE, '0'};
  return D->PutBlock(reply, 5) < 0 ? ecCommNotOpen : 0;
}

int bpProcessESCI(TProtocolData& P, std::uint8_t first, std::uint8_t second) {
  if (!bpTail(P)) return ecBadProtocolFunction;
  TSioBaseDispatcher* D = apDispatcher(P);
  if (!D) return ecCommNotOpen;
  std::string reply = ESCIResponse;
  if (reply.find(",+") == std::string::npos) reply += ",+";
  std::size_t ss = reply.find("SS");
  // The two characters after "SS" are set to the two arguments plus 31, the second argument first.
  if (ss != std::string::npos && ss + 3 < reply.size()) {
    reply[ss + 2] = static_cast<char>(second + 31);
    reply[ss + 3] = static_cast<char>(first + 31);
  }
  std::uint32_t sum = 0;
  // The reply ends with the sum of its bytes mod 256 in decimal, then CR. For example, a sum of
  // 0x1A3 appends "163".
  for (char c : reply) sum += static_cast<std::uint8_t>(c);
  reply += std::to_string(sum & 0xFF);
  reply += '\r';
  return D->PutString(reply) < 0 ? ecCommNotOpen : 0;
}

int bpPrepareProcessDLE(TProtocolData& P, std::uint32_t& handle) {
  TBPlusTail* T = bpTail(P);
  handle = 0;
  if (!T) return ecBadProtocolFunction;
  TSioBaseDispatcher* D = apDispatcher(P);
  if (!D) return ecCommNotOpen;
  P.ProtocolStatus = psOK;
  P.ProtocolError = 0;
  T->TermState = tpsWaitB;
  T->Aborting = false;
  if (T->OwnTrigger) D->RemoveTrigger(T->OwnTrigger);
  // A timer trigger of its own drives the time-outs of this walk; any earlier one is removed
  // first.
  int h = D->AddTimerTrigger();
  if (h < 0) return h;
  T->OwnTrigger = static_cast<std::uint32_t>(h);
  handle = T->OwnTrigger;
  T->TimerTrigger = T->OwnTrigger;
  arm(*T, *D, P.HandshakeWait);
  return 0;
}

int bpProcessDLE(TProtocolData& P, bool dleSeen, bool& start, bool& upload, bool& error) {
  start = upload = error = false;
  TBPlusTail* T = bpTail(P);
  if (!T) return ecBadProtocolFunction;
  TSioBaseDispatcher* D = apDispatcher(P);
  if (!D) return ecCommNotOpen;
  (void)dleSeen;  // a DLE still waiting is skipped either way
  auto endWalk = [&] {
    if (T->OwnTrigger) D->RemoveTrigger(T->OwnTrigger);
    T->OwnTrigger = 0;
    T->TimerTrigger = P.TimeoutTrigger;
  };
  std::int32_t left = 1;
  // Expiry is read once at entry and used by every state this call passes through.
  const bool expired = T->OwnTrigger && D->TimerTicksRemaining(T->OwnTrigger, left) == 0 && left <= 0;
  for (;;) {
    std::uint8_t c = 0;
    switch (T->TermState) {
      case tpsWaitB:
      case tpsWaitSeq:
      case tpsWaitType:
        if (D->GetChar(c) != 0) {
          if (expired) {
            P.ProtocolStatus = psTimeout;
            if (P.ProtocolError == 0) P.ProtocolError = ecTimeout;
            T->TermState = tpsError;
            continue;
          }
          return 0;
        }
        arm(*T, *D, P.HandshakeWait);
        if (T->TermState == tpsWaitB) {
          // Extra DLEs before the 'B' are skipped; any other byte fails the walk.
          if (c == 'B')
            T->TermState = tpsWaitSeq;
          else if (c != bpDLE)
            T->TermState = tpsError;
        } else if (T->TermState == tpsWaitSeq) {
          T->Check = crcInUse(P, *T) ? 0xFFFF : 0;
          T->Check = updateCheck(P, *T, c, T->Check);
          T->RecvSeq = c - '0';
          T->DlePending = false;
          T->TermState = tpsWaitType;
        } else {
          // Only '+' (parameters) and 'T' (transfer) packets may start the exchange. A '+' also
          // resets the window so that our reply goes out as the only packet.
          if (c == '+' || c == 'T') {
            if (c == '+') {
              T->OldestSlot = T->NextSlot = 1;
              T->Outstanding = 0;
              T->WindowSize = 1;
              P.BlockErrors = 0;
            }
            T->Check = updateCheck(P, *T, c, T->Check);
            T->PacketType = c;
            T->RecvBuffer[0] = c;
            T->PacketLength = 1;
            T->PacketState = psGetData;
            T->NakSent = false;
            T->TermState = c == '+' ? tpsCollectPlus : tpsCollectT;
          } else {
            T->TermState = tpsError;
          }
        }
        continue;
      case tpsCollectPlus:
      case tpsCollectT: {
        if (expired && !D->CharReady()) {
          P.ProtocolStatus = psTimeout;
          if (P.ProtocolError == 0) P.ProtocolError = ecTimeout;
          T->TermState = tpsError;
          continue;
        }
        CollectResult r = collectPacket(P, *T, *D);
        if (r == crWorking) return 0;
        // A bad or repeated packet is answered; the bytes behind it are walked on at once,
        // not when the next ones come (that may be never: the host waits for the answer).
        if (r == crError || r == crDuplicate) continue;
        if (r == crFailed) {
          if (P.ProtocolError == 0) P.ProtocolError = ecTooManyErrors;
          T->TermState = tpsError;
          continue;
        }
        if (T->TermState == tpsCollectPlus) {
          if (T->PacketType != '+') {
            T->TermState = tpsError;
            continue;
          }
          takeHostParms(*T);
          sendAck(*T, *D);
          // Our parameter packet uses the layout takeHostParms reads: window bytes, the offered
          // block size, check and quote fields, the default quote set at bytes 6–13, then the
          // resume and file-info flags.
          std::uint8_t ours[17] = {1, 2, static_cast<std::uint8_t>(T->OfferedBlockSize), 1, 1, 0};
          std::memcpy(ours + 6, DQDefault, 8);
          ours[14] = 1;
          ours[15] = 0;
          ours[16] = 1;
          std::memcpy(T->Slots[T->NextSlot - 1].Data, ours, sizeof ours);
          sendSlotPacket(P, *T, *D, '+', sizeof ours);
          // Once the host acknowledges our '+' packet, the parameters are agreed and the walk
          // waits for the next packet.
          T->AckState = acGetDLE;
          T->TermState = tpsCollectAckPlus;
          continue;
        }
        if (T->PacketType != 'T') {
          T->TermState = tpsError;
          continue;
        }
        if (readTransferPacket(P, *T, *D, upload)) {
          start = true;
          endWalk();
          return 0;
        }
        // The failure's code is kept while the host's acknowledgement of the failure packet is
        // collected.
        P.SavedError = finalCode(P);
        T->AckState = acGetDLE;
        T->TermState = tpsCollectAckT;
        continue;
      }
      case tpsCollectAckPlus:
      case tpsCollectAckT: {
        if (!D->CharReady() && !expired) return 0;
        AckResult r = collectAck(P, *T, *D, expired && !D->CharReady());
        if (r == arWorking) return 0;
        if (T->TermState == tpsCollectAckPlus) {
          if (r == arFailed) {
            T->TermState = tpsError;
            continue;
          }
          agreeParameters(P, *T);
          T->TermState = tpsWaitB;
          continue;
        }
        // A resume request acknowledged by the host starts a download.
        if (P.ProtocolStatus == psHostResume && r == arSuccess && !T->HostAbort) {
          start = true;
          upload = false;
          endWalk();
          return 0;
        }
        if (P.SavedError != 0) P.ProtocolError = P.SavedError;
        T->TermState = tpsError;
        continue;
      }
      case tpsError:
      default: {
        endWalk();
        error = true;
        // The error path always returns a non-zero code, falling back to ecProtocolError.
        int code = P.ProtocolError != 0 ? P.ProtocolError : finalCode(P);
        if (code == 0) code = ecProtocolError;
        P.ProtocolError = code;
        return code;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Machines
// ---------------------------------------------------------------------------------------
void bpPrepareTransmit(TProtocolData& P) {
  TBPlusTail* T = bpTail(P);
  if (!T) {
    P.ProtocolError = ecBadProtocolFunction;
    return;
  }
  T->BPlusState = tbInitial;
  P.ProtocolError = 0;
  P.SavedStatus = psOK;
  // apResetStatus clears these, so the file length and bytes to send that were set before it are
  // put back.
  const std::int32_t length = P.FileLength, toSend = P.BytesToSend;
  apResetStatus(P);
  P.FileLength = length;
  P.BytesToSend = toSend;
  T->TimerTrigger = P.TimeoutTrigger;
  T->HostAbort = false;
}

void bpTransmit(UINT msg, WPARAM wParam, LPARAM lParam) {
  TProtocolCall call(lParam);
  if (!call) return;
  if (TBPlusTail* T = bpTail(*call.P))
    transmitPrim(*call.P, *T, *call.D, msg, static_cast<std::uint32_t>(wParam));
}

void bpPrepareReceive(TProtocolData& P) {
  TBPlusTail* T = bpTail(P);
  if (!T) {
    P.ProtocolError = ecBadProtocolFunction;
    return;
  }
  T->BPlusState = rbInitial;
  P.ProtocolError = 0;
  P.SavedStatus = psOK;
  T->TimerTrigger = P.TimeoutTrigger;
  T->HostAbort = false;
}

void bpReceive(UINT msg, WPARAM wParam, LPARAM lParam) {
  TProtocolCall call(lParam);
  if (!call) return;
  if (TBPlusTail* T = bpTail(*call.P))
    receivePrim(*call.P, *T, *call.D, msg, static_cast<std::uint32_t>(wParam));
}
