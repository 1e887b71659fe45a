#pragma once
// Where dialogs and message boxes are placed: centred on the hub's main window.

#include <QPoint>

// The point every dialog and message box is centred on: the main window's centre (each coordinate the
// integer half of the sum of its two edges), or the primary screen's centre when no main window exists.
QPoint dialogCentre();
