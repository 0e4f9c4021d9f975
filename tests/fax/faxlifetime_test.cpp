// What a form's code may do to a running fax, through the fax modem simulator: close or free
// the port, free the component or cancel, inside each of the fax's events or from outside any
// event. Every fax ends with its finish event (a freed component ends silently), its files
// closed; nothing hangs and nothing touches freed memory (the sanitizer builds check that).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "FaxPeerUtil.h"
#include "serial/Sioexcept.h"
#include "tests/support/CpuTime.h"
#include "tests/support/LifetimeCells.h"

using namespace peertest;
using support::LifeAction;
using support::LifeCell;
namespace fs = std::filesystem;

namespace {

constexpr int kCom = 47;

// Files of the folder that this process holds open.
int OpenFilesIn(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir + "/")) ++n;
  }
  return n;
}

// The events of a fax in which a form's code acts. A failing fax (the line is busy, the caller
// hangs up early) brings the error and the failure's log line.
const std::vector<std::string> kSendEvents = {"StatusFirst", "Next",    "LogStart", "LogOk",
                                              "StatusLast",  "Finish",  "Error",    "LogFail"};
const std::vector<std::string> kReceiveEvents = {"StatusFirst", "Accept", "Name",  "LogStart", "LogOk",
                                                 "StatusLast",  "Finish", "Error", "LogFail"};

bool Failing(const std::string& where) { return where == "Error" || where == "LogFail"; }

class FaxLifetime : public ::testing::TestWithParam<LifeCell> {
 protected:
  support::TempDir dir{"faxlife"};
  std::unique_ptr<Peer> sim;
  std::unique_ptr<FaxStation> st;
  bool acted = false;
  bool finishedBefore = false;  // the fax had finished when the code acted
  int finishes = 0;

  // The fax's code when it ends untouched.
  int natural = 0;

  LifeCell Cell() const { return GetParam(); }

  // Does what the cell asks, once, where the cell says.
  void Act(TSioCustomAbstractFax* cp, const std::string& where) {
    if (acted || where != Cell().where) return;
    acted = true;
    finishedBefore = finishes > 0;
    switch (Cell().action) {
      case LifeAction::ClosePort:
        st->port->SetOpen(false);
        break;
      case LifeAction::FreePort:
        delete st->port;
        st->port = nullptr;
        break;
      case LifeAction::FreeComponent:
        delete cp;
        st->fax = nullptr;
        break;
      case LifeAction::Cancel:
        cp->CancelFax();
        break;
    }
  }

  void Hook(bool receive) {
    TSioCustomAbstractFax* fax = st->fax;
    fax->SetOnFaxStatus([this](TSioCustomAbstractFax* cp, bool first, bool last) {
      // A freed component takes its handlers with it: nothing of the closure after Act.
      if (first)
        Act(cp, "StatusFirst");
      else if (last)
        Act(cp, "StatusLast");
    });
    fax->SetOnFaxLog([this, receive](TSioCustomAbstractFax* cp, TLogFaxCode code) {
      if (code == (receive ? lfaxReceiveStart : lfaxTransmitStart))
        Act(cp, "LogStart");
      else if (code == (receive ? lfaxReceiveOk : lfaxTransmitOk))
        Act(cp, "LogOk");
      else if (code == (receive ? lfaxReceiveFail : lfaxTransmitFail))
        Act(cp, "LogFail");
    });
    fax->SetOnFaxError([this](TSioCustomAbstractFax* cp, int code) {
      st->errors.push_back(code);
      Act(cp, "Error");
    });
    fax->SetOnFaxFinish([this](TSioCustomAbstractFax* cp, int code) {
      ++finishes;
      st->finished = true;
      st->finishCode = code;
      Act(cp, "Finish");
    });
  }

  // Runs the cell's fax until the code has acted and the fax has ended.
  void Run(bool receive) {
    const std::string where = Cell().where;
    std::vector<std::string> args{"--classes", "2", "--log", dir / "modem.log"};
    if (receive) {
      const std::string p1 = PageFile(dir, "p1.g3", TextFaxFile(dir, "one", "Seite eins\r\n", false), 1);
      args.insert(args.end(), {"--call", p1, "--ring-interval", "200"});
      // The caller says another page follows and hangs up.
      if (Failing(where)) args.insert(args.end(), {"--fet", "0"});
      natural = Failing(where) ? ecFaxSessionError : 0;
    } else {
      if (Failing(where)) args.push_back("--busy");
      // Outside any event the code acts while the remote holds the page.
      if (Cell().Outside()) args.insert(args.end(), {"--stall-page", "1:0"});
      natural = Failing(where) ? ecFaxBusy : 0;
    }
    sim = std::make_unique<Peer>("faxmodem-sim", args);
    st = std::make_unique<FaxStation>(sim->Path(), kCom, receive, dir / "SIOFAX.HIS");
    st->fax->SetFaxClass(fcClass2);
    st->fax->SetExitOnError(true);
    Hook(receive);
    if (receive) {
      TSioReceiveFax* rx = st->Receiver();
      rx->SetDestinationDir(dir.str());
      rx->SetOneFax(true);
      rx->SetOnFaxAccept([this](TSioCustomAbstractFax* cp, bool&) { Act(cp, "Accept"); });
      rx->SetOnFaxName([this](TSioCustomAbstractFax* cp, std::string& name) {
        name = dir / "FAX0001.FXF";
        Act(cp, "Name");
      });
      rx->StartReceive();
    } else {
      TSioSendFax* tx = st->Sender();
      tx->SetPhoneNumber("0815");
      tx->SetDialAttempts(1);
      tx->SetAbortNoConnect(true);
      const std::string file = Cell().Outside() ? NoiseFaxFile(dir, "noise", 1500, 4) : dir / "one.fxf";
      if (!Cell().Outside()) TextFaxFile(dir, "one", "Seite eins\r\n", false);
      tx->SetFaxFile(file);
      if (where == "Next") {
        tx->SetOnFaxNext([this, file](TSioCustomAbstractFax* cp, std::string& number, std::string& fax,
                                      std::string&) {
          if (acted) return;
          number = "0815";
          fax = file;
          Act(cp, "Next");
        });
      }
      tx->StartTransmit();
    }
    // Outside any event: mid-page (send), or while the call is awaited (receive: the call cannot
    // end before this thread has taken its notices).
    if (Cell().Outside() && !receive) {
      ASSERT_TRUE(PumpUntil([&] { return st->fax->GetFaxProgress() == fpSendPage; }, 30000));
    }
    if (Cell().Outside()) Act(st->fax, support::kOutside);
    ASSERT_TRUE(PumpUntil([&] { return acted; }, 30000)) << "the code never acted";
    ASSERT_FALSE(finishedBefore && where != "Finish") << "the fax had ended before the code acted";
    if (st->fax != nullptr) {
      ASSERT_TRUE(PumpUntil([&] { return finishes > 0; }, 30000)) << "no finish";
    } else {
      // A freed component ends silently: its engine lets its files go.
      EXPECT_TRUE(PumpUntil([&] { return OpenFilesIn(dir.str()) == 0; }, 10000));
    }
  }

  // The finish code a fax ends with: a port gone ends it with -2007, a cancel as a user's abort,
  // unless the fax was at its end already.
  int Expected() const {
    const std::string& where = Cell().where;
    const bool atEnd = where == "Finish";
    switch (Cell().action) {
      case LifeAction::ClosePort:
      case LifeAction::FreePort:
        return atEnd ? natural : ecCommNotOpen;
      case LifeAction::Cancel:
        // The last status, or the failure's log line, come when the fax is ending anyway.
        return atEnd || where == "StatusLast" || where == "LogFail" ? natural : ecCancelRequested;
      default:
        return natural;
    }
  }

  void Check() {
    EXPECT_TRUE(acted);
    if (st->fax != nullptr) {
      ProcessMessages();
      EXPECT_EQ(finishes, 1);
      EXPECT_EQ(st->finishCode, Expected());
      EXPECT_FALSE(st->fax->InProgress());
      // Every transmit or receive that the history shows started has its end line there, and
      // no run ends twice (a transmit's start line names its list of files, empty here).
      const std::string history = support::ReadFile(dir / "SIOFAX.HIS");
      auto count = [&](const char* pattern) {
        const std::regex re(pattern);
        return std::distance(std::sregex_iterator(history.begin(), history.end(), re), std::sregex_iterator());
      };
      const auto ends = count("(finished OK|failed|skipped) at"), starts = count("started at");
      EXPECT_GE(ends, starts) << history;
      EXPECT_LE(ends, std::max<decltype(starts)>(starts, 1)) << history;
    } else if (Cell().where == "Finish") {
      EXPECT_EQ(finishes, 1);
      EXPECT_EQ(st->finishCode, natural);
    }
    EXPECT_EQ(OpenFilesIn(dir.str()), 0);
    // A port that stays is closed and freed without waiting for anything, and every dispatcher
    // goes with its threads (also that of a port freed inside an event, once the event has
    // returned).
    if (st->port != nullptr) st->port->SetOpen(false);
    st.reset();
    EXPECT_TRUE(PumpUntil([] { return PortListCount() == 0; }, 10000));
  }
};

class FaxSendLifetime : public FaxLifetime {};
class FaxReceiveLifetime : public FaxLifetime {};

}  // namespace

TEST_P(FaxSendLifetime, EndsWhateverTheFormDoes) {
  Run(false);
  if (HasFatalFailure()) return;
  Check();
}

TEST_P(FaxReceiveLifetime, EndsWhateverTheFormDoes) {
  Run(true);
  if (HasFatalFailure()) return;
  Check();
}

INSTANTIATE_TEST_SUITE_P(Cells, FaxSendLifetime, ::testing::ValuesIn(support::LifeTable(kSendEvents)),
                         support::LifeCellName);
INSTANTIATE_TEST_SUITE_P(Cells, FaxReceiveLifetime, ::testing::ValuesIn(support::LifeTable(kReceiveEvents)),
                         support::LifeCellName);

// A cancel asked inside one of the fax's events, the event then running a modal box (2 s of
// pumping): the cancel waits for the event to return without using the processor, and the
// fax ends as a user's abort. The start's log line comes on this thread inside the start, the
// busy line's error from the dispatcher's thread.
TEST(FaxCancelWithABox, WaitsWithoutSpinning) {
  for (bool error : {false, true}) {
    SCOPED_TRACE(error ? "error" : "log");
    support::TempDir dir{"faxbox"};
    std::vector<std::string> args{"--classes", "2"};
    if (error) args.push_back("--busy");
    Peer sim("faxmodem-sim", args);
    FaxStation st(sim.Path(), kCom, false, dir / "SIOFAX.HIS");
    TSioSendFax* tx = st.Sender();
    tx->SetFaxClass(fcClass2);
    tx->SetPhoneNumber("0815");
    tx->SetDialAttempts(1);
    tx->SetFaxFile(TextFaxFile(dir, "one", "Seite eins\r\n", false));
    double cpu = -1;
    auto box = [&](TSioCustomAbstractFax* cp) {
      if (cpu >= 0) return;
      cp->CancelFax();
      const double before = support::ThreadCpuSeconds();
      PumpUntil([] { return false; }, 2000);
      cpu = support::ThreadCpuSeconds() - before;
    };
    if (error)
      tx->SetOnFaxError([&](TSioCustomAbstractFax* cp, int) { box(cp); });
    else
      tx->SetOnFaxLog([&](TSioCustomAbstractFax* cp, TLogFaxCode code) {
        if (code == lfaxTransmitStart) box(cp);
      });
    tx->StartTransmit();
    ASSERT_TRUE(st.WaitFinish(30000));
    EXPECT_GE(cpu, 0);
    EXPECT_LT(cpu, 0.2);
    RecordProperty(error ? "cpu_error" : "cpu_log", std::to_string(cpu));
    EXPECT_EQ(st.finishCode, ecCancelRequested);
  }
}
