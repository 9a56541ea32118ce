#include "camera_chooser.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace torvane {

CameraChooser::CameraChooser(const std::vector<std::string>& rows, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle(QStringLiteral("Choose the camera"));
  m_question = new QLabel(
      QStringLiteral("Several cameras take the update. Which one is to be updated?"), this);
  m_list = new QListWidget(this);
  for (const std::string& row : rows) m_list->addItem(QString::fromStdString(row));
  // Nothing is chosen for the person: "Update" waits for a row.
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  const int rowHeight = m_list->sizeHintForRow(0) > 0 ? m_list->sizeHintForRow(0) : 16;
  // As tall as its rows (up to eight, then it scrolls), as wide as the
  // longest, within reason.
  const int shown = static_cast<int>(std::clamp<std::size_t>(rows.size(), 2, 8));
  m_list->setFixedHeight(rowHeight * shown + 2 * m_list->frameWidth() + 4);
  m_list->setMinimumWidth(std::min(m_list->sizeHintForColumn(0) + 2 * m_list->frameWidth() + 8, 900));

  m_buttons = new QDialogButtonBox(this);
  m_update = m_buttons->addButton(QStringLiteral("Update"), QDialogButtonBox::AcceptRole);
  QPushButton* update = m_update;
  m_buttons->addButton(QDialogButtonBox::Cancel);
  update->setEnabled(false);
  // The list's focus makes a row current without selecting it: only a
  // selected row is a choice.
  connect(m_list, &QListWidget::itemSelectionChanged, update,
          [this, update] { update->setEnabled(chosenRow() >= 0); });
  connect(m_list, &QListWidget::itemDoubleClicked, this, [this] {
    if (chosenRow() >= 0) accept();
  });
  connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_question);
  layout->addWidget(m_list);
  layout->addWidget(m_buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

int CameraChooser::chosenRow() const {
  const QList<QListWidgetItem*> selected = m_list->selectedItems();
  return selected.isEmpty() ? -1 : m_list->row(selected.front());
}

}  // namespace torvane
