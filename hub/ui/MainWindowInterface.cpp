/*
 * Keeps one process-wide, non-owning pointer to the registered window and derives the dialog
 * centre from it, or from the primary screen.
 */
#include "MainWindowInterface.h"

#include <QGuiApplication>
#include <QScreen>

namespace {
MainWindowInterface *registeredWindow = nullptr;
}

MainWindowInterface::~MainWindowInterface()
{
    // Only the registered window clears the pointer, so destroying an earlier one leaves a later
    // registration in place.
    if (registeredWindow == this)
        registeredWindow = nullptr;
}

MainWindowInterface *MainWindowInterface::current()
{
    return registeredWindow;
}

void MainWindowInterface::setCurrent(MainWindowInterface *window)
{
    registeredWindow = window;
}

QPoint dialogCentre()
{
    QRect area;
    if (const MainWindowInterface *window = MainWindowInterface::current())
        area = window->mainWindowGeometry();
    else if (const QScreen *screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    return QPoint((area.left() + area.right()) / 2, (area.top() + area.bottom()) / 2);
}
