// Keyboard emulator engine and component.
#include "transfer/Swkbemu.h"

#include <algorithm>
#include <cstring>

#include "platform/Text.h"
#include "serial/Sioexcept.h"

namespace {
// Name of the index field that holds each key map's name.
constexpr const char* EmulatorField = "EMULATOR";
// Builds the field names "Key1" through "Key100", one per entry of TKeyEmulator::Keys.
std::string KeyFieldName(int i) { return "Key" + std::to_string(i); }
}  // namespace

// Allocates the engine, declares the index field and the 100 key fields, then prepares the
// database; any failing step stops the rest and frees the engine, so the caller's pointer is null
// whenever the result is nonzero.
int kbInitKeyEmulator(TKeyEmulator*& emulator, const std::string& mapFileName) {
  emulator = new TKeyEmulator();
  emulator->MapFileName = mapFileName;
  int rc = iInitIniDatabase(emulator->Database, mapFileName);
  if (rc == 0) rc = iAddIniDBStringField(emulator->Database, EmulatorField, MaxKeyMapNameLen, true);
  // The rc test ends the loop at the first field that cannot be added.
  for (int i = 1; rc == 0 && i <= MaxKeyEntries; ++i)
    rc = iAddIniDBStringField(emulator->Database, KeyFieldName(i), MaxKeyValueLen, false);
  if (rc == 0) rc = iPrepareIniDatabase(emulator->Database, nullptr);
  if (rc != 0) kbDoneKeyEmulator(emulator);
  return rc;
}

// Accepts a null pointer and nulls the caller's pointer, so a second call does nothing.
void kbDoneKeyEmulator(TKeyEmulator*& emulator) {
  if (!emulator) return;
  iDoneIniDatabase(emulator->Database);
  delete emulator;
  emulator = nullptr;
}

int kbNumEmuTypes(TKeyEmulator* emulator) { return iNumIniRecs(emulator->Database); }

// Fills NameList from the database index and always releases the index block, even when loading it
// fails.
int kbLoadKeyEmuIndex(TKeyEmulator* emulator) {
  // Clearing first leaves an empty list after a failed load and supplies every name's terminator
  // and the closing empty name.
  std::memset(emulator->NameList, 0, sizeof emulator->NameList);
  int size = iGetIniIndexRecSize(emulator->Database);
  std::vector<char> block;
  if (int rc = iAllocIniIndexRec(emulator->Database, block, size)) return rc;
  int rc = iLoadIniIndex(emulator->Database, block, size);
  if (rc == 0) {
    // whole names only, with room for the closing empty name
    std::size_t pos = 0, in = 0;
    while (in < block.size() && block[in] != 0) {
      std::size_t len = strnlen(block.data() + in, block.size() - in);
      // The 2 covers this name's terminator plus the closing empty name; with 120 bytes, a
      // 5-character name at pos 0 needs 7 and fits, moving pos to 6. A name that does not fit ends
      // the copy and keeps the earlier ones.
      if (pos + len + 2 > sizeof emulator->NameList) break;
      std::memcpy(emulator->NameList + pos, block.data() + in, len);
      pos += len + 1;
      in += len + 1;
    }
  }
  iDeallocIniIndexRec(emulator->Database, block, size);
  return rc;
}

// Walks NameList up to the first empty name or the array's end, never reading past it.
std::vector<std::string> kbEmuTypeNames(const TKeyEmulator* emulator) {
  std::vector<std::string> names;
  const char* p = emulator->NameList;
  const char* end = emulator->NameList + sizeof emulator->NameList;
  while (p < end && *p) {
    std::size_t len = strnlen(p, static_cast<std::size_t>(end - p));
    names.emplace_back(p, len);
    p += len + 1;
  }
  return names;
}

void kbSetKeyEmuType(TKeyEmulator* emulator, const std::string& name) {
  // Keeps at most 30 characters, matching the index field's width.
  emulator->EmuType = name.substr(0, MaxKeyMapNameLen);
}

// Parses each "code,shiftmap,text" field: "65,14,hi" gives code 65, map 14, text "hi"; "65,hi"
// gives map 0 and text "hi"; "65,,x" leaves map 0 with text ",x". A field with no comma leaves its
// entry cleared.
int kbLoadKeyEmuMap(TKeyEmulator* emulator) {
  TIniDatabase* db = emulator->Database;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(db->RecordSize));
  // A lookup failure returns before any entry in Keys is changed.
  if (int rc = iGetIniRecord(db, emulator->EmuType, record.data())) return rc;
  for (int i = 1; i <= MaxKeyEntries; ++i) {
    TKeyEntry& k = emulator->Keys[i - 1];
    k = TKeyEntry{};
    std::string s = iGetStringField(db, record.data(), KeyFieldName(i));
    std::size_t comma = s.find(',');
    if (comma == std::string::npos) continue;
    k.KeyCode = StrToInt(s.substr(0, comma));
    std::string rest = s.substr(comma + 1);
    std::size_t second = rest.find(',');
    if (second != std::string::npos && second != 0) {
      k.ShiftMap = StrToInt(rest.substr(0, second));
      rest = rest.substr(second + 1);
    }
    k.Value = rest.substr(0, MaxKeyValueLen);
  }
  return 0;
}

int kbAddKeyEmuRecord(TKeyEmulator* emulator, const std::uint8_t* record) {
  return iAddIniRecord(emulator->Database, record);
}

int kbDelKeyEmuRecord(TKeyEmulator* emulator, const std::string& name) {
  return iDelIniRecord(emulator->Database, name);
}

// Writes the selected map back: an entry with code 0 or no text is stored as an empty field, and
// the whole text is cut to 20 characters, which can shorten its value part.
int kbUpdKeyEmuRecord(TKeyEmulator* emulator) {
  TIniDatabase* db = emulator->Database;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(db->RecordSize));
  iSetStringField(db, record.data(), EmulatorField, emulator->EmuType);
  for (int i = 1; i <= MaxKeyEntries; ++i) {
    const TKeyEntry& k = emulator->Keys[i - 1];
    std::string text;
    if (k.KeyCode != 0 && !k.Value.empty())
      text = (std::to_string(k.KeyCode) + "," + std::to_string(k.ShiftMap) + "," + k.Value)
                 .substr(0, MaxKeyValueLen);
    iSetStringField(db, record.data(), KeyFieldName(i), text);
  }
  return iUpdIniRecord(db, emulator->EmuType, record.data());
}

// Fills command for one key. Shift, Ctrl, Alt, Caps Lock and Num Lock return with KeyCode left
// unchanged and nothing mapped.
void kbProcessKey(TKeyEmulator* emulator, std::uint16_t key, TKeyEmuCommandLo& command) {
  command.Extended = 0;
  command.KeyMapped = 0;
  if (key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU || key == VK_CAPITAL || key == VK_NUMLOCK)
    return;
  command.KeyCode = key;
  std::uint16_t map = 0;
  // A state below 2 counts as released: with only Ctrl held the map is 4|8 = 12.
  if (command.KeyboardState[VK_CONTROL] < 2) map |= smCtrlUp;
  if (command.KeyboardState[VK_MENU] < 2) map |= smAltUp;
  if (command.KeyboardState[VK_SHIFT] < 2) map |= smShiftUp;
  command.ShiftMap = map;
  // Cursor and navigation keys 33-40 and function keys 112-123 count as extended.
  bool extended = (key >= 33 && key <= 40) || (key >= 112 && key <= 123);
  command.Extended = extended ? 1 : 0;
  if (!emulator) return;
  if (extended && !emulator->ProcessExtended) return;
  bool digitOrLetter = (key >= 48 && key <= 57) || (key >= 65 && key <= 90);
  if (digitOrLetter && !emulator->ProcessAll) return;
  // The loop does not stop at a match, so the last entry with the same code and map wins.
  for (const TKeyEntry& k : emulator->Keys) {
    if (k.KeyCode == key && k.ShiftMap == map) {
      command.KeyMapped = 1;
      command.Value = k.Value;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Component
// ---------------------------------------------------------------------------------------

namespace {
// Adapts kbProcessKey to the TKeyEmuProc form, with KeyEmuData as the engine.
void ProcessKeyProc(void* data, std::uint16_t key, TKeyEmuCommandLo& command) {
  kbProcessKey(static_cast<TKeyEmulator*>(data), key, command);
}
}  // namespace

TSioCustomKeyboardEmulator::~TSioCustomKeyboardEmulator() {
  NotifyRemoval();  // while the terminal can still tell it by its address
  kbDoneKeyEmulator(FEngine);
}

void TSioCustomKeyboardEmulator::SetEnabled(bool on) {
  if (on == FEnabled) return;
  if (on) {
    TKeyEmulator* engine = nullptr;
    // CheckException may raise; otherwise engine stays null after a failure.
    CheckException(static_cast<const TSioBaseComponent*>(this), kbInitKeyEmulator(engine, FMapFileName));
    if (!engine) return;  // a failure while loading from the stored form passes
    FEngine = engine;
    FEnabled = true;
    // Enabling always resets both process flags to false, matching the new engine's defaults, so
    // values set while disabled are dropped.
    FProcessAll = FProcessExtended = false;
    KeyEmuData = FEngine;
    KeyEmuProc = ProcessKeyProc;
    FNames.clear();
    // Names are read and the first one selected only when the file holds more than one map.
    if (kbNumEmuTypes(FEngine) > 1) {
      CheckException(static_cast<const TSioBaseComponent*>(this), kbLoadKeyEmuIndex(FEngine));
      FNames = kbEmuTypeNames(FEngine);
      if (!FNames.empty()) SetEmulatorType(FNames.front());
    }
  } else {
    kbDoneKeyEmulator(FEngine);
    FEnabled = false;
    KeyEmuData = nullptr;
    KeyEmuProc = nullptr;
    FNames.clear();
    FEmulatorType.clear();
  }
}

// Re-enabling reloads the engine from the new file.
void TSioCustomKeyboardEmulator::SetMapFileName(const std::string& name) {
  FMapFileName = name;
  if (FEnabled) {
    SetEnabled(false);
    SetEnabled(true);
  }
}

void TSioCustomKeyboardEmulator::SetEmulatorType(const std::string& name) {
  FEmulatorType = name.substr(0, MaxKeyMapNameLen);
  // At design time only the name is kept; no map is loaded.
  if (!FEngine || Designing()) return;
  kbSetKeyEmuType(FEngine, FEmulatorType);
  CheckException(static_cast<const TSioBaseComponent*>(this), kbLoadKeyEmuMap(FEngine));
}

void TSioCustomKeyboardEmulator::SetProcessAllKeys(bool on) {
  FProcessAll = on;
  // Without an engine only the component keeps the value.
  if (FEngine) FEngine->ProcessAll = on;
}

void TSioCustomKeyboardEmulator::SetProcessExtended(bool on) {
  FProcessExtended = on;
  if (FEngine) FEngine->ProcessExtended = on;
}
