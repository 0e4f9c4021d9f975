#pragma once
// The bench of the fax fuzz targets: a send or receive session on a fuzz line whose bytes are
// what the modem answers, the notices answered as the fax components answer them, a two-page
// fax file to send and a scratch directory for the received ones (emptied after every run).
//
// Byte 0 of the input: bits 0-4 the size of the pieces in which the modem's bytes arrive (1 to
// 32; in Class 1 bits 0-5, 1 to 64), bit 6 set for a send; the rest is the modem's side (in
// Class 2 and 2.0 without bit 5). A session that has not ended ten minutes (of the line's
// clock) after the modem fell silent is cancelled; one that a cancel does not end within the
// hour is a fault. A fax reported sent went out whole: the last transmission of each of its
// pages, as our side put it on the line, decodes to the eight white lead lines and the page's
// lines. A received fax file reads whole, page by page, and each of its pages is the page data
// that the modem sent behind one of its CONNECT lines (an empty page too).
//
// Bit 5 set: a receive from a modem that answers what our side asks as a Class 2 or 2.0 modem
// does (TCallingModem) and passes on a remote's pages: byte 1 bits 0 and 1 their number less
// one, bits 2 to 4 which of the first three the modem finds bad; the rest of the input is their
// data, shared out evenly. The fax is received, into one file that holds the good pages in
// their order, each the data sent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fax/Swfax.h"
#include "fax/Swfaxcvt.h"
#include "fax/Swtxtcvt.h"
#include "tests/fax/faxlines_fuzz.h"
#include "tests/support/FuzzLine.h"
#include "tests/support/TempDir.h"

namespace fuzz {

inline std::uint8_t ReverseBits(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | ((b >> i) & 1) << (7 - i));
  return r;
}

// A Class 2 or 2.0 modem with a remote calling that sends pages. Every command is answered
// "OK", except: ATA with the connection, the remote's identity and the session; AT+FDR with
// CONNECT, the next page once our side has written DC2 (DLE doubled, in Class 2 each byte's bits
// reversed), DLE ETX, the page's status and whether another page follows; after the last page
// AT+FDR with the hang-up. Until ATA came, the line rings whenever it is quiet.
class TCallingModem {
 public:
  struct TPage {
    std::vector<std::uint8_t> Data;
    bool Good = true;
  };
  TCallingModem(TFuzzLine& line, bool class20, std::vector<TPage> pages)
      : line_(line), class20_(class20), pages_(std::move(pages)) {}

  void Written(const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const char c = static_cast<char>(bytes[i]);
      if (c == 0x12 && waitDC2_) {
        SendPage();
      } else if (c == '\r') {
        Command(command_.substr(std::min(command_.rfind("AT"), command_.size())));
        command_.clear();
      } else {
        command_ += c;
      }
    }
  }
  // A ring on a quiet line before the call is taken (a few at most); false when none.
  bool Ring() {
    if (answered_ || rings_ == 10) return false;
    ++rings_;
    Say("RING");
    return true;
  }

 private:
  void Say(const std::string& text) {
    const std::string line = text + "\r\n";
    line_.Arrive(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  }
  void Command(const std::string& command) {
    if (command == "ATA") {
      answered_ = true;
      Say(class20_ ? "+FCO" : "+FCON");
      Say(class20_ ? "+FTI: \"REMOTE 4711\"" : "+FTSI: \"REMOTE 4711\"");
      Say(class20_ ? "+FCS: 1,3,0,2,0,0,0,0" : "+FDCS: 1,3,0,2,0,0,0,0");
    } else if (command == "AT+FDR" && next_ < pages_.size()) {
      Say("CONNECT");
      waitDC2_ = true;
      return;
    } else if (command == "AT+FDR") {
      Say(class20_ ? "+FHS: 00" : "+FHNG: 0");
    }
    Say("OK");
  }
  void SendPage() {
    waitDC2_ = false;
    const TPage& page = pages_[next_++];
    std::vector<std::uint8_t> bytes;
    for (std::uint8_t b : page.Data) {
      const std::uint8_t t = class20_ ? b : ReverseBits(b);
      bytes.push_back(t);
      if (t == 0x10) bytes.push_back(0x10);
    }
    bytes.insert(bytes.end(), {0x10, 0x03});
    line_.Arrive(bytes.data(), bytes.size());
    Say(std::string(class20_ ? "+FPS: " : "+FPTS: ") + (page.Good ? "1" : "2"));
    Say(next_ < pages_.size() ? "+FET: 0" : "+FET: 2");
    Say("OK");
  }

  TFuzzLine& line_;
  bool class20_;
  std::vector<TPage> pages_;
  std::size_t next_ = 0;
  std::string command_;
  bool answered_ = false, waitDC2_ = false;
  int rings_ = 0;
};

class TFaxBench {
 public:
  TFaxBench() {
    const std::string text = Dir.Write("page.txt", "Alarm im Becken 1\r\n\x10 pH 9,1\fSeite zwei\r\n");
    TAbsFaxCvt* cvt = nullptr;
    if (fcInitTextConverter(cvt) != 0 || fcLoadFont(cvt, "SWFAX.FNT", ffStandardFontHandle, false) != 0)
      std::abort();
    acOptionsOff(cvt, coYield);
    if (acConvertToFile(cvt, text, FaxFile()) != 0) std::abort();
    fcDoneTextConverter(cvt);
    // What each page of it must come to on the line: the lead lines, then its own.
    TFaxHeaderRec header;
    if (fxfReadFaxHeader(FaxFile(), header) != 0) std::abort();
    for (unsigned p = 1; p <= header.PageCount; ++p) {
      TLines lines;
      if (DecodeLines(FaxFile(), p, lines) != 0) std::abort();
      lines.insert(lines.begin(), 8, std::vector<std::uint8_t>(StandardWidth / 8, 0));
      PageLines.push_back(lines);
    }
    RegisterClass("FuzzFaxNotices", [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      return static_cast<TFaxBench*>(GetWindowUserData(h))->Notice(m, w, l);
    });
    Window = CreateWindow("FuzzFaxNotices", this);
  }
  ~TFaxBench() { DestroyWindow(Window); }
  std::string FaxFile() const { return Dir / "send.fxf"; }

  // One session against the input.
  void Run(const std::uint8_t* data, std::size_t size, ClassType cls) {
    if (size < 1) return;
    const bool called = cls != ctClass1 && (data[0] & 0x20) != 0;
    const bool send = !called && (data[0] & 0x40) != 0;
    const std::size_t piece = 1 + (data[0] & (cls == ctClass1 ? 0x3F : 0x1F));
    TFuzzLine line;
    if (line.Open() != 0) std::abort();
    std::unique_ptr<TCallingModem> modem;
    std::vector<TCallingModem::TPage> pages;
    if (called) {
      if (size < 2) return;
      pages = Pages(data[1], {data + 2, size - 2});
      modem = std::make_unique<TCallingModem>(line, cls == ctClass2_0, pages);
      line.Written = [&](const std::uint8_t* bytes, std::size_t count) { modem->Written(bytes, count); };
      line.Play({}, piece);
    } else {
      line.Play({data + 1, size - 1}, piece);
    }
    TFaxRec* fax = nullptr;
    const int r = send ? fInitC12SendFax(fax, "KORVIDAN FUZZ", &line, Window)
                       : fInitC12ReceiveFax(fax, "KORVIDAN FUZZ", &line, Window);
    if (r != 0) std::abort();
    // Each transmission of a page, from its lead lines on: the page and what was written.
    std::vector<std::pair<unsigned, std::vector<std::uint8_t>>> sent;
    std::uint8_t lastState = tfNone;
    if (send)
      line.Written = [&](const std::uint8_t* bytes, std::size_t count) {
        const std::uint8_t state = fax->State;
        if (state == tfSendPageHeader && lastState != tfSendPageHeader)
          sent.push_back({fax->PData->CurrentPage, {}});
        if (!sent.empty() && (state == tfSendPageHeader || state == tfSendPage || state == tfDrainPage))
          sent.back().second.insert(sent.back().second.end(), bytes, bytes + count);
        lastState = state;
      };
    fSetClassType(fax, cls);
    fax->PData->StatusInterval = 3600;  // no status rounds between the time-outs
    Finished = false;
    Entries = 1;
    Logs.clear();
    if (send) {
      afStartFax(fax, fPrepareFaxTransmit, fFaxTransmit);
    } else {
      afSetDestinationDir(fax, In.str() + "/");
      fSetOneFax(fax, true);
      afStartFax(fax, fPrepareFaxReceive, fFaxReceive);
    }
    ProcessMessages();
    bool cancelled = false;
    for (std::uint32_t silent = 0; !Finished;) {
      // What the modem has said arrives with no time passing; a quiet line lets it pass.
      if (!line.Exhausted() || (modem && modem->Ring())) {
        line.Round();
        ProcessMessages();
        silent = 0;
        continue;
      }
      if (silent > 600 * 1000 && !cancelled) {
        cancelled = true;
        (send ? fFaxTransmit : fFaxReceive)(apw_FaxCancel, 0, static_cast<LPARAM>(line.Handle()) << 16);
      }
      if (silent > 4200 * 1000) __builtin_trap();
      silent += line.Idle();
      ProcessMessages();
    }
    line.Written = nullptr;
    send ? fDoneC12SendFax(fax) : fDoneC12ReceiveFax(fax);
    const bool reported = FinishCode == 0 && std::find(Logs.begin(), Logs.end(),
                                                       send ? lfaxTransmitOk : lfaxReceiveOk) != Logs.end();
    if (send && reported) CheckSent(sent);
    if (called) {
      if (!reported) __builtin_trap();
      CheckCalled(pages);
    } else if (!send) {
      CheckReceived({data + 1, size - 1}, cls == ctClass2);
    }
    In.Clear();
  }

  support::TempDir Dir{"korvidan-fax-fuzz", support::TmpfsOrTemp()};
  support::TempDir In{"in", Dir.path()};
  HWND Window = 0;
  bool Finished = false;
  int Entries = 0;
  std::int16_t FinishCode = 0;
  std::vector<unsigned> Logs;
  std::vector<TLines> PageLines;

 private:
  void CheckSent(const std::vector<std::pair<unsigned, std::vector<std::uint8_t>>>& sent) {
    for (unsigned p = 1; p <= PageLines.size(); ++p) {
      auto last = std::find_if(sent.rbegin(), sent.rend(), [p](const auto& t) { return t.first == p; });
      if (last == sent.rend()) __builtin_trap();
      // The page data as a raw page of a fax file: DLE doubling undone, up to DLE ETX.
      std::vector<std::uint8_t> data;
      const std::vector<std::uint8_t>& bytes = last->second;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == 0x10 && i + 1 < bytes.size() && bytes[++i] != 0x10) break;
        data.push_back(bytes[i]);
      }
      TLines lines;
      if (DecodeLines(Dir.Write("sent.fxf", OnePageFaxFile(data)), 1, lines) != 0 || lines != PageLines[p - 1])
        __builtin_trap();
    }
  }
  // The remote's pages: byte 1 their number and which are bad (the last is good), the data
  // shared out evenly, a page at least a byte.
  static std::vector<TCallingModem::TPage> Pages(std::uint8_t shape, std::span<const std::uint8_t> data) {
    const std::size_t count = std::max<std::size_t>(1, std::min<std::size_t>(1 + (shape & 3), data.size()));
    std::vector<TCallingModem::TPage> pages(count);
    for (std::size_t p = 0; p < count; ++p) {
      pages[p].Data.assign(data.begin() + data.size() * p / count,
                           data.begin() + data.size() * (p + 1) / count);
      pages[p].Good = p + 1 == count || !(shape & (4 << p));
    }
    return pages;
  }
  // The pages of each received fax file, each of which reads whole (else a fault).
  std::vector<std::vector<std::vector<std::uint8_t>>> ReceivedFiles() {
    static std::uint8_t buffer[4096];
    std::vector<std::vector<std::vector<std::uint8_t>>> files;
    for (const auto& entry : std::filesystem::directory_iterator(In.path())) {
      TFaxFileReader reader;
      if (reader.Open(entry.path()) != 0) __builtin_trap();
      auto& pages = files.emplace_back();
      for (unsigned p = 1; p <= reader.Header().PageCount; ++p) {
        std::vector<std::uint8_t>& page = pages.emplace_back();
        int len = 0, rc = reader.SeekPage(p);
        while (rc == 0 && (rc = reader.ReadPageData(buffer, sizeof buffer, len)) == 0 && len > 0)
          page.insert(page.end(), buffer, buffer + len);
        if (rc != 0) __builtin_trap();
      }
    }
    return files;
  }
  // One received fax file, its pages the good ones sent.
  void CheckCalled(const std::vector<TCallingModem::TPage>& pages) {
    std::vector<std::vector<std::uint8_t>> sent;
    for (const auto& page : pages)
      if (page.Good) sent.push_back(page.Data);
    const auto files = ReceivedFiles();
    if (files.size() != 1 || files[0] != sent) __builtin_trap();
  }
  // Each page of a received fax file is the page data that the modem sent behind one of its
  // CONNECT lines.
  void CheckReceived(std::span<const std::uint8_t> modem, bool reversed) {
    for (const auto& file : ReceivedFiles())
      for (const auto& page : file)
        if (!SentPage(modem, reversed, page)) __builtin_trap();
  }
  // Whether the page's data is what the modem sent after a line with CONNECT (a line: the
  // characters from 32 up before a CR) and the line feed behind, if any: the DLE pairs undone
  // (DLE DLE a DLE, DLE ETX the end, any other pair no data), in Class 2 each byte with its bits
  // reversed. All of it up to its DLE ETX; where the modem's bytes ended before one, the start
  // of it.
  static bool SentPage(std::span<const std::uint8_t> modem, bool reversed,
                       const std::vector<std::uint8_t>& page) {
    const auto end = modem.end();
    std::string line;
    for (auto at = modem.begin(); at != end; ++at) {
      if (*at >= 32) line += static_cast<char>(*at);
      if (*at != '\r') continue;
      const bool connect = line.find("CONNECT") != std::string::npos;
      line.clear();
      if (!connect) continue;
      for (auto from = at + 1; from != end && (from == at + 1 || (from == at + 2 && *(at + 1) == '\n')); ++from) {
        std::vector<std::uint8_t> data;
        bool whole = false, cut = false;
        for (auto i = from; !whole && data.size() <= page.size(); ++i) {
          if (i == end || (*i == 0x10 && i + 1 == end)) {
            cut = true;
            break;
          }
          if (*i != 0x10)
            data.push_back(*i);
          else if (*++i == 0x10)
            data.push_back(0x10);
          else
            whole = *i == 0x03;
        }
        if (reversed)
          for (std::uint8_t& b : data) b = ReverseBits(b);
        if (whole ? data == page : cut && data.size() >= page.size() && std::equal(page.begin(), page.end(), data.begin()))
          return true;
      }
    }
    return false;
  }
  LRESULT Notice(UINT m, WPARAM w, LPARAM l) {
    auto* fax = reinterpret_cast<TFaxRec*>(l);
    switch (m) {
      case apw_FaxNextfile:
        if (Entries == 0) return 0;
        --Entries;
        afSetNextFax(fax, "4711", FaxFile(), "");
        return 1;
      case apw_FaxName:
        afSetFaxName(fax, afFaxNameCount(fax));
        return 0;
      case apw_FaxAccept:
        return 1;
      case apw_FaxLog:
        Logs.push_back(static_cast<unsigned>(w));
        return 0;
      case apw_FaxFinish:
        Finished = true;
        FinishCode = static_cast<std::int16_t>(w);
        return 0;
      default:
        return 0;
    }
  }
};

}  // namespace fuzz
