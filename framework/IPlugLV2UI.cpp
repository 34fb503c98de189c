// The LV2 module's editor: an X11 UI (ui:X11UI) in the same binary as the plug-ins. It reaches the
// plug-in object through instance access and opens the plug-in's own editor in the host's window
// (ui:parent); the editor thread draws and takes input as in the other modules. What the editor
// tells the host goes out from the UI's idle turn, on the host's UI thread: values as port writes
// (so the host's automation and undo see them), gestures as ui:touch, and sizes as ui:resize.
//
// Threads: [ui] instantiate, cleanup, port_event and the interfaces the host calls (its UI thread).
// The idle turn runs on that thread where the host calls ui:idleInterface, else on the module's
// shared timer thread, never on both: the timer runs from instantiate until the host's first idle
// call (hosts make it within their first loop turn after instantiate) and never again after it.
//
// A host that gives no instance access still gets a window, which says what the UI cannot do.
#include "framework/IPlugLV2.hpp"

#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include <X11/Xlib.h> // last: Xlib's macros
#include <X11/Xutil.h>

namespace iplug {

namespace {

const void* findFeature(const LV2_Feature* const* features, const char* uri) noexcept {
  if (!features) return nullptr;
  for (const LV2_Feature* const* f = features; *f; ++f)
    if ((*f)->URI && std::strcmp((*f)->URI, uri) == 0) return (*f)->data;
  return nullptr;
}

// What the window says where the host gives no instance access: the editor needs the plug-in
// object, and the parameters stay reachable through the host's own controls.
constexpr const char* kNoAccessLines[] = {
    "Kelvorra's editor cannot open in this host:",
    "it gives the editor no access to the plug-in (LV2 instance access).",
    "The parameters are in the host's own controls.",
};
constexpr int kNoticeW = 520, kNoticeH = 96;

// The window with that text: a child of the host's window on a connection of its own, drawn by
// the idle turn.
struct Notice {
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;

  bool open(uintptr_t parent) {
    display = XOpenDisplay(nullptr);
    if (!display) return false;
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0x16202a;
    attrs.event_mask = ExposureMask;
    window = XCreateWindow(display, Window(parent), 0, 0, kNoticeW, kNoticeH, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    XSizeHints hints{}; // embedders that size their socket from the client's hints
    hints.flags = PBaseSize | PMinSize;
    hints.base_width = hints.min_width = kNoticeW;
    hints.base_height = hints.min_height = kNoticeH;
    XSetWMNormalHints(display, window, &hints);
    gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, 0xe6e9ec);
    XMapWindow(display, window);
    XFlush(display);
    return true;
  }
  void draw() {
    XClearWindow(display, window);
    int y = 28;
    for (const char* line : kNoAccessLines) {
      XDrawString(display, window, gc, 16, y, line, int(std::strlen(line)));
      y += 22;
    }
  }
  // [ui turn] Draws on every exposure.
  void turn() {
    bool exposed = false;
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type == Expose) exposed = true;
    }
    if (exposed) draw();
    XFlush(display);
  }
  void close() {
    if (!display) return;
    if (gc) XFreeGC(display, gc);
    if (window) XDestroyWindow(display, window);
    XCloseDisplay(display); // flushes; the host's window may be gone already, which is no error of ours
    display = nullptr;
  }
};

struct UI {
  IPlugLV2* plugin = nullptr; // the instance's object; null: the host gave no instance access
  LV2UI_Write_Function write = nullptr;
  LV2UI_Controller controller = nullptr;
  const LV2UI_Resize* hostResize = nullptr;
  const LV2UI_Touch* touch = nullptr;
  Notice notice;
  IdleTimer timer{std::chrono::milliseconds(IPlugAPIBase::kIdlePeriodMs)};
  bool hostIdles = false; // [ui] the host's idle calls drive the turn

  // [ui turn] Hands the host what the editor asked for since the last turn.
  void turn() {
    if (notice.display) notice.turn();
    if (!plugin) return;
    int w = 0, h = 0;
    if (plugin->TakeUIResize(w, h) && hostResize && hostResize->ui_resize)
      hostResize->ui_resize(hostResize->handle, w, h);
    deliverEdits();
  }
  void deliverEdits() {
    const IPlugLV2::UIEdits e = plugin->TakeUIEdits();
    for (uint32_t i = 0; i < lv2port::kMaxParams; ++i) {
      const uint32_t bit = 1u << i;
      const uint32_t port = lv2port::kFirstParam + i;
      if ((e.began & bit) && touch && touch->touch) touch->touch(touch->handle, port, true);
      if ((e.dirty & bit) && write) write(controller, port, sizeof(float), 0, &e.value[i]);
      if ((e.ended & bit) && touch && touch->touch) touch->touch(touch->handle, port, false);
    }
  }
};

LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char* /*pluginUri*/, const char* /*bundlePath*/,
                         LV2UI_Write_Function write, LV2UI_Controller controller, LV2UI_Widget* widget,
                         const LV2_Feature* const* features) { // [ui]
  const auto parent = reinterpret_cast<uintptr_t>(findFeature(features, LV2_UI__parent));
  if (!parent || !widget) return nullptr; // an X11 UI lives in the host's window
  UI* ui = new (std::nothrow) UI;
  if (!ui) return nullptr;
  ui->write = write;
  ui->controller = controller;
  ui->hostResize = static_cast<const LV2UI_Resize*>(findFeature(features, LV2_UI__resize));
  ui->touch = static_cast<const LV2UI_Touch*>(findFeature(features, LV2_UI__touch));
  ui->plugin = static_cast<IPlugLV2*>(const_cast<void*>(findFeature(features, LV2_INSTANCE_ACCESS_URI)));
  uintptr_t own = 0;
  int w = kNoticeW, h = kNoticeH;
  if (ui->plugin) {
    ui->plugin->SetUIHostResizes(ui->hostResize != nullptr);
    // Null back: no X server to show the editor on.
    if (!ui->plugin->OpenWindow(reinterpret_cast<void*>(parent))) {
      ui->plugin->SetUIHostResizes(false);
      delete ui;
      return nullptr;
    }
    own = ui->plugin->EditorWindowHandle();
    w = ui->plugin->GetEditorWidth();
    h = ui->plugin->GetEditorHeight();
  } else {
    if (!ui->notice.open(parent)) {
      delete ui;
      return nullptr;
    }
    own = ui->notice.window;
  }
  *widget = reinterpret_cast<LV2UI_Widget>(own ? own : parent);
  // The host sizes its window to the editor's (the size kept with the instance).
  if (ui->hostResize && ui->hostResize->ui_resize) ui->hostResize->ui_resize(ui->hostResize->handle, w, h);
  ui->timer.Start([ui] { ui->turn(); });
  return ui;
}

void cleanup(LV2UI_Handle h) { // [ui]
  auto* ui = static_cast<UI*>(h);
  ui->timer.Stop(); // no turn on the timer thread after this
  if (ui->plugin) {
    ui->plugin->CloseWindow();
    ui->deliverEdits(); // a gesture the closing editor ended reaches the host
    ui->plugin->SetUIHostResizes(false);
    int w = 0, hh = 0;
    ui->plugin->TakeUIResize(w, hh); // the closed editor's, not the next one's
  }
  ui->notice.close();
  delete ui;
}

// The host's value of a control port: the editor shows the plug-in's value, which takes it.
void portEvent(LV2UI_Handle h, uint32_t port, uint32_t size, uint32_t format, const void* buffer) { // [ui]
  auto* ui = static_cast<UI*>(h);
  if (!ui->plugin || format != 0 || size != sizeof(float) || !buffer) return;
  float v = 0;
  std::memcpy(&v, buffer, sizeof v);
  ui->plugin->UIPortValue(port, v);
}

// The host's idle call: from the first one on, the host drives the turn.
int idle(LV2UI_Handle h) { // [ui]
  auto* ui = static_cast<UI*>(h);
  if (!ui->hostIdles) {
    ui->timer.Stop();
    ui->hostIdles = true;
  }
  ui->turn();
  return 0;
}

// The host resized its window: the size is kept with the instance, and the editor follows the
// window by itself.
int hostResized(LV2UI_Feature_Handle h, int width, int height) { // [ui]
  auto* ui = static_cast<UI*>(h);
  if (!ui->plugin || width < 1 || height < 1) return 1;
  ui->plugin->SetEditorSize(width, height);
  return 0;
}

const void* extensionData(const char* uri) {
  static const LV2UI_Idle_Interface kIdle = {idle};
  static const LV2UI_Resize kResize = {nullptr, hostResized};
  if (!uri) return nullptr;
  if (std::strcmp(uri, LV2_UI__idleInterface) == 0) return &kIdle;
  if (std::strcmp(uri, LV2_UI__resize) == 0) return &kResize;
  return nullptr;
}

} // namespace

const LV2UI_Descriptor* UIDescriptor(const char* uri) {
  static const LV2UI_Descriptor d{uri, instantiate, cleanup, portEvent, extensionData}; // one UI
  return &d;
}

} // namespace iplug
