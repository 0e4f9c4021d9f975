#pragma once
// The host's side of a B+ session: the B+ host simulator runs it on a pseudo-terminal, and a
// test may run it in its own process on a line of its own. It stands alone (C++20 only) and
// shares no code with the engine it tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace bplushost {

constexpr std::uint8_t DLE = 0x10, ENQ = 0x05, ETX = 0x03, NAK = 0x15, ESC = 0x1B;

// The line to the terminal.
class Line {
 public:
  virtual ~Line() = default;
  // Sends all the bytes.
  virtual void Write(const std::uint8_t* bytes, std::size_t count) = 0;
  // Up to Max bytes of those that have come, waiting at most Ms for the first; 0 after Ms of
  // silence.
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t max, int ms) = 0;
};

using Bytes = std::vector<std::uint8_t>;

struct Options {
  int block = 8;
  bool crc = true;
  bool window = true;
  bool eager = false;
  std::string log;
};

// Test faults for the next transfer, and where to keep what the host sends in it.
struct Faults {
  std::set<int> ignore, corrupt;
  bool refuseResume = false;
  int abortAfter = 0;
  std::string capture;
};

std::uint16_t Crc(std::uint16_t crc, std::uint8_t c) {
  crc ^= static_cast<std::uint16_t>(c) << 8;
  for (int i = 0; i < 8; ++i)
    crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                         : static_cast<std::uint16_t>(crc << 1);
  return crc;
}
std::uint16_t Sum8(std::uint16_t v, std::uint8_t c) {
  v = static_cast<std::uint16_t>(((v << 1) | (v >> 7)) & 0xFF);
  v = static_cast<std::uint16_t>(v + c);
  if (v > 0xFF) v = static_cast<std::uint16_t>((v & 0xFF) + 1);
  return v;
}

// Which bytes a side quotes: one bit a character in 8 bytes (0x00..0x1F, then 0x80..0x9F).
struct QuoteSet {
  std::uint8_t bits[8] = {0x14, 0x00, 0xD4, 0x00, 0, 0, 0, 0};  // ETX ENQ DLE XON XOFF NAK
  bool Quotes(std::uint8_t c) const {
    int n = c < 0x20 ? c : (c >= 0x80 && c < 0xA0) ? 32 + (c - 0x80) : -1;
    return n >= 0 && (bits[n / 8] & (0x80 >> (n % 8)));
  }
};

class Host {
 public:
  Host(const Options& o, Line& line) : opt_(o), line_(line) {
    if (!o.log.empty()) log_.open(o.log, std::ios::app);
  }

  std::string Run(const std::string& cmd, const std::vector<std::string>& args, Faults& faults) {
    faults_ = faults;
    faults = Faults{};
    capture_.close();
    if (!faults_.capture.empty()) capture_.open(faults_.capture, std::ios::binary | std::ios::trunc);
    std::string why;
    long bytes = 0;
    if (!Start(why)) return "error " + why;
    bool ok = cmd == "download" ? Download(args, bytes, why) : Upload(args, bytes, why);
    return ok ? "ok " + std::to_string(bytes) : "error " + why;
  }

 private:
  void Log(const std::string& s) {
    if (log_) log_ << s << std::endl;
  }
  // ----- line -----
  void Put(const Bytes& b) {
    if (capture_.is_open())
      capture_.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size())).flush();
    line_.Write(b.data(), b.size());
  }
  // One byte, or -1 after ms of silence.
  int Get(int ms) {
    if (head_ < in_.size()) return in_[head_++];
    in_.clear();
    head_ = 0;
    std::uint8_t buf[4096];
    const std::size_t n = line_.Read(buf, sizeof buf, ms);
    if (n == 0) return -1;
    in_.assign(buf, buf + n);
    head_ = 1;
    return in_[0];
  }

  // ----- packets -----
  Bytes Frame(int seq, char type, const Bytes& data, bool spoil = false) {
    Bytes out{DLE, 'B'};
    std::uint16_t check = crc_ ? 0xFFFF : 0;
    auto sum = [&](std::uint8_t c) { check = crc_ ? Crc(check, c) : Sum8(check, c); };
    auto put = [&](std::uint8_t c) {
      if (theirQuotes_.Quotes(c) || ourQuotes_.Quotes(c)) {
        out.push_back(DLE);
        out.push_back(c < 0x20 ? static_cast<std::uint8_t>(0x40 + c)
                               : static_cast<std::uint8_t>(0x60 + (c - 0x80)));
      } else {
        out.push_back(c);
      }
    };
    const std::uint8_t digit = static_cast<std::uint8_t>('0' + seq);
    out.push_back(digit);
    sum(digit);
    out.push_back(static_cast<std::uint8_t>(type));
    sum(static_cast<std::uint8_t>(type));
    for (std::uint8_t c : data) {
      put(c);
      sum(c);
    }
    out.push_back(ETX);
    sum(ETX);
    if (spoil) check ^= 0x5A;
    if (crc_) {
      put(static_cast<std::uint8_t>(check >> 8));
      put(static_cast<std::uint8_t>(check & 0xFF));
    } else {
      put(static_cast<std::uint8_t>(check & 0xFF));
    }
    return out;
  }
  void Ack(int seq) { Put({DLE, static_cast<std::uint8_t>('0' + seq)}); }

  struct Packet {
    int seq = -1;
    char type = 0;
    Bytes data;
  };
  enum Event { evPacket, evAck, evNak, evEnq, evBad, evTimeout };
  // The next thing from the terminal: a packet (check verified), an acknowledgement, a NAK,
  // an ENQ, a damaged packet or silence.
  Event Next(Packet& p, int& ack, int ms) {
    for (;;) {
      int c = Get(ms);
      if (c < 0) return evTimeout;
      if (c == NAK) return evNak;
      if (c == ENQ) return evEnq;
      if (c != DLE) continue;
      c = Get(ms);
      if (c < 0) return evTimeout;
      if (c >= '0' && c <= '9') {
        ack = c - '0';
        return evAck;
      }
      if (c == ';') continue;  // the terminal is busy
      if (c != 'B') continue;
      return ReadPacket(p, ms) ? evPacket : evBad;
    }
  }
  int Unquoted(int ms) {
    int c = Get(ms);
    if (c != DLE) return c;
    c = Get(ms);
    if (c < 0) return c;
    return c >= 0x60 ? (c & 0x1F) + 0x80 : (c & 0x1F);
  }
  bool ReadPacket(Packet& p, int ms) {
    int seq = Get(ms), type = Get(ms);
    if (seq < 0 || type < 0) return false;
    std::uint16_t check = crc_ ? 0xFFFF : 0;
    auto sum = [&](std::uint8_t c) { check = crc_ ? Crc(check, c) : Sum8(check, c); };
    sum(static_cast<std::uint8_t>(seq));
    sum(static_cast<std::uint8_t>(type));
    p = Packet{};
    p.seq = seq - '0';
    p.type = static_cast<char>(type);
    for (;;) {
      int c = Get(ms);
      if (c < 0) return false;
      if (c == ETX) break;
      if (c == DLE) {
        c = Get(ms);
        if (c < 0) return false;
        c = c >= 0x60 ? (c & 0x1F) + 0x80 : (c & 0x1F);
      }
      p.data.push_back(static_cast<std::uint8_t>(c));
      sum(static_cast<std::uint8_t>(c));
      if (p.data.size() > 4096) return false;
    }
    sum(ETX);
    if (crc_) {
      int a = Unquoted(ms), b = Unquoted(ms);
      if (a < 0 || b < 0) return false;
      check = Crc(Crc(check, static_cast<std::uint8_t>(a)), static_cast<std::uint8_t>(b));
      return check == 0;
    }
    int a = Unquoted(ms);
    return a >= 0 && (check & 0xFF) == a;
  }

  // Sends a packet and waits for its acknowledgement, with the ENQ ENQ exchange on silence
  // or a NAK. False when the terminal stops answering or fails the transfer.
  bool SendAndWait(char type, const Bytes& data, std::string& why) {
    seq_ = (seq_ + 1) % 10;
    Put(Frame(seq_, type, data));
    return WaitAcks({{seq_, type, data}}, why);
  }
  struct Sent {
    int seq;
    char type;
    Bytes data;
  };
  // Waits until every packet of `out` is acknowledged; resends from the first one the
  // terminal does not have after an ENQ ENQ exchange.
  // ENQ ENQ, then the terminal tells its last packet twice: where that packet stands among
  // those sent (out.end() when it is none of them).
  std::vector<Sent>::iterator Resync(std::vector<Sent>& out) {
    Put({ENQ, ENQ});
    int last = -1;
    for (int k = 0; k < 2; ++k) {
      int a = -1;
      Packet q;
      if (Next(q, a, 3000) == evAck) last = a;
    }
    auto it = out.begin();
    for (; it != out.end(); ++it)
      if (it->seq == last) break;
    return it;
  }
  bool WaitAcks(std::vector<Sent> out, std::string& why) {
    int tries = 0;
    while (!out.empty()) {
      Packet p;
      int ack = -1;
      Event e = Next(p, ack, 3000);
      if (e == evAck) {
        auto it = out.begin();
        for (; it != out.end(); ++it)
          if (it->seq == ack) break;
        if (it != out.end()) out.erase(out.begin(), it + 1);
        continue;
      }
      if (e == evPacket && p.type == 'F') {
        Ack(p.seq);
        why = "terminal failed: " + std::string(p.data.begin(), p.data.end());
        return false;
      }
      if (e == evPacket && p.type == 'T' && !p.data.empty() && p.data[0] == 'r') {
        resume_ = p;
        out.clear();
        return true;
      }
      if (e == evPacket) continue;
      if (++tries > 10) {
        why = "no acknowledgement";
        return false;
      }
      // Silence or a NAK: ENQ ENQ, then the terminal tells its last packet twice.
      Log("resync");
      auto it = Resync(out);
      if (it != out.end()) out.erase(out.begin(), it + 1);
      for (const Sent& s : out) {
        Log("resend " + std::to_string(s.seq));
        Put(Frame(s.seq, s.type, s.data));
      }
    }
    return true;
  }

  // ENQ, ESC I, the "+" exchange.
  bool Start(std::string& why) {
    in_.clear();
    head_ = 0;
    crc_ = false;
    theirQuotes_ = QuoteSet{};
    ourQuotes_ = QuoteSet{};
    resume_ = Packet{};
    // The answers are read until complete, so long waits cost nothing on a quick line; a
    // late answer to an ENQ that was sent again is skipped before the ESC I answer.
    bool answered = false, inquired = false;
    for (int i = 0; i < 3 && !answered; ++i) {
      if (opt_.eager && i == 0) {
        Put({ENQ, ESC, 'I'});
        inquired = true;
      } else {
        Put({ENQ});
      }
      Bytes got;
      for (int c; got.size() < 5 && (c = Get(8000)) >= 0;) got.push_back(static_cast<std::uint8_t>(c));
      answered = got == Bytes{DLE, '+', '+', DLE, '0'};
    }
    if (!answered) {
      why = "no answer to ENQ";
      return false;
    }
    if (!inquired) Put({ESC, 'I'});
    std::string id;
    for (int c; (c = Get(8000)) >= 0 && c != '\r';) id += static_cast<char>(c);
    if (const auto at = id.find("#IB1"); at != std::string::npos && id.find_first_not_of("\x10+0") >= at)
      id.erase(0, at);
    if (id.rfind("#IB1", 0) != 0) {
      why = "bad ESC I answer: " + id;
      return false;
    }
    Log("ESC I: " + id);
    seq_ = 0;
    Bytes ours = {static_cast<std::uint8_t>(opt_.window ? 1 : 0), 2, static_cast<std::uint8_t>(opt_.block),
                  static_cast<std::uint8_t>(opt_.crc ? 1 : 0),    1, 0};
    for (std::uint8_t b : ourQuotes_.bits) ours.push_back(b);
    ours.push_back(1);
    ours.push_back(1);
    ours.push_back(1);
    seq_ = 1;
    Put(Frame(seq_, '+', ours));
    // The terminal acknowledges it and sends its own.
    Packet p;
    int ack = -1;
    bool acked = false, got = false;
    for (int i = 0; i < 8 && !(acked && got); ++i) {
      Event e = Next(p, ack, 8000);
      if (e == evAck && ack == seq_) acked = true;
      if (e == evPacket && p.type == '+') got = true;
      if (e == evTimeout) break;
    }
    if (!acked || !got || p.data.size() < 17) {
      why = "no parameters from the terminal";
      return false;
    }
    seq_ = p.seq;
    Ack(seq_);
    theirWindow_ = p.data[1];
    block_ = std::min<int>(opt_.block, p.data[2] ? p.data[2] : 4) * 128;
    for (int i = 0; i < 8; ++i) theirQuotes_.bits[i] = p.data[6 + i];
    crc_ = opt_.crc && p.data[3] != 0;
    Log("agreed block " + std::to_string(block_) + " crc " + std::to_string(crc_) + " window " +
        std::to_string(theirWindow_));
    return true;
  }

  bool Download(const std::vector<std::string>& args, long& bytes, std::string& why) {
    if (args.empty()) {
      why = "download wants a file";
      return false;
    }
    std::ifstream f(args[0], std::ios::binary);
    if (!f) {
      why = "cannot read " + args[0];
      return false;
    }
    Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string name = args.size() > 1 ? args[1] : args[0].substr(args[0].find_last_of('/') + 1);
    Bytes t(name.size() + 2);
    t[0] = 'D';
    t[1] = 'B';
    std::copy(name.begin(), name.end(), t.begin() + 2);
    if (!SendAndWait('T', t, why)) return false;
    std::size_t pos = 0;
    if (resume_.seq >= 0) {
      // "r <crc> <length>": the part the terminal has.
      seq_ = resume_.seq;
      Ack(seq_);
      std::istringstream in(std::string(resume_.data.begin() + 1, resume_.data.end()));
      unsigned long crc = 0, length = 0;
      in >> crc >> length;
      std::uint16_t mine = 0xFFFF;
      for (std::size_t i = 0; i < length && i < file.size(); ++i) mine = Crc(mine, file[i]);
      if (!faults_.refuseResume && length <= file.size() && mine == crc) {
        pos = length;
        Log("resuming at " + std::to_string(pos));
      } else {
        Log("resume refused");
        if (!SendAndWait('T', {'f'}, why)) return false;
      }
    }
    std::string info = "IB " + std::to_string(file.size());
    if (!SendAndWait('T', Bytes(info.begin(), info.end()), why)) return false;
    const int window = opt_.window ? std::min(2, std::max(1, theirWindow_)) : 1;
    int number = 0;
    std::vector<Sent> out;
    bytes = static_cast<long>(file.size() - pos);
    while (pos < file.size() || !out.empty()) {
      while (static_cast<int>(out.size()) < window && pos < file.size()) {
        std::size_t n = std::min<std::size_t>(block_, file.size() - pos);
        Bytes data(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + n));
        pos += n;
        ++number;
        if (faults_.abortAfter && number > faults_.abortAfter) {
          const std::string text = "AHost aborted";
          seq_ = (seq_ + 1) % 10;
          Put(Frame(seq_, 'F', Bytes(text.begin(), text.end())));
          why = "aborted";
          return false;
        }
        seq_ = (seq_ + 1) % 10;
        Put(Frame(seq_, 'N', data, faults_.corrupt.erase(number) > 0));
        out.push_back({seq_, 'N', data});
      }
      // Wait for the oldest one's acknowledgement (the window then slides).
      std::vector<Sent> oldest{out.front()};
      std::size_t before = out.size();
      if (!WaitAcksKeep(out, why)) return false;
      (void)oldest;
      (void)before;
    }
    return SendAndWait('T', {'C'}, why);
  }
  // One round of WaitAcks that returns once at least one packet of `out` is acknowledged.
  bool WaitAcksKeep(std::vector<Sent>& out, std::string& why) {
    int tries = 0;
    for (;;) {
      Packet p;
      int ack = -1;
      Event e = Next(p, ack, 3000);
      if (e == evAck) {
        auto it = out.begin();
        for (; it != out.end(); ++it)
          if (it->seq == ack) break;
        if (it != out.end()) {
          out.erase(out.begin(), it + 1);
          return true;
        }
        continue;
      }
      if (e == evPacket && p.type == 'F') {
        Ack(p.seq);
        why = "terminal failed: " + std::string(p.data.begin(), p.data.end());
        return false;
      }
      if (e == evPacket) continue;
      if (++tries > 10) {
        why = "no acknowledgement";
        return false;
      }
      Log(e == evNak ? "nak: resync" : "silence: resync");
      auto it = Resync(out);
      if (it != out.end()) {
        out.erase(out.begin(), it + 1);
        for (const Sent& s : out) Put(Frame(s.seq, s.type, s.data));
        return true;
      }
      for (const Sent& s : out) {
        Log("resend " + std::to_string(s.seq));
        Put(Frame(s.seq, s.type, s.data));
      }
    }
  }

  bool Upload(const std::vector<std::string>& args, long& bytes, std::string& why) {
    if (args.size() < 2) {
      why = "upload wants a name and a file to save";
      return false;
    }
    Bytes t{'U', 'B'};
    t.insert(t.end(), args[0].begin(), args[0].end());
    if (!SendAndWait('T', t, why)) return false;
    std::ofstream save(args[1], std::ios::binary | std::ios::trunc);
    if (!save) {
      why = "cannot write " + args[1];
      return false;
    }
    int number = 0, silent = 0;
    bytes = 0;
    for (;;) {
      Packet p;
      int ack = -1;
      Event e = Next(p, ack, 3000);
      if (e == evEnq) {
        Ack(seq_);
        continue;
      }
      if (e == evBad) {
        Log("bad packet: nak");
        Put({NAK});
        continue;
      }
      if (e == evTimeout) {
        if (++silent > 10) {
          why = "terminal went silent";
          return false;
        }
        continue;
      }
      if (e != evPacket) continue;
      silent = 0;
      if (p.seq == seq_) {  // a resend of what is here: acknowledged again
        Ack(seq_);
        continue;
      }
      if (p.seq != (seq_ + 1) % 10) {
        Log("out of sequence " + std::to_string(p.seq));
        continue;
      }
      if (p.type == 'N') {
        ++number;
        if (faults_.ignore.erase(number) > 0) {
          // Lost on the line: neither taken nor acknowledged; the one behind it is one ahead.
          Log("ignoring packet " + std::to_string(p.seq));
          continue;
        }
        seq_ = p.seq;
        save.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
        bytes += static_cast<long>(p.data.size());
        Ack(seq_);
        if (faults_.abortAfter && number >= faults_.abortAfter) {
          const std::string text = "AHost aborted";
          seq_ = (seq_ + 1) % 10;
          Put(Frame(seq_, 'F', Bytes(text.begin(), text.end())));
          why = "aborted";
          return false;
        }
        continue;
      }
      seq_ = p.seq;
      Ack(seq_);
      if (p.type == 'T' && !p.data.empty() && p.data[0] == 'C') return true;
      if (p.type == 'F') {
        why = "terminal failed: " + std::string(p.data.begin(), p.data.end());
        return false;
      }
    }
  }

  Options opt_;
  Line& line_;
  std::ofstream log_;
  std::ofstream capture_;  // what the host sends in the transfer, when asked for
  Faults faults_;
  Bytes in_;
  std::size_t head_ = 0;
  int seq_ = 0;
  bool crc_ = false;
  int block_ = 512;
  int theirWindow_ = 1;
  QuoteSet theirQuotes_, ourQuotes_;
  Packet resume_;
};

}  // namespace bplushost
