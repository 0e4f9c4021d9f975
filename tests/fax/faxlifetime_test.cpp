// What a form's code may do to a running fax, through the fax modem simulator: close or free
// the port, free the component or cancel, inside each of the fax's events or from outside any
// event. Every fax ends with its finish event (a freed component ends silently, as a cancel
// does: the modem hangs up), its files closed, the pages that came in the received file and its
// end line in the history, with the first cause; nothing hangs and nothing touches freed memory
// (the sanitizer builds check that).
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
// The fax has ended well (its end line written) before these events.
bool EndedWell(const std::string& where) {
  return where == "LogOk" || where == "StatusLast" || where == "Finish";
}

// The history's text of the codes these faxes end with.
std::string ErrorText(int code) {
  switch (code) {
    case ecCommNotOpen:
      return "ie_NOpen - device not open";
    case ecCancelRequested:
      return "Cancel requested";
    case ecFaxBusy:
      return "Called fax number was busy";
    case ecFaxSessionError:
      return "Fax failed in mid-session";
    default:
      return "?";
  }
}

// Pages in a received fax file; 0 when there is none.
int PagesIn(const std::string& file) {
  TFaxHeaderRec h;
  return fxfReadFaxHeader(file, h) == 0 ? h.PageCount : 0;
}

class FaxLifetime : public ::testing::TestWithParam<LifeCell> {
 protected:
  support::TempDir dir{"faxlife"};
  std::unique_ptr<Peer> sim;
  std::unique_ptr<FaxStation> st;
  bool acted = false;
  bool finishedBefore = false;  // the fax had finished when the code acted
  int finishes = 0;
  bool receive = false;
  std::string page1;  // the page the caller sends (receive)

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
  void Run(bool rx) {
    receive = rx;
    const std::string where = Cell().where;
    std::vector<std::string> args{"--classes", "2", "--log", dir / "modem.log"};
    if (receive) {
      page1 = PageFile(dir, "p1.g3", TextFaxFile(dir, "one", "Seite eins\r\n", false), 1);
      args.insert(args.end(), {"--call", page1, "--ring-interval", "200"});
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
      tx->SetFaxFileList({file});  // named in the history's start line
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
      // A freed component's fax ends without a word to it: once the modem has hung up, the
      // history has the end line and the files are closed.
      EXPECT_TRUE(PumpUntil(
          [&] {
            return ModemHungUp() == HangsUp() && HistoryLines().second == HistoryLines().first &&
                   OpenFilesIn(dir.str()) == 0;
          },
          15000));
    }
  }

  bool PortGoes() const {
    return Cell().action == LifeAction::ClosePort || Cell().action == LifeAction::FreePort;
  }
  // What ends a fax otherwise than by its course (the port gone, a cancel, a freed component)
  // waits while it ends anyway: in its error's notice and its failure's log line, in its last
  // status and finish.
  bool EndsAnyway() const {
    return Failing(Cell().where) || Cell().where == "StatusLast" || Cell().where == "Finish";
  }

  // The finish code: the fax's own when it ended anyway, else -2007 for a port gone and a user's
  // abort for a cancel.
  int Expected() const {
    if (EndsAnyway()) return natural;
    if (PortGoes()) return ecCommNotOpen;
    return Cell().action == LifeAction::Cancel ? ecCancelRequested : natural;
  }

  // The end line of a fax that the history shows started: the first cause, and a freed
  // component's fax ends as a cancel.
  std::string EndLine() const {
    if (EndedWell(Cell().where)) return "finished OK at ";
    const int cause = EndsAnyway() ? natural : PortGoes() ? ecCommNotOpen : ecCancelRequested;
    return "failed at [^\r]*\r\n  \\(" + ErrorText(cause) + "\\)";
  }

  // A cancel hangs up, and so does a failing fax and a freed component's; a run that has ended
  // (Class 2: the modem hangs up by itself) does not, nor one whose port has gone. A send ended
  // in its first status has not set the modem up yet; outside any event the remote holds the
  // line and takes nothing more.
  bool HangsUp() const {
    if (PortGoes() || Cell().where == "StatusLast" || Cell().where == "Finish") return false;
    if (!receive && (Cell().where == "StatusFirst" || Cell().Outside())) return false;
    return true;
  }
  bool ModemHungUp() const { return support::ReadFile(dir / "modem.log").find("ATH") != std::string::npos; }

  // The start lines and the end lines in the history.
  std::pair<long, long> HistoryLines() const {
    const std::string history = support::ReadFile(dir / "SIOFAX.HIS");
    auto count = [&](const char* pattern) {
      const std::regex re(pattern);
      return static_cast<long>(
          std::distance(std::sregex_iterator(history.begin(), history.end(), re), std::sregex_iterator()));
    };
    return {count("started at"), count("(finished OK|failed|skipped) at")};
  }

  void Check() {
    EXPECT_TRUE(acted);
    if (st->fax != nullptr) {
      ProcessMessages();
      EXPECT_EQ(finishes, 1);
      EXPECT_EQ(st->finishCode, Expected());
      EXPECT_FALSE(st->fax->InProgress());
    } else if (Cell().where == "Finish") {
      EXPECT_EQ(finishes, 1);
      EXPECT_EQ(st->finishCode, natural);
    }
    // Every transmit or receive that the history shows started has one end line, which says
    // why it ended.
    const std::string history = support::ReadFile(dir / "SIOFAX.HIS");
    const auto [starts, ends] = HistoryLines();
    EXPECT_EQ(ends, starts) << history;
    if (starts > 0) {
      EXPECT_TRUE(std::regex_search(history, std::regex(EndLine()))) << EndLine() << "\n" << history;
    }
    EXPECT_EQ(ModemHungUp(), HangsUp()) << support::ReadFile(dir / "modem.log");
    // The page that came is in the received file, as the caller sent it: it has come once the
    // fax has ended, or failed after it.
    if (receive) {
      const std::string file = dir / "FAX0001.FXF";
      const int pages = EndedWell(Cell().where) || Failing(Cell().where) ? 1 : 0;
      EXPECT_EQ(PagesIn(file), pages);
      if (pages == 1) {
        const std::string sent = support::ReadFile(page1);
        EXPECT_TRUE(PageCode(file, 1) == std::vector<std::uint8_t>(sent.begin(), sent.end()));
      }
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
