// The dispatcher with its worker threads over pseudo-terminal pairs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Messages.h"
#include "platform/Registry.h"
#include "platform/Threads.h"
#include "serial/SioPort.h"
#include "serial/SioWin32.h"
#include "serial/Sioexcept.h"
#include "tests/support/CpuTime.h"
#include "tests/support/Pty.h"
#include "tests/support/Sanitizer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The far end blocks, so that a writer waits for the port however long it takes.
struct Pty : support::PtyPair {
  Pty() : PtyPair(false) {}
};

using support::ProcessCpuSeconds;

// Opens the path at 115200 with the other line settings fixed and a 4096-byte input size; only the
// output size varies between tests. InitPort's result is returned unchanged, and every caller
// asserts 0 for success.
int OpenOn(TSioBaseDispatcher& d, const std::string& path, std::uint32_t outSize = 4096) {
  return d.InitPort(path.c_str(), 115200, 0, 8, 1, 4096, outSize, true, true);
}

// Collects what arrives, on the dispatch thread.
struct Collector {
  // Must be set before Handler is registered, because On dereferences it at the first
  // SW_TRIGGERAVAIL.
  TSioBaseDispatcher* d = nullptr;
  // Guards data and notes, which the dispatch thread fills while the test thread reads them.
  std::mutex m;
  std::string data;
  std::vector<std::pair<UINT, WPARAM>> notes;
  // A lock-free copy of data.size(), so polling loops can watch progress without taking m.
  std::atomic<std::size_t> size{0};
  // Records every notification. For SW_TRIGGERAVAIL it takes WPARAM as the count of bytes ready
  // and reads exactly that many. A short read appends nothing, so a later content comparison fails
  // instead of hiding the loss.
  void On(UINT msg, WPARAM w, LPARAM) {
    std::lock_guard<std::mutex> g(m);
    notes.emplace_back(msg, w);
    if (msg == SW_TRIGGERAVAIL) {
      std::string b(w, '\0');
      if (d->GetBlock(b.data(), static_cast<std::uint32_t>(w)) == static_cast<int>(w)) data += b;
      size = data.size();
    }
  }
  // A w of 0 matches any WPARAM, so this cannot count notifications for a handle of 0 alone.
  int Count(UINT msg, WPARAM w = 0) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (auto& e : notes)
      if (e.first == msg && (w == 0 || e.second == w)) ++n;
    return n;
  }
  // Binds On to this object; the Collector must outlive the registration.
  TSioNotifyEvent Handler() { return TSioNotifyEvent::Of<&Collector::On>(this); }
};

// Polls every 2 ms and returns false only once the deadline has passed with cond still false.
bool WaitFor(const std::function<bool()>& cond, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The same seed gives the same bytes. The two directions use different seeds, so data that came
// back the wrong way would not compare equal.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

}  // namespace

TEST(DeviceMapping, ComNumbersAndErrors) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  // The environment variable overrides the default mapping for COM7, in both the plain and the
  // "\\.\" form.
  setenv("SIO_COM7", pty.path().c_str(), 1);
  EXPECT_EQ(TSerialDevice::PathForName("\\\\.\\COM7"), pty.path());
  // Without an override the number is shifted down by one: COM3 gives /dev/ttyS2, and the checks
  // below give COM9 → /dev/ttyS8 and COM10 → /dev/ttyS9.
  EXPECT_EQ(TSerialDevice::PathForName("COM3").substr(0, 9), "/dev/ttyS");
  EXPECT_EQ(TSerialDevice::PathForName("COM3"),
            std::getenv("SIO_COM3") ? std::getenv("SIO_COM3") : "/dev/ttyS2");
  // A name that is not COMn maps to the empty string.
  EXPECT_EQ(TSerialDevice::PathForName("LPT1"), "");
  {
    TSioWin32Dispatcher a(nullptr);
    // While a holds the device, a second open of the same name fails with ecFileAccessDenied. The
    // braces close both before the next case.
    ASSERT_EQ(a.InitPort("\\\\.\\COM7", 9600, 0, 8, 1, 4096, 4096, true, true), 0);
    TSioWin32Dispatcher b(nullptr);  // not shared
    EXPECT_EQ(b.InitPort("\\\\.\\COM7", 9600, 0, 8, 1, 4096, 4096, true, true), ecFileAccessDenied);
  }
  setenv("SIO_COM8", "/nonexistent/tty", 1);
  TSioWin32Dispatcher c(nullptr);
  // A mapping to a path that does not exist yields ecFileNotFound.
  EXPECT_EQ(c.InitPort("\\\\.\\COM8", 9600, 0, 8, 1, 4096, 4096, true, true), ecFileNotFound);
  // A file that is no terminal is no port either.
  std::string plain = std::string(KORVIDAN_BINARY_DIR) + "/device_test_plain_file";
  FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  TSioWin32Dispatcher e(nullptr);
  // InitPort also takes a plain path, as OpenOn uses it. A regular file is rejected with the same
  // code as a missing one.
  EXPECT_EQ(e.InitPort(plain.c_str(), 9600, 0, 8, 1, 4096, 4096, true, true), ecFileNotFound);
  std::remove(plain.c_str());
  // Removed so that later tests see no mapping left from this one.
  unsetenv("SIO_COM7");
  unsetenv("SIO_COM8");
}

TEST(DeviceMapping, SettingsMapAPortUnlessTheEnvironmentDoes) {
  std::string file = std::string(KORVIDAN_BINARY_DIR) + "/device_test_registry.ini";
  // Removes any file left by an earlier run, so COM9 starts with no setting.
  std::remove(file.c_str());
  SetRegistryFile(file);
  unsetenv("SIO_COM9");
  // With neither an environment variable nor a setting, COM9 takes the default.
  EXPECT_EQ(TSerialDevice::PathForName("COM9"), "/dev/ttyS8");
  {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(TSerialDevice::kPortMapKey, true));
    // reg goes out of scope before PathForName looks the name up again.
    reg.WriteString("COM9", "/dev/ttyUSB0");
  }
  EXPECT_EQ(TSerialDevice::PathForName("COM9"), "/dev/ttyUSB0");
  // A setting for COM9 leaves COM10 on its default.
  EXPECT_EQ(TSerialDevice::PathForName("COM10"), "/dev/ttyS9");
  setenv("SIO_COM9", "/dev/pts/99", 1);
  // The environment takes precedence over the stored setting.
  EXPECT_EQ(TSerialDevice::PathForName("COM9"), "/dev/pts/99");
  unsetenv("SIO_COM9");
  std::remove(file.c_str());
}

TEST(DevicePty, OneMegabyteEachWayArrivesIntact) {
  Pty pty;
  TSioWin32Dispatcher d(nullptr);
  // An 8192-byte output ring, so the 1 MiB sent has to pass through it many times over.
  ASSERT_EQ(OpenOn(d, pty.path(), 8192), 0);
  Collector col;
  col.d = &d;
  d.RegisterEventTriggerHandler(col.Handler());
  // A length trigger of 1 lets each arrival be announced, however few bytes it holds.
  d.ChangeLengthTrigger(1);

  const std::size_t kSize = 1 << 20;
  const std::string in = RandomBytes(kSize, 1), out = RandomBytes(kSize, 2);
  std::string got;
  // The far end blocks, so the test side writes and reads on threads of its own. Without the
  // reader, the port's output would stall and the loop below would time out.
  std::thread writer([&] { pty.Write(in.data(), in.size()); });
  std::thread reader([&] { got = pty.Read(kSize, 20000); });
  std::size_t pos = 0;
  auto end = Clock::now() + std::chrono::seconds(20);
  while (pos < kSize && Clock::now() < end) {
    std::uint32_t room = d.OutBuffFree();
    // A full ring is waited out in 200 µs steps instead of being treated as an error.
    if (room == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    // Short blocks, which may go to the line at once, between long ones that are queued:
    // neither may overtake the other.
    const std::size_t want = (pos / 4096) % 3 == 0 ? 1 + pos % 97 : room;
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>({want, room, kSize - pos}));
    ASSERT_EQ(d.PutBlock(out.data() + pos, n), 0);
    pos += n;
  }
  writer.join();
  reader.join();
  // Waits for the dispatch thread to deliver all input before the comparison takes the lock.
  EXPECT_TRUE(WaitFor([&] { return col.size.load() >= kSize; }, 20000));
  std::lock_guard<std::mutex> g(col.m);
  EXPECT_TRUE(col.data == in) << "received " << col.data.size();
  EXPECT_TRUE(got == out) << "sent " << got.size();
}

TEST(DevicePty, DataTriggerMatchesAStringSplitAcrossReads) {
  Pty pty;
  TSioWin32Dispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path()), 0);
  Collector col;
  col.d = &d;
  d.RegisterEventTriggerHandler(col.Handler());
  // The false flag is kept here; the trigger must match even though its text arrives in two
  // writes.
  int h = d.AddDataTrigger("CONNECT 9600", false);
  pty.Write("xxCONN");
  // Waiting until all six bytes are buffered makes sure the first part has been processed before
  // the rest is written. The match then has to span two reads.
  ASSERT_TRUE(WaitFor([&] { return d.InBuffUsed() == 6; }, 2000));
  EXPECT_EQ(col.Count(SW_TRIGGERDATA), 0);
  pty.Write("ECT 9600yy");
  EXPECT_TRUE(WaitFor([&] { return col.Count(SW_TRIGGERDATA, static_cast<WPARAM>(h)) == 1; }, 2000));
}

// How late a fire comes on a busy machine is the scheduler's to decide; what the dispatcher
// decides is when it asks to be woken, and that a timer never fires before its tick.
TEST(DevicePty, TimerTriggersFireInTheirTickAndTheDispatcherWakesForThem) {
  Pty pty;
  TSioWin32Dispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path()), 0);
  struct Rec {
    std::mutex m;
    std::vector<std::pair<WPARAM, std::uint32_t>> fired;
    void On(UINT msg, WPARAM w, LPARAM) {
      if (msg != SW_TRIGGERTIMER) return;
      std::lock_guard<std::mutex> g(m);
      fired.emplace_back(w, SioTimeGetTime());
    }
  } rec;
  d.RegisterEventTriggerHandler(TSioNotifyEvent::Of<&Rec::On>(&rec));

  // A timer far off: the dispatcher's wait ends no later than the tick after its deadline
  // (no notification runs here to hold its timers back).
  const int far = d.AddTimerTrigger();
  // farArmed is taken before arming and asked after, so the bound below allows for time spent in
  // between.
  const std::uint32_t farArmed = SioTimeGetTime();
  ASSERT_EQ(d.SetTimerTrigger(far, 40, true), 0);
  const std::uint32_t asked = SioTimeGetTime();
  const int wait = d.NextTimerWait(100000);
  // The bound counts each tick as 55 of SioTimeGetTime's units: the deadline less the time already
  // gone, plus one tick and 1 unit of slack. With farArmed 1000 and asked 1002, wait may be at
  // most 1000 + 2200 − 1002 + 56 = 2254.
  EXPECT_LE(static_cast<double>(wait), farArmed + 40 * 55.0 - asked + 55.0 + 1.0);
  // Disarmed so that it cannot fire among the three timers below.
  ASSERT_EQ(d.SetTimerTrigger(far, 0, false), 0);

  // Armed in rising order of ticks, so handles[k] is expected as the k-th fire.
  const int ticks[] = {1, 3, 7};
  int handles[3];
  std::uint32_t armed[3];
  for (int i = 0; i < 3; ++i) {
    handles[i] = d.AddTimerTrigger();
    armed[i] = SioTimeGetTime();
    ASSERT_EQ(d.SetTimerTrigger(handles[i], ticks[i], true), 0);
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(rec.m);
        return rec.fired.size() == 3;
      },
      3000));
  std::lock_guard<std::mutex> g(rec.m);
  for (std::size_t k = 0; k < rec.fired.size(); ++k) {
    const auto [h, at] = rec.fired[k];
    EXPECT_EQ(h, static_cast<WPARAM>(handles[k])) << "fire " << k << " out of its deadline's order";
    int i = 0;
    while (i < 2 && handles[i] != static_cast<int>(h)) ++i;
    // Measured from the arming time, counting each tick as 55 units. The check is only for
    // lateness's opposite: a fire must not come early.
    EXPECT_GE(static_cast<double>(at), armed[i] + ticks[i] * 55.0) << "timer " << ticks[i] << " early";
  }
}

TEST(DevicePty, OutputAndAvailTriggersReachTheWindowThread) {
  Pty pty;
  TSioWin32Dispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path()), 0);
  struct Seen {
    UINT msg;
    WPARAM w;
    std::string data;
    bool onWindowThread;
  };
  // These are static because the window procedure is a lambda without captures.
  static std::vector<Seen> seen;
  static TSioWin32Dispatcher* disp;
  seen.clear();
  disp = &d;
  RegisterClass("devTestWnd", [](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
    // onWindowThread records IsMainThread for each notification.
    Seen s{m, w, {}, IsMainThread()};
    if (m == SW_TRIGGERAVAIL) {
      s.data.resize(w);
      // Reading inside the procedure empties the input buffer, which the check of InBuffUsed at
      // the end relies on.
      disp->GetBlock(s.data.data(), static_cast<std::uint32_t>(w));
    }
    seen.push_back(s);
    return 0;
  });
  HWND wnd = CreateWindow("devTestWnd");
  d.RegisterWndTriggerHandler(wnd);
  d.UpdateHandlerFlags(fuEnablePort);
  int used = d.AddStatusTrigger(stOutBuffUsed);
  int sent = d.AddStatusTrigger(stOutSent);
  int freeT = d.AddStatusTrigger(stOutBuffFree);
  // A trigger length of 3 makes the later "abc" arrive as a single notification of 3 bytes.
  d.ChangeLengthTrigger(3);
  ASSERT_EQ(d.PutString("hello"), 0);
  // Reading "hello" drains the output before the status triggers are armed.
  EXPECT_EQ(pty.Read(5), "hello");
  d.SetStatusTrigger(used, 0, true);
  d.SetStatusTrigger(sent, 0, true);
  d.SetStatusTrigger(freeT, 4096, true);
  pty.Write("abc");
  auto has = [&](UINT m, WPARAM w) {
    for (auto& s : seen)
      if (s.msg == m && s.w == w) return true;
    return false;
  };
  // PumpUntil is used instead of WaitFor because window notifications are only delivered while
  // this thread pumps.
  PumpUntil(
      [&] {
        return has(SW_TRIGGERAVAIL, 3) && has(SW_TRIGGERSTATUS, static_cast<WPARAM>(used)) &&
               has(SW_TRIGGERSTATUS, static_cast<WPARAM>(sent)) &&
               has(SW_TRIGGERSTATUS, static_cast<WPARAM>(freeT));
      },
      3000);
  EXPECT_TRUE(has(SW_TRIGGERAVAIL, 3));
  EXPECT_TRUE(has(SW_TRIGGERSTATUS, static_cast<WPARAM>(used)));
  EXPECT_TRUE(has(SW_TRIGGERSTATUS, static_cast<WPARAM>(sent)));
  EXPECT_TRUE(has(SW_TRIGGERSTATUS, static_cast<WPARAM>(freeT)));
  for (auto& s : seen) {
    EXPECT_TRUE(s.onWindowThread);
    if (s.msg == SW_TRIGGERAVAIL) {
      EXPECT_EQ(s.data, "abc");
    }
  }
  EXPECT_EQ(d.InBuffUsed(), 0u);
  // The port is closed before the window it notifies is destroyed.
  d.DonePort();
  DestroyWindow(wnd);
}

// A handler that throws, whichever kind it is, is reported through the library's exception
// handler; the notification ends as usual, and the port goes on notifying and reading.
TEST(DevicePty, ThrowingHandlersAreReportedAndThePortGoesOn) {
  std::mutex m;
  std::vector<std::string> reported;
  SetSioApplicationExceptionHandler([&](const std::exception& e) {
    std::lock_guard<std::mutex> g(m);
    reported.emplace_back(e.what());
  });
  // Restores the default exception handler when the test leaves, also on an early return from a
  // failed ASSERT.
  struct Reset {
    ~Reset() { SetSioApplicationExceptionHandler(nullptr); }
  } reset;
  auto reports = [&] {
    std::lock_guard<std::mutex> g(m);
    return reported;
  };
  Pty pty;
  TSioWin32Dispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path()), 0);
  // Each throws at its first notification.
  struct Thrower {
    const char* what;
    std::atomic<int> calls{0};
    void On(UINT, WPARAM, LPARAM) {
      // Throws only on the first call, so later notifications show that the handler is still
      // registered.
      if (calls++ == 0) throw std::runtime_error(what);
    }
  } method{"method"}, synced{"on the window thread"};
  // Static because the procedure below is a lambda without captures.
  static std::atomic<int> procCalls;
  procCalls = 0;
  Collector c;
  c.d = &d;
  d.RegisterEventTriggerHandler(TSioNotifyEvent::Of<&Thrower::On>(&method));
  d.RegisterSyncEventTriggerHandler(TSioNotifyEvent::Of<&Thrower::On>(&synced));
  d.RegisterEventTriggerHandler(c.Handler());
  const TSioNotifyProc proc = [](UINT, WPARAM, LPARAM) {
    if (procCalls++ == 0) throw ESIOException(ecBufferIsEmpty);
  };
  d.RegisterProcTriggerHandler(proc);
  d.ChangeLengthTrigger(1);
  pty.Write("one");
  // Three reports are expected from the first write, one for each throwing handler, while the
  // Collector still receives all three bytes.
  EXPECT_TRUE(PumpUntil([&] { return c.size >= 3 && reports().size() >= 3; }, 5000));
  pty.Write("two");
  EXPECT_TRUE(PumpUntil([&] { return c.size >= 6; }, 5000));
  EXPECT_EQ(c.data, "onetwo");
  // The what() of ESIOException(ecBufferIsEmpty) is "Buffer is empty". The expected order is
  // method, window-thread handler, then procedure.
  EXPECT_EQ(reports(), (std::vector<std::string>{"method", "on the window thread", "Buffer is empty"}));
  // The procedure is called again after having thrown.
  EXPECT_GE(procCalls, 2);

  // Without handlers, plain reads take what comes.
  d.DeregisterEventTriggerHandler(TSioNotifyEvent::Of<&Thrower::On>(&method));
  d.DeregisterEventTriggerHandler(TSioNotifyEvent::Of<&Thrower::On>(&synced));
  d.DeregisterEventTriggerHandler(c.Handler());
  d.DeregisterProcTriggerHandler(proc);
  // The Collector has already consumed everything, so nothing is waiting before "three".
  EXPECT_EQ(d.InBuffUsed(), 0u);
  pty.Write("three");
  // With no handler reading, the bytes stay in the input buffer until GetBlock takes them.
  ASSERT_TRUE(WaitFor([&] { return d.InBuffUsed() == 5; }, 5000));
  std::string rest(5, '\0');
  EXPECT_EQ(d.GetBlock(rest.data(), 5), 5);
  EXPECT_EQ(rest, "three");
  d.DonePort();
}

// A close that has to wait for a notification in flight, followed at once by the end of the
// dispatcher: the dispatch thread finishes the close itself, and nothing waits for ever.
TEST(DevicePty, DestroyingAfterADeferredCloseFinishes) {
  // Static so the capture-free window procedure can count its calls.
  static int calls;
  RegisterClass("devDeferWnd", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
    ++calls;
    return 0;
  });
  // The dispatch thread and the destructor race for the release; run it often enough to
  // meet the unlucky order.
  for (int round = 0; round < 40; ++round) {
    Pty pty;
    auto d = std::make_unique<TSioWin32Dispatcher>(nullptr);
    ASSERT_EQ(OpenOn(*d, pty.path()), 0);
    calls = 0;
    HWND wnd = CreateWindow("devDeferWnd");
    d->RegisterWndTriggerHandler(wnd);
    d->UpdateHandlerFlags(fuEnablePort);
    d->ChangeLengthTrigger(1);
    pty.Write("abc");
    // The window thread does not pump, so the notification stays in flight.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // EventBusy turns true once a notification is posted to the window, which no one pumps here.
    while (!d->EventBusy() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(d->EventBusy());
    // Closing while a notification is still in flight defers the close, as the next check
    // confirms.
    d->DonePort();
    EXPECT_TRUE(d->CloseDeferred());
    auto start = std::chrono::steady_clock::now();
    // Destroying the dispatcher right after the deferred close is the race this loop repeats.
    d.reset();
    // Not held up by a thread's time-out; a sanitizer's threads on a loaded machine need
    // not keep the pace.
    if (!support::SanitizerBuild()) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    // Exactly one notification reached the window procedure, across both the deferred close and
    // the destruction.
    EXPECT_EQ(calls, 1);
    DestroyWindow(wnd);
  }
}

// Flushes one right after the other: the output thread must acknowledge each of them, also
// when the second one is asked for before the thread has woken from the first, and when two
// threads flush at once (an engine hanging up on the dispatch thread while the window thread
// closes the port).
TEST(DevicePty, FlushesInQuickSuccessionAreEachAcknowledged) {
  Pty pty;
  TSioWin32Dispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path()), 0);
  std::atomic<int> done{0};
  // Each round queues a byte and then flushes twice in a row, so the second request can come
  // before the output thread has woken from the first.
  auto flush = [&] {
    for (int i = 0; i < 2000; ++i) {
      d.PutString("x");
      d.FlushOutBuffer();
      d.FlushOutBuffer();
    }
    ++done;
  };
  std::thread flusher(flush), second(flush);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A watchdog: if a flush never returns, joining would hang the whole test run.
  while (done < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done < 2) {
    ADD_FAILURE() << "a flush waits for ever for the output thread";
    // Aborts instead of joining threads that would never end.
    std::abort();
  }
  flusher.join();
  second.join();
  d.DonePort();
}

TEST(DevicePty, TriggersSurviveACloseAndReopen) {
  Pty pty;
  TTriggerSave save;
  int hData, hTimer;
  {
    TSioWin32Dispatcher d(nullptr);
    ASSERT_EQ(OpenOn(d, pty.path()), 0);
    hTimer = d.AddTimerTrigger();
    hData = d.AddDataTrigger("PING", true);
    // The triggers are saved while the port is still open, before DonePort.
    d.SaveTriggers(save);
    d.DonePort();
  }
  TSioWin32Dispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path()), 0);
  // Restores the saved triggers into a fresh dispatcher on the same device.
  d.RestoreTriggers(save);
  int fresh = d.AddTimerTrigger();
  // Handles are compared with their low three bits masked off. The new timer must not reuse the
  // part that the restored handles already hold.
  EXPECT_NE(fresh & ~7, hData & ~7);
  EXPECT_NE(fresh & ~7, hTimer & ~7);
  Collector col;
  col.d = &d;
  d.RegisterEventTriggerHandler(col.Handler());
  // The restored timer still works through its old handle.
  ASSERT_EQ(d.SetTimerTrigger(hTimer, 1, true), 0);
  pty.Write("..ping..");
  // The data trigger was added with true, and it is expected to match the lowercase "ping" that is
  // written.
  EXPECT_TRUE(WaitFor([&] { return col.Count(SW_TRIGGERDATA, static_cast<WPARAM>(hData)) == 1; }, 2000));
  EXPECT_TRUE(WaitFor([&] { return col.Count(SW_TRIGGERTIMER, static_cast<WPARAM>(hTimer)) == 1; }, 2000));
}

TEST(DevicePty, PseudoTerminalHasNoLinesAndNothingHangs) {
  Pty pty;
  TSioWin32Dispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path()), 0);
  auto t0 = Clock::now();
  // A pseudo-terminal reports no modem lines, so the status is 0 and DSR and DCD read false.
  EXPECT_EQ(d.GetModemStatus(), 0);
  EXPECT_FALSE(d.CheckDSR());
  EXPECT_FALSE(d.CheckDCD());
  // Each line, break and flow-control request is expected to succeed without effect instead of
  // failing.
  EXPECT_EQ(d.SetModem(false, false), 0);
  EXPECT_EQ(d.SetModem(true, true), 0);
  EXPECT_EQ(d.SendBreak(1, false), 0);
  EXPECT_EQ(d.SetLine(9600, 2, 7, 2), 0);  // the pseudo-terminal keeps 8 bits, no parity
  EXPECT_EQ(d.HWFlowOptions(3000, 1000, hfUseRTS | hfRequireCTS), 0);
  EXPECT_EQ(d.SWFlowEnable(3000, 1000, sfTransmitFlow | sfReceiveFlow), 0);
  EXPECT_EQ(d.SWFlowDisable(), 0);
  EXPECT_EQ(d.HWFlowOptions(3000, 1000, 0), 0);
  d.SetRS485Mode(true);
  // The result here is left unchecked. What matters is that output still reaches the far end in
  // RS-485 mode.
  d.HWFlowOptions(3000, 1000, 0);
  ASSERT_EQ(d.PutString("485"), 0);
  EXPECT_EQ(pty.Read(3), "485");
  // Everything above must finish within 2 s, so no call may wait for a line that never changes.
  if (!support::SanitizerBuild()) {
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  }
  std::uint32_t b, p, db, sb;
  // GetLine still reports the 9600 requested by SetLine.
  ASSERT_EQ(d.GetLine(b, p, db, sb), 0);
  EXPECT_EQ(b, 9600u);
  EXPECT_EQ(d.GetLineError(), 0);
}

namespace {
// A device with modem lines, the levels set by the test.
class TLinesDispatcher : public TSioWin32Dispatcher {
 public:
  using TSioWin32Dispatcher::TSioWin32Dispatcher;
  // Shutdown is called while lines and reads still exist. The base destructor runs only after this
  // class's members have been destroyed, and ReadModemLines uses them.
  ~TLinesDispatcher() override { Shutdown(); }
  // The levels that ReadModemLines hands to the dispatcher, set directly by the test.
  std::atomic<unsigned> lines{0};
  // Sets the levels and waits until the dispatcher has looked at them and gone on to its next
  // look: the round that saw them has ended.
  bool Set(unsigned levels) {
    lines = levels;
    const unsigned seen = reads.load();
    // A look already under way may have loaded the old levels, so two more looks are awaited. For
    // example, with seen at 10 it waits for 12.
    return WaitFor([&] { return reads.load() >= seen + 2; }, 5000);
  }

 protected:
  // Never fails. Each call counts one look by the dispatcher, which Set waits on.
  bool ReadModemLines(unsigned& l) override {
    l = lines.load();
    ++reads;
    return true;
  }

 private:
  std::atomic<unsigned> reads{0};
};
}  // namespace

TEST(DevicePty, ModemLineStatusTriggersWithInjectedLines) {
  Pty pty;
  TLinesDispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path()), 0);
  Collector col;
  col.d = &d;
  d.RegisterEventTriggerHandler(col.Handler());
  int h = d.AddStatusTrigger(stModem);
  // Only DSR and DCD are watched, so a change in CTS alone must not notify.
  ASSERT_EQ(d.SetStatusTrigger(h, msDSR | msDCD, true), 0);
  ASSERT_TRUE(d.Set(kSerialCTS));  // not watched
  EXPECT_EQ(col.Count(SW_TRIGGERSTATUS), 0);
  // Set directly, without waiting, because the notification is what is awaited.
  d.lines = kSerialCTS | kSerialDSR;
  ASSERT_TRUE(WaitFor([&] { return col.Count(SW_TRIGGERSTATUS, static_cast<WPARAM>(h)) == 1; }, 1000));
  EXPECT_TRUE(d.CheckDSR());
  EXPECT_TRUE(d.CheckCTS());
  // Armed again after the first fire, before the next changes are made.
  ASSERT_EQ(d.SetStatusTrigger(h, msDSR | msDCD, true), 0);
  ASSERT_TRUE(d.Set(kSerialCTS | kSerialDSR | kSerialRI));  // ring alone: not watched
  // RI rises and falls while DSR and DCD stay put, so the count stays at 1.
  ASSERT_TRUE(d.Set(kSerialCTS | kSerialDSR));
  EXPECT_EQ(col.Count(SW_TRIGGERSTATUS), 1);
  // CheckDeltaRI still reports the ring's trailing edge, even though it caused no notification.
  EXPECT_TRUE(d.CheckDeltaRI());  // the trailing edge of the ring
  d.lines = 0;
  // DSR falling is a watched change and produces the second notification.
  EXPECT_TRUE(WaitFor([&] { return col.Count(SW_TRIGGERSTATUS, static_cast<WPARAM>(h)) == 2; }, 1000));
}

TEST(DevicePty, VanishedDeviceSurfacesAsLineBreakWithoutSpinning) {
  Pty pty;
  TSioWin32Dispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path()), 0);
  Collector col;
  col.d = &d;
  d.RegisterEventTriggerHandler(col.Handler());
  int h = d.AddStatusTrigger(stLine);
  ASSERT_EQ(d.SetStatusTrigger(h, 8, true), 0);  // break
  pty.Write("last");
  // The data must be buffered before the master end closes, so the check below can show it
  // survives.
  ASSERT_TRUE(WaitFor([&] { return d.InBuffUsed() == 4; }, 2000));
  // Closing the master end makes the device vanish for the dispatcher.
  pty.CloseMaster();
  ASSERT_TRUE(WaitFor([&] { return col.Count(SW_TRIGGERSTATUS, static_cast<WPARAM>(h)) == 1; }, 2000));
  EXPECT_TRUE(d.CheckLineBreak());
  char buf[4];
  EXPECT_EQ(d.GetBlock(buf, 4), 4);  // what came before is still there
  EXPECT_EQ(std::string(buf, 4), "last");
  // Writing to the vanished device still succeeds. The output thread then drops the data, as the
  // OutBuffUsed check confirms.
  EXPECT_EQ(d.PutString("gone"), 0);  // queued, then dropped by the output thread
  EXPECT_TRUE(WaitFor([&] { return d.OutBuffUsed() == 0; }, 2000));
  double cpu0 = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Less than 0.1 s of CPU time over 400 ms shows that no thread keeps retrying the dead device.
  EXPECT_LT(ProcessCpuSeconds() - cpu0, 0.1);
  auto t0 = Clock::now();
  d.DonePort();
  if (!support::SanitizerBuild()) {
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  }
  // After DonePort no dispatcher thread is left running.
  EXPECT_EQ(d.RunningThreads(), 0);
}

TEST(DevicePty, FullReceiveRingDoesNotSpinAndLosesNothing) {
  Pty pty;
  TSioWin32Dispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path()), 0);
  // 20000 bytes are written, and the check below expects the input ring to fill to
  // DispatchBufferSize while the rest waits.
  const std::string in = RandomBytes(20000, 3);
  std::thread writer([&] { pty.Write(in.data(), in.size()); });
  ASSERT_TRUE(WaitFor([&] { return d.InBuffUsed() == DispatchBufferSize; }, 3000));
  double cpu0 = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // With the ring full, the reading thread must wait instead of polling.
  EXPECT_LT(ProcessCpuSeconds() - cpu0, 0.1);
  std::string got;
  auto end = Clock::now() + std::chrono::seconds(5);
  // The buffer is drained in whatever amounts are present. Each GetBlock makes room, and the
  // writer's remaining bytes then follow.
  while (got.size() < in.size() && Clock::now() < end) {
    std::uint32_t n = d.InBuffUsed();
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::string b(n, '\0');
    ASSERT_EQ(d.GetBlock(b.data(), n), static_cast<int>(n));
    got += b;
  }
  writer.join();
  // Every byte arrives, in order, despite the stall.
  EXPECT_TRUE(got == in) << got.size();
}

TEST(DevicePty, OutputFlushEndsAPendingWrite) {
  Pty pty;
  TSioWin32Dispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path(), 32768), 0);
  // Nobody reads: the device fills up and the output thread waits inside a write.
  std::size_t queued = 0;
  const std::string block(32768, 'z');
  // Once the device and ring are full, PutBlock may refuse a block; queued counts only the
  // accepted blocks.
  for (int i = 0; i < 40; ++i) {
    if (d.PutBlock(block.data(), static_cast<std::uint32_t>(block.size())) == 0) queued += block.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(d.OutBuffUsed(), 0u);
  auto t0 = Clock::now();
  EXPECT_EQ(d.FlushOutBuffer(), 0);
  // The flush must return even though the output thread is stuck in a write that no reader will
  // complete.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));  // not until a reader comes
  EXPECT_EQ(d.OutBuffUsed(), 0u);
  // Output still works after the flush.
  ASSERT_EQ(d.PutString("after"), 0);
  // What the device still held may come; the flushed ring does not, and output goes on.
  std::string got;
  auto end = Clock::now() + std::chrono::seconds(5);
  // Reads in 50 ms slices until the data ends with "after". Bytes the device already held may come
  // before it.
  while (Clock::now() < end && (got.size() < 5 || got.compare(got.size() - 5, 5, "after") != 0))
    got += pty.Read(65536, 50);
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got.substr(got.size() - 5), "after");
  // Fewer bytes than were accepted arrive, so the flushed contents of the ring were never sent.
  EXPECT_LT(got.size(), queued);
}

TEST(DevicePty, ExpiredTimerDuringABusyWaitDoesNotSpin) {
  Pty pty;
  TSioWin32Dispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path()), 0);
  Collector col;
  col.d = &d;
  d.RegisterEventTriggerHandler(col.Handler());
  int t = d.AddTimerTrigger();
  bool prev;
  // prev receives the earlier busy state. While busy, notifications are held back.
  d.SetEventBusy(prev, true);  // as a wait for text does
  ASSERT_EQ(d.SetTimerTrigger(t, 1, true), 0);
  // 120 ms is past the one-tick deadline, so the timer has expired while the dispatcher is busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  double cpu0 = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Less than 0.1 s of CPU time over 300 ms: an expired but undeliverable timer must not keep
  // waking the dispatcher.
  EXPECT_LT(ProcessCpuSeconds() - cpu0, 0.1);
  EXPECT_EQ(col.Count(SW_TRIGGERTIMER), 0);
  d.SetEventBusy(prev, false);
  // The held-back fire is delivered once the busy state is cleared.
  EXPECT_TRUE(WaitFor([&] { return col.Count(SW_TRIGGERTIMER) == 1; }, 1000));
}

TEST(DevicePty, CloseEndsAllThreadsWithinOneSecond) {
  Pty pty;
  TSioWin32Dispatcher d(nullptr);
  ASSERT_EQ(OpenOn(d, pty.path()), 0);
  // An open port runs three threads, and starting the dispatcher a second time throws.
  EXPECT_EQ(d.RunningThreads(), 3);
  EXPECT_THROW(d.StartDispatcher(), ESIOException);
  // 3000 bytes stay pending because no one reads the far end; the close must not wait for them.
  ASSERT_EQ(d.PutString(std::string(3000, 'x')), 0);
  auto t0 = Clock::now();
  d.DonePort();
  if (!support::SanitizerBuild()) {
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  }
  EXPECT_EQ(d.RunningThreads(), 0);
  EXPECT_FALSE(d.DispatcherStarted());
  // After closing, the device descriptor is reset to -1.
  EXPECT_EQ(d.DeviceHandle(), -1);
}

TEST(DevicePty, CloseInsideAHandlerIsCompletedByTheDispatchThread) {
  Pty pty;
  // Allocated on the heap so it is deleted only after its threads have ended.
  auto* d = new TSioWin32Dispatcher(nullptr);
  ASSERT_EQ(OpenOn(*d, pty.path()), 0);
  struct Closer {
    TSioBaseDispatcher* d;
    std::atomic<int> calls{0};
    void On(UINT msg, WPARAM, LPARAM) {
      if (msg != SW_TRIGGERDATA) return;
      ++calls;
      // Closing from inside the handler, on the dispatch thread, leaves the close to be finished
      // once the handler returns.
      d->DonePort();
    }
  } closer{d};
  d->RegisterEventTriggerHandler(TSioNotifyEvent::Of<&Closer::On>(&closer));
  d->AddDataTrigger("BYE", false);
  d->AddDataTrigger("E", false);  // completed by the same byte: not notified after the close
  pty.Write("BYE");
  ASSERT_TRUE(WaitFor([&] { return d->CloseDeferred(); }, 2000));
  // The threads end on their own, with no further call from the test.
  ASSERT_TRUE(WaitFor([&] { return d->RunningThreads() == 0; }, 1000));
  EXPECT_EQ(closer.calls.load(), 1);
  // The close leaves nothing in the input buffer.
  EXPECT_EQ(d->InBuffUsed(), 0u);
  delete d;
}

TEST(DeviceTapi, HandedOverDescriptors) {
  TSioTAPI32Dispatcher none(nullptr, -1);
  // A descriptor of -1 gives ecCommNotOpen and no port.
  EXPECT_EQ(none.InitPort(nullptr, 9600, 0, 8, 1, 4096, 4096, true, true), ecCommNotOpen);

  // Descriptor 0 is a descriptor like any other.
  Pty pty;
  int slave = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Standard input is saved, so that descriptor 0 can be pointed at the pty and restored
  // afterwards.
  int savedStdin = dup(0);
  ASSERT_EQ(dup2(slave, 0), 0);
  // Descriptor 0 now holds the device, so the original slave descriptor is no longer needed.
  close(slave);
  {
    TSioTAPI32Dispatcher d(nullptr, 0);
    ASSERT_EQ(d.InitPort(nullptr, 9600, 0, 8, 1, 4096, 4096, true, true), 0);
    // The dispatcher works on the descriptor it was given, 0, and does not open another.
    EXPECT_EQ(d.DeviceHandle(), 0);
    pty.Write("ok");
    EXPECT_TRUE(WaitFor([&] { return d.InBuffUsed() == 2; }, 2000));
    ASSERT_EQ(d.PutString("AT"), 0);
    EXPECT_EQ(pty.Read(2), "AT");
  }
  // Runs after the dispatcher's scope has ended, so it no longer uses descriptor 0.
  dup2(savedStdin, 0);
  close(savedStdin);
}
