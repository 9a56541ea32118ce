// Takes the pictures of the dialog in docs/ (tools/screenshot.sh): runs the
// dialog as torvane does, presses "Update" once the window is up, saves the
// window as it stands after the update and closes it; with --about, opens
// the about box instead and saves that. --details opens the status box's
// details before any press, --failure after one press, both saved with the
// window beside them; --choose saves the window with its camera chooser. A
// tool of the repository, not installed.
//
//   torvane-screenshot [--about|--details|--failure|--choose] OUTPUT.png
//                      [torvane's options]
#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <iostream>
#include <string>
#include <vector>

#include "torvane_app.h"
#include "torvane_dialog.h"

namespace {

// From the display, what was really painted; the widget's own rendering
// where there is no screen.
void SaveWindow(QWidget& window, const QString& path) {
  QPixmap picture;
  if (QScreen* screen = window.screen()) picture = screen->grabWindow(window.winId());
  if (picture.isNull()) picture = window.grab();
  if (!picture.save(path, "PNG")) {
    std::cerr << "torvane-screenshot: cannot write '" << path.toStdString() << "'\n";
  }
}

// The window and the box it opened, as they stand together on the screen.
void SaveWindows(QWidget& window, QWidget& box, const QString& path) {
  const QRect area = window.frameGeometry()
                         .united(box.frameGeometry())
                         .united(box.geometry())
                         .adjusted(-8, -8, 8, 8);
  QPixmap picture;
  if (QScreen* screen = window.screen()) {
    picture = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  }
  if (picture.isNull() || !picture.save(path, "PNG")) {
    std::cerr << "torvane-screenshot: cannot write '" << path.toStdString() << "'\n";
  }
}

// Puts the box below the window rather than over it, and saves both once
// it stands there.
void SaveWithBox(torvane::CTorvaneDlg& dialog, const QString& path) {
  QWidget* box = QApplication::activeModalWidget();
  if (!box || box == &dialog) {
    std::cerr << "torvane-screenshot: the box did not open\n";
    return;
  }
  const QPoint below(dialog.frameGeometry().left(), dialog.frameGeometry().bottom() + 12);
  box->adjustSize();
  box->move(below);
  QTimer::singleShot(300, box, [&dialog, box, path, below] {
    // A dialog that centred itself after the first move is moved again.
    box->move(below);
    QTimer::singleShot(300, box, [&dialog, box, path] {
      SaveWindows(dialog, *box, path);
      box->close();
      dialog.reject();
    });
  });
}

void ScheduleBoxScreenshot(torvane::CTorvaneDlg& dialog, const QString& path, bool press,
                           bool details) {
  QTimer::singleShot(300, &dialog, [&dialog, path, press, details] {
    QTimer::singleShot(300, &dialog, [&dialog, path] { SaveWithBox(dialog, path); });
    if (press) dialog.updateButton()->click();
    if (details) dialog.OpenDetails();
  });
}

void ScheduleAboutScreenshot(torvane::CTorvaneDlg& dialog, const QString& path) {
  QTimer::singleShot(300, &dialog, [&dialog, path] {
    // The about box runs modally: it is looked at from a timer of its own.
    QTimer::singleShot(300, &dialog, [&dialog, path] {
      if (QWidget* about = QApplication::activeModalWidget(); about && about != &dialog) {
        SaveWindow(*about, path);
        about->close();
      } else {
        std::cerr << "torvane-screenshot: the about box did not open\n";
      }
      dialog.reject();
    });
    dialog.OnSysCommand(torvane::CTorvaneDlg::IDM_ABOUTBOX);
  });
}

void ScheduleScreenshot(torvane::CTorvaneDlg& dialog, const QString& path) {
  QTimer::singleShot(300, &dialog, [&dialog, path] {
    dialog.updateButton()->click();
    QTimer::singleShot(300, &dialog, [&dialog, path] {
      SaveWindow(dialog, path);
      dialog.reject();
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 && argv[1][0] == '-' ? argv[1] : "";
  const bool about = mode == "--about";
  const int first = mode.empty() ? 1 : 2;
  if ((!mode.empty() && mode != "--about" && mode != "--details" && mode != "--failure" &&
       mode != "--choose") ||
      argc <= first || argv[first][0] == '-') {
    std::cerr << "usage: torvane-screenshot [--about|--details|--failure|--choose] OUTPUT.png "
                 "[torvane's options]\n";
    return 64;
  }
  const QString path = QString::fromLocal8Bit(argv[first]);
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + first + 1, argv + argc);
  args.push_back(nullptr);
  torvane::CTorvaneApp app;
  return app.InitInstance(static_cast<int>(args.size()) - 1, args.data(), std::cout, std::cerr,
                          [&path, about, &mode](torvane::CTorvaneDlg& dialog) {
                            if (about) {
                              ScheduleAboutScreenshot(dialog, path);
                            } else if (mode == "--details") {
                              ScheduleBoxScreenshot(dialog, path, false, true);
                            } else if (mode == "--failure") {
                              ScheduleBoxScreenshot(dialog, path, true, true);
                            } else if (mode == "--choose") {
                              ScheduleBoxScreenshot(dialog, path, true, false);
                            } else {
                              ScheduleScreenshot(dialog, path);
                            }
                          });
}
