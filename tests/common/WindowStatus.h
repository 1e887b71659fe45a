#pragma once
// Waits until the main window shows a status code (true at once when it already shows it).

#include "mainwindow.h"

#include <QDeadlineTimer>
#include <QSignalSpy>

inline bool waitForWindowStatus(MainWindow *window, int code, int timeoutMs)
{
    if (window->currentStatus() == code)
        return true;
    QSignalSpy shown(window, &MainWindow::statusShown);
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (!shown.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        for (const QList<QVariant> &arguments : qAsConst(shown)) {
            if (arguments.at(0).toInt() == code)
                return true;
        }
        shown.clear();
    }
    return window->currentStatus() == code;
}
