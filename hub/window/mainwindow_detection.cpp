// The window's side of device detection: the thin calls that hand over to the detection flow, the
// menu's refresh and the status button.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "CheckUpgrade.h"
#include "DetectionFlow.h"
#include "DeviceSysData.h"
#include "FirmwareFlow.h"
#include "ModelAppFlow.h"
#include "modellist.h"

#include <QDebug>

// Hands device events, connection requests and lost links over to DetectionFlow, which answers
// with statuses for showStatus(). setUpDetection() must run before the other calls, and link and
// firmwareFlow must exist before it, since both are dereferenced there. The menu's refresh and the
// status button decide here what to do, and both look at the running activity before they change
// anything.
void MainWindow::setUpDetection()
{
    detection = new DetectionFlow(*link, activity, *firmwareFlow, this);
    DetectionFlow::Answers answers;
    answers.hubHidden = [this] { return isHidden(); };
    answers.shownStatus = [this] { return status; };
    detection->setAnswers(std::move(answers));
    connect(detection, &DetectionFlow::statusRequested, this, &MainWindow::showStatus);
}

void MainWindow::startAutoConnect()
{
    detection->startAutoConnect();
}

void MainWindow::autoConnect(bool delayed)
{
    detection->autoConnect(delayed);
}

void MainWindow::connectAndIdentify()
{
    detection->connectAndIdentify();
}

void MainWindow::stopWorkerThread()
{
    detection->stopWorkerThread();
}

void MainWindow::SLOT_ReSystemOver()
{
    detection->identified();
}

void MainWindow::SLOT_USB_UnLink(bool)
{
    detection->linkLost();
}

void MainWindow::deviceArrived(const QString &path)
{
    detection->deviceArrived(path);
}

void MainWindow::deviceRemoved(const QString &path)
{
    detection->deviceRemoved(path);
}

void MainWindow::refreshModels()
{
    qDebug() << "dev model~~~~~~~~~~~~~~~~";
    if (activity.firmwareUpdate()) {
        qDebug() << "[refresh] refused: a firmware update runs";
        return;
    }
    // The held call starts again from the top, so a firmware update or a lost network at that
    // later moment is still noticed.
    if (activity.packageWork()) {
        // Runs once the package is in place and its application has run (or failed to start).
        activity.hold(QStringLiteral("refresh"), [this] { refreshModels(); });
        return;
    }
    if (!isNetworkAvailable()) {
        showStatus(NetworkUnavailable);
        return;
    }
    DeviceSysData::setModelIndex(0);
    // Tiles and ModelList are emptied together, since each tile's modelIndex is a position in that
    // list. qDeleteAll() leaves the pointers in place, hence the clear().
    qDeleteAll(tiles);
    tiles.clear();
    ModelList.clear();
    ++ModelListGeneration;
    stopWorkerThread();
    checker->requestCatalogue();
}

void MainWindow::on_QBtn_RetryLink_clicked()
{
    if (activity.firmwareUpdate())
        return;
    // During a download the same button cancels, so this is tested before anything is reset or
    // retried.
    if (status == Downloading) {
        appFlow->cancelDownload();
        return;
    }
    appFlow->resetTamperCount();
    // True only in the status FirmwareUpdateFailed and when the flow takes up the retry; otherwise
    // the click goes on to the other meanings.
    if (retryFirmwareUpdate())
        return;
    // The label decides the action, so this text must stay the same, translation included, as
    // where the button is given it.
    if (ui->QBtn_RetryLink->text() == tr("点击进入")) {
        enterModel(false);
        return;
    }
    setTilesDisabled(false);
    autoConnect(true);
}
