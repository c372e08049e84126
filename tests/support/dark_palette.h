/*
 * Builds a new QPalette on each call and returns it by value, so the caller decides where it
 * applies; roles not set here keep what a default-constructed QPalette holds.
 */
#pragma once
// A dark application palette, as a desktop's dark theme gives it.

#include <QColor>
#include <QPalette>

namespace clipwell::test {

inline QPalette dark_palette() {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(45, 45, 48));
  dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  dark.setColor(QPalette::Base, QColor(30, 30, 30));
  dark.setColor(QPalette::AlternateBase, QColor(50, 50, 50));
  dark.setColor(QPalette::Text, QColor(230, 230, 230));
  dark.setColor(QPalette::Button, QColor(60, 60, 64));
  dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
  dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  // setColor without a group writes all colour groups, so these Disabled overrides must come after
  // it.
  dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
  dark.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
  dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
  return dark;
}

}  // namespace clipwell::test
