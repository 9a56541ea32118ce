// Takes the pictures of the dialog in docs/ (tools/screenshot.sh): runs the
// dialog as torvane does, presses "Update" once the window is up, saves the
// window as it stands after the update and closes it; with --about, opens
// the about box instead and saves that. A tool of the repository, not
// installed.
//
//   torvane-screenshot [--about] OUTPUT.png [torvane's options]
#include <QApplication>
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
  const bool about = argc > 1 && std::string(argv[1]) == "--about";
  const int first = about ? 2 : 1;
  if (argc <= first || argv[first][0] == '-') {
    std::cerr << "usage: torvane-screenshot [--about] OUTPUT.png [torvane's options]\n";
    return 64;
  }
  const QString path = QString::fromLocal8Bit(argv[first]);
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + first + 1, argv + argc);
  args.push_back(nullptr);
  torvane::CTorvaneApp app;
  return app.InitInstance(static_cast<int>(args.size()) - 1, args.data(), std::cout, std::cerr,
                          [&path, about](torvane::CTorvaneDlg& dialog) {
                            if (about) {
                              ScheduleAboutScreenshot(dialog, path);
                            } else {
                              ScheduleScreenshot(dialog, path);
                            }
                          });
}
