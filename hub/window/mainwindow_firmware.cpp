// Firmware update of the main window: the prompt, the close question, and what the window shows of
// the firmware flow (status, progress, the end of the write, the way back with a retry).

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "DetectionFlow.h"
#include "DeviceSysData.h"
#include "FirmwareCloseQuestion.h"
#include "FirmwareFlow.h"
#include "FirmwareJob.h"
#include "IdentifiedModel.h"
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
    connect(firmwareFlow, &FirmwareFlow::detectionCancelRequested, detection, &DetectionFlow::cancelPendingDetection);
    connect(firmwareFlow, &FirmwareFlow::unlinkRequested, this, [this] { SLOT_USB_UnLink(); });
    connect(firmwareFlow, &FirmwareFlow::writeStarted, this, [this] {
        ui->QCheck_Bar->setRange(0, 0);
        showStatus(FirmwareUpdating);
    });
    connect(firmwareFlow, &FirmwareFlow::progressChanged, this, &MainWindow::SLOT_SetHexPersent);
    connect(firmwareFlow, &FirmwareFlow::processText, this, &MainWindow::SLOT_SetHexProcess);
    connect(firmwareFlow, &FirmwareFlow::writeConfirmed, this, &MainWindow::SLOT_Close_UpdateHex_Func);
    connect(firmwareFlow, &FirmwareFlow::finished, this, [this] {
        detection->setBusy(false);
        // The device is back with its new firmware: detection shows it (its panel, or what else is there).
        if (status == FirmwareUpdating) {
            ui->QCheck_Bar->setRange(0, 0);
            showStatus(Detecting);
            autoConnect(true);
        }
    });
    connect(firmwareFlow, &FirmwareFlow::failed, this, &MainWindow::firmwareUpdateFailed);
}

void MainWindow::firmwarePrompt()
{
    // The prompt runs modally: after the status has been shown, not inside it.
    QTimer::singleShot(0, this, [this] {
        if (status == FirmwareFound)
            runFirmwarePrompt();
    });
}

void MainWindow::runFirmwarePrompt()
{
    if (updateDialog)
        return;
    const ModelEntry *identified = IdentifiedModel::entry();
    if (!identified)
        return;
    const ModelEntry model = *identified;
    // Bound to the device identified as this model; without it, or while something else runs,
    // nothing is offered.
    if (!firmwareFlow->offer(model.macName)) {
        if (activity.is(HubActivity::Idle))
            showStatus(FirmwareUpdateFailed);
        return;
    }

    UpgradeDialog dialog;
    updateDialog = &dialog;
    UpdateSubject subject;
    subject.modelName = model.macName;
    subject.modelKey = ModelKey(model.macName);
    subject.installedVersion = firmwareFlow->offeredDevice().version;
    subject.offeredVersion = model.firmwareVersion;
    dialog.setup(Firmware, localizedUpdateLog(model.firmwareInfo),
                 model.firmwareInfo.value(QStringLiteral("isDebug")).toBool(false), subject);
    dialog.adjustSize();
    dialog.move(geometry().center() - dialog.rect().center());
    // Its device unplugged, or another one plugged in: the prompt closes, detection shows what is there.
    connect(firmwareFlow, &FirmwareFlow::offerWithdrawn, &dialog, &QDialog::reject);
    dialog.exec();
    updateDialog = nullptr;

    if (!activity.is(HubActivity::FirmwareOffered))
        return; // withdrawn meanwhile
    ModelEntry *entry = IdentifiedModel::named(model.macName);
    if (dialog.upgradeChosen()) {
        if (entry)
            entry->firmwareUrl.clear();
        // Checks the binding again: nothing is written into a device that is no longer the one offered.
        if (!firmwareFlow->accept(model.firmwareUrl)) {
            showStatus(Detecting);
            autoConnect(true);
        }
    } else {
        firmwareFlow->closeOffer();
        if (entry)
            entry->firmwareDeclined = true;
        showStatus(ModelInfo);
    }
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

void MainWindow::SLOT_Close_UpdateHex_Func()
{
    ui->QCheck_Bar->setValue(ui->QCheck_Bar->maximum());
    // The device restarts with its new firmware and is identified again before the write ends.
    ui->label_nodevice_ties->setText(tr("设备固件更新完成，请稍后"));
}

void MainWindow::firmwareUpdateFailed()
{
    // The status shows the retry while the flow offers it, and why, when the user can act on it.
    showStatus(FirmwareUpdateFailed);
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
