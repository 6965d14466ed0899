// A window that is never shown, of the class "TPUtilWindow". The search
// client's messages are posted to it and taken out of the owner thread's
// queue with PeekMessageA; none is ever dispatched.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// The methods below carry these names; the system's macros would rename them.
#undef PostMessage
#undef PeekMessage

#include "classlib/exceptions.h"
#include "platform/file_io.h"
#include "platform/util_window.h"

namespace platform {

namespace {

constexpr char kWindowClass[] = "TPUtilWindow";

// Every message sent to the window is answered with 0, without the default
// handling; posted ones never get here.
LRESULT CALLBACK AnswerNothing(HWND, UINT, WPARAM, LPARAM) { return 0; }

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<const char*>(&AnswerNothing), &module);
  return module;
}

HWND AsWindow(void* window) { return static_cast<HWND>(window); }

bool TakeMessage(HWND window, uint32_t& message) {
  MSG taken{};
  if (!PeekMessageA(&taken, window, 0, 0, PM_REMOVE)) return false;
  message = taken.message;
  return true;
}

}  // namespace

TUtilWindow::TUtilWindow() : FWindow(nullptr) {
  HINSTANCE module = ThisModule();
  WNDCLASSA windowClass{};
  // Creation runs on the default procedure: a 0 to WM_NCCREATE would abort it.
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.hInstance = module;
  windowClass.lpszClassName = kWindowClass;
  if (!RegisterClassA(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw EOSError("Cannot register the window class: " + SystemErrorText(static_cast<int>(GetLastError())));
  // A message-only window: it has a queue and no place on any desktop, so it
  // is never shown and needs no display.
  FWindow = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
  if (FWindow == nullptr)
    throw EOSError("Cannot create the utility window: " + SystemErrorText(static_cast<int>(GetLastError())));
  SetWindowLongPtrA(AsWindow(FWindow), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AnswerNothing));
}

TUtilWindow::~TUtilWindow() { DestroyWindow(AsWindow(FWindow)); }

void TUtilWindow::PostMessage(uint32_t message) { PostMessageA(AsWindow(FWindow), message, 0, 0); }

bool TUtilWindow::PeekMessage(uint32_t& message) { return TakeMessage(AsWindow(FWindow), message); }

bool TUtilWindow::WaitMessage(uint32_t& message, int timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    if (TakeMessage(AsWindow(FWindow), message)) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    // Wakes for a message posted after the look above, and for sent ones,
    // which the next PeekMessageA answers.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_POSTMESSAGE | QS_SENDMESSAGE);
  }
}

}  // namespace platform
