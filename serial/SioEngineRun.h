#pragma once
// One run of an engine (a fax, a file transfer) whose state machine runs as a procedure
// handler of a port's dispatcher, and what others ask of it while it runs.
//
// Why: the engine's calls hold the engine's lock and wait, inside a notice, for the window
// thread to handle it. What a handler does there (close or free the port, free the
// component, cancel) must neither wait for the engine, which waits for the handler, nor pull
// the dispatcher from under the call. Outside a notice the same request is carried out at
// once: the engine's lock is taken (LockEngine handles the engine's notices meanwhile), and
// the run is ended or cancelled under it.
//
// How an engine uses it:
// - Its run record holds a TSioEngineRun whose tag is the tag of its notices (the address
//   given to SendEngineNotice).
// - Attach(D) when the run is set up on dispatcher D, Detach() when it ends. While attached,
//   the dispatcher knows the run: a close of the port is deferred while a call of the run is
//   under way (its buffers and the dispatcher itself stay until the call has returned), and
//   the port, when freed inside one of the run's notices, leaves the dispatcher to be freed
//   once that notice has returned, instead of waiting for a dispatch thread that waits on it.
// - Every call of the state machine (and the set-up that sends the first notices) is bracketed
//   by TSioEngineRun::Call; when the outermost call ends, Call::Requests() gives what was
//   asked meanwhile, and the engine carries it out then, still under its lock.
// - The component asks through Request(what): true means "not inside this run's own notice,
//   carry it out now" (under LockEngine); false means it was noted for the end of the call.
//   The port's close reaches the component through its port callback (RegisterUserCallback),
//   the component's end through its destructor.
#include <atomic>
#include <cstdint>

class TSioBaseDispatcher;

class TSioEngineRun {
 public:
  // What may be asked of a run.
  static constexpr unsigned rqCancel = 1;    // cancel the run (the peer is told)
  static constexpr unsigned rqPortGone = 2;  // the port closes or goes: end with its error

  explicit TSioEngineRun(const void* tag) : tag_(tag) {}
  ~TSioEngineRun() { Detach(); }
  TSioEngineRun(const TSioEngineRun&) = delete;
  TSioEngineRun& operator=(const TSioEngineRun&) = delete;

  const void* Tag() const { return tag_; }

  // A run that no component follows any more (its component went while the run still answers
  // its peer) has nobody to end it when its port closes: the dispatcher calls this procedure for
  // it (with the run, which it may no longer be attached to) when the port begins to close,
  // before the port's users are told. The procedure finds out whether the run is still attached
  // (TSioBaseDispatcher::HasEngineRun) before it touches it.
  using PortCloseProc = void (*)(TSioEngineRun* run, TSioBaseDispatcher& d);
  void SetPortCloseProc(PortCloseProc proc) { portClose_.store(proc, std::memory_order_release); }

  void Attach(TSioBaseDispatcher* d);
  void Detach();
  bool Attached() const;
  // The dispatcher the run is attached to (null when none); valid while it stays attached.
  TSioBaseDispatcher* Dispatcher() const;

  // Asked from any thread, and noted in either case. False when it was asked inside the
  // handling of one of this run's own notices: it is kept for the end of the engine's call.
  // True when the caller is to carry it out once it holds the engine's lock: a call of the
  // engine under way on another thread meanwhile carries it out when it ends, so that the run
  // does not go on (to its end, say) while the caller waits for the lock; the caller then
  // finds it taken (Claim) and leaves it.
  bool Request(unsigned what);
  // Takes what was asked, if no call of the engine has taken it yet: true when the caller is
  // to carry it out.
  bool Claim(unsigned what) { return (requests_.fetch_and(~what, std::memory_order_acq_rel) & what) != 0; }
  // Whether something was asked and not yet taken: an engine that goes on within one call (a
  // packet after the next) stops there, so that its call ends and carries it out first.
  bool Asked() const { return requests_.load(std::memory_order_acquire) != 0; }
  // Drops what was asked and not yet carried out (a run that ends anyway).
  void ClearRequests() { requests_.store(0, std::memory_order_relaxed); }

  // One call of the engine on the run, nestable.
  class Call {
   public:
    explicit Call(TSioEngineRun& run) : run_(run) { run_.depth_.fetch_add(1, std::memory_order_acq_rel); }
    ~Call() { run_.depth_.fetch_sub(1, std::memory_order_acq_rel); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // At the end of the outermost call: what was asked meanwhile (taken), else 0.
    unsigned Requests() {
      if (run_.depth_.load(std::memory_order_acquire) != 1) return 0;
      return run_.requests_.exchange(0, std::memory_order_acq_rel);
    }

   private:
    TSioEngineRun& run_;
  };
  bool InCall() const { return depth_.load(std::memory_order_acquire) > 0; }

 private:
  friend class TSioBaseDispatcher;
  const void* tag_;
  TSioBaseDispatcher* dispatcher_ = nullptr;  // under the runs' lock
  std::atomic<int> depth_{0};
  std::atomic<unsigned> requests_{0};
  std::atomic<PortCloseProc> portClose_{nullptr};
};
