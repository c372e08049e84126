// The main window as the README's screenshots show it: a link filled in, and with --dark a dark
// application palette, as a desktop's dark theme would give it. Everything else as the program.
#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include "app/command_line.h"
#include "app/main_unit.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  clipwell::name_application();
  QStringList arguments = QApplication::arguments();
  if (arguments.removeAll("--dark") > 0) {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(45, 45, 48));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::Text, QColor(230, 230, 230));
    dark.setColor(QPalette::Button, QColor(60, 60, 64));
    dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    QApplication::setPalette(dark);
  }
  clipwell::T_mainForm form;
  clipwell::_mainForm = &form;
  clipwell::apply_command_line(form, arguments);
  form.show();
  return QApplication::exec();
}
