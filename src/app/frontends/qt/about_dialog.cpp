/*
 * Builds the about box from fixed positions in dialog units, which are turned into pixels through
 * the base units of the dialog's font. It also provides the CJK fallback helper that the about box
 * and the main dialog's context menu use. The fallback font is set before the base units are
 * measured, so the layout follows the font the texts are drawn in.
 */
#include "about_dialog.h"

#include <QLabel>
#include <QPushButton>

#include "app_icon.h"
#include "dialog_units.h"

namespace torvane {

namespace {

// These are dialog units, not pixels; MapDialogSize and MapDialogRect scale them by the font's
// base units.
constexpr QSize kAboutSize(235, 55);
constexpr QRect kIconRect(11, 17, 20, 20);
constexpr QRect kVersionRect(40, 10, 119, 8);
constexpr QRect kOkRect(178, 7, 50, 16);

}  // namespace

QStringList CjkFallbackFamilies() {
  return {QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("AR PL UMing TW"),
          QStringLiteral("Noto Sans CJK TC")};
}

QFont WithCjkFallback(QFont font) {
  QStringList families = font.families();
  // If the font lists no families, its single family is kept first, ahead of the fallbacks.
  if (families.isEmpty()) families << font.family();
  for (const QString& family : CjkFallbackFamilies()) {
    // Families already present are skipped, so applying this twice adds no duplicates.
    if (!families.contains(family)) families << family;
  }
  font.setFamilies(families);
  return font;
}

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle(QStringLiteral("關於 Torvane"));
  const QIcon icon = LoadAppIcon();
  setWindowIcon(icon);
  // This is set before BaseUnitsOf so that the sizes are measured from the font the texts actually
  // use.
  setFont(WithCjkFallback(font()));
  const DialogBaseUnits units = BaseUnitsOf(font());
  setFixedSize(MapDialogSize(units, kAboutSize));

  // An icon control takes the size of the icon it shows, whatever the
  // rectangle it was given.
  m_staticIcon = new QLabel(this);
  const QRect iconRect = MapDialogRect(units, kIconRect);
  m_staticIcon->setGeometry(iconRect.x(), iconRect.y(), kStandardIconSize, kStandardIconSize);
  m_staticIcon->setPixmap(icon.pixmap(kStandardIconSize, kStandardIconSize));

  m_staticVersion = new QLabel(QStringLiteral("Torvane 1.0 版"), this);
  // Plain text, so the version line is never read as rich text.
  m_staticVersion->setTextFormat(Qt::PlainText);
  m_staticVersion->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_staticVersion->setGeometry(MapDialogRect(units, kVersionRect));

  m_btnOk = new QPushButton(QStringLiteral("確定"), this);
  m_btnOk->setGeometry(MapDialogRect(units, kOkRect));
  // The button is the default and has the focus, so Enter closes the box through accept.
  m_btnOk->setDefault(true);
  m_btnOk->setFocus();
  connect(m_btnOk, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace torvane
