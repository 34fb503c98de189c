// kelvorra-host's editor window: a top-level window of the host's own in which one hosted
// plug-in's editor is embedded, the way a host gives an embedded editor its plug-in window. On
// Linux (EditorWindow.cpp) an X11 window on the host's own X connection, the editor drawing in a
// child window on a connection of its own; on Windows (EditorWindowWin32.cpp) a Win32 window of the
// host's main thread, the editor's child window belonging to the editor's thread.
//
// [main] Everything here runs on the host's main thread, between the plug-in's idle turns.
#pragma once

#include "tools/host/HostedPlugin.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Pixels from the top-left, 8-bit RGB, w * h * 3 bytes.
struct RgbImage {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

class EditorWindow {
public:
  EditorWindow() = default;
  EditorWindow(const EditorWindow&) = delete;
  EditorWindow& operator=(const EditorWindow&) = delete;
  ~EditorWindow() { close(); }

  // Whether a display can be reached (X11: DISPLAY); a one-line reason when not.
  static bool displayAvailable(std::string& error);

  // Creates the plug-in's editor, a window of the size it asks for titled `title` (UTF-8), and
  // embeds the editor in it. The window answers the editor's resize requests. False with a
  // one-line reason; nothing is left open then. May allocate.
  bool open(HostedPlugin& plugin, const std::string& title, std::string& error);

  // Handles the window's pending events without waiting: the user closing it (the window
  // manager's WM_DELETE_WINDOW, Windows' WM_CLOSE), which closes the editor and the window at
  // once, and size changes made outside the plug-in.
  void pump();

  bool isOpen() const { return mWindow != 0; }
  // The host's window (an X11 Window or an HWND), 0 when closed.
  uintptr_t window() const { return mWindow; }
  bool closedByUser() const { return mClosedByUser; }

  // The window's client area, the editor's pixels included, as the screen shows them (X11: as the
  // X server has them). May allocate.
  bool grab(RgbImage& out, std::string& error);

  // Removes the editor (its window goes with it), then the host's window and connection.
  void close();

private:
  bool resizeFrame(int w, int h);
  // Closes the plug-in's editor, whose child window must go before the host's window, and lets go
  // of the plug-in.
  void closeEditor() {
    if (!mPlugin) return;
    mPlugin->closeEditor();
    mPlugin->onEditorResize = nullptr;
    mPlugin = nullptr;
  }

  void* mDisplay = nullptr; // X11: Display*, kept opaque so that Xlib's macros stay out of users
  uintptr_t mWindow = 0;
  unsigned long mDeleteAtom = 0;
  HostedPlugin* mPlugin = nullptr;
  int mW = 0, mH = 0;
  bool mClosedByUser = false;
};

} // namespace host
