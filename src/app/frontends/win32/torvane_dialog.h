// The main dialog on plain Win32: the status box, the "Update" button and
// the progress bar over the update procedure, which it offers its window
// operations. Built from dialog template 102. The details (camera,
// versions, reason and next step) hang from the status box: its tooltip,
// and a box opened by clicking it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/observed_write_guard.h"
#include "app/update_procedure.h"
#include "app/window_presenter.h"

// The window handle types, without windows.h (whose macros clash with the
// names of the headers above).
struct HWND__;
struct HICON__;

namespace torvane {

class CTorvaneDlg final : public WindowView {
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
  // WindowView.
  void ShowDetails(const std::string& details) override;
  std::optional<std::size_t> AskWhichCamera(const std::vector<std::string>& rows) override;

  // --device and --family: the cameras "Update" chooses among.
  void SetSelection(const CameraSelection& selection) { m_presenter.SetSelection(selection); }
  // Once the window shows, it reads the attached cameras and names in the
  // details the one "Update" takes, with its versions.
  void LookAtCamerasWhenShown() { m_lookWhenShown = true; }
  // The details box, modal; nothing when there are no details.
  void OpenDetails();

  UpdateProcedure& procedure() { return m_presenter.procedure(); }
  WindowPresenter& presenter() { return m_presenter; }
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
  // The status box's own messages: a click opens the details.
  static std::intptr_t StatusProc(HWND__* hwnd, unsigned message, std::uintptr_t wParam,
                                  std::intptr_t lParam, std::uintptr_t id, std::uintptr_t self);

  void DoDataExchange();
  void CreateDetailsTip();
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
  WindowPresenter m_presenter;  // the procedure's members: m_pUpdater .. m_bDone
  HWND__* m_btnUpdate = nullptr;
  HWND__* m_hWnd = nullptr;
  HWND__* m_tip = nullptr;        // the status box's tooltip
  std::wstring m_tipText;         // what it shows, kept while it shows it
  std::intptr_t m_pressedAt = 0;  // where a click on the status box began
  bool m_lookWhenShown = false;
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
