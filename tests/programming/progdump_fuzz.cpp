// Fuzz target: a read of the programming data from its request to the parse of the dump. Byte
// 0 as the transfer bench says (firmware, piece size). Byte 1 bit 7 set: the rest is what the
// controller sends after the request. Bit 7 clear: the rest is written over the simulated
// controller's memory from offset 56 x (bits 0-5) on (its end marker stays), and its dump of
// that memory is what comes; the read then takes the image and the socket table that the
// controller holds.
//
// A dump that is taken gives an image with its end marker. Written back (always after a dump
// as it is, after the controller's own when bit 6 is set) it is what the
// controller then holds: the simulated controller takes from the line the image and the socket
// table as read (in its byte order for the firmware), both checksum pairs agree with what it
// received, the write reports the controller's checksum as a success, and the image in memory
// is as it was.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/programming/progdata_fuzz.h"
#include "tools/korvidan-sim/sim_controller.h"

namespace {

void Play(const std::string& text) {
  fuzz::Bench().Play(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), text.size());
}

void CheckWriteBack(TProgData& prog) {
  const TProgrammingImage image = ProgrammingImage;
  const TSocketTable sockets = SocketTable;
  ksim::ProgramReceiver controller;
  prog.HexPairPauseMs = 0;
  if (!prog.WriteProgrammingData()) __builtin_trap();
  controller.start();
  TFuzzLine& line = *fuzz::Bench().Line;
  line.Written = [&](const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) controller.feed(static_cast<char>(bytes[i]));
  };
  Play("Receive Start\r\n");
  Play("\r\n");
  line.Written = nullptr;
  const ksim::ProgramReceiver::Result got = controller.evaluate();
  const ksim::Image held = ksim::fromBusOrder(got.busMemory.image, prog.GetFirmwareVersion());
  if (!got.consistent || !std::equal(held.begin(), held.end(), image.Bytes.begin()) ||
      !std::equal(got.busMemory.sockets.begin(), got.busMemory.sockets.end(), sockets.Bytes.begin()) ||
      ProgrammingImage.Bytes != image.Bytes || SocketTable.Bytes != sockets.Bytes)
    __builtin_trap();
  char reply[16];
  std::snprintf(reply, sizeof reply, "%02XCheckSum\r\n", got.checksum);
  Play(reply);
  Play("\r\n");
  if (prog.WriteResult() != TTransferResult::Ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::vector<std::uint8_t> played{data[0]};
  std::optional<ksim::ProgramMemory> held;
  if (data[1] & 0x80) {
    played.insert(played.end(), data + 2, data + size);
  } else {
    held = ksim::defaultProgramMemory();
    const std::size_t room = ksim::kImageSize - 2, from = 56u * (data[1] & 0x3F);
    for (std::size_t i = 2; i < size && i - 2 < room; ++i) {
      held->image[(from + i - 2) % room] = data[i];
      held->sockets[(i - 2) % ksim::kSocketTableSize] ^= data[i];
    }
    std::string dump;
    for (const ksim::Segment& s : ksim::dumpReply(*held, fuzz::FirmwareVersion(data[0]), {})) dump += s.bytes;
    played.insert(played.end(), dump.begin(), dump.end());
  }
  fuzz::RunProgTransfer(
      played.data(), played.size(), [](TProgData& prog) { return prog.ReadProgrammingData(); },
      [&](const TProgData& prog) {
        const TTransferResult result = prog.ReadResult();
        if (result == TTransferResult::Ok && !ProgrammingImage.HasEndMarker()) __builtin_trap();
        if (held && result != TTransferResult::Running &&
            (result != TTransferResult::Ok || ProgrammingImage.Bytes != held->image ||
             SocketTable.Bytes != held->sockets))
          __builtin_trap();
        return result;
      },
      [&](TProgData& prog) {
        if (prog.ReadResult() == TTransferResult::Ok && (!held || (data[1] & 0x40))) CheckWriteBack(prog);
      });
  return 0;
}
