#pragma once
// The program's command line: `clipwell [link]`, as a desktop entry's %u passes it.

#include <QStringList>

namespace clipwell {

class T_mainForm;

// Fills the link field from the command line's first argument; nothing starts by itself. Answers
// --help and refuses unknown options, each ending the program, as Qt's command-line parser does.
void apply_command_line(T_mainForm& form, const QStringList& arguments);

}  // namespace clipwell
