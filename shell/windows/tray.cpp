/*
 * Shows a notification-area icon whose clicks open a popup menu built from a trayMenu, and runs a
 * message loop on the calling thread until the quit signal is raised or the window is destroyed.
 * runTray registers a hidden window class, creates the window, stores a trayWindow in its user
 * data so trayProc can reach the menu, and then adds the icon. A left or right button release on
 * the icon shows the menu through showMenu, and a left double-click calls doubleClick. Raising
 * quit posts WM_CLOSE, the window's destruction posts WM_QUIT while the loop runs, and the icon is
 * removed once the loop ends.
 */
#include "shell/tray.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <memory>

#include "shell/box.h"
#include "shell/windows/wide.h"
#include "base/unique_handle.h"

namespace oxae {
namespace {

// The icon's notifications arrive as this message on the hidden window, with the mouse event in
// lParam.
constexpr UINT iconCallback = WM_APP + 1;
// Names the one icon this window owns; NIM_ADD and NIM_DELETE must pass the same value.
constexpr UINT iconId = 1;
constexpr const wchar_t* windowClass = L"OxabridgeTrayWindow";

#ifdef _WIN64
static_assert(sizeof(NOTIFYICONDATAW) == 976);
#endif

// What the window procedure reaches through the window's user data.
struct trayWindow {
  trayMenu* menu = nullptr;
  // Only a running loop is ended by the window's destruction; a WM_QUIT left behind
  // would end the next message box on this thread at once.
  bool looping = false;
};

using menuHandle = uniqueHandle<HMENU, DestroyMenu>;

// Builds a fresh popup at the cursor from the menu's current items on every call, so labels and
// checks reflect the latest state; the menu handle is destroyed on return.
void showMenu(HWND window, trayMenu& menu) {
  POINT at{};
  GetCursorPos(&at);
  menuHandle popup(CreatePopupMenu());
  if (!popup) return;
  for (const auto& item : menu.items()) {
    if (item.separator) {
      AppendMenuW(popup.get(), MF_SEPARATOR, 0, nullptr);
      continue;
    }
    // A label holding a NUL byte gives a null text pointer here.
    wide label(item.label);
    AppendMenuW(popup.get(), item.checked ? MF_CHECKED : MF_STRING, item.id, label.get());
  }
  // The window must be in the foreground before tracking, or the menu does not close when the user
  // clicks elsewhere.
  SetForegroundWindow(window);
  // With TPM_RETURNCMD the chosen item's id is the return value instead of a WM_COMMAND; a
  // dismissed menu returns 0, which is still passed to choose.
  auto chosen = TrackPopupMenu(popup.get(), TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
  menu.choose(static_cast<unsigned>(chosen));
}

LRESULT CALLBACK trayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null until runTray stores the state, so messages handled during CreateWindowExW see no state.
  auto* state = reinterpret_cast<trayWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case iconCallback:
      if (!state || !state->menu) return 0;
      if (lParam == WM_LBUTTONDBLCLK) state->menu->doubleClick();
      if (lParam == WM_LBUTTONUP || lParam == WM_RBUTTONUP) showMenu(window, *state->menu);
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      if (state && state->looping) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// Removes the window when the tray gives up before its loop.
using windowHandle = uniqueHandle<HWND, DestroyWindow>;

}  // namespace

// Blocks until the loop ends. On any setup failure it calls callbacks.quit if set, shows an error
// box and returns without looping. menu and state live in this frame, so the window's user data
// points at them only while runTray runs.
void runTray(const trayCallbacks& callbacks, signal& quit) {
  trayMenu menu(callbacks);
  trayWindow state{&menu};
  HINSTANCE instance = GetModuleHandleW(nullptr);

  WNDCLASSEXW windowType{};
  windowType.cbSize = sizeof(windowType);
  windowType.lpfnWndProc = trayProc;
  windowType.hInstance = instance;
  windowType.lpszClassName = windowClass;
  RegisterClassExW(&windowType);  // already registered is fine

  windowHandle window(
      CreateWindowExW(0, windowClass, L"Oxae-bridge", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr));
  if (!window) {
    if (callbacks.quit) callbacks.quit();
    box("Ikon tray gagal dibuat. Penghubung dihentikan.", boxIconError);
    return;
  }
  // From here trayProc can reach the menu.
  SetWindowLongPtrW(window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));

  // Resource 1 at 32×32, falling back to the stock application icon; LR_SHARED icons are not
  // destroyed here.
  auto icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, LR_SHARED));
  if (!icon) icon = LoadIconW(nullptr, IDI_APPLICATION);

  NOTIFYICONDATAW notifyIcon{};
  notifyIcon.cbSize = sizeof(notifyIcon);
  notifyIcon.hWnd = window.get();
  notifyIcon.uID = iconId;
  notifyIcon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  notifyIcon.uCallbackMessage = iconCallback;
  notifyIcon.hIcon = icon;
  std::wstring tip = widen(trayTooltip);
  // Keeps one unit free: szTip was zeroed by the {} initialiser, so the copy stays NUL-terminated
  // and a longer tip is cut short.
  std::size_t tipUnits = std::min(tip.size(), std::size(notifyIcon.szTip) - 1);
  std::wmemcpy(notifyIcon.szTip, tip.data(), tipUnits);
  // On this failure windowHandle still owns the window and destroys it on return.
  if (!Shell_NotifyIconW(NIM_ADD, &notifyIcon)) {
    if (callbacks.quit) callbacks.quit();
    box("Ikon tray tidak tersedia; penghubung dihentikan.", boxIconError);
    return;
  }

  // Set before the watcher exists, so a quit raised at once still ends the loop through
  // WM_DESTROY.
  state.looping = true;
  // The quit watcher only posts: the window is closed on its own thread.
  HWND target = window.take();  // from here the window ends through WM_CLOSE
  auto watcher = quit.onRaise([target] { PostMessageW(target, WM_CLOSE, 0, 0); });

  MSG message{};
  for (;;) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    // 0 means WM_QUIT and -1 an error; either one ends the loop.
    if (got == 0 || got == -1) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Removed so that a raise after return posts nothing.
  if (watcher) quit.forget(watcher);
  state.looping = false;
  // After a GetMessageW error the window can still exist; with looping cleared, destroying it
  // posts no WM_QUIT.
  if (IsWindow(target)) DestroyWindow(target);
  // Uses the same hWnd and uID the icon was added with.
  Shell_NotifyIconW(NIM_DELETE, &notifyIcon);
}

}  // namespace oxae
