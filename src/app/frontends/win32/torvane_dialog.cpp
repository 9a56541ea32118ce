#include "torvane_dialog.h"

#include <string>

#include "app/flash_write_guard.h"
#include "minimised_icon.h"

// After the portable headers: windows.h turns the status names into macros.
#include <windows.h>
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

}  // namespace

CTorvaneDlg::CTorvaneDlg(const UpdaterEnvironment& environment, FirmwareImage& image)
    : m_hIcon(::LoadIconW(Module(), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      m_writeGuard(
          nullptr, [this] { BlockSessionEnd(); }, [this] { UnblockSessionEnd(); }),
      m_procedure(*this, environment, image) {
  m_procedure.SetWriteGuard(&m_writeGuard);
}

void CTorvaneDlg::SetWriteGuard(FlashWriteGuard* system) {
  m_writeGuard.SetInner(system);
  m_procedure.SetWriteGuard(&m_writeGuard);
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

  m_procedure.OnInitDialog();
  return true;  // the system sets the initial focus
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
  m_procedure.OnBnClickedUpdate();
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
