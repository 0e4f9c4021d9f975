#pragma once
// Whether an object still lives after a call that may have freed it.
//
// A component that runs a user's event, or waits while its thread handles messages, may be
// freed before that call returns: the handler frees it, or something the wait runs does.
// Such a component holds a TSioLife. The code that makes the call takes a watch first and
// asks it afterwards; once the watch says the component is gone, that code touches nothing
// of it any more and returns.
//
// A watch is used on the component's own thread; it may outlive the component.
#include <memory>

class TSioLife {
 public:
  class TWatch {
   public:
    bool Alive() const { return *FAlive; }
    explicit operator bool() const { return *FAlive; }

   private:
    friend class TSioLife;
    explicit TWatch(std::shared_ptr<const bool> alive) : FAlive(std::move(alive)) {}
    std::shared_ptr<const bool> FAlive;
  };

  TSioLife() = default;
  // A copy belongs to an object of its own.
  TSioLife(const TSioLife&) : TSioLife() {}
  TSioLife& operator=(const TSioLife&) { return *this; }
  ~TSioLife() { *FAlive = false; }

  TWatch Watch() const { return TWatch(FAlive); }

 private:
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};
