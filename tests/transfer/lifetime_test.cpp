// A transfer follows its port and its component. Whatever the user's code does to them (close
// or free the port, free the component, cancel), from inside the run's events or from outside
// any event, the run ends with its finish notice (silently for a freed component), the
// history tells how the file went, nothing hangs, the peer is let go, and the component works
// again on a reopened port. Against the real peers: lrzsz, C-Kermit, and a pipe for ASCII.
#include <algorithm>
#include <memory>

#include "kermit_harness.h"
#include "tests/support/CpuTime.h"
#include "tests/support/LifetimeCells.h"
#include "tests/support/Child.h"
#include "transfer/SioProtocol.h"
#include "transfer/Swbplus.h"
#include "xfer_harness.h"

using namespace xfer;
using support::LifeAction;
using support::LifeCell;

namespace {

enum class Kind { XmodemCrcIn, ZmodemIn, ZmodemOut, KermitIn, KermitOut, AsciiIn, AsciiOut };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::XmodemCrcIn: return "XmodemCrcIn";
    case Kind::ZmodemIn: return "ZmodemIn";
    case Kind::ZmodemOut: return "ZmodemOut";
    case Kind::KermitIn: return "KermitIn";
    case Kind::KermitOut: return "KermitOut";
    case Kind::AsciiIn: return "AsciiIn";
    case Kind::AsciiOut: return "AsciiOut";
  }
  return "?";
}

bool Sends(Kind k) { return k == Kind::ZmodemOut || k == Kind::KermitOut || k == Kind::AsciiOut; }

constexpr std::size_t kSize = 96 * 1024;
constexpr int kMoved = 4096;  // bytes moved before the user acts
constexpr std::uint64_t kLineRate = 64000;

// Text for ASCII, every byte value for the others.
std::string Payload(Kind k) {
  if (k != Kind::AsciiIn && k != Kind::AsciiOut) return RandomData(kSize, 7);
  std::string s;
  while (s.size() < 8 * kSize) s += "Messwert " + std::to_string(s.size()) + " pH 7.2\r\n";
  return s;
}

// A form with a port, a history and the protocol component, and the peer on the other end.
// The user's code may free the port or the component: each is freed here only when still there.
class Bench {
 public:
  Bench(Kind kind, int com, const fs::path& dir) : kind_(kind), dir_(dir), history(dir / "SIO.HIS") {
    const bool kermit = kind == Kind::KermitIn || kind == Kind::KermitOut;
    relay_ = std::make_unique<Relay>(!kermit);  // C-Kermit wants a terminal
    // At a line's pace the user acts while the file is still on its way.
    relay_->toNear.bytesPerSec = relay_->toFar.bytesPerSec = kLineRate;
    var_ = "SIO_COM" + std::to_string(com);
    ::setenv(var_.c_str(), relay_->nearEnd.path().c_str(), 1);
    port = NewPort(com);
    log = new TSioProtocolLog(&form);
    log->SetHistoryName(history.string());
    protocol = new TSioProtocol(&form);
    protocol->SetOnProtocolFinish([this](TSioCustomProtocol*, int code) {
      ++finishes;
      finishCode = code;
    });
  }
  ~Bench() {
    KillPeer();
    delete protocol;
    delete log;
    delete port;
    // Whatever a freed port left behind goes before the relay does.
    PumpUntil([] { return false; }, 50);
    ::unsetenv(var_.c_str());
  }

  TSioComPort* NewPort(int com) {
    auto p = std::make_unique<TSioComPort>(&form);
    p->SetComNumber(static_cast<std::uint16_t>(com));
    p->SetBaud(115200);
    p->SetInSize(16384);
    p->SetOutSize(16384);
    p->SetOpen(true);
    return p.release();
  }

  // A new port on the line of a freed one: the line comes free once the freed port's
  // dispatcher threads have gone.
  bool PortAgain(int com) {
    return PumpUntil(
        [&] {
          try {
            port = NewPort(com);
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        10000);
  }

  // Starts our side and the peer's.
  void Start() {
    const std::string data = Payload(kind_);
    const fs::path near = dir_ / "near", far = dir_ / "far";
    protocol->SetUpcaseFileNames(false);
    protocol->SetStatusInterval(1);
    protocol->SetDestinationDirectory(near.string());
    switch (kind_) {
      case Kind::XmodemCrcIn:
        WriteFile(far / "big.bin", data);
        protocol->SetProtocolType(ptXmodemCRC);
        protocol->SetFileName((near / "x.bin").string());
        peer_ = std::make_unique<Peer>(*relay_, far, std::vector<std::string>{"sx", "-q", "big.bin"});
        protocol->StartReceive();
        break;
      case Kind::ZmodemIn:
        WriteFile(far / "big.bin", data);
        protocol->SetProtocolType(ptZmodem);
        peer_ = std::make_unique<Peer>(*relay_, far, std::vector<std::string>{"sz", "-q", "big.bin"});
        protocol->StartReceive();
        break;
      case Kind::ZmodemOut:
        WriteFile(near / "big.bin", data);
        protocol->SetProtocolType(ptZmodem);
        protocol->SetFileMask((near / "big.bin").string());
        peer_ = std::make_unique<Peer>(*relay_, far, std::vector<std::string>{"rz", "-q"});
        protocol->StartTransmit();
        break;
      case Kind::KermitIn:
        WriteFile(far / "big.bin", data);
        protocol->SetProtocolType(ptKermit);
        protocol->StartReceive();
        kermit_ = std::make_unique<kermit::CKermit>(relay_->farEnd.path(), far.string(), "",
                                                    std::vector<std::string>{"-s", "big.bin"});
        break;
      case Kind::KermitOut:
        WriteFile(near / "big.bin", data);
        protocol->SetProtocolType(ptKermit);
        protocol->SetFileMask((near / "big.bin").string());
        kermit_ = std::make_unique<kermit::CKermit>(relay_->farEnd.path(), far.string(), "",
                                                    std::vector<std::string>{"-r"});
        protocol->StartTransmit();
        break;
      case Kind::AsciiIn:
        WriteFile(far / "big.txt", data);
        protocol->SetProtocolType(ptAscii);
        protocol->SetFileName((near / "a.txt").string());
        peer_ = std::make_unique<Peer>(*relay_, far,
                                       std::vector<std::string>{"sh", "-c", "cat big.txt; exec sleep 60"});
        protocol->StartReceive();
        break;
      case Kind::AsciiOut:
        WriteFile(near / "big.txt", data);
        protocol->SetProtocolType(ptAscii);
        protocol->SetFileMask((near / "big.txt").string());
        peer_ = std::make_unique<Peer>(*relay_, far, std::vector<std::string>{"sh", "-c", "exec cat > got.txt"});
        protocol->StartTransmit();
        break;
    }
  }

  void Act(LifeAction a) {
    acted = true;
    sentBeforeAct = relay_->toFar.passed;
    cansBeforeAct = relay_->toFar.cans;
    switch (a) {
      case LifeAction::ClosePort:
        port->SetOpen(false);
        break;
      case LifeAction::FreePort:
        delete std::exchange(port, nullptr);
        break;
      case LifeAction::FreeComponent:
        delete std::exchange(protocol, nullptr);
        break;
      case LifeAction::Cancel:
        protocol->CancelProtocol();
        break;
    }
  }

  // Acts once, in the named event (when the run has moved a few blocks) or, for "Outside", from
  // the window thread between events.
  void ActIn(const LifeCell& cell) {
    const LifeAction a = cell.action;
    auto moved = [](TSioCustomProtocol* cp) { return cp->GetBytesTransferred() > kMoved; };
    if (cell.where == "OnProtocolAccept")
      protocol->SetOnProtocolAccept([this, a](TSioCustomProtocol*, bool&, std::string&) {
        if (!acted) Act(a);
      });
    if (cell.where == "OnProtocolLog")
      protocol->SetOnProtocolLog([this, a](TSioCustomProtocol*, std::uint16_t) {
        if (!acted) Act(a);
      });
    if (cell.where == "OnProtocolStatus")
      protocol->SetOnProtocolStatus([this, a, moved](TSioCustomProtocol* cp, std::uint16_t) {
        if (!acted && moved(cp)) Act(a);
      });
    if (cell.where == "OnProtocolFinish")
      protocol->SetOnProtocolFinish([this, a](TSioCustomProtocol*, int code) {
        ++finishes;
        finishCode = code;
        if (!acted) Act(a);
      });
    Start();
    if (cell.Outside()) {
      ASSERT_TRUE(PumpUntil([&] { return protocol->GetBytesTransferred() > kMoved; }, 30000));
      Act(a);
    }
  }

  // Whether the cancel went to the peer after the user acted: for ZModem a run of CANs (a
  // header has one or two), for Kermit a packet.
  bool ToldAfterAct() {
    const bool zmodem = kind_ == Kind::ZmodemIn || kind_ == Kind::ZmodemOut;
    return PumpUntil(
        [&] {
          return zmodem ? relay_->toFar.cans >= cansBeforeAct + 5 : relay_->toFar.passed > sentBeforeAct;
        },
        5000);
  }
  // The peer's exit code, or -1 while it still runs after ms. With `cut` our side has stopped
  // reading: as on a serial line, what the peer still sends is lost rather than held up in the
  // relay, so the peer goes on to read what it was told.
  int PeerWait(int ms, bool cut = true) {
    if (cut) CutFromPeer();
    return peer_ ? peer_->Wait(ms) : kermit_ ? kermit_->Wait(ms) : 0;
  }
  void CutFromPeer() { relay_->toNear.cut = true; }
  void KillPeer() {
    if (peer_) peer_->Kill();
    if (kermit_) kermit_->Kill();
  }
  std::string History() const { return ReadFile(history); }
  std::string PeerLog() const { return peer_ ? peer_->Log() : std::string(); }

  TSioComponentOwner form;
  TSioComPort* port = nullptr;
  TSioProtocolLog* log = nullptr;
  TSioProtocol* protocol = nullptr;
  int finishes = 0;
  int finishCode = 1;
  bool acted = false;
  std::uint64_t sentBeforeAct = 0, cansBeforeAct = 0;

 private:
  Kind kind_;
  fs::path dir_;
  std::unique_ptr<Relay> relay_;
  std::string var_;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<kermit::CKermit> kermit_;

 public:
  const fs::path history;
};

struct Case {
  Kind kind;
  LifeCell cell;
};

// The table's cells for the events named; `only` keeps the cells of these actions.
std::vector<Case> Cases(Kind kind, const std::vector<std::string>& events, std::vector<LifeAction> only = {}) {
  std::vector<Case> cases;
  for (const LifeCell& c : support::LifeTable(events))
    if (only.empty() || std::find(only.begin(), only.end(), c.action) != only.end()) cases.push_back({kind, c});
  return cases;
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return std::string(KindName(info.param.kind)) + "_" +
         support::LifeCellName(testing::TestParamInfo<LifeCell>(info.param.cell, info.index));
}

int gCom = 150;

// The peer let go of a cancelled run: it ends within the cancel's own bound (a receiver that
// cancels watches the sender until it stops, two seconds at most) and its reaction to it.
// ASCII has no cancel to send: its peer is not told. A freed component's run goes on
// cancelling on its own, so the line stays as it is; after a finish our side no longer reads it.
constexpr int kLetGoMs = 5000;
void ExpectPeerLetGo(Bench& b, const Case& c) {
  const bool freed = c.cell.action == LifeAction::FreeComponent;
  if (c.kind == Kind::AsciiIn || c.kind == Kind::AsciiOut) return;
  EXPECT_NE(b.PeerWait(kLetGoMs, !freed), -1) << "the peer still waits\n" << b.PeerLog();
}

// ---------------------------------------------------------------------------------------
// Every action in every event of the run, and outside
// ---------------------------------------------------------------------------------------
class TransferLifetime : public XferTest, public testing::WithParamInterface<Case> {};

TEST_P(TransferLifetime, RunEndsAndThePeerIsLetGo) {
  const Case& c = GetParam();
  const LifeAction a = c.cell.action;
  const bool atFinish = c.cell.where == "OnProtocolFinish";
  Bench b(c.kind, gCom++, dir);
  b.ActIn(c.cell);
  ASSERT_TRUE(PumpUntil([&] { return b.acted; }, 60000)) << "the event never came";
  if (a == LifeAction::FreeComponent) {
    // Freed: nothing more is heard of the run, and the peer is told (or, after the finish,
    // has ended well).
    PumpUntil([] { return false; }, 200);
    if (atFinish)
      EXPECT_EQ(b.PeerWait(15000), 0) << b.PeerLog();
    else
      ExpectPeerLetGo(b, c);
  } else {
    ASSERT_TRUE(PumpUntil([&] { return b.finishes > 0; }, 30000)) << "no finish notice";
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(b.finishes, 1);
    if (atFinish) {
      EXPECT_EQ(b.finishCode, 0);
    } else if (a == LifeAction::Cancel) {
      EXPECT_NE(b.finishCode, 0);
      ExpectPeerLetGo(b, c);
    } else {
      EXPECT_EQ(b.finishCode, ecCommNotOpen);
    }
    EXPECT_FALSE(b.protocol->GetInProgress());
  }
  const std::string his = b.History();
  const std::string dirWord = Sends(c.kind) ? " transmit " : " receive ";
  if (atFinish)
    EXPECT_NE(his.find(dirWord + "finished OK"), std::string::npos) << his;
  else
    EXPECT_NE(his.find(dirWord + "failed"), std::string::npos) << his;
}

INSTANTIATE_TEST_SUITE_P(
    ZmodemReceive, TransferLifetime,
    testing::ValuesIn(Cases(Kind::ZmodemIn, {"OnProtocolAccept", "OnProtocolLog", "OnProtocolStatus",
                                             "OnProtocolFinish"})),
    CaseName);
INSTANTIATE_TEST_SUITE_P(ZmodemSend, TransferLifetime,
                         testing::ValuesIn(Cases(Kind::ZmodemOut,
                                                 {"OnProtocolLog", "OnProtocolStatus", "OnProtocolFinish"})),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(
    KermitReceive, TransferLifetime,
    testing::ValuesIn(Cases(Kind::KermitIn, {"OnProtocolAccept", "OnProtocolLog", "OnProtocolStatus",
                                             "OnProtocolFinish"})),
    CaseName);
// The others' cancels, by a freed component or the user.
std::vector<Case> CancelCases() {
  std::vector<Case> cases;
  for (Kind k : {Kind::XmodemCrcIn, Kind::KermitOut, Kind::AsciiIn, Kind::AsciiOut})
    for (const Case& c : Cases(k, {"OnProtocolStatus"}, {LifeAction::FreeComponent, LifeAction::Cancel}))
      cases.push_back(c);
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Cancels, TransferLifetime, testing::ValuesIn(CancelCases()), CaseName);

// ---------------------------------------------------------------------------------------
// The port goes under every protocol and direction; the component works again afterwards
// ---------------------------------------------------------------------------------------
class PortGone : public XferTest, public testing::WithParamInterface<Case> {};

TEST_P(PortGone, RunEndsWithItsErrorAndTheComponentWorksAgain) {
  const Case& c = GetParam();
  const int com = gCom++;
  Bench b(c.kind, com, dir);
  b.ActIn(c.cell);
  ASSERT_TRUE(PumpUntil([&] { return b.finishes > 0; }, 30000)) << "no finish notice";
  EXPECT_EQ(b.finishCode, ecCommNotOpen);
  EXPECT_FALSE(b.protocol->GetInProgress());
  EXPECT_NE(b.History().find(Sends(c.kind) ? " transmit failed" : " receive failed"), std::string::npos)
      << b.History();
  b.KillPeer();
  // On the port opened again (or a new one), a new run starts and can be cancelled.
  if (b.port != nullptr) {
    // A close made inside an event ends once the event has; the reopen follows it.
    b.port->SetOpen(true);
    ASSERT_TRUE(PumpUntil([&] { return b.port->GetPortState() == psOpen; }, 10000));
    // The ended run's triggers did not come back with the port.
    TTriggerSave triggers;
    b.port->Dispatcher()->SaveTriggers(triggers);
    EXPECT_TRUE(triggers.Timers.empty() && triggers.Data.empty() && triggers.Status.empty());
  } else {
    ASSERT_TRUE(b.PortAgain(com));
    b.protocol->SetComPort(b.port);
  }
  b.finishes = 0;
  // What the old peer left on the line may end the new run at once: its start is what counts.
  int started = 0;
  b.protocol->SetOnProtocolStatus([&](TSioCustomProtocol*, std::uint16_t o) { started += (o & apFirstCall) != 0; });
  b.protocol->SetOnProtocolLog(nullptr);
  b.protocol->StartReceive();
  EXPECT_EQ(started, 1);
  b.protocol->CancelProtocol();
  ASSERT_TRUE(PumpUntil([&] { return b.finishes > 0; }, 30000)) << "the new run did not end";
  EXPECT_FALSE(b.protocol->GetInProgress());
}

std::vector<Case> PortCases() {
  std::vector<Case> cases;
  for (Kind k : {Kind::XmodemCrcIn, Kind::ZmodemIn, Kind::KermitIn, Kind::KermitOut, Kind::AsciiIn,
                 Kind::AsciiOut})
    for (LifeAction a : {LifeAction::ClosePort, LifeAction::FreePort})
      for (const char* where : {"OnProtocolStatus", support::kOutside}) cases.push_back({k, {a, where}});
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Transfers, PortGone, testing::ValuesIn(PortCases()), CaseName);

// B+: the host's download to the component is under way when the port goes. The host
// simulator is on a pty of its own; the component answers its session start as a terminal does.
TEST_F(XferTest, BPlusDownloadEndsWhenThePortGoes) {
  const std::string file = RandomData(4 << 20, 11);
  WriteFile(dir / "far" / "down.bin", file);
  for (LifeAction a : {LifeAction::ClosePort, LifeAction::FreePort})
    for (const char* where : {"OnProtocolStatus", support::kOutside}) {
      const LifeCell cell{a, where};
      SCOPED_TRACE(support::LifeActionName(a) + std::string(" ") + where);
      const int com = gCom++;
      support::Simulator host("bplus-host", {"--log", (dir / "host.log").string()}, com);
      TSioComponentOwner form;
      auto* port = new TSioComPort(&form);
      port->SetComNumber(static_cast<std::uint16_t>(com));
      port->SetBaud(115200);
      port->SetOpen(true);
      TSioProtocolLog log(&form);
      const fs::path history = dir / (std::string("bp_") + support::LifeActionName(a) + where + ".his");
      log.SetHistoryName(history.string());
      TSioProtocol protocol(&form);
      protocol.SetProtocolType(ptBPlus);
      protocol.SetUpcaseFileNames(false);
      protocol.SetStatusInterval(1);
      protocol.SetDestinationDirectory((dir / "near").string());
      int finishes = 0, code = 1;
      bool acted = false;
      auto act = [&] {
        acted = true;
        if (a == LifeAction::ClosePort)
          port->SetOpen(false);
        else
          delete std::exchange(port, nullptr);
      };
      protocol.SetOnProtocolFinish([&](TSioCustomProtocol*, int c) {
        ++finishes;
        code = c;
      });
      if (!cell.Outside())
        protocol.SetOnProtocolStatus([&](TSioCustomProtocol* cp, std::uint16_t) {
          if (!acted && cp->GetBytesTransferred() > kMoved) act();
        });
      ASSERT_TRUE(host.Command("download " + (dir / "far" / "down.bin").string()));
      // The terminal's part of the session start, through the component.
      bool started = false, upload = false, inDle = false, esc = false;
      ASSERT_TRUE(PumpUntil(
          [&] {
            if (inDle) {
              bool start = false, error = false;
              protocol.ProcessDLE(false, start, upload, error);
              started = start;
              inDle = !error && !start;
              return started;
            }
            std::uint8_t c = 0;
            while (!inDle && port->CharReady()) {
              c = static_cast<std::uint8_t>(port->GetChar());
              if (c == bpENQ) protocol.ProcessENQ();
              if (esc && c == 'I') protocol.ProcessESCI(25, 80);
              if (c == bpDLE) inDle = protocol.PrepareProcessDLE() != 0;
              esc = c == bpESC;
            }
            return false;
          },
          20000))
          << "host: " << host.ReadLine(100) << "\n" << ReadFile(dir / "host.log");
      ASSERT_FALSE(upload);
      protocol.StartReceive();
      if (cell.Outside()) {
        ASSERT_TRUE(PumpUntil([&] { return protocol.GetBytesTransferred() > kMoved; }, 20000));
        act();
      }
      ASSERT_TRUE(PumpUntil([&] { return finishes > 0; }, 30000)) << "no finish notice";
      EXPECT_EQ(code, ecCommNotOpen);
      EXPECT_FALSE(protocol.GetInProgress());
      EXPECT_NE(ReadFile(history).find("B+ receive failed"), std::string::npos) << ReadFile(history);
      delete port;
    }
}

// ---------------------------------------------------------------------------------------
// A freed component's run that still waits for its peer
// ---------------------------------------------------------------------------------------
// The component is freed while its Kermit receive runs, and the sender's answers are lost from
// then on: the run goes on alone, waiting for the sender to let go. Meanwhile the port is
// closed, or freed, or a new run starts on it. The lone run goes with it (the sanitizers see
// it freed once, and never used after), nothing hangs, and the port and a new run work.
TEST_F(XferTest, LoneRunGoesWithItsPortOrForANewRun) {
  for (const char* what : {"close", "free", "new run"}) {
    SCOPED_TRACE(what);
    const int com = gCom++;
    Bench b(Kind::KermitIn, com, dir);
    b.protocol->SetOnProtocolStatus([&](TSioCustomProtocol* cp, std::uint16_t) {
      if (b.acted || cp->GetBytesTransferred() <= kMoved) return;
      b.CutFromPeer();
      b.Act(LifeAction::FreeComponent);
    });
    b.Start();
    ASSERT_TRUE(PumpUntil([&] { return b.acted; }, 60000)) << "the event never came";
    ASSERT_TRUE(b.ToldAfterAct()) << "nothing went to the peer";
    std::unique_ptr<TSioProtocol> second;
    if (what == std::string("close")) {
      b.port->SetOpen(false);
      ASSERT_TRUE(PumpUntil([&] { return b.port->GetPortState() == psClosed; }, 10000));
      b.port->SetOpen(true);
      EXPECT_EQ(b.port->GetPortState(), psOpen);
    } else if (what == std::string("free")) {
      delete std::exchange(b.port, nullptr);
      ASSERT_TRUE(b.PortAgain(com));
    } else {
      second = std::make_unique<TSioProtocol>(&b.form);
      second->SetComPort(b.port);
      second->SetProtocolType(ptKermit);
      int finishes = 0;
      second->SetOnProtocolFinish([&](TSioCustomProtocol*, int) { ++finishes; });
      second->StartReceive();
      EXPECT_TRUE(second->GetInProgress());
      second->CancelProtocol();
      ASSERT_TRUE(PumpUntil([&] { return finishes > 0; }, 30000)) << "the new run did not end";
      PumpUntil([] { return false; }, 200);
      EXPECT_EQ(finishes, 1);
    }
  }
}

// ---------------------------------------------------------------------------------------
// A cancel inside an event that then runs a box
// ---------------------------------------------------------------------------------------
// The cancel waits for the event to return; meanwhile the window thread, pumping for the box,
// stays idle.
TEST_F(XferTest, CancelInsideAnEventWithABoxWaitsIdly) {
  Bench b(Kind::ZmodemIn, gCom++, dir);
  double cpu = -1;
  b.protocol->SetOnProtocolStatus([&](TSioCustomProtocol* cp, std::uint16_t) {
    if (b.acted || cp->GetBytesTransferred() <= kMoved) return;
    b.acted = true;
    cp->CancelProtocol();
    const double t0 = support::ThreadCpuSeconds();
    PumpUntil([] { return false; }, 2000);  // the box
    cpu = support::ThreadCpuSeconds() - t0;
  });
  b.Start();
  ASSERT_TRUE(PumpUntil([&] { return b.finishes > 0; }, 30000));
  EXPECT_GE(cpu, 0);
  EXPECT_LT(cpu, 0.3) << "the window thread spun while the box was open";
  EXPECT_EQ(b.finishCode, ecCancelRequested);
  EXPECT_NE(b.PeerWait(15000), -1) << "the peer still waits";
}

}  // namespace
