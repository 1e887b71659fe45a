// Model tiles: one button per catalogue model, selection by mouse and keyboard, scrolling.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "CheckUpgrade.h"
#include "DataCommunication.h"
#include "DetectionFlow.h"
#include "DeviceSysData.h"
#include "DeviceInfoForm.h"
#include "CatalogueCache.h"
#include "TileCovers.h"
#include "ModelAppFlow.h"
#include "appglobals.h"
#include "modellist.h"
#include "myPushButton.h"

#include <QDebug>
#include <QImageReader>
#include <QJsonArray>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QWindow>
#include <QVBoxLayout>

namespace {
// Turns the catalogue into a column of buttons and lets the user pick one by mouse or keyboard. A
// tile's modelIndex is its position in ModelList, so the list and the tiles must be built and
// emptied together. A click and an arrow key end alike: the index goes to DeviceSysData and the
// status becomes ModelChosen. Neither has an effect during a firmware update. These two images are
// what a tile wears until its cover arrives.
const QString NormalTileImage = QStringLiteral(":/Images/BTN_Normal");
const QString FocusTileImage = QStringLiteral(":/Images/BTN_Focus");
} // namespace

QSize MainWindow::coverBox()
{
    // As wide as the built-in tile, and at most as high as wide.
    const int width = QImageReader(NormalTileImage).size().width();
    return QSize(width, width);
}

void MainWindow::buildModelTiles()
{
    // A widget refuses a second layout while it has one, so the old one goes before setLayout()
    // below. Deleting a layout does not delete its buttons: tiles is expected to be empty already,
    // as refreshModels() leaves it.
    delete tileLayout;
    tileLayout = nullptr;
    const CatalogueCache::Outcome cache = CatalogueCache::apply(checker->modelList(), checker->catalogueReceived());
    qDebug() << "[reg===]" << cache.storedMd5 << cache.currentMd5;
    const QJsonArray &models = cache.models;
    // With no models, a pending detection is cancelled and tileLayout stays null.
    if (models.isEmpty()) {
        ui->label_nodata->show();
        detection->cancelPendingDetection();
        showStatus(NoApplication);
        return;
    }
    ui->label_nodata->hide();
    tileLayout = new QVBoxLayout;
    tileLayout->setSpacing(50);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    ModelList.clear();
    ++ModelListGeneration;

    for (const QJsonValue &element : models) {
        if (!element.isObject())
            continue;
        const QJsonObject object = element.toObject();
        ModelList.append(ModelEntry::fromCatalogue(object));

        QString normal, focus;
        loadTileImages(object, normal, focus);
        auto *tile = new myPushButton(ui->scrollAreaWidgetContents);
        // Counted from ModelList and not from the catalogue array, because entries that are not
        // objects are skipped: an object, a number and an object give the indexes 0 and 1.
        tile->setProperty("modelIndex", ModelList.size() - 1);
        tile->setPixmaps(normal, focus, focus);
        if (DeveloperMode && object.value(QStringLiteral("isDebug")).toBool()) {
            tile->setTextColors(QColor(QStringLiteral("#f00")), QColor(QStringLiteral("#f00")),
                                QColor(QStringLiteral("#fda430")), QColor());
            tile->showBadge(qRound(ScaleFactor));
        } else {
            tile->setTextColors(QColor(QStringLiteral("#fff")), QColor(QStringLiteral("#fda430")),
                                QColor(QStringLiteral("#fda430")), QColor());
        }
        // The name shows until the cover arrives, and for good when there is none.
        tile->setTexts(object.value(QStringLiteral("macName")).toString(), QString());
        tile->setFontPixelSize(22);
        tile->setTextColors(QColor(QStringLiteral("#ffffff")), QColor(QStringLiteral("#ffffff")),
                            QColor(QStringLiteral("#fff")), QColor());
        tileCovers->add(tile, object);
        tile->show();
        tiles.append(tile);
        connect(tile, &QPushButton::clicked, this, &MainWindow::Slot_DemoList_Clicked);
        tileLayout->addWidget(tile);
    }
    ui->scrollAreaWidgetContents->setLayout(tileLayout);
}

// Both images are set in either case; the result only says whether the catalogue names a cover.
bool MainWindow::loadTileImages(const QJsonObject &object, QString &normal, QString &focus)
{
    // The built-in looks; the covers replace them when they arrive (TileCovers).
    normal = NormalTileImage;
    focus = FocusTileImage;
    return !object.value(QStringLiteral("pcCoverUrl")).toArray().isEmpty();
}

void MainWindow::Slot_DemoList_Clicked()
{
    auto *clicked = qobject_cast<myPushButton *>(sender());
    // Without a tile as sender there is nothing to choose, so a direct call has no effect.
    if (!clicked || activity.firmwareUpdate())
        return;
    clicked->setChecked(true);
    const int index = clicked->property("modelIndex").toInt();
    for (myPushButton *tile : qAsConst(tiles)) {
        if (tile->property("modelIndex").toInt() != index)
            tile->setSelected(false, true);
    }
    // Detection is stopped before the index is stored, so that work still under way does not
    // compete with the user's choice.
    detection->cancelPendingDetection();
    stopWorkerThread();
    DeviceSysData::setModelIndex(index);
    showStatus(ModelChosen);
}

bool MainWindow::selectAdjacentTile(bool forward)
{
    // One disabled tile is enough to refuse: the selection stays, and false lets eventFilter()
    // pass the key on.
    for (const myPushButton *tile : qAsConst(tiles)) {
        if (!tile->isEnabled())
            return false;
    }
    const int count = int(tiles.size());
    int index = DeviceSysData::modelIndex();
    // Wraps at both ends: with three tiles, forward from 2 gives 0 and back from 0 gives 2. From
    // -1, forward gives 0 and back gives 2.
    if (forward)
        index = index < count - 1 ? index + 1 : 0;
    else
        index = index <= 0 ? count - 1 : index - 1;
    DeviceSysData::setModelIndex(index);
    for (int i = 0; i < count; ++i)
        tiles.at(i)->setSelected(i == index, true);
    showStatus(ModelChosen);
    return true;
}

void MainWindow::scrollToTile(int index)
{
    if (index < 0 || index >= tiles.size())
        return;
    myPushButton *tile = tiles.at(index);
    tile->setSelected(true, true);
    QScrollBar *bar = ui->scrollArea->verticalScrollBar();
    // Brings the middle of the tile to the middle of the view, within the bar's range. A tile at
    // 900 with a height of 200 in a view of 600 gives 900 + 100 - 300 = 700; the first tile, at 0,
    // gives -200 and so 0.
    const int target = qBound(0, tile->y() + tile->height() / 2 - ui->scrollArea->viewport()->height() / 2,
                              bar->maximum());
    auto *animation = new QPropertyAnimation(bar, "sliderPosition", bar); // goes with the bar if it is cut short
    animation->setDuration(500);
    animation->setStartValue(bar->sliderPosition());
    animation->setEndValue(target);
    animation->setEasingCurve(QEasingCurve::Linear);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// The selection is cleared when enabling as well as when disabling, so a caller that wants a tile
// marked has to select it afterwards.
void MainWindow::setTilesDisabled(bool disabled)
{
    for (myPushButton *tile : qAsConst(tiles)) {
        tile->setEnabled(!disabled);
        tile->setSelected(false, true);
    }
}

// True swallows the key, false lets it travel on to the widgets. During a firmware update the
// navigation and enter keys are swallowed without effect.
bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Every key press passes the window first and then each widget it propagates to: look at it once,
    // at the main window's own native window.
    if (event->type() != QEvent::KeyPress || watched != static_cast<QObject *>(windowHandle()))
        return QMainWindow::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent *>(event)->key();
    // Nothing a key starts may run beside a firmware update.
    if (activity.firmwareUpdate())
        return key == Qt::Key_Tab || key == Qt::Key_Right || key == Qt::Key_Left || key == Qt::Key_Return
               || key == Qt::Key_Enter;
    switch (key) {
    // Tab acts as Right here and moves the keyboard focus only when selectAdjacentTile() refuses.
    case Qt::Key_Tab:
    case Qt::Key_Right:
        return selectAdjacentTile(true);
    case Qt::Key_Left:
        return selectAdjacentTile(false);
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter starts the model only from the visible, active info panel, and the key is passed
        // on in either case.
        if (infoPanel->isVisible() && infoPanel->isActiveWindow())
            enterModel(true);
        return false;
    case Qt::Key_Escape:
        // The flow's answer decides whether Escape is used up here or goes on to the widgets.
        return appFlow->cancelDownload();
    default:
        return false;
    }
}
