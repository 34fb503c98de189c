// The editor's window system on Windows: Pugl's Win32 back end. The child window belongs to the
// editor thread while its parent, the host's window, belongs to the host's thread; every call here
// that reaches the host's windows (showing them, focus) can wait for the host's thread, so none is
// made once `running` has been cleared, and Close answers messages sent to the host's windows
// while it waits for the editor thread (Windows delivers them only to the thread that owns them).
#include "ui/KelvorraUI.hpp"

#include <windows.h>

extern "C" {
#include "pugl/pugl.h"
}

#include <algorithm>

namespace {

HWND childOf(PuglView* view) {
  return view ? reinterpret_cast<HWND>(puglGetNativeView(view)) : nullptr;
}

} // namespace

// ---- lifetime: [main] ------------------------------------------------------------------------------

bool KelvorraUI::openWorld() {
  world = puglNewWorld(PUGL_MODULE, 0);
  if (!world) return false;
  puglSetClassName(world, "Kelvorra");
  return true;
}

void KelvorraUI::joinThread() {
  while (!windowFreed.load()) {
    // Sent messages only: they are processed inside PeekMessage; posted ones stay queued.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_SENDMESSAGE);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  thread.join();
}

// ---- the editor thread ----------------------------------------------------------------------------

void KelvorraUI::threadStarts() {
  windowFreed.store(false);
}

// The view is a child of the host's window itself.
uintptr_t KelvorraUI::makeEmbedWindow(uintptr_t hostWindow, int32_t, int32_t) {
  return hostWindow;
}

void KelvorraUI::viewRealized() {
  keepVisible();
}

// Hosts that build their frame hidden: every hidden ancestor up to the desktop is shown without
// activation, then the view. The host's windows are shown asynchronously: their thread may be
// waiting for this one.
void KelvorraUI::keepVisible() {
  const HWND child = childOf(view);
  if (!child || !running.load() || IsWindowVisible(child)) return;
  const HWND desktop = GetDesktopWindow();
  for (HWND at = GetParent(child); at && at != desktop; at = GetAncestor(at, GA_PARENT))
    if (!(GetWindowLongPtrW(at, GWL_STYLE) & WS_VISIBLE)) ShowWindowAsync(at, SW_SHOWNA);
  ShowWindow(child, SW_SHOWNA);
}

void KelvorraUI::turnEnds() {}

void KelvorraUI::contextCreated() {}

// Every frame is presented whole and swapped.
bool KelvorraUI::showRegions(int) {
  return false;
}

// One call, without waiting for any other thread.
void KelvorraUI::refreshViewable() {
  const HWND child = childOf(view);
  viewable = child && IsWindowVisible(child);
}

void KelvorraUI::closeView() {
  if (view) puglFreeView(view);
  view = nullptr;
  windowFreed.store(true);
}

// ---- following the host's frame --------------------------------------------------------------------

void KelvorraUI::followParentSize() {
  const HWND child = childOf(view);
  if (resizeDrag || !child || !parent) return;
  const auto host = reinterpret_cast<HWND>(parent);
  if (!IsWindow(host)) {
    hostWindowGone = true;
    return;
  }
  RECT p{}, c{};
  if (!GetClientRect(host, &p) || !GetClientRect(child, &c)) return;
  const int pw = p.right - p.left, ph = p.bottom - p.top;
  if (pw < 2 || ph < 2) return;
  if (c.right - c.left != pw || c.bottom - c.top != ph) {
    SetWindowPos(child, nullptr, 0, 0, pw, ph, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (!GetClientRect(child, &c)) return;
  }
  const int cw = c.right - c.left, ch = c.bottom - c.top;
  windowH = float(ch);
  viewW = float(std::min(pw, cw));
  viewH = float(std::min(ph, ch));
  externalSizeTick(uint32_t(pw), uint32_t(ph));
}

// ---- keyboard focus ----------------------------------------------------------------------------------

// A child window of another thread's window gets the keyboard only while the editor thread's input
// is attached to the thread that owns the host's top-level window.
void KelvorraUI::grabKeyboard() {
  const HWND own = childOf(view);
  if (!own || !running.load()) return;
  const HWND root = GetAncestor(own, GA_ROOT);
  const DWORD hostThread = root ? GetWindowThreadProcessId(root, nullptr) : 0;
  const DWORD self = GetCurrentThreadId();
  if (hostThread && hostThread != self && attachedThread == 0 && AttachThreadInput(self, hostThread, TRUE))
    attachedThread = hostThread;
  const HWND previous = GetFocus();
  if (keyboardGrabbed && previous == own) return; // still ours
  // Taken again (the host took it while the field was open): it goes back to where it was taken from.
  if (previous && previous != own)
    focusReturn = HandleToULong(previous);
  else if (!keyboardGrabbed)
    focusReturn = 0;
  puglGrabFocus(view);
  keyboardGrabbed = true;
}

// While the view still has the focus, it goes back to the window that had it, ancestor or not,
// while that exists and is visible, else to the host's window the view sits in; then the threads'
// input is detached. A focus the user or the host moved on is left where it is.
void KelvorraUI::releaseKeyboard() {
  const HWND own = childOf(view);
  const auto back = static_cast<HWND>(ULongToHandle(focusReturn));
  focusReturn = 0;
  keyboardGrabbed = false;
  if (own && running.load() && GetFocus() == own) {
    const auto host = reinterpret_cast<HWND>(parent);
    const HWND to = (back && IsWindow(back) && IsWindowVisible(back)) ? back : host;
    if (to && IsWindow(to)) SetFocus(to);
  }
  if (attachedThread != 0) AttachThreadInput(GetCurrentThreadId(), attachedThread, FALSE);
  attachedThread = 0;
}

// Windows sends keys to the window with the focus only, which the view has only while the field
// is open: no key comes to the editor that the host would have had otherwise.
void KelvorraUI::passKeyOn(bool, uint32_t, unsigned long) {}
