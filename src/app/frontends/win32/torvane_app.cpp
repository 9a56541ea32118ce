#include "torvane_app.h"

#include <memory>
#include <string>
#include <vector>

#include "app/app_session.h"
#include "app/camera_selection.h"
#include "app/flash_write_guard.h"
#include "app/front_end_options.h"
#include "app/history.h"
#include "app/named_files.h"
#include "app/outcome.h"
#include "app/simulation.h"
#include "programming/firmware_image.h"
#include "torvane_dialog.h"
#include "version_resource.h"

// After the portable headers: windows.h turns the status names into macros.
#include <windows.h>
#include <commctrl.h>

namespace torvane {

namespace {

// The version resource's, as Windows shows it in the file's properties.
const std::string kVersionText = std::string("Torvane ") + TORVANE_FILE_VERSION_TEXT;

std::string Usage() {
  return std::string(
             "usage: Torvane.exe [OPTIONS]\n"
             "\n"
             "Shows the update dialog; press \"Update\" to update the camera's firmware.\n"
             "\n"
             "Options:\n") +
         OptionsUsage(/*commandLine=*/false) + "\n" + SimulateSpecHelp();
}

}  // namespace

int CTorvaneApp::InitInstance(int argc, char** argv, std::ostream& out, std::ostream& err) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  FrontEndOptions options;
  std::string error;
  bool parsed = ParseFrontEndArguments(args, {}, &options, &error);
  if (parsed && options.json) {  // a command-line report option, not the dialog's
    parsed = false;
    error = "unknown option '--json'";
  }
  CameraSelection selection;
  if (parsed) parsed = CameraSelectionFor(options, &selection, &error);
  if (!parsed) {
    err << "Torvane: " << error << "\n" << "Try 'Torvane.exe --help'.\n";
    return kExitUsage;
  }
  if (options.help) {
    out << Usage();
    return kExitSuccess;
  }
  if (options.version) {
    out << VersionLine(kVersionText) << '\n';
    return kExitSuccess;
  }

  if (const std::string problem = NamedFilesProblem(options); !problem.empty()) {
    err << "Torvane: " << problem << "\n";
    return kExitUsage;
  }

  SystemFlashWriteGuard writeGuard("Torvane");
  const SessionOptions sessionOptions =
      SessionOptionsFor(options, kVersionText, "dialog", nullptr, &writeGuard);
  bool usageError = false;
  std::unique_ptr<AppSession> session = AppSession::Create(sessionOptions, &error, &usageError);
  if (!session) {
    err << "Torvane: " << error << "\n";
    return usageError ? kExitUsage : kExitFailure;
  }

  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  ::InitCommonControlsEx(&controls);

  {
    FirmwareImage image;
    // With several cameras, --device and --family say which ones "Update"
    // chooses among.
    // Every write the window makes is recorded, as the command line's are.
    HistoryLog history = HistoryLog::ForThisProcess();
    CTorvaneDlg dialog(session->environment(), image);
    dialog.presenter().SetHistory(&history);
    dialog.SetSelection(selection);
    dialog.SetWriteGuard(session->writeGuard());
    dialog.LookAtCamerasWhenShown();
    dialog.DoModal();  // the result is not examined: every way out ends the run
  }

  if (!session->Finish(&error)) {
    err << "Torvane: " << error << "\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace torvane
