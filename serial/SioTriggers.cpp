// Implements serial/SioDispatch.h, part two: the triggers, handlers and notifications of the
// dispatcher.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <type_traits>

#include "platform/Messages.h"
#include "platform/Threads.h"
#include "serial/SioDispatch.h"
#include "serial/SioPort.h"
#include "serial/Sioexcept.h"

namespace {

// Stream positions are turned into buffer slots with i & kMask, which is the same as a modulo only
// when DispatchBufferSize is a power of two. For example, with a size of 4096, position 5000 maps
// to slot 904.
constexpr std::uint32_t kMask = DispatchBufferSize - 1;
// How long SendNotifyPrim's SendMessageTimeout waits for a window handler before leaving its call
// running and going on to the next handler.
constexpr std::uint32_t kWindowTimeoutMs = 3000;

// Upper case in the Windows ANSI code page (Windows-1252).
struct UpperTable {
  // Indexed by a byte, it gives that byte's upper-case form. Bytes with no case map to themselves.
  std::uint8_t t[256];
  // Every entry starts as the identity. Then a-z and the range 0xE0-0xFE (except 0xF7) move down
  // by 32, so 'a' (0x61) becomes 0x41 and 0xE9 becomes 0xC9. Four more pairs outside those ranges
  // are set one by one.
  constexpr UpperTable() : t() {
    for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
    for (int i = 'a'; i <= 'z'; ++i) t[i] = static_cast<std::uint8_t>(i - 32);
    for (int i = 0xE0; i <= 0xFE; ++i)
      if (i != 0xF7) t[i] = static_cast<std::uint8_t>(i - 32);
    t[0x9A] = 0x8A;
    t[0x9C] = 0x8C;
    t[0x9E] = 0x8E;
    t[0xFF] = 0x9F;
  }
};
// The same table folds stored patterns (AddDataTriggerLen) and incoming bytes (MatchData), so both
// sides of a case-blind comparison are in the same case.
constexpr UpperTable kUpper;

// The bytes that can start a data-trigger pattern, to pass over a stream quickly while no
// match is under way.
struct StartBytes {
  // Marks every start byte, however many there are; the scalar scan in Find relies on it alone.
  bool table[256] = {};
  // The first four distinct start bytes, used for the 16-byte vector comparison.
  std::uint8_t list[4] = {};
  int count = 0;  // distinct bytes in list; more than 4: only the table is used
  // A byte already in the table is ignored, so count only counts distinct bytes. count keeps
  // rising past 4, which tells Find to skip the vector path.
  void Add(std::uint8_t c) {
    if (table[c]) return;
    table[c] = true;
    if (count < 4) list[count] = c;
    ++count;
  }
  // The first byte in [p, e) that starts a pattern, or e. With a few start bytes sixteen
  // bytes are compared at a time.
  const std::uint8_t* Find(const std::uint8_t* p, const std::uint8_t* e) const {
    // The vector pass runs only for 1 to 4 start bytes. With none, every table entry is false and
    // the scalar loop walks to e.
    if (count >= 1 && count <= 4) {
      using V = std::uint8_t __attribute__((vector_size(16)));
      // Unused slots repeat list[0]. With two start bytes, s2 and s3 both compare against list[0],
      // which adds duplicate tests but no false hits.
      const std::uint8_t b1 = list[count > 1 ? 1 : 0], b2 = list[count > 2 ? 2 : 0],
                         b3 = list[count > 3 ? 3 : 0];
      V s0, s1, s2, s3;
      for (int i = 0; i < 16; ++i) {
        s0[i] = list[0];
        s1[i] = b1;
        s2[i] = b2;
        s3[i] = b3;
      }
      // Only whole 16-byte blocks are compared. A tail shorter than 16, and the block holding a
      // hit, are finished byte by byte at the scalar loop below.
      while (e - p >= 16) {
        V v;
        // memcpy loads 16 bytes from any address, with no alignment needed for the vector type.
        std::memcpy(&v, p, 16);
        // Each lane of a vector comparison is all ones where the bytes are equal and zero
        // elsewhere, so OR-ing the four results marks bytes equal to any start byte.
        const auto hit = (v == s0) | (v == s1) | (v == s2) | (v == s3);
        std::uint64_t h[2];
        // The 16 lane bytes are copied into two 64-bit words so that one test shows whether any
        // lane is set.
        std::memcpy(h, &hit, 16);
        if ((h[0] | h[1]) != 0) break;  // the byte is found below
        p += 16;
      }
    }
    while (p < e && !table[*p]) ++p;
    return p;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------------------

bool TSioBaseDispatcher::HandleInUse(std::uint32_t base) const {
  // Handles are compared with their low three bits masked off. Status triggers keep their kind in
  // those bits (AddStatusTrigger), so a base counts as used whatever kind sits on it.
  for (auto& t : timerTriggers_)
    if ((t.Handle & ~7u) == base) return true;
  for (auto& t : statusTriggers_)
    if ((t.Handle & ~7u) == base) return true;
  for (auto& t : dataTriggers_)
    if ((t.Handle & ~7u) == base) return true;
  return false;
}

// Caller holds triggerLock_. Handles are multiples of 8, which leaves the low three bits free for
// a status kind. A result of 0 means no base is free, and callers report ecNoMoreTriggers.
std::uint32_t TSioBaseDispatcher::GetTriggerHandle() {
  // Fresh handles are handed out in sequence while the counter is below 4096. For example, counter
  // 3 yields handle 24 and moves on to 4. A base still held by a live trigger is passed over.
  while (triggerCounter_ < 4096) {
    std::uint32_t h = triggerCounter_ * 8;
    ++triggerCounter_;
    if (!HandleInUse(h)) return h;
  }
  // Once the sequence is used up, the lowest free base from 8 to 0xFFF8 is reused.
  for (std::uint32_t h = 8; h <= 0xFFF8; h += 8)
    if (!HandleInUse(h)) return h;
  return 0;
}

// Sets the byte count at which CheckReceiveTriggers sends an avail notification; 0 turns it off.
// The log entry is written after the lock is released.
int TSioBaseDispatcher::ChangeLengthTrigger(std::uint32_t count) {
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    lengthTrigger_ = count;
  }
  if (dispatchLogging_.load(std::memory_order_relaxed))
    AddDispatchEntry(dtTriggerDataChange, dstAvailTrigger, count);
  return 0;
}

// Reads the atomic threshold without taking triggerLock_.
std::uint32_t TSioBaseDispatcher::LengthTrigger() { return lengthTrigger_.load(); }

// Returns the new handle as an int, or ecNoMoreTriggers. The trigger only starts counting once
// SetTimerTrigger activates it.
int TSioBaseDispatcher::AddTimerTrigger() {
  std::uint32_t h;
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    h = GetTriggerHandle();
    if (h == 0) return ecNoMoreTriggers;
    TTimerTrigger t;
    t.Handle = h;
    timerTriggers_.push_back(t);
    AddDispatchEntry(dtTriggerAlloc, dstTimerTrigger, h);
  }
  return static_cast<int>(h);
}

// Handles below 2 never name a timer trigger. With activate, ticks of 0 keeps the previous tick
// count, and NewTimer restarts the countdown from now. Deactivating keeps Ticks for a later
// restart.
int TSioBaseDispatcher::SetTimerTrigger(std::uint32_t handle, std::int32_t ticks, bool activate) {
  std::lock_guard<TSioLock> g(triggerLock_);
  for (auto& t : timerTriggers_) {
    if (t.Handle != handle || handle < 2) continue;
    if (activate) {
      if (ticks != 0) t.Ticks = ticks;
      NewTimer(t.Timer, t.Ticks);
      t.Armed = true;
      AddDispatchEntry(dtTriggerDataChange, dstTimerTrigger, handle, &t.Ticks, 4);
    } else {
      t.Armed = false;
      AddDispatchEntry(dtTriggerDataChange, dstTimerTrigger, handle, "Deactivated", 11);
    }
    return 0;
  }
  return ecBadTriggerHandle;
}

// Moves the expiry by ticks (a negative value brings it closer) without restarting the timer or
// changing Armed.
int TSioBaseDispatcher::ExtendTimer(std::uint32_t handle, std::int32_t ticks) {
  std::lock_guard<TSioLock> g(triggerLock_);
  for (auto& t : timerTriggers_) {
    if (t.Handle != handle || handle < 2) continue;
    t.Timer.ExpireTicks += ticks;
    AddDispatchEntry(dtTriggerDataChange, dstTimerTrigger, handle, &ticks, 4);
    return 0;
  }
  return ecBadTriggerHandle;
}

// ticks is written only when the handle is found; on ecBadTriggerHandle it is left untouched.
int TSioBaseDispatcher::TimerTicksRemaining(std::uint32_t handle, std::int32_t& ticks) {
  std::lock_guard<TSioLock> g(triggerLock_);
  for (auto& t : timerTriggers_) {
    if (t.Handle != handle || handle < 2) continue;
    ticks = RemainingTime(t.Timer);
    return 0;
  }
  return ecBadTriggerHandle;
}

// Takes its length from the view, so the text needs no terminator and may contain zero bytes.
int TSioBaseDispatcher::AddDataTrigger(std::string_view text, bool ignoreCase) {
  return AddDataTriggerLen(text.data(), ignoreCase, static_cast<std::uint32_t>(text.size()));
}

int TSioBaseDispatcher::AddDataTriggerLen(const void* data, bool ignoreCase, std::uint32_t length) {
  // Checked before the lock is taken, so Pattern can never be overrun. A length of 0 is accepted,
  // but CheckReceiveTriggers skips such a trigger.
  if (length > MaxTrigData) return ecTriggerTooLong;
  std::lock_guard<TSioLock> g(triggerLock_);
  std::uint32_t h = GetTriggerHandle();
  if (h == 0) return ecNoMoreTriggers;
  TDataTrigger t;
  t.Handle = h;
  t.Length = length;
  t.IgnoreCase = ignoreCase;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // A case-blind pattern is stored already folded, so MatchData only has to fold each incoming
  // byte.
  for (std::uint32_t i = 0; i < length; ++i) t.Pattern[i] = ignoreCase ? kUpper.t[p[i]] : p[i];
  dataTriggers_.push_back(t);
  AddDispatchEntry(dtTriggerAlloc, dstDataTrigger, h, t.Pattern, length);
  return static_cast<int>(h);
}

int TSioBaseDispatcher::AddStatusTrigger(std::uint32_t kind) {
  // Kinds past stOutSent are rejected.
  if (kind > stOutSent) return ecBadArgument;
  std::lock_guard<TSioLock> g(triggerLock_);
  std::uint32_t h = GetTriggerHandle();
  if (h == 0) return ecNoMoreTriggers;
  TStatusTrigger t;
  // The kind goes into the low three bits of the base, so the value returned (not the base) is
  // what later calls must pass. SetStatusTrigger and FindTriggerFromHandle compare the full
  // handle.
  t.Handle = h | kind;
  t.Kind = kind;
  statusTriggers_.push_back(t);
  std::uint8_t k = static_cast<std::uint8_t>(kind);
  AddDispatchEntry(dtTriggerAlloc, dstStatusTrigger, t.Handle, &k, 1);
  return static_cast<int>(t.Handle);
}

int TSioBaseDispatcher::SetStatusTrigger(std::uint32_t handle, std::uint32_t value, bool activate) {
  std::lock_guard<TSioLock> g(triggerLock_);
  for (auto& t : statusTriggers_) {
    if (t.Handle != handle || handle < 2) continue;
    if (activate) {
      switch (t.Kind) {
        case stModem: {
          // The high byte keeps the watched bits and the low byte a snapshot of them now.
          // StatusConditionHolds fires once they differ. Example: value 0x30 with modemStatus_
          // 0x10 gives 0x3010; a later status of 0x20 gives 0x20 != 0x10, so it fires.
          std::uint32_t mask = value & 0xFF;
          t.Condition = static_cast<std::uint16_t>((mask << 8) | (mask & modemStatus_));
          break;
        }
        case stLine: {
          std::uint16_t m = 0;
          // Value bits 1, 2, 4 and 8 select which line errors (leOverrun, leParity, leFraming,
          // leBreak) count.
          if (value & 1) m |= leOverrun;
          if (value & 2) m |= leParity;
          if (value & 4) m |= leFraming;
          if (value & 8) m |= leBreak;
          t.Condition = m;
          break;
        }
        case stOutBuffFree:
        case stOutBuffUsed:
          // The byte threshold is kept as given, cut to 16 bits.
          t.Condition = static_cast<std::uint16_t>(value);
          break;
        // stOutSent needs no condition; it fires on outputSent_ alone.
        default:
          break;
      }
      std::uint32_t c = t.Condition;
      AddDispatchEntry(dtTriggerDataChange, dstStatusTrigger, handle, &c, 4);
    }
    // Deactivating only clears Armed, so the condition stays for a later activation.
    t.Armed = activate;
    // outFreeArmed_ is a lock-free hint. It is set here and only lowered when OutFreeTriggerArmed
    // recounts.
    if (activate && t.Kind == stOutBuffFree) outFreeArmed_.store(true, std::memory_order_release);
    return 0;
  }
  return ecBadTriggerHandle;
}

TTriggerType TSioBaseDispatcher::FindTriggerFromHandle(std::uint32_t handle, bool remove) {
  // Handles below 2 are in no list; only LengthTriggerHandle maps to ttAvail. The lists are
  // searched timer, status, data, and the first trigger with an equal handle wins.
  if (handle < 2) return handle == LengthTriggerHandle ? ttAvail : ttNone;
  std::lock_guard<TSioLock> g(triggerLock_);
  for (auto it = timerTriggers_.begin(); it != timerTriggers_.end(); ++it) {
    if (it->Handle != handle) continue;
    if (remove) {
      AddDispatchEntry(dtTriggerDispose, dstTimer, handle);
      timerTriggers_.erase(it);
    }
    return ttTimer;
  }
  for (auto it = statusTriggers_.begin(); it != statusTriggers_.end(); ++it) {
    if (it->Handle != handle) continue;
    if (remove) {
      std::uint8_t k = static_cast<std::uint8_t>(it->Kind);
      AddDispatchEntry(dtTriggerDispose, dstStatusTrigger, handle, &k, 1);
      statusTriggers_.erase(it);
    }
    return ttStatus;
  }
  for (auto it = dataTriggers_.begin(); it != dataTriggers_.end(); ++it) {
    if (it->Handle != handle) continue;
    if (remove) {
      AddDispatchEntry(dtTriggerDispose, dstData, handle);
      dataTriggers_.erase(it);
    }
    return ttData;
  }
  return ttNone;
}

int TSioBaseDispatcher::RemoveTrigger(std::uint32_t handle) {
  // The length trigger is not in a list, so removing it just sets the threshold to 0.
  if (handle == LengthTriggerHandle) {
    ChangeLengthTrigger(0);
    return 0;
  }
  return FindTriggerFromHandle(handle, true) == ttNone ? ecBadTriggerHandle : 0;
}

// Registered handlers are kept. The counter goes back to 1, so the next handle handed out is 8
// again.
void TSioBaseDispatcher::RemoveAllTriggers() {
  std::lock_guard<TSioLock> g(triggerLock_);
  lengthTrigger_ = 0;
  timerTriggers_.clear();
  statusTriggers_.clear();
  dataTriggers_.clear();
  triggerCounter_ = 1;
}

// Unlike RemoveAllTriggers, this also drops every registered handler, and it leaves lengthTrigger_
// and the handle counter as they are.
void TSioBaseDispatcher::FreeTriggers() {
  std::lock_guard<TSioLock> g(triggerLock_);
  timerTriggers_.clear();
  statusTriggers_.clear();
  dataTriggers_.clear();
  wndHandlers_.clear();
  procHandlers_.clear();
  eventHandlers_.clear();
}

void TSioBaseDispatcher::SaveTriggers(TTriggerSave& save) {
  // Emptied before the lock is taken; the copies below replace the lists whole.
  ClearSaveBuffers(save);
  std::lock_guard<TSioLock> g(triggerLock_);
  save.LengthTrigger = lengthTrigger_;
  save.Timers = timerTriggers_;
  save.Status = statusTriggers_;
  save.Data = dataTriggers_;
}

void TSioBaseDispatcher::RestoreTriggers(const TTriggerSave& save) {
  std::lock_guard<TSioLock> g(triggerLock_);
  lengthTrigger_ = save.LengthTrigger;
  timerTriggers_ = save.Timers;
  statusTriggers_ = save.Status;
  dataTriggers_ = save.Data;
  // Bytes of the previous session must not complete a match in the new one.
  for (auto& t : dataTriggers_) {
    std::fill(std::begin(t.Counters), std::end(t.Counters), 0u);
    t.Busy = 0;
    t.Matched = false;
  }
  // Hit is cleared so restored status triggers can fire at once.
  for (auto& t : statusTriggers_) t.Hit = false;
}

void TSioBaseDispatcher::ClearSaveBuffers(TTriggerSave& save) {
  save.LengthTrigger = 0;
  save.Timers.clear();
  save.Status.clear();
  save.Data.clear();
}

// Hit stops a status trigger re-armed by a handler from firing again within the same round.
// Clearing it here ends the round.
void TSioBaseDispatcher::ResetStatusHits() {
  std::lock_guard<TSioLock> g(triggerLock_);
  for (auto& t : statusTriggers_) t.Hit = false;
  statusHit_ = false;
}

bool TSioBaseDispatcher::OutputTriggersArmed() {
  std::lock_guard<TSioLock> g(triggerLock_);
  // Every kind from stOutBuffFree up in the enumeration (stOutBuffFree, stOutBuffUsed, stOutSent)
  // counts as an output trigger.
  for (auto& t : statusTriggers_)
    if (t.Armed && t.Kind >= stOutBuffFree) return true;
  return false;
}

bool TSioBaseDispatcher::OutFreeTriggerArmed() {
  // While the hint is false, no lock is taken. Otherwise the count under the lock replaces the
  // hint, so it falls once no stOutBuffFree trigger is armed.
  if (!outFreeArmed_.load(std::memory_order_acquire)) return false;
  std::lock_guard<TSioLock> g(triggerLock_);
  bool armed = false;
  for (auto& t : statusTriggers_)
    if (t.Armed && t.Kind == stOutBuffFree) armed = true;
  outFreeArmed_.store(armed, std::memory_order_release);
  return armed;
}

// Drops every partial match and every match still waiting to be notified, without touching
// patterns or handles.
void TSioBaseDispatcher::ResetDataTriggers() {
  std::lock_guard<TSioLock> g(triggerLock_);
  for (auto& t : dataTriggers_) {
    std::fill(std::begin(t.Counters), std::end(t.Counters), 0u);
    t.Busy = 0;
    t.Matched = false;
  }
}

// ---------------------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------------------

void TSioBaseDispatcher::UpdateHandlerFlagsLocked(TApHandlerFlagUpdate kind) {
  // Caller holds triggerLock_. Handlers marked Deleted during a notification do not count, though
  // they are still in the lists.
  int wnd = 0, procs = 0, events = 0;
  for (auto& h : wndHandlers_)
    if (!h->Deleted) ++wnd;
  for (auto& h : procHandlers_)
    if (!h->Deleted) ++procs;
  for (auto& h : eventHandlers_)
    if (!h->Deleted) ++events;
  switch (kind) {
    case fuKeepPort:
      // A single live window handler does not count on its own, the same rule eachHandler applies
      // before serving windows.
      handlerServiceNeeded_ = wnd > 1 || procs > 0 || events > 0 || portHandlerInstalled_;
      break;
    // Installing the port's handler forces service on whatever the counts are.
    case fuEnablePort:
      portHandlerInstalled_ = true;
      handlerServiceNeeded_ = true;
      break;
    case fuDisablePort:
      portHandlerInstalled_ = false;
      handlerServiceNeeded_ = wnd > 1 || procs > 0 || events > 0;
      break;
  }
}

void TSioBaseDispatcher::UpdateHandlerFlags(TApHandlerFlagUpdate kind) {
  std::lock_guard<TSioLock> g(triggerLock_);
  UpdateHandlerFlagsLocked(kind);
}

bool TSioBaseDispatcher::PortHandlerInstalled() {
  std::lock_guard<TSioLock> g(triggerLock_);
  return portHandlerInstalled_;
}

int TSioBaseDispatcher::RegisterWndTriggerHandler(HWND window) {
  std::lock_guard<TSioLock> g(triggerLock_);
  // Duplicates are allowed: the same window registered twice gets two entries, and each
  // deregistration removes one. The flag is set without a recount; the next
  // UpdateHandlerFlagsLocked recomputes it.
  wndHandlers_.push_back(std::make_unique<WndHandler>(WndHandler{window, false}));
  handlerServiceNeeded_ = true;
  AddDispatchEntry(dtTriggerHandlerAlloc, dstWndHandler, window);
  return 0;
}

int TSioBaseDispatcher::RegisterProcTriggerHandler(TSioNotifyProc proc) {
  std::lock_guard<TSioLock> g(triggerLock_);
  procHandlers_.push_back(std::make_unique<ProcHandler>(ProcHandler{proc, false}));
  handlerServiceNeeded_ = true;
  AddDispatchEntry(dtTriggerHandlerAlloc, dstProcHandler, 0);
  return 0;
}

int TSioBaseDispatcher::RegisterEventTriggerHandler(TSioNotifyEvent method) {
  std::lock_guard<TSioLock> g(triggerLock_);
  // The third field is Sync; false here, so the method is called on the notifying thread.
  eventHandlers_.push_back(std::make_unique<EventHandler>(EventHandler{method, false, false}));
  handlerServiceNeeded_ = true;
  AddDispatchEntry(dtTriggerHandlerAlloc, dstEventHandler, 0);
  return 0;
}

int TSioBaseDispatcher::RegisterSyncEventTriggerHandler(TSioNotifyEvent method) {
  std::lock_guard<TSioLock> g(triggerLock_);
  // With Sync true, SendNotifyPrim runs the method through RunOnMainThread.
  eventHandlers_.push_back(std::make_unique<EventHandler>(EventHandler{method, false, true}));
  handlerServiceNeeded_ = true;
  AddDispatchEntry(dtTriggerHandlerAlloc, dstEventHandler, 1);
  return 0;
}

template <class List, class Pred>
static bool RemoveHandler(List& list, bool defer, bool& toDelete, Pred pred) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->Deleted || !pred(**it)) continue;
    if (defer) {
      (*it)->Deleted = true;
      toDelete = true;
    } else {
      // Returning right after erase means the invalidated iterator is never used.
      list.erase(it);
    }
    return true;
  }
  return false;
}

int TSioBaseDispatcher::DeregisterWndTriggerHandler(HWND window) {
  std::lock_guard<TSioLock> g(triggerLock_);
  if (RemoveHandler(wndHandlers_, notifying_, handlersToDelete_,
                    [&](const WndHandler& h) { return h.Window == window; }))
    AddDispatchEntry(dtTriggerHandlerDispose, dstWndHandler, window);
  UpdateHandlerFlagsLocked(fuKeepPort);
  return 0;
}

int TSioBaseDispatcher::DeregisterProcTriggerHandler(TSioNotifyProc proc) {
  std::lock_guard<TSioLock> g(triggerLock_);
  if (RemoveHandler(procHandlers_, notifying_, handlersToDelete_,
                    [&](const ProcHandler& h) { return h.Proc == proc; }))
    AddDispatchEntry(dtTriggerHandlerDispose, dstProcHandler, 0);
  UpdateHandlerFlagsLocked(fuKeepPort);
  return 0;
}

int TSioBaseDispatcher::DeregisterEventTriggerHandler(TSioNotifyEvent method) {
  std::lock_guard<TSioLock> g(triggerLock_);
  bool sync = false;
  if (RemoveHandler(eventHandlers_, notifying_, handlersToDelete_, [&](const EventHandler& h) {
        // pred runs on each live entry until the match stops the loop, so sync ends up holding the
        // matched entry's Sync flag.
        sync = h.Sync;
        return h.Method == method;
      }))
    AddDispatchEntry(dtTriggerHandlerDispose, dstEventHandler, sync ? 1 : 0);
  UpdateHandlerFlagsLocked(fuKeepPort);
  return 0;
}

void TSioBaseDispatcher::PurgeDeletedHandlers() {
  // Caller holds triggerLock_. All three lists are purged, and the pending flag is cleared.
  auto purge = [](auto& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& h) { return h->Deleted; }),
               list.end());
  };
  purge(wndHandlers_);
  purge(procHandlers_);
  purge(eventHandlers_);
  handlersToDelete_ = false;
}

// ---------------------------------------------------------------------------------------
// Notifications
// ---------------------------------------------------------------------------------------

bool TSioBaseDispatcher::LateHandlerRunning() {
  // True while any window call left running after its time-out has not yet returned.
  std::lock_guard<TSioLock> g(dispatchLock_);
  DropReturnedLocked();
  return !lateCalls_.empty();
}

bool TSioBaseDispatcher::LateHandlerRunningElsewhere() {
  std::lock_guard<TSioLock> g(dispatchLock_);
  DropReturnedLocked();
  // Compares against each call's Thread, the window's thread recorded when the call was made.
  const DWORD me = GetCurrentThreadId();
  return std::any_of(lateCalls_.begin(), lateCalls_.end(), [&](const auto& c) { return c->Thread != me; });
}

// Caller holds dispatchLock_.
void TSioBaseDispatcher::DropReturnedLocked() {
  // Its procedure has returned: the call reads no more (its tag is gone with it).
  std::erase_if(lateCalls_, [](const auto& c) { return c->Finished->load(std::memory_order_acquire); });
}

// Caller holds dispatchLock_. Reads during the coming notification are relative, the per-round
// counters are zeroed, and flushes_ is saved so SendNotifyPrim can tell whether a flush happened
// during the round.
void TSioBaseDispatcher::BeginRelativeLocked() {
  inRelative_ = true;
  roundTaken_ = false;
  largestGetCount_ = flushedInRound_ = 0;
  flushesAtRound_ = flushes_;
}

bool TSioBaseDispatcher::SendNotify(UINT msg, WPARAM wParam, std::uint32_t data) {
  // Only avail and data notifications use the relative read round, and only when handlers need
  // service.
  bool relative = msg == SW_TRIGGERAVAIL || msg == SW_TRIGGERDATA;
  if (relative && handlerServiceNeeded_.load()) {
    std::lock_guard<TSioLock> g(dispatchLock_);
    BeginRelativeLocked();
  }
  return SendNotifyPrim(msg, wParam, data, relative);
}

// relative: an avail or data notification, for which the caller has switched reads to
// relative mode when handlers were registered.
bool TSioBaseDispatcher::SendNotifyPrim(UINT msg, WPARAM wParam, std::uint32_t data, bool relative) {
  // With no handler to serve, the relative round is closed without consuming any bytes, and the
  // send counts as successful.
  if (!handlerServiceNeeded_.load()) {
    if (relative) {
      std::lock_guard<TSioLock> g(dispatchLock_);
      inRelative_ = false;
      largestGetCount_ = flushedInRound_ = 0;
    }
    return true;
  }
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    inNotification_ = true;
    // notifying_ makes deregistration during the handlers only mark entries, so the index walk
    // below stays valid.
    notifying_ = true;
    if (dispatchLogging_.load(std::memory_order_relaxed)) {
      TDispatchSubType st = msg == SW_TRIGGERAVAIL   ? dstAvail
                            : msg == SW_TRIGGERDATA  ? dstData
                            : msg == SW_TRIGGERTIMER ? dstTimer
                                                     : dstStatus;
      AddDispatchEntry(dtTrigger, st, static_cast<std::uint32_t>(wParam));
    }
  }
  // Data goes in the low 16 bits and handle_ above them. For example, data 0x12345 with handle_ 3
  // gives 0x2345 + 3*65536 = 0x32345.
  const LPARAM lParam = static_cast<LPARAM>(data & 0xFFFF) + static_cast<LPARAM>(handle_) * 65536;
  bool aborted = false;
  // The bytes of this notification: every call reads them from the start. The head does not
  // move while the notification runs.
  TSioHandlerCall round;
  {
    std::lock_guard<TSioLock> g(dispatchLock_);
    // A round counts as relative only if BeginRelativeLocked opened it; this keeps a direct call
    // from reading in relative mode.
    relative = relative && inRelative_;
    round.Relative = relative;
    round.Begin = dispTail_;
    round.End = dispHead_;
  }

  auto beginCall = [&](TSioHandlerCall& call) {
    call = round;
    if (!relative) return;
    std::lock_guard<TSioLock> g(dispatchLock_);
    // Where the first look at the bytes left the tail (before it, the tail as it stands).
    call.Begin = dispTail_;
    call.Taken = flushedInRound_;
  };
  auto endCall = [&](const TSioHandlerCall& call) {
    if (relative) {
      std::lock_guard<TSioLock> g(dispatchLock_);
      largestGetCount_ = std::max(largestGetCount_, call.Taken);
    }
    if (closeDeferred_.load(std::memory_order_acquire)) aborted = true;
  };

  // Each live handler of a list in turn, on a copy of its record taken under the trigger lock;
  // no lock is held while it runs. Window handlers are served only while more than one is
  // live or the port's own is installed.
  auto eachHandler = [&](auto& list, bool windows, auto&& run) {
    // The size is read again under the lock at each step, so handlers added during the round are
    // reached and marked ones are skipped. A close request (aborted) stops the walk.
    for (std::size_t i = 0; !aborted; ++i) {
      // A default-built copy of the record type is filled under the lock, so the handler runs on
      // its own copy even if the list changes.
      std::remove_cvref_t<decltype(*list.front())> h{};
      {
        std::lock_guard<TSioLock> g(triggerLock_);
        if (i >= list.size()) break;
        if (windows) {
          std::size_t live = 0;
          for (auto& w : wndHandlers_)
            if (!w->Deleted) ++live;
          if (!(live > 1 || portHandlerInstalled_)) break;
        }
        if (list[i]->Deleted) continue;
        h = *list[i];
      }
      run(h);
    }
  };
  // What a handler throws goes to the library's exception handler, on the thread the handler
  // ran on: the round ends as usual and the port goes on notifying.
  auto callHandler = [&](bool onWindowThread, auto&& handler) {
    TSioHandlerCall call;
    beginCall(call);
    const auto guarded = [&] {
      SioGuarded([&] {
        TSioHandlerScope scope(this, &call);
        handler();
      });
    };
    // Sync method handlers run through RunOnMainThread; all others run on this thread.
    if (onWindowThread)
      RunOnMainThread(guarded);
    else
      guarded();
    endCall(call);
  };

  // Method handlers, then procedures, then windows.
  eachHandler(eventHandlers_, false,
              [&](const EventHandler& h) { callHandler(h.Sync, [&] { h.Method(msg, wParam, lParam); }); });
  eachHandler(procHandlers_, false,
              [&](const ProcHandler& h) { callHandler(false, [&] { h.Proc(msg, wParam, lParam); }); });
  eachHandler(wndHandlers_, true, [&](const WndHandler& h) {
    // The call outlives this round when its procedure is left running.
    auto call = std::make_unique<TSioHandlerCall>();
    beginCall(*call);
    // The thread recorded here is what LateHandlerRunningElsewhere compares against.
    call->Thread = GetWindowThreadId(h.Window);
    {
      std::lock_guard<TSioLock> g(dispatchLock_);
      // windowCall_ points at this call only while the send is in progress; it is reset below
      // under the same lock.
      windowCall_ = call.get();
    }
    // The procedure runs on the window's thread, as a message sent from this one (or here,
    // when this thread owns the window), tagged with its call. One that is still busy after
    // its time is skipped: it finishes by itself, and its messages carry no pointers.
    LRESULT res = 0;
    SendFinished late;
    SioGuarded([&] {
      SendMessageTimeout(h.Window, msg, wParam, lParam, SMTO_BLOCK | SMTO_LEAVERUNNING, kWindowTimeoutMs,
                         &res, &late, call.get());
    });
    endCall(*call);
    std::lock_guard<TSioLock> g(dispatchLock_);
    windowCall_ = nullptr;
    // A call left running is handed its completion flag and kept in lateCalls_, so it outlives
    // this round. Calls that have since returned are dropped first.
    if (late) {
      call->Finished = std::move(late);
      DropReturnedLocked();
      lateCalls_.push_back(std::move(call));
    }
  });

  // A deferred close during the handlers makes the notification report failure.
  bool result = !aborted;
  bool roomMade = false;
  {
    std::lock_guard<TSioLock> g(dispatchLock_);
    if (relative) {
      inRelative_ = false;
      // What the calls left running took so far counts as well.
      for (auto& c : lateCalls_)
        if (!c->Ended) largestGetCount_ = std::max(largestGetCount_, c->Taken);
      // The tail moves by the most any one handler took, capped at the bytes present. Example:
      // takes of 10 and 25 with 40 bytes present move the tail by 25. roomMade records that a full
      // buffer gained space.
      if (!aborted && dispBuff_) {
        std::uint32_t take = std::min(largestGetCount_, PresentLocked());
        roomMade = take > 0 && PresentLocked() == DispatchBufferSize;
        dispTail_ += take;
        // The scan never restarts behind the tail, so bytes already taken are not matched again.
        if (scanPos_ < dispTail_) scanPos_ = dispTail_;
        // An avail notification fails when the largest take differs from the count offered, for
        // example 25 taken of 30 offered.
        if (msg == SW_TRIGGERAVAIL && largestGetCount_ != wParam) result = false;
      }
      largestGetCount_ = flushedInRound_ = 0;
    }
    // A call left running may go on reading its notification's bytes up to the tail, the
    // ones another handler took; what lies beyond is the next notification's. After a flush
    // in the round it reads nothing more.
    const bool flushed = flushes_ != flushesAtRound_;
    for (auto& c : lateCalls_) {
      if (c->Ended) continue;
      c->Ended = true;
      // Each late call is closed once. After a flush or abort it keeps only what it had taken;
      // otherwise it may read up to the new tail, never past its original End.
      c->End = flushed || aborted ? std::min(c->End, c->Begin + c->Taken) : std::min(c->End, dispTail_);
    }
  }
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    inNotification_ = false;
    notifying_ = false;
    // Deletions deferred during the handlers are carried out now that no walk is under way, and
    // the flags are recounted.
    if (handlersToDelete_) {
      PurgeDeletedHandlers();
      UpdateHandlerFlagsLocked(fuKeepPort);
    }
  }
  // Called after both locks are released.
  if (roomMade) DispatchRoomMade();
  return result;
}

// ---------------------------------------------------------------------------------------
// Engines' notices and readings
// ---------------------------------------------------------------------------------------

bool SendEngineNotice(const void* engine, HWND window, UINT msg, WPARAM wParam, LPARAM lParam,
                      TEngineNoticeWait wait, DWORD timeoutMs, LRESULT& result) {
  // Zeroed first, so a send that gets no answer leaves 0 in result.
  result = 0;
  // Without a time-out the send ends unanswered only when the window or its thread is gone.
  return SendMessageTimeout(window, msg, wParam, lParam, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                            wait == TEngineNoticeWait::Delivered ? INFINITE : timeoutMs, &result, nullptr,
                            engine);
}

void WaitForEngine(const void* engine) {
  // Serves pending sends tagged with this engine. When none were delivered, it sleeps briefly so a
  // caller polling in a loop does not spin.
  if (!DeliverSendsTagged(engine)) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// ---------------------------------------------------------------------------------------
// Trigger tests
// ---------------------------------------------------------------------------------------

bool TSioBaseDispatcher::CheckTimerTriggers() {
  // Handles start at 8, so 0 can mean that no timer has expired.
  std::uint32_t handle = 0;
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    for (auto& t : timerTriggers_) {
      // The first expired trigger in list order is disarmed before notifying, so it fires once per
      // activation. Callers loop to catch the others.
      if (t.Armed && TimerExpired(t.Timer)) {
        t.Armed = false;
        handle = t.Handle;
        break;
      }
    }
  }
  if (handle == 0) return false;
  return SendNotify(SW_TRIGGERTIMER, handle, 0);
}

bool TSioBaseDispatcher::StatusConditionHolds(TStatusTrigger& t, std::uint32_t& data) {
  // data is only filled for the output-buffer kinds; it becomes the notification's data.
  data = 0;
  switch (t.Kind) {
    case stModem:
      return (modemStatus_ & (t.Condition >> 8)) != (t.Condition & 0xFF);
    case stLine:
      // Fires when any error selected in SetStatusTrigger is set in lastError_.
      return (lastError_.load() & t.Condition) != 0;
    case stOutBuffFree: {
      std::uint32_t f = OutBuffFree();
      data = f;
      // Fires once free space reaches the threshold; stOutBuffUsed below fires once usage drops to
      // its threshold.
      return f >= t.Condition;
    }
    case stOutBuffUsed: {
      std::uint32_t u = OutBuffUsed();
      data = u;
      return u <= t.Condition;
    }
    case stOutSent:
      return outputSent_.load();
    default:
      return false;
  }
}

bool TSioBaseDispatcher::CheckStatusTriggers() {
  // Takes one trigger per call; callers loop until it returns false.
  std::uint32_t handle = 0, data = 0;
  {
    std::lock_guard<TSioLock> g(triggerLock_);
    for (auto& t : statusTriggers_) {
      if (!t.Armed || t.Hit) continue;
      if (!StatusConditionHolds(t, data)) continue;
      t.Armed = false;
      t.Hit = true;
      statusHit_ = true;
      // outputSent_ is consumed, so one sent event fires one stOutSent trigger.
      if (t.Kind == stOutSent) outputSent_ = false;
      handle = t.Handle;
      break;
    }
  }
  if (handle == 0) return false;
  return SendNotify(SW_TRIGGERSTATUS, handle, data);
}

// Counters[i] is how far the i-th overlapping attempt has come, and Busy has bit i set while that
// attempt is live. Example: "aab" against a,a,a,b. The attempt begun at the second 'a' reaches 2
// on the third 'a' and completes on 'b', while the others reset.
bool TSioBaseDispatcher::MatchData(TDataTrigger& t, std::uint8_t c) {
  if (t.IgnoreCase) c = kUpper.t[c];
  const std::uint8_t first = t.Pattern[0];
  // Nothing pending and not the first character: nothing changes.
  if (t.Busy == 0 && c != first) return false;
  const std::uint32_t n = t.Length;
  bool started = false;
  bool complete = false;
  std::uint32_t busy = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t& ctr = t.Counters[i];
    // An idle slot is skipped unless this byte can start a new attempt and none has started yet in
    // this step, so each byte opens at most one attempt.
    if (i != 0 && ctr == 0 && (started || first != c)) continue;
    std::uint32_t pos = ctr;
    if (t.Pattern[pos] == c) {
      ctr = pos + 1;
      if (ctr == n) {
        // A completed match drops every partial one; the walk goes on, so this byte can
        // start the next match.
        complete = true;
        std::fill(std::begin(t.Counters), std::end(t.Counters), 0u);
        busy = 0;
      }
    } else if (first == c) {
      ctr = 1;
      started = true;
    } else {
      ctr = 0;
    }
    if (ctr == 1) started = true;
    if (ctr != 0)
      busy |= 1u << i;
    else
      busy &= ~(1u << i);
  }
  t.Busy = busy;
  return complete;
}

bool TSioBaseDispatcher::CheckReceiveTriggers() {
  std::uint32_t availCount = 0;
  bool sendAvail = false;
  bool matched = false;
  std::uint64_t matchPos = 0;
  std::uint64_t flushes = 0;
  {
    std::lock_guard<TSioLock> g(dispatchLock_);
    // Without a dispatch buffer there is nothing to scan.
    if (!dispBuff_) return false;
    // A wait that has set its mark reads on its own: no notification is begun beside it
    // (its reads take this lock, so it cannot slip in between this test and the handlers).
    if (waitBusy_.load()) return false;
    flushes = flushes_;
    // triggerLock_ is taken inside dispatchLock_ for the whole scan, so no trigger list changes
    // while the byte positions are read.
    std::lock_guard<TSioLock> g2(triggerLock_);
    // Never look at bytes the application has already taken or discarded.
    if (scanPos_ < dispTail_) scanPos_ = dispTail_;
    const std::uint64_t head = dispHead_;
    bool anyData = false;
    for (auto& t : dataTriggers_)
      if (t.Length != 0) {
        anyData = true;
        break;
      }
    std::uint32_t longest = 0;
    if (anyData) {
      // Start bytes are each pattern's first byte and, for a case-blind trigger, every byte that
      // folds to it. For example, a pattern starting with 'A' adds both 'A' and 'a'.
      StartBytes starts;
      bool pending = false;
      for (auto& t : dataTriggers_) {
        if (t.Length == 0) continue;
        starts.Add(t.Pattern[0]);
        if (t.IgnoreCase) {
          for (int ch = 0; ch < 256; ++ch)
            if (kUpper.t[ch] == t.Pattern[0]) starts.Add(static_cast<std::uint8_t>(ch));
        }
        // While any attempt is in progress, or a match is still waiting, bytes cannot be skipped
        // and each one goes through MatchData.
        if (t.Busy != 0 || t.Matched) pending = true;
      }
      const std::uint8_t* buf = dispBuff_.get();
      for (std::uint64_t i = scanPos_; i < head; ++i) {
        if (!pending) {
          // Run over the contiguous piece up to the next byte that starts a pattern.
          const std::uint32_t idx = static_cast<std::uint32_t>(i & kMask);
          const std::uint32_t len =
              static_cast<std::uint32_t>(std::min<std::uint64_t>(head - i, DispatchBufferSize - idx));
          const std::uint8_t* e = buf + idx + len;
          const std::uint8_t* p = starts.Find(buf + idx, e);
          i += static_cast<std::uint64_t>(p - (buf + idx));
          if (p == e) {
            --i;  // the loop steps on to the next piece
            continue;
          }
        }
        const std::uint8_t c = buf[i & kMask];
        pending = false;
        // Every trigger sees every byte. The scan stops at the first byte where any trigger has
        // matched, recording the longest matched pattern.
        for (auto& t : dataTriggers_) {
          if (t.Length == 0) continue;
          if (MatchData(t, c)) t.Matched = true;
          if (t.Matched) {
            matched = true;
            longest = std::max(longest, t.Length);
          }
          if (t.Busy != 0) pending = true;
        }
        if (matched) {
          matchPos = i;
          break;
        }
      }
    }
    const std::uint32_t lt = lengthTrigger_.load();
    if (matched) {
      if (lt != 0 && notifyPos_ != matchPos) {
        // Bytes from the tail through the match, minus the longest pattern, are what precede the
        // match. Example: tail 100, match at 119 and longest 5 give 20 - 5 = 15, which is sent if
        // lt <= 15. notifyPos_ stops a repeat at the same position.
        std::uint32_t count = static_cast<std::uint32_t>(matchPos + 1 - dispTail_);
        if (count >= longest && count - longest >= lt) {
          availCount = count - longest;
          sendAvail = true;
          notifyPos_ = matchPos;
        }
      }
      // The scan resumes at the matched byte, so bytes after it are checked after the data
      // notifications.
      scanPos_ = matchPos;
    } else {
      // Everything up to the head has been scanned. An avail notification goes out once the bytes
      // present reach the threshold.
      scanPos_ = head;
      if (lt != 0 && notifyPos_ != head) {
        std::uint32_t count = PresentLocked();
        if (count >= lt) {
          availCount = count;
          sendAvail = true;
          notifyPos_ = head;
        }
      }
    }
    // The round is opened under this same lock, so no wait can slip in between the scan and the
    // handlers.
    if (sendAvail && handlerServiceNeeded_.load()) BeginRelativeLocked();
  }
  bool result = false;
  if (sendAvail) {
    result = SendNotifyPrim(SW_TRIGGERAVAIL, availCount, 0, true);
    // After a deferred close, nothing more is sent and false is returned.
    if (closeDeferred_.load()) return false;
  }
  if (!matched) return result;
  // Data notifications, the trigger added last first.
  {
    std::lock_guard<TSioLock> g(dispatchLock_);
    // If the avail handlers left the scan position alone, it steps past the matched byte so that
    // byte is not fed to MatchData again.
    if (scanPos_ == matchPos) scanPos_ = matchPos + 1;
  }
  for (;;) {
    std::uint32_t handle = 0, length = 0;
    {
      std::lock_guard<TSioLock> g(triggerLock_);
      // Each matched trigger is cleared before it is notified, so every match is sent once, with
      // the trigger added last going first.
      for (auto it = dataTriggers_.rbegin(); it != dataTriggers_.rend(); ++it) {
        if (!it->Matched) continue;
        it->Matched = false;
        handle = it->Handle;
        length = it->Length;
        break;
      }
    }
    if (handle == 0) break;
    {
      std::lock_guard<TSioLock> g(dispatchLock_);
      // A flush since the match has discarded the bytes that matched.
      if (flushes_ != flushes) break;
      if (handlerServiceNeeded_.load()) BeginRelativeLocked();
    }
    // The pattern length is passed as the notification's data.
    result = SendNotifyPrim(SW_TRIGGERDATA, handle, length, true);
    if (closeDeferred_.load()) return false;
  }
  return result;
}

bool TSioBaseDispatcher::CheckTriggers() {
  // Timers, then status, then received data. The first check that returns true ends the call.
  if (CheckTimerTriggers()) return true;
  if (CheckStatusTriggers()) return true;
  return CheckReceiveTriggers();
}

// ---------------------------------------------------------------------------------------
// One round of the dispatch thread
// ---------------------------------------------------------------------------------------

void TSioBaseDispatcher::StatusRound() {
  // Runs status triggers until none fires or a close is deferred, then clears the hits so the next
  // round can fire them again.
  while (!closeDeferred_.load() && CheckStatusTriggers()) {
  }
  if (statusHit_.load()) ResetStatusHits();
}

void TSioBaseDispatcher::HandleEvents(std::uint32_t mask) {
  // Modem and line events first update the status, then test the status triggers, unless
  // EventBusy. Data triggers are tested only after ExtractData, each kind until it stops firing.
  if (mask & evModemEvents) {
    MapEventsToMS();
    if (!EventBusy()) StatusRound();
  }
  if (mask & evLineEvents) {
    RefreshStatus();
    if (!EventBusy()) StatusRound();
  }
  ExtractData();
  if (!EventBusy()) {
    while (!closeDeferred_.load() && CheckStatusTriggers()) {
    }
    while (!closeDeferred_.load() && CheckReceiveTriggers()) {
    }
  }
  if (statusHit_.load()) ResetStatusHits();
}

void TSioBaseDispatcher::CheckIdleTriggers() {
  // Nothing is tested while EventBusy or after a deferred close. Status and timer triggers then
  // alternate until a pass fires neither.
  if (closeDeferred_.load() || EventBusy()) return;
  statusHit_ = false;
  for (;;) {
    if (closeDeferred_.load()) break;
    bool fired = CheckStatusTriggers();
    if (closeDeferred_.load()) break;
    fired = CheckTimerTriggers() || fired;
    if (!fired) break;
  }
  if (statusHit_.load()) ResetStatusHits();
}

int TSioBaseDispatcher::NextTimerWait(int maxMs) {
  // While a notification or a wait for text runs, timers are not tested: no early wake-up.
  if (EventBusy() || closeDeferred_.load()) return maxMs;
  std::lock_guard<TSioLock> g(triggerLock_);
  if (timerTriggers_.empty()) return maxMs;
  const std::uint32_t now = SioTimeGetTime();
  const std::int64_t curTick = now / MSecsPerTick;
  const std::int64_t intoTick = now % MSecsPerTick;
  std::int64_t best = maxMs;
  for (auto& t : timerTriggers_) {
    if (!t.Armed) continue;
    std::int64_t dt = static_cast<std::int64_t>(t.Timer.ExpireTicks) - curTick;
    if (dt < 0) return 0;
    // It fires once the current tick has passed the expiry tick.
    std::int64_t ms = (dt + 1) * MSecsPerTick - intoTick + 1;
    best = std::min(best, ms);
  }
  return static_cast<int>(std::max<std::int64_t>(best, 0));
}
