// The fax viewer component.
#include "fax/ui/SioFview.h"

#include <QResizeEvent>
#include <QShowEvent>
#include <exception>

#include "serial/SioPort.h"
#include "serial/Sioexcept.h"

// Maps the stored cursor setting to a Qt shape for the window's busy cursor; any value not listed
// gives the arrow.
Qt::CursorShape CursorShapeFor(TCursor cursor) {
  switch (cursor) {
    case crCross:
      return Qt::CrossCursor;
    case crIBeam:
      return Qt::IBeamCursor;
    case crHourGlass:
      return Qt::WaitCursor;
    case crAppStart:
      return Qt::BusyCursor;
    case crHandPoint:
      return Qt::PointingHandCursor;
    default:
      return Qt::ArrowCursor;
  }
}

namespace {

// Runs a user's event handler; what it throws goes to the application's exception handler.
template <class F>
void Fire(F&& fn) {
  SioGuarded(std::forward<F>(fn));
}

}  // namespace

// The viewer window is not made here. HandleNeeded makes it on first use: when the component is
// shown or when a page query needs it.
TSioCustomFaxViewer::TSioCustomFaxViewer(QWidget* parent) : QWidget(parent) {
  resize(100, 50);
  setFocusPolicy(Qt::StrongFocus);
}

TSioCustomFaxViewer::~TSioCustomFaxViewer() {
  // The subclass is cleared before the window goes, so a message reaching the window while it is
  // destroyed goes to ViewerProc and not back into this object.
  if (FWindow) FWindow->SetSubclass({});
  FWindow.reset();
}

int TSioCustomFaxViewer::Check(int code) {
  return CheckException(static_cast<TSioBaseWinControl*>(this), code);
}

// Makes the window first if it is missing, so queries work before the component is shown; the
// message still passes through SubclassProc via Perform.
LRESULT TSioCustomFaxViewer::Send(UINT msg, WPARAM wParam, LPARAM lParam) {
  HandleNeeded();
  return FWindow->Perform(msg, wParam, lParam);
}

TFaxViewerWindow* TSioCustomFaxViewer::Window() {
  HandleNeeded();
  return FWindow.get();
}

void TSioCustomFaxViewer::CreateParams(TCreateParams& params) {
  params.DesignTime = Designing();
  params.Style = params.DesignTime ? 0 : vwsAcceptFiles;  // at run time dropped files are always taken
  // The window reads the border flag only in its constructor, which is why SetBorderStyle remakes
  // the window.
  if (FBorderStyle == bsSingle) params.Style |= vwsBorder;
}

void TSioCustomFaxViewer::HandleNeeded() {
  // There is at most one window; RecreateWnd clears FWindow to get a new one.
  if (FWindow) return;
  TCreateParams params;
  CreateParams(params);
  FWindow = std::make_unique<TFaxViewerWindow>(this, params.DesignTime, params.Style);
  // Set before CreateWnd, so that notices raised while the stored file loads already reach the
  // events.
  FWindow->SetSubclass([this](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return SubclassProc(hwnd, msg, wParam, lParam);
  });
  FWindow->setGeometry(rect());
  FWindow->setFont(font());
  // Keyboard focus given to the component passes to the window, which handles the keys.
  setFocusProxy(FWindow.get());
  FWindow->show();
  // CreateWnd comes last because it sends the stored properties, which needs the window in place.
  CreateWnd();
}

void TSioCustomFaxViewer::CreateWnd() {
  const bool design = Designing();
  const std::string name = GetName();
  // At design time the window shows only the name on the background, so only the colours are sent
  // and the rest stays stored.
  if (design) FWindow->Perform(apw_ViewSetDesignMode, 0, reinterpret_cast<LPARAM>(name.c_str()));
  FWindow->Perform(apw_ViewSetFG, 0, static_cast<LPARAM>(FFGColor));
  FWindow->Perform(apw_ViewSetBG, 0, static_cast<LPARAM>(FBGColor));
  if (design) return;
  int failed = 0;
  // Keeps only the first negative result, so the later sends still go out after one has failed.
  auto keep = [&failed](LRESULT rc) {
    if (rc < 0 && failed == 0) failed = static_cast<int>(rc);
  };
  if (FScaling) keep(FWindow->Perform(apw_ViewSetScale, 0, reinterpret_cast<LPARAM>(&FScale)));
  // The unpacker options (whitespace compression here, auto-scale below) are sent before the file,
  // so its first page is decoded with them.
  if (FWhitespaceCompression)
    keep(FWindow->Perform(apw_ViewSetWhitespace, FWhitespaceFrom, static_cast<LPARAM>(FWhitespaceTo)));
  SendScroll();
  SendScroll();
  SendAutoScale();
  keep(FWindow->Perform(apw_ViewSetFile, 0, reinterpret_cast<LPARAM>(FFileName.c_str())));
  // The load-whole-fax result is not collected; it goes to OnViewerError below instead of raising.
  const LRESULT whole = FWindow->Perform(apw_ViewSetLoadWholeFax, FLoadWholeFax ? 1 : 0, 0);
  FWindow->Perform(apw_ViewSetBusyCursor, static_cast<WPARAM>(CursorShapeFor(FBusyCursor)), 0);
  // The rotation is not sent to a new window; the stored value is reset to vr0 instead.
  FRotation = vr0;
  // Everything is sent first; then the first failure is raised.
  Check(failed);
  // Reached only when Check did not raise.
  if (whole < 0 && FOnViewerError) Fire([&] { FOnViewerError(this, static_cast<int>(whole)); });
}

void TSioCustomFaxViewer::RecreateWnd() {
  // Without a window nothing is remade; the next HandleNeeded uses the new settings anyway.
  if (!FWindow) return;
  FWindow->SetSubclass({});
  FWindow.reset();
  // CreateWnd sends all stored properties to the new window again, which reloads the file.
  HandleNeeded();
}

void TSioCustomFaxViewer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Exceptions must not leave a Qt event handler, so they go to the application's handler.
  try {
    HandleNeeded();
  } catch (const std::exception& e) {
    SioHandleException(e);
  }
}

void TSioCustomFaxViewer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (FWindow) FWindow->setGeometry(rect());
}

LRESULT TSioCustomFaxViewer::SubclassProc(HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Every message the window Performs passes through here first. The two notices become events,
  // drops are watched, and everything else goes to the window's own ViewerProc.
  switch (msg) {
    case apw_ViewNotifyPage:
      if (FOnPageChange) Fire([&] { FOnPageChange(this); });
      return 0;
    case apw_ViewNotifyError:
      if (FOnViewerError)
        Fire([&] { FOnViewerError(this, static_cast<int>(static_cast<std::intptr_t>(wParam))); });
      return 0;
    case WM_DROPFILES: {
      // The window loads the dropped file first; only a result of 0 means its name is now the
      // window's file.
      const LRESULT rc = FWindow->ViewerProc(msg, wParam, lParam);
      if (rc == 0)
        FileDropped();
      else if (FOnViewerError)
        Fire([&] { FOnViewerError(this, static_cast<int>(rc)); });
      return rc;
    }
    default:
      return FWindow->ViewerProc(msg, wParam, lParam);
  }
}

void TSioCustomFaxViewer::FileDropped() {
  const auto* name = reinterpret_cast<const char*>(FWindow->Perform(apw_ViewGetFileName));
  // The window's name pointer may be null, which becomes an empty name.
  FFileName = name ? name : "";
  // The window reset its rotation and scale when it set the file, so the stored ones follow.
  FRotation = vr0;
  FScale = TScaleSettings{};
  if (FOnDropFile) Fire([&] { FOnDropFile(this, FFileName); });
}

// ---------------------------------------------------------------------------------------
// Properties

void TSioCustomFaxViewer::SetBorderStyle(TBorderStyle style) {
  if (style == FBorderStyle) return;
  FBorderStyle = style;
  // The border is fixed when the window is made, so a change needs a new window.
  RecreateWnd();
}

void TSioCustomFaxViewer::SetFGColor(TColor c) {
  FFGColor = c;
  // The colour is stored in any case, so CreateWnd can send it to a later window.
  if (FWindow) FWindow->Perform(apw_ViewSetFG, 0, static_cast<LPARAM>(c));
  update();
}

void TSioCustomFaxViewer::SetBGColor(TColor c) {
  FBGColor = c;
  if (FWindow) FWindow->Perform(apw_ViewSetBG, 0, static_cast<LPARAM>(c));
  update();
}

void TSioCustomFaxViewer::SendScale() {
  if (!FWindow || Designing()) return;
  // With scaling off the window gets default settings, while FScale keeps the user's factors for
  // when scaling is turned on again.
  static const TScaleSettings one;
  Check(static_cast<int>(
      FWindow->Perform(apw_ViewSetScale, 0, reinterpret_cast<LPARAM>(FScaling ? &FScale : &one))));
}

void TSioCustomFaxViewer::SetScaling(bool on) {
  if (on == FScaling) return;
  FScaling = on;
  SendScale();
}

void TSioCustomFaxViewer::SetFactor(int& factor, unsigned v) {
  // Ignores 0, anything above 65536 and the present value; for example, 70000 leaves the factor as
  // it was.
  if (v == 0 || v > (1u << 16) || static_cast<int>(v) == factor) return;
  factor = static_cast<int>(v);
  if (FScaling) SendScale();
}

void TSioCustomFaxViewer::SendAutoScale() {
  if (!FWindow || Designing()) return;
  // Only one of the two unpacker flags is set. Any other mode sends 0, and the window clears both
  // flags before setting one.
  const WPARAM bits = FAutoScaleMode == asDoubleHeight ? ufDoubleHeight
                      : FAutoScaleMode == asHalfWidth  ? ufHalfWidth
                                                       : 0;
  FWindow->Perform(apw_ViewSetAutoScale, bits, 0);
}

void TSioCustomFaxViewer::SetAutoScaleMode(TAutoScaleMode mode) {
  FAutoScaleMode = mode;
  SendAutoScale();
}

void TSioCustomFaxViewer::SendWhitespace() {
  if (!FWindow || Designing()) return;
  // With compression off zeros are sent, while the stored bounds are kept.
  const unsigned from = FWhitespaceCompression ? FWhitespaceFrom : 0;
  const unsigned to = FWhitespaceCompression ? FWhitespaceTo : 0;
  Check(static_cast<int>(FWindow->Perform(apw_ViewSetWhitespace, from, static_cast<LPARAM>(to))));
}

void TSioCustomFaxViewer::SetWhitespaceCompression(bool on) {
  FWhitespaceCompression = on;
  SendWhitespace();
}

void TSioCustomFaxViewer::SetWhitespaceFrom(unsigned v) {
  // Only stored until compression is on.
  FWhitespaceFrom = v;
  if (FWhitespaceCompression) SendWhitespace();
}

void TSioCustomFaxViewer::SetWhitespaceTo(unsigned v) {
  FWhitespaceTo = v;
  if (FWhitespaceCompression) SendWhitespace();
}

void TSioCustomFaxViewer::SendScroll() {
  if (!FWindow || Designing()) return;
  // The window ignores a horizontal step of 0 and a vertical step of 0 or less, so such values
  // leave that step as it was.
  FWindow->Perform(apw_ViewSetScroll, FHorizScroll, static_cast<LPARAM>(FVertScroll));
}

void TSioCustomFaxViewer::SetHorizScroll(unsigned v) {
  FHorizScroll = v;
  SendScroll();
}

void TSioCustomFaxViewer::SetVertScroll(unsigned v) {
  FVertScroll = v;
  SendScroll();
}

void TSioCustomFaxViewer::SetLoadWholeFax(bool on) {
  // Stored even without a window, so CreateWnd sends it later.
  FLoadWholeFax = on;
  if (!FWindow || Designing()) return;
  const LRESULT rc = FWindow->Perform(apw_ViewSetLoadWholeFax, on ? 1 : 0, 0);
  // The window shows no page after such an error: say why.
  if (rc < 0 && FOnViewerError) Fire([&] { FOnViewerError(this, static_cast<int>(rc)); });
}

void TSioCustomFaxViewer::SetBusyCursor(TCursor c) {
  FBusyCursor = c;
  if (FWindow && !Designing())
    FWindow->Perform(apw_ViewSetBusyCursor, static_cast<WPARAM>(CursorShapeFor(c)), 0);
}

void TSioCustomFaxViewer::SetFileName(std::string_view name) {
  if (name == FFileName) return;
  // While designing or loading, the name is only stored; CreateWnd sends it when the window is
  // made.
  if (Designing() || ComponentIsLoading(*this)) {
    // Sent when the window is made.
    FFileName = name;
    return;
  }
  // The new name holds while the file is read, so that a notice of what it lacks names it; a
  // file that cannot be shown leaves the name before (the window made, without a window, is
  // made with the new name: the one kept before is not tried).
  const std::string n(name);
  const std::string previous = FFileName;
  FFileName = n;
  try {
    // Without a window, HandleNeeded makes one, and CreateWnd loads the new name and raises its
    // first failure.
    if (!FWindow)
      HandleNeeded();
    else
      Check(static_cast<int>(FWindow->Perform(apw_ViewSetFile, 0, reinterpret_cast<LPARAM>(n.c_str()))));
  } catch (...) {
    // Any failure restores the previous name and raises again.
    FFileName = previous;
    throw;
  }
  // After a successful load the window has reset its rotation and scale, and so do the copies kept
  // here.
  FRotation = vr0;
  FScale = TScaleSettings{};
}

void TSioCustomFaxViewer::setFileName(const QString& name) {
  const std::uint32_t state = ComponentState;
  // The previous state is restored afterwards, so the csLoading bit lasts only for this call.
  ComponentState |= csLoading;
  SetFileName(name.toStdString());
  ComponentState = state;
}

void TSioCustomFaxViewer::setScaling(bool on) {
  const std::uint32_t state = ComponentState;
  // The same pattern around SetScaling: csLoading is set for the call and the old state put back.
  ComponentState |= csLoading;
  SetScaling(on);
  ComponentState = state;
}

void TSioCustomFaxViewer::SetName(std::string_view name) {
  setObjectName(QString::fromStdString(std::string(name)));
  // Only a design-time window shows the name.
  if (FWindow && Designing()) {
    const std::string n(name);
    FWindow->Perform(apw_ViewSetDesignMode, 0, reinterpret_cast<LPARAM>(n.c_str()));
  }
}

// ---------------------------------------------------------------------------------------
// Pages

void TSioCustomFaxViewer::SetRotation(TViewerRotation r) {
  if (r == FRotation) return;
  // The window's answer is checked before FRotation changes, so a refused rotation leaves it as it
  // was; at design time it is only stored.
  if (!Designing()) Check(static_cast<int>(Send(apw_ViewSetRotation, static_cast<WPARAM>(r))));
  FRotation = r;
}

unsigned TSioCustomFaxViewer::GetActivePage() { return static_cast<unsigned>(Send(apw_ViewGetCurPage)); }

void TSioCustomFaxViewer::SetActivePage(unsigned page) {
  const unsigned current = GetActivePage();
  // A current page of 0 means nothing is shown, so there is nothing to move; asking for the
  // present page also does nothing.
  if (page == current || current == 0) return;
  // A page outside 1..NumPages passes ecBadArgument to Check.
  if (page == 0 || page > NumPages()) Check(ecBadArgument);
  Check(static_cast<int>(Send(apw_ViewGotoPage, page)));
}

unsigned TSioCustomFaxViewer::NumPages() { return static_cast<unsigned>(Send(apw_ViewGetNumPages)); }

int TSioCustomFaxViewer::PageWidth() {
  TViewRect r;
  Send(apw_ViewGetPageDim, 0, reinterpret_cast<LPARAM>(&r));
  // The window reports an inclusive rectangle: a 1728-pixel page gives Right 1727 and a result of
  // 1728. With no page, Right is -1 and the result is 0.
  return r.Right - r.Left + 1;
}

int TSioCustomFaxViewer::PageHeight() {
  TViewRect r;
  Send(apw_ViewGetPageDim, 0, reinterpret_cast<LPARAM>(&r));
  return r.Bottom - r.Top + 1;
}

std::uint16_t TSioCustomFaxViewer::PageFlags() {
  return static_cast<std::uint16_t>(Send(apw_ViewGetPageFlags));
}

std::unique_ptr<TBitmapImage> TSioCustomFaxViewer::PageBitmaps(unsigned page) {
  if (page == 0 || page > NumPages()) Check(ecBadArgument);
  TViewSize size;
  // The window hands over a new copy, so the caller owns it; a null pointer means there is no
  // bitmap for that page.
  return std::unique_ptr<TBitmapImage>(
      reinterpret_cast<TBitmapImage*>(Send(apw_ViewGetBitmap, page, reinterpret_cast<LPARAM>(&size))));
}

// Between these two calls, scale changes are stored without redrawing; EndUpdate sets the page up
// once.
void TSioCustomFaxViewer::BeginUpdate() { Send(apw_ViewStartUpdate); }
void TSioCustomFaxViewer::EndUpdate() { Send(apw_ViewEndUpdate); }

void TSioCustomFaxViewer::FirstPage() {
  // Page moves do nothing when no page is shown.
  if (GetActivePage() == 0) return;
  SetActivePage(1);
}

void TSioCustomFaxViewer::LastPage() {
  if (GetActivePage() == 0) return;
  SetActivePage(NumPages());
}

void TSioCustomFaxViewer::NextPage() {
  const unsigned current = GetActivePage();
  // Stops at the last page rather than wrapping around.
  if (current == 0 || current >= NumPages()) return;
  SetActivePage(current + 1);
}

void TSioCustomFaxViewer::PrevPage() {
  const unsigned current = GetActivePage();
  if (current <= 1) return;
  SetActivePage(current - 1);
}

int TSioCustomFaxViewer::SelectRegion(const TViewRect& r) {
  // Returns the window's code without raising.
  return static_cast<int>(Send(apw_ViewSelect, 0, reinterpret_cast<LPARAM>(&r)));
}

int TSioCustomFaxViewer::SelectImage() { return static_cast<int>(Send(apw_ViewSelectAll)); }

int TSioCustomFaxViewer::CopyToClipBoard() { return static_cast<int>(Send(apw_ViewCopy)); }
