// The plug-in's side of opening and closing its editor: compiled only into builds that carry the
// editor (the modules and kelvorra_editor), which define KELVORRA_WITH_EDITOR for core/Kelvorra.cpp.
// [main] The host's thread opens and closes; the editor's own thread does everything else.
#include "core/Kelvorra.hpp"
#include "ui/KelvorraUI.hpp"

#if !defined(KELVORRA_WITH_EDITOR)
#error "ui/PluginEditor.cpp belongs to builds that define KELVORRA_WITH_EDITOR"
#endif

void* Kelvorra::OpenWindow(void* parent) {
  CloseWindow(); // opened again without a close
  int32_t w = editorWidth.load(), h = editorHeight.load();
  if (w < 100 || h < 100) {
    w = 720;
    h = 440;
  }
  SetEditorSize(w, h);
  editor = new KelvorraUI();
  if (!editor->Open(reinterpret_cast<uintptr_t>(parent), w, h, this)) {
    delete editor; // no X server
    editor = nullptr;
    return nullptr;
  }
  return parent;
}

void Kelvorra::CloseWindow() {
  SetEditorSize(editorWidth.load(), editorHeight.load());
  delete editor; // closes it and joins its thread
  editor = nullptr;
}

// Read under the lock that hands the made window from the editor thread to Open.
uintptr_t Kelvorra::EditorWindowHandle() const {
  if (!editor) return 0;
  std::lock_guard<std::mutex> lock(editor->madeLock);
  return editor->windowAttempted ? uintptr_t(editor->embedWindow) : 0;
}
