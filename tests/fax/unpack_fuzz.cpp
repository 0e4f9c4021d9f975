// Fuzz target: the unpacker decodes every page of arbitrary bytes, line by line, into a
// bitmap and scaled. The lines it gives for the first pages are those of a decoder of the test's
// own, which follows the unpacker's rules (a line between two EOLs, or between an EOL and the
// end of the code, kept when it has 1728 or 2048 pixels and up to 7 more; nothing before the
// first EOL; fill zeros before an EOL; a bit string that is no code skipped up to its next 0
// bit; three EOLs in a row end the page) with the code tables of ITU-T T.4, each code of which
// is held against libtiff's encoding first, on the code as the test finds it in the file: the
// raw code as far as the file holds it, or the line records up to the first that is malformed
// or that the file holds in part. The unpacker's result is -8001 where the file cuts the page's
// data short, or where a malformed record comes before the page's end, else 0.
// And its decoding is held against libtiff's: the code of each page, as libtiff decodes it up
// to the first line it finds fault with, encoded again by libtiff as the one page of a fax file
// of its own, decodes to the same lines.
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fax/Swfaxfmt.h"
#include "serial/Sioexcept.h"
#include "tests/fax/faxlines_fuzz.h"
#include "tests/support/TempDir.h"

namespace {

int Discard(TUnpackFax*, std::uint16_t, const std::uint8_t* data, int len, int) {
  volatile std::uint8_t sink = 0;
  for (int i = 0; i < len; ++i) sink = static_cast<std::uint8_t>(sink ^ data[i]);
  return 0;
}

// ----- libtiff on a TIFF file in memory

struct TMemoryTiff {
  std::vector<std::uint8_t> Bytes;
  toff_t Pos = 0;
  bool Faulted = false;  // libtiff reported an error or a warning

  TIFF* Open(const char* mode) {
    Pos = 0;
    Faulted = false;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    const TIFFErrorHandlerExtR note = [](TIFF*, void* self, const char*, const char*, va_list) {
      static_cast<TMemoryTiff*>(self)->Faulted = true;
      return 1;
    };
    TIFFOpenOptionsSetErrorHandlerExtR(options, note, this);
    TIFFOpenOptionsSetWarningHandlerExtR(options, note, this);
    TIFF* tif = TIFFClientOpenExt("fuzz", mode, this, Read, Write, Seek, Close, Size, Map, Unmap, options);
    TIFFOpenOptionsFree(options);
    return tif;
  }

 private:
  static TMemoryTiff& Self(thandle_t h) { return *static_cast<TMemoryTiff*>(h); }
  static tmsize_t Read(thandle_t h, void* buf, tmsize_t size) {
    TMemoryTiff& m = Self(h);
    const std::size_t n =
        m.Pos >= m.Bytes.size() ? 0 : std::min<std::size_t>(static_cast<std::size_t>(size), m.Bytes.size() - m.Pos);
    if (n > 0) std::memcpy(buf, m.Bytes.data() + m.Pos, n);
    m.Pos += n;
    return static_cast<tmsize_t>(n);
  }
  static tmsize_t Write(thandle_t h, void* buf, tmsize_t size) {
    TMemoryTiff& m = Self(h);
    const std::size_t n = static_cast<std::size_t>(size);
    if (m.Pos + n > m.Bytes.size()) m.Bytes.resize(m.Pos + n);
    std::memcpy(m.Bytes.data() + m.Pos, buf, n);
    m.Pos += n;
    return size;
  }
  static toff_t Seek(thandle_t h, toff_t off, int whence) {
    TMemoryTiff& m = Self(h);
    m.Pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? m.Pos + off : m.Bytes.size() + off;
    return m.Pos;
  }
  static int Close(thandle_t) { return 0; }
  static toff_t Size(thandle_t h) { return Self(h).Bytes.size(); }
  static int Map(thandle_t, void**, toff_t*) { return 0; }
  static void Unmap(thandle_t, void*, toff_t) {}
};

// A one-strip bilevel G3 (one-dimensional) image of the size given.
void SetFaxTags(TIFF* tif, std::uint32_t width, std::uint32_t rows, std::uint16_t fillOrder) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
  TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_FILLORDER, fillOrder);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
}

// The rows of the code (least significant bit first, as in a fax file) as libtiff decodes them
// at the width given, up to the first row it reports a fault in.
fuzz::TLines TiffDecode(const std::vector<std::uint8_t>& code, std::uint32_t width) {
  fuzz::TLines rows;
  if (code.empty()) return rows;
  // At most one row for each EOL that fits into the code.
  const auto most = static_cast<std::uint32_t>(std::min<std::size_t>(code.size() * 8 / 12 + 1, 8192));
  TMemoryTiff mem;
  TIFF* tif = mem.Open("w");
  if (!tif) __builtin_trap();
  SetFaxTags(tif, width, most, FILLORDER_LSB2MSB);
  TIFFWriteRawStrip(tif, 0, const_cast<std::uint8_t*>(code.data()), static_cast<tmsize_t>(code.size()));
  TIFFClose(tif);
  if (!(tif = mem.Open("rm"))) __builtin_trap();
  std::vector<std::uint8_t> row(width / 8);
  for (std::uint32_t r = 0; r < most && !mem.Faulted; ++r) {
    if (TIFFReadScanline(tif, row.data(), r, 0) < 0 || mem.Faulted) break;
    rows.push_back(row);
  }
  TIFFClose(tif);
  return rows;
}

std::uint8_t Reversed(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | ((b >> i) & 1) << (7 - i));
  return r;
}

// The rows encoded by libtiff, least significant bit first, and the end of the page (six EOLs,
// which a TIFF file leaves out), each filled to end on a byte's end.
std::vector<std::uint8_t> TiffEncode(const fuzz::TLines& rows, std::uint32_t width) {
  TMemoryTiff mem;
  TIFF* tif = mem.Open("w");
  if (!tif) __builtin_trap();
  SetFaxTags(tif, width, static_cast<std::uint32_t>(rows.size()), FILLORDER_MSB2LSB);
  for (std::uint32_t r = 0; r < rows.size(); ++r)
    if (TIFFWriteScanline(tif, const_cast<std::uint8_t*>(rows[r].data()), r, 0) < 0) __builtin_trap();
  TIFFClose(tif);
  if (!(tif = mem.Open("rm"))) __builtin_trap();
  std::vector<std::uint8_t> code(static_cast<std::size_t>(TIFFRawStripSize(tif, 0)));
  if (TIFFReadRawStrip(tif, 0, code.data(), static_cast<tmsize_t>(code.size())) != static_cast<tmsize_t>(code.size()))
    __builtin_trap();
  TIFFClose(tif);
  for (std::uint8_t& b : code) b = Reversed(b);
  for (int eol = 0; eol < 6; ++eol) code.insert(code.end(), {0x00, 0x80});
  return code;
}

// ----- T.4's modified Huffman codes, first bit first

struct TCode {
  int Run;
  const char* Bits;
};

// Terminating codes (runs 0 to 63) and make-up codes (64 to 1728) of each colour, and the
// make-up codes 1792 to 2560 that both share.
// clang-format off
const TCode kWhite[] = {
    {0, "00110101"},    {1, "000111"},      {2, "0111"},        {3, "1000"},        {4, "1011"},
    {5, "1100"},        {6, "1110"},        {7, "1111"},        {8, "10011"},       {9, "10100"},
    {10, "00111"},      {11, "01000"},      {12, "001000"},     {13, "000011"},     {14, "110100"},
    {15, "110101"},     {16, "101010"},     {17, "101011"},     {18, "0100111"},    {19, "0001100"},
    {20, "0001000"},    {21, "0010111"},    {22, "0000011"},    {23, "0000100"},    {24, "0101000"},
    {25, "0101011"},    {26, "0010011"},    {27, "0100100"},    {28, "0011000"},    {29, "00000010"},
    {30, "00000011"},   {31, "00011010"},   {32, "00011011"},   {33, "00010010"},   {34, "00010011"},
    {35, "00010100"},   {36, "00010101"},   {37, "00010110"},   {38, "00010111"},   {39, "00101000"},
    {40, "00101001"},   {41, "00101010"},   {42, "00101011"},   {43, "00101100"},   {44, "00101101"},
    {45, "00000100"},   {46, "00000101"},   {47, "00001010"},   {48, "00001011"},   {49, "01010010"},
    {50, "01010011"},   {51, "01010100"},   {52, "01010101"},   {53, "00100100"},   {54, "00100101"},
    {55, "01011000"},   {56, "01011001"},   {57, "01011010"},   {58, "01011011"},   {59, "01001010"},
    {60, "01001011"},   {61, "00110010"},   {62, "00110011"},   {63, "00110100"},   {64, "11011"},
    {128, "10010"},     {192, "010111"},    {256, "0110111"},   {320, "00110110"},  {384, "00110111"},
    {448, "01100100"},  {512, "01100101"},  {576, "01101000"},  {640, "01100111"},  {704, "011001100"},
    {768, "011001101"}, {832, "011010010"}, {896, "011010011"}, {960, "011010100"}, {1024, "011010101"},
    {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"}, {1344, "011011010"},
    {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"}, {1600, "010011010"}, {1664, "011000"},
    {1728, "010011011"}};
const TCode kBlack[] = {
    {0, "0000110111"},     {1, "010"},            {2, "11"},             {3, "10"},
    {4, "011"},            {5, "0011"},           {6, "0010"},           {7, "00011"},
    {8, "000101"},         {9, "000100"},         {10, "0000100"},       {11, "0000101"},
    {12, "0000111"},       {13, "00000100"},      {14, "00000111"},      {15, "000011000"},
    {16, "0000010111"},    {17, "0000011000"},    {18, "0000001000"},    {19, "00001100111"},
    {20, "00001101000"},   {21, "00001101100"},   {22, "00000110111"},   {23, "00000101000"},
    {24, "00000010111"},   {25, "00000011000"},   {26, "000011001010"},  {27, "000011001011"},
    {28, "000011001100"},  {29, "000011001101"},  {30, "000001101000"},  {31, "000001101001"},
    {32, "000001101010"},  {33, "000001101011"},  {34, "000011010010"},  {35, "000011010011"},
    {36, "000011010100"},  {37, "000011010101"},  {38, "000011010110"},  {39, "000011010111"},
    {40, "000001101100"},  {41, "000001101101"},  {42, "000011011010"},  {43, "000011011011"},
    {44, "000001010100"},  {45, "000001010101"},  {46, "000001010110"},  {47, "000001010111"},
    {48, "000001100100"},  {49, "000001100101"},  {50, "000001010010"},  {51, "000001010011"},
    {52, "000000100100"},  {53, "000000110111"},  {54, "000000111000"},  {55, "000000100111"},
    {56, "000000101000"},  {57, "000001011000"},  {58, "000001011001"},  {59, "000000101011"},
    {60, "000000101100"},  {61, "000001011010"},  {62, "000001100110"},  {63, "000001100111"},
    {64, "0000001111"},    {128, "000011001000"}, {192, "000011001001"}, {256, "000001011011"},
    {320, "000000110011"}, {384, "000000110100"}, {448, "000000110101"}, {512, "0000001101100"},
    {576, "0000001101101"}, {640, "0000001001010"}, {704, "0000001001011"}, {768, "0000001001100"},
    {832, "0000001001101"}, {896, "0000001110010"}, {960, "0000001110011"}, {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"}, {1280, "0000001010010"},
    {1344, "0000001010011"}, {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"}};
const TCode kShared[] = {{1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},
                         {1984, "000000010010"}, {2048, "000000010011"}, {2112, "000000010100"},
                         {2176, "000000010101"}, {2240, "000000010110"}, {2304, "000000010111"},
                         {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
                         {2560, "000000011111"}};
// clang-format on
constexpr const char* kEol = "000000000001";

// The code of a run of one colour: make-up codes of 2560 while more is left, one make-up code,
// the terminating code.
std::string RunBits(bool black, int run) {
  auto find = [&](int r) -> const char* {
    for (const TCode& c : kShared)
      if (c.Run == r) return c.Bits;
    for (const TCode& c : black ? std::span<const TCode>(kBlack) : std::span<const TCode>(kWhite))
      if (c.Run == r) return c.Bits;
    __builtin_trap();
  };
  std::string bits;
  for (; run > 2560 + 63; run -= 2560) bits += find(2560);
  if (run >= 64) bits += find(run / 64 * 64);
  return bits + find(run % 64);
}

// The tables above hold what libtiff writes: a row of 2560 pixels of a white run of r and a
// black run of the rest is EOL and the two runs' codes (no black code when the row is white).
// The runs of r from 0 to 63 and one of each multiple of 64 take every code of both colours.
void CheckTablesAgainstLibtiff() {
  constexpr std::uint32_t width = 2560;
  std::vector<std::uint32_t> runs;
  for (std::uint32_t r = 0; r < 64; ++r) runs.push_back(r);
  for (std::uint32_t k = 1; k * 64 <= width; ++k) runs.push_back(std::min(width, k * 64 + k * 7 % 64));
  for (const std::uint32_t r : runs) {
    fuzz::TLines row(1, std::vector<std::uint8_t>(width / 8, 0));
    for (std::uint32_t x = r; x < width; ++x) row[0][x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    std::string expected = std::string(kEol) + RunBits(false, static_cast<int>(r));
    if (r < width) expected += RunBits(true, static_cast<int>(width - r));
    std::string got;  // least significant bit first
    for (std::uint8_t b : TiffEncode(row, width))
      for (int i = 0; i < 8; ++i) got += static_cast<char>('0' + ((b >> i) & 1));
    if (got.compare(0, expected.size(), expected) != 0) __builtin_trap();
  }
}

// ----- the unpacker's rules, on the codes above

class TReferenceDecoder {
 public:
  TReferenceDecoder() {
    for (auto& t : Leaf) t.fill(kNoCode);
    for (int colour = 0; colour < 2; ++colour) {
      Add(colour, kEol, kEolLeaf);
      for (const TCode& c : colour ? std::span<const TCode>(kBlack) : std::span<const TCode>(kWhite))
        Add(colour, c.Bits, c.Run);
      for (const TCode& c : kShared) Add(colour, c.Bits, c.Run);
    }
  }

  // The lines of a page's code; Ended when three EOLs in a row end the page before the code.
  fuzz::TLines Decode(const std::vector<std::uint8_t>& code, bool& ended) const {
    fuzz::TLines lines;
    std::vector<std::uint8_t> line(512, 0);
    int colour = 0, pos = 0, eols = 0;
    unsigned path = 1;  // the bits since the root behind a leading 1
    bool accepted = false, resync = false;
    // The line ends: kept when it has 1728 or 2048 pixels (up to 7 more).
    auto end = [&] {
      if (pos > 0 && (pos / 8 == 216 || pos / 8 == 256))
        lines.emplace_back(line.begin(), line.begin() + pos / 8);
      std::fill(line.begin(), line.end(), 0);
      colour = pos = 0;
    };
    ended = false;
    for (std::uint8_t byte : code) {
      for (int i = 0; i < 8; ++i) {
        const unsigned bit = (byte >> i) & 1;
        if (resync && bit) continue;
        resync = false;
        // Fill: any number of zeros may come before an EOL's 1.
        if (path == 1u << 11 && !bit) continue;
        path = path << 1 | bit;
        const int leaf = Leaf[colour][path];
        if (leaf == kEolLeaf) {
          end();
          accepted = true;
          // The third in a row ends the page (the rest of its byte can hold no line).
          if (++eols == 3) {
            ended = true;
            return lines;
          }
        } else if (leaf != kNoCode) {
          if (accepted) {
            if (pos / 8 + leaf / 8 < 512) {
              if (colour)
                for (int x = pos; x < std::min(pos + leaf, 4096); ++x)
                  line[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
              pos += leaf;
            }
            if (leaf < 64) colour ^= 1;
            eols = 0;
          }
        } else if (path < (1u << 13)) {
          continue;  // inside a code
        } else {
          resync = true;  // 13 bits and no code
        }
        path = 1;
      }
    }
    end();  // the last line, which no EOL follows
    return lines;
  }

 private:
  static constexpr std::int16_t kNoCode = -1, kEolLeaf = -2;
  void Add(int colour, const char* bits, int run) {
    unsigned path = 1;
    for (const char* b = bits; *b; ++b) path = path << 1 | static_cast<unsigned>(*b - '0');
    Leaf[colour][path] = static_cast<std::int16_t>(run);
  }
  std::array<std::int16_t, 1u << 14> Leaf[2];
};

// ----- the check

std::uint32_t Le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

// Page Page of the file as its bytes lie, walked here from the page headers: its flags and
// its code (line records joined), as far as the file holds it and up to the first record
// that is longer than 4096 bytes or than its page holds, or that the file holds in part.
struct TPageCode {
  std::vector<std::uint8_t> Code;
  std::uint16_t Flags = 0;
  bool Held = false;     // the file holds all of the page's data
  bool Records = false;  // the records are read to the page's end
};

TPageCode PageCode(std::span<const std::uint8_t> file, unsigned page) {
  TPageCode p;
  if (file.size() < FaxHeaderSize) return p;
  std::uint64_t at = Le(file, 34, 4);
  for (unsigned n = 1; n < page; ++n) {
    if (at + 16 > file.size()) return p;
    at += 16 + std::uint64_t(Le(file, static_cast<std::size_t>(at), 4));
  }
  if (at + 16 > file.size()) return p;
  std::uint32_t left = Le(file, static_cast<std::size_t>(at), 4);
  p.Flags = static_cast<std::uint16_t>(Le(file, static_cast<std::size_t>(at) + 4, 2));
  at += 16;
  const std::uint64_t held = std::min<std::uint64_t>(left, file.size() - at);
  p.Held = held == left;
  const auto* data = file.data() + at;
  if (!(p.Flags & pfLineLengths)) {
    p.Code.assign(data, data + held);
    return p;
  }
  for (std::uint64_t r = 0; r < held;) {
    if (left - r < 2 || held - r < 2) return p;
    const std::uint32_t n = data[r] | data[r + 1] << 8;
    if (n > 4096 || n > left - r - 2 || n > held - r - 2) return p;
    p.Code.insert(p.Code.end(), data + r + 2, data + r + 2 + n);
    r += 2 + n;
  }
  p.Records = p.Held;
  return p;
}

void CheckPage(std::span<const std::uint8_t> file, const std::string& name, unsigned page,
               const std::string& again) {
  static const TReferenceDecoder reference;
  const TPageCode p = PageCode(file, page);
  bool ended = false;
  const fuzz::TLines expected = reference.Decode(p.Code, ended);
  fuzz::TLines unpacked;
  const int rc = fuzz::DecodeLines(name, page, unpacked);
  const bool whole = p.Held && (ended || !(p.Flags & pfLineLengths) || p.Records);
  if (unpacked != expected || rc != (whole ? 0 : ecFaxBadFormat)) __builtin_trap();
  const std::uint32_t width = p.Flags & pfWideLine ? WideWidth : StandardWidth;
  const fuzz::TLines rows = TiffDecode(p.Code, width);
  if (rows.empty()) return;
  const std::vector<std::uint8_t> encoded = TiffEncode(rows, width);
  const auto flags = static_cast<std::uint16_t>(p.Flags & (pfHighResolution | pfWideLine));
  support::WriteFile(again, fuzz::OnePageFaxFile(encoded, flags));
  fuzz::TLines lines;
  if (fuzz::DecodeLines(again, 1, lines) != 0 || lines != rows) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const support::TempDir dir("korvidan-unpack-fuzz", support::TmpfsOrTemp());
  // One unpacker for the process (its decode trees cost more than a page), set up anew.
  static TUnpackFax* up = [] {
    CheckTablesAgainstLibtiff();
    TUnpackFax* u = nullptr;
    if (upInitFaxUnpacker(u, nullptr, Discard) != 0) __builtin_trap();
    return u;
  }();
  const std::string name = dir.Write("in.fxf", std::vector<std::uint8_t>(data, data + size));
  up->Flags = DefUnpackOptions;
  up->FaxHeader = TFaxHeaderRec{};
  upOptionsOff(up, ufYield);
  upSetScaling(up, 1, 1, 1, 1);
  upSetWhitespaceCompression(up, 4, 1);
  upUnpackFile(up, name);
  upOptionsOn(up, ufHalfWidth);
  TMemoryBitmapDesc desc;
  upUnpackPageToBitmap(up, name, 1, true, desc);
  upSetScaling(up, 2, 3, 3, 2);
  upUnpackPage(up, name, 2);
  for (unsigned p = 1; p <= up->FaxHeader.PageCount && p <= 4; ++p)
    CheckPage({data, size}, name, p, dir / "again.fxf");
  return 0;
}
