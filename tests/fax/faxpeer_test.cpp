// Class 1 faxes against an independent fax machine (tools/faxpeer: libspandsp's T.31 modem
// and T.30 terminal, in real time): what our sender sends is what the machine prints, and
// what the machine sends is what our receiver files.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "FaxPeerUtil.h"
#include "G3Decode.h"
#include "platform/Text.h"
#include "serial/Sioexcept.h"

using namespace peertest;
namespace fs = std::filesystem;

namespace {

constexpr int kCom = 41;

void SendThreePagesTo(Peer& peer, const support::TempDir& dir, std::uint16_t bps, int expectRate,
                      std::size_t finePage = 1);

// The vertical resolution of every page of a TIFF file, in lines an inch.
std::vector<long> TiffLinesPerInch(const std::string& file) {
  std::vector<long> out;
  TIFF* t = TIFFOpen(file.c_str(), "r");
  if (t == nullptr) return out;
  do {
    float y = 0;
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &y);
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    out.push_back(std::lround(unit == RESUNIT_CENTIMETER ? y * 2.54f : y));
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return out;
}

class FaxPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (support::SanitizerBuild()) GTEST_SKIP() << "real-time fax peer: normal build only";
  }
  support::TempDir dir{"faxpeer"};
};

// Sends three pages (normal text, noise, and fine text as page finePage) at the rate asked
// for; the machine must print every page as sent, below the lead lines and the header line, at
// the page's own resolution.
void SendThreePages(const support::TempDir& dir, std::uint16_t bps, int expectRate, std::size_t finePage) {
  const std::string received = dir / "received.tif";
  Peer peer("faxpeer", {"--receive", received, "--log", dir / "peer.log", "--timeout", "150"});
  SendThreePagesTo(peer, dir, bps, expectRate, finePage);
}
void SendThreePagesTo(Peer& peer, const support::TempDir& dir, std::uint16_t bps, int expectRate,
                      std::size_t finePage) {
  const std::string received = dir / "received.tif";
  ASSERT_FALSE(peer.Path().empty());
  FaxStation st(peer.Path(), kCom, false, dir / "SIOFAX.HIS");
  TSioSendFax* fax = st.Sender();
  std::vector<std::string> files = {TextFaxFile(dir, "normal", "Alarm im Becken 1\r\npH zu hoch: 8,4\r\n", false),
                                    NoiseFaxFile(dir, "noise", 60, 7)};
  files.insert(files.begin() + static_cast<std::ptrdiff_t>(finePage),
               TextFaxFile(dir, "fine", "Feine Seite\r\nzweite Zeile\r\n", true));
  fax->SetFaxFileList(files);
  fax->SetPhoneNumber("0815");
  fax->SetStationID("Korvidan 1");
  fax->SetFaxClass(fcClass1);
  fax->SetDesiredBPS(bps);
  fax->SetHeaderLine("KORVIDAN $P/$N");
  fax->StartTransmit();
  ASSERT_TRUE(st.WaitFinish(150000)) << support::ReadFile(dir / "peer.log");
  EXPECT_EQ(st.finishCode, 0) << support::ReadFile(dir / "peer.log");
  EXPECT_TRUE(st.errors.empty());

  const std::vector<PeerResult> results = peer.Results();
  ASSERT_EQ(results.size(), 1u) << support::ReadFile(dir / "peer.log");
  EXPECT_EQ(results[0].code, 0) << results[0].text;
  EXPECT_EQ(results[0].pages, 3);
  EXPECT_EQ(results[0].rate, expectRate);
  EXPECT_EQ(Trim(results[0].remote), "KORVIDAN 1");

  const std::vector<Picture> pages = TiffPages(dir, received);
  ASSERT_EQ(pages.size(), 3u);
  std::vector<long> linesPerInch(3, 98);
  linesPerInch[finePage] = 196;
  EXPECT_EQ(TiffLinesPerInch(received), linesPerInch);
  for (std::size_t i = 0; i < 3; ++i) {
    const bool fine = i == finePage;
    const Picture sent = faxtest::DecodeFax(files[i], 1728);
    const int lead = 8 + HeaderRows(fine);
    ASSERT_EQ(pages[i].size(), sent.size() + static_cast<std::size_t>(lead)) << "page " << i + 1;
    const Picture body(pages[i].begin() + lead, pages[i].end());
    EXPECT_EQ(FirstDifference(body, sent), -1) << "page " << i + 1;
    // The lead lines are white, the header line has ink.
    for (int r = 0; r < 8; ++r) EXPECT_EQ(std::count(pages[i][r].begin(), pages[i][r].end(), true), 0);
    int ink = 0;
    for (int r = 8; r < lead; ++r)
      ink += static_cast<int>(std::count(pages[i][r].begin(), pages[i][r].end(), true));
    EXPECT_GT(ink, 100) << "page " << i + 1;
  }
  const std::string history = support::ReadFile(dir / "SIOFAX.HIS");
  EXPECT_NE(history.find("Transmit to "), std::string::npos) << history;
  EXPECT_NE(history.find(" finished OK at "), std::string::npos) << history;
  EXPECT_EQ(history.find("failed"), std::string::npos) << history;
  for (const std::string& f : files)
    EXPECT_NE(history.find("Transmit " + f + " to 0815 started at "), std::string::npos);
}

}  // namespace

// The fine page between the normal ones goes under a DCS of its own, and so does the page
// after it.
TEST_F(FaxPeerTest, SendsThreePagesAt9600) { SendThreePages(dir, 9600, 9600, 1); }

// At 14400 bit/s the second page goes with V.17's short training, as after CFR; the fine
// third page after a new DCS and training.
TEST_F(FaxPeerTest, SendsThreePagesAt14400) { SendThreePages(dir, 14400, 14400, 2); }

// The machine answers a page it could not read with RTN: that page goes again after new
// training, and the fax is complete at the machine. The rejected page is the fine one, ended
// with EOM: it goes again once the machine has sent its DIS anew, still one rate lower.
TEST_F(FaxPeerTest, PageTheMachineRejectsIsSentAgain) {
  Peer peer("faxpeer", {"--receive", dir / "received.tif", "--bad-line", "2", "--log", dir / "peer.log",
                        "--timeout", "150"});
  SendThreePagesTo(peer, dir, 9600, 7200);  // after RTN one rate lower
  const std::string log = support::ReadFile(dir / "peer.log");
  EXPECT_NE(log.find("(page image 2, "), std::string::npos);
  EXPECT_NE(log.find(" garbled)"), std::string::npos);
  EXPECT_NE(log.find("(page image 4, "), std::string::npos) << log;  // page 2 again, then page 3
}

// Rejected again and again, the page ends the fax with an error: it is never reported sent.
TEST_F(FaxPeerTest, PageRejectedUntilTheRetriesRunOutFailsTheFax) {
  Peer peer("faxpeer", {"--receive", dir / "received.tif", "--bad-line", "2,3,4", "--log", dir / "peer.log",
                        "--timeout", "150"});
  ASSERT_FALSE(peer.Path().empty());
  FaxStation st(peer.Path(), kCom, false, dir / "SIOFAX.HIS");
  TSioSendFax* fax = st.Sender();
  fax->SetFaxFileList({TextFaxFile(dir, "one", "Seite eins\r\n", false), NoiseFaxFile(dir, "two", 40, 3),
                       TextFaxFile(dir, "three", "Seite drei\r\n", false)});
  fax->SetPhoneNumber("0815");
  fax->SetFaxClass(fcClass1);
  fax->StartTransmit();
  ASSERT_TRUE(st.WaitFinish(150000)) << support::ReadFile(dir / "peer.log");
  EXPECT_EQ(st.finishCode, ecFaxSessionError) << support::ReadFile(dir / "peer.log");
  EXPECT_FALSE(fax->GetLastPageStatus());
  EXPECT_NE(std::find(st.progress.begin(), st.progress.end(), fpPageError), st.progress.end());
  const std::string history = support::ReadFile(dir / "SIOFAX.HIS");
  EXPECT_EQ(history.find("finished OK"), std::string::npos) << history;
  EXPECT_NE(history.find("Transmit failed at "), std::string::npos) << history;
  const std::vector<PeerResult> results = peer.Results(30000);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].code, 0);
  EXPECT_EQ(results[0].pages, 1);
}

// 12000 bit/s is V.17's: the machine offers it with V.17 and takes it as V.17's code.
TEST_F(FaxPeerTest, SendsAt12000) {
  Peer peer("faxpeer", {"--receive", dir / "received.tif", "--log", dir / "peer.log", "--timeout", "120"});
  ASSERT_FALSE(peer.Path().empty());
  FaxStation st(peer.Path(), kCom, false, dir / "SIOFAX.HIS");
  TSioSendFax* fax = st.Sender();
  fax->SetFaxFile(TextFaxFile(dir, "one", "Zwoelftausend\r\n", false));
  fax->SetPhoneNumber("0815");
  fax->SetFaxClass(fcClass1);
  fax->SetDesiredBPS(12000);
  fax->StartTransmit();
  ASSERT_TRUE(st.WaitFinish(120000)) << support::ReadFile(dir / "peer.log");
  EXPECT_EQ(st.finishCode, 0);
  EXPECT_EQ(fax->GetSessionBPS(), 12000);
  const std::vector<PeerResult> results = peer.Results(30000);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].code, 0) << results[0].text;
  EXPECT_EQ(results[0].pages, 1);
  EXPECT_EQ(results[0].rate, 12000);
}

// A cover text written on Linux (LF line ends) prints as the same cover written with CR LF:
// one text line per line end, row for row at the machine.
TEST_F(FaxPeerTest, CoverWithLinuxLineEndsPrintsAsTheSameCoverWithCrLf) {
  Peer peer("faxpeer", {"--receive", dir / "received.tif", "--calls", "2", "--log", dir / "peer.log",
                        "--timeout", "170"});
  ASSERT_FALSE(peer.Path().empty());
  const std::string page = TextFaxFile(dir, "page", "Messwerte\r\n", false);
  for (const char* end : {"\n", "\r\n"}) {
    std::string cover;
    for (int i = 1; i <= 8; ++i)
      cover += "Zeile " + std::to_string(i) + ": Becken " + std::to_string(i) + end;
    FaxStation st(peer.Path(), kCom, false, dir / "SIOFAX.HIS");
    TSioSendFax* fax = st.Sender();
    fax->SetFaxFile(page);
    fax->SetCoverFile(dir.Write(std::string(end) == "\n" ? "lf.txt" : "crlf.txt", cover));
    fax->SetPhoneNumber("0815");
    fax->SetFaxClass(fcClass1);
    fax->SetHeaderLine("KORVIDAN $P/$N");
    fax->StartTransmit();
    ASSERT_TRUE(st.WaitFinish(150000)) << support::ReadFile(dir / "peer.log");
    ASSERT_EQ(st.finishCode, 0) << support::ReadFile(dir / "peer.log");
  }
  const std::vector<PeerResult> results = peer.Results();
  ASSERT_EQ(results.size(), 2u) << support::ReadFile(dir / "peer.log");
  for (const PeerResult& r : results) {
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(r.pages, 2);  // the cover and the page
  }
  const std::vector<Picture> lf = TiffPages(dir, dir / "received.tif");
  const std::vector<Picture> crlf = TiffPages(dir, dir / "received-2.tif");
  ASSERT_EQ(lf.size(), 2u);
  ASSERT_EQ(crlf.size(), 2u);
  // Below the lead lines and the header line: the eight lines, 16 rows each in the standard
  // font (the empty line after the last line end is not sent).
  const int lead = 8 + HeaderRows(false);
  ASSERT_EQ(crlf[0].size(), static_cast<std::size_t>(lead + 8 * 16));
  EXPECT_EQ(FirstDifference(lf[0], crlf[0]), -1);
  EXPECT_EQ(FirstDifference(lf[1], crlf[1]), -1);
}

namespace {

// A TIFF of G3 pages made by netpbm from PBM pictures, each page fine or normal.
std::string MakeTiff(const support::TempDir& dir, const std::vector<Picture>& pages,
                     const std::vector<bool>& fine) {
  std::string list;
  faxtest::TempDir scratch;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string name = faxtest::WritePbm(scratch, "page" + std::to_string(i) + ".pbm", pages[i]);
    const std::string tif = dir / ("page" + std::to_string(i) + ".tif");
    EXPECT_TRUE(faxtest::Shell("pnmtotiff -g3 -xresolution 204 -yresolution " +
                               std::string(fine[i] ? "196" : "98") + " '" + name + "' > '" + tif + "'"));
    list += " '" + tif + "'";
  }
  const std::string out = dir / "send.tif";
  EXPECT_TRUE(faxtest::Shell("tiffcp" + list + " '" + out + "'"));
  return out;
}

// A received fax file holds the pages as sent: page count, flags, the sender's ID, and
// the code of every page decoding (g3topbm) to the picture sent.
void ExpectReceived(const std::string& file, const std::vector<Picture>& pages,
                    const std::vector<bool>& fine) {
  TFaxHeaderRec h;
  ASSERT_EQ(0, fxfReadFaxHeader(file, h)) << file;
  EXPECT_EQ(h.PageCount, pages.size());
  EXPECT_EQ(Trim(h.GetStationID()), "FAXPEER");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    TPageHeaderRec ph;
    ASSERT_EQ(0, fxfReadPageHeader(file, static_cast<unsigned>(i + 1), ph));
    EXPECT_EQ(ph.PageFlags, fine[i] ? pfHighResolution : 0) << "page " << i + 1;
    const auto rows = G3Decode(PageCode(file, static_cast<unsigned>(i + 1)), 1728);
    ASSERT_EQ(rows.size(), pages[i].size()) << "page " << i + 1;
    EXPECT_TRUE(rows == pages[i]) << "page " << i + 1;
  }
}

// How often a text stands in a log.
int Occurrences(const std::string& log, const std::string& what) {
  int n = 0;
  for (std::size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
  return n;
}

// The rings the receiver heard while it waited for a call: those after the modem's answer
// to its last set-up command before the call's "(answer)" in the peer's log.
int RingsBeforeAnswer(const std::string& log, std::size_t from = 0) {
  const std::size_t answer = log.find("(answer)", from);
  if (answer == std::string::npos) return -1;
  const std::size_t setup = log.rfind("> AT+FCLASS=1", answer);
  if (setup == std::string::npos || setup < from) return -1;
  const std::size_t ready = log.find("< OK", setup);
  int rings = 0;
  for (std::size_t p = log.find("(ring)", ready); p != std::string::npos && p < answer;
       p = log.find("(ring)", p + 1))
    ++rings;
  return rings;
}

}  // namespace

// Two calls of two pages (one fine, one normal): each is answered at the second ring and
// filed under the next free name.
TEST_F(FaxPeerTest, ReceivesTwoCallsIntoNumberedFiles) {
  const std::vector<Picture> pages = {faxtest::RandomPicture(1728, 40, 11),
                                      faxtest::RandomPicture(1728, 30, 12)};
  const std::vector<bool> fine = {true, false};
  const std::string tiff = MakeTiff(dir, pages, fine);
  // The line waits for our listens, so that a busy machine cannot make us miss a frame or a
  // training check of the sender's, which it would then repeat.
  Peer peer("faxpeer", {"--send", tiff, "--calls", "2", "--wait-for-listen", "--ring-interval", "400", "--log",
                        dir / "peer.log", "--timeout", "170"});
  ASSERT_FALSE(peer.Path().empty());
  FaxStation st(peer.Path(), kCom, true, dir / "SIOFAX.HIS");
  TSioReceiveFax* fax = st.Receiver();
  fax->SetFaxClass(fcClass1);
  fax->SetAnswerOnRing(2);
  fax->SetStationID("Korvidan Empfang");
  fax->SetDestinationDir(dir.str());
  fax->StartReceive();
  const auto done = [&] {
    return std::count(st.logs.begin(), st.logs.end(), lfaxReceiveOk) == 2 || st.finished;
  };
  ASSERT_TRUE(PumpUntil(done, 170000)) << support::ReadFile(dir / "peer.log");
  EXPECT_FALSE(st.finished);
  fax->CancelFax();
  ASSERT_TRUE(st.WaitFinish(20000));
  EXPECT_EQ(st.finishCode, ecCancelRequested);

  const std::vector<PeerResult> results = peer.Results(30000);
  ASSERT_EQ(results.size(), 2u) << support::ReadFile(dir / "peer.log");
  for (const PeerResult& r : results) {
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(r.pages, 2);
    EXPECT_EQ(Trim(r.remote), "Korvidan Empfang");
  }
  const std::string log = support::ReadFile(dir / "peer.log");
  EXPECT_EQ(RingsBeforeAnswer(log), 2);
  EXPECT_EQ(RingsBeforeAnswer(log, log.find("(answer)") + 1), 2);
  // The machine ends each fine page with EOM and, once we have sent DIS again, the normal page
  // with a DCS of its own: every training after a DCS is heard at the first try, no DCS repeated.
  EXPECT_EQ(Occurrences(log, "(sent EOM)"), 2);
  EXPECT_EQ(Occurrences(log, "(sent DCS)"), 4) << log;
  ExpectReceived(dir / "FAX0001.FXF", pages, fine);
  ExpectReceived(dir / "FAX0002.FXF", pages, fine);
  const std::string history = support::ReadFile(dir / "SIOFAX.HIS");
  EXPECT_NE(history.find("Receive " + dir / "FAX0001.FXF" + " from "), std::string::npos) << history;
  EXPECT_NE(history.find("Receive " + dir / "FAX0002.FXF" + " from "), std::string::npos) << history;
}

// At 14400 bit/s the second page follows MPS with V.17's short training, and its data come
// only after the modem's CONNECT.
TEST_F(FaxPeerTest, ReceivesPagesAfterMpsAt14400) {
  const std::vector<Picture> pages = {faxtest::RandomPicture(1728, 40, 21),
                                      faxtest::RandomPicture(1728, 40, 22)};
  const std::vector<bool> fine = {false, false};
  const std::string tiff = MakeTiff(dir, pages, fine);
  Peer peer("faxpeer",
            {"--send", tiff, "--ring-interval", "400", "--log", dir / "peer.log", "--timeout", "120"});
  ASSERT_FALSE(peer.Path().empty());
  FaxStation st(peer.Path(), kCom, true, dir / "SIOFAX.HIS");
  TSioReceiveFax* fax = st.Receiver();
  fax->SetFaxClass(fcClass1);
  fax->SetDesiredBPS(14400);
  fax->SetOneFax(true);
  fax->SetDestinationDir(dir.str());
  fax->StartReceive();
  ASSERT_TRUE(st.WaitFinish(120000)) << support::ReadFile(dir / "peer.log");
  EXPECT_EQ(st.finishCode, 0);
  EXPECT_EQ(fax->GetSessionBPS(), 14400) << support::ReadFile(dir / "peer.log");
  const std::vector<PeerResult> results = peer.Results(30000);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].code, 0) << results[0].text;
  EXPECT_EQ(results[0].rate, 14400);
  ExpectReceived(dir / "FAX0001.FXF", pages, fine);
}

namespace {

// Our receiver takes one fax from the machine at the rate asked for; an error ends it.
void StartReceivingOneFax(FaxStation& st, const support::TempDir& dir, std::uint16_t bps) {
  TSioReceiveFax* fax = st.Receiver();
  fax->SetFaxClass(fcClass1);
  fax->SetDesiredBPS(bps);
  fax->SetOneFax(true);
  fax->SetExitOnError(true);
  fax->SetDestinationDir(dir.str());
  fax->StartReceive();
}

// The modem hears the listen for the pages in `late` too late and misses their carrier: the
// receiver hears the machine's post-page command instead and answers it with RTN, and the
// machine trains again and sends the page again; every page arrives all the same. The machine
// waits for every other listen, so that on a busy machine no other page is missed by chance:
// it would not send a page it ended with EOM again.
void ReceivesPagesWhoseListenCameLate(const support::TempDir& dir, std::uint16_t bps, const std::string& pageCode,
                                      const std::vector<Picture>& pages, const std::vector<bool>& fine,
                                      const std::vector<int>& late, int lateByMs = 1000) {
  const std::string tiff = MakeTiff(dir, pages, fine);
  std::string lateList;
  for (int n : late) lateList += (lateList.empty() ? "" : ",") + std::to_string(n);
  Peer peer("faxpeer", {"--send", tiff, "--late-page", lateList, "--late-by", std::to_string(lateByMs),
                        "--resend-rejected", "--wait-for-listen", "--ring-interval", "400", "--log",
                        dir / "peer.log", "--timeout", "170"});
  ASSERT_FALSE(peer.Path().empty());
  FaxStation st(peer.Path(), kCom, true, dir / "SIOFAX.HIS");
  StartReceivingOneFax(st, dir, bps);
  ASSERT_TRUE(st.WaitFinish(170000)) << support::ReadFile(dir / "peer.log");
  const std::string log = support::ReadFile(dir / "peer.log");
  EXPECT_EQ(st.finishCode, 0) << log;
  EXPECT_TRUE(st.errors.empty());
  // The first at the rate asked for; the machine may send the pages after an RTN slower.
  EXPECT_NE(log.find("> AT+FRM=" + pageCode + "\n(late listen for page " + std::to_string(late[0]) + ")"),
            std::string::npos)
      << log;
  for (int n : late) EXPECT_NE(log.find("(late listen for page " + std::to_string(n) + ")"), std::string::npos);
  // More when a page is missed by chance as well.
  EXPECT_GE(Occurrences(log, "(got RTN)"), static_cast<int>(late.size())) << log;
  const std::vector<PeerResult> results = peer.Results(30000);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].code, 0) << results[0].text;
  ExpectReceived(dir / "FAX0001.FXF", pages, fine);
}

// Missed are the first page, a page after MCF and the first page after EOM.
void ReceivesPagesWhoseListenCameLate(const support::TempDir& dir, std::uint16_t bps,
                                      const std::string& pageCode) {
  std::vector<Picture> pages;
  for (unsigned i = 0; i < 4; ++i) pages.push_back(faxtest::RandomPicture(1728, 30, 31 + i));
  ReceivesPagesWhoseListenCameLate(dir, bps, pageCode, pages, {false, false, false, true}, {1, 2, 4});
}

// A page of runs of 1 to 4 pixels: some 300 bytes of code a row.
Picture DensePicture(int rows, unsigned seed) {
  std::mt19937 rng(seed);
  Picture p(static_cast<std::size_t>(rows), Row(1728));
  for (Row& r : p) {
    bool black = false;
    for (std::size_t x = 0; x < r.size(); black = !black)
      for (std::size_t len = 1 + rng() % 4; len > 0 && x < r.size(); --len) r[x++] = black;
  }
  return p;
}

}  // namespace

// The machine hangs up (DCN) where its next document was to begin: the fax failed in
// mid-session, not at the user's request, and the page that came stays in the file. The
// machine waits for every listen, so that its one DCN is not missed on a busy machine.
TEST_F(FaxPeerTest, MachineHangingUpInMidFaxFailsTheFaxAndKeepsItsPage) {
  const std::vector<Picture> pages = {faxtest::RandomPicture(1728, 30, 41),
                                      faxtest::RandomPicture(1728, 30, 42)};
  const std::string tiff = MakeTiff(dir, pages, {false, true});
  Peer peer("faxpeer", {"--send", tiff, "--dcn-at-dis", "2", "--wait-for-listen", "--ring-interval", "400",
                        "--log", dir / "peer.log", "--timeout", "120"});
  ASSERT_FALSE(peer.Path().empty());
  FaxStation st(peer.Path(), kCom, true, dir / "SIOFAX.HIS");
  StartReceivingOneFax(st, dir, 9600);
  ASSERT_TRUE(st.WaitFinish(120000)) << support::ReadFile(dir / "peer.log");
  const std::string log = support::ReadFile(dir / "peer.log");
  EXPECT_NE(log.find("(refuse DIS)"), std::string::npos) << log;
  EXPECT_EQ(st.finishCode, ecFaxSessionError);
  EXPECT_EQ(st.errors, std::vector<int>{ecFaxSessionError});
  ExpectReceived(dir / "FAX0001.FXF", {pages[0]}, {false});
  const std::string history = support::ReadFile(dir / "SIOFAX.HIS");
  EXPECT_NE(history.find("Receive failed at "), std::string::npos) << history;
  EXPECT_NE(history.find("(Fax failed in mid-session)"), std::string::npos) << history;
}

TEST_F(FaxPeerTest, PagesWhoseCarrierWasMissedComeAgainAt9600) {
  ReceivesPagesWhoseListenCameLate(dir, 9600, "96");
}

TEST_F(FaxPeerTest, PagesWhoseCarrierWasMissedComeAgainAt14400) {
  ReceivesPagesWhoseListenCameLate(dir, 14400, "146");
}

// A page whose carrier was missed lasts longer than the modem's reply wait: the receiver keeps
// listening until the machine's post-page command, answers it with RTN, and gets the page again.
// Missed is the first page of the call or the page after the first MCF, 200 ms late.
struct LongPageCase {
  const char* name;
  std::uint16_t bps;
  const char* pageCode;
  int rows;     // of the long page
  bool second;  // the long page follows a short one
};
void PrintTo(const LongPageCase& c, std::ostream* os) { *os << c.name; }

class FaxPeerLongPageTest : public FaxPeerTest, public ::testing::WithParamInterface<LongPageCase> {};

TEST_P(FaxPeerLongPageTest, LongPageWhoseCarrierWasMissedComesAgain) {
  const LongPageCase& c = GetParam();
  std::vector<Picture> pages = {DensePicture(c.rows, 51)};
  if (c.second) pages.insert(pages.begin(), faxtest::RandomPicture(1728, 4, 52));
  const int late = static_cast<int>(pages.size());
  ReceivesPagesWhoseListenCameLate(dir, c.bps, c.pageCode, pages, std::vector<bool>(pages.size(), false), {late},
                                   200);
  // The page's code, as it came, lasts 20 s at the rate.
  EXPECT_GE(PageCode(dir / "FAX0001.FXF", static_cast<unsigned>(late)).size() * 8, 20u * c.bps);
}

INSTANTIATE_TEST_SUITE_P(Pages, FaxPeerLongPageTest,
                         ::testing::Values(LongPageCase{"FirstAt9600", 9600, "96", 80, false},
                                           LongPageCase{"AfterMcfAt9600", 9600, "96", 80, true},
                                           LongPageCase{"FirstAt14400", 14400, "146", 120, false},
                                           LongPageCase{"AfterMcfAt14400", 14400, "146", 120, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The machine's line dies where a page was due, after our CFR or after our MCF: no DCN, no
// carrier. The receive ends well within a minute of the machine's last sign, as the machine
// measures it at our hang-up, with the pages that came kept and a failed history line; also
// when the modem ends each listen itself with NO CARRIER.
struct SilentSenderCase {
  const char* name;
  int deadAfter;      // the line dies after our n-th CFR or MCF
  int listenLimitMs;  // the modem ends its listens (0: it listens on)
  std::size_t pagesKept;
};
void PrintTo(const SilentSenderCase& c, std::ostream* os) { *os << c.name; }

class FaxPeerSilentSenderTest : public FaxPeerTest, public ::testing::WithParamInterface<SilentSenderCase> {};

TEST_P(FaxPeerSilentSenderTest, ReceiveEndsSoonAfterTheSendersLastSign) {
  const SilentSenderCase& c = GetParam();
  const std::vector<Picture> pages = {faxtest::RandomPicture(1728, 30, 61),
                                      faxtest::RandomPicture(1728, 30, 62)};
  const std::string tiff = MakeTiff(dir, pages, {false, false});
  std::vector<std::string> args = {"--send", tiff, "--log", dir / "peer.log", "--wait-for-listen"};
  args.insert(args.end(), {"--dead-line", std::to_string(c.deadAfter), "--ring-interval", "400"});
  if (c.listenLimitMs > 0) args.insert(args.end(), {"--listen-limit", std::to_string(c.listenLimitMs)});
  args.insert(args.end(), {"--timeout", "150"});
  Peer peer("faxpeer", args);
  ASSERT_FALSE(peer.Path().empty());
  FaxStation st(peer.Path(), kCom, true, dir / "SIOFAX.HIS");
  StartReceivingOneFax(st, dir, 9600);
  ASSERT_TRUE(st.WaitFinish(120000)) << support::ReadFile(dir / "peer.log");
  EXPECT_EQ(st.finishCode, ecTimeout);
  EXPECT_EQ(st.errors, std::vector<int>{ecTimeout});
  peer.Results(30000);  // the machine has seen the whole call
  const std::string log = support::ReadFile(dir / "peer.log");
  const std::size_t dead = log.find("(line dead)");
  ASSERT_NE(dead, std::string::npos) << log;
  if (c.listenLimitMs > 0) {
    EXPECT_NE(log.find("< NO CARRIER", dead), std::string::npos) << log;
  }
  EXPECT_NE(log.find("ATH\n", dead), std::string::npos) << log;  // after "+++" without a line end
  double silence = 0;
  const std::size_t heard = log.find("(terminal last heard ", dead);
  ASSERT_NE(heard, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + heard, "(terminal last heard %lf s", &silence), 1);
  EXPECT_LE(silence, 60.0) << log;
  if (c.pagesKept == 0) {
    TFaxHeaderRec h;
    ASSERT_EQ(0, fxfReadFaxHeader(dir / "FAX0001.FXF", h));
    EXPECT_EQ(h.PageCount, 0);
  } else {
    const std::vector<Picture> kept(pages.begin(), pages.begin() + static_cast<std::ptrdiff_t>(c.pagesKept));
    ExpectReceived(dir / "FAX0001.FXF", kept, std::vector<bool>(c.pagesKept, false));
  }
  const std::string history = support::ReadFile(dir / "SIOFAX.HIS");
  EXPECT_NE(history.find("Receive failed at "), std::string::npos) << history;
  EXPECT_NE(history.find("(Fatal time out)"), std::string::npos) << history;
}

INSTANTIATE_TEST_SUITE_P(Lines, FaxPeerSilentSenderTest,
                         ::testing::Values(SilentSenderCase{"AfterCfr", 1, 0, 0},
                                           SilentSenderCase{"AfterMcfWithNoCarrier", 2, 3000, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The machine sends DCS and training again where we awaited its page: the line lost our first
// CFR, and it takes our MCF after page 1 as RTP. Each time the training is checked again and
// answered with CFR, and every page arrives, none asked for again.
TEST_F(FaxPeerTest, DcsWhereAPageWasAwaitedIsAnsweredAsTheFirst) {
  const std::vector<Picture> pages = {faxtest::RandomPicture(1728, 30, 71),
                                      faxtest::RandomPicture(1728, 30, 72)};
  const std::string tiff = MakeTiff(dir, pages, {false, false});
  Peer peer("faxpeer", {"--send", tiff, "--lose-cfr", "1", "--mcf-as-rtp", "1", "--wait-for-listen",
                        "--ring-interval", "400", "--log", dir / "peer.log", "--timeout", "120"});
  ASSERT_FALSE(peer.Path().empty());
  FaxStation st(peer.Path(), kCom, true, dir / "SIOFAX.HIS");
  StartReceivingOneFax(st, dir, 9600);
  ASSERT_TRUE(st.WaitFinish(120000)) << support::ReadFile(dir / "peer.log");
  const std::string log = support::ReadFile(dir / "peer.log");
  EXPECT_EQ(st.finishCode, 0) << log;
  EXPECT_TRUE(st.errors.empty());
  EXPECT_NE(log.find("(CFR lost on the line)"), std::string::npos) << log;
  EXPECT_NE(log.find("(MCF heard as RTP)"), std::string::npos) << log;
  EXPECT_EQ(Occurrences(log, "(sent DCS)"), 3) << log;
  EXPECT_EQ(Occurrences(log, "(got RTN)"), 0) << log;
  const std::vector<PeerResult> results = peer.Results(30000);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].code, 0) << results[0].text;
  EXPECT_EQ(results[0].pages, 2);
  ExpectReceived(dir / "FAX0001.FXF", pages, {false, false});
  const std::string history = support::ReadFile(dir / "SIOFAX.HIS");
  EXPECT_NE(history.find("Receive finished OK at "), std::string::npos) << history;
  EXPECT_EQ(history.find("failed"), std::string::npos) << history;
}

// What a form's code does to a fax against the machine inside the fax's events: close or free
// the port, or free the component. The pages that came stay in the received file as the
// machine sent them, the finish code and the history's end line give the first cause (the
// port going only where it was the cause), and a freed component's fax ends as a cancel does:
// the modem hangs up, and the machine ends the call. The machine's last post-page frame may be
// heard as DCN: the fax fails in mid-session, after its last page.
enum class PeerAct { ClosePort, FreePort, FreeComponent };
struct PeerLifeCase {
  const char* name;
  bool send;         // our side sends two pages, else receives two
  int dcn;           // the post-page frame heard as DCN (0: none)
  const char* when;  // "Error", or "PageDone": the status of page 2's post-page command, or of
                     // page 1's confirmation when sending
  PeerAct act;
  int code;           // the finish code, when the component stays
  const char* cause;  // the end line's text
  int pages;          // in the received file, or at the machine
};
void PrintTo(const PeerLifeCase& c, std::ostream* os) { *os << c.name; }

class FaxPeerLifeTest : public FaxPeerTest, public ::testing::WithParamInterface<PeerLifeCase> {};

TEST_P(FaxPeerLifeTest, KeepsThePagesAndTheFirstCause) {
  const PeerLifeCase& c = GetParam();
  const std::vector<Picture> pages = {faxtest::RandomPicture(1728, 8, 61),
                                      faxtest::RandomPicture(1728, 8, 62)};
  std::vector<std::string> args{"--log", dir / "peer.log", "--timeout", "60"};
  if (c.send) {
    args.insert(args.end(), {"--receive", dir / "received.tif"});
  } else {
    args.insert(args.end(), {"--send", MakeTiff(dir, pages, {false, false}), "--wait-for-listen",
                             "--ring-interval", "400"});
  }
  if (c.dcn > 0) args.insert(args.end(), {"--dcn-for-post-page", std::to_string(c.dcn)});
  Peer peer("faxpeer", args);
  ASSERT_FALSE(peer.Path().empty());
  FaxStation st(peer.Path(), kCom, !c.send, dir / "SIOFAX.HIS");
  bool acted = false;
  const auto act = [&](TSioCustomAbstractFax* cp, const std::string& when) {
    if (acted || when != c.when) return;
    acted = true;
    switch (c.act) {
      case PeerAct::ClosePort:
        st.port->SetOpen(false);
        break;
      case PeerAct::FreePort:
        delete st.port;
        st.port = nullptr;
        break;
      case PeerAct::FreeComponent:
        delete cp;
        st.fax = nullptr;
        break;
    }
  };
  st.fax->SetOnFaxError([&](TSioCustomAbstractFax* cp, int code) {
    st.errors.push_back(code);
    act(cp, "Error");
  });
  st.fax->SetOnFaxStatus([&](TSioCustomAbstractFax* cp, bool, bool) {
    const int progress = cp->GetFaxProgress();
    if (c.send ? progress == fpPageOK : progress == fpGetPageResult && cp->GetCurrentPage() == 2)
      act(cp, "PageDone");
  });
  if (c.send) {
    TSioSendFax* fax = st.Sender();
    fax->SetFaxFileList({NoiseFaxFile(dir, "one", 8, 61), NoiseFaxFile(dir, "two", 8, 62)});
    fax->SetPhoneNumber("0815");
    fax->SetFaxClass(fcClass1);
    fax->SetExitOnError(true);
    fax->StartTransmit();
  } else {
    StartReceivingOneFax(st, dir, 9600);
  }
  const std::string history = dir / "SIOFAX.HIS";
  const auto ended = [&] {
    if (st.fax != nullptr) return st.finished;
    // A freed component's fax ends unseen: once its end line is written and the modem hung up.
    return support::ReadFile(history).find("failed at") != std::string::npos &&
           support::ReadFile(dir / "peer.log").find("(hang-up)") != std::string::npos;
  };
  ASSERT_TRUE(PumpUntil(ended, 60000)) << support::ReadFile(dir / "peer.log") << support::ReadFile(history);
  ASSERT_TRUE(acted);
  if (st.fax != nullptr) {
    EXPECT_EQ(st.finishCode, c.code);
    EXPECT_EQ(st.errors, std::vector<int>{c.code});  // one cause, one error
  }
  const std::string lines = support::ReadFile(history);
  EXPECT_NE(lines.find(std::string(c.send ? "Transmit" : "Receive") + " failed at "), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("(" + std::string(c.cause) + ")"), std::string::npos) << lines;
  if (c.send) {
    // The machine ends the call once the modem has hung up; it took the pages it confirmed.
    if (c.act == PeerAct::FreeComponent) {
      const std::vector<PeerResult> results = peer.Results(30000);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].pages, c.pages);
    }
  } else {
    ExpectReceived(dir / "FAX0001.FXF", std::vector<Picture>(pages.begin(), pages.begin() + c.pages),
                   std::vector<bool>(static_cast<std::size_t>(c.pages), false));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cells, FaxPeerLifeTest,
    ::testing::Values(PeerLifeCase{"ReceiveClosePortInError", false, 2, "Error", PeerAct::ClosePort,
                                   ecFaxSessionError, "Fax failed in mid-session", 2},
                      PeerLifeCase{"ReceiveFreePortInError", false, 2, "Error", PeerAct::FreePort,
                                   ecFaxSessionError, "Fax failed in mid-session", 2},
                      PeerLifeCase{"ReceiveClosePortAtPageEnd", false, 0, "PageDone", PeerAct::ClosePort,
                                   ecCommNotOpen, "ie_NOpen - device not open", 2},
                      PeerLifeCase{"ReceiveFreeComponentAtPageEnd", false, 0, "PageDone",
                                   PeerAct::FreeComponent, 0, "Cancel requested", 2},
                      PeerLifeCase{"ReceiveFreeComponentInError", false, 2, "Error", PeerAct::FreeComponent,
                                   0, "Fax failed in mid-session", 2},
                      PeerLifeCase{"SendClosePortInError", true, 1, "Error", PeerAct::ClosePort,
                                   ecFaxSessionError, "Fax failed in mid-session", 1},
                      PeerLifeCase{"SendFreeComponentAtPageEnd", true, 0, "PageDone", PeerAct::FreeComponent,
                                   0, "Cancel requested", 1}),
    [](const auto& info) { return std::string(info.param.name); });
