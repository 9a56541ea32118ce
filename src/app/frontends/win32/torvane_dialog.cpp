#include "torvane_dialog.h"

#include <cstdlib>
#include <string>

#include "app/flash_write_guard.h"
#include "minimised_icon.h"

// After the portable headers: windows.h turns the status names into macros.
#include <windows.h>
#include <windowsx.h>
#include <commctrl.h>

#include "resource.h"

namespace torvane {

namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

HINSTANCE Module() { return ::GetModuleHandleW(nullptr); }

// Messages the dialog posts itself: work that waits until the window shows,
// or until a click has been delivered.
constexpr UINT kLookAtCameras = WM_APP + 1;
constexpr UINT kOpenDetails = WM_APP + 2;

// Line breaks as edit controls and tooltips draw them.
std::wstring WithCrLf(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

// The camera chooser's rows in, the chosen row out.
struct ChooserData {
  const std::vector<std::string>* rows = nullptr;
  int chosen = -1;
};

INT_PTR CALLBACK ChooserProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
      const auto* data = reinterpret_cast<ChooserData*>(lParam);
      HWND list = ::GetDlgItem(hwnd, IDC_CAMERA_LIST);
      HDC dc = ::GetDC(list);
      HGDIOBJ font = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(list, WM_GETFONT, 0, 0)));
      LONG widest = 0;
      for (const std::string& row : *data->rows) {
        const std::wstring text = Widen(row);
        ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        SIZE size{};
        ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
        if (size.cx > widest) widest = size.cx;
      }
      ::SelectObject(dc, font);
      ::ReleaseDC(list, dc);
      // Long rows scroll sideways rather than being cut off.
      ::SendMessageW(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(widest + 8), 0);
      // Nothing is chosen for the person: "Update" waits for a row.
      ::EnableWindow(::GetDlgItem(hwnd, IDOK), FALSE);
      return TRUE;
    }
    case WM_COMMAND: {
      auto* data = reinterpret_cast<ChooserData*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
      HWND list = ::GetDlgItem(hwnd, IDC_CAMERA_LIST);
      const LRESULT row = ::SendMessageW(list, LB_GETCURSEL, 0, 0);
      if (LOWORD(wParam) == IDC_CAMERA_LIST) {
        if (HIWORD(wParam) == LBN_SELCHANGE) ::EnableWindow(::GetDlgItem(hwnd, IDOK), row != LB_ERR);
        if (HIWORD(wParam) != LBN_DBLCLK || row == LB_ERR) return TRUE;
      } else if (LOWORD(wParam) == IDOK) {
        if (row == LB_ERR) return TRUE;
      } else if (LOWORD(wParam) != IDCANCEL) {
        return FALSE;
      }
      if (LOWORD(wParam) != IDCANCEL && data) data->chosen = static_cast<int>(row);
      ::EndDialog(hwnd, LOWORD(wParam) == IDCANCEL ? IDCANCEL : IDOK);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

CTorvaneDlg::CTorvaneDlg(const UpdaterEnvironment& environment, FirmwareImage& image)
    : m_hIcon(::LoadIconW(Module(), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      m_writeGuard(
          nullptr, [this] { BlockSessionEnd(); }, [this] { UnblockSessionEnd(); }),
      m_presenter(*this, environment, image) {
  procedure().SetWriteGuard(&m_writeGuard);
}

void CTorvaneDlg::SetWriteGuard(FlashWriteGuard* system) {
  m_writeGuard.SetInner(system);
  procedure().SetWriteGuard(&m_writeGuard);
}

// The procedure writes on this thread and pumps no messages meanwhile, so a
// query to end the session mostly finds the window not answering; the
// reason given here is what Windows shows the user then. Where it is
// answered, the answer is no (WM_QUERYENDSESSION below).
void CTorvaneDlg::BlockSessionEnd() {
  if (!m_hWnd) return;
  if (::ShutdownBlockReasonCreate(m_hWnd, L"Writing the camera's firmware")) m_blockedBy = m_hWnd;
}

void CTorvaneDlg::UnblockSessionEnd() {
  if (!m_blockedBy) return;
  ::ShutdownBlockReasonDestroy(m_blockedBy);
  m_blockedBy = nullptr;
}

// The icon is a shared resource icon: it is not destroyed.
CTorvaneDlg::~CTorvaneDlg() = default;

std::intptr_t CTorvaneDlg::DoModal() {
  return ::DialogBoxParamW(Module(), MAKEINTRESOURCEW(IDD_TORVANE_DIALOG), nullptr,
                           &CTorvaneDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

std::intptr_t CTorvaneDlg::DialogProc(HWND hwnd, unsigned message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CTorvaneDlg*>(lParam);
    ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    self->m_hWnd = hwnd;
    return self->OnInitDialog() ? TRUE : FALSE;
  }
  auto* self = reinterpret_cast<CTorvaneDlg*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
  if (!self) return FALSE;
  switch (message) {
    case WM_SYSCOMMAND:
      return self->OnSysCommand(static_cast<unsigned>(wParam), lParam) ? TRUE : FALSE;
    case WM_PAINT:
      return self->OnPaint() ? TRUE : FALSE;
    case kLookAtCameras:
      // The reads block: the window is painted first.
      self->RepaintNow();
      self->m_presenter.LookAtCameras();
      return TRUE;
    case kOpenDetails:
      self->OpenDetails();
      return TRUE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(self->OnQueryDragIcon());
    case WM_QUERYENDSESSION:
      // Not while the flash is written: the camera would be left half
      // written. Otherwise the default answer, yes.
      if (!self->writing()) return FALSE;
      ::SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, FALSE);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDC_UPDATE && HIWORD(wParam) == BN_CLICKED) {
        self->OnBnClickedUpdate();
        return TRUE;
      }
      // Enter and Esc (and the close command) end the dialog.
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        ::EndDialog(hwnd, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    case WM_NCDESTROY:
      self->UnblockSessionEnd();
      self->m_hWnd = nullptr;
      self->m_btnUpdate = nullptr;
      self->m_tip = nullptr;  // owned by the dialog: destroyed with it
      return FALSE;
    default:
      return FALSE;
  }
}

void CTorvaneDlg::DoDataExchange() { m_btnUpdate = ::GetDlgItem(m_hWnd, IDC_UPDATE); }

bool CTorvaneDlg::OnInitDialog() {
  DoDataExchange();

  if (HMENU systemMenu = ::GetSystemMenu(m_hWnd, FALSE)) {
    // LoadStringW with no room given hands out the resource's own text.
    const wchar_t* text = nullptr;
    const int length = ::LoadStringW(Module(), IDS_ABOUTBOX, reinterpret_cast<LPWSTR>(&text), 0);
    if (length > 0 && text) {
      const std::wstring item(text, static_cast<std::size_t>(length));
      ::AppendMenuW(systemMenu, MF_SEPARATOR, 0, nullptr);
      ::AppendMenuW(systemMenu, MF_STRING, IDM_ABOUTBOX, item.c_str());
    }
  }

  ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

  CreateDetailsTip();
  if (HWND status = ::GetDlgItem(m_hWnd, IDC_STATUS)) {
    ::SetWindowSubclass(status, reinterpret_cast<SUBCLASSPROC>(&CTorvaneDlg::StatusProc), 1,
                        reinterpret_cast<DWORD_PTR>(this));
  }
  m_presenter.OnInitDialog();
  if (m_lookWhenShown) ::PostMessageW(m_hWnd, kLookAtCameras, 0, 0);
  return true;  // the system sets the initial focus
}

void CTorvaneDlg::CreateDetailsTip() {
  m_tip = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                            WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd, nullptr, Module(), nullptr);
  if (!m_tip) return;
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = m_hWnd;
  tool.uId = reinterpret_cast<UINT_PTR>(::GetDlgItem(m_hWnd, IDC_STATUS));
  tool.lpszText = const_cast<wchar_t*>(L"");
  ::SendMessageW(m_tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  // Wide enough for an identity line; longer lines wrap.
  ::SendMessageW(m_tip, TTM_SETMAXTIPWIDTH, 0, 480);
  ::SendMessageW(m_tip, TTM_ACTIVATE, FALSE, 0);
}

std::intptr_t CTorvaneDlg::StatusProc(HWND hwnd, unsigned message, WPARAM wParam, LPARAM lParam,
                                      UINT_PTR id, DWORD_PTR data) {
  auto* self = reinterpret_cast<CTorvaneDlg*>(data);
  const bool details = self && !self->m_presenter.details().empty();
  switch (message) {
    case WM_LBUTTONDOWN:
      if (self) self->m_pressedAt = lParam;
      break;
    case WM_LBUTTONUP: {
      // A click, not the drag of a selection; the box opens once the click
      // is delivered.
      const int dx = GET_X_LPARAM(lParam) - GET_X_LPARAM(self ? self->m_pressedAt : lParam);
      const int dy = GET_Y_LPARAM(lParam) - GET_Y_LPARAM(self ? self->m_pressedAt : lParam);
      if (details && std::abs(dx) <= ::GetSystemMetrics(SM_CXDRAG) &&
          std::abs(dy) <= ::GetSystemMetrics(SM_CYDRAG)) {
        ::PostMessageW(self->m_hWnd, kOpenDetails, 0, 0);
      }
      break;
    }
    case WM_SETCURSOR:
      // The hand says a click opens the details.
      if (details) {
        ::SetCursor(::LoadCursorW(nullptr, MAKEINTRESOURCEW(32649)));  // IDC_HAND
        return TRUE;
      }
      break;
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(hwnd, reinterpret_cast<SUBCLASSPROC>(&CTorvaneDlg::StatusProc), id);
      break;
    default:
      break;
  }
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

bool CTorvaneDlg::OnSysCommand(unsigned nID, std::intptr_t /*lParam*/) {
  if ((nID & 0xFFF0u) != IDM_ABOUTBOX) return false;
  CAboutDlg about;
  about.DoModal(m_hWnd);
  return true;
}

bool CTorvaneDlg::OnPaint() {
  if (!::IsIconic(m_hWnd)) return false;
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(m_hWnd, &paint);
  ::SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  ::GetClientRect(m_hWnd, &client);
  const IconOrigin origin =
      CentredIconOrigin(client.right - client.left, client.bottom - client.top,
                        ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON));
  ::DrawIcon(dc, origin.x, origin.y, m_hIcon);
  ::EndPaint(m_hWnd, &paint);
  return true;
}

void CTorvaneDlg::OnBnClickedUpdate() {
  m_presenter.OnBnClickedUpdate();
  if (!m_hWnd) return;
  // Asked to end while the flash was written: now that it is over.
  if (SystemFlashWriteGuard::TerminationRequested()) return Close();
  // Clicks and keys given while the procedure blocked were aimed at a busy
  // window; delivered now they would press what the button has become
  // ("Done" closes the dialog), so they are dropped.
  MSG pending;
  while (::PeekMessageW(&pending, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
  }
  while (::PeekMessageW(&pending, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
  }
}

void CTorvaneDlg::ShowStatus(const std::string& text) {
  ::SetDlgItemTextW(m_hWnd, IDC_STATUS, Widen(text).c_str());
}

void CTorvaneDlg::RepaintNow() {
  // The procedure blocks right after this: paint the dialog and its
  // controls now, without running the message loop.
  ::RedrawWindow(m_hWnd, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

void CTorvaneDlg::SetProgressRange(int minimum, int maximum) {
  ::SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETRANGE32, static_cast<WPARAM>(minimum),
                        static_cast<LPARAM>(maximum));
}

void CTorvaneDlg::SetProgress(int position) {
  ::SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void CTorvaneDlg::EnableButton(bool enabled) { ::EnableWindow(m_btnUpdate, enabled ? TRUE : FALSE); }

void CTorvaneDlg::SetButtonCaption(const std::string& caption) {
  ::SetWindowTextW(m_btnUpdate, Widen(caption).c_str());
}

void CTorvaneDlg::Close() { ::EndDialog(m_hWnd, IDCANCEL); }

void CTorvaneDlg::ShowDetails(const std::string& details) {
  if (!m_tip || !m_hWnd) return;
  m_tipText = WithCrLf(Widen(details));
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.hwnd = m_hWnd;
  tool.uId = reinterpret_cast<UINT_PTR>(::GetDlgItem(m_hWnd, IDC_STATUS));
  tool.hinst = Module();
  tool.lpszText = m_tipText.data();
  ::SendMessageW(m_tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  ::SendMessageW(m_tip, TTM_ACTIVATE, m_tipText.empty() ? FALSE : TRUE, 0);
}

std::optional<std::size_t> CTorvaneDlg::AskWhichCamera(const std::vector<std::string>& rows) {
  ChooserData data;
  data.rows = &rows;
  const INT_PTR result = ::DialogBoxParamW(Module(), MAKEINTRESOURCEW(IDD_CHOOSE_CAMERA), m_hWnd,
                                           &ChooserProc, reinterpret_cast<LPARAM>(&data));
  if (result != IDOK || data.chosen < 0) return std::nullopt;
  return static_cast<std::size_t>(data.chosen);
}

void CTorvaneDlg::OpenDetails() {
  if (m_presenter.details().empty()) return;
  const std::wstring text = WithCrLf(Widen(m_presenter.details()));
  ::MessageBoxW(m_hWnd, text.c_str(), L"Details", MB_OK | MB_ICONINFORMATION);
}

std::intptr_t CAboutDlg::DoModal(HWND owner) {
  return ::DialogBoxParamW(Module(), MAKEINTRESOURCEW(IDD_ABOUTBOX), owner, &CAboutDlg::DialogProc,
                           0);
}

std::intptr_t CAboutDlg::DialogProc(HWND hwnd, unsigned message, WPARAM wParam, LPARAM /*lParam*/) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        ::EndDialog(hwnd, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace torvane
