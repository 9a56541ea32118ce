// The main dialog on plain Win32: the status box, the "Update" button and
// the progress bar over the update procedure, which it offers its window
// operations. Built from dialog template 102.
#pragma once

#include <cstdint>
#include <string>

#include "app/observed_write_guard.h"
#include "app/update_procedure.h"
#include "app/update_view.h"

// The window handle types, without windows.h (whose macros clash with the
// names of the headers above).
struct HWND__;
struct HICON__;

namespace torvane {

class CTorvaneDlg final : public UpdateView {
 public:
  // environment and image are borrowed and must outlive the dialog.
  CTorvaneDlg(const UpdaterEnvironment& environment, FirmwareImage& image);
  ~CTorvaneDlg() override;
  CTorvaneDlg(const CTorvaneDlg&) = delete;
  CTorvaneDlg& operator=(const CTorvaneDlg&) = delete;

  // Creates the window and runs it modally; IDOK or IDCANCEL, or -1 when
  // the window cannot be created.
  std::intptr_t DoModal();
  // The window while the modal run lasts, else null.
  HWND__* GetSafeHwnd() const { return m_hWnd; }

  // UpdateView.
  void ShowStatus(const std::string& text) override;
  void RepaintNow() override;
  void SetProgressRange(int minimum, int maximum) override;
  void SetProgress(int position) override;
  void EnableButton(bool enabled) override;
  void SetButtonCaption(const std::string& caption) override;
  void Close() override;

  UpdateProcedure& procedure() { return m_procedure; }
  // The guard the procedure holds while it writes the flash (the system's;
  // may be null). The dialog puts its own in front of it: meanwhile the end
  // of the user's session is refused, with a reason Windows shows.
  void SetWriteGuard(FlashWriteGuard* system);
  // Whether the flash is being written: a query to end the session is
  // answered "no".
  bool writing() const { return m_writeGuard.writing(); }

 private:
  static std::intptr_t DialogProc(HWND__* hwnd, unsigned message, std::uintptr_t wParam,
                                  std::intptr_t lParam);

  void DoDataExchange();
  bool OnInitDialog();
  // True when the command was ours; every other one takes the default
  // handling.
  bool OnSysCommand(unsigned nID, std::intptr_t lParam);
  // True when it painted (minimised); else the default painting runs.
  bool OnPaint();
  HICON__* OnQueryDragIcon() const { return m_hIcon; }
  void OnBnClickedUpdate();
  void BlockSessionEnd();
  void UnblockSessionEnd();

  HICON__* m_hIcon = nullptr;
  // Declared before the procedure, which holds it while it writes.
  ObservedWriteGuard m_writeGuard;
  UpdateProcedure m_procedure;  // the procedure's members: m_pUpdater .. m_bDone
  HWND__* m_btnUpdate = nullptr;
  HWND__* m_hWnd = nullptr;
  HWND__* m_blockedBy = nullptr;  // the window that holds the session-end block
};

// The about box, template 100: the icon, the version line and "確定".
class CAboutDlg {
 public:
  std::intptr_t DoModal(HWND__* owner);

 private:
  static std::intptr_t DialogProc(HWND__* hwnd, unsigned message, std::uintptr_t wParam,
                                  std::intptr_t lParam);
};

}  // namespace torvane
