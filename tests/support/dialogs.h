#pragma once
// Answers the modal boxes that the code under test opens, and records what they said.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace clipwell::test {

struct TShownBox {
  QString title;
  QString text;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton default_button;
};

// While alive, every message box that opens is recorded and answered with the next answer of
// the queue, or with its default button when none is queued.
class TBoxAnswerer {
 public:
  TBoxAnswerer() { arm(); }
  ~TBoxAnswerer() { m_alive = false; }
  void queue(QMessageBox::StandardButton answer) { m_answers.push_back(answer); }
  // Closes the next box by its close button instead of a button.
  void queue_close() { m_answers.push_back(QMessageBox::NoButton); }
  const std::vector<TShownBox>& shown() const { return m_shown; }

 private:
  void arm() {
    QTimer::singleShot(5, [this, alive = m_token] {
      if (!*alive) return;
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        m_shown.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                           box->standardButton(box->defaultButton())});
        QMessageBox::StandardButton answer = QMessageBox::Ok;
        if (!m_answers.empty()) {
          answer = m_answers.front();
          m_answers.erase(m_answers.begin());
        } else if (box->defaultButton()) {
          answer = box->standardButton(box->defaultButton());
        }
        if (answer == QMessageBox::NoButton)
          box->close();
        else
          box->button(answer)->click();
      }
      arm();
    });
  }

  std::shared_ptr<bool> m_token = std::make_shared<bool>(true);
  bool& m_alive = *m_token;
  std::vector<QMessageBox::StandardButton> m_answers;
  std::vector<TShownBox> m_shown;
};

}  // namespace clipwell::test
