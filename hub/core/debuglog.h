#pragma once
// The hub's diagnostics: debug lines on the toolkit's default output, "QTlog" lines through writeLog.

#include <QString>

// Writes one debug line: the marker QTlog followed by the text in quoted form.
void writeLog(const QString &text);
