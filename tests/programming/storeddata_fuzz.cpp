// Fuzz target: the stored-data listing from its request to the window and the ".ovu" file it
// saves. Byte 0 as the transfer bench says (firmware, piece size). Byte 1 bit 7 set: the rest is
// what the controller sends after the request; the window saves what it shows, each line
// followed by CR LF. Bit 7 clear: the simulated controller lists the records it holds: bits 0-3
// of byte 1 the number of sensors (at most 8), bits 4-6 the number of rows; then three bytes a
// sensor (kind, value in hundredths), four for the time of the last row and two for the
// interval. The file then holds the listing's header line once and each of the controller's
// rows in its order, as listed but each value with a decimal comma.
#include <QApplication>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/StoredDataWindow.h"
#include "tests/programming/progdata_fuzz.h"
#include "tests/support/TempDir.h"
#include "tools/korvidan-sim/sim_controller.h"

namespace {

TStoredDataForm& Window() {
  static int argc = 1;
  static char name[] = "fuzz_stored_data";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  static TStoredDataForm* form = (static_cast<void>(app), new TStoredDataForm);
  return *form;
}

// The lines of the file the window saved, each followed by CR LF (else a fault).
std::optional<std::vector<std::string>> gSaved;

void SaveShown(const std::string& listing) {
  static const support::TempDir dir("korvidan-stored-fuzz", support::TmpfsOrTemp());
  TStoredDataForm& window = Window();
  window.ShowListing(listing);
  const std::string file = dir / "daten.ovu";
  if (!window.SaveToFile(file)) __builtin_trap();
  const std::string saved = support::ReadFile(file);
  gSaved.emplace();
  for (std::size_t at = 0, end; at < saved.size(); at = end + 2) {
    if ((end = saved.find("\r\n", at)) == std::string::npos) __builtin_trap();
    gSaved->push_back(saved.substr(at, end - at));
  }
}

bool Dashes(const std::string& line) {
  return !line.empty() && line.find_first_not_of('-') == std::string::npos;
}

// The listing of the simulated controller as the input says, and its header line and rows.
struct TListing {
  std::string Text, Header;
  std::vector<std::string> Rows;
};

TListing Listing(const std::uint8_t* data, std::size_t size) {
  auto at = [&](std::size_t i) -> unsigned { return i < size ? data[i] : 0; };
  std::vector<ksim::Sensor> sensors;
  const unsigned count = std::min(at(1) & 15u, 8u);
  std::size_t next = 2;
  for (unsigned n = 0; n < count; ++n, next += 3)
    sensors.push_back({static_cast<int>(n + 1), static_cast<ksim::SensorKind>(1 + at(next) % 9),
                       static_cast<std::int16_t>(at(next + 1) | at(next + 2) << 8) / 100.0});
  const long long now = 1000000000LL + (at(next) | at(next + 1) << 8 | at(next + 2) << 16 | at(next + 3) << 24);
  const int interval = 1 + static_cast<int>(at(next + 4) | at(next + 5) << 8);
  TListing listing;
  for (const ksim::Segment& s : ksim::listingReply(sensors, (at(1) >> 4) & 7, interval, now, {}))
    listing.Text += s.bytes;
  // The simulator ends every line with CR LF. Each row as the window shows it: the points of
  // the values after the date become decimal commas.
  for (std::size_t at = 0, end; (end = listing.Text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    std::string line = listing.Text.substr(at, end - at);
    if (line.find("Datum") != std::string::npos) {
      listing.Header = line;
    } else if (!listing.Header.empty() && !Dashes(line) && line != "END") {
      std::replace(line.begin() + std::min<std::size_t>(line.size(), 10), line.end(), '.', ',');
      listing.Rows.push_back(line);
    }
  }
  return listing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::vector<std::uint8_t> played{data[0]};
  std::optional<TListing> listing;
  if (data[1] & 0x80) {
    played.insert(played.end(), data + 2, data + size);
  } else {
    listing = Listing(data, size);
    played.insert(played.end(), listing->Text.begin(), listing->Text.end());
  }
  gSaved.reset();
  fuzz::RunProgTransfer(
      played.data(), played.size(),
      [](TProgData& prog) {
        prog.Hooks.ShowStoredData = SaveShown;
        return prog.StartStoredDataRead();
      },
      [](const TProgData& prog) { return prog.StoreResult(); });
  if (!listing) return 0;
  if (!gSaved) __builtin_trap();
  std::size_t row = 0, headers = 0;
  for (const std::string& line : *gSaved) {
    if (Dashes(line)) continue;
    if (line == listing->Header) {
      ++headers;
      continue;
    }
    if (row == listing->Rows.size() || line != listing->Rows[row++]) __builtin_trap();
  }
  if (headers != 1 || row != listing->Rows.size()) __builtin_trap();
  return 0;
}
