// The editor: a Pugl child window of the host's window with an OpenGL 2.1 context, run by a thread
// of its own for its whole life. Every turn of its loop it builds a panel state from its plug-in
// object and the shared segment, draws it when it differs from the frame on screen, and resolves
// input against the regions of the frame on screen.
//
// Threads: Open, Close and the destructor run on the host's main thread ([main]); everything else
// runs on the editor thread ([editor]). `running` is the only member both touch while the thread
// runs; `plugin`, `parent` and `world` are set before the thread starts and cleared after it has
// been joined. The world (on X11 the X connection) is opened and closed on the host's thread because
// Xlib keeps the locale modifiers and input-method list in process-wide state without a lock: the
// host's thread is the one place where every editor of every module in the process, and the host
// itself, take turns.
//
// The input handlers and buildState work without a window (view null), which is how the tests
// drive them.
#pragma once

#include "ui/FramePace.hpp"
#include "ui/KeptFrame.hpp"
#include "ui/Panel.hpp"
#include "ui/PanelState.hpp"
#include "ui/Typography.hpp"
#include "ui/XErrorHook.hpp"

#include "stage/shm/Layout.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Kelvorra;
namespace stage::shm {
struct LiveSlot;
}
typedef struct PuglWorldImpl PuglWorld;
typedef struct PuglViewImpl PuglView;

struct KelvorraUI {
  using Ctrl = stui::PanelState::Ctrl;

  // A press between two frames addresses the rows the user saw through these, kept at the
  // same index as PanelState::rows.
  struct RowRef {
    int32_t slot = -1;  // slot index 0..63; -1 for a slotless own row
    uint64_t owner = 0; // the slot's owner id when the row was read; commands go only while it holds
    bool self = false;
    int32_t listening = 0;
    bool locked = false;
    bool inLastAll = false; // the row's, for Revert shown
    bool onLastAllResult = false;
  };

  // What the editor thread starts with.
  struct InitData {
    uintptr_t parent = 0; // the host's window (X11 window id, Windows HWND), 0 for a top-level window
    int32_t width = 720;
    int32_t height = 440;
  };

  // Keys the rename field acts on, as Pugl reports them (checked against Pugl's own values where
  // the window code includes it). Modifier bits: Shift 0, Control 1.
  static constexpr uint32_t kKeyBackspace = 0x08;
  static constexpr uint32_t kKeyTab = 0x09;
  static constexpr uint32_t kKeyLineFeed = 0x0A;
  static constexpr uint32_t kKeyReturn = 0x0D;
  static constexpr uint32_t kKeyEscape = 0x1B;
  static constexpr uint32_t kKeyDelete = 0x7F;
  static constexpr uint32_t kKeyLeft = 0xE00C;
  static constexpr uint32_t kKeyUp = 0xE00D;
  static constexpr uint32_t kKeyRight = 0xE00E;
  static constexpr uint32_t kKeyDown = 0xE00F;
  static constexpr uint32_t kKeyPageUp = 0xE010;
  static constexpr uint32_t kKeyPageDown = 0xE011;
  static constexpr uint32_t kKeyHome = 0xE012;
  static constexpr uint32_t kKeyEnd = 0xE013;
  static constexpr uint32_t kKeyFirstSpecial = 0xE000; // function, cursor and modifier keys from here
  static constexpr uint32_t kModShift = 1u << 0;
  static constexpr uint32_t kModCtrl = 1u << 1;

  static constexpr int kBlinkFrames = 25;  // built frames per caret blink phase
  static constexpr int kMaxNameBytes = 39; // the edit buffer's limit, in UTF-8 bytes
  static constexpr uint32_t kDoubleClickMs = 400;
  static constexpr float kDoubleClickPx = 6;
  static constexpr float kKnobTravel = 160;                  // panel units for a knob's whole range
  static constexpr float kFineFactor = 0.2f;                 // Shift: 800 units for the whole range
  static constexpr float kMinScale = 0.7f, kMaxScale = 3.2f; // the grip's limits
  static constexpr int kMinViewW = 360, kMinViewH = 220;
  static constexpr float kWheelRows = 3;   // rows the list moves per wheel notch
  static constexpr int kRevealTurns = 120; // about 2 s of turns for the own row to be listed

  KelvorraUI() = default;
  // [main] Stops the editor (as Close) before the members go.
  ~KelvorraUI();
  KelvorraUI(const KelvorraUI&) = delete;
  KelvorraUI& operator=(const KelvorraUI&) = delete;

  // ---- lifetime: [main] ----------------------------------------------------------------------
  // Opens the Pugl world (on X11: connects to the X server) and starts the editor thread, which
  // makes a child window of parent at width x height. Once per object. False when there is no X
  // server to connect to (then there is no editor). May allocate.
  bool Open(uintptr_t parent, int32_t width, int32_t height, Kelvorra* owner);
  // Stops the editor and joins its thread.
  void Close();

  // ---- the editor thread -----------------------------------------------------------------------
  void threadFunc(InitData data);
  bool setup(uintptr_t parentWindow, int32_t width, int32_t height);
  void teardown();
  // One turn: follow the host's frame, dispatch events for up to timeout seconds, build the state
  // and draw it when it differs from what is on screen.
  void tick(double timeout);
  // Draws `frame` into the current GL context (inside Pugl's expose): into the kept frame, whole or
  // only where it differs from `shown`, then copies that to the window.
  void render();
  // Builds this turn's state into `frame` and asks for a redraw when it differs from the one on
  // screen or the size changed. May allocate (strings, rows).
  void buildFrame();
  void followParentSize();
  void externalSizeTick(uint32_t parentW, uint32_t parentH);
  // Resizes the child window now (the grip's immediate feedback); nothing without a view.
  void resizeChild(int32_t w, int32_t h);

  // ---- the window system: X11 in EditorWindow.cpp, Windows in EditorWindowWin32.cpp ------------
  // [main] Sets `world` (named "Kelvorra"); false when there is none to be had.
  bool openWorld();
  // [main] Waits for the started editor thread to end.
  void joinThread();
  // [editor] The thread's first step.
  void threadStarts();
  // [editor] Before the view: the window the view goes in. X11: a window of the editor's own in
  // the host's window, made together with its XEmbed info so that no other client ever sees it
  // without (hosts read the info when they learn of the window), and mapped; 0 when it cannot be
  // made. Windows: the host's window itself.
  uintptr_t makeEmbedWindow(uintptr_t hostWindow, int32_t width, int32_t height);
  // [editor] The thread made its window, or gave up: Open may return.
  void windowAttemptDone();
  // [editor] The view was realised: shows it without raising or activating it.
  void viewRealized();
  // [editor] Shows the view again when it, or a window it sits in, is hidden.
  void keepVisible();
  // [editor] After each turn's events.
  void turnEnds();
  // [editor] With the window lock held: frees the view (and with it NanoVG's GL objects).
  void closeView();
  // [editor] The view's GL context was created and is current: notes what it can present with.
  void contextCreated();
  // [editor] Inside the expose, after a partial redraw into the kept frame: puts only the changed
  // regions (damagePixels) on screen and skips the buffer swap. False when the window system
  // offers no way to do so; the caller then presents the whole kept frame.
  bool showRegions(int bottom);

  // ---- panel state: [editor], only while plugin is set. May allocate. -----------------------------
  // Fills a default-constructed state, except that its rows may be those of an earlier frame's
  // state, which it writes over (their storage is reused); rebuilds rowRefs, clamps firstRow,
  // advances the caret blink and may close a rename field whose row is gone. now: calendar seconds, the clock
  // of the slot heartbeats.
  void buildState(stui::PanelState& state);
  void buildState(stui::PanelState& state, int64_t now);
  // A listed slot's status, or the one last read from that slot and owner while its owner is
  // mid-write; false when there is none.
  bool keptStatus(stage::shm::LiveSlot& row);

  // ---- input: [editor] ------------------------------------------------------------------------------
  // Window pixels; the press, drag and release are the left button's.
  void onPress(float x, float y, bool doubleClick);
  void onDrag(float x, float y, bool fine);
  void onRelease();
  void onMotion(float x, float y);
  // The wheel over the list: kWheelRows rows per notch (dy 1), fractions of a notch added up.
  void onScroll(float x, float y, float dy);
  // The double-click test; remembers this press.
  bool lastClickWasRecent(uint32_t ms, float x, float y);
  // A key press: edits the open rename field or the find field with the keyboard, else pages
  // through the list while the pointer is over it. True when the key was used; the window passes
  // the others on to the host.
  bool onKey(uint32_t key, uint32_t modifiers);
  // Text for the open rename field or the focused find field; true when a field took it.
  bool onText(const char* utf8); // may allocate
  // The next built state puts the own row in view (the editor opens with it there).
  void revealOwnRow() {
    revealOwn = true;
    revealTurns = 0;
  }
  // The find field takes or gives back the keyboard.
  void focusFilter(bool focus);
  void beginRename(int32_t row); // may allocate
  void endRename(bool apply);    // may allocate
  // Shutdown: drops the rename field, gives the find field's keyboard back, ends an open gesture.
  void closeFieldOnUIThread();
  // The field takes the keyboard when it opens, and again when pressed after the host took it;
  // closing gives it back to the window it was last taken from, while the view still has it.
  void grabKeyboard();
  void releaseKeyboard();
  // [editor] A key event the editor does not use goes on to the host's window that would have had
  // it (X11), the release with its press; keycode and time (X's milliseconds) name it.
  void passKeyOn(bool press, uint32_t keycode, unsigned long time);
  // [editor] Re-decides `viewable`. X11: when a watched window was mapped, unmapped, reparented or
  // destroyed since the last look (and then watches the view's ancestors anew); Windows: whether
  // the view and every window it sits in are visible.
  void refreshViewable();
  // [editor] Once a turn: a window that stopped being viewable drops the field, an open gesture
  // and the keyboard, as closing does; one that became viewable again is drawn at once.
  void followViewability();
  // [editor] Marks the realised window as an XEmbed client; answers what embedders sent this turn.
  void announceXEmbed();
  void handleXEmbed();
  void setParamFromUI(int32_t param, float normalised);
  void rowCommand(int32_t row, stage::shm::Cmd cmd, uint32_t arg);
  void lockAll(bool lock);
  // The bulk buttons while a filter is active: cmd to every shown row it fits (Capture: unlocked
  // and not listening; Cancel: listening; Revert: unlocked rows of the last Capture all still on
  // its result, or with redo those back before it), as row commands.
  void actOnShown(stage::shm::Cmd cmd, bool redo = false);
  bool anyUnlockedNow() const;
  // The region under window point (x, y) in the last drawn frame, or null.
  const stui::Hit* hitAtWindow(float x, float y) const;

  // ---- members, in declaration order ---------------------------------------------------------
  PuglWorld* world = nullptr;
  PuglView* view = nullptr;
  NVGcontext* vg = nullptr;
  plui::PanelFonts fonts;
  std::atomic<bool> running{false};
  std::thread thread;
  Kelvorra* plugin = nullptr;
  stui::HitMap hits;
  Ctrl hoverCtrl = Ctrl::None;
  int32_t hoverIndex = -1;
  std::vector<RowRef> rowRefs;
  // The status last read from each slot, and whose it was (owner 0: none).
  struct LastRead {
    uint64_t owner = 0;
    kelvorra::SlotStatus status{};
  };
  std::array<LastRead, stage::shm::kMaxInstances> lastRead{};
  int32_t firstRow = 0;
  // The list as the last state was built: rows shown at once, rows it holds (after the filter).
  int32_t listRows = stui::kVisibleRows;
  int32_t listCount = 0;
  bool listFiltered = false; // the last built list was filtered: the bulk buttons act on its rows
  std::string builtFilter;   // the filter the last built list used; another one starts at the top
  bool builtAttention = false;
  float wheelRows = 0;     // the part of a wheel movement not yet a whole row
  bool overList = false;   // the pointer was last over the list: its keys page through it
  bool revealOwn = false;  // the next build brings the own row into view
  int32_t revealTurns = 0; // builds spent waiting for the segment to list the own row
  bool thumbDrag = false;  // the scroll bar's thumb is being dragged
  float thumbStartY = 0;   // window y of the press on the thumb
  int32_t thumbStartRow = 0;
  // The find field: text, caret and anchor (byte offsets), keyboard focus, and the attention switch.
  std::string filterText;
  int32_t filterCaret = 0, filterAnchor = 0;
  bool filterFocus = false;
  bool attentionOnly = false;
  bool knobDrag = false;
  int32_t dragParam = -1;
  float dragStartY = 0;
  float dragStartValue = 0;
  float viewW = 720, viewH = 440;
  float windowH = 440;
  float scale = 1;
  float offsetX = 0, offsetY = 0;
  bool resizeDrag = false;
  float resizeStartX = 0;
  float resizeStartScale = 1;
  float resizeStartY = 0;
  int32_t resizeStartRows = stui::kVisibleRows;
  int32_t resizeLastW = 0, resizeLastH = 0;
  int32_t seenParentW = 0, seenParentH = 0;
  int32_t baseParentW = 0, baseParentH = 0;
  int32_t stableTicks = 0;
  int32_t followPhase = 0; // 0 first settle, 1 after asking for the saved size, 2 following
  bool renaming = false;
  RowRef renameTarget{};
  std::string editText;
  int32_t caret = 0, anchor = 0; // byte offsets into editText
  std::string originalName;
  int32_t blinkCounter = 0;
  // Built frames per caret blink phase; set before Open only (a test that compares frames of one
  // state holds the caret still with a very large value).
  int32_t blinkFrames = kBlinkFrames;
  // Keyboard focus on Windows: the thread (id) that owns the host's top-level window, whose input
  // the editor thread is attached to while the rename field is open (0 none).
  unsigned long attachedThread = 0;
  // Windows: the editor thread has freed its window. Until then Close, on the host's thread, keeps
  // answering messages sent to the host's windows (the child's teardown sends some), or the two
  // threads would wait for each other.
  std::atomic<bool> windowFreed{false};
  // Keyboard focus on X11: the window that had it before the rename field took it (or
  // PointerRoot), given back when the field closes (0 none).
  unsigned long focusReturn = 0;
  bool keyboardGrabbed = false;
  // Key codes whose press went on to the host: their releases follow it there.
  std::array<bool, 256> keysPassed{};
  // XEmbed: the window is a client that wants to be mapped. A host that embeds it that way names
  // its embedder window (read by tests), moves its logical focus in and out, and is asked for the
  // focus when the rename field opens.
  xembed::Inbox xembedInbox;
  std::atomic<unsigned long> embedder{0};
  bool embedFocused = false;
  uint32_t lastClickMs = 0;
  float lastClickX = -1e9f, lastClickY = -1e9f;
  // The frame loop: the host's window, this turn's state, and what is on screen.
  uintptr_t parent = 0;
  // X11: the editor's own window in the host's window, which holds the view (0 none). Made and
  // destroyed on the editor thread.
  unsigned long embedWindow = 0;
  int32_t embedW = 0, embedH = 0; // the size it was last given
  // Open returns once the editor thread made its window (or gave up), for a bounded time: hosts
  // look for the editor's window as soon as they have handed theirs over.
  std::mutex madeLock;
  std::condition_variable madeCv;
  bool windowAttempted = false; // under madeLock
  stui::PanelState frame;       // built this turn
  bool frameBuilt = false;
  stui::PanelState shown; // last drawn
  bool haveShown = false;
  float shownW = 0, shownH = 0, shownWindowH = 0;
  // The last frame was the first at its size: draw it once more on the next turn. A GL drawable
  // can take the window's new size only after a frame has been drawn (Mesa's software renderer).
  bool drawAgainForSize = false;
  // The host's window no longer exists (it destroyed it before closing the editor): draw no more.
  bool hostWindowGone = false;
  // Viewability (X11: decided from X's structure notices): the view and every ancestor shown. Nothing
  // is drawn while it is false; `viewableSeen` is what the loop last acted on, `showAgain` asks
  // for a frame once the window is viewable again. The ancestors watched are kept to let go of
  // the ones the view no longer sits in.
  bool viewable = false;
  bool viewableSeen = false;
  bool showAgain = false;
  std::vector<unsigned long> watchedAncestors;
  // The last frame drawn, offscreen; the next draw redraws it whole (an expose from the server).
  stui::KeptFrame kept;
  bool drawWhole = true;
  // Where frame differs from shown, kept for its storage; damageOfFrame: it holds that difference
  // for the current pair (worked out when the turn decided to draw).
  std::vector<stui::Rect> damage;
  bool damageOfFrame = false;
  std::vector<stui::PixelRect> damagePixels;
  // X11: the context is double-buffered and GLX can copy a part of its back buffer to the window
  // (GLX_MESA_copy_sub_buffer), so a partial frame need not copy the whole kept frame.
  bool copySubBuffer = false;
  stui::FramePace progressPace{stui::kProgressFramePeriod};
  // Frames drawn and turns run since the window opened; read by tests and the benchmark. Of the
  // frames, those drawn whole and those that showed a state other than the one before.
  std::atomic<uint64_t> framesDrawn{0};
  std::atomic<uint64_t> wholeFrames{0};
  std::atomic<uint64_t> statesShown{0};
  std::atomic<uint64_t> turns{0};
  // X errors on the editor's own connection (a parent window the host destroyed before closing
  // the editor, say): counted and otherwise ignored, so they never reach the host's handler.
  std::atomic<int> xErrors{0};
};

namespace stui {
// Whether two built states draw the same frame (every field, floats by their bits). Pure.
bool samePanel(const PanelState& a, const PanelState& b);
} // namespace stui
