/*
 * Computes one point from the main window's rectangle or, failing that, the primary screen's
 * available area.
 */
#include "DialogCentre.h"

#include "HubWindow.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>

QPoint dialogCentre()
{
    QRect area;
    if (const HubWindow *window = HubWindow::instance())
        area = window->mainWindowGeometry();
    else if (const QScreen *screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    // right() is left + width - 1: edges 0 and 1919 for a width of 1920 give 959. With neither
    // source the null rectangle gives (0, 0).
    return QPoint((area.left() + area.right()) / 2, (area.top() + area.bottom()) / 2);
}
