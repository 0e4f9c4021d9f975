// B+ host simulator: the host's side of a B+ session on a pseudo-terminal, for the tests of
// the terminal's B+ engine. It stands alone (C++20 and POSIX only) and shares no code with
// the engine it tests.
//
// It prints the path of its port on the first line, then takes commands on standard input,
// one a line, each answered "ok" or "error <why>"; a transfer ends with a line
// "done ok <bytes>" or "done error <why>". The end of standard input ends it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/HostPty.h"
#include "tools/bplus-host/host.h"

namespace {

using namespace bplushost;

const char* const kHelp =
    "bplus-host [options]: the host's side of a B+ session on a pseudo-terminal\n"
    "  --block UNITS   block size offered, in 128-byte units (default 8)\n"
    "  --no-crc        offer the 8-bit check instead of the CRC\n"
    "  --no-window     offer no send window (one packet outstanding)\n"
    "  --eager         send ESC I right behind the first ENQ, not after its answer\n"
    "  --log FILE      write what happens to FILE\n"
    "Commands on standard input:\n"
    "  download FILE [NAME]   send FILE to the terminal (named NAME)\n"
    "  upload NAME SAVE       ask the terminal for NAME and save it as SAVE\n"
    "  ignore N               take the N-th data packet (1-based) as lost on the line\n"
    "  corrupt N              send the N-th data packet once with a wrong check\n"
    "  refuse-resume          answer a resume request with \"f\"\n"
    "  abort-after N          send a failure packet after N data packets\n"
    "  capture FILE           write all that the host sends to FILE\n"
    "  quit                   end\n";

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

// The pseudo-terminal's side of the host.
class PtyLine : public bplushost::Line {
 public:
  explicit PtyLine(int fd) : fd_(fd) {}
  // Writes until every byte is out: a short write advances the offset, EAGAIN, EINTR or a
  // zero-byte write waits up to 100 ms for the port to take output and tries again, and any other
  // error gives up on the rest without a report.
  void Write(const std::uint8_t* bytes, std::size_t count) override {
    std::size_t done = 0;
    while (done < count) {
      ssize_t w = ::write(fd_, bytes + done, count - done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  // Returns as soon as one read yields bytes (at most max), or 0 once ms has passed or a stop
  // signal arrived; a failed poll or an empty read just loops.
  std::size_t Read(std::uint8_t* buffer, std::size_t max, int ms) override {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!gStop) {
      // The wait left is taken again each pass, so wake-ups without data cannot stretch the total:
      // with ms 500 and a wake-up at 200 ms, the next poll waits 300.
      int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      // With ms 0 this returns at once without reading.
      if (left <= 0) return 0;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      ssize_t n = ::read(fd_, buffer, max);
      if (n > 0) return static_cast<std::size_t>(n);
    }
    return 0;
  }

 private:
  using Clock = std::chrono::steady_clock;
  int fd_;
};

// Exit code 2 marks bad use.
int Fail(const std::string& why) {
  std::fprintf(stderr, "bplus-host: %s (see --help)\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--no-crc") {
      opt.crc = false;
    } else if (a == "--no-window") {
      opt.window = false;
    } else if (a == "--eager") {
      opt.eager = true;
    } else if (a == "--block" && i + 1 < argc) {
      opt.block = std::atoi(argv[++i]);
      if (opt.block < 1 || opt.block > 16) return Fail("block wants 1 to 16");
    } else if (a == "--log" && i + 1 < argc) {
      opt.log = argv[++i];
    } else {
      return Fail("unknown option " + a);
    }
  }
  HostPty pty;
  if (!pty.Open()) return Fail(pty.error);
  const int master = pty.master;
  const std::string& path = pty.path;
  // SIGTERM and SIGINT only set gStop, so a pending Read returns 0 and the command loop ends;
  // SIGPIPE is ignored so a write with no reader fails with an error instead of ending the
  // process.
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  // The path must come first so the caller can open the terminal's side before sending commands.
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);

  PtyLine ptyLine(master);
  Host host(opt, ptyLine);
  Faults faults;
  std::string line;
  while (!gStop && std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> args;
    for (std::string w; in >> w;) args.push_back(w);
    // Reads the first argument as a count; a missing, zero, negative or non-numeric one fails, so
    // "ignore 0" gets "error unknown command ignore".
    auto number = [&](int& n) {
      n = args.empty() ? 0 : std::atoi(args[0].c_str());
      return n > 0;
    };
    int n = 0;
    if (cmd.empty()) continue;
    if (cmd == "quit") break;
    // Fault settings add up in faults across commands; this loop never resets them between
    // transfers.
    if (cmd == "ignore" && number(n)) {
      faults.ignore.insert(n);
    } else if (cmd == "corrupt" && number(n)) {
      faults.corrupt.insert(n);
    } else if (cmd == "abort-after" && number(n)) {
      faults.abortAfter = n;
    } else if (cmd == "refuse-resume") {
      faults.refuseResume = true;
    } else if (cmd == "capture" && !args.empty()) {
      faults.capture = args[0];
    } else if (cmd == "download" || cmd == "upload") {
      std::printf("ok\n");
      std::fflush(stdout);
      std::string result = host.Run(cmd, args, faults);
      std::printf("done %s\n", result.c_str());
      std::fflush(stdout);
      continue;
    } else {
      std::printf("error unknown command %s\n", cmd.c_str());
      std::fflush(stdout);
      continue;
    }
    // Every accepted setting command is answered here; arguments beyond those a command uses are
    // ignored.
    std::printf("ok\n");
    std::fflush(stdout);
  }
  return 0;
}
