// The main dialog on plain Win32: the status box, the "Update" button and
// the progress bar over the update procedure, which it offers its window
// operations. Built from dialog template 102.
#pragma once

#include <cstdint>
#include <string>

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

  HICON__* m_hIcon = nullptr;
  UpdateProcedure m_procedure;  // the procedure's members: m_pUpdater .. m_bDone
  HWND__* m_btnUpdate = nullptr;
  HWND__* m_hWnd = nullptr;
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
