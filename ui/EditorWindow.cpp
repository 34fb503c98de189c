// The editor's window: a Pugl child view of the host's window with an OpenGL 2.1 compatibility
// context and 8 stencil bits, run by the editor thread. The frame loop is the same everywhere; what
// depends on the window system (the world, showing, viewability, following the host's frame,
// keyboard focus) is the window-system part of KelvorraUI: its X11 form is in this file's blocks
// for X11 (the editor thread has an X connection of its own), its Windows form is
// EditorWindowWin32.cpp.
//
// The frame loop builds the panel state every turn (about 60 a second) but draws only when the
// state differs from the frame on screen, the drawing area changed size (then once more on the next
// turn, for drawables that take a new size late), or the X server asked for an expose. Drawing is a function
// of the state and the size alone, so what is on screen is what a redraw every turn would show; an idle
// editor costs next to nothing, which matters on machines where OpenGL is rendered in software.
//
// Nothing is drawn while the window is not viewable: hosts hide a plug-in window by unmapping their
// own top-level window, which leaves the view mapped but unviewable. Viewability is decided from X
// events rather than asked every turn: the editor's connection selects StructureNotify on every
// ancestor of the view up to the root (Pugl selects it on the view), and a Map, Unmap, Reparent or
// Destroy notice on any of them makes the next look ask the server once for the view's map state
// (IsViewable: the view and every ancestor mapped) and watch the ancestors anew. The state is still
// built every turn, so the first frame after showing is right; it is drawn at once.
//
// The frame is kept offscreen: a changed state redraws only the regions its changed fields paint,
// and the whole kept frame is copied to the window and swapped in, or, where GLX can copy a part of
// the back buffer to the window, only those regions go to the window and nothing is swapped. A new
// size, an expose from the X server and a new GL context redraw it whole. While nothing but capture
// progress moves, frames keep a pace of 24 a second.
#include "ui/KelvorraUI.hpp"

#include "core/Kelvorra.hpp"
#include "ui/NanoVGGL2.hpp"

#ifndef _WIN32
#include "ui/XErrorHook.hpp"

#include "ui/GLX.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

extern "C" {
#include "pugl/gl.h"
#include "pugl/pugl.h"
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

static_assert(KelvorraUI::kKeyLeft == PUGL_KEY_LEFT && KelvorraUI::kKeyRight == PUGL_KEY_RIGHT &&
              KelvorraUI::kKeyUp == PUGL_KEY_UP && KelvorraUI::kKeyDown == PUGL_KEY_DOWN &&
              KelvorraUI::kKeyHome == PUGL_KEY_HOME && KelvorraUI::kKeyPageUp == PUGL_KEY_PAGE_UP &&
              KelvorraUI::kKeyPageDown == PUGL_KEY_PAGE_DOWN && KelvorraUI::kKeyEnd == PUGL_KEY_END &&
              KelvorraUI::kKeyBackspace == PUGL_KEY_BACKSPACE && KelvorraUI::kKeyDelete == PUGL_KEY_DELETE &&
              KelvorraUI::kKeyEscape == PUGL_KEY_ESCAPE && KelvorraUI::kModShift == PUGL_MOD_SHIFT &&
              KelvorraUI::kModCtrl == PUGL_MOD_CTRL && KelvorraUI::kKeyFirstSpecial == PUGL_KEY_F1);

namespace {

constexpr double kTurnSec = 1.0 / 60.0;
constexpr int kSettleTicks = 30; // about half a second of an unchanged host frame
constexpr int kFollowSlack = 16; // pixels of host-frame change that are not followed

// The editor's own redraw requests name this rectangle, which no expose from the X server can
// (those lie inside the window): an expose event that is exactly this one carries no request
// from the server to draw the window again. Windows reports only what lies in the window: there
// it is the top-left pixel, and the system's own repaints come as larger areas.
#ifdef _WIN32
constexpr PuglRect kOwnRedraw{0, 0, 1, 1};
#else
constexpr PuglRect kOwnRedraw{-1, -1, 1, 1};
#endif

// Pugl's event time in seconds back to the window system's milliseconds.
unsigned long xTime(double seconds) {
  return static_cast<unsigned long>(std::llround(seconds * 1000.0));
}

bool ownRedrawOnly(const PuglExposeEvent& e) {
  return e.x == kOwnRedraw.x && e.y == kOwnRedraw.y && e.width == kOwnRedraw.width &&
         e.height == kOwnRedraw.height;
}

// The GL driver's first set-up in a process is not safe to run on two threads at once: the editors
// of this module make and free their views one at a time.
std::mutex& windowLock() {
  static std::mutex m;
  return m;
}

// [editor] With windowLock held. The view's destroy event deletes NanoVG's GL objects while the
// context is current.
void freeView(KelvorraUI& ui) {
  if (ui.view) puglFreeView(ui.view);
  ui.view = nullptr;
}

#ifndef _WIN32
// What the editor's own window in the host's selects beyond the structure notices: the keys an
// XEmbed embedder forwards to it, which go on to the view.
constexpr long kEmbedKeys = KeyPressMask | KeyReleaseMask;

Display* displayOf(PuglWorld* world) {
  return static_cast<Display*>(puglGetNativeWorld(world));
}

// Errors of requests that may name a window another client destroyed in the meantime: counted
// apart from the editor's own (which tests and the host-destroyed-window path read).
struct QuietErrors {
  std::atomic<int> count{0};
  std::atomic<int>* outer = xerr::countOnThisThread(&count);
  ~QuietErrors() { xerr::countOnThisThread(outer); }
};

// The view's ancestors below the root, nearest first (empty when the view is gone).
// Allocates.
std::vector<unsigned long> ancestorsOf(Display* d, Window view) {
  std::vector<unsigned long> chain;
  QuietErrors quiet;
  Window at = view;
  for (int depth = 0; depth < 64; ++depth) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, at, &root, &up, &children, &count)) break;
    if (children) XFree(children);
    if (up == 0 || up == root) break;
    chain.push_back(up);
    at = up;
  }
  return chain;
}

// Whether w is an ancestor of the view's window.
bool isAncestor(Display* d, Window view, Window w) {
  const std::vector<unsigned long> chain = ancestorsOf(d, view);
  return std::find(chain.begin(), chain.end(), w) != chain.end();
}

void keepFocusOffView(Display* d, Window own, Window embed, Window host);
#endif

// [editor] Pugl's event function: the view's handle is the editor.
PuglStatus onEvent(PuglView* view, const PuglEvent* event) {
  auto* ui = static_cast<KelvorraUI*>(puglGetHandle(view));
  switch (event->type) {
  case PUGL_CREATE: // the context is current
    // Fewer than OpenGL 2.1 cannot run NanoVG's GL2 back end: nothing will be drawn.
    if (!stui::loadGL()) return PUGL_FAILURE;
    ui->vg = nvgCreateGL2(stui::kNanoVGFlags);
    if (ui->vg) ui->fonts = stui::loadFonts(ui->vg);
    ui->kept.forget(); // a new context: nothing is kept yet
    ui->contextCreated();
    break;
  case PUGL_DESTROY: // the context is current: NanoVG's GL objects go with it
    ui->kept.release();
    if (ui->vg) nvgDeleteGL2(ui->vg);
    ui->vg = nullptr;
    break;
  case PUGL_CONFIGURE:
    ui->viewW = float(event->configure.width);
    ui->viewH = ui->windowH = float(event->configure.height);
    break;
  case PUGL_UPDATE:
    ui->buildFrame();
    break;
  case PUGL_EXPOSE:
    if (!ownRedrawOnly(event->expose)) ui->drawWhole = true;
    ui->render();
    break;
  case PUGL_CLOSE:
    ui->running.exchange(false);
    break;
  // Keys the editor does not use go on to the host. Keys another client sent (an XEmbed embedder
  // forwarding what it holds) were routed by it and never go back, or the two would pass them
  // to and fro.
  case PUGL_KEY_PRESS:
    if (!ui->onKey(event->key.key, event->key.state) && !(event->key.flags & PUGL_IS_SEND_EVENT))
      ui->passKeyOn(true, event->key.keycode, xTime(event->key.time));
    break;
  case PUGL_KEY_RELEASE:
    if (!(event->key.flags & PUGL_IS_SEND_EVENT))
      ui->passKeyOn(false, event->key.keycode, xTime(event->key.time));
    break;
  case PUGL_TEXT: // the input layer decides whether a field takes it
    ui->onText(event->text.string);
    break;
  case PUGL_BUTTON_PRESS:
    if (event->button.button == 0 && !ui->knobDrag && !ui->resizeDrag && !ui->thumbDrag) {
      const auto ms = uint32_t(uint64_t(event->button.time * 1000.0)); // modulo 2^32
      const float x = float(event->button.x), y = float(event->button.y);
      ui->onPress(x, y, ui->lastClickWasRecent(ms, x, y));
    }
    break;
  case PUGL_BUTTON_RELEASE:
    if (event->button.button == 0) ui->onRelease();
    break;
  case PUGL_MOTION:
    if (ui->knobDrag || ui->resizeDrag || ui->thumbDrag)
      ui->onDrag(float(event->motion.x), float(event->motion.y), (event->motion.state & PUGL_MOD_SHIFT) != 0);
    else
      ui->onMotion(float(event->motion.x), float(event->motion.y));
    break;
  case PUGL_POINTER_OUT:
    // The pointer left the window: nothing is hovered (a drag keeps what it shows until released;
    // leaving then comes again as the grab ends), and the list's paging keys are the host's again.
    ui->overList = false;
    if (!ui->knobDrag && !ui->resizeDrag && !ui->thumbDrag) {
      ui->hoverCtrl = stui::PanelState::Ctrl{}; // None, which Xlib takes for a macro here
      ui->hoverIndex = -1;
    }
    break;
  case PUGL_SCROLL:
    ui->onScroll(float(event->scroll.x), float(event->scroll.y), float(event->scroll.dy));
    break;
  default:
    break;
  }
  return PUGL_SUCCESS;
}

} // namespace

// ---- lifetime: [main] ------------------------------------------------------------------------------

KelvorraUI::~KelvorraUI() {
  Close();
}

bool KelvorraUI::Open(uintptr_t parentWindow, int32_t width, int32_t height, Kelvorra* owner) {
  if (running.load() || thread.joinable() || world) return false; // an editor object opens once
  if (!openWorld()) return false; // no X server: no editor, the plug-in runs on
  plugin = owner;
  parent = parentWindow;
  revealOwnRow(); // the editor opens with its own row in view
  running.exchange(true);
  thread = std::thread(&KelvorraUI::threadFunc, this, InitData{parentWindow, width, height});
#ifndef _WIN32
  // Hosts look for the editor's window in theirs as soon as they have handed it over: return once
  // it is there (or the thread gave up), and never wait long on the host's thread. (On Windows
  // the child's creation sends messages to the host's window, which this thread answers: no wait.)
  std::unique_lock<std::mutex> lock(madeLock);
  madeCv.wait_for(lock, std::chrono::seconds(2), [this] { return windowAttempted; });
#endif
  return true;
}

void KelvorraUI::Close() {
  running.exchange(false);
  if (thread.joinable()) joinThread();
  if (world) puglFreeWorld(world); // the view went with the thread; this closes the connection
  world = nullptr;
  plugin = nullptr;
}

// ---- the editor thread --------------------------------------------------------------------------------

void KelvorraUI::windowAttemptDone() {
  {
    std::lock_guard<std::mutex> lock(madeLock);
    windowAttempted = true;
  }
  madeCv.notify_all();
}

void KelvorraUI::threadFunc(InitData data) {
  threadStarts();
  uintptr_t holder = data.parent ? makeEmbedWindow(data.parent, data.width, data.height) : 0;
  if (!holder) holder = data.parent; // the view then goes straight into the host's window
  const bool made = setup(holder, data.width, data.height);
  windowAttemptDone();
  if (!made) {
    running.exchange(false);
    teardown();
    return;
  }
  while (running.load()) tick(kTurnSec);
  closeFieldOnUIThread(); // the rename is dropped, an open gesture ends before the window goes
  teardown();
}

bool KelvorraUI::setup(uintptr_t parentWindow, int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(windowLock());
  if (!world) return false;
  view = puglNewView(world);
  if (!view) return false;
  puglSetHandle(view, this);
  puglSetEventFunc(view, onEvent);
  puglSetBackend(view, puglGlBackend());
  puglSetViewHint(view, PUGL_CONTEXT_VERSION_MAJOR, 2);
  puglSetViewHint(view, PUGL_CONTEXT_VERSION_MINOR, 1);
  puglSetViewHint(view, PUGL_USE_COMPAT_PROFILE, PUGL_TRUE);
  puglSetViewHint(view, PUGL_STENCIL_BITS, 8);
  puglSetViewHint(view, PUGL_DOUBLE_BUFFER, PUGL_TRUE);
  puglSetViewHint(view, PUGL_RESIZABLE, PUGL_TRUE);
  puglSetSizeHint(view, PUGL_MIN_SIZE, kMinViewW, kMinViewH);
  puglSetSizeHint(view, PUGL_DEFAULT_SIZE, PuglSpan(std::max(width, 1)), PuglSpan(std::max(height, 1)));
  if (parentWindow) puglSetParentWindow(view, PuglNativeView(parentWindow));
  viewW = float(width);
  viewH = windowH = float(height);
  if (puglRealize(view) != PUGL_SUCCESS) {
    freeView(*this);
    return false;
  }
  viewRealized();
  return true;
}

void KelvorraUI::teardown() {
  std::lock_guard<std::mutex> lock(windowLock());
  closeView();
}

void KelvorraUI::tick(double timeout) {
  if (!running.load() || !world) return;
  followParentSize();
  keepVisible(); // hosts that build their frame hidden
  followViewability();
  frameBuilt = false;
  // Events for the turn; at its end Pugl sends the update event (buildFrame) and the exposure.
  puglUpdate(world, timeout);
  turnEnds();
  followViewability();
  if (!frameBuilt && plugin) buildFrame(); // not visible: still built every turn
  turns.fetch_add(1, std::memory_order_relaxed);
}

void KelvorraUI::buildFrame() {
  if (!plugin) return;
  // A fresh state over the last one's rows, whose storage buildState reuses.
  std::vector<stui::PanelState::Row> rows = std::move(frame.rows);
  frame = stui::PanelState{};
  frame.rows = std::move(rows);
  buildState(frame);
  frameBuilt = true;
  damageOfFrame = false;
  const bool sizeChanged = !haveShown || viewW != shownW || viewH != shownH || windowH != shownWindowH;
  refreshViewable();
  if (!view || hostWindowGone || !viewable) return;
  bool draw = sizeChanged || drawAgainForSize || showAgain;
  if (!draw && !stui::samePanel(frame, shown)) {
    damage.clear();
    const bool onlyProgress = stui::changedRegions(shown, frame, damage);
    damageOfFrame = true;
    draw = !onlyProgress || progressPace.allows(std::chrono::steady_clock::now());
  }
  if (draw) puglPostRedisplayRect(view, kOwnRedraw);
}

void KelvorraUI::render() {
  // Pugl swaps the buffers after the expose unless a partial frame went to the window in place.
  if (copySubBuffer) puglSetViewHint(view, PUGL_DOUBLE_BUFFER, PUGL_TRUE);
  // A window the host destroyed under the editor: GL drivers draw into freed buffers there. A
  // hidden one: nobody sees the frame, and software GL pays for it in full.
  refreshViewable();
  if (!vg || !plugin || hostWindowGone || !viewable || viewW < 2 || viewH < 2) return;
  if (!frameBuilt) buildFrame(); // an exposure before this turn's state
  const bool sizeChanged = !haveShown || viewW != shownW || viewH != shownH || windowH != shownWindowH;
  // The drawn area stays at the top of a window taller than it.
  const int bottom = windowH > viewH ? int(windowH - viewH) : 0;
  const int w = int(viewW), h = int(viewH);
  bool keptValid = false;
  stui::Placement p;
  if (kept.bind(w, h, keptValid)) {
    const bool whole = !keptValid || sizeChanged || drawWhole || showAgain || !haveShown;
    if (whole) {
      p = stui::drawFrame(vg, fonts, frame, float(w), float(h), 0, &hits);
      wholeFrames.fetch_add(1, std::memory_order_relaxed);
    } else {
      if (!damageOfFrame) {
        damage.clear();
        stui::changedRegions(shown, frame, damage);
      }
      stui::pixelRegions(damage, stui::placePanel(float(w), float(h), frame.visibleRows), w, h, damagePixels);
      p = stui::drawRegions(vg, fonts, frame, float(w), float(h), damagePixels, &hits);
    }
    // The frame after a new size goes whole too: the drawable may have had the old size at the last.
    if (whole || drawAgainForSize || !showRegions(bottom)) kept.present(bottom);
  } else { // no framebuffer objects: every frame drawn whole, straight to the window
    p = stui::drawFrame(vg, fonts, frame, viewW, viewH, bottom, &hits);
    wholeFrames.fetch_add(1, std::memory_order_relaxed);
  }
  drawWhole = false;
  progressPace.drawn(std::chrono::steady_clock::now());
  scale = p.scale;
  offsetX = p.offsetX;
  offsetY = p.offsetY;

  if (haveShown && !stui::samePanel(frame, shown)) statesShown.fetch_add(1, std::memory_order_relaxed);
  drawAgainForSize = sizeChanged;
  shown = frame;
  damageOfFrame = false;
  haveShown = true;
  shownW = viewW;
  shownH = viewH;
  shownWindowH = windowH;
  showAgain = false;
  framesDrawn.fetch_add(1, std::memory_order_relaxed);
}

// ---- following the host's frame ------------------------------------------------------------------

#ifndef _WIN32
namespace {
// A window's size in one request (XGetWindowAttributes takes two round trips).
bool windowSize(Display* d, Window w, int& width, int& height) {
  Window root = 0;
  int x = 0, y = 0;
  unsigned wu = 0, hu = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, w, &root, &x, &y, &wu, &hu, &border, &depth)) return false;
  width = int(wu);
  height = int(hu);
  return true;
}
} // namespace

void KelvorraUI::followParentSize() {
  if (resizeDrag || !view || !world || !parent) return;
  const auto child = Window(puglGetNativeView(view));
  if (!child) return;
  Display* d = displayOf(world);
  int pw = 0, ph = 0, cw = 0, ch = 0;
  if (!windowSize(d, Window(parent), pw, ph)) {
    hostWindowGone = true; // window ids are not reused while we hold the connection
    return;
  }
  if (pw < 2 || ph < 2) return;
  // The window holding the view takes the host's size first (from the size it was last given: no
  // extra round trip a turn).
  if (embedWindow && (embedW != pw || embedH != ph)) {
    XResizeWindow(d, Window(embedWindow), unsigned(pw), unsigned(ph));
    embedW = pw;
    embedH = ph;
  }
  if (!windowSize(d, child, cw, ch)) return;
  if (cw != pw || ch != ph) {
    XResizeWindow(d, child, unsigned(pw), unsigned(ph));
    if (!windowSize(d, child, cw, ch)) return;
  }
  windowH = float(ch);
  viewW = float(std::min(pw, cw));
  viewH = float(std::min(ph, ch));
  externalSizeTick(uint32_t(pw), uint32_t(ph));
}
#endif

void KelvorraUI::externalSizeTick(uint32_t parentW, uint32_t parentH) {
  if (!plugin || resizeDrag) return;
  const auto pw = int32_t(parentW), ph = int32_t(parentH);
  if (pw != seenParentW || ph != seenParentH) {
    seenParentW = pw;
    seenParentH = ph;
    stableTicks = 0;
    return;
  }
  if (stableTicks > kSettleTicks) return;
  if (++stableTicks != kSettleTicks) return;

  const int32_t sw = plugin->editorWidth.load(), sh = plugin->editorHeight.load();
  // A request to the host can wait on the host's thread, which may be closing this editor.
  const bool mayAsk = plugin->hostTakesUIThreadResize() && running.load();
  switch (followPhase) {
  case 0: // first settle: bring a frame the host reopened at another size back to the stored one
    baseParentW = pw;
    baseParentH = ph;
    if (sw > 0 && sh > 0 && (std::abs(pw - sw) > kFollowSlack || std::abs(ph - sh) > kFollowSlack) &&
        mayAsk) {
      plugin->SetEditorSize(pw, ph);
      plugin->EditorResizeFromUI(sw, sh, true);
      stableTicks = 0;
      followPhase = 1;
    } else {
      followPhase = 2;
    }
    break;
  case 1:
    baseParentW = pw;
    baseParentH = ph;
    followPhase = 2;
    break;
  default: {
    if (std::abs(pw - baseParentW) <= kFollowSlack && std::abs(ph - baseParentH) <= kFollowSlack) break;
    baseParentW = pw;
    baseParentH = ph;
    // The width decides the scale; a taller host window gives the list more rows.
    const int32_t h = std::clamp(ph, kelvorra::editorHeightFor(pw), kelvorra::editorMaxHeightFor(pw));
    plugin->editorWidth.exchange(pw);
    plugin->editorHeight.exchange(h);
    plugin->SetEditorSize(pw, h);
    if (mayAsk) plugin->EditorResizeFromUI(pw, h, true);
    break;
  }
  }
}

void KelvorraUI::resizeChild(int32_t w, int32_t h) {
  if (!view || w < 1 || h < 1) return;
#ifndef _WIN32
  if (embedWindow) {
    XResizeWindow(displayOf(world), Window(embedWindow), unsigned(w), unsigned(h));
    embedW = w;
    embedH = h;
  }
#endif
  puglSetSize(view, unsigned(w), unsigned(h));
}

// ---- viewability: nothing is drawn while the window cannot be seen ---------------------------------

void KelvorraUI::followViewability() {
  refreshViewable();
  if (viewable != viewableSeen) {
    viewableSeen = viewable;
    if (viewable) showAgain = true; // whatever happened to the pixels meanwhile
  }
  // Hidden with the field open (or with input that slipped in while hidden): dropped as closing
  // the editor drops it, and the keyboard handed back to a window that can take it.
  if (!viewable && (renaming || keyboardGrabbed || knobDrag || resizeDrag)) closeFieldOnUIThread();
}

#ifndef _WIN32
// ---- the window system on X11 ----------------------------------------------------------------------

namespace {
constexpr int kConnectAttempts = 5;
} // namespace

// [main] The editor's X connection with its input method. A busy X server can refuse a new
// connection for a moment (EAGAIN on its socket): try again briefly before giving up.
bool KelvorraUI::openWorld() {
  for (int attempt = 0; attempt < kConnectAttempts && !world; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    world = puglNewWorld(PUGL_MODULE, 0);
  }
  if (!world) return false;
  xerr::dropErrorsOn(displayOf(world)); // before the first request that names the host's window
  xembed::watch(displayOf(world));
  puglSetClassName(world, "Kelvorra");
  return true;
}

void KelvorraUI::joinThread() {
  thread.join();
}

void KelvorraUI::threadStarts() {
  xerr::countOnThisThread(&xErrors);
}

// The host learns of the window from the server (a CreateNotify, with SubstructureNotify selected
// on its window) and may read the XEmbed info at once: the VST3 SDK's editor host gives up on a
// window without it. Pugl's view cannot carry it in time (making its GL context talks to the
// server after the window's creation has gone out), so the view goes into a plain window of ours
// that is made, given its info and mapped in one batch of requests, before anything is flushed.
uintptr_t KelvorraUI::makeEmbedWindow(uintptr_t hostWindow, int32_t width, int32_t height) {
  Display* d = displayOf(world);
  // Interning waits for the server's answer, which would send the creation ahead: first.
  const Atom info = XInternAtom(d, "_XEMBED_INFO", False);
  xembedInbox.atom = XInternAtom(d, "_XEMBED", False);
  QuietErrors quiet; // the host's window may be gone already
  XSetWindowAttributes attrs{};
  attrs.background_pixmap = None; // the view covers it all
  attrs.event_mask = kEmbedKeys;  // keys an embedder forwards: for the view
  const Window w =
      XCreateWindow(d, Window(hostWindow), 0, 0, unsigned(std::max(width, 1)), unsigned(std::max(height, 1)),
                    0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &attrs);
  // Protocol version 0, flags 0: the window maps itself, as VST3 editors on Linux do, and
  // embedders such as the VST3 SDK's editor host refuse a client whose info already says
  // "mapped" when it is created.
  const long value[2] = {0, 0};
  XChangeProperty(d, w, info, info, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value), 2);
  // The size hints the view carries: embedders that size their socket from the client's hints
  // (GTK's) see what they saw when the view was their client.
  XSizeHints hints{};
  hints.flags = PBaseSize | PMinSize;
  hints.base_width = std::max(width, 1);
  hints.base_height = std::max(height, 1);
  hints.min_width = kMinViewW;
  hints.min_height = kMinViewH;
  XSetWMNormalHints(d, w, &hints);
  XMapWindow(d, w);
  XSync(d, False);
  if (quiet.count.load() != 0) return 0;
  embedWindow = w;
  embedW = std::max(width, 1);
  embedH = std::max(height, 1);
  return w;
}

void KelvorraUI::viewRealized() {
  announceXEmbed();                  // before the window is mapped
  xembedInbox.windowsChanged = true; // the first look decides viewability and starts the watch
  puglShow(view);
}

// On X11 showing the view itself is enough.
void KelvorraUI::keepVisible() {
  if (view && !puglGetVisible(view)) puglShow(view);
}

void KelvorraUI::contextCreated() {
  Display* d = displayOf(world);
  copySubBuffer = puglGetViewHint(view, PUGL_DOUBLE_BUFFER) == PUGL_TRUE &&
                  stui::loadGLX(d, DefaultScreen(d)) && GLAD_GLX_MESA_copy_sub_buffer;
}

// Copying the whole kept frame to the back buffer costs as much as drawing the regions on a
// software renderer. Instead the regions go to the back buffer and from there straight to the
// window, and the swap that Pugl makes after the expose is skipped for this frame: the window
// keeps every other pixel of the frame before, which is this frame's too.
bool KelvorraUI::showRegions(int bottom) {
  if (!copySubBuffer) return false;
  kept.presentRegions(bottom, damagePixels);
  Display* d = displayOf(world);
  const auto window = GLXDrawable(puglGetNativeView(view));
  for (const stui::PixelRect& r : damagePixels) {
    const stui::GLRows g = stui::glRowsOf(r, int(viewW), int(viewH));
    if (g.w > 0 && g.h > 0) glXCopySubBufferMESA(d, window, g.x, bottom + g.y, g.w, g.h);
  }
  puglSetViewHint(view, PUGL_DOUBLE_BUFFER, PUGL_FALSE);
  return true;
}

void KelvorraUI::turnEnds() {
  handleXEmbed();
}

void KelvorraUI::closeView() {
  if (view)
    keepFocusOffView(displayOf(world), Window(puglGetNativeView(view)), Window(embedWindow), Window(parent));
  xembed::receiveOnThisThread(nullptr);
  xembedInbox.window = xembedInbox.keysTo = 0;
  freeView(*this);
  XSync(displayOf(world), False); // the view's errors, if any, are taken here on this thread
  if (embedWindow) {
    QuietErrors quiet; // it went with a host window destroyed under it
    XDestroyWindow(displayOf(world), Window(embedWindow));
    XSync(displayOf(world), False);
    embedWindow = 0;
  }
}

// ---- XEmbed --------------------------------------------------------------------------------------

namespace {
void sendXEmbed(Display* d, Window to, Atom xembedAtom, long opcode) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = to;
  e.xclient.message_type = xembedAtom;
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = opcode;
  XSendEvent(d, to, False, NoEventMask, &e);
  XFlush(d);
}
} // namespace

// The XEmbed client is the window in the host's: ours holding the view (its info set when it was
// made), else the view itself.
void KelvorraUI::announceXEmbed() {
  const auto own = embedWindow ? Window(embedWindow) : Window(puglGetNativeView(view));
  if (!own) return;
  Display* d = displayOf(world);
  if (!embedWindow) {
    const Atom info = XInternAtom(d, "_XEMBED_INFO", False);
    const long value[2] = {0, 0}; // as makeEmbedWindow sets it
    XChangeProperty(d, own, info, info, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value),
                    2);
  }
  xembedInbox.atom = XInternAtom(d, "_XEMBED", False);
  xembedInbox.window = own;
  xembedInbox.keysTo = embedWindow ? puglGetNativeView(view) : 0;
  xembed::receiveOnThisThread(&xembedInbox);
}

void KelvorraUI::handleXEmbed() {
  if (!view || !world) xembedInbox.count = 0;
  for (int i = 0; i < xembedInbox.count; ++i) {
    const xembed::Message& m = xembedInbox.messages[i];
    switch (m.opcode) {
    case xembed::kEmbeddedNotify: { // data1: the embedder's window, taken only when it holds ours
      const auto own = Window(puglGetNativeView(view));
      const auto claimed = static_cast<Window>(m.data1);
      if (own && claimed && isAncestor(displayOf(world), own, claimed)) embedder.store(claimed);
      break;
    }
    case xembed::kFocusIn:
      embedFocused = true;
      break;
    case xembed::kFocusOut:
      // Only the embedder's own idea of the focus: GTK's socket says so also when the X focus
      // merely moved from its window to ours (a focus that was PointerRoot). What closing the
      // field gives back is decided from the X focus itself then.
      embedFocused = false;
      break;
    default: // window (de)activation, modality: nothing the editor shows depends on them
      break;
    }
  }
  xembedInbox.count = 0;
}

// ---- viewability on X11 ---------------------------------------------------------------------------

namespace {
bool isViewable(Display* d, Window w) {
  if (w == 0) return false;
  QuietErrors quiet;
  XWindowAttributes attrs;
  return XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable && quiet.count.load() == 0;
}

} // namespace

void KelvorraUI::refreshViewable() {
  if (!xembedInbox.windowsChanged || !view || !world) return;
  xembedInbox.windowsChanged = false;
  Display* d = displayOf(world);
  const auto own = Window(puglGetNativeView(view));
  // Watch every ancestor for its own map, unmap, reparent and destroy, let go of former ones,
  // and only then ask for the map state, so that no change after the answer goes unnoticed.
  std::vector<unsigned long> chain = ancestorsOf(d, own);
  {
    QuietErrors quiet; // a former ancestor may be gone
    for (unsigned long w : chain)
      if (std::find(watchedAncestors.begin(), watchedAncestors.end(), w) == watchedAncestors.end())
        XSelectInput(d, Window(w), w == embedWindow ? StructureNotifyMask | kEmbedKeys : StructureNotifyMask);
    for (unsigned long w : watchedAncestors)
      if (std::find(chain.begin(), chain.end(), w) == chain.end()) XSelectInput(d, Window(w), NoEventMask);
    XSync(d, False);
  }
  watchedAncestors = std::move(chain);
  viewable = isViewable(d, own);
}

// ---- keyboard focus --------------------------------------------------------------------------------

namespace {
// [editor] Gives w the focus; false when it was gone by the time the server took the request.
bool focusOn(Display* d, Window w, int revertTo) {
  QuietErrors quiet;
  XSetInputFocus(d, w, revertTo, CurrentTime);
  XSync(d, False);
  return quiet.count.load() == 0;
}

// Where the keyboard goes when the window that had it is gone or hidden: the nearest viewable
// window the view sits in (the host's window first), else a viewable window a hidden top-level
// is transient for (a plug-in window's main window), else the window under the pointer.
Window fallbackFocus(Display* d, Window own) {
  const std::vector<unsigned long> chain = ancestorsOf(d, own);
  for (unsigned long w : chain)
    if (isViewable(d, Window(w))) return Window(w);
  QuietErrors quiet;
  for (unsigned long w : chain) {
    Window owner = 0;
    if (XGetTransientForHint(d, Window(w), &owner) && owner && isViewable(d, owner)) return owner;
  }
  return PointerRoot;
}

// [editor] Before the editor's windows go: a focus left on them (by the host, or by anything the
// field did not give back) goes to the host's window while it can be seen, else to another. A
// destroyed focus window with no viewable window to revert to leaves the focus on None, where no
// key reaches anybody on a server without a window manager.
void keepFocusOffView(Display* d, Window own, Window embed, Window host) {
  Window focus = 0;
  int revertTo = 0;
  XGetInputFocus(d, &focus, &revertTo);
  if (focus != own && (embed == 0 || focus != embed)) return;
  const Window to = isViewable(d, host) ? host : fallbackFocus(d, own);
  if (!focusOn(d, to, RevertToPointerRoot)) focusOn(d, PointerRoot, RevertToNone);
}

// [editor] Where the server would have delivered a key had the editor's windows not taken it.
// While the field holds the X focus: the window it took the focus from (PointerRoot counts as
// none). Otherwise the key came to the view as the window under the pointer (focus PointerRoot,
// or on a window the view sits in), and it goes up the view's ancestors as the server propagates
// it: to the nearest window some client takes such keys on, stopped by a do-not-propagate mask
// and at the focus window.
Window keyTarget(Display* d, Window own, Window embed, Window host, Window focusReturn, long mask) {
  Window focus = 0;
  int revertTo = 0;
  XGetInputFocus(d, &focus, &revertTo);
  if ((focus == own || (embed != 0 && focus == embed)) && focusReturn > PointerRoot &&
      isViewable(d, focusReturn))
    return focusReturn;
  QuietErrors quiet;
  for (Window w = host; w != 0;) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return 0;
    if (a.all_event_masks & mask) return w;
    if ((a.do_not_propagate_mask & mask) || w == focus) return 0;
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &up, &children, &count)) return 0;
    if (children) XFree(children);
    w = up; // none above the root
  }
  return 0;
}
} // namespace

// [editor] The key goes on as the server would have delivered it there: same key, state, time
// and pointer position, addressed to that window (a client that takes sent events, as toolkits
// do, acts on it as on its own). Sent events are never passed on again, so nothing loops.
void KelvorraUI::passKeyOn(bool press, uint32_t keycode, unsigned long time) {
  bool& passed = keysPassed[keycode & 0xFF];
  if (!press && !passed) return; // its press was the editor's
  passed = false;
  if (!view || !world) return;
  const xembed::Inbox::Key* key = nullptr;
  for (unsigned i = 0; i < xembed::Inbox::kKeys && i < xembedInbox.keysRead; ++i) {
    const xembed::Inbox::Key& k = xembedInbox.keys[(xembedInbox.keysRead - 1 - i) % xembed::Inbox::kKeys];
    if (k.press == press && k.keycode == keycode && k.time == time) {
      key = &k;
      break;
    }
  }
  if (!key || key->sent) return;
  Display* d = displayOf(world);
  const long mask = press ? KeyPressMask : KeyReleaseMask;
  const Window to = keyTarget(d, Window(puglGetNativeView(view)), Window(embedWindow), Window(parent),
                              Window(focusReturn), mask);
  if (!to) return;
  XEvent e{};
  e.xkey.type = press ? KeyPress : KeyRelease;
  e.xkey.display = d;
  e.xkey.window = to;
  e.xkey.root = key->root;
  e.xkey.time = key->time;
  e.xkey.x_root = key->xRoot;
  e.xkey.y_root = key->yRoot;
  e.xkey.state = key->state;
  e.xkey.keycode = key->keycode;
  e.xkey.same_screen = key->sameScreen;
  QuietErrors quiet; // the host's window may be gone
  Window child = 0;
  XTranslateCoordinates(d, key->root, to, key->xRoot, key->yRoot, &e.xkey.x, &e.xkey.y, &child);
  e.xkey.subwindow = child;
  XSendEvent(d, to, False, mask, &e);
  XSync(d, False);
  passed = press && quiet.count.load() == 0;
}

// [editor] A child window of another process's window gets the keyboard only when it takes the
// X input focus; the window that had it gets it back when the field closes. Should the view be
// hidden or destroyed before the editor acts, the server sends the keys to the window under the
// pointer (PointerRoot): reverting to a parent would leave None once that one goes too.
void KelvorraUI::grabKeyboard() {
  if (!view || !world) return;
  Display* d = displayOf(world);
  const auto own = Window(puglGetNativeView(view));
  if (!isViewable(d, own)) return;
  Window previous = 0;
  int revertTo = 0;
  XGetInputFocus(d, &previous, &revertTo);
  if (keyboardGrabbed && previous == own) return; // still ours
  if (!focusOn(d, own, RevertToPointerRoot)) return;
  // GTK hosts keep the focus on a window of their own that is not our ancestor: remember it
  // whatever it is. PointerRoot is remembered too; no focus at all is not worth restoring. Taken
  // again (the host took it while the field was open), it goes back to where it was taken from.
  if (previous != None && previous != own) {
    focusReturn = previous;
  } else if (!keyboardGrabbed) {
    focusReturn = 0;
  }
  keyboardGrabbed = true;
  // An XEmbed host keeps the focus logically and forwards keys: ask it too.
  if (const Window to = Window(embedder.load()); to && !embedFocused)
    sendXEmbed(d, to, xembedInbox.atom, xembed::kRequestFocus);
}

void KelvorraUI::releaseKeyboard() {
  if (!keyboardGrabbed) return;
  keyboardGrabbed = false;
  const Window back = Window(focusReturn);
  focusReturn = 0;
  if (!view || !world) return;
  Display* d = displayOf(world);
  const auto own = Window(puglGetNativeView(view));
  // The focus moved on to a window that took it (the user or the host): leave it there. On the
  // view, nowhere, or where the server reverted it when the view was hidden (PointerRoot), it is
  // ours to give.
  Window focus = 0, root = DefaultRootWindow(d);
  int revertTo = 0;
  XGetInputFocus(d, &focus, &revertTo);
  {
    QuietErrors quiet; // the view goes with a host window destroyed under it
    if (focus != own && focus != None && focus != PointerRoot && focus != root && !isAncestor(d, own, focus))
      return;
  }
  if (back == PointerRoot && focusOn(d, PointerRoot, RevertToNone)) return;
  // The window that had the focus, ancestor or not, while it exists and is viewable. Should it be
  // hidden later (hosts close the editor first and then unmap their window), the focus goes to
  // PointerRoot, not to None, where no key reaches anybody until a window manager, which a bare X
  // server lacks, sets it again.
  if (back && back != PointerRoot && isViewable(d, back) && focusOn(d, back, RevertToPointerRoot)) return;
  // It is gone or hidden: the host's window we sit in while it is viewable, else another.
  const Window to = isViewable(d, Window(parent)) ? Window(parent) : fallbackFocus(d, own);
  if (!focusOn(d, to, RevertToPointerRoot)) focusOn(d, PointerRoot, RevertToNone);
}
#endif
