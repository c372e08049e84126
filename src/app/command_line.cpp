#include "app/command_line.h"

#include <QCommandLineParser>

#include "app/main_unit.h"

namespace clipwell {

void apply_command_line(T_mainForm& form, const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription("Downloads a video from its page's link and converts it.");
  parser.addHelpOption();
  parser.addPositionalArgument("link", "The link of a video page, filled into the Link field.",
                               "[link]");
  parser.process(arguments);
  if (const QStringList links = parser.positionalArguments(); !links.isEmpty())
    form.LinkAdvEdit->setText(links.first());
}

}  // namespace clipwell
