// The dialog front end on the offscreen platform, over emulated cameras:
// what it shows, how it is laid out, how it ends, and the about box.

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QMouseEvent>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "about_dialog.h"
#include "camera_chooser.h"
#include "app/app_session.h"
#include "app/observed_write_guard.h"
#include "app/outcome.h"
#include "app/version.h"
#include "dialog_units.h"
#include "programming/firmware_image.h"
#include "torvane_app.h"
#include "torvane_dialog.h"

using namespace torvane;

namespace {

const QString kCaption = QStringLiteral("Zanfor QV-5830 Webcam Update");

// The chooser's answers in the tests that press "Update" over several
// cameras.
constexpr int kCancel = -1;
// Both answers are negative so neither can be mistaken for a list row, which counts from 0;
// deviceAndFamilyChooseTheCamera expects the chooser to open exactly when pick is not kNotAsked.
constexpr int kNotAsked = -2;

// A status text as the box holds it.
QString Shown(const std::string& text) {
  // The texts are written with CRLF line ends while the text box stores plain newlines, so each
  // CRLF is folded before comparing: "found.\r\n" becomes "found.\n". A lone "\r" or "\n" is left
  // as it is.
  return QString::fromStdString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// A fresh file name under the test scratch directory.
QString ScratchFile(const QString& name) {
  // TORVANE_TEST_TMP, when set, picks the directory; otherwise the system temporary path is used.
  // mkpath creates any missing parents and does nothing if the directory already exists.
  const QString dir = qEnvironmentVariable("TORVANE_TEST_TMP", QDir::tempPath());
  QDir().mkpath(dir);
  const QString path = QDir(dir).filePath(name);
  // Deleting whatever a previous run left at this path means any file found there later was
  // written by the current test, which the size and byte checks depend on.
  QFile::remove(path);
  return path;
}

// The emulated cameras of one test, the carried image and the dialog over
// them; the dialog goes first.
struct Fixture {
  // Only a non-empty imageName adds an image entry to the spec; a non-null sleeper replaces the
  // session's own, so a test can look at the dialog in the middle of the procedure.
  explicit Fixture(const QString& spec, const QString& imageName = QString(),
                   Sleeper* sleeper = nullptr) {
    SessionOptions options;
    // The session is built from the one simulate entry pushed below, flagged as given.
    options.simulateGiven = true;
    std::string text = spec.toStdString();
    // The image entry is joined with a comma only when the spec is not empty: spec "readblock=0"
    // with "a.bin" gives "readblock=0,image=<dir>/a.bin", and an empty spec gives just
    // "image=<dir>/a.bin".
    if (!imageName.isEmpty()) {
      imagePath = ScratchFile(imageName);
      // Appended piece by piece: GCC 12 at -O3 misreads a concatenated
      // temporary here as an overlapping copy.
      if (!text.empty()) text += ',';
      text += "image=";
      text += imagePath.toStdString();
    }
    options.simulate.push_back(text);
    bool usageError = false;
    // On failure Create returns null and fills error; the usage flag is not looked at. The dialog
    // then stays null, which every test checks first with QVERIFY2 so the message is printed.
    session = AppSession::Create(options, &error, &usageError);
    if (!session) return;
    // The environment member is a copy, so swapping the sleeper below leaves the session's own
    // environment as it was.
    environment = session->environment();
    if (sleeper) environment.sleeper = sleeper;
    // Built after the sleeper swap, over the fixture's environment and its default-constructed
    // image, so the dialog sees the swapped sleeper.
    dialog = std::make_unique<CTorvaneDlg>(environment, image);
  }

  std::string error;
  QString imagePath;
  std::unique_ptr<AppSession> session;
  UpdaterEnvironment environment;
  FirmwareImage image;
  // Declared last so it is destroyed first, before the image, environment and session it was built
  // over.
  std::unique_ptr<CTorvaneDlg> dialog;
};

// Watches for a window (found by find) while a modal run blocks the test,
// hands it to act once, and gives up after about five seconds.
class WindowWatcher {
 public:
  // Both callbacks are stored and the timer starts at once, so the watcher ticks in whatever event
  // loop spins next, such as a modal window's run inside the call the test makes.
  WindowWatcher(std::function<QWidget*()> find, std::function<void(QWidget*)> act)
      : find_(std::move(find)), act_(std::move(act)) {
    // Polling every 20 ms for at most 250 ticks gives 20 × 250 = 5000 ms before it gives up.
    timer_.setInterval(20);
    // The lambda captures this, so the watcher must stay at its address while the timer runs; the
    // timer is a member and goes with it.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (QWidget* widget = find_()) {
        // The timer stops before act runs, so a nested event loop started by act cannot fire the
        // watcher a second time.
        timer_.stop();
        seen = true;
        act_(widget);
      } else if (--remaining_ <= 0) {
        timer_.stop();
      }
    });
    timer_.start();
  }

  // Set before act runs; tests read it after the blocking call returns to learn whether the window
  // ever appeared.
  bool seen = false;

 private:
  std::function<QWidget*()> find_;
  std::function<void(QWidget*)> act_;
  QTimer timer_;
  // Counts down once per tick that finds nothing.
  int remaining_ = 250;
};

// Each helper returns null unless the top window is of the wanted type, so a watcher keeps polling
// past other windows.
QWidget* ActiveAboutBox() { return qobject_cast<CAboutDlg*>(QApplication::activeModalWidget()); }

QWidget* ActiveChooser() { return qobject_cast<CameraChooser*>(QApplication::activeModalWidget()); }

QWidget* ActiveMessageBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

// Menus open as popups rather than modal windows, so they are looked up among popup widgets.
QWidget* ActiveMenu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

// Runs the program as torvane with these arguments, inside the test's own
// Qt application; driver, when given, gets the dialog before it runs.
int RunProgram(const QStringList& args, std::ostringstream& out, std::ostringstream& err,
               const DialogDriver& driver = {}) {
  // The arguments carry no program name here, unlike commandLine, which builds a full argv for
  // InitInstance.
  std::vector<std::string> storage;
  for (const QString& arg : args) storage.push_back(arg.toStdString());
  CTorvaneApp app;
  // Prepare returns a status when the run ends before any dialog, as for option errors; only an
  // empty optional leads on to the dialog.
  if (const std::optional<int> status = app.Prepare(storage, out, err)) return *status;
  return app.RunDialog(err, driver);
}

QByteArray FileBytes(const QString& path) {
  QFile file(path);
  // A file that cannot be opened yields an empty array, so a missing file compares equal to an
  // empty one.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Records what the status box showed each time it was painted.
class PaintRecorder : public QObject {
 public:
  explicit PaintRecorder(CTorvaneDlg& dialog) : dialog_(dialog) {
    // The text box paints through its viewport, so the filter goes there rather than on the box
    // itself.
    dialog.statusBox()->viewport()->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    // Records the text at the moment of painting, not the pixels; returning false lets the paint
    // go ahead.
    if (event->type() == QEvent::Paint) lastPainted = dialog_.statusText();
    return false;
  }
  QString lastPainted;

 private:
  CTorvaneDlg& dialog_;
};

// A wait that does not wait but looks at the dialog instead.
class SnapshotSleeper : public Sleeper {
 public:
  // The requested time is ignored, so a procedure that waits runs straight through.
  void Sleep(std::uint32_t) override {
    if (onSleep) onSleep();
    // Cleared after the call, so later waits in the same run do nothing and a hook never runs
    // twice.
    onSleep = nullptr;  // the first wait only
  }
  std::function<void()> onSleep;
};

// Whether the text's last non-empty line lies inside the status box.
bool StatusFullyVisible(CTorvaneDlg& dialog) {
  // Every block is walked and the bottom of the last non-empty one kept; a trailing empty block,
  // as a final newline leaves, is skipped because it holds no visible text.
  QTextDocument* document = dialog.statusBox()->document();
  qreal bottom = 0;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    if (!block.text().isEmpty()) {
      bottom = document->documentLayout()->blockBoundingRect(block).bottom();
    }
  }
  // With both scroll bars off, anything below the viewport's height is cut off: a last line ending
  // at 40 in a 42-pixel viewport counts as visible, one ending at 44 does not. If every block is
  // empty, bottom stays 0 and the check passes.
  return bottom <= dialog.statusBox()->viewport()->height();
}

}  // namespace

// QtTest runs each private slot as one test; a slot ending in _data fills the rows its namesake is
// run once for, each read back with QFETCH.
class TorvaneDialogTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void startsWithWelcomeText();
  void layoutFollowsDialogUnits();
  void mulDivRoundsLikeTheDialogManager_data();
  void mulDivRoundsLikeTheDialogManager();
  void everyStatusTextFitsTheBox();
  void pressShowsOutcome_data();
  void pressShowsOutcome();
  void statusIsPaintedBeforeTheBlockingStep();
  void clicksDuringTheUpdateAreDropped();
  void modalRunEnds_data();
  void modalRunEnds();
  void aboutCommand_data();
  void aboutCommand();
  void contextMenuOffersAbout();
  void aboutItemFollowsSeparator();
  void commandLine_data();
  void commandLine();
  void deviceAndFamilyChooseTheCamera_data();
  void deviceAndFamilyChooseTheCamera();
  void detailsHangFromTheStatusBox();
  void chooserOffersEachCameraWithWhatItWouldGet();
  void theEndOfTheSessionIsRefusedOnlyWhileWriting();
};

void TorvaneDialogTest::startsWithWelcomeText() {
  // An empty spec gives one emulated camera with nothing set beyond its defaults and no image
  // file.
  Fixture f(QString{});
  QVERIFY2(f.dialog, f.error.c_str());
  CTorvaneDlg& dialog = *f.dialog;
  QCOMPARE(dialog.windowTitle(), kCaption);
  QCOMPARE(dialog.statusText(), Shown(texts::kWelcome));
  // No procedure has run yet, so the done flag is still 0.
  QCOMPARE(dialog.procedure().m_bDone, 0);
  QCOMPARE(dialog.updateButton()->text(), QStringLiteral("Update"));
  QVERIFY(dialog.updateButton()->isEnabled());
  // The Update button is neither default nor auto-default, so the dialog has no default button for
  // Enter to press.
  QVERIFY(!dialog.updateButton()->isDefault());
  QVERIFY(!dialog.updateButton()->autoDefault());
  QCOMPARE(dialog.progressBar()->minimum(), 0);
  QCOMPARE(dialog.progressBar()->maximum(), 100);
  QCOMPARE(dialog.progressBar()->value(), 0);
  QVERIFY(dialog.statusBox()->isReadOnly());
  // Both scroll bars are off, which is why everyStatusTextFitsTheBox has to show that every text
  // fits.
  QCOMPARE(dialog.statusBox()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QCOMPARE(dialog.statusBox()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QCOMPARE(dialog.statusBox()->frameShape(), QFrame::NoFrame);

  // The title bar may offer only the close button, never minimise or maximise.
  const Qt::WindowFlags flags = dialog.windowFlags();
  QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
  QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
  QVERIFY(flags & Qt::WindowCloseButtonHint);

  const QList<QSize> sizes = dialog.windowIcon().availableSizes();
  // The icon must offer 16, 32 and 48 pixel images.
  for (const int size : {16, 32, 48}) QVERIFY2(sizes.contains(QSize(size, size)), "icon size missing");
}

void TorvaneDialogTest::layoutFollowsDialogUnits() {
  Fixture f(QString{});
  QVERIFY2(f.dialog, f.error.c_str());
  CTorvaneDlg& dialog = *f.dialog;
  // Base units come from the dialog's font, so the pixel geometry below follows whatever font the
  // platform supplies.
  const DialogBaseUnits units = BaseUnitsOf(dialog.font());
  QVERIFY(units.cx > 0 && units.cy > 0);

  // Equal minimum and maximum sizes make the window fixed-size.
  QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
  // Each expected geometry is given in dialog units and mapped through the same units, so the
  // comparisons hold for any font.
  QCOMPARE(dialog.size(), MapDialogSize(units, QSize(179, 76)));
  const QRect status = dialog.statusBox()->geometry();
  const QRect button = dialog.updateButton()->geometry();
  const QRect progress = dialog.progressBar()->geometry();
  QCOMPARE(status, MapDialogRect(units, QRect(7, 4, 164, 21)));
  QCOMPARE(button, MapDialogRect(units, QRect(64, 30, 55, 19)));
  QCOMPARE(progress, MapDialogRect(units, QRect(7, 56, 164, 11)));

  // The shape the units give, whatever the font.
  QVERIFY(button.width() > button.height());
  QVERIFY(status.bottom() < button.top());
  QVERIFY(button.bottom() < progress.top());
  QCOMPARE(status.width(), progress.width());
  QVERIFY(dialog.rect().contains(progress));

  // The about box is measured with its own font's units, not the dialog's.
  CAboutDlg about(&dialog);
  const DialogBaseUnits aboutUnits = BaseUnitsOf(about.font());
  QCOMPARE(about.size(), MapDialogSize(aboutUnits, QSize(235, 55)));
  QCOMPARE(about.versionLabel()->geometry(), MapDialogRect(aboutUnits, QRect(40, 10, 119, 8)));
  QCOMPARE(about.okButton()->geometry(), MapDialogRect(aboutUnits, QRect(178, 7, 50, 16)));
  QCOMPARE(about.iconLabel()->pos(), MapDialogRect(aboutUnits, QRect(11, 17, 20, 20)).topLeft());
  // The icon keeps 32×32 pixels whatever the units; only its position comes from the 20×20
  // dialog-unit box.
  QCOMPARE(about.iconLabel()->size(), QSize(32, 32));
}

void TorvaneDialogTest::mulDivRoundsLikeTheDialogManager_data() {
  QTest::addColumn<int>("number");
  QTest::addColumn<int>("numerator");
  QTest::addColumn<int>("denominator");
  QTest::addColumn<int>("expected");
  // Each row is number × numerator / denominator rounded to the nearest integer: 7 × 7 / 4 = 49 /
  // 4 = 12.25 goes down to 12, and 30 × 7 / 4 = 210 / 4 = 52.5 goes up to 53.
  QTest::newRow("down") << 7 << 7 << 4 << 12;      // 12.25
  QTest::newRow("half up") << 30 << 7 << 4 << 53;  // 52.5
  // 56 × 14 = 784, and 784 / 8 = 98 with no remainder.
  QTest::newRow("exact") << 56 << 14 << 8 << 98;
  // -3 × 7 / 2 = -21 / 2 = -10.5, rounded away from zero to -11 rather than up to -10.
  QTest::newRow("negative half") << -3 << 7 << 2 << -11;  // -10.5 away from zero
  // 2000000000 × 3 = 6000000000 does not fit in an int, so the product must be formed wider;
  // divided by 4 it gives 1500000000, which fits again.
  QTest::newRow("no overflow") << 2000000000 << 3 << 4 << 1500000000;
  // A zero denominator gives -1 instead of a division fault.
  QTest::newRow("zero denominator") << 5 << 7 << 0 << -1;
}

void TorvaneDialogTest::mulDivRoundsLikeTheDialogManager() {
  QFETCH(int, number);
  QFETCH(int, numerator);
  QFETCH(int, denominator);
  QFETCH(int, expected);
  QCOMPARE(MulDiv(number, numerator, denominator), expected);
}

void TorvaneDialogTest::everyStatusTextFitsTheBox() {
  Fixture f(QString{});
  QVERIFY2(f.dialog, f.error.c_str());
  CTorvaneDlg& dialog = *f.dialog;
  // The dialog must be shown and exposed so the text box has its real size and layout before
  // anything is measured.
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  // Every status text in texts, with the not-qualified and header-mismatch texts assembled from
  // their prefix and suffix.
  const std::vector<std::string> all = {
      texts::kWelcome,
      texts::kPrepare,
      texts::kNoCamera,
      texts::kFound,
      texts::kFlashTypeFailed,
      texts::kFirstBlockFailed,
      texts::kVersionFailed,
      std::string(texts::kNotQualifiedPrefix) + NotQualifiedSuffix(0xFFFF),
      std::string(texts::kHeaderMismatchPrefix) + HeaderMismatchSuffix(),
      texts::kDownloading,
      texts::kDownloadFailed,
      texts::kCompleted,
  };
  for (const std::string& text : all) {
    dialog.ShowStatus(text);
    QCOMPARE(dialog.statusText(), Shown(text));
    // The text itself goes into the failure message so the failing status can be told apart.
    QVERIFY2(StatusFullyVisible(dialog), text.c_str());
  }
  // A text that fits at the dialog's size keeps it.
  dialog.ShowStatus(texts::kPrepare);
  // This comes after the loop, so it also fails if a font picked for an earlier, longer text stays
  // in place.
  QCOMPARE(dialog.statusBox()->font(), dialog.font());
}

void TorvaneDialogTest::pressShowsOutcome_data() {
  // The columns: the emulated camera's spec, then, after one press, the status, the button
  // caption, the progress value and the done flag.
  QTest::addColumn<QString>("spec");
  QTest::addColumn<QString>("status");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<int>("progress");
  QTest::addColumn<int>("done");
  // What the status box shows after a second press; empty: not checked.
  QTest::addColumn<QString>("again");
  // The default camera takes the whole update: progress reaches 100, done is set and the button
  // turns to "Done".
  QTest::newRow("updated") << QString() << Shown(texts::kCompleted) << "Done" << 100 << 1
                           << Shown(texts::kCompleted);
  QTest::newRow("no camera") << "binding=none" << Shown(texts::kNoCamera) << "Update" << 0 << 0
                             << Shown(texts::kNoCamera);
  // This camera ends the procedure with done set but progress at 0, and its status is its own text
  // rather than a texts constant.
  QTest::newRow("not qualified") << "byte0=0x89,version=0x13201"
                                 << QStringLiteral("FlashCode is v132, finished.\n") << "Done"
                                 << 0 << 1 << QStringLiteral("FlashCode is v132, finished.\n");
  // Block length 0: the first block cannot be read.
  QTest::newRow("first block unreadable") << "readblock=0" << Shown(texts::kFirstBlockFailed)
                                          << "Update" << 0 << 0
                                          << Shown(texts::kFirstBlockFailed);
  // Unplugged right after the first block was read (request 165 follows
  // it); the next press finds no camera.
  QTest::newRow("version unreadable") << "unplug=165" << Shown(texts::kVersionFailed) << "Update"
                                      << 0 << 0 << Shown(texts::kNoCamera);
  // The flash never finishes the status write; what the next press reads
  // from a flash that stays busy is the camera's business.
  QTest::newRow("download failed") << "stuck=wip" << Shown(texts::kDownloadFailed) << "Update"
                                   << 0 << 0 << QString();
}

void TorvaneDialogTest::pressShowsOutcome() {
  QFETCH(QString, spec);
  QFETCH(QString, status);
  QFETCH(QString, caption);
  QFETCH(int, progress);
  QFETCH(int, done);
  QFETCH(QString, again);
  // Each row gets its own image file named after its tag with spaces turned to dashes: "first
  // block unreadable" gives "dialog-first-block-unreadable.bin".
  const QString imageName = QStringLiteral("dialog-%1.bin").arg(QTest::currentDataTag()).replace(' ', '-');
  Fixture f(spec, imageName);
  QVERIFY2(f.dialog, f.error.c_str());
  CTorvaneDlg& dialog = *f.dialog;
  dialog.show();

  // The procedure runs within the click, so status and controls can be checked as soon as the
  // click returns.
  QTest::mouseClick(dialog.updateButton(), Qt::LeftButton);
  QCOMPARE(dialog.statusText(), status);
  QCOMPARE(dialog.updateButton()->text(), caption);
  // The button is enabled again whatever the outcome.
  QVERIFY(dialog.updateButton()->isEnabled());
  QCOMPARE(dialog.progressBar()->value(), progress);
  QCOMPARE(dialog.procedure().m_bDone, done);
  QVERIFY(dialog.isVisible());

  // The next press closes a finished dialog and starts afresh otherwise.
  QTest::mouseClick(dialog.updateButton(), Qt::LeftButton);
  if (!again.isEmpty()) QCOMPARE(dialog.statusText(), again);
  // A finished dialog closes with Rejected; an unfinished one stays open after running again.
  QCOMPARE(dialog.isVisible(), done == 0);
  if (done) QCOMPARE(dialog.result(), int(QDialog::Rejected));

  // The emulated flash goes back to its file when the session ends.
  QVERIFY2(f.session->Finish(&f.error), f.error.c_str());
  // Every row, failing ones included, must leave an image of exactly kImageSize bytes.
  QCOMPARE(QFileInfo(f.imagePath).size(), qint64(kImageSize));
}

void TorvaneDialogTest::statusIsPaintedBeforeTheBlockingStep() {
  SnapshotSleeper sleeper;
  // The sleeper goes into the dialog's environment so the procedure's first wait becomes a look at
  // the dialog.
  Fixture f(QString{}, QString{}, &sleeper);
  QVERIFY2(f.dialog, f.error.c_str());
  CTorvaneDlg& dialog = *f.dialog;
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  // Installed only after exposure, so paints before this point are not recorded.
  PaintRecorder recorder(dialog);

  // Setting a text alone leaves the painting to the event loop ...
  dialog.ShowStatus("Zanfor Webcam is found.\r\n");
  // Nothing has painted the new text yet, so the last recorded paint still shows an older one.
  QVERIFY(recorder.lastPainted != dialog.statusText());
  // ... RepaintNow paints at once.
  dialog.RepaintNow();
  QCOMPARE(recorder.lastPainted, dialog.statusText());

  QString paintedDuringDownload;
  bool buttonEnabledDuringDownload = true;
  // The first wait inside the procedure comes during the download; the hook records what had been
  // painted by then and whether the button was enabled.
  sleeper.onSleep = [&] {
    paintedDuringDownload = recorder.lastPainted;
    buttonEnabledDuringDownload = dialog.updateButton()->isEnabled();
  };
  QTest::mouseClick(dialog.updateButton(), Qt::LeftButton);
  QCOMPARE(paintedDuringDownload, Shown(texts::kDownloading));
  QVERIFY(!buttonEnabledDuringDownload);
  // Once the click returns, the procedure has finished and shows the completed text.
  QCOMPARE(dialog.statusText(), Shown(texts::kCompleted));
}

void TorvaneDialogTest::clicksDuringTheUpdateAreDropped() {
  SnapshotSleeper sleeper;
  Fixture f(QString{}, QString{}, &sleeper);
  QVERIFY2(f.dialog, f.error.c_str());
  CTorvaneDlg& dialog = *f.dialog;
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));

  // An impatient user clicks the busy button during the download; the
  // clicks wait in the queue until the procedure returns.
  sleeper.onSleep = [&] {
    // A mouse event needs both the local centre of the button and its global counterpart.
    QPushButton* button = dialog.updateButton();
    const QPointF centre = QRectF(button->rect()).center();
    const QPointF global = button->mapToGlobal(centre);
    for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      // Posted rather than sent: the events join the queue and are delivered only after the
      // procedure hands control back to the event loop. The queue takes ownership of each event.
      QCoreApplication::postEvent(button, new QMouseEvent(type, centre, global, Qt::LeftButton,
                                                          Qt::LeftButton, Qt::NoModifier));
    }
  };
  QTest::mouseClick(dialog.updateButton(), Qt::LeftButton);
  // Gives the event loop time to deliver the two queued events.
  QTest::qWait(50);
  // They must not press "Done", which would close the dialog unseen.
  QVERIFY(dialog.isVisible());
  // The completed text and the "Done" caption show the dialog kept its finished state instead of
  // acting on the late clicks.
  QCOMPARE(dialog.statusText(), Shown(texts::kCompleted));
  QCOMPARE(dialog.updateButton()->text(), QStringLiteral("Done"));
  QVERIFY(dialog.updateButton()->isEnabled());
}

void TorvaneDialogTest::modalRunEnds_data() {
  // How the modal run is ended: by Escape, by closing the window, or by two presses that first
  // finish and then use "Done".
  QTest::addColumn<QString>("how");
  QTest::newRow("escape") << "escape";
  QTest::newRow("title bar") << "close";
  QTest::newRow("done") << "done";
}

void TorvaneDialogTest::modalRunEnds() {
  QFETCH(QString, how);
  // With this spec one press ends with done set, so in the "done" row the second press hits
  // "Done".
  Fixture f(QStringLiteral("byte0=0x89,version=0x13201"));
  QVERIFY2(f.dialog, f.error.c_str());
  CTorvaneDlg& dialog = *f.dialog;
  bool rescued = false;
  // A zero-delay shot fires once exec's own event loop is running.
  QTimer::singleShot(0, &dialog, [&] {
    if (how == QLatin1String("escape")) {
      QTest::keyClick(&dialog, Qt::Key_Escape);
    } else if (how == QLatin1String("close")) {
      dialog.close();
    } else {
      QTest::mouseClick(dialog.updateButton(), Qt::LeftButton);  // finishes
      QTest::mouseClick(dialog.updateButton(), Qt::LeftButton);  // "Done"
    }
  });
  // A safety net: if nothing has ended the run within five seconds it is ended with Accepted,
  // which fails the comparison and sets rescued, instead of leaving the test hanging.
  QTimer::singleShot(5000, &dialog, [&] {
    rescued = true;
    dialog.done(QDialog::Accepted);
  });
  // Each way of ending must give Rejected.
  QCOMPARE(dialog.exec(), int(QDialog::Rejected));
  QVERIFY(!rescued);
}

void TorvaneDialogTest::aboutCommand_data() {
  QTest::addColumn<uint>("command");
  QTest::addColumn<bool>("opens");
  // 0x0010 opens the about box, and 0x001F, which differs from it only in the low four bits, opens
  // it too; 0x0020, 0xF060 and 0 do not.
  QTest::newRow("about") << 0x0010u << true;
  QTest::newRow("about, low bits set") << 0x001Fu << true;
  QTest::newRow("next command") << 0x0020u << false;
  QTest::newRow("close") << 0xF060u << false;
  QTest::newRow("zero") << 0x0000u << false;
}

void TorvaneDialogTest::aboutCommand() {
  QFETCH(uint, command);
  QFETCH(bool, opens);
  Fixture f(QString{});
  QVERIFY2(f.dialog, f.error.c_str());
  CTorvaneDlg& dialog = *f.dialog;
  dialog.show();

  QString title, version, ok;
  bool okIsDefault = false;
  bool hasIcon = false;
  QStringList versionFamilies, okFamilies;
  // The about box runs modally inside OnSysCommand; the watcher reads it there and clicks OK,
  // which ends that run and lets OnSysCommand return.
  WindowWatcher watcher(ActiveAboutBox, [&](QWidget* widget) {
    auto* about = static_cast<CAboutDlg*>(widget);
    title = about->windowTitle();
    versionFamilies = about->versionLabel()->font().families();
    okFamilies = about->okButton()->font().families();
    version = about->versionLabel()->text();
    ok = about->okButton()->text();
    okIsDefault = about->okButton()->isDefault();
    hasIcon = !about->iconLabel()->pixmap().isNull();
    QTest::mouseClick(about->okButton(), Qt::LeftButton);
  });
  // OnSysCommand reports whether it handled the command, and the box must appear exactly when it
  // did.
  QCOMPARE(dialog.OnSysCommand(command), opens);
  QCOMPARE(watcher.seen, opens);
  // Rows that open nothing have nothing further to check.
  if (!opens) return;
  QCOMPARE(title, QStringLiteral("關於 Torvane"));
  QCOMPARE(version, QStringLiteral("Torvane 1.0 版"));
  QCOMPARE(ok, QStringLiteral("確定"));
  QVERIFY(okIsDefault);
  QVERIFY(hasIcon);
  // The dialog's own font first, then the fonts with the Chinese glyphs.
  for (const QStringList& families : {versionFamilies, okFamilies}) {
    // At least one family must come before the fallback list, the list must close the chain, and
    // the dialog's own family must lead it.
    QVERIFY2(families.size() > CjkFallbackFamilies().size(), qPrintable(families.join(',')));
    QCOMPARE(families.mid(families.size() - CjkFallbackFamilies().size()), CjkFallbackFamilies());
    QCOMPARE(families.first(), dialog.font().family());
  }
  QVERIFY(dialog.isVisible());  // the about box leaves the dialog running
}

void TorvaneDialogTest::contextMenuOffersAbout() {
  Fixture f(QString{});
  QVERIFY2(f.dialog, f.error.c_str());
  CTorvaneDlg& dialog = *f.dialog;
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));

  QStringList items;
  bool aboutOpened = false;
  // Created by the menu watcher's callback but held out here, so it outlives that callback and can
  // still catch the about box the triggered item opens.
  std::unique_ptr<WindowWatcher> aboutWatcher;
  WindowWatcher menuWatcher(ActiveMenu, [&](QWidget* widget) {
    auto* menu = static_cast<QMenu*>(widget);
    for (QAction* action : menu->actions()) items << action->text();
    aboutWatcher = std::make_unique<WindowWatcher>(ActiveAboutBox, [&](QWidget* about) {
      aboutOpened = true;
      static_cast<CAboutDlg*>(about)->accept();
    });
    // Triggering the last item, the about entry, and then closing the menu lets the menu's run
    // end.
    menu->actions().constLast()->trigger();
    menu->close();
  });
  QContextMenuEvent rightClick(QContextMenuEvent::Mouse, QPoint(5, 5), dialog.mapToGlobal(QPoint(5, 5)));
  // Sent synchronously, so the menu's run happens inside this call and menuWatcher.seen can be
  // read right after it.
  QCoreApplication::sendEvent(&dialog, &rightClick);
  QVERIFY(menuWatcher.seen);
  // The about entry must be the menu's only item; "&A" makes A its mnemonic.
  QCOMPARE(items, QStringList{QStringLiteral("關於 Torvane(&A)...")});
  // The about box may open only after the menu has gone, so the flag is polled for up to five
  // seconds.
  QTRY_VERIFY_WITH_TIMEOUT(aboutOpened, 5000);
}

void TorvaneDialogTest::aboutItemFollowsSeparator() {
  Fixture f(QString{});
  QVERIFY2(f.dialog, f.error.c_str());
  // Starting from a menu that already holds an item shows where the separator goes: between the
  // old items and the new one.
  QMenu menu;
  menu.addAction(QStringLiteral("Close"));
  f.dialog->AppendAboutItem(&menu);
  const QList<QAction*> actions = menu.actions();
  // One existing item, the separator and the about item make three.
  QCOMPARE(actions.size(), 3);
  QVERIFY(actions[1]->isSeparator());
  QCOMPARE(actions[2]->text(), QStringLiteral("關於 Torvane(&A)..."));
}

void TorvaneDialogTest::commandLine_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("out");
  QTest::addColumn<QString>("err");
  // --version and --help end with status 0 and print to out only; out is matched as a prefix, so
  // only the first line of help is checked.
  QTest::newRow("version") << QStringList{"--version"} << 0 << QStringLiteral("torvane %1 (carries firmware v132)\n").arg(QString::fromLatin1(kVersion)) << QString();
  QTest::newRow("help") << QStringList{"--help"} << 0 << "usage: torvane [OPTIONS]" << QString();
  // Option errors end with 64 and print only to err, where the expected text need only appear
  // somewhere.
  QTest::newRow("unknown option") << QStringList{"--bogus"} << 64 << QString()
                                  << "torvane: unknown option '--bogus'";
  QTest::newRow("command-line report option") << QStringList{"--json"} << 64 << QString()
                                              << "unknown option '--json'";
  QTest::newRow("command-line update option") << QStringList{"--all"} << 64 << QString()
                                              << "unknown option '--all'";
  QTest::newRow("command word") << QStringList{"update"} << 64 << QString()
                                << "unexpected argument 'update'";
  QTest::newRow("bad simulate spec") << QStringList{"--simulate=chip=zz"} << 64 << QString()
                                     << "bad value 'zz'";
  // A trace file that cannot be written ends with 1, not with the option-error status.
  QTest::newRow("unwritable trace") << QStringList{"--simulate", "--trace", "/nonexistent-dir/t.trace"}
                                    << 1 << QString() << "cannot write trace file";
  // The files named are checked before any is opened, as in torvane-cli.
  QTest::newRow("trace over the flash image")
      << QStringList{"--simulate=image=/nonexistent-dir/f.bin", "--trace", "/nonexistent-dir/f.bin"}
      << 64 << QString() << "is named as the trace file and as the flash image";
  QTest::newRow("image in a missing directory")
      << QStringList{"--simulate=image=/nonexistent-dir/f.bin"} << 64 << QString()
      << "the directory of '/nonexistent-dir/f.bin' does not exist";
  QTest::newRow("trace twice") << QStringList{"--trace", "a", "--trace", "b"} << 64 << QString()
                               << "--trace is given more than once";
  QTest::newRow("missing settings directory")
      << QStringList{"--simulate", "--settings", "/nonexistent-dir"} << 64 << QString()
      << "--settings: '/nonexistent-dir' does not exist";
}

void TorvaneDialogTest::commandLine() {
  QFETCH(QStringList, args);
  QFETCH(int, status);
  QFETCH(QString, out);
  QFETCH(QString, err);
  // argv is laid out the way main receives it: the program name first and a null pointer last.
  std::vector<std::string> storage{"torvane"};
  for (const QString& arg : args) storage.push_back(arg.toStdString());
  std::vector<char*> argv;
  // The pointers point into the strings held by storage, which must not change while argv is in
  // use.
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::ostringstream outStream;
  std::ostringstream errStream;
  CTorvaneApp app;
  // argc counts the program name but not the closing null pointer.
  QCOMPARE(app.InitInstance(static_cast<int>(storage.size()), argv.data(), outStream, errStream), status);
  const QString outText = QString::fromStdString(outStream.str());
  const QString errText = QString::fromStdString(errStream.str());
  // An empty expectation means nothing at all may be printed on that stream.
  if (out.isEmpty()) QVERIFY(outText.isEmpty()); else QVERIFY2(outText.startsWith(out), qPrintable(outText));
  if (err.isEmpty()) QVERIFY(errText.isEmpty()); else QVERIFY2(errText.contains(err), qPrintable(errText));
}

void TorvaneDialogTest::deviceAndFamilyChooseTheCamera_data() {
  QTest::addColumn<QStringList>("choice");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("shown");  // the status box after one press
  QTest::addColumn<bool>("firstChanges");
  QTest::addColumn<bool>("secondChanges");
  // The chooser's answer: the row taken, kCancel, or kNotAsked where it
  // must not open.
  QTest::addColumn<int>("pick");
  // The first camera is an 8x, the second an Ax; both take the update, so
  // without a choice the window asks.
  QTest::newRow("none: asked, the second") << QStringList{} << 0 << Shown(texts::kCompleted)
                                           << false << true << 1;
  // Picking row 0 writes only the first camera's file; picking row 1, as above, only the second's.
  QTest::newRow("none: asked, the first") << QStringList{} << 0 << Shown(texts::kCompleted)
                                          << true << false << 0;
  // Cancelling the chooser leaves the welcome text and both files untouched.
  QTest::newRow("none: asked, cancelled") << QStringList{} << 0 << Shown(texts::kWelcome) << false
                                          << false << kCancel;
  // --device counts from 1 and may also name a camera; either way the chooser is skipped.
  QTest::newRow("--device 2") << QStringList{"--device", "2"} << 0 << Shown(texts::kCompleted)
                              << false << true << kNotAsked;
  QTest::newRow("--device=1") << QStringList{"--device=1"} << 0 << Shown(texts::kCompleted)
                              << true << false << kNotAsked;
  QTest::newRow("--device by name") << QStringList{"--device", "Emulated camera 2"} << 0
                                    << Shown(texts::kCompleted) << false << true << kNotAsked;
  // --family ax picks the second camera without asking.
  QTest::newRow("--family ax") << QStringList{"--family", "ax"} << 0 << Shown(texts::kCompleted)
                               << false << true << kNotAsked;
  // A device number past the last camera, or one outside the given family, finds no camera and
  // changes nothing; the run still ends with 0.
  QTest::newRow("--device 3 of two") << QStringList{"--device", "3"} << 0
                                     << Shown(texts::kNoCamera) << false << false << kNotAsked;
  QTest::newRow("--device 1 not of --family ax") << QStringList{"--device", "1", "--family", "ax"}
                                                 << 0 << Shown(texts::kNoCamera) << false << false
                                                 << kNotAsked;
  // --device 0 and an unknown family are option errors: status 64, and the dialog never runs.
  QTest::newRow("--device 0") << QStringList{"--device", "0"} << 64 << QString() << false << false
                              << kNotAsked;
  QTest::newRow("--family 7x") << QStringList{"--family", "7x"} << 64 << QString() << false
                               << false << kNotAsked;
}

void TorvaneDialogTest::deviceAndFamilyChooseTheCamera() {
  QFETCH(QStringList, choice);
  QFETCH(int, status);
  QFETCH(QString, shown);
  QFETCH(bool, firstChanges);
  QFETCH(bool, secondChanges);
  QFETCH(int, pick);
  // Both files are deleted first, so the first run below is the one that creates them.
  const QString first = ScratchFile(QStringLiteral("choice-first.bin"));
  const QString second = ScratchFile(QStringLiteral("choice-second.bin"));
  // The same options serve both runs, so the second starts from the flash the first left in the
  // files.
  const QStringList cameras{"--virtual-time", "--simulate=chip=0x85,image=" + first,
                            "--simulate=chip=0xa3,image=" + second};
  std::ostringstream out;
  std::ostringstream err;
  // A run that presses nothing lays down both cameras' flash.
  QCOMPARE(RunProgram(cameras, out, err, [](CTorvaneDlg& dialog) {
             // Closing the dialog straight away runs no update, so the files hold the flash as it
             // was before any press.
             QTimer::singleShot(0, &dialog, [&dialog] { dialog.reject(); });
           }),
           0);
  const QByteArray firstBefore = FileBytes(first);
  const QByteArray secondBefore = FileBytes(second);
  QCOMPARE(firstBefore.size(), qsizetype(kImageSize));

  QString seen;
  bool asked = false;
  const int result = RunProgram(cameras + choice, out, err, [&](CTorvaneDlg& dialog) {
    // Deferred until the dialog's modal run has started.
    QTimer::singleShot(0, &dialog, [&] {
      // The chooser runs modally inside the press.
      WindowWatcher watcher(ActiveChooser, [&](QWidget* widget) {
        asked = true;
        auto* chooser = static_cast<CameraChooser*>(widget);
        // Cancelling rejects the chooser; otherwise the row is selected before accepting, as a
        // person would.
        if (pick == kCancel) return chooser->reject();
        chooser->list()->setCurrentRow(pick);
        chooser->accept();
      });
      QTest::mouseClick(dialog.updateButton(), Qt::LeftButton);
      seen = dialog.statusText();
      // Ends the dialog's run so RunProgram can return.
      dialog.reject();
    });
  });
  QCOMPARE(result, status);
  // When the options fail the driver never runs, so seen is compared only for status 0.
  if (status == 0) QCOMPARE(seen, shown);
  QCOMPARE(asked, pick != kNotAsked);
  // A file changes only when the update reached that camera.
  QCOMPARE(FileBytes(first) != firstBefore, firstChanges);
  QCOMPARE(FileBytes(second) != secondBefore, secondChanges);
}

// The details hang from the status box (tooltip, and a box a click opens);
// the window keeps its three controls and their texts.
void TorvaneDialogTest::detailsHangFromTheStatusBox() {
  // This spec makes the download fail, which is what gives the window details to show.
  Fixture f(QStringLiteral("stuck=wip"));
  QVERIFY2(f.dialog, f.error.c_str());
  CTorvaneDlg& dialog = *f.dialog;
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  // The direct children number three here and again at the end, so the details add no control to
  // the window.
  QCOMPARE(dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), qsizetype(3));
  QVERIFY(dialog.statusBox()->toolTip().isEmpty());

  // Without details a click opens nothing.
  bool opened = false;
  {
    // Scoped in its own block, this watcher is destroyed, timer and all, before the later one
    // starts, so the two never poll at once.
    WindowWatcher none(ActiveMessageBox, [&](QWidget* box) {
      opened = true;
      box->close();
    });
    QTest::mouseClick(dialog.statusBox()->viewport(), Qt::LeftButton);
    // 100 ms lets the watcher poll about five times, long enough to catch a box that would open.
    QTest::qWait(100);
  }
  QVERIFY(!opened);

  QTest::mouseClick(dialog.updateButton(), Qt::LeftButton);
  QCOMPARE(dialog.statusText(), Shown(texts::kDownloadFailed));
  const QString details = dialog.detailsText();
  QVERIFY2(details.contains(QStringLiteral("Camera: Emulated camera 1 [")), qPrintable(details));
  QVERIFY2(details.contains(QStringLiteral("Firmware: v128 → v132")), qPrintable(details));
  QVERIFY2(details.contains(QStringLiteral("Reason: the download failed")), qPrintable(details));
  QVERIFY2(details.contains(QStringLiteral("Next step: ")), qPrintable(details));
  // The tooltip carries exactly the details text, and the pointing-hand cursor marks the box as
  // clickable.
  QCOMPARE(dialog.statusBox()->toolTip(), details);
  QCOMPARE(dialog.statusBox()->viewport()->cursor().shape(), Qt::PointingHandCursor);

  QString shown;
  WindowWatcher watcher(ActiveMessageBox, [&](QWidget* widget) {
    auto* box = static_cast<QMessageBox*>(widget);
    shown = box->windowTitle() + QLatin1Char('|') + box->text();
    box->accept();
  });
  QTest::mouseClick(dialog.statusBox()->viewport(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(watcher.seen, 5000);
  // The box is titled "Details" and shows the details text unchanged.
  QCOMPARE(shown, QStringLiteral("Details|") + details);
  // Still the same window: texts and controls as they were.
  QCOMPARE(dialog.statusText(), Shown(texts::kDownloadFailed));
  QCOMPARE(dialog.updateButton()->text(), QStringLiteral("Update"));
  QCOMPARE(dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), qsizetype(3));
}

void TorvaneDialogTest::chooserOffersEachCameraWithWhatItWouldGet() {
  const QStringList cameras{"--virtual-time", "--simulate=chip=0x85", "--simulate=chip=0xa3"};
  QStringList rows;
  QString before;
  int preselected = 0;
  bool updateEnabledFirst = true;
  bool updateEnabledAfter = false;
  std::ostringstream out;
  std::ostringstream err;
  QCOMPARE(RunProgram(cameras, out, err, [&](CTorvaneDlg& dialog) {
             QTimer::singleShot(0, &dialog, [&] {
               // Read before the press, while no camera has been chosen.
               before = dialog.detailsText();
               WindowWatcher watcher(ActiveChooser, [&](QWidget* widget) {
                 auto* chooser = static_cast<CameraChooser*>(widget);
                 for (int i = 0; i < chooser->list()->count(); ++i) {
                   rows << chooser->list()->item(i)->text();
                 }
                 // chosenRow gives -1 when no row is selected.
                 preselected = chooser->chosenRow();
                 QPushButton* update = chooser->updateButton();
                 QCOMPARE(update->text(), QStringLiteral("Update"));
                 updateEnabledFirst = update->isEnabled();
                 // Selecting a row must enable Update; the chooser is then rejected so nothing is
                 // written.
                 chooser->list()->setCurrentRow(0);
                 updateEnabledAfter = update->isEnabled();
                 chooser->reject();
               });
               QTest::mouseClick(dialog.updateButton(), Qt::LeftButton);
               dialog.reject();
             });
           }),
           0);
  // Before the press the window said it would ask.
  QVERIFY2(before.contains(QStringLiteral("2 cameras take the update")), qPrintable(before));
  QCOMPARE(rows.size(), 2);
  for (int i = 0; i < 2; ++i) {
    // Rows are numbered from 1 and show each camera's name, ending with its firmware change from
    // v128 to v132.
    QVERIFY2(rows[i].startsWith(QStringLiteral("camera %1: Emulated camera %1 [").arg(i + 1)),
             qPrintable(rows[i]));
    QVERIFY2(rows[i].endsWith(QStringLiteral("v128 → v132, update available")),
             qPrintable(rows[i]));
  }
  // Nothing is chosen for the person.
  QCOMPARE(preselected, -1);
  QVERIFY(!updateEnabledFirst);
  QVERIFY(updateEnabledAfter);
}

namespace {

// A session manager's request, as the window sees it.
class FakeSessionEnd final : public SessionEndRequest {
 public:
  // allows is the answer AllowsInteraction gives; asked and cancelled count the calls to each
  // method, so the test can tell whether the window consulted the request at all.
  explicit FakeSessionEnd(bool allows) : allows_(allows) {}
  bool AllowsInteraction() override {
    ++asked;
    return allows_;
  }
  void Cancel() override { ++cancelled; }
  int asked = 0;
  int cancelled = 0;

 private:
  bool allows_;
};

}  // namespace

// The window's guard in front of the system's: while it holds a write, a
// request to end the session is cancelled where the session manager lets
// the program interact; otherwise the session ends as asked.
void TorvaneDialogTest::theEndOfTheSessionIsRefusedOnlyWhileWriting() {
  ObservedWriteGuard writes;
  FakeSessionEnd idle(true);
  // With no write held the answer is an empty note, and the request is neither asked nor
  // cancelled.
  QCOMPARE(AnswerSessionEnd(writes, idle), std::string());
  QCOMPARE(idle.asked, 0);
  QCOMPARE(idle.cancelled, 0);
  {
    // The test relies on this scope counting as a write held by the guard while it lives; leaving
    // the block releases it.
    const FlashWriteScope writing(&writes);
    FakeSessionEnd interactive(true);
    // Where interaction is allowed, the request is cancelled once and the note says so.
    const std::string note = AnswerSessionEnd(writes, interactive);
    QCOMPARE(interactive.cancelled, 1);
    QVERIFY2(note.find("refused") != std::string::npos, note.c_str());
    FakeSessionEnd silent(false);
    // Where it is not, the request is asked once but not cancelled, and the note says the end was
    // not refused.
    const std::string unrefused = AnswerSessionEnd(writes, silent);
    QCOMPARE(silent.asked, 1);
    QCOMPARE(silent.cancelled, 0);
    QVERIFY2(unrefused.find("not refused") != std::string::npos, unrefused.c_str());
  }
  FakeSessionEnd after(true);
  // With the write released, requests pass again with an empty note and no cancel.
  QCOMPARE(AnswerSessionEnd(writes, after), std::string());
  QCOMPARE(after.cancelled, 0);
}

// QTEST_MAIN creates the application object and runs every test slot; the moc include is needed
// because the Q_OBJECT test class is declared in this .cpp file.
QTEST_MAIN(TorvaneDialogTest)
#include "torvane_dialog_test.moc"
