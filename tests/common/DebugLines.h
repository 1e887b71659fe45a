#pragma once
// Keeps every debug line of a test process, so that tests can look for the lines the hub writes.
// startKeepingDebugLines() once (initTestCase), debugLines.clear() between cases.

#include <QStringList>
#include <QtGlobal>

inline QStringList debugLines;

namespace DebugLinesDetail {
inline QtMessageHandler previousHandler = nullptr;

inline void keep(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    debugLines << message;
    previousHandler(type, context, message);
}
} // namespace DebugLinesDetail

// The lines still go to the previous handler as well.
inline void startKeepingDebugLines()
{
    DebugLinesDetail::previousHandler = qInstallMessageHandler(DebugLinesDetail::keep);
}

// Index of the line that first contains the text, -1 when none does.
inline int debugLineIndex(const QString &text)
{
    for (int i = 0; i < debugLines.size(); ++i) {
        if (debugLines.at(i).contains(text))
            return i;
    }
    return -1;
}
