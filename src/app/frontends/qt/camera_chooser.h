// The question which camera to update, where several take the update: one
// row per camera with what it would get, "Update" and "Cancel".
#pragma once

#include <QDialog>
#include <string>
#include <vector>

class QDialogButtonBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace torvane {

class CameraChooser : public QDialog {
  Q_OBJECT

 public:
  CameraChooser(const std::vector<std::string>& rows, QWidget* parent = nullptr);

  // The selected row; -1 while none is.
  int chosenRow() const;
  QListWidget* list() const { return m_list; }
  QPushButton* updateButton() const { return m_update; }

 private:
  QLabel* m_question = nullptr;
  QListWidget* m_list = nullptr;
  QDialogButtonBox* m_buttons = nullptr;
  QPushButton* m_update = nullptr;
};

}  // namespace torvane
