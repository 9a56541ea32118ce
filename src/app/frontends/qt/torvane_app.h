// The application: reads the options, builds the session's devices, runs
// the main dialog modally and ends when the dialog ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/app_session.h"
#include "app/camera_selection.h"
#include "app/flash_write_guard.h"
#include "app/observed_write_guard.h"

namespace torvane {

class CTorvaneDlg;

// "torvane" and the version, as traces name the program (--version adds
// the carried firmware).
std::string DialogVersionText();

std::string DialogUsage();

// Called with the dialog just before it runs; tools that drive the dialog
// (the screenshot in docs/) pass one, the program itself none.
using DialogDriver = std::function<void(CTorvaneDlg&)>;

// A session manager's request to end the user's session (Qt's
// QSessionManager, as QGuiApplication::commitDataRequest hands it over).
class SessionEndRequest {
 public:
  virtual ~SessionEndRequest() = default;
  // Whether the manager lets this program interact with the user, which it
  // must before it may cancel the end.
  virtual bool AllowsInteraction() = 0;
  virtual void Cancel() = 0;
};

// The window's answer to a request to end the session: while the flash is
// written it cancels the end where the manager allows it. What was done,
// for the trace; empty when nothing was being written.
std::string AnswerSessionEnd(const ObservedWriteGuard& writes, SessionEndRequest& request);

class CTorvaneApp {
 public:
  // The process exit status: 0 when the dialog ran (whichever way it was
  // closed) or for --help and --version, 64 for a usage error, 1 when the
  // session could not be set up or its emulated flash not written back.
  int InitInstance(int argc, char** argv, std::ostream& out, std::ostream& err,
                   const DialogDriver& driver = {});

  // InitInstance's two steps around the Qt application, which a process
  // creates once. Prepare reads the options and sets up the session: an
  // exit status when the run ends there (--help, a usage error), none to
  // go on. RunDialog then runs the dialog on the chosen camera and ends the
  // session; it needs a Qt application.
  std::optional<int> Prepare(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err);
  int RunDialog(std::ostream& err, const DialogDriver& driver = {});

 private:
  // Declared before the session, which holds them while a flash is written:
  // the system's guard, and in front of it the window's, which tells when
  // the end of the session is to be refused.
  std::unique_ptr<SystemFlashWriteGuard> writeGuard_;
  std::unique_ptr<ObservedWriteGuard> windowGuard_;
  std::unique_ptr<AppSession> session_;
  CameraSelection selection_;
};

}  // namespace torvane
