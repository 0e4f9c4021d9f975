// Fuzz target: the firmware version query from its request to the evaluation of the reply;
// the bytes are what the controller sends after the request. Byte 0 is the size of the pieces
// in which they arrive (1 to 128 bytes); bit 7 set: the rest of the input is the reply as it
// is, and the query only has to end. Bit 7 clear: bytes 1 and 2 choose a version from 1.00 to
// 9.99, and the simulated controller's reply for it comes behind the rest of the input (line
// noise before the reply); the query then takes the version the reply was built from, however
// the pieces cut it, unless the noise holds a marker of its own.
#include <string>

#include "link/KorvidanVersion.h"
#include "tests/link/bus_fuzz.h"
#include "tools/korvidan-sim/sim_controller.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  fuzz::TBusBench& bench = fuzz::Bench();
  static TTKorvidanVersion query(*bench.Bus, bench.State);
  const bool asIs = (data[0] & 0x80) != 0;
  std::string reply(data + (asIs ? 1 : 3), data + size);
  int expected = -1;
  if (!asIs) {
    const int version = 100 + (data[1] | data[2] << 8) % 900;
    if (reply.find(MarkerVersion) == std::string::npos) expected = version;
    reply += ksim::versionReply(version);
  }
  if (!query.StartQuery()) std::abort();
  bench.Play(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size(), 1 + (data[0] & 0x7F));
  for (int tick = 0; query.TimerEnabled(); ++tick) {
    if (tick > VersionRetryLimit) __builtin_trap();
    query.GetVersionTimerTimer();
  }
  if (expected >= 0 && query.GetFirmwareVersion() != expected) __builtin_trap();
  return 0;
}
