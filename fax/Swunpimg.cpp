// Picture file writers of the unpacker: PCX, DCX, TIFF and BMP from decoded pages.
#include "fax/Swunpimg.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "serial/SioMisc.h"
#include "serial/Sioexcept.h"

namespace {

// Buffered output file (4096-byte buffer), put in place whole when it is closed; any
// failure leaves no file and an existing file of the name as it was.
class TPictureFile {
 public:
  int Create(const std::string& name) { return file_.Create(name); }
  // The logical offset of the next byte written: bytes already flushed (pos_) plus bytes still
  // buffered. WriteDcx records it as each page's start, so it counts from the last Seek.
  std::uint64_t Position() const { return pos_ + fill_; }
  // Copies into the 4096-byte buffer and flushes only when the buffer is full and more bytes
  // remain. A 5000-byte write into an empty buffer flushes 4096 and leaves 904 buffered; a flush
  // error returns at once.
  int Write(const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (len) {
      if (fill_ == sizeof buf_) {
        const int rc = Flush();
        if (rc < 0) return rc;
      }
      const std::size_t n = std::min(len, sizeof buf_ - fill_);
      std::memcpy(buf_ + fill_, p, n);
      fill_ += n;
      p += n;
      len -= n;
    }
    return 0;
  }
  // Buffered bytes are flushed first so they land at the old position. Afterwards pos_ is the
  // target, so later writes overwrite from there and Position stays correct.
  int Seek(std::uint64_t at) {
    int rc = Flush();
    if (rc < 0) return rc;
    if (::lseek(file_.Fd(), static_cast<off_t>(at), SEEK_SET) < 0) return fxfFileError(errno);
    pos_ = at;
    return 0;
  }
  // The last buffered bytes must reach the file before Commit; if that flush fails, the file is
  // discarded rather than committed short.
  int Close() {
    const int rc = Flush();
    if (rc < 0) {
      file_.Discard();
      return rc;
    }
    return file_.Commit();
  }
  void Discard() { file_.Discard(); }

 private:
  // pos_ advances only after a successful write, so on failure the buffer keeps its bytes and
  // Position does not move.
  int Flush() {
    const int rc = file_.Write(buf_, fill_);
    if (rc < 0) return rc;
    pos_ += fill_;
    fill_ = 0;
    return 0;
  }
  TReplaceFile file_;
  // pos_ is the file offset of buf_[0]; fill_ counts the valid bytes in buf_.
  std::uint64_t pos_ = 0;
  std::size_t fill_ = 0;
  std::uint8_t buf_[4096];
};

// Little-endian 16-bit store, as PCX, BMP and the "II" TIFF header want: Put16(p, 0x1234) gives 34
// 12.
void Put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Little-endian 32-bit store, lowest byte first.
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Decodes one page (Page > 0) or the whole file (Page 0) into Image. A file that ends early
// (or malformed page data) leaves the lines before the fault in Image, and Fault -8001.
int Decode(TUnpackFax* up, const std::string& faxFile, unsigned page, TBitmapImage& image, int& fault) {
  const int rc =
      page > 0 ? upUnpackPageToBuffer(up, faxFile, page, image) : upUnpackFileToBuffer(up, faxFile, image);
  // A format fault counts as a partial picture only when at least one row was decoded. With
  // ecFaxBadFormat and Height 0, fault is 0 and the call returns ecFaxBadFormat.
  fault = rc == ecFaxBadFormat && image.Height > 0 ? rc : 0;
  // With a partial picture the call reports success, so the caller still writes the file and
  // passes fault on afterwards.
  return fault < 0 ? 0 : rc;
}

// ---------------------------------------------------------------------------------------
// PCX

// Xmax and Ymax are 16 bits: at most 65536 pixels either way. A picture without rows or
// columns is no PCX picture at all.
bool FitsPcx(const TBitmapImage& image) {
  return image.Width > 0 && image.Height > 0 && image.Width <= 65536 && image.Height <= 65536;
}

int WritePcxPicture(TPictureFile& f, const TBitmapImage& image) {
  // The 128-byte PCX header: byte 0 is the PCX marker 10, byte 2 selects run-length encoding, byte
  // 3 gives one bit per pixel and byte 65 one colour plane. Xmin and Ymin stay 0.
  std::uint8_t h[128] = {};
  h[0] = 10;
  h[1] = 2;
  h[2] = 1;
  h[3] = 1;
  // Xmax and Ymax are inclusive, so a 1728-pixel-wide picture stores 1727; FitsPcx has already
  // made both sizes positive.
  Put16(h + 8, static_cast<unsigned>(std::max(image.Width - 1, 0)));
  Put16(h + 10, static_cast<unsigned>(std::max(image.Height - 1, 0)));
  h[65] = 1;
  Put16(h + 66, static_cast<unsigned>(image.BytesPerRow));
  int rc = f.Write(h, sizeof h);
  std::vector<std::uint8_t> out;
  // In the worst case each byte needs an escape byte, which doubles the row.
  out.reserve(static_cast<std::size_t>(image.BytesPerRow) * 2);
  for (int y = 0; y < image.Height && rc == 0; ++y) {
    const std::uint8_t* row = image.Row(y);
    out.clear();
    for (int x = 0; x < image.BytesPerRow;) {
      const std::uint8_t v = static_cast<std::uint8_t>(~row[x]);  // PCX stores white as 1
      int n = 1;
      while (x + n < image.BytesPerRow && n < 63 && static_cast<std::uint8_t>(~row[x + n]) == v) ++n;
      // For example, three bytes that invert to FF become C3 FF.
      if (n >= 2) {
        out.push_back(static_cast<std::uint8_t>(0xC0 + n));
        out.push_back(v);
      } else {
        // A lone value of C0 or more would be read as a count byte, so it goes out as a run of
        // one: C1 followed by the value.
        if (v >= 0xC0) out.push_back(0xC1);
        out.push_back(v);
      }
      x += n;
    }
    rc = f.Write(out.data(), out.size());
  }
  return rc;
}

// ---------------------------------------------------------------------------------------
// TIFF

void PackBitsRow(const std::uint8_t* row, int len, std::vector<std::uint8_t>& out) {
  // PackBits per row. A run of 2 to 128 equal bytes becomes a count byte of 257 - run (a run of 3
  // gives 254, read as -2 signed) followed by the byte. Other bytes go out in literal groups of up
  // to 128, each led by its length - 1.
  int x = 0;
  while (x < len) {
    int run = 1;
    while (x + run < len && run < 128 && row[x + run] == row[x]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<std::uint8_t>(257 - run));
      out.push_back(row[x]);
      x += run;
      continue;
    }
    // Literal bytes up to the next pair of equal bytes.
    int n = 1;
    while (x + n < len && n < 128 && !(x + n + 1 < len && row[x + n] == row[x + n + 1])) ++n;
    out.push_back(static_cast<std::uint8_t>(n - 1));
    out.insert(out.end(), row + x, row + x + n);
    x += n;
  }
}

// The 8-byte TIFF header, the 2-byte entry count, nine 12-byte entries and the 4-byte next-IFD
// offset: 8 + 2 + 108 + 4 = 122, where the strip data starts.
constexpr int TiffDataOffset = 122;

void TiffHeader(std::uint8_t* h, const TBitmapImage& image, std::uint32_t byteCount) {
  std::memset(h, 0, TiffDataOffset);
  // "II" with 42 marks a little-endian TIFF; the single IFD starts at offset 8, right after these
  // bytes, and has 9 entries.
  h[0] = 'I';
  h[1] = 'I';
  Put16(h + 2, 42);
  Put32(h + 4, 8);
  Put16(h + 8, 9);
  std::uint8_t* e = h + 10;
  // Sizes beyond 16 bits are written as LONG.
  auto entry = [&](unsigned tag, std::uint32_t value, bool isLong) {
    Put16(e, tag);
    // Field type 3 is SHORT and 4 is LONG. The count is 1, so the value fits left-justified in the
    // entry's 4-byte value field.
    Put16(e + 2, isLong ? 4 : 3);
    Put32(e + 4, 1);
    if (isLong)
      Put32(e + 8, value);
    else
      Put16(e + 8, value);
    e += 12;
  };
  const auto w = static_cast<std::uint32_t>(image.Width), rows = static_cast<std::uint32_t>(image.Height);
  // The entries are in ascending tag order, as TIFF requires: subfile type, width, length, bits
  // per sample, compression 32773 (PackBits), photometric 0 (WhiteIsZero), strip offset, rows per
  // strip and strip byte count. One strip holds every row.
  entry(255, 1, false);
  entry(256, w, w > 0xFFFF);
  entry(257, rows, rows > 0xFFFF);
  entry(258, 1, false);
  entry(259, 32773, false);
  entry(262, 0, false);
  entry(273, TiffDataOffset, true);
  entry(278, rows, true);
  entry(279, byteCount, true);
  // A next-IFD offset of 0 ends the IFD chain.
  Put32(e, 0);
}

int WriteTiff(TPictureFile& f, const TBitmapImage& image) {
  std::uint8_t h[TiffDataOffset];
  // The header goes out first with a strip byte count of 0, because the count is known only after
  // every row is packed; the header is rewritten at the end.
  TiffHeader(h, image, 0);
  int rc = f.Write(h, sizeof h);
  std::uint64_t total = 0;
  std::vector<std::uint8_t> out;
  for (int y = 0; y < image.Height && rc == 0; ++y) {
    out.clear();
    PackBitsRow(image.Row(y), image.BytesPerRow, out);
    total += out.size();
    rc = f.Write(out.data(), out.size());
  }
  if (rc < 0) return rc;
  if (total > 0xFFFFFFFFu) return ecBadGraphicsFormat;  // StripByteCounts is 32 bits
  TiffHeader(h, image, static_cast<std::uint32_t>(total));
  // Seek flushes the buffered strip data before moving back, and the 122-byte rewrite leaves the
  // data after it untouched.
  if ((rc = f.Seek(0)) < 0) return rc;
  return f.Write(h, sizeof h);
}

// ---------------------------------------------------------------------------------------
// BMP

int WriteBmp(TPictureFile& f, const TBitmapImage& image) {
  // BMP rows are padded to a multiple of 4 bytes: 217 bytes per row become 220.
  const std::uint32_t rowLen = static_cast<std::uint32_t>((image.BytesPerRow + 3) / 4 * 4);
  std::uint8_t h[62] = {};
  h[0] = 'B';
  h[1] = 'M';
  // The file size is the padded rows plus 62 header bytes: a 14-byte file header, a 40-byte info
  // header and two 4-byte palette entries. Offset 10 points the pixel data right after the
  // palette.
  Put32(h + 2, rowLen * static_cast<std::uint32_t>(image.Height) + 62);
  Put32(h + 10, 62);
  Put32(h + 14, 40);
  Put32(h + 18, static_cast<std::uint32_t>(image.Width));
  // A positive height means the rows are stored bottom-up, which the loop below follows.
  Put32(h + 22, static_cast<std::uint32_t>(image.Height));
  // One plane and one bit per pixel; compression and the remaining info fields stay 0.
  Put16(h + 26, 1);
  Put16(h + 28, 1);
  // Palette: index 0 black, index 1 white.
  h[58] = h[59] = h[60] = 0xFF;
  int rc = f.Write(h, sizeof h);
  // Filled with FF once. Each row overwrites only its first BytesPerRow bytes, so the padding
  // bytes stay FF.
  std::vector<std::uint8_t> out(rowLen, 0xFF);
  for (int y = image.Height - 1; y >= 0 && rc == 0; --y) {
    const std::uint8_t* row = image.Row(y);
    for (int i = 0; i < image.BytesPerRow; ++i)
      out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(~row[i]);
    rc = f.Write(out.data(), out.size());
  }
  return rc;
}

enum class TKind { Pcx, Tiff, Bmp };

int WritePicture(TUnpackFax* up, const std::string& faxFile, const std::string& outFile, unsigned page,
                 TKind kind) {
  // The default extension, used by upOutputFileName when the output name is empty or lacks one.
  const char* ext = kind == TKind::Pcx ? "PCX" : kind == TKind::Tiff ? "TIF" : "BMP";
  TBitmapImage image;
  int fault = 0;
  int rc = Decode(up, faxFile, page, image, fault);
  if (rc < 0) return rc;
  // These checks run for every format before any file is created, so a refused picture leaves no
  // file.
  if (image.Width <= 0 || image.Height <= 0) return ecBadGraphicsFormat;
  if (kind == TKind::Pcx && !FitsPcx(image)) return ecBadGraphicsFormat;
  if (kind == TKind::Bmp && image.Height >= 32768) return ecBmpTooBig;
  TPictureFile f;
  if ((rc = f.Create(upOutputFileName(faxFile, outFile, ext))) < 0) return rc;
  switch (kind) {
    case TKind::Pcx:
      rc = WritePcxPicture(f, image);
      break;
    case TKind::Tiff:
      rc = WriteTiff(f, image);
      break;
    case TKind::Bmp:
      rc = WriteBmp(f, image);
      break;
  }
  // A write failure discards the unfinished file, so an existing file of that name stays as it
  // was.
  if (rc < 0) {
    f.Discard();
    return rc;
  }
  rc = f.Close();
  // After a successful close, the result is the decode fault: 0, or ecFaxBadFormat for a picture
  // cut short.
  return rc < 0 ? rc : fault;
}

constexpr int DcxMaxPages = 1024;
constexpr std::uint32_t DcxSig = 0x3ADE68B1;

// Pages First .. Last, one PCX picture each, behind the page table.
int WriteDcx(TUnpackFax* up, const std::string& faxFile, const std::string& outFile, unsigned first,
             unsigned last) {
  TFaxHeaderRec header;
  int rc = upGetFaxHeader(up, faxFile, header);
  if (rc < 0) return rc;
  // Only upUnpackFileToDcx on a fax of no pages passes 1..0. That case is treated as a picture the
  // format cannot hold, not as a bad page number.
  if (header.PageCount == 0 && first == 1 && last == 0) return ecBadGraphicsFormat;  // a DCX of no pages
  // A page outside 1..PageCount, including page 0 from upUnpackPageToDcx, gives ecFaxBadFormat.
  if (first == 0 || last > header.PageCount || first > last) return ecFaxBadFormat;
  if (last - first + 1 > DcxMaxPages) return ecBadGraphicsFormat;  // the page table holds 1024 pages
  TPictureFile f;
  if ((rc = f.Create(upOutputFileName(faxFile, outFile, "DCX"))) < 0) return rc;
  // A signature word plus 1024 offsets, 4100 bytes in all. It is written first with zero offsets
  // and rewritten once the pages' positions are known; entries after the last page stay 0.
  std::vector<std::uint8_t> table(4 + 4 * DcxMaxPages, 0);
  Put32(table.data(), DcxSig);
  rc = f.Write(table.data(), table.size());
  int fault = 0;  // the file ends early: the pages before that, the last with the lines it holds
  for (unsigned p = first; p <= last && rc == 0 && fault == 0; ++p) {
    TBitmapImage image;
    rc = Decode(up, faxFile, p, image, fault);
    // A page after the first that holds no line ends the DCX at the pages before it. On the first
    // page the error stays, and the file is discarded below.
    if (rc == ecFaxBadFormat && p > first) {  // a page of which the file holds no line
      fault = rc;
      rc = 0;
      break;
    }
    if (rc == 0 && !FitsPcx(image)) rc = ecBadGraphicsFormat;
    if (rc == 0) {
      // The offset is taken before the picture is written, so the first page always starts at
      // 4100.
      Put32(table.data() + 4 + 4 * (p - first), static_cast<std::uint32_t>(f.Position()));
      rc = WritePcxPicture(f, image);
    }
  }
  // Runs only after every page succeeded; Seek flushes the last picture before the table is
  // rewritten at offset 0.
  if (rc == 0) rc = f.Seek(0);
  if (rc == 0) rc = f.Write(table.data(), table.size());
  if (rc < 0) {
    f.Discard();
    return rc;
  }
  rc = f.Close();
  return rc < 0 ? rc : fault;
}

}  // namespace

std::string upOutputFileName(const std::string& faxFile, const std::string& outFile,
                             const std::string& defExt) {
  if (outFile.empty()) return ForceExtension(faxFile, defExt);
  return DefaultExtension(outFile, defExt);
}

int upUnpackPageToPcx(TUnpackFax* up, const std::string& faxFile, const std::string& outFile, unsigned page) {
  // Page 0 is turned into ~0u so that it still reaches Decode's single-page branch; a page of 0
  // there would mean the whole file.
  return WritePicture(up, faxFile, outFile, page == 0 ? ~0u : page, TKind::Pcx);
}
int upUnpackFileToPcx(TUnpackFax* up, const std::string& faxFile, const std::string& outFile) {
  return WritePicture(up, faxFile, outFile, 0, TKind::Pcx);
}
int upUnpackPageToDcx(TUnpackFax* up, const std::string& faxFile, const std::string& outFile, unsigned page) {
  return WriteDcx(up, faxFile, outFile, page, page);
}
int upUnpackFileToDcx(TUnpackFax* up, const std::string& faxFile, const std::string& outFile) {
  TFaxHeaderRec header;
  const int rc = upGetFaxHeader(up, faxFile, header);
  if (rc < 0) return rc;
  // The header is read here only for its page count; WriteDcx reads it again for its own checks.
  return WriteDcx(up, faxFile, outFile, 1, header.PageCount);
}
int upUnpackPageToTiff(TUnpackFax* up, const std::string& faxFile, const std::string& outFile,
                       unsigned page) {
  return WritePicture(up, faxFile, outFile, page == 0 ? ~0u : page, TKind::Tiff);
}
int upUnpackFileToTiff(TUnpackFax* up, const std::string& faxFile, const std::string& outFile) {
  return WritePicture(up, faxFile, outFile, 0, TKind::Tiff);
}
int upUnpackPageToBmp(TUnpackFax* up, const std::string& faxFile, const std::string& outFile, unsigned page) {
  return WritePicture(up, faxFile, outFile, page == 0 ? ~0u : page, TKind::Bmp);
}
int upUnpackFileToBmp(TUnpackFax* up, const std::string& faxFile, const std::string& outFile) {
  return WritePicture(up, faxFile, outFile, 0, TKind::Bmp);
}
