/*
 * Gives an empty window its title and a fixed size, scaled and cut to whole pixels.
 */
#include "mainwindow.h"

#include "appglobals.h"

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    setWindowTitle(HubTitle);
    setFixedSize(int(1058 * ScaleFactor), int(692 * ScaleFactor));
}
