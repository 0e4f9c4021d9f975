// The fax viewer window.
#include "fax/ui/Swfview.h"

#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScrollBar>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <new>

#include "fax/Swfaxfmt.h"
#include "serial/Sioexcept.h"

namespace {

// The class procedure: every message sent to a viewer's window handle reaches its window.
LRESULT ViewerClassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The window user data links a handle to its window; a handle without one gets the default
  // procedure.
  auto* window = static_cast<TFaxViewerWindow*>(GetWindowUserData(hwnd));
  if (!window) return DefWindowProc(hwnd, msg, wParam, lParam);
  // Going through Perform means the subclass also sees messages sent by handle.
  return window->Perform(msg, wParam, lParam);
}

// TColor keeps red in the low byte, then green, then blue: 0x0000FF gives pure red.
QColor ToQColor(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// Pixels are packed most significant bit first: x = 10 reads byte 1, bit 5 counted from the least
// significant bit.
inline bool White(const TBitmapImage& b, int x, int y) { return (b.Row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
inline void SetBlack(TBitmapImage& b, int x, int y) {
  b.Row(y)[x >> 3] &= static_cast<std::uint8_t>(~(0x80 >> (x & 7)));
}

// An all-white monochrome bitmap (1 = white) whose rows are padded to 32 bits, as images
// on the screen want them.
TBitmapImage WhiteBitmap(int width, int height) {
  TBitmapImage b;
  b.Width = width;
  b.Height = height;
  b.BitsPerPixel = 1;
  // Width 1728 gives 54 four-byte words, 216 bytes; width 0 still gets 4 bytes, so the buffer is
  // never empty.
  b.BytesPerRow = std::max(4, (width + 31) / 32 * 4);
  // A negative height makes no rows.
  b.Bits.assign(static_cast<std::size_t>(b.BytesPerRow) * static_cast<std::size_t>(std::max(height, 0)),
                0xFF);
  return b;
}

// Turns a bitmap (1 = white) clockwise by Quarters quarter turns: one quarter turn makes
// the top row the right-hand column. Throws std::bad_alloc when memory runs out.
std::unique_ptr<TBitmapImage> Rotate(const TBitmapImage& src, int quarters) {
  // Any count works: 5 turns like 1, and -1 like 3.
  quarters &= 3;
  const int w = src.Width, h = src.Height;
  const bool across = quarters == 1 || quarters == 3;
  // A quarter or three-quarter turn swaps the sizes: 1728x2200 becomes 2200x1728.
  const int dw = across ? h : w, dh = across ? w : h;
  auto dst = std::make_unique<TBitmapImage>();
  dst->Width = dw;
  dst->Height = dh;
  dst->BitsPerPixel = 1;
  dst->BytesPerRow = TBitmapImage::RowBytes(dw, 1);
  // The target starts all white, so only black pixels need writing.
  dst->Bits.assign(static_cast<std::size_t>(dst->BytesPerRow) * static_cast<std::size_t>(dh), 0xFF);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = src.Row(y);
    for (int xb = 0; xb < (w + 7) / 8; ++xb) {
      const std::uint8_t v = row[xb];
      if (v == 0xFF) continue;  // eight white pixels
      for (int bit = 0; bit < 8; ++bit) {
        const int x = xb * 8 + bit;
        // The padding bits in the last byte, beyond the width, are not pixels.
        if (x >= w) break;
        if ((v >> (7 - bit)) & 1) continue;
        switch (quarters) {
          case 0:
            SetBlack(*dst, x, y);
            break;
          case 1:
            // Pixel (x, y) goes to column h-1-y, row x, so the top row y = 0 ends up in the
            // rightmost column.
            SetBlack(*dst, h - 1 - y, x);
            break;
          case 2:
            // A half turn mirrors both ways.
            SetBlack(*dst, w - 1 - x, h - 1 - y);
            break;
          default:
            // With three quarters, the top row becomes the leftmost column, read from bottom to
            // top.
            SetBlack(*dst, y, w - 1 - x);
            break;
        }
      }
    }
  }
  return dst;
}

// The range of source pixels [first, last) behind destination pixel D when Mult source
// pixels... are shown as Div: D * div / mult up to (D + 1) * div / mult, at least one.
inline void SourceSpan(int d, int mult, int div, int limit, int& first, int& last) {
  // 64-bit products keep large coordinates times factors from overflowing. When halving (mult 1,
  // div 2), d = 3 gives 6..8. When doubling (mult 2, div 1), d = 2 gives 1..1, widened to 1..2.
  first = static_cast<int>(static_cast<std::int64_t>(d) * div / mult);
  last = static_cast<int>((static_cast<std::int64_t>(d) + 1) * div / mult);
  if (last <= first) last = first + 1;
  // Past the page edge, first and last both become the limit, an empty span, so that pixel stays
  // white.
  first = std::min(first, limit);
  last = std::min(last, limit);
}

}  // namespace

bool RegisterFaxViewerClass(bool designTime) {
  const char* name = designTime ? DesignViewerClassName : ViewerClassName;
  // Registers at most once per class name and returns false when the class is already registered.
  if (IsClassRegistered(name)) return false;
  return RegisterClass(name, ViewerClassProc);
}

TFaxViewerWindow::TFaxViewerWindow(QWidget* parent, bool designTime, unsigned style)
    : QAbstractScrollArea(parent) {
  RegisterFaxViewerClass(designTime);
  FHandle = CreateWindow(designTime ? DesignViewerClassName : ViewerClassName, this);
  if (upInitFaxUnpacker(FUnpacker, this, nullptr) < 0) throw EOutOfMemory();
  FDesignMode = designTime;
  setFrameShape((style & vwsBorder) ? QFrame::Box : QFrame::NoFrame);
  setFrameShadow(QFrame::Plain);
  setLineWidth(1);
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setCursor(Qt::ArrowCursor);
  // Drops are taken only at run time, and only with vwsAcceptFiles in the style.
  FAcceptDrops = !designTime && (style & vwsAcceptFiles);
  setAcceptDrops(FAcceptDrops);
  viewport()->setAcceptDrops(FAcceptDrops);
  SetSteps();
  // While a drag is outside the viewport, AutoScroll runs every 50 ms.
  FAutoScroll.setInterval(50);
  connect(&FAutoScroll, &QTimer::timeout, this, [this] { AutoScroll(); });
}

TFaxViewerWindow::~TFaxViewerWindow() {
  // The timer stops first, so no tick reaches a window being destroyed.
  FAutoScroll.stop();
  if (FHandle) DestroyWindow(FHandle);
  upDoneFaxUnpacker(FUnpacker);
}

int TFaxViewerWindow::HorzPos() const { return horizontalScrollBar()->value(); }
int TFaxViewerWindow::VertPos() const { return verticalScrollBar()->value(); }

LRESULT TFaxViewerWindow::Perform(UINT msg, WPARAM wParam, LPARAM lParam) {
  // With a subclass set, every message goes to it first; the component's subclass passes on to
  // ViewerProc what it does not handle.
  if (FSubclass) return FSubclass(FHandle, msg, wParam, lParam);
  return ViewerProc(msg, wParam, lParam);
}

// Notices also go through Perform, so the subclass turns them into events; without one they reach
// ViewerProc's default branch.
void TFaxViewerWindow::Notify(UINT msg, WPARAM wParam, LPARAM lParam) { Perform(msg, wParam, lParam); }

LRESULT TFaxViewerWindow::ViewerProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case apw_ViewSetFile:
      return SetFile(reinterpret_cast<const char*>(lParam));
    case apw_ViewSetFG:
      FForeground = static_cast<TColor>(lParam);
      viewport()->update();
      return 0;
    case apw_ViewSetBG:
      FBackground = static_cast<TColor>(lParam);
      viewport()->update();
      return 0;
    case apw_ViewSetScale:
      return SetScale(reinterpret_cast<const TScaleSettings*>(lParam));
    case apw_ViewSetScroll:
      // wParam sets the horizontal step, capped at 65536; 0 keeps the present step.
      if (wParam != 0) FHorzStep = static_cast<int>(std::min<WPARAM>(wParam, 1 << 16));
      // lParam sets the vertical step in the same way; 0 or less keeps it.
      if (lParam > 0) FVertStep = static_cast<int>(std::min<LPARAM>(lParam, 1 << 16));
      SetSteps();
      return 0;
    case apw_ViewSelectAll:
      if (!HasPage()) return ecNoImageLoaded;
      // The whole page in page pixels, with right and bottom exclusive.
      return SelectRect({0, 0, FPageWidth, FPageHeight});
    case apw_ViewSelect:
      if (!HasPage()) return ecNoImageLoaded;
      if (!lParam) return ecBadArgument;
      return SelectRect(*reinterpret_cast<const TViewRect*>(lParam));
    case apw_ViewCopy:
      return CopyMark();
    case apw_ViewSetWndProc:
      // wParam 1 marks an MDI child. lParam points to a procedure that gets every message this one
      // does not handle, or is null to clear it.
      FMdiChild = wParam == 1;
      FOtherProc = lParam ? *reinterpret_cast<const WNDPROC*>(lParam) : WNDPROC{};
      return 0;
    case apw_ViewSetWhitespace:
      // Clamped so the unpacker gets ints: from is at most 2^20, and to lies between -1 and 2^20.
      return upSetWhitespaceCompression(FUnpacker, static_cast<int>(std::min<WPARAM>(wParam, 1 << 20)),
                                        static_cast<int>(std::clamp<LPARAM>(lParam, -1, 1 << 20)));
    case apw_ViewGetBitmap:
      return GetBitmap(static_cast<int>(std::min<WPARAM>(wParam, 1 << 20)),
                       reinterpret_cast<TViewSize*>(lParam));
    case apw_ViewGetNumPages:
      return FNumPages;
    case apw_ViewStartUpdate:
      FUpdating = true;
      return 0;
    case apw_ViewEndUpdate:
      FUpdating = false;
      // Scale changes made in the meantime were only stored; this applies them at once.
      if (FCurPage > 0) SetupPage();
      return 0;
    case apw_ViewGotoPage:
      return GotoPage(static_cast<int>(std::min<WPARAM>(wParam, 1 << 20)));
    case apw_ViewGetCurPage:
      return FCurPage;
    case apw_ViewSetDesignMode:
      FDesignMode = true;
      FDesignText = lParam ? reinterpret_cast<const char*>(lParam) : "";
      // The design text is cut to 255 characters.
      if (FDesignText.size() > 255) FDesignText.resize(255);
      viewport()->update();
      return 0;
    case apw_ViewSetRotation:
      // Values above 4 are capped to 4, which SetRotation refuses like any value above 3.
      return SetRotation(static_cast<int>(std::min<WPARAM>(wParam, 4)));
    case apw_ViewSetAutoScale:
      // Both flags are cleared first, so at most one is on; with both bits set, double height
      // wins.
      upOptionsOff(FUnpacker, ufDoubleHeight | ufHalfWidth);
      if (wParam & ufDoubleHeight)
        upOptionsOn(FUnpacker, ufDoubleHeight);
      else if (wParam & ufHalfWidth)
        upOptionsOn(FUnpacker, ufHalfWidth);
      return 0;
    case apw_ViewGetPageDim:
      if (lParam) *reinterpret_cast<TViewRect*>(lParam) = {0, 0, FPageWidth - 1, FPageHeight - 1};
      return 0;
    case apw_ViewSetLoadWholeFax: {
      // Refused while a page is being decoded.
      if (FBusy) return ecBadArgument;
      FLoadWholeFax = wParam != 0;
      if (FLoadWholeFax) {
        const int rc = LoadMissingPages();
        // A failure drops every page, so SetupPage then shows none.
        if (rc < 0) {
          FreePages();
          SetupPage();
        }
        return rc;
      }
      // Switching off drops every page but the current one; SetupPage decodes pages again when
      // they are needed.
      for (int p = 1; p <= FNumPages; ++p)
        if (p != FCurPage) FPages[static_cast<std::size_t>(p - 1)] = TPage{};
      return 0;
    }
    case apw_ViewSetBusyCursor:
      // Out-of-range shapes become the wait cursor.
      FBusyCursor = wParam <= Qt::LastCursor ? static_cast<Qt::CursorShape>(wParam) : Qt::WaitCursor;
      return 0;
    case apw_ViewGetPageFlags:
      return FPageFlags;
    case apw_ViewGetFileName:
      // The pointer stays valid only until the file name changes.
      return reinterpret_cast<LRESULT>(FFileName.c_str());
    case WM_DROPFILES: {
      const auto* files = reinterpret_cast<const TDroppedFiles*>(wParam);
      if (!files || files->Names.empty()) return ecBadArgument;
      // The whole name: a path cut short would name another file.
      return SetFile(files->Names.front().c_str());
    }
    default:
      if (FOtherProc) return FOtherProc(FHandle, msg, wParam, lParam);
      return DefWindowProc(FHandle, msg, wParam, lParam);
  }
}

// ---------------------------------------------------------------------------------------
// Pages

void TFaxViewerWindow::BeginBusy() {
  // The calls are counted, so nested decodes set the cursor once and restore it once.
  if (FBusy++ == 0) QGuiApplication::setOverrideCursor(QCursor(FBusyCursor));
}

void TFaxViewerWindow::EndBusy() {
  if (--FBusy == 0) QGuiApplication::restoreOverrideCursor();
}

const TBitmapImage* TFaxViewerWindow::CurrentBitmap() const {
  // Null when no page is current or the page holds no bitmap.
  if (FCurPage < 1 || FCurPage > static_cast<int>(FPages.size())) return nullptr;
  return FPages[static_cast<std::size_t>(FCurPage - 1)].Bitmap.get();
}

void TFaxViewerWindow::FreePages() {
  FPages.clear();
  FNumPages = 0;
  FCurPage = 0;
}

int TFaxViewerWindow::DecodePage(int page, std::unique_ptr<TBitmapImage>& out, int& fault) {
  out.reset();
  fault = 0;
  TMemoryBitmapDesc desc;
  BeginBusy();
  int rc = upUnpackPageToBitmap(FUnpacker, FFileName, static_cast<unsigned>(page), true, desc);
  EndBusy();
  // The page flags are taken from the unpacker's last page header even when decoding failed.
  FPageFlags = FUnpacker->PageHeader.PageFlags;
  // A format fault that still produced a bitmap means a page cut short: the decoded lines are kept
  // and the fault is passed on.
  if (rc == ecFaxBadFormat && desc.Bitmap) {
    fault = rc;
    rc = 0;
  }
  if (rc < 0) return rc;
  // Each decoded page is turned to the present rotation, so cached and newly decoded pages match.
  if (desc.Bitmap && FRotation != 0) {
    try {
      desc.Bitmap = Rotate(*desc.Bitmap, FRotation);
    } catch (const std::bad_alloc&) {
      // When memory runs out, out stays empty.
      return ecOutOfMemory;
    }
  }
  out = std::move(desc.Bitmap);
  return 0;
}

int TFaxViewerWindow::LoadMissingPages() {
  int fault = 0;
  // Only pages not yet decoded are decoded. The first hard failure stops the loop and is returned,
  // and the pages decoded so far stay loaded.
  for (int p = 1; p <= FNumPages; ++p) {
    TPage& page = FPages[static_cast<std::size_t>(p - 1)];
    if (page.Loaded) continue;
    int cut = 0;
    const int rc = DecodePage(p, page.Bitmap, cut);
    if (rc < 0) return rc;
    page.Loaded = true;
    // Only the first fault is kept, and it is reported once after the loop.
    if (fault == 0) fault = cut;
  }
  // The pages with the lines the file holds are shown; the notice says that some are missing.
  if (fault < 0) Notify(apw_ViewNotifyError, static_cast<WPARAM>(static_cast<std::intptr_t>(fault)), 0);
  return 0;
}

int TFaxViewerWindow::SetFile(const char* name) {
  if (FBusy) return ecBadArgument;  // not while a page of the present file is decoded
  // A null or empty name empties the viewer.
  if (!name || !*name) {
    FFileName.clear();
    FreePages();
    SetupPage();
    return 0;
  }
  struct stat st {};
  // A path that cannot be found gives ecFileNotFound, and one that swIsAnFXFFile rejects gives
  // ecFaxBadFormat; both return before anything changes.
  if (::stat(name, &st) != 0) return ecFileNotFound;
  if (!swIsAnFXFFile(name)) return ecFaxBadFormat;
  TFaxHeaderRec header;
  int rc = upGetFaxHeader(FUnpacker, name, header);
  if (rc < 0) return rc;

  // The new file's pages are decoded before the present ones go: a file that cannot be
  // shown leaves the page shown before.
  const std::string previous = FFileName;
  const int previousRotation = FRotation;
  FFileName = name;
  // New pages are decoded without turning, because DecodePage turns only when FRotation is not 0.
  FRotation = 0;
  std::vector<TPage> pages(header.PageCount);
  int fault = 0;
  // Only page 1 is decoded unless the whole fax is loaded; the other pages stay unloaded until
  // SetupPage needs them.
  for (int p = 1; p <= header.PageCount && (p == 1 || FLoadWholeFax); ++p) {
    TPage& page = pages[static_cast<std::size_t>(p - 1)];
    int cut = 0;
    rc = DecodePage(p, page.Bitmap, cut);
    if (rc < 0) {
      // The new pages die with the local vector; the old pages were never touched.
      FFileName = previous;
      FRotation = previousRotation;
      return rc;
    }
    page.Loaded = true;
    if (fault == 0) fault = cut;
  }
  FPages = std::move(pages);
  FNumPages = header.PageCount;
  FCurPage = FNumPages > 0 ? 1 : 0;  // a fax of no pages shows no page
  // A new file starts at 1:1 scale.
  FScale = TScaleSettings{};
  SetupPage();
  // A file cut short is shown with the lines it holds; the notice says that the rest is missing.
  if (fault < 0) Notify(apw_ViewNotifyError, static_cast<WPARAM>(static_cast<std::intptr_t>(fault)), 0);
  return 0;
}

void TFaxViewerWindow::SetupPage() {
  // Guards against nested setup: the notices below can run user handlers that move to another
  // page, and GotoPage ignores such moves.
  if (FSettingUp) return;
  FSettingUp = true;
  int fault = 0;
  // Outside whole-fax mode at most one page is kept: every cached page is dropped and only the
  // current one is decoded.
  if (FCurPage > 0 && !FLoadWholeFax && !FPages[static_cast<std::size_t>(FCurPage - 1)].Loaded) {
    for (TPage& p : FPages) p = TPage{};
    std::unique_ptr<TBitmapImage> bitmap;
    const int rc = DecodePage(FCurPage, bitmap, fault);
    if (rc < 0) {
      Notify(apw_ViewNotifyError, static_cast<WPARAM>(static_cast<std::intptr_t>(rc)), 0);
      // After a failure no page is current, so no page notice follows.
      FreePages();
    } else {
      FPages[static_cast<std::size_t>(FCurPage - 1)] = TPage{true, std::move(bitmap)};
    }
  }
  horizontalScrollBar()->setValue(0);
  verticalScrollBar()->setValue(0);
  const TBitmapImage* b = CurrentBitmap();
  // The sizes are in screen pixels after scaling: a width of 1728 at HMult 1, HDiv 2 gives 864.
  // With no bitmap, both sizes are 0.
  FPageWidth = b ? static_cast<int>(static_cast<std::int64_t>(b->Width) * FScale.HMult / FScale.HDiv) : 0;
  FPageHeight = b ? static_cast<int>(static_cast<std::int64_t>(b->Height) * FScale.VMult / FScale.VDiv) : 0;
  FMarked = false;
  FMark = QRect();
  FDragging = false;
  FAutoScroll.stop();
  RecalcRanges();
  viewport()->update();
  if (FCurPage > 0) Notify(apw_ViewNotifyPage, 0, FCurPage);
  // The page is shown with the lines that the file holds of it.
  if (fault < 0) Notify(apw_ViewNotifyError, static_cast<WPARAM>(static_cast<std::intptr_t>(fault)), 0);
  FSettingUp = false;
}

int TFaxViewerWindow::GotoPage(int page) {
  // Returns 0 rather than an error, so a handler that moves pages during setup does not fail.
  if (FSettingUp || FBusy) return 0;  // a page is being set up: ignored
  if (page < 1 || page > FNumPages) return ecBadArgument;
  FCurPage = page;
  SetupPage();
  return 0;
}

int TFaxViewerWindow::SetRotation(int rotation) {
  if (rotation < 0 || rotation > 3) return ecBadArgument;
  if (FBusy) return ecBadArgument;
  // The turn is relative to the present rotation: going from 3 to 1 gives (1 - 3 + 4) % 4 = 2.
  const int turn = (rotation - FRotation + 4) % 4;
  if (turn == 0) return 0;
  // All turned bitmaps are made before any is replaced: out of memory changes nothing.
  std::vector<std::unique_ptr<TBitmapImage>> turned(FPages.size());
  try {
    // Pages not yet decoded stay that way and are turned later by DecodePage at the new rotation.
    for (std::size_t i = 0; i < FPages.size(); ++i)
      if (FPages[i].Bitmap) turned[i] = Rotate(*FPages[i].Bitmap, turn);
  } catch (const std::bad_alloc&) {
    return ecOutOfMemory;
  }
  for (std::size_t i = 0; i < FPages.size(); ++i)
    if (FPages[i].Bitmap) FPages[i].Bitmap = std::move(turned[i]);
  FRotation = rotation;
  // SetupPage recomputes the page size for the turned bitmap.
  if (FCurPage > 0) SetupPage();
  return 0;
}

int TFaxViewerWindow::SetScale(const TScaleSettings* s) {
  if (!s || s->HMult <= 0 || s->HDiv <= 0 || s->VMult <= 0 || s->VDiv <= 0) return ecBadArgument;
  TScaleSettings n = *s;
  // Equal factors become 1:1, so 2:2 counts as unscaled and RenderRegion takes its byte-copy path.
  if (n.HMult == n.HDiv) n.HMult = n.HDiv = 1;
  if (n.VMult == n.VDiv) n.VMult = n.VDiv = 1;
  const bool changed =
      n.HMult != FScale.HMult || n.HDiv != FScale.HDiv || n.VMult != FScale.VMult || n.VDiv != FScale.VDiv;
  FScale = n;
  // While updating, the new scale is only stored; EndUpdate sets up the page.
  if (changed && FCurPage > 0 && !FUpdating) SetupPage();
  return 0;
}

LRESULT TFaxViewerWindow::GetBitmap(int page, TViewSize* size) {
  // The size is zeroed first, so it is defined on every return of 0.
  if (size) *size = {};
  if (page < 1 || page > FNumPages) return 0;
  // Always a copy of the caller's own: the window's bitmaps stay the window's.
  std::unique_ptr<TBitmapImage> copy;
  const TPage& p = FPages[static_cast<std::size_t>(page - 1)];
  try {
    if (p.Loaded) {
      if (!p.Bitmap) return 0;
      copy = std::make_unique<TBitmapImage>(*p.Bitmap);
    } else {
      // A page that is not cached is decoded for this copy alone and not kept. A fault or failure
      // is reported as a notice, and a page cut short is still returned.
      int cut = 0;
      const int rc = DecodePage(page, copy, cut);
      if (rc < 0 || cut < 0)
        Notify(apw_ViewNotifyError, static_cast<WPARAM>(static_cast<std::intptr_t>(rc < 0 ? rc : cut)), 0);
      if (!copy) return 0;
    }
  } catch (const std::bad_alloc&) {
    Notify(apw_ViewNotifyError, static_cast<WPARAM>(static_cast<std::intptr_t>(ecOutOfMemory)), 0);
    return 0;
  }
  if (size) *size = {copy->Width, copy->Height};
  // Ownership passes to the caller through the result; 0 means no bitmap.
  return reinterpret_cast<LRESULT>(copy.release());
}

// ---------------------------------------------------------------------------------------
// Marking and copying

int TFaxViewerWindow::SelectRect(const TViewRect& r) {
  // The corners may come in either order; they are sorted and clamped to the page. Right and
  // bottom are exclusive, so {0, 0, 10, 10} marks 10 by 10 pixels.
  const int left = std::clamp(std::min(r.Left, r.Right), 0, FPageWidth);
  const int right = std::clamp(std::max(r.Left, r.Right), 0, FPageWidth);
  const int top = std::clamp(std::min(r.Top, r.Bottom), 0, FPageHeight);
  const int bottom = std::clamp(std::max(r.Top, r.Bottom), 0, FPageHeight);
  FMark = QRect(left, top, right - left, bottom - top);
  // An empty rectangle leaves nothing marked.
  FMarked = !FMark.isEmpty();
  viewport()->update();
  return 0;
}

TBitmapImage TFaxViewerWindow::RenderRegion(const QRect& region) const {
  // The output starts white; region is given in scaled page pixels.
  TBitmapImage out = WhiteBitmap(std::max(region.width(), 0), std::max(region.height(), 0));
  const TBitmapImage* src = CurrentBitmap();
  if (!src || region.isEmpty()) return out;
  const int x0 = region.x(), y0 = region.y();
  if (FScale.HMult == 1 && FScale.HDiv == 1 && FScale.VMult == 1 && FScale.VDiv == 1) {
    // Whole bytes at a time; the pixels beyond the page stay white.
    const int n = std::clamp(src->Width - x0, 0, out.Width);
    // When the region does not start on a byte boundary, each output byte joins two source bytes:
    // at x0 = 3, d[i] = s[i] << 3 | s[i+1] >> 5.
    const int sh = x0 & 7;
    for (int y = 0; y < out.Height; ++y) {
      const int sy = y0 + y;
      if (sy < 0 || sy >= src->Height) continue;
      const std::uint8_t* s = src->Row(sy) + (x0 >> 3);
      std::uint8_t* d = out.Row(y);
      const int full = n / 8;
      if (sh == 0) {
        std::memcpy(d, s, static_cast<std::size_t>(full));
      } else {
        for (int i = 0; i < full; ++i)
          d[i] = static_cast<std::uint8_t>((s[i] << sh) | (s[i + 1] >> (8 - sh)));
      }
      // The remaining fewer than eight pixels are copied one by one.
      for (int x = full * 8; x < n; ++x)
        if (!White(*src, x0 + x, sy)) SetBlack(out, x, y);
    }
    return out;
  }
  // Scaled: a pixel is black when any of the source pixels it stands for is black, so
  // that thin lines survive a reduction.
  std::vector<int> sx0(static_cast<std::size_t>(out.Width)), sx1(static_cast<std::size_t>(out.Width));
  for (int x = 0; x < out.Width; ++x)
    SourceSpan(x0 + x, FScale.HMult, FScale.HDiv, src->Width, sx0[static_cast<std::size_t>(x)],
               sx1[static_cast<std::size_t>(x)]);
  for (int y = 0; y < out.Height; ++y) {
    int sy0, sy1;
    SourceSpan(y0 + y, FScale.VMult, FScale.VDiv, src->Height, sy0, sy1);
    for (int x = 0; x < out.Width; ++x) {
      bool black = false;
      for (int sy = sy0; sy < sy1 && !black; ++sy)
        for (int sx = sx0[static_cast<std::size_t>(x)]; sx < sx1[static_cast<std::size_t>(x)]; ++sx)
          if (!White(*src, sx, sy)) {
            black = true;
            break;
          }
      if (black) SetBlack(out, x, y);
    }
  }
  return out;
}

int TFaxViewerWindow::CopyMark() {
  if (!HasPage()) return ecNoImageLoaded;
  if (!FMarked || FMark.isEmpty()) return ecNoImageBlockMarked;
  TBitmapImage bits = RenderRegion(FMark);
  // In Format_Mono a 0 bit uses colour index 0 (black) and a 1 bit index 1 (white), matching the
  // bitmap's 1 = white.
  QImage image(bits.Bits.data(), bits.Width, bits.Height, bits.BytesPerRow, QImage::Format_Mono);
  image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  // The image only borrows the buffer of bits, which ends with this call, so the clipboard gets a
  // deep copy.
  QGuiApplication::clipboard()->setImage(image.copy());
  return 0;
}

void TFaxViewerWindow::UpdateMark(const QPoint& viewportPos) {
  // Turns the viewport point into page pixels by adding the scroll position, then clamps it to the
  // page.
  const QPoint p = viewportPos + QPoint(HorzPos(), VertPos());
  FPoint = QPoint(std::clamp(p.x(), 0, FPageWidth), std::clamp(p.y(), 0, FPageHeight));
  // The mark runs from the anchor set at the press to this point, in either direction.
  FMark = QRect(QPoint(std::min(FAnchor.x(), FPoint.x()), std::min(FAnchor.y(), FPoint.y())),
                QSize(std::abs(FAnchor.x() - FPoint.x()), std::abs(FAnchor.y() - FPoint.y())));
  FMarked = true;
  viewport()->update();
}

void TFaxViewerWindow::AutoScroll() {
  if (!FDragging) {
    FAutoScroll.stop();
    return;
  }
  const QSize client = viewport()->size();
  // More than 20 pixels outside scrolls two steps per tick, otherwise one. At y = height + 30 the
  // distance is 31, giving 2 * FVertStep.
  auto steps = [](int outside) { return outside > 20 ? 2 : 1; };
  int dx = 0, dy = 0;
  if (FLastMouse.x() < 0)
    dx = -steps(-FLastMouse.x()) * FHorzStep;
  else if (FLastMouse.x() >= client.width())
    dx = steps(FLastMouse.x() - client.width() + 1) * FHorzStep;
  if (FLastMouse.y() < 0)
    dy = -steps(-FLastMouse.y()) * FVertStep;
  else if (FLastMouse.y() >= client.height())
    dy = steps(FLastMouse.y() - client.height() + 1) * FVertStep;
  // Back inside on both axes, so the timer stops.
  if (dx == 0 && dy == 0) {
    FAutoScroll.stop();
    return;
  }
  ScrollBy(dx, dy);
  // The mark follows the content that scrolled under the mouse, which has not moved.
  UpdateMark(FLastMouse);
}

// ---------------------------------------------------------------------------------------
// Scrolling

void TFaxViewerWindow::SetSteps() {
  horizontalScrollBar()->setSingleStep(FHorzStep);
  // A page step is ten single steps.
  horizontalScrollBar()->setPageStep(FHorzStep * 10);
  verticalScrollBar()->setSingleStep(FVertStep);
  verticalScrollBar()->setPageStep(FVertStep * 10);
}

void TFaxViewerWindow::RecalcRanges() {
  if (FSizing) {
    FSizePending = true;  // a size change while the ranges are set: handled by the loop below
    return;
  }
  FSizing = true;
  QScrollBar* h = horizontalScrollBar();
  QScrollBar* v = verticalScrollBar();
  // Scroll bars that come or go change the client area: set the ranges again until it
  // stays as it is.
  for (int round = 0; round < 4; ++round) {
    FSizePending = false;
    const QSize client = viewport()->size();
    // A page that fits keeps the present position as the end of the range.
    h->setRange(0, FPageWidth > client.width() ? FPageWidth - client.width() : h->value());
    v->setRange(0, FPageHeight > client.height() ? FPageHeight - client.height() : v->value());
    // At most four rounds; the loop ends once no size change arrived and the viewport kept its
    // size.
    if (!FSizePending && viewport()->size() == client) break;
  }
  FSizing = false;
}

void TFaxViewerWindow::ScrollBy(int dx, int dy) {
  if (dx) horizontalScrollBar()->setValue(HorzPos() + dx);
  if (dy) verticalScrollBar()->setValue(VertPos() + dy);
}

void TFaxViewerWindow::ToTopLeft() {
  horizontalScrollBar()->setValue(0);
  verticalScrollBar()->setValue(0);
}

void TFaxViewerWindow::scrollContentsBy(int dx, int dy) {
  // Moves the pixels already drawn, so only the uncovered strip is repainted.
  viewport()->scroll(dx, dy);
  // Back at the start, a range kept only for the old position can go.
  if ((dx && HorzPos() == 0) || (dy && VertPos() == 0))
    QTimer::singleShot(0, this, [this] { RecalcRanges(); });
}

void TFaxViewerWindow::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // The viewport size changed, so the ranges are set again.
  RecalcRanges();
}

// ---------------------------------------------------------------------------------------
// Painting

void TFaxViewerWindow::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  const QColor fg = ToQColor(FForeground), bg = ToQColor(FBackground);
  const QRect update = event->rect();
  // Design mode shows only the text on the background.
  if (FDesignMode) {
    painter.fillRect(update, bg);
    painter.setPen(fg);
    painter.setFont(font());
    painter.drawText(QPoint(3, 3 + painter.fontMetrics().ascent()), QString::fromStdString(FDesignText));
    return;
  }
  // The page in viewport coordinates, shifted by the scroll position.
  const QRect page(-HorzPos(), -VertPos(), FPageWidth, FPageHeight);
  const QRect visible = HasPage() ? (update & page) : QRect();
  QRegion rest(update);
  if (!visible.isEmpty()) rest -= visible;
  // Everything outside the page gets the background colour.
  for (const QRect& r : rest) painter.fillRect(r, bg);
  if (visible.isEmpty()) return;

  // Back to page pixels for rendering.
  const QRect inPage = visible.translated(HorzPos(), VertPos());
  TBitmapImage bits = RenderRegion(inPage);
  if (FMarked) {
    // The marked part is shown inverted. QRect's right() and bottom() are inclusive, hence the <=
    // in the loops.
    const QRect m = FMark & inPage;
    for (int y = m.top(); y <= m.bottom(); ++y) {
      std::uint8_t* row = bits.Row(y - inPage.y());
      for (int x = m.left(); x <= m.right(); ++x) {
        const int bx = x - inPage.x();
        row[bx >> 3] ^= static_cast<std::uint8_t>(0x80 >> (bx & 7));
      }
    }
  }
  QImage image(bits.Bits.data(), bits.Width, bits.Height, bits.BytesPerRow, QImage::Format_Mono);
  // Index 0 (black bits) paints in the foreground colour and index 1 (white bits) in the
  // background colour.
  image.setColorTable({fg.rgb(), bg.rgb()});
  painter.drawImage(visible.topLeft(), image);
}

// ---------------------------------------------------------------------------------------
// Keys and mouse

void TFaxViewerWindow::keyPressEvent(QKeyEvent* event) {
  // Keys do nothing while a mark is being dragged.
  if (FDragging) return;
  const bool control = (event->modifiers() & Qt::ControlModifier) != 0;
  const int steps = control ? 10 : 1;
  switch (event->key()) {
    case Qt::Key_PageUp:
      // Ctrl+PageUp goes to the top of the page; PageUp alone goes to the previous page.
      if (control)
        verticalScrollBar()->setValue(0);
      else if (FCurPage > 1)
        GotoPage(FCurPage - 1);
      break;
    case Qt::Key_PageDown:
      if (control)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
      else if (FCurPage > 0 && FCurPage < FNumPages)
        GotoPage(FCurPage + 1);
      break;
    case Qt::Key_Home:
      // Home scrolls to the left edge. Ctrl+Home goes to the first page, or to the top-left corner
      // when already on it.
      if (!control)
        horizontalScrollBar()->setValue(0);
      else if (FCurPage == 1)
        ToTopLeft();
      else if (FNumPages > 0)
        GotoPage(1);
      break;
    case Qt::Key_End:
      // End mirrors Home: the right edge, the last page, or the top-left corner when already on
      // the last page.
      if (!control)
        horizontalScrollBar()->setValue(horizontalScrollBar()->maximum());
      else if (FCurPage == FNumPages)
        ToTopLeft();
      else if (FNumPages > 0)
        GotoPage(FNumPages);
      break;
    case Qt::Key_Up:
      // Ctrl multiplies arrow steps by ten.
      ScrollBy(0, -steps * FVertStep);
      break;
    case Qt::Key_Down:
      ScrollBy(0, steps * FVertStep);
      break;
    case Qt::Key_Left:
      ScrollBy(-steps * FHorzStep, 0);
      break;
    case Qt::Key_Right:
      ScrollBy(steps * FHorzStep, 0);
      break;
    default:
      event->ignore();  // the owner's
      return;
  }
  event->accept();
}

void TFaxViewerWindow::mousePressEvent(QMouseEvent* event) {
  // Only the left button marks, and never in design mode.
  if (event->button() != Qt::LeftButton || FDesignMode) {
    QAbstractScrollArea::mousePressEvent(event);
    return;
  }
  setFocus(Qt::MouseFocusReason);
  // A press clears any old mark and anchors a new one at the clamped page point.
  FMarked = false;
  FMark = QRect();
  const QPoint p = event->position().toPoint() + QPoint(HorzPos(), VertPos());
  FAnchor = QPoint(std::clamp(p.x(), 0, FPageWidth), std::clamp(p.y(), 0, FPageHeight));
  FPoint = FAnchor;
  FLastMouse = event->position().toPoint();
  // Without a page, no drag starts.
  FDragging = HasPage();
  viewport()->update();
}

void TFaxViewerWindow::mouseMoveEvent(QMouseEvent* event) {
  if (!FDragging) return;
  FLastMouse = event->position().toPoint();
  UpdateMark(FLastMouse);
  // Outside the viewport the timer keeps scrolling; inside it stops.
  if (viewport()->rect().contains(FLastMouse))
    FAutoScroll.stop();
  else if (!FAutoScroll.isActive())
    FAutoScroll.start();
}

void TFaxViewerWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !FDragging) return;
  FDragging = false;
  FAutoScroll.stop();
  // A click without movement leaves an empty mark, which is cleared.
  if (FMark.isEmpty()) {
    FMarked = false;
    FMark = QRect();
  }
  viewport()->update();
}

// ---------------------------------------------------------------------------------------
// Dropped files

void TFaxViewerWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Only URL drops are accepted, and only when the window takes files.
  if (FAcceptDrops && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TFaxViewerWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (FAcceptDrops && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TFaxViewerWindow::dropEvent(QDropEvent* event) {
  if (!FAcceptDrops) return;
  TDroppedFiles files;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) files.Names.push_back(url.toLocalFile().toStdString());
  if (files.Names.empty()) return;
  event->acceptProposedAction();
  // Sent through Perform, so the component's subclass turns the result into events.
  const LRESULT rc = Perform(WM_DROPFILES, reinterpret_cast<WPARAM>(&files), 0);
  // Without a subclass, the failure is reported here as an error notice.
  if (rc < 0 && !FSubclass) Notify(apw_ViewNotifyError, static_cast<WPARAM>(rc), 0);
}
