/*
 * Checks the Win32 frontend in two ways. First, its dialog, string, icon and version resources are
 * read straight out of the running test executable and compared field by field. Second, the live
 * dialog is run modally while scripted steps act on it. ModalRun drives each live test with a
 * thread timer, and any running message loop dispatches its ticks. So a step can post a click and
 * return, and the next step then inspects the box that click opened, from inside that box's own
 * loop. The Win32Dialog fixture's Open builds the session and dialog and must come before any
 * ModalRun.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_session.h"
#include "app/flash_write_guard.h"
#include "app/outcome.h"
#include "minimised_icon.h"
#include "programming/firmware_image.h"
#include "support/recording_sleeper.h"
#include "torvane_dialog.h"

// After the portable headers: windows.h turns the status names into macros.
#include <windows.h>
#include <commctrl.h>

#include "resource.h"

namespace torvane {
namespace {

// The expected numbers are half of each spare space: (100 − 32) / 2 = 34 and (60 − 32) / 2 = 14.
static_assert(CentredIconOrigin(100, 60, 32, 32).x == 34);
static_assert(CentredIconOrigin(100, 60, 32, 32).y == 14);
// Here the spare space is 31 − 32 = −1, and −1 / 2 gives 0, not −1.
static_assert(CentredIconOrigin(31, 31, 32, 32).x == 0);  // truncates toward zero

// Returns at most 511 characters; a failed read leaves the text empty.
std::wstring WindowText(HWND window) {
  wchar_t text[512] = {};
  ::GetWindowTextW(window, text, 512);
  return text;
}

// For dialog windows the predefined class reads back as "#32770", which the owned-dialog search
// relies on.
std::wstring ClassOf(HWND window) {
  wchar_t name[128] = {};
  ::GetClassNameW(window, name, 128);
  return name;
}

// Converts a template rectangle into pixels with the dialog's own font, so template numbers can be
// compared with real window positions. For example, the client area is expected to equal the
// mapped rectangle for 0, 0, 179, 76.
RECT DialogUnits(HWND dialog, int x, int y, int width, int height) {
  RECT rect{x, y, x + width, y + height};
  ::MapDialogRect(dialog, &rect);
  return rect;
}

// GetWindowRect gives screen coordinates; mapping both corners into the dialog's client area gives
// the same frame a template's x and y use.
RECT PlaceInDialog(HWND dialog, HWND control) {
  RECT rect;
  ::GetWindowRect(control, &rect);
  ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// Compares edge by edge so that a failure names the edge and the control.
void ExpectRect(const RECT& actual, const RECT& expected, const char* what) {
  EXPECT_EQ(actual.left, expected.left) << what;
  EXPECT_EQ(actual.top, expected.top) << what;
  EXPECT_EQ(actual.right, expected.right) << what;
  EXPECT_EQ(actual.bottom, expected.bottom) << what;
}

// The modal dialog, run to its end, with steps taken one per timer tick
// inside its message loop (nested loops, e.g. the about box, included).
class ModalRun {
 public:
  using Step = std::function<void(HWND dialog)>;

  // Steps run in the given order, at most one per timer tick, until they run out or the dialog
  // ends.
  ModalRun(CTorvaneDlg& dialog, std::vector<Step> steps) : dialog_(dialog), steps_(std::move(steps)) {}

  // current_ is set before the timer starts because the timer callback has no other way to reach
  // this object. DoModal blocks until the dialog ends, so only one ModalRun may be running at a
  // time.
  std::intptr_t Run() {
    current_ = this;
    // A timer with no window posts WM_TIMER to the thread's queue. The dialog's loop therefore
    // calls Tick every 20 ms, and so does any nested loop, such as the about box's or the
    // chooser's.
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 20, &ModalRun::Tick);
    const std::intptr_t result = dialog_.DoModal();
    ::KillTimer(nullptr, timer);
    current_ = nullptr;
    return result;
  }

  // Counts steps started, so it equals the step count only if every step began before the dialog
  // closed.
  std::size_t stepsTaken() const { return next_; }

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    ModalRun* self = current_;
    // busy_ handles a step that enters a modal loop through SendMessage. The ticks dispatched by
    // that loop return here without starting the next step until the current one returns.
    if (!self || self->busy_ || self->next_ >= self->steps_.size()) return;
    HWND dialog = self->dialog_.GetSafeHwnd();
    if (!dialog) return;
    self->busy_ = true;
    // next_ advances before the call, so a running step already counts as taken.
    const std::size_t step = self->next_++;
    self->steps_[step](dialog);
    self->busy_ = false;
  }

  // A plain TIMERPROC carries no user pointer, so the running instance is reached through this
  // static.
  static inline ModalRun* current_ = nullptr;
  CTorvaneDlg& dialog_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  bool busy_ = false;
};

// A dialog template as the resource holds it (the extended form).
struct TemplateItem {
  DWORD style = 0;
  DWORD exStyle = 0;
  int x = 0, y = 0, width = 0, height = 0;
  // A DWORD, as the extended template stores it; a static's id may therefore need masking to 16
  // bits.
  DWORD id = 0;
  std::wstring className;  // "#128" style for a predefined class ordinal
  std::wstring text;
};
// Keeps only the fields the tests compare; the dialog's own x and y are read and dropped.
struct DialogTemplate {
  DWORD style = 0;
  DWORD exStyle = 0;
  int width = 0, height = 0;
  std::wstring caption;
  int pointSize = 0;
  std::wstring font;
  std::vector<TemplateItem> items;
};

// Reads unaligned values with memcpy and advances a raw pointer with no end check. Callers must
// walk the format exactly, because a wrong read shifts every later field.
class TemplateReader {
 public:
  explicit TemplateReader(const BYTE* at) : at_(at) {}
  WORD Word() { return Take<WORD>(); }
  DWORD Dword() { return Take<DWORD>(); }
  short Short() { return Take<short>(); }
  BYTE Byte() { return Take<BYTE>(); }
  // A string, or 0xFFFF and an ordinal (written as "#N"; the predefined
  // classes' ordinals by their names).
  std::wstring NameOrOrdinal(bool className = false) {
    // A first word of 0xFFFF means an ordinal follows instead of a string.
    const WORD first = Word();
    if (first == 0xFFFF) {
      const WORD ordinal = Word();
      // Only class fields map ordinals to names. An item class of 0xFFFF 0x0082 gives "Static",
      // while an item text of 0xFFFF 0x0080 gives "#128", as the about box's icon row expects.
      switch (className ? ordinal : 0) {
        case 0x80: return L"Button";
        case 0x81: return L"Edit";
        case 0x82: return L"Static";
        default: return L"#" + std::to_wstring(ordinal);
      }
    }
    std::wstring text;
    // Otherwise the text is zero-terminated UTF-16, read word by word; an empty string is just its
    // 0 and yields L"".
    for (WORD c = first; c != 0; c = Word()) text += static_cast<wchar_t>(c);
    return text;
  }
  // Each item of the extended template starts on a 4-byte boundary, so padding after the previous
  // item's creation data is skipped here.
  void AlignDword() {
    while (reinterpret_cast<std::uintptr_t>(at_) % 4) ++at_;
  }
  void Skip(std::size_t bytes) { at_ += bytes; }

 private:
  template <class T>
  T Take() {
    T value;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  const BYTE* at_;
};

// Reads from the running executable's own module. A missing resource or a non-extended template
// gives an empty DialogTemplate, so the tests' size assertions fail instead of reading garbage.
DialogTemplate LoadTemplate(int id) {
  DialogTemplate out;
  HRSRC resource = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));  // RT_DIALOG
  if (!resource) return out;
  TemplateReader in(static_cast<const BYTE*>(::LockResource(::LoadResource(nullptr, resource))));
  // Version 1 followed by the 0xFFFF signature marks the extended form. If the first word differs,
  // the second is never read.
  if (in.Word() != 1 || in.Word() != 0xFFFF) return out;  // DLGTEMPLATEEX only
  in.Dword();                                               // help id
  out.exStyle = in.Dword();
  out.style = in.Dword();
  // The item count drives the item loop below.
  const WORD count = in.Word();
  // The dialog's x and y, which are not kept.
  in.Short();
  in.Short();
  out.width = in.Short();
  out.height = in.Short();
  // The menu and window class are read only to move past them.
  in.NameOrOrdinal();  // menu
  in.NameOrOrdinal();  // class
  out.caption = in.NameOrOrdinal();
  // The font block is present only with DS_SETFONT: point size, weight, italic, charset, then the
  // face name.
  if (out.style & DS_SETFONT) {
    out.pointSize = in.Word();
    in.Word();
    in.Byte();
    in.Byte();
    out.font = in.NameOrOrdinal();
  }
  for (WORD i = 0; i < count; ++i) {
    in.AlignDword();
    TemplateItem item;
    in.Dword();  // help id
    item.exStyle = in.Dword();
    item.style = in.Dword();
    item.x = in.Short();
    item.y = in.Short();
    item.width = in.Short();
    item.height = in.Short();
    item.id = in.Dword();
    // The class comes first, mapped to names for the predefined button, edit and static ordinals;
    // the text follows.
    item.className = in.NameOrOrdinal(/*className=*/true);
    item.text = in.NameOrOrdinal();
    // A word giving the length of the item's creation data, then that many bytes, all skipped.
    in.Skip(in.Word());
    out.items.push_back(item);
  }
  return out;
}

TEST(Win32Resources, TheMainDialogTemplateHoldsItsControlsInOrder) {
  const DialogTemplate t = LoadTemplate(IDD_TORVANE_DIALOG);
  // Styles are compared exactly, so any added or missing flag fails, not just the ones the dialog
  // relies on.
  EXPECT_EQ(t.style, static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
                                        DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS));
  EXPECT_EQ(t.exStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
  EXPECT_EQ(t.width, 179);
  EXPECT_EQ(t.height, 76);
  EXPECT_EQ(t.caption, L"Zanfor QV-5830 Webcam Update");
  EXPECT_EQ(t.pointSize, 9);
  EXPECT_EQ(t.font, L"MS Shell Dlg");
  const DWORD shown = WS_CHILD | WS_VISIBLE;
  const TemplateItem expected[] = {
      {shown | BS_PUSHBUTTON, 0, 64, 30, 55, 19, IDC_UPDATE, L"Button", L"Update"},
      {shown | ES_CENTER | ES_MULTILINE | ES_READONLY, 0, 7, 4, 164, 21, IDC_STATUS, L"Edit", L""},
      {shown | WS_BORDER | PBS_SMOOTH, 0, 7, 56, 164, 11, IDC_PROGRESS, L"msctls_progress32", L""},
  };
  // ASSERT rather than EXPECT, so the loop never indexes past the expected array.
  ASSERT_EQ(t.items.size(), std::size(expected));
  for (std::size_t i = 0; i < t.items.size(); ++i) {
    const TemplateItem& a = t.items[i];
    const TemplateItem& e = expected[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(a.id, e.id);
    EXPECT_EQ(a.style, e.style);
    EXPECT_EQ(a.exStyle, e.exStyle);
    // The class name is compared case-insensitively, because a class given by name keeps the case
    // it was written in.
    EXPECT_EQ(_wcsicmp(a.className.c_str(), e.className.c_str()), 0);
    EXPECT_EQ(a.text, e.text);
    EXPECT_EQ((std::vector<int>{a.x, a.y, a.width, a.height}),
              (std::vector<int>{e.x, e.y, e.width, e.height}));
  }
}

// The expected texts are Traditional Chinese.
TEST(Win32Resources, TheAboutBoxTemplateAndStringsAreTraditionalChinese) {
  const DialogTemplate t = LoadTemplate(IDD_ABOUTBOX);
  EXPECT_EQ(t.style, static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME |
                                        DS_SETFONT | DS_FIXEDSYS));
  EXPECT_EQ(t.width, 235);
  EXPECT_EQ(t.height, 55);
  EXPECT_EQ(t.caption, L"關於 Torvane");
  const DWORD shown = WS_CHILD | WS_VISIBLE;
  const TemplateItem expected[] = {
      {shown | SS_ICON, 0, 11, 17, 20, 20, 0xFFFF, L"Static", L"#128"},
      {shown | SS_LEFT | SS_NOPREFIX | WS_GROUP, 0, 40, 10, 119, 8, 0xFFFF, L"Static", L"Torvane 1.0 版"},
      {shown | BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, 178, 7, 50, 16, IDOK, L"Button", L"確定"},
  };
  ASSERT_EQ(t.items.size(), std::size(expected));
  for (std::size_t i = 0; i < t.items.size(); ++i) {
    const TemplateItem& a = t.items[i];
    const TemplateItem& e = expected[i];
    SCOPED_TRACE(i);
    // The id is masked to 16 bits so that a stored 0xFFFF and a stored 0xFFFFFFFF both match the
    // expected 0xFFFF.
    EXPECT_EQ(a.id & 0xFFFF, e.id);
    EXPECT_EQ(a.style, e.style);
    EXPECT_EQ(_wcsicmp(a.className.c_str(), e.className.c_str()), 0);
    EXPECT_EQ(a.text, e.text);
    EXPECT_EQ((std::vector<int>{a.x, a.y, a.width, a.height}),
              (std::vector<int>{e.x, e.y, e.width, e.height}));
  }

  const wchar_t* item = nullptr;
  // With a buffer length of 0, LoadStringW stores a pointer to the resource's own text, which need
  // not be zero-terminated. The string is therefore built from the returned length.
  const int length = ::LoadStringW(nullptr, IDS_ABOUTBOX, reinterpret_cast<LPWSTR>(&item), 0);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::wstring(item, static_cast<std::size_t>(length)), L"關於 Torvane(&A)...");
}

TEST(Win32Resources, TheIconHasItsThreeSizesAndTheVersionIsTheProducts) {
  // Each size is loaded separately and its colour bitmap's width is checked against it.
  for (const int size : {16, 32, 48}) {
    HICON icon = static_cast<HICON>(
        ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON, size,
                     size, 0));
    ASSERT_TRUE(icon) << size;
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(icon);
  }

  wchar_t path[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  // A size of 0 means the executable has no version resource.
  const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path, 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedLength = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedLength));
  // The high word is the major number and the low word the minor, so 0x00010000 and 0x00000001
  // read as 1.0.0.1.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
  // Both names are looked up in the same language and code-page block.
  for (const wchar_t* key : {L"\\StringFileInfo\\040403b6\\InternalName",
                             L"\\StringFileInfo\\040403b6\\OriginalFilename"}) {
    wchar_t* value = nullptr;
    UINT valueLength = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&value), &valueLength))
        << key;
    EXPECT_EQ(std::wstring(value), L"Torvane.exe");
  }
}

class Win32Dialog : public ::testing::Test {
 protected:
  // simulateGiven is set only for a non-empty list. Open({}) therefore leaves the system's own
  // devices, while Open({""}) gives the single emulated camera the update tests use.
  void Open(std::vector<std::string> simulate) {
    SessionOptions options;
    options.simulate = std::move(simulate);
    options.simulateGiven = !options.simulate.empty();
    options.sleeper = &sleeper;
    std::string error;
    bool usageError = false;
    session = AppSession::Create(options, &error, &usageError);
    ASSERT_TRUE(session) << error;
    // The dialog is built on the session's environment and the fixture's image. As the last member
    // declared, the dialog is destroyed first, while both are still alive.
    dialog = std::make_unique<CTorvaneDlg>(session->environment(), image);
  }

  // Posted, so the close runs from the dialog's loop after the step returns; DoModal then gives
  // IDCANCEL.
  static void Close(HWND window) { ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0); }

  RecordingSleeper sleeper;
  std::unique_ptr<AppSession> session;
  FirmwareImage image;
  std::unique_ptr<CTorvaneDlg> dialog;
};

TEST_F(Win32Dialog, LaysOutTheTemplateInDialogUnits) {
  Open({});
  // A single step checks the whole layout once the dialog is shown.
  ModalRun run(*dialog, {[](HWND d) {
                 EXPECT_EQ(WindowText(d), L"Zanfor QV-5830 Webcam Update");
                 const LONG style = ::GetWindowLongW(d, GWL_STYLE);
                 EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_POPUP), WS_CAPTION | WS_SYSMENU | WS_POPUP);
                 EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0);
                 EXPECT_TRUE(::GetWindowLongW(d, GWL_EXSTYLE) & WS_EX_APPWINDOW);
                 RECT client;
                 ::GetClientRect(d, &client);
                 ExpectRect(client, DialogUnits(d, 0, 0, 179, 76), "client area");

                 struct Control {
                   int id;
                   const wchar_t* className;
                   int x, y, width, height;
                 };
                 // In the template's order.
                 const Control controls[] = {
                     {IDC_UPDATE, L"Button", 64, 30, 55, 19},
                     {IDC_STATUS, L"Edit", 7, 4, 164, 21},
                     {IDC_PROGRESS, L"msctls_progress32", 7, 56, 164, 11},
                 };
                 // A dialog built from a template creates its children in template order, so
                 // walking the children from GW_CHILD meets them in the order listed above.
                 HWND child = ::GetWindow(d, GW_CHILD);
                 for (const Control& c : controls) {
                   ASSERT_TRUE(child) << c.id;
                   EXPECT_EQ(::GetDlgCtrlID(child), c.id);
                   EXPECT_EQ(_wcsicmp(ClassOf(child).c_str(), c.className), 0) << c.id;
                   ExpectRect(PlaceInDialog(d, child), DialogUnits(d, c.x, c.y, c.width, c.height),
                              std::to_string(c.id).c_str());
                   child = ::GetWindow(child, GW_HWNDNEXT);
                 }

                 const LONG button = ::GetWindowLongW(::GetDlgItem(d, IDC_UPDATE), GWL_STYLE);
                 EXPECT_EQ(button & BS_TYPEMASK, BS_PUSHBUTTON);
                 EXPECT_FALSE(button & WS_TABSTOP);
                 const LONG status = ::GetWindowLongW(::GetDlgItem(d, IDC_STATUS), GWL_STYLE);
                 EXPECT_EQ(status & (ES_CENTER | ES_MULTILINE | ES_READONLY),
                           ES_CENTER | ES_MULTILINE | ES_READONLY);
                 EXPECT_FALSE(status & (WS_BORDER | WS_VSCROLL | WS_HSCROLL));
                 // The progress bar's border is its own to draw: the
                 // template's styles are checked on the template.
                 EXPECT_TRUE(::GetWindowLongW(::GetDlgItem(d, IDC_PROGRESS), GWL_STYLE) & PBS_SMOOTH);
                 Close(d);
               }});
  EXPECT_EQ(run.Run(), IDCANCEL);
  // Shows that the single step ran before the close.
  EXPECT_EQ(run.stepsTaken(), 1u);
}

TEST_F(Win32Dialog, ShowsTheWelcomeAndAddsTheAboutItemAfterASeparator) {
  Open({});
  ModalRun run(*dialog, {[](HWND d) {
                 wchar_t status[512] = {};
                 ::GetDlgItemTextW(d, IDC_STATUS, status, 512);
                 EXPECT_EQ(std::wstring(status),
                           L"Please connect your Zanfor QV-5830 webcam to the system and press the "
                           L"\"Update\" button below.\r\n");
                 EXPECT_EQ(WindowText(::GetDlgItem(d, IDC_UPDATE)), L"Update");

                 HMENU menu = ::GetSystemMenu(d, FALSE);
                 ASSERT_TRUE(menu);
                 const int count = ::GetMenuItemCount(menu);
                 ASSERT_GE(count, 2);
                 MENUITEMINFOW separator{};
                 separator.cbSize = sizeof separator;
                 separator.fMask = MIIM_FTYPE;
                 // The last two items are the separator and the about item, so the separator is at
                 // count − 2.
                 ASSERT_TRUE(::GetMenuItemInfoW(menu, count - 2, TRUE, &separator));
                 EXPECT_TRUE(separator.fType & MFT_SEPARATOR);
                 EXPECT_EQ(::GetMenuItemID(menu, count - 1), static_cast<UINT>(IDM_ABOUTBOX));
                 wchar_t item[128] = {};
                 ::GetMenuStringW(menu, count - 1, item, 128, MF_BYPOSITION);
                 EXPECT_EQ(std::wstring(item), L"關於 Torvane(&A)...");
                 Close(d);
               }});
  EXPECT_EQ(run.Run(), IDCANCEL);
}

TEST_F(Win32Dialog, UpdateWithoutACameraAsksForItAndKeepsTheButton) {
  Open({});  // the system's own devices: none under a test machine's Wine
  ModalRun run(*dialog, {[](HWND d) {
                 HWND button = ::GetDlgItem(d, IDC_UPDATE);
                 ::SendMessageW(button, BM_CLICK, 0, 0);
                 wchar_t status[512] = {};
                 ::GetDlgItemTextW(d, IDC_STATUS, status, 512);
                 EXPECT_EQ(std::wstring(status), L"Please plug in Zanfor 5830 webcam(2).\r\n");
                 EXPECT_EQ(WindowText(button), L"Update");
                 EXPECT_TRUE(::IsWindowEnabled(button));
                 Close(d);
               }});
  EXPECT_EQ(run.Run(), IDCANCEL);
  // The outcome stays readable after DoModal returns, because the fixture still holds the dialog.
  EXPECT_EQ(dialog->procedure().lastOutcome(), UpdateOutcome::NoCamera);
}

TEST_F(Win32Dialog, UpdateOfTheEmulatedCameraCompletesAndDoneCloses) {
  Open({""});
  ModalRun run(*dialog, {[](HWND d) {
                 HWND button = ::GetDlgItem(d, IDC_UPDATE);
                 ::SendMessageW(button, BM_CLICK, 0, 0);
                 wchar_t status[512] = {};
                 ::GetDlgItemTextW(d, IDC_STATUS, status, 512);
                 EXPECT_EQ(std::wstring(status), L"Update completed,please reboot your system.\r\n");
                 EXPECT_EQ(WindowText(button), L"Done");
                 // PBM_GETRANGE with FALSE returns the upper limit, so a full bar shows its
                 // position equal to that limit.
                 EXPECT_EQ(::SendDlgItemMessageW(d, IDC_PROGRESS, PBM_GETPOS, 0, 0),
                           ::SendDlgItemMessageW(d, IDC_PROGRESS, PBM_GETRANGE, FALSE, 0));
                 ::SendMessageW(button, BM_CLICK, 0, 0);  // "Done" ends the dialog
               }});
  EXPECT_EQ(run.Run(), IDCANCEL);
  // The second click ends the dialog, and the outcome it records is Closed, not Completed.
  EXPECT_EQ(dialog->procedure().lastOutcome(), UpdateOutcome::Closed);
}

// The reason a window gives for refusing the end of the session, where the
// system keeps it: Wine 8 has no ShutdownBlockReasonQuery, and calling its
// placeholder ends the process.
bool BlockReason(HWND window, std::wstring* reason) {
  using Query = BOOL(WINAPI*)(HWND, LPWSTR, DWORD*);
  // The exported wine_get_version marks a Wine process; the query is never called there.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) return false;
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "ShutdownBlockReasonQuery")));
  wchar_t text[128] = {};
  DWORD length = 128;
  // On input, length is the buffer's capacity in characters. A missing export or a refused query
  // leaves reason untouched and returns false.
  if (!query || !query(window, text, &length)) return false;
  *reason = text;
  return true;
}

// What the window answers when asked whether the session may end.
LRESULT QueryEndSession(HWND dialog) {
  // A nonzero answer lets the session end; zero refuses it.
  return ::SendMessageW(dialog, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
}

// The system's guard, as far as the dialog can tell: asked at the start and
// the end of its hold, the dialog refuses the end of the session.
class QueryingGuard final : public FlashWriteGuard {
 public:
  // Each call records the dialog's answer at that moment, along with the reason, where the system
  // reports one.
  void Enter() override { Record("enter"); }
  void Leave() override { Record("leave"); }
  // Must be set before the first Enter, because Record sends its query to this window.
  HWND dialog = nullptr;
  std::vector<std::string> answers;
  std::vector<std::wstring> reasons;

 private:
  void Record(const char* when) {
    std::string answer = when;
    answer += QueryEndSession(dialog) ? ": yes" : ": no";
    answers.push_back(answer);
    std::wstring reason;
    if (BlockReason(dialog, &reason)) reasons.push_back(reason);
  }
};

// The session may end before and after the update; only within the guard's hold is it refused.
TEST_F(Win32Dialog, WhileTheFlashIsWrittenTheEndOfTheSessionIsRefused) {
  Open({""});
  QueryingGuard system;
  dialog->SetWriteGuard(&system);
  std::vector<std::wstring> reasonsAfter;
  ModalRun run(*dialog, {[&](HWND d) {
                 system.dialog = d;
                 EXPECT_TRUE(QueryEndSession(d));
                 ::SendMessageW(::GetDlgItem(d, IDC_UPDATE), BM_CLICK, 0, 0);
                 // The click was sent, not posted, so the update and its hold have both finished
                 // by this point.
                 EXPECT_TRUE(QueryEndSession(d));
                 std::wstring reason;
                 if (BlockReason(d, &reason)) reasonsAfter.push_back(reason);
                 Close(d);
               }});
  EXPECT_EQ(run.Run(), IDCANCEL);
  EXPECT_EQ(dialog->procedure().lastOutcome(), UpdateOutcome::Completed);
  // Both answers are "no": the refusal is already in place when the hold starts and still in place
  // when it ends.
  EXPECT_EQ(system.answers, (std::vector<std::string>{"enter: no", "leave: no"}));
  // Where the system keeps the reason (Wine does not), it is the dialog's
  // for the whole write, and gone after it.
  for (const std::wstring& reason : system.reasons) {
    EXPECT_EQ(reason, L"Writing the camera's firmware");
  }
  EXPECT_TRUE(reasonsAfter.empty());
}

// A dialog of this thread owned by owner (shown or not yet shown): the
// about box, the camera chooser or the details box.
HWND FindAboutBox(HWND owner) {
  struct Search {
    HWND owner;
    HWND found;
  } search{owner, nullptr};
  ::EnumThreadWindows(
      ::GetCurrentThreadId(),
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        // "#32770" is the predefined dialog class, so any dialog-class window with this owner
        // matches.
        if (::GetWindow(window, GW_OWNER) != s->owner || ClassOf(window) != L"#32770") return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Commands 0x0010 and 0x001F both open the about box, while 0x0020 does not; each is posted and
// then checked on the following tick.
TEST_F(Win32Dialog, SystemCommandsWithTheAboutIdentifierOpenTheAboutBox) {
  Open({});
  std::vector<ModalRun::Step> steps;
  // 0x0020 is not ours: nothing opens.
  steps.push_back([](HWND d) { ::PostMessageW(d, WM_SYSCOMMAND, 0x0020, 0); });
  steps.push_back([](HWND d) { EXPECT_EQ(FindAboutBox(d), nullptr); });
  for (const WPARAM command : {WPARAM{0x0010}, WPARAM{0x001F}}) {
    // Posting lets the dialog's loop open the about box after this step returns. The next tick
    // then comes from inside the about box's own loop, where the box is inspected and closed with
    // IDOK.
    steps.push_back([command](HWND d) { ::PostMessageW(d, WM_SYSCOMMAND, command, 0); });
    steps.push_back([command](HWND d) {
      HWND about = FindAboutBox(d);
      ASSERT_TRUE(about) << command;
      EXPECT_EQ(WindowText(about), L"關於 Torvane");
      EXPECT_EQ(WindowText(::GetDlgItem(about, IDOK)), L"確定");
      bool versionLine = false;
      for (HWND child = ::GetWindow(about, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        versionLine = versionLine || WindowText(child) == L"Torvane 1.0 版";
      }
      EXPECT_TRUE(versionLine);
      RECT client;
      ::GetClientRect(about, &client);
      ExpectRect(client, DialogUnits(about, 0, 0, 235, 55), "about box");
      ::SendMessageW(about, WM_COMMAND, IDOK, 0);
    });
  }
  // After each IDOK, the box is gone before the dialog closes.
  steps.push_back([](HWND d) {
    EXPECT_EQ(FindAboutBox(d), nullptr);
    Close(d);
  });
  const std::size_t count = steps.size();
  ModalRun run(*dialog, std::move(steps));
  EXPECT_EQ(run.Run(), IDCANCEL);
  // Every step ran, so each check above really happened inside its box's loop.
  EXPECT_EQ(run.stepsTaken(), count);
}

HWND FindOwnedDialog(HWND owner) { return FindAboutBox(owner); }

// The text of a message box: its one static text besides the icon.
std::wstring MessageText(HWND box) {
  std::wstring text;
  for (HWND child = ::GetWindow(box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    if (_wcsicmp(ClassOf(child).c_str(), L"Static") == 0 && !WindowText(child).empty()) {
      text = WindowText(child);
    }
  }
  return text;
}

std::wstring StatusText(HWND dialog) {
  wchar_t status[512] = {};
  ::GetDlgItemTextW(dialog, IDC_STATUS, status, 512);
  return status;
}

// A click on the status box, as the mouse gives it.
void ClickStatus(HWND dialog) {
  HWND status = ::GetDlgItem(dialog, IDC_STATUS);
  ::PostMessageW(status, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 5));
  ::PostMessageW(status, WM_LBUTTONUP, 0, MAKELPARAM(10, 5));
}

TEST_F(Win32Dialog, TheCameraIsNamedBeforeTheUpdateAndAFailureTellsItsReasonOnAClick) {
  Open({"stuck=wip"});
  // Makes the dialog look at the cameras as it opens, so the first step can read details that name
  // the camera before any update.
  dialog->LookAtCamerasWhenShown();
  std::string before;
  std::wstring shown, title;
  ModalRun run(*dialog, {[&](HWND) { before = dialog->presenter().details(); },
                         [&](HWND d) {
                           ::SendMessageW(::GetDlgItem(d, IDC_UPDATE), BM_CLICK, 0, 0);
                           // The click was sent, so the download has already failed and the status
                           // shows it.
                           EXPECT_EQ(StatusText(d), L"Upgrade failed\r\n");
                           ClickStatus(d);
                         },
                         [&](HWND d) {
                           // This tick comes from inside the details box's own loop, which is how
                           // the box can be found and read here.
                           HWND box = FindOwnedDialog(d);
                           ASSERT_TRUE(box);
                           title = WindowText(box);
                           shown = MessageText(box);
                           ::SendMessageW(box, WM_COMMAND, IDOK, 0);
                         },
                         [&](HWND d) {
                           // The window's texts stand as they were.
                           EXPECT_EQ(StatusText(d), L"Upgrade failed\r\n");
                           EXPECT_EQ(WindowText(::GetDlgItem(d, IDC_UPDATE)), L"Update");
                           Close(d);
                         }});
  EXPECT_EQ(run.Run(), IDCANCEL);
  // Checked after the run, on texts the steps captured, so a failed search prints the whole
  // details text.
  EXPECT_NE(before.find("Camera: Emulated camera 1 ["), std::string::npos) << before;
  EXPECT_NE(before.find("Firmware: v128 \u2192 v132 (update available)"), std::string::npos)
      << before;
  const std::string& details = dialog->presenter().details();
  EXPECT_NE(details.find("Reason: the download failed"), std::string::npos) << details;
  EXPECT_NE(details.find("Next step: "), std::string::npos) << details;
  EXPECT_EQ(title, L"Details");
  EXPECT_NE(shown.find(L"Reason: the download failed"), std::wstring::npos);
  EXPECT_NE(shown.find(L"Next step: "), std::wstring::npos);
}

struct ChooserCase {
  // A pick of 1 chooses the second row.
  int pick;  // the row chosen; -1 cancels
  const wchar_t* status;
};

class Win32Chooser : public Win32Dialog, public ::testing::WithParamInterface<ChooserCase> {};

TEST_P(Win32Chooser, SeveralCamerasTakingTheUpdateAreAskedAbout) {
  const ChooserCase c = GetParam();
  Open({"chip=0x85", "chip=0xa3"});
  std::vector<std::wstring> rows;
  bool okEnabledFirst = true;
  // The click is posted, so the chooser's modal loop dispatches the next step.
  ModalRun run(*dialog, {[&](HWND d) { ::PostMessageW(::GetDlgItem(d, IDC_UPDATE), BM_CLICK, 0, 0); },
                         [&](HWND d) {
                           HWND chooser = FindOwnedDialog(d);
                           ASSERT_TRUE(chooser);
                           EXPECT_EQ(WindowText(chooser), L"Choose the camera");
                           HWND list = ::GetDlgItem(chooser, IDC_CAMERA_LIST);
                           const LRESULT count = ::SendMessageW(list, LB_GETCOUNT, 0, 0);
                           for (LRESULT i = 0; i < count; ++i) {
                             wchar_t row[512] = {};
                             ::SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i),
                                            reinterpret_cast<LPARAM>(row));
                             rows.push_back(row);
                           }
                           // The chooser opens with no row selected and its OK button disabled,
                           // and it is asked before any choice is made.
                           EXPECT_EQ(::SendMessageW(list, LB_GETCURSEL, 0, 0), LB_ERR);
                           okEnabledFirst = ::IsWindowEnabled(::GetDlgItem(chooser, IDOK));
                           if (c.pick < 0) {
                             ::SendMessageW(chooser, WM_COMMAND, IDCANCEL, 0);
                             return;
                           }
                           ::SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(c.pick), 0);
                           ::SendMessageW(chooser, WM_COMMAND, IDOK, 0);
                         },
                         [&](HWND d) {
                           EXPECT_EQ(StatusText(d), c.status);
                           Close(d);
                         }});
  EXPECT_EQ(run.Run(), IDCANCEL);
  EXPECT_FALSE(okEnabledFirst);
  ASSERT_EQ(rows.size(), 2u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // rfind from position 0 returning 0 means the row starts with "camera N: Emulated camera N",
    // where N is 1-based.
    EXPECT_EQ(rows[i].rfind(L"camera " + std::to_wstring(i + 1) + L": Emulated camera " +
                                std::to_wstring(i + 1),
                            0),
              0u);
    EXPECT_NE(rows[i].find(L"v128 \u2192 v132, update available"), std::wstring::npos);
  }
  const WindowPresenter& presenter = dialog->presenter();
  if (c.pick < 0) {
    EXPECT_EQ(presenter.lastOutcome(), UpdateOutcome::NotChosen);
  } else {
    EXPECT_EQ(presenter.lastOutcome(), UpdateOutcome::Completed);
    ASSERT_TRUE(presenter.story().camera);
    // Camera numbers are 1-based, so a pick of 1 is camera 2.
    EXPECT_EQ(presenter.story().camera->number, static_cast<std::size_t>(c.pick + 1));
  }
}

// One case chooses the second camera and completes. The other cancels, after which the status is
// back to the welcome text.
INSTANTIATE_TEST_SUITE_P(
    Answers, Win32Chooser,
    ::testing::Values(ChooserCase{1, L"Update completed,please reboot your system.\r\n"},
                      ChooserCase{-1, L"Please connect your Zanfor QV-5830 webcam to the system "
                                      L"and press the \"Update\" button below.\r\n"}));

}  // namespace
}  // namespace torvane
