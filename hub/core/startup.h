#pragma once
// Start-up computations: the UI scale factor, the reference screen and the rescaled style sheet.

#include <QList>
#include <QSize>
#include <QString>

class QScreen;

namespace Startup {

// Design size of the main window at scale factor 1.0.
inline constexpr int DesignWidth = 1058;
inline constexpr int DesignHeight = 692;

// DPI / 96, lowered in steps of 0.05 until the design size fits strictly inside the available area.
float computeScaleFactor(double logicalDpi, const QSize &availableSize);

// Index of the reference screen among `screens`: the saved index when valid, otherwise the first
// screen that is not the primary one, otherwise the primary screen (-1 when there is no screen).
int chooseReferenceScreen(int savedIndex, const QList<QScreen *> &screens, const QScreen *primary);

// Multiplies the digits directly in front of every "px" (any case) by `factor`, rounding halves away from zero.
QString rescaleStyleSheet(const QString &sheet, float factor);

// Reads a style sheet resource as Latin-1 up to its first NUL byte; empty when it cannot be opened.
QString readStyleSheet(const QString &resourcePath);

// The saved "lastScreenIndex" of the "setting" record (0 when absent or not a number).
int savedScreenIndex();

} // namespace Startup
