#pragma once
// The PC's stable identifier for the server's download logs, and the console-command runner it
// was first built on.

#include <QByteArray>
#include <QString>

// How long runCommand waits for a command before it counts as having printed nothing.
inline constexpr int RunCommandTimeoutMs = 5000;

// Runs a console command (program and arguments split at spaces, no shell) and returns its
// standard output cleaned by cleanCommandOutput; empty when it printed nothing, did not start or
// did not end within timeoutMs (it is then killed).
QString runCommand(const QString &commandLine, int timeoutMs = RunCommandTimeoutMs);

// The cleaning runCommand applies: output decoded up to its first NUL byte, every occurrence of
// the command line's last word (the column heading) removed ignoring case, carriage returns and
// line feeds removed, trimmed at both ends.
QString cleanCommandOutput(const QByteArray &output, const QString &commandLine);

// The processor's identification, leaf 1: EDX then EAX as 16 upper-case hex digits (empty where
// the instruction does not exist).
QString processorIdentification();

// The system board's UUID where readable, otherwise the installation's machine id; cleaned.
QString boardIdentification();

// The identifier from its two parts: the MD5 of processor text + board text as 32 lower-case hex
// digits, or, when both are empty, the unhashed processor identification.
QString machineIdFromParts(const QString &processorText, const QString &boardText);

// The identifier of this PC, computed afresh on every call (may block; never on the GUI thread).
QString getMachineId();
