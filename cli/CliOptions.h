#pragma once
// The arguments of zorix-cli as one record: the command, its words and its options. The first
// argument that cannot be taken is kept as the usage problem to say.

#include <QString>
#include <QStringList>

struct CliOptions
{
    QString command;
    QStringList positional;
    QString device;
    QString model;       // --model: the model the technician means the file for
    QString expect;      // flash-device: the version the parent identified
    QString sha256;      // flash-device: the SHA-256 of the file the parent checked
    QString fileName;    // flash-device: the file's name for the write history
    bool all = false;
    bool yes = false;
    bool json = false;
    bool help = false;
    bool version = false;
    bool force = false;
    int tag = -1;
    QString problem; // the first argument that could not be taken, said as a usage error

    // arguments[0] is the program.
    static CliOptions parse(const QStringList &arguments);
    // How many words each command takes after its name.
    static int wordsOf(const QString &command);
    // The commands a technician may give (not the hidden ones the parent runs in its children).
    static const QStringList &commandNames();
};
