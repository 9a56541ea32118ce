// Takes the picture of the Win32 dialog in docs/: runs the dialog on an
// emulated camera, presses "Update" once and, when the update has ended,
// copies the window from the screen into a 24-bit BMP file. Run on a real
// display (under Wine: a virtual desktop on a virtual X server).
//
//   torvane_win32_dialog_picture.exe OUTPUT.bmp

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

bool WriteWindowPicture(HWND window, const std::string& path) {
  RECT rect;
  ::GetWindowRect(window, &rect);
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

void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
  HWND dialog = g_dialog ? g_dialog->GetSafeHwnd() : nullptr;
  if (!dialog) return;
  ++g_tick;
  if (g_tick == 10) {  // shown and painted
    ::SendMessageW(::GetDlgItem(dialog, IDC_UPDATE), BM_CLICK, 0, 0);
  } else if (g_tick == 20) {  // repainted after the update
    g_written = WriteWindowPicture(dialog, g_output);
    ::PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.bmp\n", argv[0]);
    return 64;
  }
  g_output = argv[1];
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  ::InitCommonControlsEx(&controls);

  torvane::RecordingSleeper sleeper;
  torvane::SessionOptions options;
  options.simulate = {""};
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
