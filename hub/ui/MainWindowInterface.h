#pragma once
// What the common dialogs need from the hub's main window, without depending on the window itself.

#include <QPoint>
#include <QRect>

class MainWindowInterface
{
public:
    virtual ~MainWindowInterface();

    // Asks the server for the model catalogue again (the menu's refresh entry).
    virtual void refreshModels() = 0;
    // The main window's geometry in screen coordinates.
    virtual QRect mainWindowGeometry() const = 0;

    // The registered main window, or null while none exists (tests, tools).
    static MainWindowInterface *current();
    static void setCurrent(MainWindowInterface *window);
};

// The point every dialog and message box is centred on: the main window's centre (each coordinate the
// integer half of the sum of its two edges), or the primary screen's centre when no main window exists.
QPoint dialogCentre();
