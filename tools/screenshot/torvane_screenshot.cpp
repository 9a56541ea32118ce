// Takes the picture of the dialog in docs/ (tools/screenshot.sh): runs the
// dialog as torvane does, presses "Update" once the window is up, saves the
// window as it stands after the update and closes it. A tool of the
// repository, not installed.
//
//   torvane-screenshot OUTPUT.png [torvane's options]
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <iostream>
#include <vector>

#include "torvane_app.h"
#include "torvane_dialog.h"

namespace {

void ScheduleScreenshot(torvane::CTorvaneDlg& dialog, const QString& path) {
  QTimer::singleShot(300, &dialog, [&dialog, path] {
    dialog.updateButton()->click();
    QTimer::singleShot(300, &dialog, [&dialog, path] {
      // From the display, what was really painted; the widget's own
      // rendering where there is no screen.
      QPixmap picture;
      if (QScreen* screen = dialog.screen()) picture = screen->grabWindow(dialog.winId());
      if (picture.isNull()) picture = dialog.grab();
      if (!picture.save(path, "PNG")) {
        std::cerr << "torvane-screenshot: cannot write '" << path.toStdString() << "'\n";
      }
      dialog.reject();
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::cerr << "usage: torvane-screenshot OUTPUT.png [torvane's options]\n";
    return 64;
  }
  const QString path = QString::fromLocal8Bit(argv[1]);
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  args.push_back(nullptr);
  torvane::CTorvaneApp app;
  return app.InitInstance(static_cast<int>(args.size()) - 1, args.data(), std::cout, std::cerr,
                          [&path](torvane::CTorvaneDlg& dialog) {
                            ScheduleScreenshot(dialog, path);
                          });
}
