#pragma once
// The hub's main window (an empty frame until the status area and tiles arrive).

#include <QMainWindow>

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
};
