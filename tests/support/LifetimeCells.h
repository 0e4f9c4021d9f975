#pragma once
// The cells of a lifetime table: what a user's code does to a running engine's port or
// component (close the port, free the port, free the component, cancel the run), and where it
// does it (inside one of the engine's own events, named, or from outside any event). Each
// engine's test names its events; its table is every pair, and every cell must end with the
// run's finish notice (or silently, for a freed component), with nothing hung or freed touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support {

enum class LifeAction { ClosePort, FreePort, FreeComponent, Cancel };

inline const char* LifeActionName(LifeAction a) {
  switch (a) {
    case LifeAction::ClosePort: return "ClosePort";
    case LifeAction::FreePort: return "FreePort";
    case LifeAction::FreeComponent: return "FreeComponent";
    case LifeAction::Cancel: return "Cancel";
  }
  return "?";
}

// Where: an event's name ("OnFaxStatus"), or kOutside for the window thread outside any event.
inline constexpr const char* kOutside = "Outside";
// Moments of a run that an event's name alone does not tell: its first status notice (raised
// inside the start), the status that tells of a file's end ("At end of file") before its log,
// and the log of a file's good end (a boundary between the files of a batch).
inline constexpr const char* kFirstStatus = "FirstStatus";
inline constexpr const char* kFileEndStatus = "FileEndStatus";
inline constexpr const char* kFileOkLog = "FileOkLog";

struct LifeCell {
  LifeAction action;
  std::string where;
  bool Outside() const { return where == kOutside; }
};

// Every action in every event and outside; an engine without a cancel leaves that action out.
inline std::vector<LifeCell> LifeTable(const std::vector<std::string>& events, bool hasCancel = true) {
  std::vector<LifeCell> cells;
  std::vector<LifeAction> actions{LifeAction::ClosePort, LifeAction::FreePort, LifeAction::FreeComponent};
  if (hasCancel) actions.push_back(LifeAction::Cancel);
  for (LifeAction a : actions) {
    for (const std::string& e : events) cells.push_back({a, e});
    cells.push_back({a, kOutside});
  }
  return cells;
}

inline std::string LifeCellName(const testing::TestParamInfo<LifeCell>& info) {
  return std::string(LifeActionName(info.param.action)) + "_" + info.param.where;
}

}  // namespace support
