// String list, code page conversion and locale-independent number conversion.
#include "platform/Text.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

// ---------------------------------------------------------------------------------------
// TStringList

void TStringList::Check(int index) const {
  // Valid indexes run from 0 to Count()-1, so an empty list refuses every index, 0 included; the
  // message carries the refused index.
  if (index < 0 || index >= Count())
    throw EStringListError("List index out of bounds (" + IntToStr(index) + ")");
}

// The new string is always last, so the index returned is the old count: on a list of three
// strings it returns 3.
int TStringList::Add(std::string s) {
  items_.push_back(std::move(s));
  return Count() - 1;
}

void TStringList::AddStrings(const TStringList& other) {
  // Copies of the other list's strings are appended in their order; duplicates are kept.
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
}

void TStringList::Insert(int index, std::string s) {
  // Unlike Check, this accepts index == Count(), which appends; strings from index on move up by
  // one.
  if (index < 0 || index > Count())
    throw EStringListError("List index out of bounds (" + IntToStr(index) + ")");
  items_.insert(items_.begin() + index, std::move(s));
}

void TStringList::Delete(int index) {
  // Later strings move down by one, so any index held by a caller past this one now names the next
  // string.
  Check(index);
  items_.erase(items_.begin() + index);
}

void TStringList::Exchange(int a, int b) {
  // Both indexes are checked before anything moves, so a bad index leaves the list unchanged; a ==
  // b swaps a string with itself and changes nothing.
  Check(a);
  Check(b);
  std::swap(items_[static_cast<std::size_t>(a)], items_[static_cast<std::size_t>(b)]);
}

int TStringList::IndexOf(std::string_view s) const {
  // A linear search where the first match wins when several strings are equal; only ASCII letters
  // are folded, through SameText.
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i], s)) return static_cast<int>(i);
  return -1;
}

const std::string& TStringList::Strings(int index) const {
  Check(index);
  return items_[static_cast<std::size_t>(index)];
}

void TStringList::SetStrings(int index, std::string s) {
  Check(index);
  items_[static_cast<std::size_t>(index)] = std::move(s);
}

std::string& TStringList::operator[](int index) {
  // The reference points into the vector, so Add, Insert, AddStrings or Delete can invalidate it.
  Check(index);
  return items_[static_cast<std::size_t>(index)];
}

std::string TStringList::Text() const {
  // Every line, the last included, ends in CR LF, and an empty list gives an empty text. SetText
  // reads this back unchanged: {"a", ""} becomes "a\r\n\r\n", which splits again into "a" and "".
  // A string that itself holds CR or LF comes back as several lines.
  std::string r;
  for (const auto& s : items_) {
    r += s;
    r += "\r\n";
  }
  return r;
}

void TStringList::SetText(std::string_view text) {
  // The old strings are dropped first, so an empty text leaves an empty list.
  items_.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    items_.emplace_back(text.substr(start, i - start));
    // CR is consumed before LF so that CR LF ends one line. LF followed by CR counts as two line
    // ends: "a\n\rb" gives "a", "" and "b". A line end at the very end of the text adds no empty
    // line.
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
}

std::string TStringList::CommaText() const {
  // Items are joined by bare commas with no blanks; for example {"a b", "x"} gives "\"a b\",x".
  std::string r;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i) r += ',';
    const std::string& s = items_[i];
    // The unsigned cast makes every byte up to 0x20, controls and space, force quotes, while bytes
    // from 0x80 up stay unquoted. Empty items are quoted so that they survive SetCommaText as "".
    bool quote = s.empty() || std::any_of(s.begin(), s.end(), [](char c) {
                   return static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"';
                 });
    if (!quote) {
      r += s;
      continue;
    }
    r += '"';
    // Each quote inside the item is doubled: a"b is written as "a""b".
    for (char c : s) {
      if (c == '"') r += '"';
      r += c;
    }
    r += '"';
  }
  return r;
}

void TStringList::SetCommaText(std::string_view t) {
  // The list is replaced, not extended; an empty or all-blank text leaves no items.
  items_.clear();
  std::size_t i = 0;
  // Blanks here are every byte up to 0x20, as in CommaText.
  auto skipBlanks = [&] {
    while (i < t.size() && static_cast<unsigned char>(t[i]) <= ' ') ++i;
  };
  skipBlanks();
  while (i < t.size()) {
    std::string item;
    // A quoted item runs to the next single quote and may hold commas and blanks; without a
    // closing quote it takes the rest of the text.
    if (t[i] == '"') {
      ++i;
      while (i < t.size()) {
        if (t[i] == '"') {
          // A doubled quote stands for one quote in the item and does not end it.
          if (i + 1 < t.size() && t[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += t[i++];
      }
    } else {
      while (i < t.size() && t[i] != ',' && static_cast<unsigned char>(t[i]) > ' ') item += t[i++];
    }
    // After an item, blanks are skipped and one comma is consumed if present; text right after a
    // closing quote starts the next item without a comma. "," alone gives two empty items.
    items_.push_back(std::move(item));
    skipBlanks();
    if (i < t.size() && t[i] == ',') {
      ++i;
      skipBlanks();
      if (i == t.size()) items_.emplace_back();  // a trailing comma leaves an empty item
    }
  }
}

void TStringList::LoadFromFile(const std::string& path) {
  // Binary mode keeps CR LF as is, so SetText sees the real line ends.
  std::ifstream f(path, std::ios::binary);
  // errno is read while building the message and the exception, right after the open fails.
  if (!f) throw EFOpenError("Cannot open file \"" + path + "\": " + std::strerror(errno), errno);
  // The whole file is read into memory before the list is touched, so a failed open or read leaves
  // the old strings in place.
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Only a hard read error counts; the end-of-file and fail bits set by reaching the end are
  // expected.
  if (f.bad()) throw EFOpenError("Cannot read file \"" + path + "\"", errno);
  SetText(data);
}

void TStringList::SaveToFile(const std::string& path) const {
  // The file is truncated and written in binary, so the CR LF of Text() reach the disk unchanged.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw EFCreateError("Cannot create file \"" + path + "\": " + std::strerror(errno), errno);
  std::string t = Text();
  f.write(t.data(), static_cast<std::streamsize>(t.size()));
  // Flushing before the state check makes write errors that happen while emptying the buffer reach
  // the check below.
  f.flush();
  if (!f) throw EFCreateError("Cannot write file \"" + path + "\"", errno);
}

// ---------------------------------------------------------------------------------------
// Windows-1252

namespace {
// Indexed by byte - 0x80 for the 32 bytes 0x80..0x9F; the three conversions below consult it only
// for that range.
constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
  // One to four bytes by range: below 0x80 one, below 0x800 two, below 0x10000 three, else four.
  // Example: 0xE9 gives 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Every byte outside 0x80..0x9F maps to the code point of the same value; only that range goes
// through the table.
char32_t Cp1252ToUnicode(unsigned char c) { return c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : c; }

char UnicodeToCp1252(char32_t c) {
  // Code points below 0x80 and from 0xA0 to 0xFF become the byte of the same value. Any other code
  // point, 0x80..0x9F included, is found only by a linear search of the 32 table entries.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (int i = 0; i < 32; ++i)
    if (kHigh[i] == c) return static_cast<char>(0x80 + i);
  return '?';
}

char32_t Cp1252Glyph(unsigned char c) {
  // C0 controls and DEL have no glyph.
  if (c < 0x20 || c == 0x7F) return 0;
  const char32_t u = Cp1252ToUnicode(c);
  // A byte whose table value still lies in 0x80..0x9F maps to a control character, so it gets 0 as
  // well.
  return u >= 0x80 && u < 0xA0 ? 0 : u;
}

std::string Cp1252ToUtf8(std::string_view in) {
  std::string out;
  // A guess that leaves room for some two- and three-byte sequences; the string still grows if
  // more is needed.
  out.reserve(in.size() + in.size() / 4);
  for (char ch : in) {
    auto b = static_cast<unsigned char>(ch);
    // ASCII bytes are copied; 0x80..0x9F go through the table, and 0xA0..0xFF are encoded as the
    // code point of the same value.
    if (b < 0x80)
      out += ch;
    else if (b < 0xA0)
      AppendUtf8(out, kHigh[b - 0x80]);
    else
      AppendUtf8(out, b);
  }
  return out;
}

AnsiString Utf8ToCp1252(std::string_view in) {
  AnsiString out;
  // The output has at most one byte per input byte, so this reserve is always enough.
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // 0xF0..0xF4 start four bytes, every other byte from 0xE0 up starts three, and 0xC2..0xDF
    // start two. Continuation bytes and 0xC0/0xC1, which could only start over-long forms, give
    // len 0.
    int len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > in.size()) {
      out += '?';
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for two, three or four bytes.
    char32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
      if ((cb & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    // Over-long forms, surrogates and values beyond Unicode are not valid.
    if (ok && ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
               (len == 4 && (c < 0x10000 || c > 0x10FFFF))))
      ok = false;
    // Only the lead byte is skipped, so the bytes after it are read again on their own; a stray
    // continuation byte then gives another '?'.
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    // A valid sequence is consumed whole and always yields one byte, '?' when Windows-1252 has no
    // byte for the code point.
    out += UnicodeToCp1252(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Numbers

std::string IntToStr(std::int64_t v) {
  // 32 bytes hold any int64 in decimal: at most 19 digits and a sign.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Hex digits are upper case and padded with zeros up to digits but never cut: (255, 4) gives
// "00FF", and (0x12345, 2) gives "12345". A digits of 0 or less adds no padding.
std::string IntToHex(std::uint64_t v, int digits) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string s(buf, r.ptr);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (static_cast<int>(s.size()) < digits) s.insert(0, static_cast<std::size_t>(digits) - s.size(), '0');
  return s;
}

namespace {
// Only spaces and tabs may lead, and nothing may follow, because from_chars must end exactly at
// the end of the text. The sign comes before the prefix: "-$1F" gives -31. The unsigned parse
// accepts no second sign, so "-+5" fails, and a bare "$" or "0x" fails on the length check.
bool ParseInt64(std::string_view s, std::int64_t& out) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  std::uint64_t mag = 0;
  // The magnitude is parsed as unsigned so that the most negative int64 fits before the sign is
  // applied.
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), mag, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  // A positive value may reach 2^63-1 and a negative one 2^63, so "-9223372036854775808" parses
  // while "9223372036854775808" does not.
  if (!neg && mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  if (neg && mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1u) return false;
  // The negation is done in unsigned arithmetic, where it wraps: for mag = 5 it gives 2^64-5,
  // which converts to -5.
  out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return true;
}
}  // namespace

namespace {
std::string ConvertMessage(const std::string& text, TConvertKind kind, const std::string& field) {
  // Gives for example "'abc' is not a valid integer value for field 'Dose'" when a field is named;
  // without a field the message ends after "value".
  std::string m = "'" + text + "' is not a valid " +
                  (kind == TConvertKind::Integer ? "integer value" : "floating point value");
  if (!field.empty()) m += " for field '" + field + "'";
  return m;
}
}  // namespace

EConvertError::EConvertError(std::string text, TConvertKind kind, std::string field)
    : std::runtime_error(ConvertMessage(text, kind, field)), Text(std::move(text)), Kind(kind),
      Field(std::move(field)) {}

bool TryStrToInt(std::string_view s, int& out) {
  // Parses as a 64-bit value and then checks the int range, so "3000000000" fails instead of
  // wrapping; out is left unchanged on failure.
  std::int64_t v;
  if (!ParseInt64(s, v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return false;
  out = static_cast<int>(v);
  return true;
}

int StrToInt(std::string_view s) {
  int v;
  // The exception keeps the text exactly as given, leading blanks included.
  if (!TryStrToInt(s, v)) throw EConvertError(std::string(s), TConvertKind::Integer);
  return v;
}

std::int64_t StrToInt64(std::string_view s) {
  std::int64_t v;
  if (!ParseInt64(s, v)) throw EConvertError(std::string(s), TConvertKind::Integer);
  return v;
}

int StrToIntDef(std::string_view s, int def) {
  int v;
  // def is returned on any failure, including an empty text or a value outside the int range.
  return TryStrToInt(s, v) ? v : def;
}

std::string FloatToStr(double v) {
  // Words in capitals, so the result never depends on how the library spells them.
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  // Zero, including -0.0, is written as plain "0" with no sign.
  if (v == 0) return "0";
  char buf[64];
  // 15 significant digits in general form hide the binary rounding: 0.1 + 0.2 comes out as "0.3",
  // and trailing zeros are dropped.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  std::string s(buf, r.ptr);
  // Only exponent forms are rewritten; plain numbers are returned as they come.
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  // 1e+20 -> 1E20, 1e-05 -> 1E-5
  std::string mant = s.substr(0, e);
  // The exponent loses its sign character and its leading zeros, and only a minus is put back:
  // "1e+20" becomes "1E20".
  std::string ex = s.substr(e + 1);
  bool negExp = !ex.empty() && ex[0] == '-';
  if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.erase(0, 1);
  while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
  return mant + "E" + (negExp ? "-" : "") + ex;
}

std::string FloatToStrFixed(double v, int decimals) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  // Decimals outside 0..18 are clamped, so a negative count gives none.
  decimals = std::clamp(decimals, 0, 18);
  // 400 bytes fit the largest double in fixed form, about 309 integer digits, plus 18 decimals and
  // the sign.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return FloatToStr(v);
  std::string s(buf, r.ptr);
  // No "-0.00".
  if (s[0] == '-' && s.find_first_not_of("0.", 1) == std::string::npos) s.erase(0, 1);
  return s;
}

std::string FormatFloat(std::string_view picture, double v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  // The integer part of the picture is everything before the first '.', and the fraction part
  // everything after it.
  auto dot = picture.find('.');
  std::string_view ip = picture.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : picture.substr(dot + 1);
  // Only '0' and ',' count in the integer part: each '0' is a digit that is always shown, and any
  // ',' turns grouping on; '#' and other characters there are ignored.
  int minInt = static_cast<int>(std::count(ip.begin(), ip.end(), '0'));
  bool group = ip.find(',') != std::string_view::npos;
  int minFrac = 0, maxFrac = 0;
  for (char c : fp) {
    // A '0' raises both counts, so every '#' before it becomes a shown digit too: ".#0" needs two
    // decimals.
    if (c == '0')
      minFrac = ++maxFrac;
    else if (c == '#')
      ++maxFrac;
  }
  // The value is rounded once, to the largest number of decimals, and formatted without a sign;
  // the sign is decided below.
  std::string s = FloatToStrFixed(std::fabs(v), maxFrac);
  // The minus is kept only when a nonzero digit remains, so -0.001 with "0.00" gives "0.00".
  bool neg = v < 0 && s.find_first_not_of("0.") != std::string::npos;
  std::string ipart = s.substr(0, s.find('.'));
  std::string fpart = s.find('.') == std::string::npos ? "" : s.substr(s.find('.') + 1);
  while (static_cast<int>(fpart.size()) > minFrac && fpart.back() == '0') fpart.pop_back();
  // All leading zeros go, and the shown integer digits are put back below: 0.5 under "#.0" gives
  // ".5", under "0.0" gives "0.5".
  ipart.erase(0, std::min(ipart.find_first_not_of('0'), ipart.size()));
  if (static_cast<int>(ipart.size()) < minInt)
    ipart.insert(0, static_cast<std::size_t>(minInt) - ipart.size(), '0');
  if (group && ipart.size() > 3) {
    std::string g;
    int n = static_cast<int>(ipart.size());
    for (int i = 0; i < n; ++i) {
      // A comma goes before each digit that has a multiple of three digits after it: for "12345",
      // commas go before index 2 only, giving "12,345".
      if (i && (n - i) % 3 == 0) g += ',';
      g += ipart[static_cast<std::size_t>(i)];
    }
    ipart = g;
  }
  std::string r = (neg ? "-" : "") + ipart;
  if (!fpart.empty()) r += "." + fpart;
  // A picture without any '0' and a value that rounds to zero would give nothing, so "0" is
  // returned: "#.##" with 0.004 gives "0".
  if (r.empty() || r == "-") r = "0";
  return r;
}

// Any byte up to 0x20 counts as a blank at either end. The sign is removed here, so from_chars
// only sees an unsigned number.
bool TryStrToFloat(std::string_view s, double& out) {
  std::string_view t = s;
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= ' ') t.remove_prefix(1);
  while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ') t.remove_suffix(1);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // Digits, one '.', an exponent: no "inf", "nan" or hexadecimal forms.
  if (t.empty() || t.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
  // The number has to start with a digit or '.', which refuses "e5" and a second sign as in "--1";
  // ".5" is accepted.
  if (t[0] != '.' && (t[0] < '0' || t[0] > '9')) return false;
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // A value out of the range of double, for example "1e999", or text that from_chars did not read
  // to the end, fails; out is then left unchanged.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  out = neg ? -v : v;
  return true;
}

double StrToFloat(std::string_view s) {
  double v;
  if (!TryStrToFloat(s, v))
    throw EConvertError(std::string(s), TConvertKind::Float);
  return v;
}

double StrToFloatDef(std::string_view s, double def) {
  double v;
  return TryStrToFloat(s, v) ? v : def;
}

std::string Format(const char* fmt, ...) {
  // The C locale is created once, on the first call; uselocale changes only the calling thread, so
  // other threads keep their locale while this one formats.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  locale_t old = uselocale(cLocale);
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first pass only measures. It uses up ap, so the second pass needs the copy ap2.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string r;
  // An empty result or a negative count from vsnprintf leaves an empty string.
  if (n > 0) {
    // One more byte for the terminating zero that vsnprintf writes, removed again by the resize
    // after it.
    r.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(r.data(), r.size(), fmt, ap2);
    r.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  // The thread's previous locale is put back before returning.
  uselocale(old);
  return r;
}

std::string TrimLeft(std::string_view s) {
  // Blanks are every byte up to 0x20, so tabs, CR and LF go too; bytes from 0x80 up are kept.
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= ' ') --n;
  return std::string(s.substr(0, n));
}

// Trims right after left; an all-blank text gives an empty string.
std::string Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

std::string Trim(std::string_view s, std::string_view blanks) {
  // Any character of blanks is removed at either end, inner ones stay: Trim("--a-b--", "-") gives
  // "a-b". An empty or all-blank text gives an empty string.
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(blanks) - first + 1));
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

// Compares unsigned bytes after folding a..z to upper case, so characters between 'Z' and 'a' sort
// after letters: "a_" is greater than "aZ". With equal leading bytes the shorter text sorts first.
int CompareText(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 32);
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 32);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool SameText(std::string_view a, std::string_view b) {
  // Texts of different length are never the same, and that check saves the byte loop.
  return a.size() == b.size() && CompareText(a, b) == 0;
}
