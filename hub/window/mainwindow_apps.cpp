// The window's side of the model-application flow: what the flow asks it to show, the prompts it
// answers for the flow, and the thin slots and calls that hand over to the flow.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "DetectionFlow.h"
#include "DeviceSysData.h"
#include "HID_UsbTool.h"
#include "IdentifiedModel.h"
#include "LinkSession.h"
#include "ModelAppFlow.h"
#include "ModelKey.h"
#include "PackedText.h"
#include "UpgradeDialog.h"
#include "appglobals.h"
#include "modellist.h"

#include <QDebug>
#include <QMessageBox>

// Joins the window to ModelAppFlow: the flow asks through signals and three answer callbacks, and
// the window replies with statuses, progress and modal prompts. setUpAppFlow() creates the flow,
// so it has to run before the thin calls below, which use appFlow unchecked. The connected lambdas
// also reach detection and link when a signal arrives, so both must exist by then. When an
// application ends or closes, the tiles are enabled again and a new status is chosen from what is
// still plugged in. A restart question held back meanwhile is asked through
// runPendingDpiReaction().
void MainWindow::setUpAppFlow()
{
    appFlow = std::make_unique<ModelAppFlow>(activity, cacheDir, this);
    ModelAppFlow::Answers answers;
    answers.networkAvailable = [this] { return isNetworkAvailable(); };
    answers.askUpdate = [this] { return askAppUpdate(); };
    answers.closeRunningApp = [](const QString &runningApp) {
        QMessageBox box(QMessageBox::Information, tr("提示"), tr("应用%1运行中，请关闭").arg(runningApp), QMessageBox::Ok);
        box.exec();
    };
    appFlow->setAnswers(std::move(answers));

    ModelAppFlow *flow = appFlow.get();
    connect(flow, &ModelAppFlow::statusRequested, this, &MainWindow::showStatus);
    connect(flow, &ModelAppFlow::tilesDisabledRequested, this, &MainWindow::setTilesDisabled);
    connect(flow, &ModelAppFlow::percentDone, this, [this](int percent) {
        ui->QCheck_Bar->setRange(0, 100);
        ui->QCheck_Bar->setValue(percent);
    });
    connect(flow, &ModelAppFlow::sigProgress, this, &MainWindow::sigProgress);
    connect(flow, &ModelAppFlow::sigDownloadFinished, this, &MainWindow::sigDownloadFinished);
    connect(flow, &ModelAppFlow::sigDownFailed, this, &MainWindow::SlotDownload_Failed);
    // Starts the record afresh with each launch, because modelAppClosed() later reads
    // deviceWentAway() to choose its status.
    connect(flow, &ModelAppFlow::applicationStarted, this, [this] { detection->forgetDeviceGone(); });
    connect(flow, &ModelAppFlow::hideRequested, this, &QWidget::hide);
    connect(flow, &ModelAppFlow::showRequested, this, [this] {
        activateWindow();
        show();
    });
    connect(flow, &ModelAppFlow::applicationEnded, this, &MainWindow::Slot_CheckThisHideShow);
    connect(flow, &ModelAppFlow::applicationClosed, this, &MainWindow::modelAppClosed);
    connect(flow, &ModelAppFlow::applicationNotSupported, this, [this] {
        // The device list is static and holds the last search, so it is refreshed before it is
        // tested. Detection is asked only when that fresh list is empty.
        HID_UsbTool::findDevices();
        if (HID_UsbTool::devicePathList.isEmpty() && detection->noDeviceRemains()) {
            showStatus(DeviceNotSupported);
        } else {
            link->end(); // whatever link is left goes, so that detection starts afresh
            autoConnect(true);
        }
    });
    connect(flow, &ModelAppFlow::recheckRequested, this, [this] { autoConnect(true); });
    connect(flow, &ModelAppFlow::messageHandled, this, &MainWindow::runPendingDpiReaction);
}

QString MainWindow::modelExecutablePath() const
{
    return appFlow->modelExecutablePath();
}

QString MainWindow::lastLaunchToken() const
{
    return appFlow->lastLaunchToken();
}

int MainWindow::packageTamperCount() const
{
    return appFlow->packageTamperCount();
}

QString MainWindow::fileMd5(const QString &path)
{
    return ModelApp::fileMd5(path);
}

void MainWindow::enterModel(bool autolink)
{
    appFlow->enterModel(autolink);
}

void MainWindow::killRunningApps()
{
    appFlow->killRunningApps();
}

void MainWindow::handleCopyDataCommand(const QString &text)
{
    appFlow->handleCopyDataCommand(text);
}

// Only a null text gives way to the general notice; a log that is empty but not null is returned
// as it stands.
QString MainWindow::localizedUpdateLog(const QJsonObject &info) const
{
    const QString text = ModelApp::updateLogFor(info, LanguageId);
    return text.isNull() ? tr("检测到有新版本软件") : text;
}

// Returns true when the user accepts, and also while a prompt is already open, so that
// appUpdatePrompt() does not switch to ModelInfo behind it. Without an identified model nothing is
// asked and the answer is false.
bool MainWindow::askAppUpdate()
{
    if (updateDialog)
        return true;
    const ModelEntry *identified = IdentifiedModel::entry();
    if (!identified)
        return false;
    // A copy, because exec() below runs an event loop in which refreshModels() can empty
    // ModelList; the entry is still needed for answerUpdate() afterwards.
    const ModelEntry entry = *identified;
    const QString key = ModelKey(entry.macName);

    UpdateSubject subject;
    subject.modelName = entry.macName;
    subject.modelKey = key;
    // The installed version comes from the stored settings, under the model's key: the value is
    // unpacked first, then the version is taken from it.
    subject.installedVersion =
        ModelApp::installedVersion(PackedText::unpack(hubSettings(QStringLiteral("jsondata")).value(key).toString()));
    subject.offeredVersion = entry.catalogueObject.value(QStringLiteral("version")).toString();

    auto *dialog = new UpgradeDialog(nullptr);
    updateDialog = dialog;
    dialog->setup(ModelApplication, localizedUpdateLog(entry.catalogueObject),
                  entry.catalogueObject.value(QStringLiteral("isDebug")).toBool(), subject);
    // Centres the dialog on the window: with the window's centre at (960, 540) and a dialog of 400
    // by 300, whose own centre is (199, 149), the top left corner goes to (761, 391).
    dialog->move(geometry().center() - dialog->rect().center());
    dialog->exec();
    const bool accepted = dialog->upgradeChosen();
    delete dialog;

    // The flow is told of a refusal as well as of a consent, before the caller gets the same
    // answer.
    appFlow->answerUpdate(entry, accepted);
    return accepted;
}

void MainWindow::appUpdatePrompt()
{
    // The prompt runs modally: after the status has been shown, not inside it.
    QTimer::singleShot(0, this, [this] {
        // The status is tested again because it can change before the timer fires; a prompt for a
        // status that has passed is dropped.
        if (status == AppUpdateFound && !askAppUpdate())
            showStatus(ModelInfo);
    });
}

void MainWindow::sltProgress(qreal progress)
{
    const qreal percent = progress * 100;
    // Without a known length the downloader reports a negative share: nothing to show then.
    if (!(percent >= 0 && percent <= 100))
        return;
    ui->QCheck_Bar->setValue(int(percent));
    ui->label_check_nodevice->setText(tr("应用下载进度：%1%").arg(QString::number(percent, 'f', 2)));
}

void MainWindow::SlotDownload_Failed()
{
    showStatus(DownloadFailed);
}

void MainWindow::sltDownloadFinished()
{
    // A range of 0 to 0 turns the bar into a busy indicator, as extracting starts without a
    // percentage; percentDone sets 0 to 100 again.
    ui->QCheck_Bar->setRange(0, 0);
    showStatus(Extracting);
}

void MainWindow::runPendingDpiReaction()
{
    if (dpiChangePending)
        askRestart();
}

void MainWindow::Slot_CheckThisHideShow()
{
    qDebug() << "~~~~~~~~~~Slot_CheckThisHideShow~~~~~~~~~~~";
    setTilesDisabled(false);
    showStatus(ModelInfoAfterApp);
    // Comes last because askRestart() can block in a modal box or quit the program, and the window
    // should already show its new state.
    runPendingDpiReaction();
}

void MainWindow::showTamperedHint()
{
    QLabel *hint = ui->label_nodevice_ties;
    // While the flow fetches the package again by itself, the hint is enough and the tiles are
    // left as they are. Otherwise the user has to act: the retry button appears, whose click
    // resets the tamper count, and the tiles are enabled.
    if (appFlow->refetchesTamperedPackage()) {
        hint->setText(tr("经校验软件包被未知应用篡改\n\n即将从服务器重新拉取软件包，请稍后"));
        hint->show();
        return;
    }
    hint->setText(tr("软件包频繁被篡改，请检查电脑是否中毒或者联系服务商"));
    hint->show();
    ui->QBtn_RetryLink->setText(tr("重试"));
    ui->QBtn_RetryLink->show();
    setTilesDisabled(false);
}

void MainWindow::modelAppClosed(bool thisLaunch, int languageId)
{
    setTilesDisabled(false);
    HID_UsbTool::findDevices();
    // ModelInfoAfterApp needs three things: a device still found, a close that belongs to this
    // launch, and no device loss noted by detection. In the other cases NoDevice is shown, even if
    // the list is not empty.
    if (HID_UsbTool::devicePathList.isEmpty() && detection->noDeviceRemains())
        showStatus(NoDevice);
    else if (thisLaunch && !detection->deviceWentAway())
        showStatus(ModelInfoAfterApp);
    else
        showStatus(NoDevice);
    if (languageId != LanguageId)
        On_Change_Language(languageId);
}
