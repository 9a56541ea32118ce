// Takes the pictures of the Win32 dialog in docs/: runs the dialog on an
// emulated camera, presses "Update" once and, when the update has ended,
// copies the window from the screen into a 24-bit BMP file. --details
// opens the status box's details before a press, --failure after a press
// whose download fails, --choose presses "Update" over two cameras; each
// is taken with the box beside the window. Run on a real display (under
// Wine: a virtual desktop on a virtual X server).
//
//   torvane_win32_dialog_picture.exe OUTPUT.bmp [--details|--failure|--choose]

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/app_session.h"
#include "programming/firmware_image.h"
#include "support/recording_sleeper.h"
#include "torvane_dialog.h"

// After the portable headers: windows.h turns the status names into macros.
#include <windows.h>
#include <commctrl.h>

#include "resource.h"

namespace {

torvane::CTorvaneDlg* g_dialog = nullptr;
std::string g_output;
int g_tick = 0;
bool g_written = false;

bool WriteScreenPicture(const RECT& rect, const std::string& path) {
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as BMP files store it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ previous = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
  ::GdiFlush();
  const std::uint32_t stride = ((static_cast<std::uint32_t>(width) * 3 + 3) / 4) * 4;
  const std::uint32_t imageSize = stride * static_cast<std::uint32_t>(height);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = file.bfOffBits + imageSize;
  bool ok = false;
  if (FILE* out = std::fopen(path.c_str(), "wb")) {
    ok = std::fwrite(&file, sizeof file, 1, out) == 1 &&
         std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
         std::fwrite(bits, imageSize, 1, out) == 1;
    ok = std::fclose(out) == 0 && ok;
  }
  ::SelectObject(memory, previous);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  return ok;
}

bool WriteWindowPicture(HWND window, const std::string& path) {
  RECT rect;
  ::GetWindowRect(window, &rect);
  return WriteScreenPicture(rect, path);
}

std::string g_mode;
bool g_busy = false;  // a tick that runs a modal box is not entered again

// The box the dialog opened (details or chooser).
HWND OwnedBox(HWND dialog) {
  struct Search {
    HWND owner;
    HWND found;
  } search{dialog, nullptr};
  ::EnumThreadWindows(
      ::GetCurrentThreadId(),
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        if (::GetWindow(window, GW_OWNER) != s->owner || !::IsWindowVisible(window)) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void BoxTick(HWND dialog) {
  if (g_tick == 10) {  // shown, painted and the cameras looked at
    g_busy = true;
    if (g_mode == "--choose") {
      ::PostMessageW(::GetDlgItem(dialog, IDC_UPDATE), BM_CLICK, 0, 0);
    } else {
      if (g_mode == "--failure") ::SendMessageW(::GetDlgItem(dialog, IDC_UPDATE), BM_CLICK, 0, 0);
      g_busy = false;
      g_dialog->OpenDetails();  // runs modally: the next ticks come from its loop
    }
    g_busy = false;
  } else if (g_tick == 20) {  // the box stands below the window
    if (HWND box = OwnedBox(dialog)) {
      RECT window;
      ::GetWindowRect(dialog, &window);
      ::SetWindowPos(box, nullptr, window.left, window.bottom + 8, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER);
    }
  } else if (g_tick == 30) {
    HWND box = OwnedBox(dialog);
    if (!box) return;
    RECT window, boxRect, both;
    ::GetWindowRect(dialog, &window);
    ::GetWindowRect(box, &boxRect);
    ::UnionRect(&both, &window, &boxRect);
    g_written = WriteScreenPicture(both, g_output);
    ::PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
  } else if (g_tick == 40) {
    ::PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  }
}

void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
  HWND dialog = g_dialog ? g_dialog->GetSafeHwnd() : nullptr;
  if (!dialog || g_busy) return;
  ++g_tick;
  if (!g_mode.empty()) return BoxTick(dialog);
  if (g_tick == 10) {  // shown and painted
    ::SendMessageW(::GetDlgItem(dialog, IDC_UPDATE), BM_CLICK, 0, 0);
  } else if (g_tick == 20) {  // repainted after the update
    g_written = WriteWindowPicture(dialog, g_output);
    ::PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.bmp [--details|--failure|--choose]\n", argv[0]);
    return 64;
  }
  g_output = argv[1];
  if (argc == 3) g_mode = argv[2];
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  ::InitCommonControlsEx(&controls);

  torvane::RecordingSleeper sleeper;
  torvane::SessionOptions options;
  options.simulate = {""};
  // The flash stays busy after the status write: the download fails.
  if (g_mode == "--failure") options.simulate = {"stuck=wip"};
  if (g_mode == "--choose") options.simulate = {"chip=0x85", "chip=0xa3"};
  options.simulateGiven = true;
  options.sleeper = &sleeper;
  std::string error;
  bool usageError = false;
  auto session = torvane::AppSession::Create(options, &error, &usageError);
  if (!session) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  torvane::FirmwareImage image;
  torvane::CTorvaneDlg dialog(session->environment(), image);
  dialog.LookAtCamerasWhenShown();
  g_dialog = &dialog;
  const UINT_PTR timer = ::SetTimer(nullptr, 0, 100, &Tick);
  dialog.DoModal();
  ::KillTimer(nullptr, timer);
  g_dialog = nullptr;
  if (!g_written) {
    std::fprintf(stderr, "no picture was written\n");
    return 1;
  }
  return 0;
}
