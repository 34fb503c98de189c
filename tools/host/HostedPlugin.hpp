// Our host's view of one plug-in instance loaded from a built module, whatever its format.
// Each format's loader implements it honestly on that format's real entry points: main-thread
// calls (create, activate, state, idle, editor) versus audio-thread calls (process).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {

struct ParamInfo {
  uint32_t id = 0;
  std::string name;
  std::string unit; // label
  double min = 0, max = 1, defaultValue = 0;
  double stepCount = 0;    // format's notion; 0 = continuous
  std::string defaultText; // the plug-in's display text of the default value
};

// What the plug-in's editor told the host: parameter gestures and values (VST3 beginEdit,
// performEdit, endEdit; CLAP gesture and value events) and requests for another size.
struct EditorActivity {
  int gesturesBegun = 0, values = 0, gesturesEnded = 0;
  int resizeRequests = 0;
  // Some VST3 gesture, value or resize call came on a thread other than the host's main thread.
  // (CLAP's gesture events come with process or a flush, and request_resize may come on any thread.)
  bool offMainThread = false;
};

// Which Linux host ours behaves like, in what the plug-in can see of it:
//   Ours      every convenience: VST3 IRunLoop in the initialize context, CLAP callbacks answered;
//   Ardour    Ardour 7 (VST3): named "Ardour"; IRunLoop only through the IPlugFrame of an open
//             editor, so with no editor nothing of the host's runs on its main thread while idle;
//   Qtractor  qtractor 0.9.31 (CLAP): request_callback does nothing; register_timer succeeds but
//             the timers run only while an editor is open (qtractor starts its timer pump when it
//             opens an editor and stops it when it closes one; here: between createEditor and
//             closeEditor); the host
//             keeps its own copy of every parameter value, starting at the defaults, and marks
//             its project modified on mark_dirty, on a value event from the plug-in, and on a
//             values rescan that finds a value other than its copy; a value it sets waits in its
//             event list for the next process call (none while the transport is stopped).
// A mode only changes the format it names; the other format behaves as Ours.
enum class HostLike { Ours, Ardour, Qtractor };

class HostedPlugin {
public:
  virtual ~HostedPlugin() = default;
  // Largest number of bytes one state stream call moves (0: no limit; VST3: reads), so that
  // tests can play a host whose streams return short reads and writes.
  size_t streamChunk = 0;
  // [main] What a host sees: class information or descriptor, buses or ports, one line each.
  virtual std::string describe() = 0;
  virtual std::vector<ParamInfo> params() = 0;
  // [main] Plain value of a parameter as the plug-in reports it (through the format).
  virtual double paramValue(uint32_t id) = 0;
  // [main] Queues a plain value change that reaches the plug-in with the next process call.
  virtual void setParam(uint32_t id, double plainValue) = 0;
  // [main] Sets up processing: sample rate, largest block, channels (1 or 2, in = out), and
  // 32- or 64-bit samples.
  virtual bool activate(double sampleRate, int maxBlock, int channels, bool doublePrecision) = 0;
  virtual void deactivate() = 0;
  // [audio] One block; in and out hold `channels` buffers of n samples (float or double as
  // activated; pass the matching pointers, the other pair null).
  virtual bool process(float** in, float** out, double** in64, double** out64, int n) = 0;
  // [main] The host's main-thread turn: timers, requested callbacks. Call about every 20 ms.
  virtual void idle() = 0;
  // [main] Saved state through the format's own stream interfaces.
  virtual bool saveState(std::vector<uint8_t>& out) = 0;
  virtual bool loadState(const std::vector<uint8_t>& data) = 0;
  // How many times the plug-in told the host its state changed (VST3 setDirty, CLAP mark_dirty),
  // and how many of those came on a thread other than the host's main thread.
  virtual int dirtyCount() const = 0;
  virtual int dirtyOffMainThread() const = 0;
  // How many times the plug-in asked the host to read its parameter values again (CLAP
  // params.rescan with CLAP_PARAM_RESCAN_VALUES), and whether one came off the main thread.
  // How many times the plug-in asked for a main-thread callback (CLAP request_callback), answered
  // or not.
  virtual int callbackRequests() const { return 0; }
  virtual int valueRescans() const { return 0; }
  virtual bool rescanOffMainThread() const { return false; }
  // The host's own "project modified" flag, set the way the host named by HostLike sets it (only
  // the qtractor mode keeps one: a mark_dirty, a parameter value the plug-in sends, or a values
  // rescan that finds a value other than the one the host held). False in the other modes.
  virtual bool projectModified() const { return false; }

  // ---- the editor, embedded in a window of the host's: X11 (VST3 "X11EmbedWindowID", CLAP "x11"
  // not floating), on Windows Win32 (VST3 "HWND", CLAP "win32"). All [main]; the order is createEditor,
  // editorSize, attachEditor, then closeEditor (also done by the destructor while an editor is open).

  // [main] The host's part of a resize the editor asked for: make the frame window w x h and
  // return true when it did; the loader then tells the plug-in the new size (VST3 onSize, CLAP
  // set_size). Set before createEditor. Requests made on the editor's thread (CLAP) are kept and
  // handled by the next idle().
  std::function<bool(int w, int h)> onEditorResize;
  // [main] Makes the editor object (VST3 createView("editor") with our IPlugFrame; CLAP gui
  // create) after checking the platform type. False with a one-line reason.
  virtual bool createEditor(std::string& error) = 0;
  // [main] The size the editor wants its frame to be (VST3 getSize, CLAP get_size).
  virtual bool editorSize(int& w, int& h) = 0;
  // [main] Embeds the editor in the host's window, an X11 window id or an HWND (VST3 attached;
  // CLAP set_parent, show).
  virtual bool attachEditor(uintptr_t window, std::string& error) = 0;
  // [main] The host resized the frame window by itself (the user, a window manager).
  virtual void editorFrameResized(int w, int h) = 0;
  // [main] Removes and releases the editor (VST3 removed, setFrame(null), release; CLAP hide,
  // destroy). Nothing when no editor exists.
  virtual void closeEditor() = 0;
  virtual bool editorOpen() const = 0;
  // Any thread: what the editor told the host so far.
  virtual EditorActivity editorActivity() const = 0;
};

// Loaders: null with a one-line reason in error on failure.
std::unique_ptr<HostedPlugin> loadVst3(const std::string& bundlePath, std::string& error,
                                       HostLike like = HostLike::Ours);
std::unique_ptr<HostedPlugin> loadClap(const std::string& clapPath, std::string& error,
                                       HostLike like = HostLike::Ours);

} // namespace host
