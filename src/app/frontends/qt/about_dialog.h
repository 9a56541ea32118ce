// The about box: the application icon, the version line and "確定".
#pragma once

#include <QDialog>
#include <QFont>
#include <QStringList>

class QLabel;
class QPushButton;

namespace torvane {

// Fonts with Traditional Chinese glyphs that Debian ships (the package
// recommends the first), tried after a font's own families.
QStringList CjkFallbackFamilies();

// font, falling back to CjkFallbackFamilies() for glyphs its own families
// lack: the about box's texts draw as empty boxes otherwise where the
// desktop font has no Chinese.
QFont WithCjkFallback(QFont font);

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);

  QLabel* iconLabel() const { return m_staticIcon; }
  QLabel* versionLabel() const { return m_staticVersion; }
  QPushButton* okButton() const { return m_btnOk; }

 private:
  QLabel* m_staticIcon = nullptr;
  QLabel* m_staticVersion = nullptr;
  QPushButton* m_btnOk = nullptr;
};

}  // namespace torvane
