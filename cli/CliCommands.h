#pragma once
// The commands of zorix-cli: parses the arguments, runs one command and returns its exit code.

#include <QStringList>

namespace CliCommands {

// The usage text of --help, with the exit codes.
QString usage();
// arguments[0] is the program.
int run(const QStringList &arguments);

} // namespace CliCommands
