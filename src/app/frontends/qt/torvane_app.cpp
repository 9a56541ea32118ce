#include "torvane_app.h"

#include <QApplication>
#include <QGuiApplication>
#include <QSessionManager>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

#include "app/app_session.h"
#include "app/camera_selection.h"
#include "app/flash_write_guard.h"
#include "app/front_end_options.h"
#include "app/history.h"
#include "app/named_files.h"
#include "app/outcome.h"
#include "app/simulation.h"
#include "app/version.h"
#include "app_icon.h"
#include "programming/firmware_image.h"
#include "torvane_dialog.h"

namespace torvane {

std::string DialogVersionText() { return std::string("torvane ") + kVersion; }

std::string DialogUsage() {
  return std::string(
             "usage: torvane [OPTIONS]\n"
             "\n"
             "Shows the update dialog; press \"Update\" to update the camera's firmware.\n"
             "\n"
             "Options:\n") +
         OptionsUsage(/*commandLine=*/false) + "\n" + SimulateSpecHelp();
}

std::string AnswerSessionEnd(const ObservedWriteGuard& writes, SessionEndRequest& request) {
  if (!writes.writing()) return {};
  std::string note = "the session manager asked to end the session while the camera's flash was "
                     "written: ";
  // A manager that allows no interaction ends the session whatever the
  // answer; the system's guard is what holds the machine up then.
  if (!request.AllowsInteraction()) {
    note += "not refused, the manager allows no interaction";
    return note;
  }
  request.Cancel();
  note += "refused";
  return note;
}

namespace {

class QtSessionEndRequest final : public SessionEndRequest {
 public:
  explicit QtSessionEndRequest(QSessionManager& manager) : manager_(manager) {}
  ~QtSessionEndRequest() override {
    // Interaction, once granted, is given back.
    if (interacting_) manager_.release();
  }
  QtSessionEndRequest(const QtSessionEndRequest&) = delete;
  QtSessionEndRequest& operator=(const QtSessionEndRequest&) = delete;
  bool AllowsInteraction() override {
    interacting_ = manager_.allowsInteraction();
    return interacting_;
  }
  void Cancel() override { manager_.cancel(); }

 private:
  QSessionManager& manager_;
  bool interacting_ = false;
};

}  // namespace

std::optional<int> CTorvaneApp::Prepare(const std::vector<std::string>& args, std::ostream& out,
                                        std::ostream& err) {
  FrontEndOptions options;
  std::string error;
  if (!ParseFrontEndArguments(args, {}, &options, &error) ||
      !CameraSelectionFor(options, &selection_, &error)) {
    err << "torvane: " << error << "\n" << "Try 'torvane --help'.\n";
    return kExitUsage;
  }
  if (options.help) {
    out << DialogUsage();
    return kExitSuccess;
  }
  if (options.version) {
    out << VersionLine(DialogVersionText()) << '\n';
    return kExitSuccess;
  }

  if (const std::string problem = NamedFilesProblem(options); !problem.empty()) {
    err << "torvane: " << problem << "\n" << "Try 'torvane --help'.\n";
    return kExitUsage;
  }

  writeGuard_ = std::make_unique<SystemFlashWriteGuard>("torvane");
  windowGuard_ = std::make_unique<ObservedWriteGuard>(writeGuard_.get());
  const SessionOptions sessionOptions =
      SessionOptionsFor(options, DialogVersionText(), "dialog", nullptr, windowGuard_.get());
  bool usageError = false;
  session_ = AppSession::Create(sessionOptions, &error, &usageError);
  if (!session_) {
    err << "torvane: " << error << "\n";
    return usageError ? kExitUsage : kExitFailure;
  }
  return std::nullopt;
}

int CTorvaneApp::RunDialog(std::ostream& err, const DialogDriver& driver) {
  {
    FirmwareImage image;
    // With several cameras, --device and --family say which ones "Update"
    // chooses among.
    // Every write the window makes is recorded, as the command line's are.
    HistoryLog history = HistoryLog::ForThisProcess();
    CTorvaneDlg dialog(session_->environment(), image);
    dialog.presenter().SetHistory(&history);
    dialog.SetSelection(selection_);
    dialog.procedure().SetWriteGuard(session_->writeGuard());
    // Once the window is up, it names the camera "Update" would take.
    QTimer::singleShot(0, &dialog, [&dialog] { dialog.LookAtCameras(); });
    // The procedure writes on this thread, so the request mostly arrives once
    // the write is over; the system's guard holds the machine up meanwhile.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      QObject::connect(gui, &QGuiApplication::commitDataRequest, &dialog,
                       [this](QSessionManager& manager) {
                         QtSessionEndRequest request(manager);
                         const std::string note = AnswerSessionEnd(*windowGuard_, request);
                         if (!note.empty() && windowGuard_->notes()) {
                           windowGuard_->notes()->Note(note);
                         }
                       });
    }
    if (driver) driver(dialog);
    dialog.exec();  // the result is not examined: every way out ends the run
  }

  std::string error;
  if (!session_->Finish(&error)) {
    err << "torvane: " << error << "\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

int CTorvaneApp::InitInstance(int argc, char** argv, std::ostream& out, std::ostream& err,
                              const DialogDriver& driver) {
  if (const std::optional<int> status =
          Prepare(std::vector<std::string>(argv + 1, argv + argc), out, err)) {
    return *status;
  }

  // The options are ours alone; Qt sees only the program name (its own
  // settings come from the environment, e.g. QT_QPA_PLATFORM).
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication application(qtArgc, qtArgv);
  QApplication::setApplicationName(QStringLiteral("torvane"));
  QApplication::setApplicationVersion(QString::fromLatin1(kVersion));
  QGuiApplication::setDesktopFileName(QStringLiteral("torvane"));
  QApplication::setWindowIcon(LoadAppIcon());
  return RunDialog(err, driver);
}

}  // namespace torvane
