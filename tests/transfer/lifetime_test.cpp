// A transfer follows its port and its component. Whatever the user's code does to them (close
// or free the port, free the component, cancel), from inside the run's events or from outside
// any event, the run ends with its finish notice (silently for a freed component), the
// history tells how the file went, nothing hangs, the peer is let go, and the component works
// again on a reopened port. Against the real peers: lrzsz, C-Kermit, and a pipe for ASCII.
#include <algorithm>
#include <memory>
#include <sstream>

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

enum class Kind {
  XmodemCrcIn,
  XmodemCrcOut,
  YmodemIn,
  YmodemOut,
  ZmodemIn,
  ZmodemOut,
  KermitIn,
  KermitOut,
  AsciiIn,
  AsciiOut
};

const char* KindName(Kind k) {
  switch (k) {
    case Kind::XmodemCrcIn: return "XmodemCrcIn";
    case Kind::XmodemCrcOut: return "XmodemCrcOut";
    case Kind::YmodemIn: return "YmodemIn";
    case Kind::YmodemOut: return "YmodemOut";
    case Kind::ZmodemIn: return "ZmodemIn";
    case Kind::ZmodemOut: return "ZmodemOut";
    case Kind::KermitIn: return "KermitIn";
    case Kind::KermitOut: return "KermitOut";
    case Kind::AsciiIn: return "AsciiIn";
    case Kind::AsciiOut: return "AsciiOut";
  }
  return "?";
}

bool Sends(Kind k) {
  return k == Kind::XmodemCrcOut || k == Kind::YmodemOut || k == Kind::ZmodemOut || k == Kind::KermitOut ||
         k == Kind::AsciiOut;
}
bool IsAscii(Kind k) { return k == Kind::AsciiIn || k == Kind::AsciiOut; }
bool IsKermit(Kind k) { return k == Kind::KermitIn || k == Kind::KermitOut; }
bool IsZmodem(Kind k) { return k == Kind::ZmodemIn || k == Kind::ZmodemOut; }
// A batch carries two files, so that the end of the first one lies inside the run.
bool Batch(Kind k) {
  return k == Kind::YmodemIn || k == Kind::YmodemOut || IsZmodem(k) || IsKermit(k);
}
// The history keeps a failed file that the receiver can resume (DeleteFailed's default).
bool Resumable(Kind k) { return k == Kind::ZmodemIn; }

constexpr std::size_t kSize = 48 * 1024;
constexpr int kMoved = 4096;  // bytes moved before the user acts
constexpr std::uint64_t kLineRate = 64000;

// The files of a run: text for ASCII, every byte value for the others.
std::vector<std::string> PayloadsOf(Kind k) {
  if (IsAscii(k)) {
    std::string s;
    while (s.size() < kSize) s += "Messwert " + std::to_string(s.size()) + " pH 7.2\r\n";
    return {s};
  }
  if (!Batch(k)) return {RandomData(kSize, 7)};
  return {RandomData(kSize, 7), RandomData(kSize / 6, 8)};
}
const char* const kNames[] = {"one.bin", "two.bin"};

// A form with a port, a history and the protocol component, and the peer on the other end.
// The user's code may free the port or the component: each is freed here only when still there.
class Bench {
 public:
  Bench(Kind kind, int com, const fs::path& dir)
      : kind_(kind), dir_(dir), payloads_(PayloadsOf(kind)), history(dir / "SIO.HIS") {
    relay_ = std::make_unique<Relay>(!IsKermit(kind));  // C-Kermit wants a terminal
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
    protocol->SetOnProtocolError([this](TSioCustomProtocol*, int code) { errors.push_back(code); });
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

  // Starts our side and the peer's. A sender of ours starts before its X/YModem peer, whose
  // first handshake its start would flush; with `peerListens` the peer is there and waits for
  // it first (its words to a port without a run are flushed), so that what the start sends
  // finds it listening.
  void Start(bool peerListens = false) {
    const fs::path near = dir_ / "near", far = dir_ / "far";
    const fs::path from = Sends(kind_) ? near : far;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < payloads_.size(); ++i) {
      names.push_back(IsAscii(kind_) ? "big.txt" : kNames[i]);
      WriteFile(from / names.back(), payloads_[i]);
    }
    auto peer = [&](std::vector<std::string> args) {
      for (const std::string& n : names)
        if (args[0] == "sx" || args[0] == "sb" || args[0] == "sz") args.push_back(n);
      peer_ = std::make_unique<Peer>(*relay_, far, args);
    };
    auto peerFirst = [&](std::vector<std::string> args) {
      peer(std::move(args));
      ASSERT_TRUE(PumpUntil([&] { return relay_->toNear.passed > 0; }, 10000)) << "the peer is silent";
    };
    auto kermit = [&](std::vector<std::string> action) {
      if (action[0] == "-s") action.insert(action.end(), names.begin() + 1, names.end());
      kermit_ = std::make_unique<kermit::CKermit>(relay_->farEnd.path(), far.string(), "", action);
    };
    protocol->SetUpcaseFileNames(false);
    protocol->SetStatusInterval(1);
    protocol->SetDestinationDirectory(near.string());
    protocol->SetAsciiEOFTimeout(18);  // a second of silence ends an ASCII receive
    protocol->SetFileMask((near / (IsAscii(kind_) ? "*.txt" : "*.bin")).string());
    switch (kind_) {
      case Kind::XmodemCrcIn:
        protocol->SetProtocolType(ptXmodemCRC);
        protocol->SetFileName((near / "x.bin").string());
        peer({"sx", "-q"});
        protocol->StartReceive();
        break;
      case Kind::XmodemCrcOut:
        protocol->SetProtocolType(ptXmodemCRC);
        if (peerListens) peerFirst({"rx", "-q", "-c", "got.bin"});
        protocol->StartTransmit();
        if (!peerListens) peer({"rx", "-q", "-c", "got.bin"});
        break;
      case Kind::YmodemIn:
        protocol->SetProtocolType(ptYmodem);
        peer({"sb", "-q"});
        protocol->StartReceive();
        break;
      case Kind::YmodemOut:
        protocol->SetProtocolType(ptYmodem);
        if (peerListens) peerFirst({"rb", "-q"});
        protocol->StartTransmit();
        if (!peerListens) peer({"rb", "-q"});
        break;
      case Kind::ZmodemIn:
        protocol->SetProtocolType(ptZmodem);
        peer({"sz", "-q"});
        protocol->StartReceive();
        break;
      case Kind::ZmodemOut:
        protocol->SetProtocolType(ptZmodem);
        peer({"rz", "-q"});
        protocol->StartTransmit();
        break;
      case Kind::KermitIn:
        protocol->SetProtocolType(ptKermit);
        protocol->StartReceive();
        kermit({"-s", names[0]});
        break;
      case Kind::KermitOut:
        protocol->SetProtocolType(ptKermit);
        kermit({"-r"});
        protocol->StartTransmit();
        break;
      case Kind::AsciiIn:
        protocol->SetProtocolType(ptAscii);
        protocol->SetFileName((near / "a.txt").string());
        peer({"sh", "-c", "cat big.txt; exec sleep 60"});
        protocol->StartReceive();
        break;
      case Kind::AsciiOut:
        protocol->SetProtocolType(ptAscii);
        peer({"sh", "-c", "exec cat > got.txt"});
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

  // Acts once, in the named event (mid-file: when the run has moved a few blocks) or, for
  // "Outside", from the window thread between events.
  void ActIn(const LifeCell& cell) {
    const LifeAction a = cell.action;
    const std::string& where = cell.where;
    auto moved = [](TSioCustomProtocol* cp) { return cp->GetBytesTransferred() > kMoved; };
    if (where == "OnProtocolAccept")
      protocol->SetOnProtocolAccept([this, a](TSioCustomProtocol*, bool&, std::string&) {
        if (!acted) Act(a);
      });
    if (where == "OnProtocolLog" || where == support::kFileOkLog)
      protocol->SetOnProtocolLog([this, a, where](TSioCustomProtocol*, std::uint16_t code) {
        const bool ok = code == lfReceiveOk || code == lfTransmitOk;
        if (!acted && (where == "OnProtocolLog" || ok)) Act(a);
      });
    if (where == "OnProtocolStatus" || where == support::kFirstStatus || where == support::kFileEndStatus)
      protocol->SetOnProtocolStatus([this, a, where, moved](TSioCustomProtocol* cp, std::uint16_t options) {
        const bool now = where == support::kFirstStatus     ? (options & apFirstCall) != 0
                         : where == support::kFileEndStatus ? cp->GetProtocolStatus() == psEndFile
                                                            : moved(cp);
        if (!acted && now) Act(a);
      });
    if (where == "OnProtocolFinish")
      protocol->SetOnProtocolFinish([this, a](TSioCustomProtocol*, int code) {
        ++finishes;
        finishCode = code;
        if (!acted) Act(a);
      });
    Start(where == support::kFirstStatus);
    if (cell.Outside()) {
      ASSERT_TRUE(PumpUntil([&] { return protocol->GetBytesTransferred() > kMoved; }, 30000));
      Act(a);
    }
  }

  // Whether the cancel went to the peer after the user acted: for ZModem a run of CANs (a
  // header has one or two), for Kermit a packet.
  bool ToldAfterAct() {
    const bool zmodem = IsZmodem(kind_);
    return PumpUntil(
        [&] {
          return zmodem ? relay_->toFar.cans >= cansBeforeAct + 5 : relay_->toFar.passed > sentBeforeAct;
        },
        5000);
  }
  // The run of a freed component, which goes on alone until its peer has taken the cancel, has
  // ended: its triggers are gone from the port.
  bool LoneRunEnded(int ms) {
    return PumpUntil(
        [&] {
          if (!port || !port->Dispatcher()) return true;
          TTriggerSave t;
          port->Dispatcher()->SaveTriggers(t);
          return t.Timers.empty() && t.Status.empty();
        },
        ms);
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
  // The peer's own words and what passed the line each way, for a failure's message.
  std::string PeerLog() const {
    return (peer_ ? peer_->Log() : std::string()) + "\nto the peer " + std::to_string(relay_->toFar.passed) +
           " bytes (" + std::to_string(relay_->toFar.cans) + " CAN), from it " + std::to_string(relay_->toNear.passed);
  }
  const std::vector<std::string>& Payloads() const { return payloads_; }

  TSioComponentOwner form;
  TSioComPort* port = nullptr;
  TSioProtocolLog* log = nullptr;
  TSioProtocol* protocol = nullptr;
  int finishes = 0;
  int finishCode = 1;
  std::vector<int> errors;
  bool acted = false;
  std::uint64_t sentBeforeAct = 0, cansBeforeAct = 0;

 private:
  Kind kind_;
  fs::path dir_;
  std::vector<std::string> payloads_;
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

// The end lines of a history ("finished OK" lines and "failed" lines, with what follows the
// file's name on a failed one).
struct EndLines {
  int ok = 0;
  std::vector<std::string> failures;  // the causes
};
EndLines ReadEndLines(const std::string& history, const std::string& dirWord) {
  EndLines e;
  std::istringstream in(history);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(dirWord + "finished OK ") != std::string::npos) ++e.ok;
    const std::size_t f = line.find(dirWord + "failed ");
    if (f == std::string::npos) continue;
    // "<protocol> <direction> failed <file> <cause>": the file's path holds no blank here.
    const std::size_t file = f + dirWord.size() + 7;
    const std::size_t blank = line.find(' ', file);
    e.failures.push_back(blank == std::string::npos ? std::string() : line.substr(blank + 1));
  }
  return e;
}

// The received files left in the folder: how many are whole, and whether one is a part of a
// file that was sent.
struct FolderFiles {
  int whole = 0, partial = 0, foreign = 0;
};
FolderFiles ReadFolder(const fs::path& folder, const std::vector<std::string>& payloads, bool sends) {
  FolderFiles f;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (sends && (name == kNames[0] || name == kNames[1] || name == "big.txt")) continue;  // ours
    const std::string got = ReadFile(e.path());
    if (std::find(payloads.begin(), payloads.end(), got) != payloads.end())
      ++f.whole;
    else if (std::any_of(payloads.begin(), payloads.end(), [&](const std::string& p) { return p.starts_with(got); }))
      ++f.partial;
    else
      ++f.foreign;
  }
  return f;
}

// A peer told of the run's end (by a cancel, a free, a failure, or its good end) has ended within
// this. ASCII has no cancel to send, and a peer whose line went with our port is told nothing.
constexpr int kLetGoMs = 10000;

// ---------------------------------------------------------------------------------------
// Every action in every event of the run, and outside
// ---------------------------------------------------------------------------------------
// What the user and the peer see once the cell is over: the finish notice and its code (none for
// a freed component), one error notice for one cause, an end line for each file that gives how
// it went and why, the received files kept or deleted as the history's DeleteFailed says, and
// the peer ended.
class TransferLifetime : public XferTest, public testing::WithParamInterface<Case> {};

TEST_P(TransferLifetime, RunEndsAndThePeerIsLetGo) {
  const Case& c = GetParam();
  const LifeAction a = c.cell.action;
  const std::string& where = c.cell.where;
  const bool freed = a == LifeAction::FreeComponent;
  const bool portGone = a == LifeAction::ClosePort || a == LifeAction::FreePort;
  const bool atFinish = where == "OnProtocolFinish";
  // After the last file's good end the run is over: nothing is left to cancel.
  const bool runDone = atFinish || (where == support::kFileOkLog && !Batch(c.kind));
  // A file was under way when the user acted.
  const bool midFile = where == "OnProtocolAccept" || where == "OnProtocolLog" || where == "OnProtocolStatus" ||
                       c.cell.Outside();
  Bench b(c.kind, gCom++, dir);
  b.ActIn(c.cell);
  ASSERT_TRUE(PumpUntil([&] { return b.acted; }, 60000)) << "the event never came";
  if (freed) {
    // Nothing more is heard of the run; it goes on alone until its peer has let go.
    ASSERT_TRUE(b.LoneRunEnded(30000)) << "the freed component's run goes on";
  } else {
    ASSERT_TRUE(PumpUntil([&] { return b.finishes > 0; }, 30000)) << "no finish notice";
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(b.finishes, 1);
    EXPECT_EQ(b.finishCode, runDone ? 0 : portGone ? ecCommNotOpen : ecCancelRequested);
    if (portGone && !runDone) {
      EXPECT_EQ(b.errors, std::vector<int>{ecCommNotOpen});
    } else {
      EXPECT_LE(b.errors.size(), 1u);
    }
    EXPECT_FALSE(b.protocol->GetInProgress());
  }
  // A port closed at once drops what it still had to send, the last reply of a run that ended
  // well among it: a peer is sure to be let go only where our side still has its line.
  if (!IsAscii(c.kind) && !portGone) {
    const int exit = b.PeerWait(kLetGoMs);
    EXPECT_NE(exit, -1) << "the peer still waits\n" << b.PeerLog();
    if (runDone) {
      EXPECT_EQ(exit, 0) << b.PeerLog();
    }
  }
  const std::string his = b.History();
  const EndLines lines = ReadEndLines(his, Sends(c.kind) ? " transmit " : " receive ");
  const std::size_t files = b.Payloads().size();
  const bool fileEnd = where == support::kFileOkLog || where == support::kFileEndStatus;
  const int oks = atFinish ? static_cast<int>(files) : fileEnd ? 1 : 0;
  EXPECT_EQ(lines.ok, oks) << his;
  const std::string cause = portGone ? "ie_NOpen - device not open" : "Cancel requested";
  if (runDone) {
    EXPECT_TRUE(lines.failures.empty()) << his;
  }
  for (const std::string& why : lines.failures) EXPECT_EQ(why, cause) << his;
  if (midFile) {
    EXPECT_FALSE(lines.failures.empty()) << his;
  }
  if (!Sends(c.kind)) {
    const FolderFiles f = ReadFolder(dir / "near", b.Payloads(), false);
    EXPECT_EQ(f.whole, oks);
    EXPECT_EQ(f.foreign, 0);
    if (!Resumable(c.kind)) {
      EXPECT_EQ(f.partial, 0) << "a failed file was kept";
    } else if (midFile && where != "OnProtocolAccept" && where != "OnProtocolLog") {
      EXPECT_EQ(f.partial, 1) << "a failed file that can be resumed was deleted";
    }
  }
}

// Every action, in the first status (inside the start), at the file's start log, mid-file, at
// the first file's good end, in the finish and outside any event. The port's free is the close
// for the engine; it stays in the tables that had it.
std::vector<Case> Table(Kind k) {
  std::vector<std::string> events{support::kFirstStatus, "OnProtocolLog", "OnProtocolStatus", support::kFileOkLog,
                                  "OnProtocolFinish"};
  if (!Sends(k)) events.insert(events.begin() + 1, "OnProtocolAccept");
  std::vector<LifeAction> actions{LifeAction::ClosePort, LifeAction::FreeComponent, LifeAction::Cancel};
  if (k == Kind::ZmodemIn || k == Kind::ZmodemOut || k == Kind::KermitIn) actions.push_back(LifeAction::FreePort);
  return Cases(k, events, actions);
}
INSTANTIATE_TEST_SUITE_P(XmodemReceive, TransferLifetime, testing::ValuesIn(Table(Kind::XmodemCrcIn)), CaseName);
INSTANTIATE_TEST_SUITE_P(XmodemSend, TransferLifetime, testing::ValuesIn(Table(Kind::XmodemCrcOut)), CaseName);
INSTANTIATE_TEST_SUITE_P(YmodemReceive, TransferLifetime, testing::ValuesIn(Table(Kind::YmodemIn)), CaseName);
INSTANTIATE_TEST_SUITE_P(YmodemSend, TransferLifetime, testing::ValuesIn(Table(Kind::YmodemOut)), CaseName);
INSTANTIATE_TEST_SUITE_P(ZmodemReceive, TransferLifetime, testing::ValuesIn(Table(Kind::ZmodemIn)), CaseName);
// The receiver that tells of a file's end in a status before it logs the file: a file that
// arrived whole is not failed by what is done there.
INSTANTIATE_TEST_SUITE_P(ZmodemReceiveAtFileEnd, TransferLifetime,
                         testing::Values(Case{Kind::ZmodemIn, {LifeAction::ClosePort, support::kFileEndStatus}},
                                         Case{Kind::ZmodemIn, {LifeAction::FreeComponent, support::kFileEndStatus}},
                                         Case{Kind::ZmodemIn, {LifeAction::Cancel, support::kFileEndStatus}}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(ZmodemSend, TransferLifetime, testing::ValuesIn(Table(Kind::ZmodemOut)), CaseName);
INSTANTIATE_TEST_SUITE_P(KermitReceive, TransferLifetime, testing::ValuesIn(Table(Kind::KermitIn)), CaseName);
INSTANTIATE_TEST_SUITE_P(KermitSend, TransferLifetime, testing::ValuesIn(Table(Kind::KermitOut)), CaseName);
INSTANTIATE_TEST_SUITE_P(AsciiReceive, TransferLifetime, testing::ValuesIn(Table(Kind::AsciiIn)), CaseName);
INSTANTIATE_TEST_SUITE_P(AsciiSend, TransferLifetime, testing::ValuesIn(Table(Kind::AsciiOut)), CaseName);

// ---------------------------------------------------------------------------------------
// A run that fails of itself lets its peer go
// ---------------------------------------------------------------------------------------
struct Failure {
  const char* name;
  Kind kind;
  int code;           // the run's end
  const char* cause;  // its text on a file's end line
};

class FailingRun : public XferTest, public testing::WithParamInterface<Failure> {};

// A sender whose file cannot be opened (its name passes the path limit), a receiver that no
// longer hears its sender mid-file: the run ends with its error, told once, and the peer hears
// the protocol's cancel and ends.
TEST_P(FailingRun, ItsPeerIsToldAndEnds) {
  const Failure& f = GetParam();
  Bench b(f.kind, gCom++, dir);
  const std::string name = (dir / "near" / std::string(300, 'n')).string();
  bool given = false;
  if (Sends(f.kind)) {
    b.protocol->SetOnProtocolNextFile([&](TSioCustomProtocol*, std::string& n) {
      if (!given) n = name;
      given = true;
    });
  } else {
    b.protocol->SetXYmodemBlockWait(9);
    b.protocol->SetHandshakeWait(9);
    b.protocol->SetOnProtocolStatus([&](TSioCustomProtocol* cp, std::uint16_t) {
      if (cp->GetBytesTransferred() > kMoved) b.CutFromPeer();
    });
  }
  b.Start();
  ASSERT_TRUE(PumpUntil([&] { return b.finishes > 0; }, 30000)) << "no finish notice";
  EXPECT_EQ(b.finishCode, f.code);
  EXPECT_EQ(b.errors, std::vector<int>{f.code});
  const EndLines lines = ReadEndLines(b.History(), Sends(f.kind) ? " transmit " : " receive ");
  EXPECT_EQ(lines.ok, 0);
  for (const std::string& why : lines.failures) EXPECT_EQ(why, f.cause) << b.History();
  EXPECT_NE(b.PeerWait(kLetGoMs), -1) << "the peer still waits\n" << b.PeerLog();
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, FailingRun,
    testing::Values(Failure{"XmodemSendCannotOpen", Kind::XmodemCrcOut, -2, "File not found"},
                    Failure{"YmodemSendCannotOpen", Kind::YmodemOut, -2, "File not found"},
                    Failure{"XmodemReceiveLosesItsSender", Kind::XmodemCrcIn, ecTooManyErrors,
                            "Too many errors during protocol"},
                    Failure{"YmodemReceiveLosesItsSender", Kind::YmodemIn, ecTooManyErrors,
                            "Too many errors during protocol"}),
    [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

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

// B+: the host's download to the component is under way when the port goes, the component is
// freed or the run cancelled. The host simulator is on a pty of its own; the component answers
// its session start as a terminal does. A cancel, or a free, reaches the host as B+'s failure.
TEST_F(XferTest, BPlusDownloadEndsTheWayItWasAsked) {
  const std::string file = RandomData(4 << 20, 11);
  WriteFile(dir / "far" / "down.bin", file);
  for (const LifeCell& cell : support::LifeTable({"OnProtocolStatus"})) {
    const LifeAction a = cell.action;
    const bool portGone = a == LifeAction::ClosePort || a == LifeAction::FreePort;
    SCOPED_TRACE(support::LifeActionName(a) + std::string(" ") + cell.where);
    const int com = gCom++;
    support::Simulator host("bplus-host", {"--log", (dir / "host.log").string()}, com);
    TSioComponentOwner form;
    auto* port = new TSioComPort(&form);
    port->SetComNumber(static_cast<std::uint16_t>(com));
    port->SetBaud(115200);
    port->SetOpen(true);
    TSioProtocolLog log(&form);
    const fs::path history = dir / (std::string("bp_") + support::LifeActionName(a) + cell.where + ".his");
    log.SetHistoryName(history.string());
    auto* protocol = new TSioProtocol(&form);
    protocol->SetProtocolType(ptBPlus);
    protocol->SetUpcaseFileNames(false);
    protocol->SetStatusInterval(1);
    protocol->SetDestinationDirectory((dir / "near").string());
    int finishes = 0, code = 1;
    std::vector<int> errors;
    bool acted = false;
    auto act = [&] {
      acted = true;
      if (a == LifeAction::ClosePort) port->SetOpen(false);
      if (a == LifeAction::FreePort) delete std::exchange(port, nullptr);
      if (a == LifeAction::FreeComponent) delete std::exchange(protocol, nullptr);
      if (a == LifeAction::Cancel) protocol->CancelProtocol();
    };
    protocol->SetOnProtocolFinish([&](TSioCustomProtocol*, int c) {
      ++finishes;
      code = c;
    });
    protocol->SetOnProtocolError([&](TSioCustomProtocol*, int c) { errors.push_back(c); });
    if (!cell.Outside())
      protocol->SetOnProtocolStatus([&](TSioCustomProtocol* cp, std::uint16_t) {
        if (!acted && cp->GetBytesTransferred() > kMoved) act();
      });
    ASSERT_TRUE(host.Command("download " + (dir / "far" / "down.bin").string()));
    // The terminal's part of the session start, through the component.
    bool started = false, upload = false, inDle = false, esc = false;
    ASSERT_TRUE(PumpUntil(
        [&] {
          if (inDle) {
            bool start = false, error = false;
            protocol->ProcessDLE(false, start, upload, error);
            started = start;
            inDle = !error && !start;
            return started;
          }
          std::uint8_t c = 0;
          while (!inDle && port->CharReady()) {
            c = static_cast<std::uint8_t>(port->GetChar());
            if (c == bpENQ) protocol->ProcessENQ();
            if (esc && c == 'I') protocol->ProcessESCI(25, 80);
            if (c == bpDLE) inDle = protocol->PrepareProcessDLE() != 0;
            esc = c == bpESC;
          }
          return false;
        },
        20000))
        << "host: " << host.ReadLine(100) << "\n" << ReadFile(dir / "host.log");
    ASSERT_FALSE(upload);
    protocol->StartReceive();
    if (cell.Outside()) {
      ASSERT_TRUE(PumpUntil([&] { return protocol->GetBytesTransferred() > kMoved; }, 20000));
      act();
    }
    ASSERT_TRUE(PumpUntil([&] { return acted; }, 20000));
    const std::string cause = portGone ? "ie_NOpen - device not open" : "Cancel requested";
    if (!portGone) {
      EXPECT_EQ(host.ReadLine(10000), "done error terminal failed: AAborted by user");
    }
    if (protocol) {
      ASSERT_TRUE(PumpUntil([&] { return finishes > 0; }, 30000)) << "no finish notice";
      EXPECT_EQ(code, portGone ? ecCommNotOpen : ecCancelRequested);
      if (portGone) {
        EXPECT_EQ(errors, std::vector<int>{ecCommNotOpen});
      }
      EXPECT_FALSE(protocol->GetInProgress());
    }
    // The end line (a freed component's comes once its run has heard the host's answer); the
    // partial file stays for a resume.
    EXPECT_TRUE(PumpUntil([&] { return ReadFile(history).find("B+ receive failed") != std::string::npos; }, 10000));
    const EndLines lines = ReadEndLines(ReadFile(history), " receive ");
    EXPECT_EQ(lines.ok, 0);
    EXPECT_EQ(lines.failures, std::vector<std::string>{cause}) << ReadFile(history);
    EXPECT_TRUE(file.starts_with(ReadFile(dir / "near" / "down.bin")));
    fs::remove(dir / "near" / "down.bin");
    delete protocol;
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
