// Model application packages: entering a model, downloading, checking and unpacking its package,
// starting its application, waiting for its end and the messages it sends back.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "ArchiveExtractor.h"
#include "DetachedProcess.h"
#include "DeviceSysData.h"
#include "DownLoadFileHttps.h"
#include "HID_UsbTool.h"
#include "HubCommand.h"
#include "HubMessageServer.h"
#include "LinkSession.h"
#include "ModelKey.h"
#include "ModelPackageInstall.h"
#include "PackedText.h"
#include "ExecutableSuffix.h"
#include "ProcessTable.h"
#include "UpgradeDialog.h"
#include "appglobals.h"
#include "modellist.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QMessageBox>
#include <QUrl>
#include <QtConcurrent>

#include <algorithm>

namespace {
// The catalogue entry of a model by name; null when the catalogue no longer holds it.
ModelEntry *modelNamed(const QString &macName)
{
    for (ModelEntry &entry : ModelList) {
        if (entry.macName == macName)
            return &entry;
    }
    return nullptr;
}

// The first update the user declined for the model; end() when none.
DeclinedUpdates::iterator firstDeclined(DeclinedUpdates &declined, const QString &model)
{
    return std::find_if(declined.begin(), declined.end(), [&](const auto &pair) { return pair.first == model; });
}
} // namespace

template<typename Result, typename Work, typename Done>
void MainWindow::runPackageWork(Work work, Done done)
{
    activity.set(HubActivity::UnpackingApp);
    ui->QCheck_Bar->setRange(0, 100);
    ui->QCheck_Bar->setValue(0);
    const WorkProgress progress = std::make_shared<std::atomic<int>>(0);
    auto *progressTimer = new QTimer(this);
    connect(progressTimer, &QTimer::timeout, this, [this, progress] { ui->QCheck_Bar->setValue(progress->load()); });
    progressTimer->start(100);
    auto *watcher = new QFutureWatcher<Result>(this);
    connect(watcher, &QFutureWatcher<Result>::finished, this, [this, watcher, progressTimer, done] {
        progressTimer->deleteLater();
        watcher->deleteLater();
        const Result result = watcher->result();
        done(result);
        endPackageWork();
    });
    watcher->setFuture(QtConcurrent::run([work, progress] { return work(progress); }));
}

void MainWindow::startMessageServer()
{
    messageServer = new HubMessageServer(this);
    connect(messageServer, &HubMessageServer::messageReceived, this, &MainWindow::handleCopyDataCommand);
    if (messageServer->listen())
        setHubSocketForChildren(messageServer->fullServerName());
    else
        qDebug() << "[hub socket] cannot listen";
}

QString MainWindow::modelExecutablePath() const
{
    return cacheDir + ModelApp::executableName(modelName);
}

QString MainWindow::fileMd5(const QString &path)
{
    return ModelApp::fileMd5(path);
}

void MainWindow::enterModel(bool autolink)
{
    if (activity.firmwareUpdate())
        return;
    const int index = DeviceSysData::modelIndex();
    if (index < 0 || index >= ModelList.size())
        return;
    autolinkFlag = autolink;
    const ModelEntry &entry = ModelList.at(index);
    modelName = entry.macName;
    const QString exePath = modelExecutablePath();
    const QString key = ModelKey(modelName);

    EntryInputs inputs;
    inputs.networkAvailable = isNetworkAvailable();
    inputs.executableExists = QFileInfo(exePath).isFile();
    QSettings records = hubSettings(QStringLiteral("jsondata"));
    inputs.cacheRecord = PackedText::unpack(records.value(key).toString());
    inputs.catalogueEntry = entry.catalogueObject;
    inputs.updateDeclined = firstDeclined(declinedUpdates, modelName) != declinedUpdates.end();
    QSettings reminders = hubSettings(QStringLiteral("upgrade_app"));
    inputs.hasDontRemind = reminders.contains(key);
    inputs.dontRemindVersion = reminders.value(key).toString();

    const EntryDecision decision = decideEntry(inputs);
    qDebug() << "[enter model]" << autolink << modelName << int(decision.action);
    if (!decision.declineVersion.isEmpty())
        declinedUpdates.append({modelName, decision.declineVersion});

    auto launch = [this, exePath, autolink] {
        showStatus(Launching);
        QTimer::singleShot(300, this, [this, exePath, autolink] { launchModelApp(exePath, autolink); });
    };
    switch (decision.action) {
    case EntryAction::NoApplication:
        showStatus(NoApplication);
        break;
    case EntryAction::Download:
        startDownload(entry.pcUrl, cacheDir);
        break;
    case EntryAction::Launch:
        launch();
        break;
    case EntryAction::Ask:
        if (!askAppUpdate())
            launch();
        break;
    }
}

QString MainWindow::localizedUpdateLog(const QJsonObject &info) const
{
    const QString text = ModelApp::updateLogFor(info, LanguageId);
    return text.isNull() ? tr("检测到有新版本软件") : text;
}

bool MainWindow::askAppUpdate()
{
    if (updateDialog)
        return true;
    const int index = DeviceSysData::modelIndex();
    if (index < 0 || index >= ModelList.size())
        return false;
    const ModelEntry entry = ModelList.at(index);
    const QString key = ModelKey(entry.macName);
    const QString offered = entry.catalogueObject.value(QStringLiteral("version")).toString();

    UpdateSubject subject;
    subject.modelName = entry.macName;
    subject.modelKey = key;
    subject.installedVersion =
        ModelApp::installedVersion(PackedText::unpack(hubSettings(QStringLiteral("jsondata")).value(key).toString()));
    subject.offeredVersion = offered;

    auto *dialog = new UpgradeDialog(nullptr);
    updateDialog = dialog;
    dialog->setup(ModelApplication, localizedUpdateLog(entry.catalogueObject),
                  entry.catalogueObject.value(QStringLiteral("isDebug")).toBool(), subject);
    dialog->move(geometry().center() - dialog->rect().center());
    dialog->exec();
    const bool accepted = dialog->upgradeChosen();
    delete dialog;

    if (accepted) {
        QSettings reminders = hubSettings(QStringLiteral("upgrade_app"));
        if (reminders.contains(key))
            reminders.remove(key);
        const auto first = firstDeclined(declinedUpdates, entry.macName);
        if (first != declinedUpdates.end())
            declinedUpdates.erase(first);
        startDownload(entry.pcUrl, cacheDir);
    } else {
        declinedUpdates.append({entry.macName, offered});
    }
    return accepted;
}

void MainWindow::appUpdatePrompt()
{
    // The prompt runs modally: after the status has been shown, not inside it.
    QTimer::singleShot(0, this, [this] {
        if (status == AppUpdateFound && !askAppUpdate())
            showStatus(ModelInfo);
    });
}

void MainWindow::startDownload(const QString &url, const QString &folder)
{
    if (activity.firmwareUpdate())
        return;
    if (activity.is(HubActivity::FetchingApp) || url.isEmpty() || folder.isEmpty()) {
        showStatus(DownloadFailed);
        return;
    }
    activity.set(HubActivity::FetchingApp);
    downloadFileName = QUrl(url).fileName();
    ui->QCheck_Bar->setRange(0, 100);
    showStatus(Downloading);
    setTilesDisabled(true);

    auto *downloader = new DownLoadFileHttps(url, folder, this);
    connect(downloader, &DownLoadFileHttps::sigDownFailed, this, &MainWindow::SlotDownload_Failed);
    connect(downloader, &DownLoadFileHttps::sigDownFailed, downloader, &QObject::deleteLater);
    connect(downloader, &DownLoadFileHttps::sigDownloadFinished, downloader, &QObject::deleteLater);
    if (!downloader->downloadFile()) {
        leaveActivity(HubActivity::FetchingApp);
        showStatus(DownloadFailed);
        downloader->deleteLater();
        return;
    }
    // The downloader may have made the name safe (decoded, nothing that leaves the folder).
    downloadFileName = QFileInfo(downloader->targetPath()).fileName();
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
    leaveActivity(HubActivity::FetchingApp);
    showStatus(DownloadFailed);
}

void MainWindow::sltDownloadFinished()
{
    activity.set(HubActivity::UnpackingApp);
    ui->QCheck_Bar->setRange(0, 0);
    showStatus(Extracting);
    QTimer::singleShot(500, this, &MainWindow::Extrall_ZIPFile);
}

void MainWindow::Extrall_ZIPFile()
{
    const QString zipPath = cacheDir + downloadFileName;

    runningAppName = findRunningApp(ModelApp::executableName(modelName));
    if (!runningAppName.isEmpty()) {
        QMessageBox box(QMessageBox::Information, tr("提示"), tr("应用%1运行中，请关闭").arg(runningAppName),
                        QMessageBox::Ok);
        box.exec();
        qDebug() << "已经运行！请关闭后再运行";
        QTimer::singleShot(500, this, &MainWindow::Extrall_ZIPFile);
        return;
    }

    const ModelEntry *entry = modelNamed(modelName);
    if (downloadFileName.isEmpty() || !QFile::exists(zipPath)) {
        endPackageWork();
        showStatus(PackageDeleted);
        setTilesDisabled(false);
        return;
    }
    if (!entry) {
        qDebug() << "[unpack refused] the catalogue no longer holds" << modelName;
        endPackageWork();
        showStatus(DownloadFailed);
        setTilesDisabled(false);
        return;
    }

    // The check and the unpack run on a worker with copies of what they need; the model is looked
    // up again by name when they end. Nothing of the installed application is touched before the
    // package has passed both.
    ModelPackageJob job;
    job.packagePath = zipPath;
    job.cacheDir = cacheDir;
    job.executableName = ModelApp::executableName(modelName);
    job.expectedMd5 = entry->catalogueObject.value(QStringLiteral("fileMd5")).toString();
    const QString model = modelName;
    runPackageWork<ModelPackageOutcome>([job](const WorkProgress &progress) { return installModelPackage(job, progress); },
                                        [this, model, zipPath](const ModelPackageOutcome &outcome) {
                                            packageInstalled(model, zipPath, outcome);
                                        });
}

void MainWindow::packageInstalled(const QString &model, const QString &zipPath, const ModelPackageOutcome &outcome)
{
    ModelEntry *entry = modelNamed(model);
    switch (outcome.kind) {
    case ModelPackageOutcome::PackageMissing:
        showStatus(PackageDeleted);
        setTilesDisabled(false);
        return;
    case ModelPackageOutcome::Md5Mismatch:
        showStatus(QFile::exists(zipPath) ? PackageTamperedAgain : PackageDeleted);
        return;
    case ModelPackageOutcome::Refused:
        qDebug() << "[unpack refused]" << zipPath << outcome.error;
        showStatus(DownloadFailed);
        setTilesDisabled(false);
        return;
    case ModelPackageOutcome::Installed:
        break;
    }
    QTimer::singleShot(1000, this, [zipPath] {
        const bool removed = QFile::remove(zipPath);
        qDebug() << "DEL ZIP FILE:::::" << removed;
    });
    if (!entry || model != modelName) {
        // The model left the catalogue, or another one was entered meanwhile: installed, not started.
        setTilesDisabled(false);
        return;
    }
    entry->exeMd5 = outcome.exeMd5;
    {
        QSettings records = hubSettings(QStringLiteral("jsondata"));
        records.setValue(ModelKey(model), PackedText::pack(ModelApp::cacheRecord(entry->exeMd5, entry->catalogueObject)));
        records.sync();
    }

    showStatus(Launching);
    enterModel(autolinkFlag);
    setTilesDisabled(false);
}

void MainWindow::launchModelApp(const QString &exePath, bool autolink)
{
    runningAppName = findRunningApp(QString());
    if (!runningAppName.isEmpty()) {
        showStatus(AppRunning);
        qDebug() << "已经运行！请关闭后再运行";
        return;
    }
    const ModelEntry *entry = modelNamed(modelName);
    if (!entry)
        return;
    if (entry->exeMd5.isEmpty()) {
        startModelApp(modelName, exePath, autolink);
        return;
    }
    const QString model = modelName;
    runPackageWork<QString>([exePath](const WorkProgress &progress) { return fileMd5WithProgress(exePath, progress, 0, 100); },
                            [this, model, exePath, autolink](const QString &md5) {
                                const ModelEntry *checked = modelNamed(model);
                                if (!checked || model != modelName)
                                    return;
                                if (checked->exeMd5 != md5) {
                                    showStatus(PackageTampered);
                                    return;
                                }
                                startModelApp(model, exePath, autolink);
                            });
}

void MainWindow::startModelApp(const QString &model, const QString &exePath, bool autolink)
{
    const ModelEntry *entry = modelNamed(model);
    if (!entry)
        return;
    launchToken = ModelApp::launchToken(model, entry->mcuVersion);

    ModelApp::LaunchInputs inputs;
    inputs.hubTitle = HubTitle;
    inputs.autolink = autolink;
    inputs.token = launchToken;
    inputs.declinedVersion = ModelApp::declinedVersionOf(declinedUpdates, model);
    inputs.firmwareVersion = entry->firmwareVersion;
    inputs.firmwareUrl = entry->firmwareUrl;
    inputs.languageId = LanguageId;
    const QStringList arguments = ModelApp::launchArguments(inputs);
    qDebug() << "~~~~APP ok~~~~" << arguments;

    const bool a2bMaster = entry->isA2bMaster;
    entry = nullptr; // the list may be rebuilt from here on
    QCoreApplication::processEvents();
    if (!startDetachedProcess(exePath, arguments)) {
        showStatus(LaunchFailed);
        qDebug() << "fail";
        return;
    }
    deviceGone = false;
    activity.set(HubActivity::AppRunning);
    QTimer::singleShot(a2bMaster ? 500 : 3000, this, [this] {
        hide();
        showAgainTimer.start(2000);
    });
}

void MainWindow::endPackageWork()
{
    leaveActivity(HubActivity::UnpackingApp);
}

QString MainWindow::findRunningApp(const QString &name) const
{
    QStringList names;
    names.reserve(ModelList.size());
    for (const ModelEntry &entry : qAsConst(ModelList))
        names << entry.macName;
    return ModelApp::runningModel(ProcessTable::listing(), names, name);
}

void MainWindow::killRunningApps()
{
    const QString listing = ProcessTable::listing();
    for (const ModelEntry &entry : qAsConst(ModelList)) {
        const QString name = entry.macName + executableSuffix();
        // Only the applications in the cache folder: a process that merely has the same name, or
        // runs another copy of the program, is never ended.
        if (listing.contains(name) && QFileInfo(cacheDir + name).isFile())
            ProcessTable::killByExecutable(cacheDir + name);
    }
}

void MainWindow::showAgain()
{
    showAgainTimer.stop();
    leaveActivity(HubActivity::AppRunning);
    activateWindow();
    show();
}

void MainWindow::runPendingDpiReaction()
{
    if (dpiChangePending)
        askRestart();
}

void MainWindow::Slot_CheckThisHideShow()
{
    if (!findRunningApp(QString()).isEmpty())
        return;
    qDebug() << "~~~~~~~~~~Slot_CheckThisHideShow~~~~~~~~~~~";
    showAgain();
    setTilesDisabled(false);
    showStatus(ModelInfoAfterApp);
    runPendingDpiReaction();
}

void MainWindow::showTamperedHint()
{
    QLabel *hint = ui->label_nodevice_ties;
    if (tamperCount <= 2) {
        hint->setText(tr("经校验软件包被未知应用篡改\n\n即将从服务器重新拉取软件包，请稍后"));
        hint->show();
        // Shown again (a language change), the status must not fetch the package twice.
        if (!tamperRetryTimer.isActive())
            tamperRetryTimer.start(3000);
        return;
    }
    hint->setText(tr("软件包频繁被篡改，请检查电脑是否中毒或者联系服务商"));
    hint->show();
    ui->QBtn_RetryLink->setText(tr("重试"));
    ui->QBtn_RetryLink->show();
    setTilesDisabled(false);
}

void MainWindow::refetchTamperedPackage()
{
    ++tamperCount;
    const ModelEntry *entry = modelNamed(modelName);
    startDownload(entry ? entry->pcUrl : QString(), cacheDir);
}

void MainWindow::handleCopyDataCommand(const QString &text)
{
    if (activity.firmwareUpdate()) {
        qDebug() << "[hub message] refused: a firmware update runs";
        return; // nothing from the applications is served during a firmware update
    }
    qDebug() << "recevice" << text;
    const HubCommand command = HubCommand::parse(text);
    switch (command.kind) {
    case HubCommand::Close: {
        showAgain();
        setTilesDisabled(false);
        HID_UsbTool::findDevices();
        if (HID_UsbTool::devicePathList.isEmpty() && noDeviceLeft)
            showStatus(NoDevice);
        else if (!launchToken.isEmpty() && command.first == launchToken && !deviceGone)
            showStatus(ModelInfoAfterApp);
        else
            showStatus(NoDevice);
        if (command.closeLanguage != LanguageId)
            On_Change_Language(command.closeLanguage);
        break;
    }
    case HubCommand::FirmwareUpdate:
    case HubCommand::AppUpdate: {
        // An update request names its model: another one than the current model is refused.
        const bool firmware = command.kind == HubCommand::FirmwareUpdate;
        showAgain();
        if (command.name != currentModelName())
            showStatus(firmware ? FirmwareUpdateFailed : AppUpdateFailed);
        else
            QTimer::singleShot(500, this, [this, firmware] { showStatus(firmware ? FirmwareFound : AppUpdateFound); });
        break;
    }
    case HubCommand::NotSupported:
        showAgain();
        HID_UsbTool::findDevices();
        if (HID_UsbTool::devicePathList.isEmpty() && noDeviceLeft) {
            showStatus(DeviceNotSupported);
        } else {
            link->end(); // whatever link is left goes, so that detection starts afresh
            autoConnect(true);
        }
        break;
    case HubCommand::Recheck:
        QTimer::singleShot(500, this, [this] {
            showAgain();
            autoConnect(true);
        });
        break;
    case HubCommand::None:
        break;
    }
    runPendingDpiReaction();
}
