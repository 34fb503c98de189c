// The host's top-level window for an embedded editor, on Win32. See EditorWindow.hpp.
#include "tools/host/EditorWindow.hpp"

#include <windows.h>

namespace host {

namespace {

constexpr wchar_t kClassName[] = L"KelvorraHostEditorFrame";
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;

// What the window procedure reports back to pump(), on the host's main thread.
struct FrameEvents {
  bool closeAsked = false;
  bool resized = false;
  int w = 0, h = 0;
};

LRESULT CALLBACK frameProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* events = reinterpret_cast<FrameEvents*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
  case WM_CLOSE: // the user: closed by pump(), editor first
    if (events) events->closeAsked = true;
    return 0;
  case WM_SIZE:
    if (events && wParam != SIZE_MINIMIZED) {
      events->resized = true;
      events->w = LOWORD(lParam);
      events->h = HIWORD(lParam);
    }
    return 0;
  case WM_ERASEBKGND: // the editor covers the client area
    return 1;
  default:
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

bool registerClass() {
  const HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  if (GetClassInfoExW(self, kClassName, &wc)) return true;
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = frameProc;
  wc.hInstance = self;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.lpszClassName = kClassName;
  return RegisterClassExW(&wc) != 0;
}

std::wstring wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

// The outer size of a window of kStyle whose client area is w x h.
SIZE outerSize(int w, int h) {
  RECT r{0, 0, w, h};
  AdjustWindowRectEx(&r, kStyle, FALSE, 0);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

HWND hwndOf(uintptr_t w) {
  return reinterpret_cast<HWND>(w);
}

} // namespace

bool EditorWindow::displayAvailable(std::string& error) {
  if (GetDesktopWindow()) return true;
  error = "no desktop to show a window on";
  return false;
}

bool EditorWindow::open(HostedPlugin& plugin, const std::string& title, std::string& error) {
  close();
  mClosedByUser = false;
  if (!registerClass()) {
    error = "cannot register the editor frame's window class";
    return false;
  }
  mPlugin = &plugin;
  plugin.onEditorResize = [this](int w, int h) { return resizeFrame(w, h); };
  int w = 0, h = 0;
  if (!plugin.createEditor(error) || !plugin.editorSize(w, h)) {
    if (error.empty()) error = "the editor did not tell its size";
    close();
    return false;
  }
  // At the screen's top-left corner, so that the pointer of a fresh session (the screen's middle)
  // is not over the editor.
  const SIZE outer = outerSize(w, h);
  const HWND win = CreateWindowExW(0, kClassName, wide(title).c_str(), kStyle, 0, 0, outer.cx, outer.cy,
                                   nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!win) {
    error = "cannot create the editor frame window";
    close();
    return false;
  }
  auto* events = new FrameEvents;
  SetWindowLongPtrW(win, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(events));
  mDisplay = events;
  mWindow = reinterpret_cast<uintptr_t>(win);
  mW = w;
  mH = h;
  // The editor goes into a window that is on screen, as hosts show their plug-in window first.
  ShowWindow(win, SW_SHOWNORMAL);
  UpdateWindow(win);
  events->resized = false;
  if (!plugin.attachEditor(mWindow, error)) {
    close();
    return false;
  }
  return true;
}

// [main] The plug-in asked for another size (VST3 resizeView; CLAP request_resize, handed over
// by the loader).
bool EditorWindow::resizeFrame(int w, int h) {
  if (!mWindow || w < 1 || h < 1) return false;
  mW = w;
  mH = h;
  const SIZE outer = outerSize(w, h);
  return SetWindowPos(hwndOf(mWindow), nullptr, 0, 0, outer.cx, outer.cy,
                      SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE) != 0;
}

void EditorWindow::pump() {
  if (!mWindow) return;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  auto* events = static_cast<FrameEvents*>(mDisplay);
  if (events->closeAsked) mClosedByUser = true;
  if (events->resized) {
    events->resized = false;
    if (events->w != mW || events->h != mH) { // not the size we set: the user
      mW = events->w;
      mH = events->h;
      mPlugin->editorFrameResized(mW, mH);
    }
  }
  // A host closes the editor as soon as its window is closed.
  if (mClosedByUser) close();
}

// From the screen rather than the window: the editor draws with OpenGL, which a window's own
// device context does not hold.
bool EditorWindow::grab(RgbImage& out, std::string& error) {
  out = RgbImage{};
  const HWND win = hwndOf(mWindow);
  if (!win || !IsWindowVisible(win)) {
    error = "the editor window is not on screen";
    return false;
  }
  RECT r{};
  POINT origin{0, 0};
  if (!GetClientRect(win, &r) || !ClientToScreen(win, &origin) || r.right < 1 || r.bottom < 1) {
    error = "the editor window has no client area";
    return false;
  }
  const int w = r.right, h = r.bottom;
  const HDC screen = GetDC(nullptr);
  const HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h; // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (mem && bmp && bits) {
    const HGDIOBJ old = SelectObject(mem, bmp);
    ok = BitBlt(mem, 0, 0, w, h, screen, origin.x, origin.y, SRCCOPY | CAPTUREBLT) != 0;
    GdiFlush();
    if (ok) {
      out.w = w;
      out.h = h;
      out.rgb.resize(size_t(w) * size_t(h) * 3);
      const auto* px = static_cast<const uint8_t*>(bits); // B, G, R, unused
      for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
        out.rgb[i * 3 + 0] = px[i * 4 + 2];
        out.rgb[i * 3 + 1] = px[i * 4 + 1];
        out.rgb[i * 3 + 2] = px[i * 4 + 0];
      }
    }
    SelectObject(mem, old);
  }
  if (bmp) DeleteObject(bmp);
  if (mem) DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  if (!ok) error = "the screen's pixels could not be copied";
  return ok;
}

void EditorWindow::close() {
  closeEditor();
  if (mWindow) {
    SetWindowLongPtrW(hwndOf(mWindow), GWLP_USERDATA, 0);
    DestroyWindow(hwndOf(mWindow));
  }
  delete static_cast<FrameEvents*>(mDisplay);
  mWindow = 0;
  mDisplay = nullptr;
}

} // namespace host
