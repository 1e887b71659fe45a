// Firmware update flow of the main window: the prompt, waiting for a free link and a single device,
// fetching and loading the file, the firmware worker's progress, reopening the restarted device, the
// end of the write, and the way back when the link is lost during the write.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DeviceWriteClaim.h"
#include "FirmwareCloseQuestion.h"
#include "FirmwareJob.h"
#include "FirmwareRequests.h"
#include "HID_UsbTool.h"
#include "QMsgBox.h"
#include "appglobals.h"
#include "LinkSession.h"
#include "ModelKey.h"
#include "debuglog.h"
#include "UpgradeDialog.h"
#include "modellist.h"

#include <QDebug>
#include <QTimer>

void MainWindow::rememberFirmwareTarget()
{
    firmwareTarget.path = HID_UsbTool::currentDevicePath;
    firmwareTarget.startTag = p_Frame_Start_Tag;
    firmwareTarget.removed = false;
}

bool MainWindow::firmwareTargetAttached() const
{
    return !firmwareTarget.removed && !firmwareTarget.path.isEmpty()
           && HID_UsbTool::devicePathList.contains(firmwareTarget.path);
}

void MainWindow::firmwarePrompt()
{
    if (updateDialog)
        return;
    const int index = DeviceSysData::modelIndex();
    if (index < 0 || index >= ModelList.size())
        return;
    const ModelEntry model = ModelList.at(index);

    UpgradeDialog dialog;
    updateDialog = &dialog;
    UpdateSubject subject;
    subject.modelName = model.macName;
    subject.modelKey = ModelKey(model.macName);
    subject.installedVersion = DeviceSysData::firmwareVersion();
    subject.offeredVersion = model.firmwareVersion;
    dialog.setup(Firmware, localizedUpdateLog(model.firmwareInfo),
                 model.firmwareInfo.value(QStringLiteral("isDebug")).toBool(false), subject);
    dialog.adjustSize();
    dialog.move(geometry().center() - dialog.rect().center());
    dialog.exec();
    updateDialog = nullptr;

    if (index >= ModelList.size())
        return; // the catalogue was rebuilt meanwhile
    if (dialog.upgradeChosen()) {
        acceptedFirmwareUrl = model.firmwareUrl;
        mTimer = 0;
        mServerTimer = 0;
        beginFirmwareUpdate();
        ModelList[index].firmwareUrl.clear();
    } else {
        ModelList[index].firmwareDeclined = true;
        showStatus(ModelInfo);
    }
}

void MainWindow::beginFirmwareUpdate()
{
    // From the confirmation on, the update is the hub's only activity.
    activity.set(HubActivity::FetchingFirmware);
    firmwareRetryOffered = false;
    if (!firmwareClaim && !firmwareTarget.path.isEmpty()) {
        firmwareClaim = std::make_unique<DeviceWriteClaim>(firmwareTarget.path);
        if (!firmwareClaim->isHeld()) {
            firmwareUpdateFailed();
            return;
        }
    }
    SLOT_USB_UnLink();
    if (link->isActive()) {
        if (mTimer <= 2) {
            ++mTimer;
            qDebug() << "~~~~~~~~mTimer~~~~~~~~~" << mTimer;
            QTimer::singleShot(500, this, &MainWindow::beginFirmwareUpdate);
        } else {
            mTimer = 0;
            firmwareUpdateFailed();
        }
        return;
    }
    mTimer = 0;
    HID_UsbTool::findDevices();
    if (!HID_UsbTool::devicePathList.isEmpty()) {
        mServerTimer = 0;
        if (HID_UsbTool::devicePathList.size() > 1) {
            leaveActivity(HubActivity::FetchingFirmware);
            showStatus(MultipleDevices);
        } else {
            startFirmwareWrite();
        }
        return;
    }
    if (mServerTimer <= 2) {
        ++mServerTimer;
        qDebug() << "~~~~~~~~~mServerTimer~~~~~~~~" << mServerTimer;
        QTimer::singleShot(400, this, &MainWindow::beginFirmwareUpdate);
    } else {
        mServerTimer = 0;
        firmwareUpdateFailed();
    }
}

void MainWindow::startFirmwareWrite()
{
    cancelPendingDetection();
    setTilesDisabled(true);
    if (!loadFirmware()) {
        leaveActivity(HubActivity::FetchingFirmware); // the fetch has shown its status
        return;
    }
    // The fetch ran the event loop: the firmware goes only into the device the user confirmed, when
    // it is still attached, has not been unplugged meanwhile and is the only one.
    HID_UsbTool::findDevices();
    if (!firmwareTargetAttached() || HID_UsbTool::devicePathList.size() > 1) {
        qDebug() << "[firmware] the confirmed device is no longer the one attached" << firmwareTarget.path
                 << HID_UsbTool::devicePathList;
        firmwareUpdateFailed();
        return;
    }
    HID_UsbTool::currentDevicePath = firmwareTarget.path;
    if (!HID_UsbTool::openDevice()) {
        firmwareUpdateFailed();
        return;
    }
    // Frames start the way this device answered its identification, and the answers are looked
    // for with the same tag.
    p_Frame_Start_Tag = firmwareTarget.startTag;
    DataCommunication::setFrameStartBytes();
    firmwareCompleted = false;
    activity.set(HubActivity::WritingFirmware);
    HID_UsbTool::linkActive = true;
    percentFactor = 100.0 / qMax(1, FirmwareJob::totalSteps.load());
    ui->QCheck_Bar->setRange(0, 0);
    showStatus(FirmwareUpdating);

    // The link ends the worker on a verdict or a loss; the firmware signals of a worker that has
    // been ended meanwhile are dropped.
    DataCommunication *started = link->begin();
    const auto current = [this, started] { return link->worker() == started; };
    connect(started, &DataCommunication::submitPersent, this, [this, current](int pos) {
        if (current())
            SLOT_SetHexPersent(pos);
    });
    connect(started, &DataCommunication::showHexProcess, this, [this, current](const QString &text) {
        if (current())
            SLOT_SetHexProcess(text);
    });
    // The worker stands still until the device has been reopened; the link delivers this call
    // while it waits for the worker to end, so neither thread waits for the other.
    connect(started, &DataCommunication::ReOpenUSB, link->callGate(), [this] { SLOT_UpData_ReOpenUSB(); },
            Qt::BlockingQueuedConnection);
    connect(started, &DataCommunication::closeUpDateHex, this, [this, current] {
        if (current())
            SLOT_Close_UpdateHex_Func();
    });
    started->start();
}

bool MainWindow::loadFirmware()
{
    // The file is written into the device as it arrives, with nothing but the transport to vouch
    // for it: it is only fetched over HTTPS.
    const QUrl url(acceptedFirmwareUrl);
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0
        || url.host().isEmpty()) {
        showStatus(FirmwareFetchFailed);
        return false;
    }
    const QByteArray bytes = fetchFirmware(url);
    if (bytes.size() < FirmwareJob::MinimumFileSize) {
        showStatus(FirmwareFetchFailed);
        return false;
    }
    switch (loadFirmwareImage(bytes)) {
    case FirmwareLoadResult::Loaded:
        return true;
    case FirmwareLoadResult::TooShort:
        showStatus(FirmwareFetchFailed);
        return false;
    case FirmwareLoadResult::NoSection:
    case FirmwareLoadResult::DspImageTooShort:
        break;
    }
    showStatus(FirmwareUpdateFailed);
    return false;
}

QByteArray MainWindow::fetchFirmware(const QUrl &url)
{
    const FirmwareRequests::FetchResult fetched = FirmwareRequests::fetchFile(url);
    if (fetched.outcome == FirmwareRequests::FetchOutcome::Ok)
        return fetched.body;
    writeLog(fetched.logLine);
    showStatus(FirmwareFetchFailed);
    return QByteArray();
}

void MainWindow::SLOT_SetHexPersent(int pos)
{
    // Done is shown when the device has acknowledged the final frame (SLOT_Close_UpdateHex_Func),
    // never from a count.
    const int total = FirmwareJob::totalSteps;
    if (pos == 2)
        ui->QCheck_Bar->setRange(0, total);
    ui->QCheck_Bar->setValue(qMin(pos, total));
    const double percent = qMin(100.0, pos * percentFactor);
    ui->label_nodevice_ties->setText(tr("固件更新进度：") + QString::number(percent, 'f', 2) + QStringLiteral("%"));
}

void MainWindow::SLOT_SetHexProcess(const QString &str)
{
    ui->label_nodevice_ties->setText(str);
}

void MainWindow::SLOT_UpData_ReOpenUSB()
{
    // While the link waits for the worker to end, the call is only released.
    if (!activity.is(HubActivity::WritingFirmware) || link->isEnding())
        return;
    HID_UsbTool::currentDevicePath = firmwareTarget.path;
    if (HID_UsbTool::openDevice())
        return;
    // The worker is blocked in this call: it is told to stop, and the link is released once the
    // call has returned, so that this thread never waits for a worker that waits for it.
    if (DataCommunication *blocked = link->worker())
        blocked->stopWorker();
    QTimer::singleShot(0, this, [this] { SLOT_USB_UnLink(); });
}

void MainWindow::SLOT_Close_UpdateHex_Func()
{
    firmwareCompleted = true;
    SLOT_USB_UnLink();
    ui->QCheck_Bar->setValue(ui->QCheck_Bar->maximum());
    const int index = DeviceSysData::modelIndex();
    if (index >= 0 && index < ModelList.size()) {
        ModelList[index].firmwareUrl.clear();
        ModelList[index].firmwareVersion.clear();
    }
    ui->label_nodevice_ties->setText(tr("设备固件更新完成，请稍后"));
    QTimer::singleShot(1000, this, [this] {
        HID_UsbTool::linkActive = false;
        leaveActivity(HubActivity::WritingFirmware);
        busy = false;
    });
    QTimer::singleShot(5000, this, [this] {
        // A restarted device that has been identified meanwhile keeps its panel. Otherwise detect now:
        // "detecting" must end in a defined status even when the device does not come back.
        if (status != FirmwareUpdating)
            return;
        ui->QCheck_Bar->setRange(0, 0);
        showStatus(Detecting);
        autoConnect(true);
    });
}

void MainWindow::firmwareLinkLost()
{
    if (!activity.is(HubActivity::WritingFirmware) || firmwareCompleted)
        return;
    // The write cannot go on: the link is released and the same update may be started again.
    qDebug() << "[firmware] link lost during the write";
    firmwareUpdateFailed();
}

void MainWindow::firmwareUpdateFailed()
{
    if (link->isActive())
        link->end();
    HID_UsbTool::linkActive = false;
    activity.set(HubActivity::Idle);
    showStatus(FirmwareUpdateFailed);
    ui->QBtn_RetryLink->setText(tr("重试"));
    ui->QBtn_RetryLink->show();
    setTilesDisabled(false);
    firmwareRetryOffered = true;
}

bool MainWindow::retryFirmwareUpdate()
{
    if (!firmwareRetryOffered || status != FirmwareUpdateFailed || acceptedFirmwareUrl.isEmpty())
        return false;
    firmwareRetryOffered = false;
    HID_UsbTool::findDevices();
    if (!firmwareTargetAttached()) {
        // Unplugged since: whatever is attached now is identified first, and offered its own update.
        qDebug() << "[firmware] retry: the device is detected again first";
        return false;
    }
    mTimer = 0;
    mServerTimer = 0;
    beginFirmwareUpdate();
    return true;
}

bool MainWindow::askCloseDuringFirmware()
{
    const QPoint centre = geometry().center();
    return showMsgBox(firmwareCloseQuestion(LanguageId), centre.x(), centre.y(), 2, 1, 0) == 1;
}
