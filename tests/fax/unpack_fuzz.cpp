// Fuzz target: the unpacker decodes every page of arbitrary bytes, line by line, into a
// bitmap and scaled. Its decoding is held against libtiff's: the code of each page, as libtiff
// decodes it up to the first line it finds fault with, encoded again by libtiff as the one
// page of a fax file of its own, decodes to the same lines.
#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fax/Swfaxfmt.h"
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

// ----- the check

// The code of the page as the file holds it (line records joined), as far as it can be read,
// and the page's flags.
std::vector<std::uint8_t> PageCode(std::span<const std::uint8_t> file, unsigned page, std::uint16_t& flags) {
  std::vector<std::uint8_t> code;
  TFaxFileReader reader;
  if (reader.OpenMemory(file) != 0 || reader.SeekPage(page) != 0) return code;
  flags = reader.PageHeader().PageFlags;
  static std::uint8_t buffer[4096];
  int len = 0;
  if (flags & pfLineLengths) {
    while (reader.ReadLineRecord(buffer, len) == 0) code.insert(code.end(), buffer, buffer + len);
  } else {
    while (reader.ReadPageData(buffer, sizeof buffer, len) == 0 && len > 0)
      code.insert(code.end(), buffer, buffer + len);
  }
  return code;
}

void CheckAgainstLibtiff(std::span<const std::uint8_t> file, unsigned page, const std::string& again) {
  std::uint16_t flags = 0;
  const std::vector<std::uint8_t> code = PageCode(file, page, flags);
  const std::uint32_t width = flags & pfWideLine ? WideWidth : StandardWidth;
  const fuzz::TLines rows = TiffDecode(code, width);
  if (rows.empty()) return;
  const std::vector<std::uint8_t> encoded = TiffEncode(rows, width);
  support::WriteFile(again,
                     fuzz::OnePageFaxFile(encoded, static_cast<std::uint16_t>(flags & (pfHighResolution | pfWideLine))));
  fuzz::TLines lines;
  if (fuzz::DecodeLines(again, 1, lines) != 0 || lines != rows) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const support::TempDir dir("korvidan-unpack-fuzz", support::TmpfsOrTemp());
  // One unpacker for the process (its decode trees cost more than a page), set up anew.
  static TUnpackFax* up = [] {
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
    CheckAgainstLibtiff({data, size}, p, dir / "again.fxf");
  return 0;
}
