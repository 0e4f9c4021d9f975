// Dispatcher core: port list, opening and closing, line settings, flow control, modem
// lines and errors, the dispatch buffer and the output ring.
#include "serial/SioDispatch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/Threads.h"
#include "serial/Sioexcept.h"

namespace {

// Positions in the dispatch ring are 64-bit counters that only grow, and this mask turns one into
// an index. That works only when DispatchBufferSize is a power of two. For a size of 4096,
// position 4100 lands at index 4.
constexpr std::uint32_t kMask = DispatchBufferSize - 1;

// The mutex is a function-local static, so it exists before its first use. It is recursive because
// GetTComRecPtr calls PortListItem while holding it, and because LockPortList lets a caller hold
// it across several of these calls.
std::recursive_mutex& PortListMutex() {
  static std::recursive_mutex m;
  return m;
}
// The vector's index is the dispatcher's handle. A null entry is a freed handle that the next
// constructor reuses.
std::vector<TSioBaseDispatcher*>& PortList() {
  static std::vector<TSioBaseDispatcher*> list;
  return list;
}
// A one-entry cache of the last handle lookup, guarded by the port-list mutex. The constructor and
// the destructor clear it when they take or free the cached handle.
int cacheHandle = -1;
TSioBaseDispatcher* cachePtr = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------
// Small events
// ---------------------------------------------------------------------------------------

void TSioSignal::Set() {
  {
    // The flag is set under the mutex but notified after the lock is released, so a woken waiter
    // does not block again at once on the mutex.
    std::lock_guard<std::mutex> g(m_);
    set_ = true;
  }
  cv_.notify_all();
}

// Reset does not notify anyone, because no waiter can be released by the flag being cleared.
void TSioSignal::Reset() {
  std::lock_guard<std::mutex> g(m_);
  set_ = false;
}

// A negative timeout waits without limit, and a timeout returns false with the flag untouched.
// Without manual_, a successful wait clears the flag. Of several waiters woken by notify_all, only
// the first to retake the mutex gets through; the others see the flag clear and go on waiting.
bool TSioSignal::WaitFor(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_);
  if (timeoutMs < 0) {
    cv_.wait(g, [this] { return set_; });
  } else if (!cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return set_; })) {
    return false;
  }
  if (!manual_) set_ = false;
  return true;
}

// Reads the flag without consuming it, even on an auto-reset signal.
bool TSioSignal::IsSet() {
  std::lock_guard<std::mutex> g(m_);
  return set_;
}

// Only the lowest bit of which selects the slot, so 2 sets slot 0 and 3 sets slot 1.
void TSioSignalPair::Set(int which) {
  {
    std::lock_guard<std::mutex> g(m_);
    set_[which & 1] = true;
  }
  cv_.notify_all();
}

// Returns -1 on timeout, otherwise the slot that was set, with 0 taking precedence when both are
// set. Only that slot is cleared, so with both set the first call returns 0 and the next returns 1
// without waiting.
int TSioSignalPair::WaitAny(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_);
  auto any = [this] { return set_[0] || set_[1]; };
  if (timeoutMs < 0) {
    cv_.wait(g, any);
  } else if (!cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), any)) {
    return -1;
  }
  int w = set_[0] ? 0 : 1;
  set_[w] = false;
  return w;
}

// ---------------------------------------------------------------------------------------
// Port list
// ---------------------------------------------------------------------------------------

void LockPortList() { PortListMutex().lock(); }
// Must pair with an earlier LockPortList on the same thread, since the recursive mutex counts
// ownership per thread.
void UnlockPortList() { PortListMutex().unlock(); }

int PortListCount() {
  std::lock_guard<std::recursive_mutex> g(PortListMutex());
  return static_cast<int>(PortList().size());
}

// Returns null both for an index out of range and for a freed slot.
TSioBaseDispatcher* PortListItem(int index) {
  std::lock_guard<std::recursive_mutex> g(PortListMutex());
  auto& l = PortList();
  if (index < 0 || index >= static_cast<int>(l.size())) return nullptr;
  return l[static_cast<std::size_t>(index)];
}

// A hit needs the same handle and a non-null cached pointer. A miss caches whatever it found, null
// included, but a cached null never counts as a hit, so a freed handle is looked up again on every
// call.
TSioBaseDispatcher* GetTComRecPtr(int handle) {
  std::lock_guard<std::recursive_mutex> g(PortListMutex());
  if (handle == cacheHandle && cachePtr != nullptr) return cachePtr;
  TSioBaseDispatcher* d = PortListItem(handle);
  cacheHandle = handle;
  cachePtr = d;
  return d;
}

// ---------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------

TSioBaseDispatcher::TSioBaseDispatcher(void* owner) : owner_(owner) {
  // Registers the dispatcher in the first free slot, or appends it. For a list [A, null, B] the
  // new dispatcher gets handle 1; for [A, B] it gets handle 2.
  std::lock_guard<std::recursive_mutex> g(PortListMutex());
  auto& l = PortList();
  auto it = std::find(l.begin(), l.end(), nullptr);
  if (it != l.end()) {
    *it = this;
    handle_ = static_cast<int>(it - l.begin());
  } else {
    l.push_back(this);
    handle_ = static_cast<int>(l.size() - 1);
  }
  // A cache entry for this handle would belong to an earlier occupant of the slot, so it is
  // dropped.
  if (cacheHandle == handle_) {
    cacheHandle = -1;
    cachePtr = nullptr;
  }
  triggerCounter_ = 1;
}

// The buffers are released under their own locks, so a reader or writer still inside a locked
// section finishes before the memory goes. The handle is given back only after that.
TSioBaseDispatcher::~TSioBaseDispatcher() {
  // The device layer has stopped the threads and closed the device in its destructor.
  DetachEngineRuns();
  {
    std::lock_guard<TSioLock> g(dispatchLock_);
    dispBuff_.reset();
  }
  {
    std::lock_guard<TSioLock> g(outputLock_);
    outBuff_.reset();
  }
  {
    std::lock_guard<std::recursive_mutex> g(PortListMutex());
    auto& l = PortList();
    // The slot is cleared only while it still points to this dispatcher, so a handle already
    // reused by another dispatcher is left alone.
    if (handle_ >= 0 && handle_ < static_cast<int>(l.size()) &&
        l[static_cast<std::size_t>(handle_)] == this) {
      l[static_cast<std::size_t>(handle_)] = nullptr;
      while (!l.empty() && l.back() == nullptr) l.pop_back();
    }
    if (cachePtr == this || cacheHandle == handle_) {
      cacheHandle = -1;
      cachePtr = nullptr;
    }
  }
  FreeTriggers();
}

// ---------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------

int TSioBaseDispatcher::InitPort(const char* name, std::uint32_t baud, std::uint32_t parity,
                                 std::uint32_t dataBits, std::uint32_t stopBits, std::uint32_t inSize,
                                 std::uint32_t outSize, bool dtr, bool rts) {
  // Each failing step below calls DonePort and returns its error code, so a failed open leaves no
  // device open and no buffers allocated (unless the close is deferred). The order matters:
  // device, driver queues, rings, line snapshot, modem lines, triggers, line settings, and only
  // then the dispatch thread.
  ringSeen_ = false;
  waitBusy_ = false;
  inNotification_ = false;
  closeDeferred_ = false;
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    handlersToDelete_ = false;
  }
  // A negative result is already an error code and is returned as it is.
  int h = OpenCom(name, static_cast<int>(inSize), static_cast<int>(outSize));
  if (h < 0) {
    DonePort();
    return h;
  }
  // The release store pairs with the acquire loads in DonePort and PutBlock, so a thread that sees
  // the handle also sees the setup done before it.
  deviceHandle_.store(h, std::memory_order_release);
  if (int r = SetCommBuffers(inSize, outSize); r != 0) {
    DonePort();
    return r;
  }
  {
    std::lock_guard<TSioLock> g(dispatchLock_);
    // Allocation uses nothrow and the ring is zero-filled. A failure is not checked here but at
    // the combined check below.
    dispBuff_.reset(new (std::nothrow) std::uint8_t[DispatchBufferSize]());
    dispHead_ = dispTail_ = 0;
    scanPos_ = 0;
    notifyPos_ = ~0ull;
    inRelative_ = false;
    largestGetCount_ = flushedInRound_ = 0;
  }
  {
    std::lock_guard<TSioLock> g(outputLock_);
    outSize_ = outSize;
    // An output size of zero means no output ring. The check below does not count that as a
    // failure.
    outBuff_.reset(outSize ? new (std::nothrow) std::uint8_t[outSize] : nullptr);
    outHead_ = outTail_ = 0;
    outFull_ = false;
  }
  {
    // dispatchLock_ is taken before outputLock_, the same order DonePortPrim uses.
    std::lock_guard<TSioLock> g(dispatchLock_);
    std::lock_guard<TSioLock> g2(outputLock_);
    if (!dispBuff_ || (outSize != 0 && !outBuff_)) {
      DonePort();
      return ecOutOfMemory;
    }
  }
  inQueueSize_ = inSize;
  lastError_ = 0;
  outputSent_ = false;
  rs485_ = false;
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    baseAddress_ = 0;
    // lineState_ keeps the last known driver state. SetLine, TxSentDelayMs and the flow-control
    // calls fall back to it whenever GetComState fails.
    GetComState(lineState_);
  }
  SetDtr(dtr);
  SetRts(rts);
  RemoveAllTriggers();
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    statusHit_ = false;
    for (auto& t : statusTriggers_) t.Hit = false;
    modemStatus_ = 0;
  }
  // A keep mask of 0xF0 keeps the line levels in the high nibble and clears the change bits in the
  // low nibble, so the first status read starts with no changes.
  GetModemStatusPrim(0xF0);
  // SetLine may call WaitTxSent, which computes its delay from lastBaud_, so a rate is set before
  // SetLine. SetLine then replaces it with the driver's actual rate.
  lastBaud_ = 115200;
  if (int r = SetLine(baud, parity, dataBits, stopBits); r != 0) {
    DonePort();
    return r;
  }
  RefreshStatus();
  // The zero point for GetDispatchTime.
  startTime_ = SioTimeGetTime();
  tracing_ = false;
  dispatchLogging_ = false;
  if (int r = StartDispatcher(); r != 0) {
    DonePort();
    return r;
  }
  return 0;
}

// A socket gets no line settings, modem lines or triggers. It only gets the device, the rings and
// the dispatch thread.
int TSioBaseDispatcher::InitSocket(std::uint32_t inSize, std::uint32_t outSize) {
  ringSeen_ = false;
  waitBusy_ = false;
  inNotification_ = false;
  closeDeferred_ = false;
  int h = OpenCom(nullptr, static_cast<int>(inSize), static_cast<int>(outSize));
  if (h < 0) {
    DonePort();
    return h;
  }
  deviceHandle_.store(h, std::memory_order_release);
  // SetupCom reports failure as false, and here that becomes ecCommNotOpen rather than the
  // ecMemory used by SetCommBuffers.
  if (!SetupCom(0, 0)) {
    DonePort();
    return ecCommNotOpen;
  }
  {
    std::lock_guard<TSioLock> g(dispatchLock_);
    dispBuff_.reset(new (std::nothrow) std::uint8_t[DispatchBufferSize]());
    dispHead_ = dispTail_ = scanPos_ = 0;
    notifyPos_ = ~0ull;
    if (!dispBuff_) {
      DonePort();
      return ecOutOfMemory;
    }
  }
  // A socket takes what it can at a time; the rest waits in the output ring like the bytes
  // for a serial line (without a ring every PutBlock would fail).
  {
    std::lock_guard<TSioLock> g(outputLock_);
    outSize_ = outSize;
    outBuff_.reset(outSize ? new (std::nothrow) std::uint8_t[outSize] : nullptr);
    outHead_ = outTail_ = 0;
    outFull_ = false;
    if (outSize != 0 && !outBuff_) {
      DonePort();
      return ecOutOfMemory;
    }
  }
  inQueueSize_ = inSize;
  lastError_ = 0;
  outputSent_ = false;
  startTime_ = SioTimeGetTime();
  if (int r = StartDispatcher(); r != 0) {
    DonePort();
    return r;
  }
  return 0;
}

// inQueueSize_ changes only when the driver accepts the sizes. HWFlowOptions and SWFlowEnable
// check their thresholds against it.
int TSioBaseDispatcher::SetCommBuffers(std::uint32_t inSize, std::uint32_t outSize) {
  if (!SetupCom(static_cast<int>(inSize), static_cast<int>(outSize))) return ecMemory;
  inQueueSize_ = inSize;
  return 0;
}

// Both queues are flushed before the close, so nothing left over is sent or read once the device
// is shut.
void TSioBaseDispatcher::DonePort() {
  if (deviceHandle_.load(std::memory_order_acquire) >= 0) {
    FlushOutBuffer();
    FlushInBuffer();
    CloseCom();
  }
  // A call of an engine run here (on the window thread, say, while a handler of its notice
  // closes the port) still uses the dispatcher after the close: the close waits for it too.
  if (EventBusy() || LateHandlerRunning() || EngineCallUnderway()) {
    // This only records that the close is deferred. The dispatcher and its buffers stay in place
    // for the handler or engine call still running.
    closeDeferred_.store(true, std::memory_order_release);
  } else {
    DonePortPrim();
  }
}

// The dispatch thread is stopped first, so ExtractData cannot write into a ring that is being
// freed.
void TSioBaseDispatcher::DonePortPrim() {
  if (started_.load(std::memory_order_acquire)) StopDispatcher();
  // A handler left running, or an engine's call, may still read and write: the buffers then
  // go with the dispatcher.
  if (EngineCallUnderway()) return;
  std::lock_guard<TSioLock> g(dispatchLock_);
  // Late calls that have returned are dropped first. If any remain, both rings are kept, because
  // those handlers may still read the input.
  DropReturnedLocked();
  if (!lateCalls_.empty()) return;
  {
    std::lock_guard<TSioLock> g2(outputLock_);
    outBuff_.reset();
    outHead_ = outTail_ = 0;
    outFull_ = false;
  }
  dispBuff_.reset();
  dispHead_ = dispTail_ = scanPos_ = 0;
}

// True while a dispatch thread, a late handler or an engine call remains. In that state the
// dispatcher's buffers may still be used.
bool TSioBaseDispatcher::StillInUse() {
  return RunningThreads() > 0 || LateHandlerRunning() || EngineCallUnderway();
}

// ---------------------------------------------------------------------------------------
// Line settings
// ---------------------------------------------------------------------------------------

std::uint32_t TSioBaseDispatcher::TranslateBaudRate(std::uint32_t baud) {
  // Maps the driver's rate codes to rates in bits per second. A code inside the range that has no
  // case, such as 0xFF19, is returned unchanged, like any value outside the range.
  if (baud == 0xFEFF) return 115200;
  if (baud >= 0xFF10 && baud <= 0xFF27) {
    switch (baud) {
      case 0xFF10:
        return 110;
      case 0xFF11:
        return 300;
      case 0xFF12:
        return 600;
      case 0xFF13:
        return 1200;
      case 0xFF14:
        return 2400;
      case 0xFF15:
        return 4800;
      case 0xFF16:
        return 9600;
      case 0xFF17:
        return 14400;
      case 0xFF18:
        return 19200;
      case 0xFF1B:
        return 38400;
      case 0xFF1F:
        return 56000;
      case 0xFF23:
        return 128000;
      case 0xFF27:
        return 256000;
      default:
        return baud;
    }
  }
  return baud;
}

// Each argument has a value meaning "keep the current setting": baud 0, parity 5, data bits 9,
// stop bits 3. Stop bits 0 count as one and anything above 2 as two. Five data bits always give
// one and a half stop bits. For example, SetLine(0, 5, 9, 2) keeps rate, parity and size and asks
// for two stop bits.
int TSioBaseDispatcher::SetLine(std::uint32_t baud, std::uint32_t parity, std::uint32_t dataBits,
                                std::uint32_t stopBits) {
  TLineState cur;
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    if (GetComState(cur) != 0) cur = lineState_;
  }
  std::uint32_t newBaud = baud == 0 ? cur.BaudRate : baud;
  std::uint8_t newParity = parity == 5 ? cur.Parity : static_cast<std::uint8_t>(parity);
  std::uint8_t newSize = dataBits == 9 ? cur.ByteSize : static_cast<std::uint8_t>(dataBits);
  bool fiveGiven = dataBits == 5;
  std::uint8_t code;
  // A stop-bits value of 3 gives one and a half stop bits only when five data bits are passed;
  // otherwise the current stop bits stay.
  if (stopBits == 3) {
    code = fiveGiven ? sbOneHalf : cur.StopBits;
  } else {
    std::uint32_t sb = stopBits == 0 ? 1 : (stopBits > 2 ? 2 : stopBits);
    code = sb == 1 ? sbOne : sbTwo;
    if (newSize == 5) code = sbOneHalf;
  }
  // When nothing would change, the driver is not called and no wait for the output to drain is
  // made.
  if (newBaud == cur.BaudRate && newParity == cur.Parity && newSize == cur.ByteSize && code == cur.StopBits) {
    // The driver already runs at this rate: later waits for the output count with it.
    lastBaud_ = cur.BaudRate;
    return 0;
  }
  // The queued output is drained before the line is reprogrammed, so bytes already queued still go
  // out with the old settings.
  WaitTxSent();
  std::lock_guard<TSioLock> g(triggerLock_);
  TLineState st;
  if (GetComState(st) != 0) st = lineState_;
  st.BaudRate = newBaud;
  st.Parity = newParity;
  st.ByteSize = newSize;
  st.StopBits = code;
  // The driver's parity flag follows the parity value: any non-zero parity switches it on.
  if (newParity != 0)
    st.Flags |= lfParity;
  else
    st.Flags &= ~lfParity;
  return SetCommStateFix(st);
}

// Any stop setting other than sbOne is reported as 2, including one and a half. Rate codes are
// turned into rates through TranslateBaudRate.
int TSioBaseDispatcher::GetLine(std::uint32_t& baud, std::uint32_t& parity, std::uint32_t& dataBits,
                                std::uint32_t& stopBits) {
  std::lock_guard<TSioLock> g(triggerLock_);
  TLineState st;
  int r = GetComState(st);
  if (r != 0) return r;
  baud = TranslateBaudRate(st.BaudRate);
  parity = st.Parity;
  dataBits = st.ByteSize;
  stopBits = st.StopBits != sbOne ? 2 : 1;
  return 0;
}

// Callers such as SetLine and HWFlowOptions already hold triggerLock_, and it is taken again here
// and in SetDtr and SetRts, so TSioLock must allow the same thread to lock it again. A DTR or RTS
// line not under handshake gets its manual level forced into the flags. lineState_ changes only on
// success, but lastBaud_ changes in any case.
int TSioBaseDispatcher::SetCommStateFix(TLineState& state) {
  std::lock_guard<TSioLock> g(triggerLock_);
  if (!dtrAuto_) state.Flags = (state.Flags & ~lfDtrControlMask) | (dtrState_ ? lfDtrEnable : lfDtrDisable);
  if (!rtsAuto_) state.Flags = (state.Flags & ~lfRtsControlMask) | (rtsState_ ? lfRtsEnable : lfRtsDisable);
  int r = SetComState(state);
  if (r == 0) lineState_ = state;
  lastBaud_ = state.BaudRate;
  SetDtr(dtrState_);
  // In RS485 mode the driver toggles RTS itself, so the manual level is not written back.
  if (!rs485_) SetRts(rtsState_);
  return r;
}

// RTS is set only when setting DTR returned 0. When DTR is under handshake, SetDtr returns 1, so
// RTS is left as it was.
int TSioBaseDispatcher::SetModem(bool dtr, bool rts) {
  int r = SetDtr(dtr);
  if (r == 0) SetRts(rts);
  return r;
}

// Returns 1 without touching the line while DTR is under handshake. Otherwise the wanted level is
// stored even when the driver call failed, so SetCommStateFix asserts it again later.
int TSioBaseDispatcher::SetDtr(bool on) {
  std::lock_guard<TSioLock> g(triggerLock_);
  if (dtrAuto_) return 1;
  int r = EscapeComFunction(on ? efSetDTR : efClrDTR);
  dtrState_ = on;
  return r < 0 ? ecBadArgument : 0;
}

int TSioBaseDispatcher::SetRts(bool on) {
  std::lock_guard<TSioLock> g(triggerLock_);
  if (rtsAuto_) return 1;
  int r = EscapeComFunction(on ? efSetRTS : efClrRTS);
  rtsState_ = on;
  return r < 0 ? ecBadArgument : 0;
}

// The break is held for ticks through DelayTicks, with yield passed on to it. Errors from the
// driver calls are not reported.
int TSioBaseDispatcher::SendBreak(std::uint32_t ticks, bool yield) {
  EscapeComFunction(efSetBreak);
  DelayTicks(static_cast<std::int32_t>(ticks), yield);
  EscapeComFunction(efClrBreak);
  return 0;
}

int TSioBaseDispatcher::SetBreak(bool on) {
  EscapeComFunction(on ? efSetBreak : efClrBreak);
  return 0;
}

// Polls every 2 ms, at most 5000 times (about ten seconds), until the output ring is empty. It
// then waits a few more character times for the last bytes to leave the driver.
void TSioBaseDispatcher::WaitTxSent() {
  for (int i = 0; i < 5000 && OutBuffUsed() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(TxSentDelayMs()));
}

// 10000000 / baud is one bit time in 100 ns units. Multiplied by the bits of a character and by
// 18, then divided by 10000 and rounded up, it gives 18 character times in milliseconds. At 9600
// baud 8N1 that is 1041 * 10 * 18 = 187380, which gives 19 ms. At 256000 baud it is 7020, which is
// doubled to 14040 and gives 3 ms.
std::uint32_t TSioBaseDispatcher::TxSentDelayMs() {
  TLineState st;
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    if (GetComState(st) != 0) st = lineState_;
  }
  std::uint32_t baud = TranslateBaudRate(lastBaud_.load());
  if (baud == 0) return 0;
  std::uint32_t bits = st.ByteSize + (st.Parity != 0 ? 1 : 0) + (st.StopBits != sbOne ? 2 : 1) + 1;
  std::uint64_t wait = static_cast<std::uint64_t>(10000000u / baud) * bits * 18;
  if (wait < 10000) wait *= 2;
  return static_cast<std::uint32_t>((wait + 9999) / 10000);
}

// ---------------------------------------------------------------------------------------
// Modem lines and errors
// ---------------------------------------------------------------------------------------

std::uint8_t TSioBaseDispatcher::GetModemStatusPrim(std::uint8_t keepMask) {
  std::lock_guard<TSioLock> g(triggerLock_);
  std::uint8_t levels = ReadModemLevels() & 0xF0;
  modemStatus_ = static_cast<std::uint8_t>((modemStatus_ & 0x0F) | levels);
  if (ringSeen_.exchange(false)) modemStatus_ |= msTrailingRI;
  std::uint8_t result = modemStatus_;
  modemStatus_ &= keepMask;
  return result;
}

// The levels that changed since the last read are moved down into the low nibble and ORed into the
// collected change bits. Only this call's changes are returned. If the levels go from 0x30 to
// 0x10, the changed bits are 0x20 and the delta is 0x02.
std::uint8_t TSioBaseDispatcher::MapEventsToMS() {
  std::lock_guard<TSioLock> g(triggerLock_);
  std::uint8_t levels = ReadModemLevels() & 0xF0;
  std::uint8_t changed = static_cast<std::uint8_t>((levels ^ modemStatus_) & 0xF0);
  std::uint8_t delta = static_cast<std::uint8_t>(changed >> 4);  // CTS->0x01, DSR->0x02, RI->0x04, DCD->0x08
  modemStatus_ = static_cast<std::uint8_t>(levels | (modemStatus_ & 0x0F) | delta);
  return delta;
}

// Only the lowest five error bits are kept. They are ORed into lastError_ and stay there until
// GetLineError or CheckLineBreak clears them.
std::uint32_t TSioBaseDispatcher::RefreshStatus() {
  TComStat st;
  std::uint32_t err = GetComError(st) & 0x1F;
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    comStat_ = st;
  }
  if (err) lastError_.fetch_or(err);
  return err;
}

// Reports one error in fixed priority: receive overflow 1, overrun 2, parity 3, framing 4, break
// 9. When one is found, every bit of mask 0x0F is cleared, so other errors among those bits are
// not reported afterwards.
int TSioBaseDispatcher::GetLineError() {
  std::uint32_t le = lastError_.load();
  int r = 0;
  if (le & leRxOverflow)
    r = 1;
  else if (le & leOverrun)
    r = 2;
  else if (le & leParity)
    r = 3;
  else if (le & leFraming)
    r = 4;
  else if (le & leBreak)
    r = 9;
  if (r != 0) lastError_.fetch_and(~0x0Fu);
  return r;
}

// Tests and clears the break bit in one atomic step, so a break is reported to only one caller.
bool TSioBaseDispatcher::CheckLineBreak() { return (lastError_.fetch_and(~leBreak) & leBreak) != 0; }

// ---------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------

void TSioBaseDispatcher::TraceBytes(char kind, const std::uint8_t* p, std::uint32_t n) {
  // Each byte becomes its own trace entry, made under triggerLock_ so the recorder cannot be
  // swapped during the loop.
  std::lock_guard<TSioLock> g(triggerLock_);
  if (recorder_ == nullptr || !tracing_.load()) return;
  for (std::uint32_t i = 0; i < n; ++i) recorder_->TraceEntry(kind, p[i]);
}

namespace {
// The innermost handler scope of the calling thread (none: null).
thread_local const TSioHandlerScope* tlScope = nullptr;
}  // namespace

// The scopes form a stack for each thread: each new scope becomes the innermost, and its
// destructor restores the outer one. They must therefore end in the reverse order of their
// creation.
TSioHandlerScope::TSioHandlerScope(const TSioBaseDispatcher* d, TSioHandlerCall* call)
    : dispatcher_(d), call_(call), outer_(tlScope) {
  tlScope = this;
}
TSioHandlerScope::~TSioHandlerScope() { tlScope = outer_; }

// A handler scope on this thread wins, the innermost first. Failing that, the message sends being
// handled are searched from depth 0 outward for the tag of the window call or of a late call. The
// first match is returned, and a null tag ends the search.
TSioHandlerCall* TSioBaseDispatcher::CurrentCallLocked() const {
  for (const TSioHandlerScope* s = tlScope; s != nullptr; s = s->outer_)
    if (s->dispatcher_ == this) return s->call_;
  if (windowCall_ == nullptr && lateCalls_.empty()) return nullptr;
  // A window procedure: the tag of the send it runs for (sends nest when a procedure pumps).
  for (std::size_t depth = 0;; ++depth) {
    const void* tag = SendMessageTag(depth);
    if (tag == nullptr) return nullptr;
    if (tag == windowCall_) return windowCall_;
    for (auto& c : lateCalls_)
      if (tag == c.get()) return c.get();
  }
}

// True when the calling code runs inside one of this dispatcher's notification handlers.
bool TSioBaseDispatcher::NoticeHere() {
  std::lock_guard<TSioLock> g(dispatchLock_);
  return CurrentCallLocked() != nullptr;
}

// Runs once per round, at the first relative read by a handler. That read and every call of the
// round that has not ended restart at the current tail.
void TSioBaseDispatcher::TakeRoundLocked(TSioHandlerCall* call) {
  if (roundTaken_ || call == nullptr || call->Ended) return;
  roundTaken_ = true;
  // Nothing has been read in the notification yet: every call of it still running starts at
  // the tail as it stands, past what was read outside the handlers meanwhile.
  call->Begin = dispTail_;
  if (windowCall_ != nullptr) windowCall_->Begin = dispTail_;
  for (auto& c : lateCalls_)
    if (!c->Ended) c->Begin = dispTail_;
}

// A relative handler reads the window [Begin + Taken, End), which is empty when nothing is left.
// Any other reader reads from the tail, but gets nothing once a handler has taken the round.
TSioHandlerCall* TSioBaseDispatcher::ReadWindowLocked(std::uint64_t& start, std::uint32_t& available) {
  TSioHandlerCall* call = CurrentCallLocked();
  if (call != nullptr && call->Relative) {
    TakeRoundLocked(call);
    start = call->Begin + call->Taken;
    available = call->End > start ? static_cast<std::uint32_t>(call->End - start) : 0;
    return call;
  }
  start = dispTail_;
  // Once a handler has looked at them, the bytes belong to the running notification until it
  // ends and the tail has moved; a wait or another thread reads them after that, never beside
  // a handler. Before, they are still the reader's: a window thread that saw a byte ready
  // takes it, however soon the notification for it began on the dispatch thread.
  available = inRelative_ && roundTaken_ ? 0 : PresentLocked();
  return nullptr;
}

// A call that has ended can no longer read past what it already took, so its bytes are freed for
// ExtractData.
void TSioBaseDispatcher::CutLateCallsLocked() {
  for (auto& c : lateCalls_)
    if (c->Ended) c->End = std::min(c->End, c->Begin + c->Taken);
}

bool TSioBaseDispatcher::CharReady() {
  std::lock_guard<TSioLock> g(dispatchLock_);
  if (!dispBuff_) return false;
  std::uint64_t start;
  std::uint32_t available;
  ReadWindowLocked(start, available);
  return available > 0;
}

// Looks at the raw ring from the tail, ignoring handler windows. n counts from 1, so n = 1 is the
// next byte.
int TSioBaseDispatcher::PeekCharPrim(std::uint8_t& c, std::uint32_t n) {
  std::lock_guard<TSioLock> g(dispatchLock_);
  if (!dispBuff_) return ecCommNotOpen;
  if (n == 0 || PresentLocked() < n) return ecBufferIsEmpty;
  c = dispBuff_[(dispTail_ + n - 1) & kMask];
  return 0;
}

// Like PeekCharPrim but within the caller's read window. A window of 3 bytes refuses n = 4 with
// ecBufferIsEmpty.
int TSioBaseDispatcher::PeekChar(std::uint8_t& c, std::uint32_t n) {
  std::lock_guard<TSioLock> g(dispatchLock_);
  if (!dispBuff_) return ecCommNotOpen;
  std::uint64_t start;
  std::uint32_t available;
  ReadWindowLocked(start, available);
  if (n == 0 || available < n) return ecBufferIsEmpty;
  c = dispBuff_[(start + n - 1) & kMask];
  return 0;
}

// A taking read of one byte. The byte count that PeekBlockPrim returns becomes 0 for success.
int TSioBaseDispatcher::GetChar(std::uint8_t& c) {
  int r = PeekBlockPrim(&c, 0, 1, true);
  return r < 0 ? r : 0;
}

// Succeeds only if every byte of offset..offset+count is present; there are no partial reads. The
// sum is formed in 64 bits, so a huge offset cannot wrap it. A range that crosses the ring's end
// is copied in two parts: with idx three bytes before the end and count 5, three bytes come from
// the end and two from the start. Taking inside a handler only advances Taken.
int TSioBaseDispatcher::PeekBlockPrim(void* buffer, std::uint32_t offset, std::uint32_t count, bool take) {
  bool roomMade = false;
  {
    std::lock_guard<TSioLock> g(dispatchLock_);
    if (!dispBuff_) return ecCommNotOpen;
    std::uint64_t start;
    std::uint32_t available;
    TSioHandlerCall* call = ReadWindowLocked(start, available);
    if (static_cast<std::uint64_t>(available) < static_cast<std::uint64_t>(offset) + count)
      return ecBufferIsEmpty;
    std::uint32_t idx = static_cast<std::uint32_t>((start + offset) & kMask);
    std::uint32_t first = std::min<std::uint32_t>(count, DispatchBufferSize - idx);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::memcpy(out, dispBuff_.get() + idx, first);
    if (first < count) std::memcpy(out + first, dispBuff_.get(), count - first);
    if (take) {
      if (call != nullptr) {
        call->Taken += count;
      } else {
        // The ring was full before this take, so the dispatch thread is told about the new room,
        // after the lock is released.
        roomMade = PresentLocked() == DispatchBufferSize;
        dispTail_ += count;
      }
    }
  }
  // Tracing happens outside dispatchLock_, so the recorder is called without the ring locked.
  if (take && tracing_.load(std::memory_order_relaxed))
    TraceBytes('R', static_cast<const std::uint8_t*>(buffer), count);
  if (roomMade) DispatchRoomMade();
  return static_cast<int>(count);
}

int TSioBaseDispatcher::PeekBlock(void* buffer, std::uint32_t count) {
  return PeekBlockPrim(buffer, 0, count, false);
}

int TSioBaseDispatcher::GetBlock(void* buffer, std::uint32_t count) {
  return PeekBlockPrim(buffer, 0, count, true);
}

// Counts only the bytes the caller could read now, so it is 0 for a reader outside the handlers
// once a handler has taken the round.
std::uint32_t TSioBaseDispatcher::InBuffUsed() {
  std::lock_guard<TSioLock> g(dispatchLock_);
  if (!dispBuff_) return 0;
  std::uint64_t start;
  std::uint32_t available;
  ReadWindowLocked(start, available);
  return available;
}

// Free room is the size minus the bytes present. A handler also counts what it has already taken
// (start minus tail, at most what is present), even though the tail has not moved yet.
std::uint32_t TSioBaseDispatcher::InBuffFree() {
  std::lock_guard<TSioLock> g(dispatchLock_);
  if (!dispBuff_) return DispatchBufferSize;
  std::uint32_t present = PresentLocked();
  std::uint64_t start;
  std::uint32_t available;
  // A handler counts what it took as free already.
  const bool own = ReadWindowLocked(start, available) != nullptr && start > dispTail_;
  return DispatchBufferSize - present + (own ? std::min<std::uint32_t>(static_cast<std::uint32_t>(start - dispTail_), present) : 0);
}

// The driver's input queue is flushed first. The flushes_ count goes up even when no ring exists.
int TSioBaseDispatcher::FlushInBuffer() {
  bool roomMade = false;
  {
    std::lock_guard<TSioLock> g(dispatchLock_);
    if (deviceHandle_.load() >= 0) FlushCom(1);
    ++flushes_;
    if (!dispBuff_) return 0;
    roomMade = PresentLocked() == DispatchBufferSize;
    TSioHandlerCall* call = CurrentCallLocked();
    if (call != nullptr && call->Relative) TakeRoundLocked(call);
    // With no handler round taken, the tail jumps to the head and everything present is discarded
    // at once.
    if (!inRelative_ || !roundTaken_) {
      dispTail_ = dispHead_;
    } else {
      // Everything present goes when the notification ends. A handler that flushes sees
      // the buffer empty at once; a flush from elsewhere leaves the running handler the
      // bytes it was told about, so that its reads do not fail half-way.
      largestGetCount_ = PresentLocked();
      // A handler's own flush also hides the discarded bytes from the later handlers.
      if (call != nullptr && call->Relative && !call->Ended) call->Taken = flushedInRound_ = largestGetCount_;
    }
    CutLateCallsLocked();
    // Nothing that was discarded is ever looked at again.
    scanPos_ = dispHead_;
    notifyPos_ = dispHead_;
    ResetDataTriggers();
  }
  if (roomMade) DispatchRoomMade();
  return 0;
}

// ---------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------

int TSioBaseDispatcher::PutBlock(const void* data, std::uint32_t count) {
  // A count of zero succeeds without any check. The write is all or nothing: if the ring's free
  // room is smaller than count, nothing is written.
  if (count == 0) return 0;
  bool failed = false;
  {
    std::lock_guard<TSioLock> g(outputLock_);
    // Closed (the ring stays while a handler left running may still use the dispatcher).
    if (!outBuff_ || deviceHandle_.load(std::memory_order_acquire) < 0) return ecCommNotOpen;
    std::uint32_t freeBytes = outSize_ - OutRingUsedLocked();
    if (freeBytes < count) return ecOutputBufferTooSmall;
    failed = WriteCom(static_cast<const std::uint8_t*>(data), static_cast<int>(count)) <= 0;
  }
  // RefreshStatus records the driver's error bits, so GetLineError can report why the write
  // failed.
  if (failed) {
    RefreshStatus();
    return ecPutBlockFail;
  }
  if (dispatchLogging_.load(std::memory_order_relaxed))
    AddDispatchEntry(dtDispatch, dstWriteCom, count, data, count);
  if (tracing_.load(std::memory_order_relaxed))
    TraceBytes('T', static_cast<const std::uint8_t*>(data), count);
  return 0;
}

// Reports 0 when there is no output ring.
std::uint32_t TSioBaseDispatcher::OutBuffUsed() {
  std::lock_guard<TSioLock> g(outputLock_);
  if (!outBuff_) return 0;
  return OutRingUsedLocked();
}

// Reports the whole configured size when there is no output ring.
std::uint32_t TSioBaseDispatcher::OutBuffFree() {
  std::lock_guard<TSioLock> g(outputLock_);
  if (!outBuff_) return outSize_;
  return outSize_ - OutRingUsedLocked();
}

// inQueueSize_ is read without a lock; only the output size is read under outputLock_.
void TSioBaseDispatcher::BufferSizes(std::uint32_t& inSize, std::uint32_t& outSize) {
  inSize = inQueueSize_;
  std::lock_guard<TSioLock> g(outputLock_);
  outSize = outSize_;
}

// ---------------------------------------------------------------------------------------
// Flow control
// ---------------------------------------------------------------------------------------

int TSioBaseDispatcher::HWFlowOptions(std::uint32_t bufferFull, std::uint32_t bufferResume,
                                      std::uint32_t options) {
  // bufferFull must not be below bufferResume and must not exceed the input queue. The driver's
  // stop limit counts free room, so with a queue of 4096 and bufferFull 3000 it is 1096. The
  // resume limit is bufferResume as given.
  if (bufferFull < bufferResume || bufferFull > inQueueSize_) return ecBadArgument;
  std::lock_guard<TSioLock> g(triggerLock_);
  TLineState st;
  if (GetComState(st) != 0) st = lineState_;
  // All handshake bits are cleared first, so options not passed this time are switched off. Lines
  // not under handshake keep their manual level.
  st.Flags &= ~(lfDtrControlMask | lfRtsControlMask | lfOutxCtsFlow | lfOutxDsrFlow);
  dtrAuto_ = false;
  rtsAuto_ = false;
  if (options & hfUseDTR) {
    st.Flags |= lfDtrHandshake;
    dtrAuto_ = true;
  } else if (dtrState_) {
    st.Flags |= lfDtrEnable;
  }
  if (options & hfUseRTS) {
    st.Flags |= lfRtsHandshake;
    rtsAuto_ = true;
  } else if (rtsState_) {
    st.Flags |= lfRtsEnable;
  }
  // RS485 replaces RTS control with the driver's toggle and marks RTS automatic, so later SetRts
  // calls are refused.
  if (rs485_) {
    st.Flags = (st.Flags & ~lfRtsControlMask) | lfRtsToggle;
    rtsAuto_ = true;
  }
  st.XoffLim = static_cast<std::uint16_t>(inQueueSize_ - bufferFull);
  st.XonLim = static_cast<std::uint16_t>(bufferResume);
  if (options & hfRequireDSR) st.Flags |= lfOutxDsrFlow;
  if (options & hfRequireCTS) st.Flags |= lfOutxCtsFlow;
  return SetCommStateFix(st);
}

// 1: no hardware flow control. 2: flow control on and not holding. 4: held by CTS. 3: held by DSR.
// The holds are only checked when DTR or RTS handshake is set.
int TSioBaseDispatcher::HWFlowState() {
  TLineState st;
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    if (GetComState(st) != 0) st = lineState_;
  }
  std::uint32_t dtrc = st.Flags & lfDtrControlMask, rtsc = st.Flags & lfRtsControlMask;
  bool cts = st.Flags & lfOutxCtsFlow, dsr = st.Flags & lfOutxDsrFlow;
  if (dtrc != lfDtrHandshake && rtsc != lfRtsHandshake && !cts && !dsr) return 1;
  int r = 2;
  if (dtrc == lfDtrHandshake || rtsc == lfRtsHandshake) {
    RefreshStatus();
    std::uint32_t flags;
    {
      std::lock_guard<TSioLock> g(triggerLock_);
      flags = comStat_.Flags;
    }
    if (cts && (flags & csCtsHold))
      r = 4;
    else if (dsr && (flags & csDsrHold))
      r = 3;
  }
  return r;
}

int TSioBaseDispatcher::SWFlowEnable(std::uint32_t bufferFull, std::uint32_t bufferResume,
                                     std::uint32_t options) {
  // Receive flow also sets the queue limits, the same way as HWFlowOptions. Both directions use
  // fixed flow characters, which SWFlowChars can replace afterwards. Options not passed are not
  // switched off here; SWFlowDisable does that.
  if (bufferFull < bufferResume || bufferFull > inQueueSize_) return ecBadArgument;
  std::lock_guard<TSioLock> g(triggerLock_);
  TLineState st;
  if (GetComState(st) != 0) st = lineState_;
  if (options & sfReceiveFlow) {
    st.Flags |= lfInX;
    st.XoffLim = static_cast<std::uint16_t>(inQueueSize_ - bufferFull);
    st.XonLim = static_cast<std::uint16_t>(bufferResume);
    st.XonChar = 17;
    st.XoffChar = 19;
  }
  if (options & sfTransmitFlow) {
    st.Flags |= lfOutX;
    st.XonChar = 17;
    st.XoffChar = 19;
  }
  return SetCommStateFix(st);
}

int TSioBaseDispatcher::SWFlowDisable() {
  std::lock_guard<TSioLock> g(triggerLock_);
  TLineState st;
  if (GetComState(st) != 0) st = lineState_;
  st.Flags &= ~(lfInX | lfOutX);
  return SetCommStateFix(st);
}

// 1: software flow off. 8: held and XOFF sent. 7: only sent. 6: only held. 2: on with neither.
int TSioBaseDispatcher::SWFlowState() {
  TLineState st;
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    if (GetComState(st) != 0) st = lineState_;
  }
  if (!(st.Flags & (lfInX | lfOutX))) return 1;
  RefreshStatus();
  std::uint32_t flags;
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    flags = comStat_.Flags;
  }
  bool hold = flags & csXoffHold, sent = flags & csXoffSent;
  if (hold && sent) return 8;
  if (sent) return 7;
  if (hold) return 6;
  return 2;
}

int TSioBaseDispatcher::SWFlowChars(std::uint8_t xon, std::uint8_t xoff) {
  std::lock_guard<TSioLock> g(triggerLock_);
  TLineState st;
  if (GetComState(st) != 0) st = lineState_;
  st.XonChar = xon;
  st.XoffChar = xoff;
  return SetCommStateFix(st);
}

// The two unnamed outputs are left untouched. The result is the one from GetComState.
int TSioBaseDispatcher::GetFlowOptions(std::uint32_t& hwOptions, std::uint32_t& swOptions, std::uint32_t&,
                                       std::uint32_t&, std::uint8_t& xon, std::uint8_t& xoff) {
  hwOptions = 0;
  swOptions = 0;
  std::lock_guard<TSioLock> g(triggerLock_);
  TLineState st;
  int r = GetComState(st);
  if ((st.Flags & lfDtrControlMask) == lfDtrHandshake) hwOptions |= hfUseDTR;
  if ((st.Flags & lfRtsControlMask) == lfRtsHandshake) hwOptions |= hfUseRTS;
  if (st.Flags & lfOutxDsrFlow) hwOptions |= hfRequireDSR;
  if (st.Flags & lfOutxCtsFlow) hwOptions |= hfRequireCTS;
  if (st.Flags & lfInX) swOptions |= sfReceiveFlow;
  if (st.Flags & lfOutX) swOptions |= sfTransmitFlow;
  xon = st.XonChar;
  xoff = st.XoffChar;
  return r;
}

// ---------------------------------------------------------------------------------------
// Other
// ---------------------------------------------------------------------------------------

void TSioBaseDispatcher::SetRS485Mode(bool on) {
  // Only the flag is stored and the boost applied again. The RTS toggle takes effect at the next
  // HWFlowOptions call.
  std::lock_guard<TSioLock> g(triggerLock_);
  rs485_ = on;
  // Thread priorities follow through SetThreadBoost; the direction switch itself is the
  // driver's RTS toggle (HWFlowOptions), so no base address is needed here.
  SetThreadBoost(threadBoost_.load());
}

void TSioBaseDispatcher::SetBaseAddress(std::uint16_t address) {
  std::lock_guard<TSioLock> g(triggerLock_);
  baseAddress_ = address;
}

std::uint16_t TSioBaseDispatcher::GetBaseAddress() {
  std::lock_guard<TSioLock> g(triggerLock_);
  return baseAddress_;
}

void TSioBaseDispatcher::SetThreadBoost(std::uint8_t boost) { threadBoost_ = boost; }

// Slots are numbered from 1 to 3 and stored at indexes 0 to 2; any other slot gets ecBadArgument.
int TSioBaseDispatcher::SetDataPointer(void* p, int slot) {
  if (slot < 1 || slot > 3) return ecBadArgument;
  std::lock_guard<TSioLock> g(triggerLock_);
  dataPointers_[slot - 1] = p;
  return 0;
}

int TSioBaseDispatcher::GetDataPointer(void*& p, int slot) {
  if (slot < 1 || slot > 3) return ecBadArgument;
  std::lock_guard<TSioLock> g(triggerLock_);
  p = dataPointers_[slot - 1];
  return 0;
}

void TSioBaseDispatcher::OptionsOn(std::uint32_t bits) {
  std::lock_guard<TSioLock> g(triggerLock_);
  options_ |= bits;
}

void TSioBaseDispatcher::OptionsOff(std::uint32_t bits) {
  std::lock_guard<TSioLock> g(triggerLock_);
  options_ &= ~bits;
}

// True only when every requested bit is on, so an empty mask is always true.
bool TSioBaseDispatcher::OptionsAreOn(std::uint32_t bits) {
  std::lock_guard<TSioLock> g(triggerLock_);
  return (options_ & bits) == bits;
}

// The exchange stores the new busy flag and returns the old one in a single step.
void TSioBaseDispatcher::SetEventBusy(bool& previous, bool value) { previous = waitBusy_.exchange(value); }

// ---------------------------------------------------------------------------------------
// Trace and dispatch log hooks
// ---------------------------------------------------------------------------------------

void TSioBaseDispatcher::SetRecorder(TSioDispatchRecorder* recorder) {
  std::lock_guard<TSioLock> g(triggerLock_);
  recorder_ = recorder;
}

void TSioBaseDispatcher::AddTraceEntry(char kind, std::uint8_t c) {
  std::lock_guard<TSioLock> g(triggerLock_);
  if (recorder_ != nullptr && tracing_.load()) recorder_->TraceEntry(kind, c);
}

void TSioBaseDispatcher::AddDispatchEntry(TDispatchType type, TDispatchSubType subType, std::uint32_t data,
                                          const void* bytes, std::uint32_t count) {
  std::lock_guard<TSioLock> g(triggerLock_);
  if (recorder_ != nullptr && dispatchLogging_.load())
    recorder_->DispatchEntry(type, subType, data, bytes, count);
}

// Unsigned subtraction stays correct across a wrap of the timer.
std::uint32_t TSioBaseDispatcher::GetDispatchTime() const { return SioTimeGetTime() - startTime_; }

// ---------------------------------------------------------------------------------------
// The dispatch thread's reading
// ---------------------------------------------------------------------------------------

void TSioBaseDispatcher::ExtractData() {
  // Run by the dispatch thread. It returns at once when the ring is full, and waits for a reader
  // to make room.
  std::lock_guard<TSioLock> g(dispatchLock_);
  if (!dispBuff_) return;
  std::uint32_t present = PresentLocked();
  if (present == DispatchBufferSize) return;
  // The bytes behind the tail that a handler left running may still read are kept while
  // there is room for new ones beside them.
  std::uint32_t held = 0;
  if (!lateCalls_.empty()) DropReturnedLocked();
  if (!lateCalls_.empty()) {
    std::uint64_t from = dispTail_;
    for (auto& c : lateCalls_)
      if (c->Ended && c->Begin + c->Taken < c->End) from = std::min(from, c->Begin + c->Taken);
    held = static_cast<std::uint32_t>(dispTail_ - from);
    // If keeping the bytes for late handlers would leave no room, those handlers are cut to what
    // they took, and all the room goes to new data.
    if (present + held >= DispatchBufferSize) {
      CutLateCallsLocked();
      held = 0;
    }
  }
  // Everything that fits, both ends of the ring in one read: asking the driver first how much
  // it holds would cost a call of its own for every piece of a stream.
  const std::uint32_t idx = static_cast<std::uint32_t>(dispHead_ & kMask);
  // For a ring of 4096 with 100 bytes present, 20 held and the head at index 4000, room is 3976.
  // The first part has 96 bytes up to the end and the second part 3880 bytes from the start.
  const std::uint32_t room = DispatchBufferSize - present - held;
  const std::uint32_t first = std::min<std::uint32_t>(room, DispatchBufferSize - idx);
  const std::uint32_t second = room - first;
  int got = ReadComPieces(dispBuff_.get() + idx, static_cast<int>(first), dispBuff_.get(),
                          static_cast<int>(second));
  if (got > 0) {
    const std::uint32_t n = static_cast<std::uint32_t>(got);
    if (dispatchLogging_.load(std::memory_order_relaxed)) {
      AddDispatchEntry(dtDispatch, dstReadCom, std::min(n, first), dispBuff_.get() + idx, std::min(n, first));
      if (n > first) AddDispatchEntry(dtDispatch, dstReadCom, n - first, dispBuff_.get(), n - first);
    }
    // The head moves only by what was actually read. A read of zero or an error leaves it as it
    // was.
    dispHead_ += n;
  }
  // After the read, so that a device found gone by it is reported in this round.
  std::uint32_t err = PollComErrors() & 0x1F;
  if (err) lastError_.fetch_or(err);
}

// The second part is read only when the first was filled completely, since a short first read
// means the driver has nothing more. Negative results count as 0.
int TSioBaseDispatcher::ReadComPieces(std::uint8_t* first, int firstCount, std::uint8_t* second,
                                      int secondCount) {
  int got = ReadCom(first, firstCount);
  if (got < firstCount || secondCount <= 0) return std::max(got, 0);
  int more = ReadCom(second, secondCount);
  return got + std::max(more, 0);
}

std::uint32_t TSioBaseDispatcher::PollComErrors() {
  TComStat st;
  return GetComError(st);
}

// The head is the total number of bytes received since the port was opened, because InitPort sets
// it back to 0.
std::uint64_t TSioBaseDispatcher::ReceivedCount() {
  std::lock_guard<TSioLock> g(dispatchLock_);
  return dispHead_;
}

// False when no ring exists, so a closed port never reports itself as full.
bool TSioBaseDispatcher::DispatchBufferFull() {
  std::lock_guard<TSioLock> g(dispatchLock_);
  return dispBuff_ && PresentLocked() == DispatchBufferSize;
}
