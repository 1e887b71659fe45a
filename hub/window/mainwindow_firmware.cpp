// Firmware update of the main window: the prompt, the close question, and what the window shows of
// the firmware flow (status, progress, the end of the write, the way back with a retry).

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "DeviceSysData.h"
#include "FirmwareCloseQuestion.h"
#include "FirmwareFlow.h"
#include "FirmwareJob.h"
#include "QMsgBox.h"
#include "appglobals.h"
#include "ModelKey.h"
#include "UpgradeDialog.h"
#include "modellist.h"

#include <QTimer>

void MainWindow::connectFirmwareFlow()
{
    connect(firmwareFlow, &FirmwareFlow::statusChanged, this, &MainWindow::showStatus);
    connect(firmwareFlow, &FirmwareFlow::tilesDisabled, this, &MainWindow::setTilesDisabled);
    connect(firmwareFlow, &FirmwareFlow::detectionCancelRequested, this, &MainWindow::cancelPendingDetection);
    connect(firmwareFlow, &FirmwareFlow::unlinkRequested, this, [this] { SLOT_USB_UnLink(); });
    connect(firmwareFlow, &FirmwareFlow::writeStarted, this, [this] {
        ui->QCheck_Bar->setRange(0, 0);
        showStatus(FirmwareUpdating);
    });
    connect(firmwareFlow, &FirmwareFlow::progressChanged, this, &MainWindow::SLOT_SetHexPersent);
    connect(firmwareFlow, &FirmwareFlow::processText, this, &MainWindow::SLOT_SetHexProcess);
    connect(firmwareFlow, &FirmwareFlow::writeConfirmed, this, &MainWindow::SLOT_Close_UpdateHex_Func);
    connect(firmwareFlow, &FirmwareFlow::finished, this, [this] { busy = false; });
    connect(firmwareFlow, &FirmwareFlow::failed, this, &MainWindow::firmwareUpdateFailed);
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
        firmwareFlow->accept(model.firmwareUrl);
        ModelList[index].firmwareUrl.clear();
    } else {
        ModelList[index].firmwareDeclined = true;
        showStatus(ModelInfo);
    }
}

void MainWindow::beginFirmwareUpdate()
{
    firmwareFlow->begin();
}

void MainWindow::SLOT_SetHexPersent(int pos)
{
    // Done is shown when the device has acknowledged the final frame (SLOT_Close_UpdateHex_Func),
    // never from a count.
    const int total = FirmwareJob::totalSteps;
    if (pos == 2)
        ui->QCheck_Bar->setRange(0, total);
    ui->QCheck_Bar->setValue(qMin(pos, total));
    const double percent = firmwareFlow->percentAt(pos);
    ui->label_nodevice_ties->setText(tr("固件更新进度：") + QString::number(percent, 'f', 2) + QStringLiteral("%"));
}

void MainWindow::SLOT_SetHexProcess(const QString &str)
{
    ui->label_nodevice_ties->setText(str);
}

void MainWindow::SLOT_UpData_ReOpenUSB()
{
    firmwareFlow->reopenDevice();
}

void MainWindow::SLOT_Close_UpdateHex_Func()
{
    ui->QCheck_Bar->setValue(ui->QCheck_Bar->maximum());
    ui->label_nodevice_ties->setText(tr("设备固件更新完成，请稍后"));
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

void MainWindow::firmwareUpdateFailed()
{
    showStatus(FirmwareUpdateFailed);
    ui->QBtn_RetryLink->setText(tr("重试"));
    ui->QBtn_RetryLink->show();
    setTilesDisabled(false);
}

bool MainWindow::retryFirmwareUpdate()
{
    return status == FirmwareUpdateFailed && firmwareFlow->retry();
}

bool MainWindow::firmwareRetryAvailable() const
{
    return firmwareFlow->retryOffered();
}

bool MainWindow::askCloseDuringFirmware()
{
    const QPoint centre = geometry().center();
    return showMsgBox(firmwareCloseQuestion(LanguageId), centre.x(), centre.y(), 2, 1, 0) == 1;
}
