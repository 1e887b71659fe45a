/*
 * Keeps one window pointer, which is cleared when the window it names is destroyed.
 */
#include "HubWindow.h"

namespace {
HubWindow *currentWindow = nullptr;
}

HubWindow::~HubWindow()
{
    if (currentWindow == this)
        currentWindow = nullptr;
}

HubWindow *HubWindow::instance()
{
    return currentWindow;
}

void HubWindow::setInstance(HubWindow *window)
{
    currentWindow = window;
}
