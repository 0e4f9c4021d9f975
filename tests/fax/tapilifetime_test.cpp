// The telephony device's lifetime: a call dialled on the modem simulator and handed to the
// port, and what a user's code does to the port or the device inside each of the device's
// events or outside any. Every call ends with "call finished" in the history (and, while the
// device lives, in its log event), the modem is hung up, the port is closed, nothing hangs
// and nothing freed is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fax/Swtapi.h"
#include "tests/fax/TapiTestUtil.h"
#include "tests/support/LifetimeCells.h"

namespace {

using support::LifeAction;
using support::LifeCell;
using tapitest::Pump;
using tapitest::PumpFor;
using tapitest::Rig;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A form with a port, the history and the device, each freed on its own.
struct Call {
  explicit Call(Rig& rig) {
    log.SetTapiHistoryName(rig.dir / "SIOTAPI.HIS");
    port = std::make_unique<TSioComPort>(&owner);
    device = std::make_unique<TSioTapiDevice>(&owner);
    device->SetSelectedDevice("Modem");
    device->SetMaxAttempts(1);
  }
  ~Call() {
    device.reset();
    port.reset();
  }
  std::string History() const { return support::ReadFile(log.GetTapiHistoryName()); }
  // What the user's code does, once, where the cell says.
  void Act(const LifeCell& cell, const std::string& where) {
    if (acted || cell.where != where) return;
    acted = true;
    switch (cell.action) {
      case LifeAction::ClosePort:
        if (port) port->SetOpen(false);
        break;
      case LifeAction::FreePort:
        port.reset();
        break;
      case LifeAction::FreeComponent:
        device.reset();
        break;
      case LifeAction::Cancel:
        if (device) device->CancelCall();
        break;
    }
  }

  TSioComponentOwner owner;
  TSioTapiLog log{&owner};
  std::unique_ptr<TSioComPort> port;
  std::unique_ptr<TSioTapiDevice> device;
  bool acted = false;
  std::vector<TTapiLogCode> logged;
  int portOpens = 0, portCloses = 0;
};

class TapiLifetime : public ::testing::TestWithParam<LifeCell> {};

TEST_P(TapiLifetime, EveryCallEnds) {
  const LifeCell cell = GetParam();
  // The failure event comes of a dial that fails; every other cell has a call up.
  const bool failing = cell.where == "OnTapiFail";
  Rig rig;
  rig.StartModem(21, {"--dial", failing ? "busy" : "answer", "--dial-delay", "100"});
  Rig::AddLine("Modem", 21);
  Call call(rig);
  TSioTapiDevice& d = *call.device;
  d.SetOnTapiPortOpen([&](TSioCustomTapiDevice*) {
    ++call.portOpens;
    call.Act(cell, "OnTapiPortOpen");
  });
  d.SetOnTapiConnect([&](TSioCustomTapiDevice*) { call.Act(cell, "OnTapiConnect"); });
  d.SetOnTapiStatus([&](TSioCustomTapiDevice*, bool, bool, std::uint32_t, std::uint32_t msg, std::uint32_t state,
                        std::uint32_t, std::uint32_t) {
    if (msg == LINE_CALLSTATE && state == LINECALLSTATE_CONNECTED) call.Act(cell, "OnTapiStatus");
  });
  d.SetOnTapiLog([&](TSioCustomTapiDevice*, TTapiLogCode code) {
    call.logged.push_back(code);
    if (code == ltapiConnect) call.Act(cell, "OnTapiLog");
  });
  d.SetOnTapiPortClose([&](TSioCustomTapiDevice*) {
    ++call.portCloses;
    call.Act(cell, "OnTapiPortClose");
  });
  d.SetOnTapiFail([&](TSioCustomTapiDevice*) { call.Act(cell, "OnTapiFail"); });

  d.Dial("123");
  if (cell.Outside()) {
    ASSERT_TRUE(Pump([&] { return call.portOpens > 0; }));
    call.Act(cell, support::kOutside);
  } else if (cell.where == "OnTapiPortClose") {
    // That event comes as the call ends: here the program hangs up.
    ASSERT_TRUE(Pump([&] { return call.portOpens > 0; }));
    d.CancelCall();
  }
  ASSERT_TRUE(Pump([&] { return call.History().find("call finished") != std::string::npos; }, 20000))
      << call.History();
  PumpFor(300);  // nothing comes after the end
  ASSERT_TRUE(call.acted);

  const std::string history = call.History();
  EXPECT_EQ(Count(history, "call finished"), 1u) << history;
  EXPECT_EQ(Count(history, "  dropped"), 1u) << history;
  const std::string last = history.substr(history.rfind("call finished"));
  EXPECT_TRUE(last == "call finished\r\n\r\n" || (failing && last.find("  dial failed") != std::string::npos))
      << history;
  if (call.device) {
    // The user heard the end, each port open had its close, and the device is ready again.
    auto end = std::find(call.logged.begin(), call.logged.end(), ltapiCallFinish);
    ASSERT_NE(end, call.logged.end());
    for (auto it = end + 1; it != call.logged.end(); ++it)  // a cancel after the end ends nothing
      EXPECT_TRUE(*it == ltapiDialFail || *it == ltapiCancel) << *it;
    EXPECT_EQ(call.portCloses, call.portOpens);
    EXPECT_EQ(call.device->GetTapiState(), tsIdle);
    EXPECT_FALSE(call.device->GetOpen());
  }
  if (call.port) {
    EXPECT_FALSE(call.port->GetOpen());
    EXPECT_EQ(call.port->GetTapiCid(), 0);
  }
  if (!failing) {
    // The modem was told to hang up after it connected.
    std::vector<std::string> commands = rig.ModemCommands();
    auto dial = std::find(commands.begin(), commands.end(), "ATD123");
    ASSERT_NE(dial, commands.end());
    EXPECT_NE(std::find(dial, commands.end(), "ATH"), commands.end());
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, TapiLifetime,
                         ::testing::ValuesIn(support::LifeTable({"OnTapiPortOpen", "OnTapiConnect", "OnTapiStatus",
                                                                 "OnTapiLog", "OnTapiPortClose", "OnTapiFail"})),
                         support::LifeCellName);

// The alarm fax's way: a pass-through call up and its port freed first. The call ends as a
// port closed under it does; then CancelCall, or the device freed at once, or the device
// left to end the call by itself, and freed afterwards. The modem is hung up each time.
TEST(TapiLifetime, PortFreedUnderAPassThroughCall) {
  Rig rig;
  rig.StartModem(22);
  Rig::AddLine("Modem", 22);
  for (int way : {0, 1, 2}) {
    SCOPED_TRACE(way);
    const std::size_t hangups = Count(support::ReadFile(rig.logs[0]), "ATH");
    Call call(rig);
    call.device->SetOnTapiPortOpen([&](TSioCustomTapiDevice*) { ++call.portOpens; });
    call.device->SetOnTapiPortClose([&](TSioCustomTapiDevice*) { ++call.portCloses; });
    call.device->ConfigAndOpen();
    ASSERT_TRUE(Pump([&] { return call.portOpens > 0; }));
    call.port.reset();
    EXPECT_EQ(call.device->GetComPort(), nullptr);
    if (way == 0) {
      call.device->CancelCall();
      EXPECT_EQ(call.portCloses, 1);
    } else if (way == 2) {
      ASSERT_TRUE(Pump([&] { return call.portCloses > 0; }));
      EXPECT_EQ(call.device->GetTapiState(), tsIdle);
    }
    call.device.reset();
    EXPECT_LE(call.portCloses, 1);
    EXPECT_GT(Count(support::ReadFile(rig.logs[0]), "ATH"), hangups);
    EXPECT_EQ(rig.ModemCommands().back(), "ATH");
  }
}

// Another user of the port frees the device when it hears of the port's close: the device,
// told after it, hears nothing more, and its call is hung up all the same.
struct DeviceFreer {
  Call* call;
  void Event(TSioCustomComPort*, bool opening) {
    if (!opening) call->device.reset();
  }
};

TEST(TapiLifetime, DeviceFreedByAnotherUserOfItsPort) {
  Rig rig;
  rig.StartModem(23);
  Rig::AddLine("Modem", 23);
  Call call(rig);
  call.device->SetOnTapiPortOpen([&](TSioCustomTapiDevice*) { ++call.portOpens; });
  DeviceFreer freer{&call};
  call.port->RegisterUserCallback(TPortCallback::Of<&DeviceFreer::Event>(&freer));
  call.device->ConfigAndOpen();
  ASSERT_TRUE(Pump([&] { return call.portOpens > 0; }));
  call.port->SetOpen(false);
  EXPECT_EQ(call.device, nullptr);
  EXPECT_EQ(rig.ModemCommands().back(), "ATH");
  call.port->DeregisterUserCallback(TPortCallback::Of<&DeviceFreer::Event>(&freer));
}

}  // namespace
