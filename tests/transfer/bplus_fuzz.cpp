// Fuzz target: the B+ engine as the terminal's side of a session. Bit 1 of byte 0 clear:
// against arbitrary bytes from the host. The host leads: its ENQ and ESC I are answered and its
// DLE starts the walk through its "+" and "T" packets, as the terminal does; the "T" packet
// chooses the direction. The option byte chooses what becomes of a file that exists. A
// download comes to the same whatever pieces the host's bytes come in: the same answers on the
// line, the same file, the same finish and log.
//
// Bit 1 of byte 0 set: against the B+ host simulator (tools/bplus-host), run in this process
// on a line of the line's clock. Bit 0: an upload (the terminal sends), else a download; bits
// 2-7 the size of the pieces in which the host's bytes arrive (1 to 64). Byte 1: the host's
// block in 128-byte units (bits 0-3, plus 1), bit 4 the 8-bit check instead of the CRC, bit 5
// no send window, bit 6 ESC I right behind the first ENQ. Byte 2: bits 0-3 the data packet
// (from 1) that the host takes as lost (upload) or sends once damaged (download), bit 4 the
// host's abort after that many packets instead. The rest is the file. A file that one side
// reports taken is the file the other sent, byte for byte, and without a fault both sides
// report the transfer done.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/transfer/bplus_start.h"
#include "tests/transfer/protocol_fuzz.h"
#include "tools/bplus-host/host.h"

namespace {

fuzz::TEngine Engine(fuzz::TBPlusStart& start) {
  return {[](TProtocolData*& P, TSioCustomComPort* port, std::uint8_t o) {
            const int r = bpInit(P, port, 0);
            if (r == 0) apSetOverwriteOption(*P, o % (wfWriteResume + 1));
            return r;
          },
          bpTransmit,
          bpPrepareTransmit,
          bpReceive,
          bpPrepareReceive,
          [&](TProtocolData& P, TFuzzLine& line, bool& send) { return start.Take(P, line, send); }};
}

fuzz::TOutcome Run(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  fuzz::TBPlusStart start;
  return fuzz::RunAgainstBytes(data, size, Engine(start), piece);
}

// The host's side of the line. The host runs on a thread of its own and takes turns with the
// terminal's side: it runs until it waits for the terminal, then the terminal's side runs
// until the terminal has written something or the host's wait has passed on the line's clock.
class THostLine : public bplushost::Line {
 public:
  void Write(const std::uint8_t* bytes, std::size_t count) override {
    ToTerminal.insert(ToTerminal.end(), bytes, bytes + count);
  }
  std::size_t Read(std::uint8_t* buffer, std::size_t max, int ms) override {
    if (FromTerminal.empty()) {
      std::unique_lock lock(mutex_);
      WaitMs = ms;
      hostsTurn_ = false;
      turn_.notify_all();
      turn_.wait(lock, [this] { return hostsTurn_; });
    }
    const std::size_t n = std::min(max, FromTerminal.size());
    std::copy_n(FromTerminal.begin(), n, buffer);
    FromTerminal.erase(FromTerminal.begin(), FromTerminal.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  // The host's thread: runs the host and gives the turn back for good when it has ended.
  void RunHost(const std::function<void()>& host) {
    {
      std::unique_lock lock(mutex_);
      turn_.wait(lock, [this] { return hostsTurn_; });
    }
    host();
    std::lock_guard lock(mutex_);
    HostDone = true;
    hostsTurn_ = false;
    turn_.notify_all();
  }
  // The terminal's side: gives the host its turn and waits until it wants the terminal again.
  void HostsTurn() {
    std::unique_lock lock(mutex_);
    hostsTurn_ = true;
    turn_.notify_all();
    turn_.wait(lock, [this] { return !hostsTurn_; });
  }

  // Touched only by the side whose turn it is.
  std::vector<std::uint8_t> ToTerminal, FromTerminal;
  int WaitMs = 0;
  bool HostDone = false;

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  bool hostsTurn_ = false;
};

void RunAgainstHost(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  fuzz::TBench& bench = fuzz::Bench();
  const bool upload = (data[0] & 1) != 0;
  const std::string file(data + 3, data + size);
  bplushost::Options options;
  options.block = 1 + (data[1] & 15);
  options.crc = (data[1] & 0x10) == 0;
  options.window = (data[1] & 0x20) == 0;
  options.eager = (data[1] & 0x40) != 0;
  bplushost::Faults faults;
  const int packet = data[2] & 15;
  if (packet > 0 && (data[2] & 0x10))
    faults.abortAfter = packet;
  else if (packet > 0)
    (upload ? faults.ignore : faults.corrupt).insert(packet);
  const bool faultless = packet == 0;

  // The host's file, or the terminal's (in the folder it sends from), and where the host keeps
  // what it takes.
  const std::string hostFile = bench.Dir / "host.bin", saved = bench.Dir / "saved.bin";
  if (upload) {
    support::WriteFile(bench.In.path() / "up.bin", file);
    std::filesystem::remove(saved);
  } else {
    support::WriteFile(hostFile, file);
  }
  THostLine hostLine;
  bplushost::Host host(options, hostLine);
  std::string hostResult;
  std::thread hostThread([&] {
    hostLine.RunHost([&] {
      std::vector<std::string> args = upload ? std::vector<std::string>{"up.bin", saved}
                                             : std::vector<std::string>{hostFile, "data.bin"};
      hostResult = host.Run(upload ? "upload" : "download", args, faults);
    });
  });

  fuzz::TBPlusStart start;
  const fuzz::TEngine engine = Engine(start);
  int result = -1;
  std::vector<unsigned> logs;
  {
    fuzz::TSide side(engine, 0, [&](TFuzzLine& line) {
      line.Play({}, 1 + (data[0] >> 2));
      line.Written = [&](const std::uint8_t* b, std::size_t n) {
        hostLine.FromTerminal.insert(hostLine.FromTerminal.end(), b, b + n);
      };
    });
    side.P->UpcaseFileNames = false;
    TFuzzLine& line = *side.Line;
    bench.Reset();
    bool started = false, send = false;
    // One round of the terminal's side: what has come is read, and the run starts.
    auto round = [&] {
      line.Round();
      if (!started && (started = engine.Start(*side.P, line, send))) side.Start(engine, send);
      ProcessMessages();
    };
    for (hostLine.HostsTurn(); !hostLine.HostDone; hostLine.HostsTurn()) {
      line.Arrive(hostLine.ToTerminal.data(), hostLine.ToTerminal.size());
      hostLine.ToTerminal.clear();
      for (int waited = 0; hostLine.FromTerminal.empty();) {
        while (!line.Exhausted()) round();
        round();
        if (!hostLine.FromTerminal.empty() || waited >= hostLine.WaitMs) break;
        const int ms = std::clamp(line.NextTimerWait(hostLine.WaitMs - waited), 1, hostLine.WaitMs - waited);
        line.Pass(static_cast<std::uint32_t>(ms));
        waited += ms;
      }
    }
    hostThread.join();
    line.Arrive(hostLine.ToTerminal.data(), hostLine.ToTerminal.size());
    // The host has ended: the terminal ends too, within the hour.
    for (std::uint32_t silent = 0; started && !bench.Finished;) {
      if (silent > 3600 * 1000) __builtin_trap();
      round();
      silent += line.Idle();
    }
    if (started) {
      result = bench.Results[side.P];
      logs = bench.Logs[side.P];
    }
    line.Written = nullptr;
  }
  ProcessMessages();

  const bool hostOk = hostResult.rfind("ok", 0) == 0;
  const bool taken = std::find(logs.begin(), logs.end(), upload ? lfTransmitOk : lfReceiveOk) != logs.end();
  if (faultless && (!hostOk || result != 0 || !taken)) __builtin_trap();
  if (upload && (hostOk || taken) && support::ReadFile(saved) != file) __builtin_trap();
  if (!upload && (hostOk || taken)) {
    if (!taken || result != 0) __builtin_trap();
    if (support::ReadFile(bench.In.path() / "data.bin") != file) __builtin_trap();
  }
  bench.In.Clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  if (data[0] & 2) {
    RunAgainstHost(data, size);
    return 0;
  }
  const fuzz::TOutcome pieces = Run(data, size, 0);
  if (pieces.Started && !pieces.Send && Run(data, size, size) != pieces) __builtin_trap();
  return 0;
}
