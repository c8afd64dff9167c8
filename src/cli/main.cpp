// tesselctl: a headless front end over the same controller, printing JSON.
#include "cli/commands.h"
#include "core/util/strings.h"

#include <QCoreApplication>

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("tesselctl"));
  tessel::Strings::install();
  return tessel::cli::run(QCoreApplication::arguments());
}
