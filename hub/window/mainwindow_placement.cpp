// Window placement: fixed size, start screen, body dragging, screen tracking and the restart question.

#include "mainwindow.h"
#include "TileCovers.h"

#include "QMsgBox.h"
#include "UiScale.h"
#include "appglobals.h"
#include "startup.h"

#include <QApplication>
#include <QDebug>
#include <QMouseEvent>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QWindow>

namespace {
// Holds the window at the scaled design size, centres it on a reference screen at start and lets
// the user drag it by its body. initWindowPlacement() comes first: it fills the screen list and
// the remembered DPI and area that later changes are compared with. A real change passes from the
// screen handlers to onDpiChanged(), which starts m_MSGTimer, and from there to askRestart().
// resolutionChanged says that there is something to ask, dpiChangePending that the question is
// still owed.
QSize fixedWindowSize()
{
    return QSize(UiScale::px(Startup::DesignWidth), UiScale::px(Startup::DesignHeight));
}
} // namespace

void MainWindow::scaleChildren()
{
    UiScale::rescaleTree(this, UiScale::SizeRule::Resize);
    setFixedSize(fixedWindowSize());
}

void MainWindow::initWindowPlacement()
{
    resolutionChanged = resizeHandling = dpiChangePending = false;
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);

    screens = QGuiApplication::screens();
    for (QScreen *screen : qAsConst(screens)) {
        connect(screen, &QScreen::logicalDotsPerInchChanged, this, &MainWindow::onScreenGeometryChanged);
        connect(screen, &QScreen::geometryChanged, this, &MainWindow::onScreenGeometryChanged);
    }
    connect(qApp, &QGuiApplication::screenAdded, this, &MainWindow::onScreenAdded);
    connect(qApp, &QGuiApplication::screenRemoved, this, &MainWindow::onScreenRemoved);

    QSettings settings = hubSettings(QStringLiteral("setting"));
    const int index = Startup::chooseReferenceScreen(settings.value(QStringLiteral("lastScreenIndex"), 0).toInt(),
                                                     screens, QGuiApplication::primaryScreen());
    // A negative index means no reference screen: placement is then skipped, and the screen index
    // below becomes -1.
    currentScreen = index >= 0 ? screens.at(index) : nullptr;
    if (currentScreen) {
        const QRect area = currentScreen->availableGeometry();
        const QSize size = fixedWindowSize();
        // Only the presence of a saved geometry counts here, its value is not read. With an area
        // of 1920 by 1040 at the origin and a window of 1000 by 600, the first branch gives 1919 /
        // 2 - 500 = 459 and 1039 / 2 - 300 = 219, as right() and bottom() are the last pixels
        // inside. Without a saved geometry the result is 460 and 220, raised by the scaled 35.
        if (settings.contains(QStringLiteral("geometry"))) {
            setGeometry((area.left() + area.right()) / 2 - size.width() / 2,
                        (area.top() + area.bottom()) / 2 - size.height() / 2, size.width(), size.height());
        } else {
            move(area.left() + area.width() / 2 - size.width() / 2,
                 area.top() + area.height() / 2 - size.height() / 2 - UiScale::px(35));
        }
        screenDpi = int(currentScreen->logicalDotsPerInch());
        screenArea = area;
    }
    // Resizes in the first two seconds belong to the start, and resizeEvent() must not take them
    // for a change of resolution.
    QTimer::singleShot(2000, this, [this] { resizeHandling = true; });
    currentScreenIndex = startScreenIndex = int(screens.indexOf(currentScreen));
    qDebug() << "init" << screenDpi << screenArea << currentScreenIndex;

    m_MSGTimer.setInterval(1500);
    connect(&m_MSGTimer, &QTimer::timeout, this, &MainWindow::askRestart);
}

void MainWindow::saveWindowPlacement()
{
    QSettings settings = hubSettings(QStringLiteral("setting"));
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    settings.setValue(QStringLiteral("lastScreenIndex"), currentScreenIndex);
}

void MainWindow::resetGeometry()
{
    const QRect old = geometry();
    // The top left corner stays where it is; only the size goes back to the fixed one.
    const QRect fresh(old.topLeft(), fixedWindowSize());
    qDebug() << "####resetGeometry###" << old << fresh;
    if (old != fresh) {
        setGeometry(fresh);
        activateWindow();
    }
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    if (!resizeHandling)
        return;
    // This alone asks nothing: the flag is read by askRestart(), which runs from the timer or from
    // runPendingDpiReaction().
    resolutionChanged = true;
    qDebug() << "[============resizeEvent============]" << dragging;
    setFixedSize(fixedWindowSize());
}

void MainWindow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        // The grip point inside the window: pressed at (500, 300) with the window at (400, 250),
        // it is (100, 50), and a move to (520, 310) puts the window at (420, 260).
        dragOffset = event->globalPos() - pos();
        dragging = true;
        // Remembers where the drag begins, so that onScreenChanged() can drop the question when
        // the window comes back to that screen.
        startScreenIndex = int(screens.indexOf(currentScreen));
        event->accept();
    }
    qDebug() << "~~~~~~~mousePressed~~~~~~~~~" << startScreenIndex;
}

void MainWindow::mouseMoveEvent(QMouseEvent *event)
{
    if (dragging && event->buttons() == Qt::LeftButton) {
        move(event->globalPos() - dragOffset);
        event->accept();
    }
}

void MainWindow::mouseReleaseEvent(QMouseEvent *event)
{
    dragging = false;
    QMainWindow::mouseReleaseEvent(event);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    tileCovers->start();  // covers are fetched once the window is up, never before
    // The native window is there only once the window is shown, and showEvent() runs at each show;
    // UniqueConnection keeps the slot from being connected twice.
    if (QWindow *window = windowHandle())
        connect(window, &QWindow::screenChanged, this, &MainWindow::onScreenChanged, Qt::UniqueConnection);
}

void MainWindow::onScreenChanged(QScreen *screen)
{
    if (!screen || screen == currentScreen)
        return;
    qDebug() << "屏幕已切换到:" << screen->name() << startScreenIndex << currentScreenIndex;
    currentScreen = screen;
    currentScreenIndex = int(screens.indexOf(screen));
    const QRect area = screen->availableGeometry();
    // Only the size of the area is compared, because its position differs on each screen. Moving
    // between two screens of 1920 by 1040 at the same DPI therefore asks nothing.
    if (int(screen->logicalDotsPerInch()) != screenDpi || area.size() != screenArea.size()) {
        resolutionChanged = true;
        screenArea = area;
        screenDpi = int(screen->logicalDotsPerInch());
        onDpiChanged();
    }
    // Must follow onDpiChanged(), which may just have started the timer that is stopped here.
    if (currentScreenIndex == startScreenIndex)
        m_MSGTimer.stop();
    qDebug() << "新屏幕DPI:" << screen->logicalDotsPerInch() << "，可用区域:" << screenArea;
}

void MainWindow::onScreenGeometryChanged()
{
    // Relies on sender(), so this works only as a slot called by a screen's signal; a direct call
    // ends at the next test.
    auto *screen = qobject_cast<QScreen *>(sender());
    if (!screen)
        return;
    qDebug() << "屏幕分辨率发生变化 - 屏幕名称:" << screen->name() << (currentScreen ? currentScreen->name() : QString())
             << screen->logicalDotsPerInch() << screenDpi << screen->geometry() << screenArea;
    if (screen != currentScreen)
        return;
    if (int(screen->logicalDotsPerInch()) == screenDpi && screen->availableGeometry() == screenArea)
        return;
    screenDpi = int(screen->logicalDotsPerInch());
    screenArea = screen->availableGeometry();
    QTimer::singleShot(300, this, &MainWindow::resetGeometry);
    resolutionChanged = true;
    onDpiChanged();
}

void MainWindow::onScreenAdded(QScreen *screen)
{
    qDebug() << "新屏幕连接:" << screen->name();
    // A screen already listed has its connections; connecting again would run the handler twice
    // for one change.
    if (screens.contains(screen))
        return;
    screens.append(screen);
    connect(screen, &QScreen::logicalDotsPerInchChanged, this, &MainWindow::onScreenGeometryChanged);
    connect(screen, &QScreen::geometryChanged, this, &MainWindow::onScreenGeometryChanged);
}

void MainWindow::onScreenRemoved(QScreen *screen)
{
    qDebug() << "屏幕断开:" << screen->name();
    if (!screens.contains(screen))
        return;
    disconnect(screen, nullptr, this, nullptr);
    screens.removeAll(screen);
}

void MainWindow::onDpiChanged()
{
    qDebug() << "dpi changed~~~~~" << isVisible() << resolutionChanged;
    dpiChangePending = true;
    // Closes an open question in favour of a new one. Setting restartBox to null tells
    // askRestart(), still inside exec(), that the box is no longer its to delete.
    if (restartBox) {
        const bool wasChanged = resolutionChanged;
        restartBox->reject();
        restartBox->deleteLater();
        restartBox = nullptr;
        // When the rejected exec() returns, askRestart() ends by clearing resolutionChanged. It is
        // raised again after 1000 ms, before the timer asks at 1500 ms.
        if (wasChanged)
            QTimer::singleShot(1000, this, [this] { resolutionChanged = true; });
    }
    // A hidden window starts no timer; dpiChangePending stays set, and runPendingDpiReaction()
    // asks later.
    if (isVisible())
        m_MSGTimer.start(1500);
}

void MainWindow::askRestart()
{
    qDebug() << "~~~~~m_MSGTimer~~~~~~" << dragging << resolutionChanged;
    // Leaves before the timer is stopped, so a question raised during a drag comes up again at the
    // next tick.
    if (dragging)
        return;
    m_MSGTimer.stop();
    if (activity.firmwareUpdate()) {
        dpiChangePending = true; // asked when the update has ended
        return;
    }
    dpiChangePending = false;
    if (!resolutionChanged)
        return;
    const QPoint centre = geometry().center();
    QMsgBox *box = new QMsgBox(nullptr, tr("监测到分辨率改变，是否重启软件以适应当前分辨率？"), centre.x(), centre.y(), 2, 1, 0);
    restartBox = box;
    const int answer = box->exec();
    if (restartBox == box) {
        restartBox = nullptr;
        delete box;
    }
    if (answer == QDialog::Accepted) {
        // Saved before the new process starts, since that process reads the settings to choose its
        // screen.
        saveWindowPlacement();
        QStringList arguments = QCoreApplication::arguments();
        // The first argument is the program's own name, which startDetached() gets separately.
        if (!arguments.isEmpty())
            arguments.removeFirst();
        QProcess::startDetached(QCoreApplication::applicationFilePath(), arguments);
        QCoreApplication::quit();
    }
    resolutionChanged = false;
}
