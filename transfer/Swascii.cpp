// ASCII transfer engine.
#include "transfer/Swascii.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "serial/SioPort.h"
#include "serial/Sioexcept.h"
#include "transfer/Swxmodem.h"

namespace {

// The ASCII block holds spDataBlockSize data bytes followed directly by the TAsciiTail. spReinit
// allocates this many bytes, and spTail finds the tail at that offset.
constexpr std::uint32_t blockBytes = spDataBlockSize + sizeof(TAsciiTail);

// Converts milliseconds to dispatcher ticks and rounds up, so any non-zero delay waits at least
// one tick. A remainder of even 1 ms adds a whole tick.
std::uint32_t msToTicks(std::uint32_t ms) { return ms / MSecsPerTick + (ms % MSecsPerTick ? 1 : 0); }

// A run that ends with one of these statuses has failed, even before apSignalFinish turns the
// status into its error code.
bool runFailed(const TProtocolData& P) {
  // An error code that is already set counts as a failure, whatever the status says.
  if (P.ProtocolError != 0) return true;
  switch (P.ProtocolStatus) {
    case psFileRejected:
    case psCantWriteFile:
    case psTimeout:
    case psProtocolError:
    case psCancelRequested:
    case psSequenceError:
    case psAbortNoCarrier:
      return true;
    default:
      return false;
  }
}

// The characters that go on the line (or into the file) for one character c: none, c, or a
// CR LF pair.
std::uint32_t translate(const TAsciiTail& T, std::uint8_t c, std::uint8_t out[2]) {
  // CR and LF are translated independently. With aetAddLFAfter a CR becomes CR LF, and with
  // aetAddCRBefore an LF becomes CR LF. Any other setting, and every other byte, gives the byte
  // unchanged, so out must hold two bytes.
  if (c == 13) {
    if (T.CRTranslation == aetStrip) return 0;
    if (T.CRTranslation == aetAddLFAfter) {
      out[0] = 13;
      out[1] = 10;
      return 2;
    }
  } else if (c == 10) {
    if (T.LFTranslation == aetStrip) return 0;
    if (T.LFTranslation == aetAddCRBefore) {
      out[0] = 13;
      out[1] = 10;
      return 2;
    }
  }
  out[0] = c;
  return 1;
}

// Drops what still waits to go out (the receiver never has anything there).
void flushOutput(TSioBaseDispatcher& D) {
  if (D.OutBuffUsed() > 0) D.FlushOutBuffer();
}

void logEntry(TAsciiTail& T, TSioBaseDispatcher& D) {
  // The sub-type is the state's offset from dsttaInitial, so each log entry records which state
  // the coming pass runs.
  if (D.DispatchLogging())
    D.AddDispatchEntry(dtAscii, static_cast<TDispatchSubType>(dsttaInitial + T.AsciiState), 0);
}

// Resets every tail field (delays, EOL character, translations, indexes) to the type's defaults.
void setDefaults(TAsciiTail& T) { T = TAsciiTail{}; }

// Puts translated characters on the line and counts them as sent; false (the run's error set)
// when the port refused them.
bool putCounted(TProtocolData& P, TSioBaseDispatcher& D, const std::uint8_t* out, std::uint32_t n) {
  // A negative PutBlock result is passed on as the run's error code.
  const int r = D.PutBlock(out, n);
  if (r < 0) {
    apProtocolError(P, r);
    return false;
  }
  P.BytesTransferred += static_cast<std::int32_t>(n);
  // BytesToSend is clamped at zero because translation can put more bytes on the line than the
  // file holds. For example, 10 LFs expanded to CR LF count 20 bytes against a BytesToSend of 10.
  P.BytesToSend = std::max(0, P.BytesToSend - static_cast<std::int32_t>(n));
  return true;
}

// Without pauses, the rest of the block from SendIndex on goes out in one piece when the
// output buffer has room for all of it: one write instead of one for every character. False
// when there is no such room (the block then goes character by character).
bool sendRestAtOnce(TProtocolData& P, TAsciiTail& T, TSioBaseDispatcher& D, std::int32_t len) {
  // Twice the block size, because each byte translates to at most two.
  std::uint8_t out[2 * spDataBlockSize];
  std::uint32_t n = 0;
  std::int32_t i = T.SendIndex;
  for (; i < len; ++i) {
    const std::uint8_t c = P.DataBlock[i];
    // Ctrl-Z is handled as in sendBlock: it is skipped, and with apAsciiSuppressCtrlZ the rest of
    // the block after it is dropped too.
    if (c == cCtrlZ) {
      if (apOptionsAreOn(P, apAsciiSuppressCtrlZ)) break;
      continue;
    }
    n += translate(T, c, out + n);
  }
  // The write is all or nothing, so SendIndex stays exact: it is either unchanged, or set to len
  // below.
  if (n > 0 && D.OutBuffFree() < n) return false;
  // A failed write still returns true, with the error set, so sendBlock sees ProtocolError and
  // finishes the run.
  if (n > 0 && !putCounted(P, D, out, n)) return true;
  // This is also reached when n is 0, because the rest held only Ctrl-Zs or stripped characters;
  // the block then counts as sent.
  T.SendIndex = len;
  return true;
}

// Sends the block from SendIndex on. Result: the state that follows.
TAsciiState sendBlock(TProtocolData& P, TAsciiTail& T, TSioBaseDispatcher& D) {
  // busy adds up the pauses taken in place, so one call never blocks for MaxBusyDelay or longer; a
  // pause beyond that becomes a timer-driven taSendDelay.
  std::uint32_t busy = 0;  // ms waited in place during this call
  const std::int32_t len = P.CurrentBlockLength;
  // With no pauses set, the rest goes out in one write when it fits. SendIndex then equals len and
  // the loop is skipped. When room was short, the per-character loop below runs from the same
  // SendIndex.
  if (T.CharDelay == 0 && T.LineDelay == 0 && sendRestAtOnce(P, T, D, len) && P.ProtocolError != 0)
    return taFinished;
  while (T.SendIndex < len) {
    const std::uint8_t c = P.DataBlock[T.SendIndex];
    if (c == cCtrlZ) {
      // A Ctrl-Z never goes out; with AsciiSuppressCtrlZ it also ends the block.
      if (apOptionsAreOn(P, apAsciiSuppressCtrlZ)) {
        T.SendIndex = len;
        break;
      }
      ++T.SendIndex;
      continue;
    }
    std::uint8_t out[2];
    const std::uint32_t n = translate(T, c, out);
    // Room is checked per character because translation may need two bytes.
    if (n > 0 && D.OutBuffFree() < n) {
      // The line is slower than the translation grows the block: wait for room.
      apArmTimeout(P, D, P.TransmitTimeout);
      apArmOutFree(P, D, P.BlockLength + 1);
      return taWaitFreeSpace;
    }
    if (n > 0 && !putCounted(P, D, out, n)) return taFinished;
    ++T.SendIndex;
    if (n == 0) continue;
    // The line pause applies when either output byte is the EOL character. So a CR translated to
    // CR LF counts as an end of line when EOLChar is LF.
    const bool eol = out[0] == T.EOLChar || (n == 2 && out[1] == T.EOLChar);
    const std::uint32_t waitMs = T.CharDelay + (eol ? T.LineDelay : 0);
    if (waitMs == 0) continue;
    // Example: with CharDelay 10 and MaxBusyDelay 50, four characters pause in place (busy reaches
    // 40). The fifth would reach 50, so its pause is handed to the timer instead.
    if (busy + waitMs < T.MaxBusyDelay) {
      DelayMS(waitMs);
      busy += waitMs;
    } else {
      // These are the tick forms of the delays that spSetDelays computed. SendIndex has already
      // moved on, so taSendDelay resumes with the next character.
      apArmTimeout(P, D, T.CharDelayTicks + (eol ? T.LineDelayTicks : 0));
      // The last character of the block still has its pause before the block counts as done.
      return taSendDelay;
    }
  }
  // BlockNumber counts finished blocks; spGetLineNumber reports it.
  ++P.BlockNumber;
  P.FileOffset += static_cast<std::int32_t>(std::min(P.BlockLength, spDataBlockSize));
  if (P.TimerRunning) P.ElapsedTicks = ElapsedTime(P.TransferTimer);
  P.ForceStatus = true;
  // After the last block the machine waits in taFinishDrain for the output buffer to empty. The
  // out-used trigger signals that, and TransmitTimeout bounds the wait.
  if (P.LastBlock) {
    apArmTimeout(P, D, P.TransmitTimeout);
    if (P.OutUsedTrigger) D.SetStatusTrigger(P.OutUsedTrigger, 0, true);
    return taFinishDrain;
  }
  return taGetBlock;
}

// The common frame of both machines: carrier loss and cancel. True when the run now ends.
bool frameEvents(TProtocolData& P, TAsciiTail& T, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger,
                 TAsciiState finished) {
  // Carrier loss counts only when the carrier trigger fired and DCD is really down. A cancel
  // message needs no trigger.
  if (apIsStatusTrigger(msg, trigger, P.CarrierTrigger) && !D.CheckDCD()) {
    P.ProtocolStatus = psAbortNoCarrier;
  } else if (msg == apw_ProtocolCancel) {
    P.ProtocolStatus = psCancelRequested;
  } else {
    return false;
  }
  // Pending output is dropped, so no more of the file reaches the line once the run is ending.
  flushOutput(D);
  T.AsciiState = finished;
  P.ForceStatus = true;
  return true;
}

void transmitPrim(TProtocolData& P, TAsciiTail& T, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger) {
  // Transmit states are numbered below raInitial, so a tail that is finished or in a receive state
  // ignores transmit calls.
  if (T.AsciiState == taDone || T.AsciiState >= raInitial) return;
  // SW_TRIGGERAVAIL is handled as a call without a trigger, so it matches none of the armed
  // triggers.
  if (msg == SW_TRIGGERAVAIL) trigger = 0;
  // Start time for apSendBudgetSpent, which limits how long one call keeps looping through blocks.
  const std::uint32_t startMs = SioTimeGetTime();
  bool first = true;
  // The first pass acts on the incoming message. Later passes run with msg and trigger zeroed and
  // only advance the state, so the timeout and trigger flags can hold on the first pass alone.
  for (;;) {
    logEntry(T, D);
    if (first) {
      frameEvents(P, T, D, msg, trigger, taFinished);
    } else if (T.AsciiState < taFinished && apCancelAsked(P)) {
      // On later passes, a cancel asked for through apCancelAsked is fed in as if the cancel
      // message had arrived.
      frameEvents(P, T, D, apw_ProtocolCancel, 0, taFinished);
    }
    xpStatusStep(P, D, trigger);
    const bool timeout = first && apIsTimeout(P, msg, trigger);
    const bool outFree = first && apIsStatusTrigger(msg, trigger, P.OutFreeTrigger);
    const bool outUsed = first && apIsStatusTrigger(msg, trigger, P.OutUsedTrigger);
    first = false;

    switch (T.AsciiState) {
      case taInitial:
        // The file is opened by the name it has: file names here are case-sensitive, and
        // no name goes on the line that could be upper-cased.
        if (P.LogFile) P.LogFile(P, lfTransmitStart);
        // PrepareReading opens the file; a failure shows only through ProtocolError.
        P.PrepareReading(P);
        if (P.ProtocolError != 0) {
          T.AsciiState = taFinished;
          break;
        }
        apArmTimeout(P, D, P.TransmitTimeout);
        NewTimer(P.TransferTimer, 0);
        P.TimerRunning = true;
        T.AsciiState = taGetBlock;
        break;
      case taGetBlock: {
        P.CurrentBlockLength = static_cast<std::int32_t>(P.BlockLength);
        std::uint32_t size = std::min(P.BlockLength, spDataBlockSize);
        // size goes in as min(BlockLength, spDataBlockSize); the code then uses it as the count
        // actually read, and the result as the end-of-file flag.
        P.LastBlock = P.ReadBlock(P, P.DataBlock, size);
        P.CurrentBlockLength = static_cast<std::int32_t>(size);
        // An empty read ends the run without setting an end-of-file status.
        if (P.ProtocolError != 0 || size == 0) {
          T.AsciiState = taFinished;
          break;
        }
        T.SendIndex = 0;
        apArmTimeout(P, D, P.TransmitTimeout);
        // Each block first waits for BlockLength+1 free bytes, so sendBlock seldom finds the
        // buffer full.
        apArmOutFree(P, D, P.BlockLength + 1);
        T.AsciiState = taWaitFreeSpace;
        break;
      }
      case taWaitFreeSpace:
        // The buffer is also checked directly, because room may already be there without the
        // trigger message.
        if (outFree || D.OutBuffFree() >= P.BlockLength + 1) {
          T.AsciiState = taSendBlock;
        } else if (timeout) {
          apProtocolError(P, ecTimeout);
          T.AsciiState = taFinished;
        }
        break;
      case taSendBlock:
        T.AsciiState = sendBlock(P, T, D);
        break;
      case taSendDelay:
        if (timeout) T.AsciiState = taSendBlock;
        break;
      case taFinishDrain:
        // Either the out-used trigger fired or the buffer is already empty. Every byte has left,
        // so the run ends with psEndFile.
        if (outUsed || D.OutBuffUsed() == 0) {
          P.ProtocolStatus = psEndFile;
          T.AsciiState = taFinished;
        } else if (timeout) {
          apProtocolError(P, ecTimeout);
          T.AsciiState = taFinished;
        }
        break;
      case taFinished: {
        // A failed run also drops unread input before the file is closed.
        const bool failed = runFailed(P);
        if (failed) D.FlushInBuffer();
        P.FinishReading(P);
        if (P.LogFile) P.LogFile(P, failed ? lfTransmitFail : lfTransmitOk);
        T.AsciiState = taDone;
        apShowLastStatus(P);
        apSignalFinish(P);
        return;
      }
      default:
        return;
    }

    // This second switch decides whether to loop again in this call. States that act without
    // waiting go on; waiting states return until the next message.
    switch (T.AsciiState) {
      case taGetBlock:
      case taSendBlock:
      case taFinished:
        break;
      case taWaitFreeSpace:
        // The free-space trigger is armed: it brings the next block.
        if (D.OutBuffFree() < P.BlockLength + 1 || apSendBudgetSpent(startMs)) return;
        break;
      default:
        return;
    }
    trigger = 0;
    msg = 0;
  }
}

// Stores the waiting characters of the block; true once BlockLength have been collected.
bool collect(TProtocolData& P, TAsciiTail& T, TSioBaseDispatcher& D) {
  // The limit is one below the buffer size. The loop stops below want, and one character adds at
  // most two bytes, so CollectCount never passes spDataBlockSize. For example, want 59 with
  // CollectCount 58, plus a CR LF, gives 60.
  const std::uint32_t want = std::min(P.BlockLength, spDataBlockSize - 1);
  std::uint8_t c = 0;
  while (T.CollectCount < want && D.GetChar(c) == 0) {
    // The transfer timer starts with the first received character, not when the receive was
    // prepared.
    if (!P.TimerRunning) {
      NewTimer(P.TransferTimer, 0);
      P.TimerRunning = true;
    }
    // With suppression on, a Ctrl-Z is dropped here. Without it, the Ctrl-Z is stored, and
    // raProcessBlock cuts the block after it.
    if (c == cCtrlZ && apOptionsAreOn(P, apAsciiSuppressCtrlZ)) continue;
    std::uint8_t out[2];
    const std::uint32_t n = translate(T, c, out);
    for (std::uint32_t i = 0; i < n; ++i) P.DataBlock[T.CollectCount++] = out[i];
  }
  return T.CollectCount >= want;
}

void receivePrim(TProtocolData& P, TAsciiTail& T, TSioBaseDispatcher& D, UINT msg, std::uint32_t trigger) {
  // Receive states run from raInitial up; calls on a tail in a transmit state, or in raDone, are
  // ignored.
  if (T.AsciiState == raDone || T.AsciiState < raInitial) return;
  if (msg == SW_TRIGGERAVAIL) trigger = 0;
  bool first = true;
  for (;;) {
    logEntry(T, D);
    if (first) {
      frameEvents(P, T, D, msg, trigger, raFinished);
    } else if (T.AsciiState < raFinished && apCancelAsked(P)) {
      frameEvents(P, T, D, apw_ProtocolCancel, 0, raFinished);
    }
    xpStatusStep(P, D, trigger);
    const bool timeout = first && apIsTimeout(P, msg, trigger);
    first = false;

    switch (T.AsciiState) {
      case raInitial:
        if (P.PathName[0] == 0) {
          apProtocolError(P, ecNoFilename);
          T.AsciiState = raFinished;
          break;
        }
        if (P.UpcaseFileNames) apUpcase(P.PathName);
        if (P.LogFile) P.LogFile(P, lfReceiveStart);
        // Without an AcceptFile hook every file is accepted.
        if (P.AcceptFile && !P.AcceptFile(P, P.PathName)) {
          flushOutput(D);
          P.ProtocolStatus = psFileRejected;
          T.AsciiState = raFinished;
          break;
        }
        P.PrepareWriting(P);
        // PrepareWriting reports failure either by an error code or by psCantWriteFile. The status
        // alone is turned into ecCantWriteFile so the finish reports a failure.
        if (P.ProtocolError != 0 || P.ProtocolStatus == psCantWriteFile) {
          if (P.ProtocolError == 0) P.ProtocolError = ecCantWriteFile;
          flushOutput(D);
          T.AsciiState = raFinished;
          break;
        }
        P.FileOffset = 0;
        P.BlockNumber = 1;
        T.CollectCount = 0;
        P.ForceStatus = true;
        // EOFTimeout bounds the silence on the line; when it expires with nothing waiting, the
        // data is taken as ended.
        apArmTimeout(P, D, P.EOFTimeout);
        P.TimerRunning = false;
        T.AsciiState = raCollectBlock;
        break;
      case raCollectBlock:
        if (D.CharReady()) {
          if (collect(P, T, D)) T.AsciiState = raProcessBlock;
          // Every character restarts the wait for the end of the data.
          if (T.AsciiState == raCollectBlock) apArmTimeout(P, D, P.EOFTimeout);
        } else if (timeout) {
          // A silent line is handled like a Ctrl-Z: what was collected is written and the run
          // ends.
          T.CtrlZFound = true;
          T.AsciiState = raProcessBlock;
        }
        break;
      case raProcessBlock: {
        std::uint32_t len = T.CollectCount;
        // The block is cut just after the first Ctrl-Z, and the Ctrl-Z itself is written. For
        // example, A B Ctrl-Z C D gives len 3.
        for (std::uint32_t i = 0; i + 1 < len; ++i) {
          if (P.DataBlock[i] == cCtrlZ) {
            len = i + 1;
            T.CtrlZFound = true;
            break;
          }
        }
        P.BytesTransferred += static_cast<std::int32_t>(len);
        if (P.TimerRunning) P.ElapsedTicks = ElapsedTime(P.TransferTimer);
        // WriteBlock returns true when the write failed. ecCantWriteFile is set only when the hook
        // left no error of its own.
        if (len > 0 && P.WriteBlock(P, P.DataBlock, len) && P.ProtocolError == 0)
          apProtocolError(P, ecCantWriteFile);
        if (P.ProtocolError == 0) {
          P.FileOffset += static_cast<std::int32_t>(len);
          apArmTimeout(P, D, P.EOFTimeout);
          P.ForceStatus = true;
          T.CollectCount = 0;
        }
        T.AsciiState = (P.ProtocolError != 0 || T.CtrlZFound) ? raFinished : raCollectBlock;
        break;
      }
      case raFinished: {
        // Characters collected before a cancel or a carrier loss still go into the file.
        if (T.CollectCount > 0 && P.FileOpen && P.ProtocolError == 0) {
          if (P.WriteBlock(P, P.DataBlock, T.CollectCount) && P.ProtocolError == 0)
            apProtocolError(P, ecCantWriteFile);
          if (P.ProtocolError == 0) {
            P.BytesTransferred += static_cast<std::int32_t>(T.CollectCount);
            P.FileOffset += static_cast<std::int32_t>(T.CollectCount);
          }
          T.CollectCount = 0;
        }
        P.FinishWriting(P);
        // A run ended by Ctrl-Z or by the EOF time-out, with no other status, reports psEndFile.
        if (T.CtrlZFound && P.ProtocolError == 0 && P.ProtocolStatus == psOK) P.ProtocolStatus = psEndFile;
        if (P.LogFile) P.LogFile(P, runFailed(P) ? lfReceiveFail : lfReceiveOk);
        T.AsciiState = raDone;
        apShowLastStatus(P);
        apSignalFinish(P);
        return;
      }
      default:
        return;
    }

    bool more = false;
    switch (T.AsciiState) {
      case raCollectBlock:
        more = D.CharReady();
        break;
      case raProcessBlock:
      case raFinished:
        more = true;
        break;
      default:
        break;
    }
    if (!more) return;
    trigger = 0;
    msg = 0;
  }
}

template <void (*Prim)(TProtocolData&, TAsciiTail&, TSioBaseDispatcher&, UINT, std::uint32_t)>
void runMachine(UINT msg, WPARAM wParam, LPARAM lParam) {
  // TProtocolCall resolves lParam to the record P and the dispatcher D. An empty call, or a record
  // that is not ASCII (no tail), is ignored.
  TProtocolCall call(lParam);
  if (!call) return;
  TAsciiTail* T = spTail(*call.P);
  if (!T) return;
  Prim(*call.P, *T, *call.D, msg, static_cast<std::uint32_t>(wParam));
}

}  // namespace

TAsciiTail* spTail(TProtocolData& P) {
  // The tail exists only for an ASCII record that has a block. Every public setter uses this check
  // to reject other records with ecBadProtocolFunction.
  if (!P.DataBlock || P.ProtocolType != ptAscii) return nullptr;
  // The pointer is laundered because the tail was created by placement new inside the byte array.
  return std::launder(reinterpret_cast<TAsciiTail*>(P.DataBlock + spDataBlockSize));
}

// ---------------------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------------------
int spInit(TProtocolData*& P, TSioCustomComPort* port, std::uint32_t options) {
  P = nullptr;
  // An output buffer smaller than one data block is refused before any record is made.
  if (port && port->GetOutSize() < spDataBlockSize) return ecOutputBufferTooSmall;
  int r = apInitProtocolData(P, port, options);
  if (r != 0) return r;
  r = spReinit(*P);
  // When the ASCII part cannot be set up, the record made by apInitProtocolData is released again.
  if (r != 0) apDoneProtocol(P);
  return r;
}

int spReinit(TProtocolData& P) {
  // Any earlier protocol block is replaced. The tail is then constructed in place behind the
  // zeroed data bytes.
  delete[] P.DataBlock;
  P.DataBlock = new (std::nothrow) std::uint8_t[blockBytes];
  if (!P.DataBlock) return ecOutOfMemory;
  std::memset(P.DataBlock, 0, spDataBlockSize);
  new (P.DataBlock + spDataBlockSize) TAsciiTail{};
  P.ProtocolType = ptAscii;
  // Defaults are 60-byte blocks and no block check, followed by the EOF time-out.
  P.BlockLength = 60;
  P.CheckType = bcmNone;
  P.EOFTimeout = 364;
  setDefaults(*spTail(P));
  apResetReadWriteHooks(P);
  // ReleasePart lets the generic record clean-up free this block.
  P.ReleasePart = spDonePart;
  return 0;
}

void spDonePart(TProtocolData& P) {
  delete[] P.DataBlock;
  P.DataBlock = nullptr;
}

void spDone(TProtocolData*& P) { apDoneProtocol(P); }

int spSetDelays(TProtocolData& P, std::uint32_t charDelay, std::uint32_t lineDelay) {
  TAsciiTail* T = spTail(P);
  if (!T) return ecBadProtocolFunction;
  T->CharDelay = charDelay;
  T->LineDelay = lineDelay;
  // The delays are kept in ms for pauses taken in place, and in ticks for pauses handed to the
  // timer.
  T->CharDelayTicks = msToTicks(charDelay);
  T->LineDelayTicks = msToTicks(lineDelay);
  return 0;
}

int spSetEOLChar(TProtocolData& P, std::uint8_t c) {
  TAsciiTail* T = spTail(P);
  if (!T) return ecBadProtocolFunction;
  T->EOLChar = c;
  return 0;
}

int spSetEOLTranslation(TProtocolData& P, TAsciiEOLTranslation cr, TAsciiEOLTranslation lf) {
  TAsciiTail* T = spTail(P);
  if (!T) return ecBadProtocolFunction;
  T->CRTranslation = cr;
  T->LFTranslation = lf;
  return 0;
}

int spSetEOFTimeout(TProtocolData& P, std::uint32_t ticks) {
  if (!spTail(P)) return ecBadProtocolFunction;
  P.EOFTimeout = ticks;
  return 0;
}

// The line number is the block count, or 0 for a record of another protocol.
std::int32_t spGetLineNumber(TProtocolData& P) { return P.ProtocolType == ptAscii ? P.BlockNumber : 0; }

// ---------------------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------------------
void spPrepareTransmit(TProtocolData& P) {
  P.FirstSearch = true;
  P.FileListIndex = 2;
  apResetStatus(P);
  apShowFirstStatus(P);
  TAsciiTail* T = spTail(P);
  if (!T) {
    apShowLastStatus(P);
    P.ProtocolError = ecOutOfMemory;
    return;
  }
  // NextFile supplies the name to send. A missing hook, a false result or an empty name stops the
  // preparation with ecNoFilename, unless the hook set an error of its own.
  if (!P.NextFile || !P.NextFile(P, P.PathName) || P.PathName[0] == 0) {
    apShowLastStatus(P);
    if (P.ProtocolError == 0) P.ProtocolError = ecNoFilename;
    return;
  }
  T->CtrlZFound = false;
  P.BlockNumber = 0;
  P.ForceStatus = true;
  P.TimerRunning = false;
  T->AsciiState = taInitial;
  P.ProtocolError = 0;
  P.LastBlock = false;
}

void spTransmit(UINT msg, WPARAM wParam, LPARAM lParam) { runMachine<transmitPrim>(msg, wParam, lParam); }

void spPrepareReceive(TProtocolData& P) {
  TAsciiTail* T = spTail(P);
  apResetStatus(P);
  apShowFirstStatus(P);
  if (!T) {
    apShowLastStatus(P);
    P.ProtocolError = ecOutOfMemory;
    return;
  }
  T->AsciiState = raInitial;
  T->CtrlZFound = false;
  T->CollectCount = 0;
  P.ProtocolError = 0;
  // Status updates are not forced yet; raInitial forces one once the file is open.
  P.ForceStatus = false;
  P.TimerRunning = false;
}

void spReceive(UINT msg, WPARAM wParam, LPARAM lParam) { runMachine<receivePrim>(msg, wParam, lParam); }
