// Kermit against C-Kermit on a pseudo-terminal line, both ways: byte transparency, repeat and
// 8th-bit prefixing, the three block checks, long packets and sliding windows, a faulty line,
// and the endings that must leave the disk as it should be.
#include <set>

#include "kermit_harness.h"
#include "tests/support/LifetimeCells.h"
#include "transfer/SioProtocol.h"

using namespace kermit;
namespace fs = std::filesystem;

namespace {

std::string Diff(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  char buf[160];
  std::snprintf(buf, sizeof buf, "sizes %zu/%zu, first difference at %zu: %02x/%02x", a.size(), b.size(), i,
                i < a.size() ? static_cast<unsigned char>(a[i]) : 0u,
                i < b.size() ? static_cast<unsigned char>(b[i]) : 0u);
  std::string r = buf;
  for (std::size_t k = i; k < i + 24 && k < b.size(); ++k) {
    std::snprintf(buf, 8, " %02x", (unsigned char)b[k]);
    r += buf;
  }
  r += " /";
  for (std::size_t k = i; k < i + 24 && k < a.size(); ++k) {
    std::snprintf(buf, 8, " %02x", (unsigned char)a[k]);
    r += buf;
  }
  return r;
}

struct PeerSetup {
  const char* name;
  char check;                // our block check
  std::uint32_t longLen;     // our long-packet length (0: none)
  std::uint32_t windows;     // our window slots (0: none)
  const char* peerCommands;  // C-Kermit's settings
};

class KermitPeer : public ::testing::TestWithParam<PeerSetup> {
 protected:
  support::TempDir nearDir{"kermit_near"}, farDir{"kermit_far"};
  void Configure(Driver& drv) {
    const PeerSetup& s = GetParam();
    if (s.longLen || s.windows) drv.Long(s.longLen, s.windows);
    ASSERT_EQ(0, kpSetKermitCheck(*drv.P, s.check == '3'   ? bcmCrcK
                                          : s.check == '2' ? bcmChecksum2
                                                           : bcmChecksum));
    drv.P->UpcaseFileNames = false;
  }
};

const PeerSetup kSetups[] = {
    {"Check1", '1', 0, 0, ""},
    {"Check2", '2', 0, 0, "set block-check 2"},
    {"Crc", '3', 0, 0, "set block-check 3"},
    {"Long1024Windows8", '3', 1024, 8, "set block-check 3,set receive packet-length 1025,set window 8"},
};

// C-Kermit sends a batch: every byte value, runs, random data and an empty file.
TEST_P(KermitPeer, ReceivesFromCKermit) {
  Relay relay(false);
  Driver drv(120, relay.nearEnd.path());
  Configure(drv);
  const std::string a = MixedData(200000, 7), b;
  farDir.Write("mixed.bin", a);
  farDir.Write("empty.bin", b);
  apSetDestinationDirectory(*drv.P, nearDir.str().c_str());
  drv.StartReceive();
  CKermit peer(relay.farEnd.path(), farDir.str(), GetParam().peerCommands, {"-s", "mixed.bin", "empty.bin"});
  ASSERT_TRUE(drv.WaitFinish(60000));
  EXPECT_EQ(0, drv.finishCode);
  EXPECT_EQ(0, peer.Wait(10000));
  // C-Kermit sends its names in upper case.
  EXPECT_TRUE(a == nearDir.Read("MIXED.BIN")) << Diff(a, nearDir.Read("MIXED.BIN"));
  ASSERT_TRUE(fs::exists(nearDir / "EMPTY.BIN"));
  EXPECT_EQ(0u, fs::file_size(nearDir / "EMPTY.BIN"));
  EXPECT_EQ((std::vector<unsigned>{lfReceiveStart, lfReceiveOk, lfReceiveStart, lfReceiveOk}), drv.logCodes);
  EXPECT_EQ(1, drv.firstStatus);
  EXPECT_EQ(1, drv.lastStatus);
  if (GetParam().longLen) {
    EXPECT_EQ(8u, kpTail(*drv.P)->TableSize);
  }
}

// We send the same batch to C-Kermit.
TEST_P(KermitPeer, SendsToCKermit) {
  Relay relay(false);
  Driver drv(121, relay.nearEnd.path());
  Configure(drv);
  const std::string a = MixedData(200000, 8), b;
  nearDir.Write("mixed.bin", a);
  nearDir.Write("empty.bin", b);
  drv.sendList = {nearDir / "mixed.bin", nearDir / "empty.bin"};
  CKermit peer(relay.farEnd.path(), farDir.str(), GetParam().peerCommands, {"-r"});
  drv.StartTransmit();
  ASSERT_TRUE(drv.WaitFinish(60000));
  EXPECT_EQ(0, drv.finishCode);
  EXPECT_EQ(0, peer.Wait(10000));
  EXPECT_TRUE(a == farDir.Read("mixed.bin")) << Diff(a, farDir.Read("mixed.bin"));
  ASSERT_TRUE(fs::exists(farDir / "empty.bin"));
  EXPECT_EQ(0u, fs::file_size(farDir / "empty.bin"));
  EXPECT_EQ((std::vector<unsigned>{lfTransmitStart, lfTransmitOk, lfTransmitStart, lfTransmitOk}),
            drv.logCodes);
  if (GetParam().longLen) {
    bool inUse = false;
    std::uint32_t len = 0;
    kpGetLPStatus(*drv.P, inUse, len);
    EXPECT_TRUE(inUse);
    EXPECT_EQ(1024u, len);
    EXPECT_EQ(8u, kpTail(*drv.P)->TableSize);
  }
}

// Long packets and windows over a line that drops and garbles bytes both ways.
class KermitFaultyLine : public ::testing::TestWithParam<bool> {
 protected:
  support::TempDir nearDir{"kermit_near"}, farDir{"kermit_far"};
};

TEST_P(KermitFaultyLine, FileArrivesWhole) {
  const bool weSend = GetParam();
  Relay relay(false);
  Driver drv(weSend ? 122 : 123, relay.nearEnd.path());
  drv.Long(1024, 8);
  drv.Quick(18, 1);
  kpSetKermitCheck(*drv.P, bcmCrcK);
  drv.P->UpcaseFileNames = false;
  apSetHandshakeWait(*drv.P, 0, 20);
  for (xfer::Faults* f : {&relay.toNear, &relay.toFar}) {
    f->skipFirst = 400;
    f->dropEvery = 2999;
    f->flipEvery = 2301;
  }
  const std::string a = xfer::RandomData(60000, 11);
  const char* settings = "set block-check 3,set receive packet-length 1025,set window 8,set retry 30";
  if (weSend) {
    nearDir.Write("noisy.bin", a);
    drv.sendList = {nearDir / "noisy.bin"};
    CKermit peer(relay.farEnd.path(), farDir.str(), settings, {"-r"});
    drv.StartTransmit();
    ASSERT_TRUE(drv.WaitFinish(90000));
    EXPECT_EQ(0, drv.finishCode);
    EXPECT_EQ(0, peer.Wait(10000));
    EXPECT_TRUE(a == farDir.Read("noisy.bin")) << Diff(a, farDir.Read("noisy.bin"));
  } else {
    farDir.Write("noisy.bin", a);
    apSetDestinationDirectory(*drv.P, nearDir.str().c_str());
    drv.StartReceive();
    CKermit peer(relay.farEnd.path(), farDir.str(), settings, {"-s", "noisy.bin"});
    ASSERT_TRUE(drv.WaitFinish(90000));
    EXPECT_EQ(0, drv.finishCode);
    EXPECT_EQ(0, peer.Wait(10000));
    EXPECT_TRUE(a == nearDir.Read("NOISY.BIN")) << Diff(a, nearDir.Read("NOISY.BIN"));
  }
  EXPECT_GT(relay.toNear.dropped + relay.toFar.dropped + relay.toNear.flipped + relay.toFar.flipped, 10u);
  EXPECT_GT(drv.P->TotalErrors, 0);
}

INSTANTIATE_TEST_SUITE_P(Kermit, KermitFaultyLine, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WeSend" : "WeReceive"; });

// C-Kermit stops in the middle of a file: our receive fails with the file logged as failed
// (the component deletes such a file), and a cancel of ours ends a run at once.
class KermitEndings : public ::testing::Test {
 protected:
  support::TempDir nearDir{"kermit_near"}, farDir{"kermit_far"};
};

TEST_F(KermitEndings, PeerGoneMidFileFailsTheFile) {
  Relay relay(false);
  Driver drv(124, relay.nearEnd.path());
  drv.Quick(9, 1);
  apSetHandshakeWait(*drv.P, 0, 4);
  relay.toNear.bytesPerSec = 20000;
  farDir.Write("cut.bin", xfer::RandomData(300000, 12));
  apSetDestinationDirectory(*drv.P, nearDir.str().c_str());
  bool killed = false;
  std::unique_ptr<CKermit> peer;
  drv.onStatus = [&] {
    if (!killed && drv.P->BytesTransferred > 20000) {
      killed = true;
      peer->Kill();
    }
  };
  drv.StartReceive();
  peer = std::make_unique<CKermit>(relay.farEnd.path(), farDir.str(), "",
                                   std::vector<std::string>{"-s", "cut.bin"});
  ASSERT_TRUE(drv.WaitFinish(30000));
  EXPECT_TRUE(killed);
  EXPECT_NE(0, drv.finishCode);
  EXPECT_EQ((std::vector<unsigned>{lfReceiveStart, lfReceiveFail}), drv.logCodes);
  ASSERT_EQ(2u, drv.logNames.size());
  EXPECT_EQ(nearDir / "CUT.BIN", drv.logNames[1]);
}

TEST_F(KermitEndings, CancelledSendEndsAtOnce) {
  Relay relay(false);
  Driver drv(125, relay.nearEnd.path());
  relay.toFar.bytesPerSec = 20000;
  nearDir.Write("big.bin", xfer::RandomData(400000, 13));
  drv.sendList = {nearDir / "big.bin"};
  CKermit peer(relay.farEnd.path(), farDir.str(), "", {"-r"});
  drv.StartTransmit();
  // Cancelled from this thread, as a form does, not from inside a notice.
  const bool cancelled = PumpUntil([&] { return xfer::Transferred(*drv.P) > 20000 || drv.finished; }, 30000);
  drv.Cancel();
  ASSERT_TRUE(drv.WaitFinish(30000));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(ecCancelRequested, drv.finishCode);
  EXPECT_EQ((std::vector<unsigned>{lfTransmitStart, lfTransmitFail}), drv.logCodes);
  // C-Kermit was told that the file ends incomplete.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(farDir.Read("big.bin").size(), 400000u);
  peer.Kill();
}

// ---------------------------------------------------------------------------------------
// Packet lengths through the component
// ---------------------------------------------------------------------------------------
// C-Kermit sends to the component at a KermitMaxLen, with or without windows, at a block
// check of its own choosing (the receiver takes the sender's). At 90 to 96 C-Kermit's packets
// with a three-character check have a LEN of 95; at 97 with the two-character one, some of 96.
struct LengthSetup {
  std::uint32_t maxLen;
  std::uint32_t windows;  // ours and C-Kermit's (0: none)
  char check;             // C-Kermit's
};

class KermitLengths : public xfer::XferTest, public ::testing::WithParamInterface<LengthSetup> {};

TEST_P(KermitLengths, ReceiveFromCKermitArrivesWhole) {
  const LengthSetup& s = GetParam();
  Relay relay(false);
  xfer::Form f(126, relay.nearEnd.path(), dir / "SIO.HIS", 16384);
  f.protocol->SetProtocolType(ptKermit);
  f.protocol->SetKermitMaxLen(s.maxLen);
  f.protocol->SetKermitMaxWindows(s.windows);
  f.protocol->SetDestinationDirectory((dir / "near").string());
  int errors = 0;
  f.protocol->SetOnProtocolError([&](TSioCustomProtocol*, int) { ++errors; });
  const std::string data = MixedData(4000, s.maxLen);
  xfer::WriteFile(dir / "far" / "len.bin", data);
  f.protocol->StartReceive();
  const std::string settings = std::string("set delay 0,set block-check ") + s.check + ",set window " +
                               std::to_string(std::max<std::uint32_t>(s.windows, 1));
  CKermit peer(relay.farEnd.path(), (dir / "far").string(), settings, {"-s", "len.bin"});
  ASSERT_TRUE(f.WaitFinish(60000));
  EXPECT_EQ(0, f.finishCode);
  EXPECT_EQ(0, errors);
  EXPECT_EQ(0, peer.Wait(10000));
  const std::string got = xfer::ReadFile(dir / "near" / "LEN.BIN");
  EXPECT_TRUE(data == got) << Diff(data, got);
  EXPECT_NE(std::string::npos, xfer::ReadFile(dir / "SIO.HIS").find("Kermit receive finished OK "));
}

const LengthSetup kLengths[] = {
    {20, 0, '1'},  {20, 8, '3'},  {50, 8, '2'},  {89, 8, '3'},   {90, 0, '3'},  {90, 8, '3'},
    {90, 8, '1'},  {91, 0, '3'},  {92, 8, '3'},  {93, 0, '3'},   {94, 0, '3'},  {94, 8, '3'},
    {94, 0, '2'},  {95, 0, '3'},  {95, 8, '3'},  {95, 8, '2'},   {96, 0, '3'},  {96, 8, '3'},
    {96, 0, '1'},  {97, 8, '3'},  {97, 0, '2'},  {500, 0, '1'}, {1024, 0, '3'}, {1024, 8, '2'},
};

INSTANTIATE_TEST_SUITE_P(Kermit, KermitLengths, ::testing::ValuesIn(kLengths), [](const auto& info) {
  return "Len" + std::to_string(info.param.maxLen) + "Window" + std::to_string(info.param.windows) + "Check" +
         info.param.check;
});

// ---------------------------------------------------------------------------------------
// A run cancelled, or its component freed, wherever the user does it
// ---------------------------------------------------------------------------------------
// Two files go to or from C-Kermit at a line's pace; the user cancels or frees the component
// inside the first file's accept, its start log, a status of it, its end log (between the
// files), or from outside any event. C-Kermit is let go; after a cancel the history ends as the
// file did, what was cut off is gone from the receiving folder, and the cancel is no error.
struct CancelSetup {
  bool send;
  support::LifeCell cell;
  std::uint32_t maxLen, windows;
};

class KermitCancel : public xfer::XferTest, public ::testing::WithParamInterface<CancelSetup> {};

TEST_P(KermitCancel, PeerIsLetGoAndFolderAndHistorySayHowTheFileEnded) {
  const CancelSetup& s = GetParam();
  const support::LifeCell& cell = s.cell;
  const bool betweenFiles = cell.where == "EndLog", cancel = cell.action == support::LifeAction::Cancel;
  Relay relay(false);
  (s.send ? relay.toFar : relay.toNear).bytesPerSec = 64000;
  const fs::path history = dir / "SIO.HIS";
  xfer::Form f(127, relay.nearEnd.path(), history, 16384);
  f.protocol->SetProtocolType(ptKermit);
  f.protocol->SetKermitMaxLen(s.maxLen);
  f.protocol->SetKermitMaxWindows(s.windows);
  f.protocol->SetStatusInterval(1);
  f.protocol->SetUpcaseFileNames(false);
  f.protocol->SetDestinationDirectory((dir / "near").string());
  int errors = 0;
  f.protocol->SetOnProtocolError([&](TSioCustomProtocol*, int) { ++errors; });
  const std::string a = xfer::RandomData(96 * 1024, 41), b = xfer::RandomData(16 * 1024, 42);
  const fs::path from = dir / (s.send ? "near" : "far"), to = dir / (s.send ? "far" : "near");
  // Well inside the first file (C-Kermit sends its names in upper case).
  auto insideA = [](TSioCustomProtocol* cp) {
    const std::string name = fs::path(cp->GetFileName()).filename().string();
    return cp->GetBytesTransferred() > 4096 && (name == "a.bin" || name == "A.BIN");
  };
  xfer::WriteFile(from / "a.bin", a);
  xfer::WriteFile(from / "b.bin", b);
  bool acted = false;
  auto act = [&] {
    if (acted) return;
    acted = true;
    if (cancel)
      f.protocol->CancelProtocol();
    else
      delete std::exchange(f.protocol, nullptr);
  };
  if (cell.where == "OnProtocolAccept")
    f.protocol->SetOnProtocolAccept([&](TSioCustomProtocol*, bool&, std::string&) { act(); });
  if (cell.where == "OnProtocolStatus")
    f.protocol->SetOnProtocolStatus([&](TSioCustomProtocol* cp, std::uint16_t) {
      if (insideA(cp)) act();
    });
  if (cell.where == "StartLog" || betweenFiles)
    f.protocol->SetOnProtocolLog([&](TSioCustomProtocol*, std::uint16_t code) {
      const bool start = code == lfReceiveStart || code == lfTransmitStart;
      if (start != betweenFiles) act();
    });
  // C-Kermit as the receiver deletes a file that we discard.
  const std::string settings = "set delay 0,set file incomplete discard,set window " +
                               std::to_string(std::max<std::uint32_t>(s.windows, 1));
  std::unique_ptr<CKermit> peer;
  if (s.send) {
    f.SendList({(from / "a.bin").string(), (from / "b.bin").string()});
    peer = std::make_unique<CKermit>(relay.farEnd.path(), to.string(), settings, std::vector<std::string>{"-r"});
    f.protocol->StartTransmit();
  } else {
    f.protocol->StartReceive();
    peer = std::make_unique<CKermit>(relay.farEnd.path(), from.string(), settings,
                                     std::vector<std::string>{"-s", "a.bin", "b.bin"});
  }
  if (cell.Outside()) {
    ASSERT_TRUE(PumpUntil([&] { return insideA(f.protocol); }, 30000));
    act();
  }
  ASSERT_TRUE(PumpUntil([&] { return acted; }, 30000)) << "the event never came";
  if (cancel) {
    ASSERT_TRUE(f.WaitFinish(30000)) << "no finish notice";
    EXPECT_EQ(ecCancelRequested, f.finishCode);
  }
  bool ended = false;
  PumpUntil([&] { return (ended = peer->Wait(0) != -1); }, 10000);
  EXPECT_TRUE(ended) << "C-Kermit still runs";
  // A freed component's file and history are the protocol component's, whatever the engine.
  if (!cancel) return;
  const std::string nameA = s.send ? "a.bin" : "A.BIN";
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(to))
    if (e.path().filename().string()[0] != '.') left.insert(e.path().filename().string());  // not C-Kermit's settings
  EXPECT_EQ(betweenFiles ? std::set<std::string>{nameA} : std::set<std::string>{}, left);
  if (betweenFiles) {
    EXPECT_TRUE(a == xfer::ReadFile(to / nameA));
  }
  const std::string his = xfer::ReadFile(history);
  const std::string dirWord = s.send ? "transmit " : "receive ";
  if (betweenFiles) {
    EXPECT_NE(std::string::npos, his.find("Kermit " + dirWord + "finished OK ")) << his;
    EXPECT_EQ(std::string::npos, his.find("failed")) << his;
  } else {
    const fs::path fileA = (s.send ? from : to) / nameA;
    EXPECT_NE(std::string::npos, his.find("Kermit " + dirWord + "failed " + fileA.string() + " Cancel requested\r\n"))
        << his;
  }
  EXPECT_EQ(0, errors);
}

// Every cell at the component's defaults and at C-Kermit's usual long packets and windows; at
// the shortest packets and at the length whose packets carry a LEN of DEL, a cancel in a file.
std::vector<CancelSetup> CancelSetups() {
  using support::LifeAction;
  std::vector<CancelSetup> setups;
  for (bool send : {false, true})
    for (auto [maxLen, windows] : {std::pair<std::uint32_t, std::uint32_t>{80, 0}, {1024, 8}})
      for (LifeAction a : {LifeAction::Cancel, LifeAction::FreeComponent})
        for (const char* where : {"OnProtocolAccept", "StartLog", "OnProtocolStatus", "EndLog", support::kOutside})
          if (!send || where != std::string("OnProtocolAccept")) setups.push_back({send, {a, where}, maxLen, windows});
  for (std::uint32_t maxLen : {20, 95}) {
    setups.push_back({false, {LifeAction::Cancel, "StartLog"}, maxLen, 8});
    setups.push_back({false, {LifeAction::Cancel, "OnProtocolStatus"}, maxLen, 8});
    setups.push_back({true, {LifeAction::Cancel, "OnProtocolStatus"}, maxLen, 8});
  }
  return setups;
}

INSTANTIATE_TEST_SUITE_P(Kermit, KermitCancel, ::testing::ValuesIn(CancelSetups()), [](const auto& info) {
  return std::string(info.param.send ? "Send_" : "Receive_") + support::LifeActionName(info.param.cell.action) +
         "_" + info.param.cell.where + "_Len" + std::to_string(info.param.maxLen) + "Window" +
         std::to_string(info.param.windows);
});

// ---------------------------------------------------------------------------------------
// A run that fails on its own
// ---------------------------------------------------------------------------------------
// The run tells C-Kermit with an error packet, and C-Kermit ends: the line from C-Kermit goes
// dead in the middle of a file (too many errors, receiving or sending), or the second file to
// send cannot be opened (its path passes the 255-character limit).
enum class OwnFailure { ReceiveDeaf, SendDeaf, SendUnopenable };

class KermitOwnFailure : public xfer::XferTest, public ::testing::WithParamInterface<OwnFailure> {};

TEST_P(KermitOwnFailure, PeerIsToldAndEnds) {
  const OwnFailure kind = GetParam();
  const bool send = kind != OwnFailure::ReceiveDeaf, deaf = kind != OwnFailure::SendUnopenable;
  Relay relay(false);
  const fs::path history = dir / "SIO.HIS";
  xfer::Form f(128, relay.nearEnd.path(), history, 16384);
  f.protocol->SetProtocolType(ptKermit);
  f.protocol->SetKermitMaxLen(1024);
  f.protocol->SetKermitMaxWindows(8);
  f.protocol->SetKermitTimeoutSecs(1);
  f.protocol->SetUpcaseFileNames(false);
  f.protocol->SetDestinationDirectory((dir / "near").string());
  int errors = 0;
  f.protocol->SetOnProtocolError([&](TSioCustomProtocol*, int) { ++errors; });
  // The data go at a line's pace, so that the line dies in the middle of the file.
  (send ? relay.toFar : relay.toNear).bytesPerSec = 64000;
  const std::string a = xfer::RandomData(deaf ? 400000 : 20000, 51);
  const fs::path from = dir / (send ? "near" : "far"), to = dir / (send ? "far" : "near");
  xfer::WriteFile(from / "a.bin", a);
  const std::string tooLong = (from / std::string(260, 'x')).string();
  std::unique_ptr<CKermit> peer;
  const std::string settings = "set delay 0,set window 8";
  if (send) {
    f.SendList({(from / "a.bin").string(), tooLong});
    peer = std::make_unique<CKermit>(relay.farEnd.path(), to.string(), settings, std::vector<std::string>{"-r"});
    f.protocol->StartTransmit();
  } else {
    f.protocol->StartReceive();
    peer = std::make_unique<CKermit>(relay.farEnd.path(), from.string(), settings,
                                     std::vector<std::string>{"-s", "a.bin"});
  }
  if (deaf) {
    // Once the run is under way, silence is soon taken for a dead line; the line dies once
    // the run waits so.
    ASSERT_TRUE(PumpUntil([&] { return f.protocol->GetBytesTransferred() > 8192; }, 30000));
    xfer::Locked(f.protocol->Data(), [](TProtocolData& p) {
      apSetHandshakeWait(p, 9, 3);
      return 0;
    });
    ASSERT_TRUE(PumpUntil([&] { return f.protocol->GetBytesTransferred() > 16384; }, 30000));
    relay.toNear.cut = true;
  }
  ASSERT_TRUE(f.WaitFinish(60000));
  EXPECT_EQ(kind == OwnFailure::SendUnopenable ? -2 : ecProtocolError, f.finishCode);
  EXPECT_EQ(1, errors);
  bool ended = false;
  PumpUntil([&] { return (ended = peer->Wait(0) != -1); }, 10000);
  EXPECT_TRUE(ended) << "C-Kermit still runs";
  const std::string his = xfer::ReadFile(history);
  if (kind == OwnFailure::SendUnopenable) {
    EXPECT_TRUE(a == xfer::ReadFile(to / "a.bin"));
    EXPECT_NE(std::string::npos, his.find("Kermit transmit finished OK ")) << his;
    EXPECT_NE(std::string::npos, his.find("Kermit transmit failed ")) << his;
  } else {
    const fs::path fileA = send ? from / "a.bin" : to / "A.BIN";
    EXPECT_NE(std::string::npos, his.find(std::string("Kermit ") + (send ? "transmit" : "receive") + " failed " +
                                          fileA.string() + " "))
        << his;
    if (!send) {
      EXPECT_FALSE(fs::exists(fileA));  // a partial file goes
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kermit, KermitOwnFailure,
                         ::testing::Values(OwnFailure::ReceiveDeaf, OwnFailure::SendDeaf, OwnFailure::SendUnopenable),
                         [](const auto& info) {
                           switch (info.param) {
                             case OwnFailure::ReceiveDeaf: return std::string("ReceiveDeaf");
                             case OwnFailure::SendDeaf: return std::string("SendDeaf");
                             default: return std::string("SendUnopenable");
                           }
                         });

INSTANTIATE_TEST_SUITE_P(Kermit, KermitPeer, ::testing::ValuesIn(kSetups),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
