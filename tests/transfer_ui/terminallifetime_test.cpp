// The terminal's lifetime: a host writes to a terminal over a pseudo-terminal, and a user's
// code closes or frees the port, or frees the terminal, inside each of the terminal's events
// or outside any. The terminal lets go of its port and goes on working (on the port opened
// again, or on another port), a port left alone goes on working, nothing freed is touched.
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/Messages.h"
#include "serial/SioDispatch.h"
#include "serial/SioPort.h"
#include "serial/Sioexcept.h"
#include "tests/support/LifetimeCells.h"
#include "tests/support/Child.h"
#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"
#include "transfer/SioProtocol.h"
#include "transfer/Swemu.h"
#include "transfer/Swkbemu.h"
#include "transfer/ui/SioTerm.h"

namespace {

namespace fs = std::filesystem;
using support::LifeAction;
using support::LifeCell;

bool Pump(int ms, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    QApplication::processEvents();
    ProcessMessages();
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// How long the window thread was held.
std::chrono::milliseconds Timed(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Freeing a port inside a notice that waits for this very thread must not wait for it.
constexpr std::chrono::milliseconds kPromptFree{2000};

std::unique_ptr<TSioComPort> OpenPort(int com) {
  auto port = std::make_unique<TSioComPort>();
  port->SetComNumber(static_cast<std::uint16_t>(com));
  port->SetBaud(115200);
  port->SetOpen(true);
  return port;
}

bool Shows(TSioCustomTerminal& term, const std::string& text) {
  return Pump(10000, [&] {
    TBuffer& b = term.Window()->Buffer();
    for (int r = 1; r <= b.PageHeight; ++r)
      if (b.ScreenLine(r).find(text) != std::string::npos) return true;
    return false;
  });
}

class TerminalLifetime : public ::testing::TestWithParam<LifeCell> {
 protected:
  bool Shows(const std::string& text) { return ::Shows(*term, text); }
  void Act(const std::string& where) {
    if (acted || GetParam().where != where) return;
    acted = true;
    switch (GetParam().action) {
      case LifeAction::ClosePort:
        port->SetOpen(false);
        break;
      case LifeAction::FreePort:
        freeTook = Timed([&] { port.reset(); });
        break;
      default:
        term.reset();
        break;
    }
  }

  support::PtyPair line;
  TSioEmulator emu;
  std::unique_ptr<TSioComPort> port;
  std::unique_ptr<TSioTerminal> term;
  bool acted = false;
  std::chrono::milliseconds freeTook{0};
};

TEST_P(TerminalLifetime, GoesOnWithoutItsPort) {
  const LifeCell cell = GetParam();
  line.MapTo(71);
  port = OpenPort(71);
  emu.SetEmulatorType(etVT100);
  term = std::make_unique<TSioTerminal>();
  term->SetEmulator(&emu);
  term->SetComPort(port.get());
  term->resize(700, 450);
  term->show();
  term->OnTerminalStatus = [&](TSioCustomTerminal*, int, int, int, int) { Act("OnTerminalStatus"); };
  term->OnCursorPosReport = [&](TSioCustomTerminal*, int, int) { Act("OnCursorPosReport"); };
  term->OnTerminalError = [&](TSioCustomTerminal*, int) { Act("OnTerminalError"); };
  // The host's words: a line, a cursor report, and more than a capture block goes at once to
  // a capture that cannot be written.
  std::string host = "first line\r\n\x1b[5;7R";
  if (cell.where == "OnTerminalError") {
    term->SetCaptureFile("/dev/full");
    term->SetCapture(cmOn);
    host += std::string(9000, '.');
  }
  ASSERT_TRUE(line.Write(host + "\r\nlast line\r\n"));
  if (cell.Outside()) {
    ASSERT_TRUE(Shows("last line"));
    Act(support::kOutside);
  }
  ASSERT_TRUE(Pump(10000, [&] { return acted; }));
  EXPECT_LT(freeTook, kPromptFree);

  if (!term) {
    // The port goes on without the terminal: the host's next words reach it.
    ASSERT_TRUE(port->GetOpen());
    ASSERT_TRUE(line.Write("to the port"));
    EXPECT_TRUE(port->WaitForString("to the port", 91, true, false));
    return;
  }
  EXPECT_EQ(term->Window()->Dispatcher(), nullptr);
  if (port) {
    // Closed: the terminal starts again when its port opens again.
    EXPECT_EQ(term->GetComPort(), port.get());
    port->SetOpen(true);
  } else {
    // Freed: the terminal forgets it and works on the next port it is given.
    EXPECT_EQ(term->GetComPort(), nullptr);
    term->StuffString("typed in");
    EXPECT_TRUE(Shows("typed in"));
    // A port freed inside a notice lets its device go once the notice has returned.
    ASSERT_TRUE(Pump(5000, [&] {
      try {
        port = OpenPort(71);
      } catch (const EOpenComm&) {
      }
      return port != nullptr;
    }));
    term->SetComPort(port.get());
  }
  ASSERT_TRUE(line.Write("\r\nagain\r\n"));
  EXPECT_TRUE(Shows("again"));
  term.reset();
  port.reset();
  // Every dispatcher goes with its threads, that of a port freed inside a notice too.
  EXPECT_TRUE(Pump(10000, [] { return PortListCount() == 0; }));
}

// Emulators freed before their terminal are forgotten: the host's bytes are shown as they
// come, and typed keys go out as they are.
TEST(TerminalEmulators, FreedFirstAreForgotten) {
  support::PtyPair line;
  line.MapTo(72);
  std::unique_ptr<TSioComPort> port = OpenPort(72);
  auto emu = std::make_unique<TSioEmulator>();
  emu->SetEmulatorType(etVT100);
  auto keys = std::make_unique<TSioKeyboardEmulator>();
  TSioTerminal term;
  term.SetEmulator(emu.get());
  term.SetKeyBoardEmu(keys.get());
  term.SetComPort(port.get());
  term.resize(700, 450);
  term.show();
  ASSERT_TRUE(line.Write("\x1b[1mbold\x1b[0m\r\n"));
  ASSERT_TRUE(Shows(term, "bold"));
  emu.reset();
  keys.reset();
  EXPECT_EQ(term.GetEmulator(), nullptr);
  EXPECT_EQ(term.GetKeyBoardEmu(), nullptr);
  ASSERT_TRUE(line.Write("plain text\r\n"));
  EXPECT_TRUE(Shows(term, "plain text"));
  const std::uint8_t state[256] = {};
  term.Window()->KeyDown('X', state);
  term.Window()->Char('x');
  EXPECT_EQ(line.Read(1), "x");
}

// The B+ terminal's own event: the host asks for a download, and inside OnBPlusStart the port
// is closed or freed, or the terminal freed. No transfer starts on what is gone; the protocol
// component is left as it was, and a port left open takes the host's next words.
class BPlusLifetime : public ::testing::TestWithParam<LifeCell> {};

TEST_P(BPlusLifetime, NoTransferOnWhatIsGone) {
  support::TempDir tmp("bplife_");
  support::WriteFile(tmp.path() / "d.bin", std::string(20000, 'd'));
  support::Simulator host("bplus-host", {"--log", (tmp.path() / "host.log").string()}, 73);
  std::unique_ptr<TSioComPort> port = OpenPort(73);
  TSioEmulator emu;
  TSioProtocol proto;
  proto.SetComPort(port.get());
  proto.SetDestinationDirectory(tmp.path().string());
  auto term = std::make_unique<TSioBPTerminal>();
  term->SetEmulator(&emu);
  term->SetComPort(port.get());
  term->SetProtocol(&proto);
  term->show();
  bool acted = false;
  std::chrono::milliseconds freeTook{0};
  term->OnBPlusStart = [&](QObject*) {
    acted = true;
    if (GetParam().action == LifeAction::ClosePort)
      port->SetOpen(false);
    else if (GetParam().action == LifeAction::FreePort)
      freeTook = Timed([&] { port.reset(); });
    else
      term.reset();
  };
  ASSERT_TRUE(host.Command("download " + (tmp.path() / "d.bin").string()));
  ASSERT_TRUE(Pump(30000, [&] { return acted; })) << support::ReadFile(tmp.path() / "host.log");
  EXPECT_LT(freeTook, kPromptFree);
  Pump(300, [] { return false; });
  EXPECT_FALSE(proto.GetInProgress());
  if (term) {
    EXPECT_FALSE(term->TransferRunning());
  }
  if (term && !port) {
    EXPECT_EQ(term->GetComPort(), nullptr);
  }
  if (port && port->GetOpen()) {
    EXPECT_EQ(term, nullptr);
  }
  term.reset();
  proto.SetComPort(nullptr);
}

std::vector<LifeCell> BPlusCells() {
  std::vector<LifeCell> cells = support::LifeTable({"OnBPlusStart"}, false);
  std::erase_if(cells, [](const LifeCell& c) { return c.Outside(); });  // the plain terminal's table has these
  return cells;
}

INSTANTIATE_TEST_SUITE_P(Cells, BPlusLifetime, ::testing::ValuesIn(BPlusCells()), support::LifeCellName);

// The terminal has no cancel.
INSTANTIATE_TEST_SUITE_P(Cells, TerminalLifetime,
                         ::testing::ValuesIn(support::LifeTable({"OnTerminalStatus", "OnCursorPosReport",
                                                                 "OnTerminalError"},
                                                                false)),
                         support::LifeCellName);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
