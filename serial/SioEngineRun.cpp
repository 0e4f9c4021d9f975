// Engine runs and the dispatchers they run on.
#include "serial/SioEngineRun.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Messages.h"
#include "serial/SioDispatch.h"

// One process-wide mutex guards every dispatcher's engineRuns_ list and every run's dispatcher_
// link together, so a run that moves between dispatchers changes both sides under a single lock.
std::mutex& TSioBaseDispatcher::EngineRunsLock() {
  static std::mutex m;
  return m;
}

// The run leaves the old dispatcher's list before it joins the new one, so it is never listed
// twice or in two lists. Attaching to the dispatcher it already has returns at once, and a null d
// only detaches.
void TSioEngineRun::Attach(TSioBaseDispatcher* d) {
  std::lock_guard<std::mutex> g(TSioBaseDispatcher::EngineRunsLock());
  if (dispatcher_ == d) return;
  if (dispatcher_ != nullptr) std::erase(dispatcher_->engineRuns_, this);
  dispatcher_ = d;
  if (d != nullptr) d->engineRuns_.push_back(this);
}

void TSioEngineRun::Detach() { Attach(nullptr); }

bool TSioEngineRun::Attached() const {
  std::lock_guard<std::mutex> g(TSioBaseDispatcher::EngineRunsLock());
  return dispatcher_ != nullptr;
}

TSioBaseDispatcher* TSioEngineRun::Dispatcher() const {
  std::lock_guard<std::mutex> g(TSioBaseDispatcher::EngineRunsLock());
  return dispatcher_;
}

// The bits are OR-ed in, so earlier requests not yet claimed stay. They are set before the check,
// so that a call ending on another thread can already take them. The result is false only when
// this thread is inside the handling of a notice carrying this run's tag.
bool TSioEngineRun::Request(unsigned what) {
  requests_.fetch_or(what, std::memory_order_acq_rel);
  return !InSendMessageTagged(tag_);
}

// True when the calling thread is inside the notice of any run attached here. The port's
// destructor uses this to leave the dispatcher instead of waiting for a thread that waits on it.
bool TSioBaseDispatcher::EngineNoticeHere() {
  std::lock_guard<std::mutex> g(EngineRunsLock());
  return std::any_of(engineRuns_.begin(), engineRuns_.end(),
                     [](const TSioEngineRun* r) { return InSendMessageTagged(r->tag_); });
}

// True while any attached run has at least one Call open.
bool TSioBaseDispatcher::EngineCallUnderway() {
  std::lock_guard<std::mutex> g(EngineRunsLock());
  return std::any_of(engineRuns_.begin(), engineRuns_.end(), [](const TSioEngineRun* r) { return r->InCall(); });
}

// Each link is cleared directly rather than through Detach: Detach would erase from the list being
// walked and take the non-recursive lock already held here.
void TSioBaseDispatcher::DetachEngineRuns() {
  std::lock_guard<std::mutex> g(EngineRunsLock());
  for (TSioEngineRun* r : engineRuns_) r->dispatcher_ = nullptr;
  engineRuns_.clear();
}

// A PortCloseProc uses this to check, under the lock, that the run it was handed is still attached
// before it touches it.
bool TSioBaseDispatcher::HasEngineRun(const TSioEngineRun* run) {
  std::lock_guard<std::mutex> g(EngineRunsLock());
  return std::find(engineRuns_.begin(), engineRuns_.end(), run) != engineRuns_.end();
}

// Procedures are gathered under the lock and called after it is released, because a procedure
// calls HasEngineRun and may detach its run, and both take this same lock. Runs with no procedure
// are skipped.
void TSioBaseDispatcher::CloseEngineRuns() {
  std::vector<std::pair<TSioEngineRun*, TSioEngineRun::PortCloseProc>> closing;
  {
    std::lock_guard<std::mutex> g(EngineRunsLock());
    for (TSioEngineRun* r : engineRuns_)
      if (TSioEngineRun::PortCloseProc proc = r->portClose_.load(std::memory_order_acquire))
        closing.emplace_back(r, proc);
  }
  for (auto& [run, proc] : closing) proc(run, *this);
}
