/*
 * Takes the entered model from the decision what to do with it, through the download, check and
 * unpacking of its package, to the started application and its end. enterModel() gathers the
 * inputs and either downloads or launches; a finished install comes back to enterModel() so that
 * the same decision leads to the launch. HubActivity moves along with the stages and keeps other
 * work out, also while a timer delays the next step. The stages share modelName, which
 * enterModel() sets, and later stages look the catalogue entry up again by that name. Messages
 * from the applications and a process poll both bring the hub back.
 */
#include "ModelAppFlow.h"

#include "DetachedProcess.h"
#include "DeviceSysData.h"
#include "DownLoadFileHttps.h"
#include "ExecutableSuffix.h"
#include "HubCommand.h"
#include "HubMessageServer.h"
#include "IdentifiedModel.h"
#include "InstallTransaction.h"
#include "ModelKey.h"
#include "ModelPackageInstall.h"
#include "PackedText.h"
#include "ProcessTable.h"
#include "appglobals.h"
#include "modellist.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QSettings>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent>

#include <algorithm>

namespace {
// Largest application package taken: far above any real one, and far below what fills a disk.
constexpr qint64 ModelPackageMaxBytes = qint64(2) * 1024 * 1024 * 1024;

// The first update the user declined for the model; end() when none.
DeclinedUpdates::iterator firstDeclined(DeclinedUpdates &declined, const QString &model)
{
    return std::find_if(declined.begin(), declined.end(), [&](const auto &pair) { return pair.first == model; });
}
} // namespace

ModelAppFlow::ModelAppFlow(HubActivity &activity, const QString &cacheDir, QObject *parent)
    : QObject(parent)
    , activity(activity)
    , cacheDir(cacheDir)
{
    // Single shot, so that isActive() also tells reportTampered() that a refetch is already
    // planned. The other timer repeats every two seconds until showAgain() stops it.
    tamperRetryTimer.setSingleShot(true);
    connect(&tamperRetryTimer, &QTimer::timeout, this, &ModelAppFlow::refetchTamperedPackage);
    appEndPoll.setInterval(2000);
    connect(&appEndPoll, &QTimer::timeout, this, &ModelAppFlow::checkApplicationEnded);
}

ModelAppFlow::~ModelAppFlow() = default;

// Runs work on a pool thread and done on the flow's thread. The two sides share only an atomic
// counter, which the worker writes and a timer reads every 100 ms, so the worker emits no signals
// itself. The activity given as during must already be running; it is still the current one when
// done is called, and done may begin the activity that follows it.
template<typename Result, typename Work, typename Done>
void ModelAppFlow::runPackageWork(HubActivity::Activity during, Work work, Done done)
{
    emit percentDone(0);
    const WorkProgress progress = std::make_shared<std::atomic<int>>(0);
    auto *progressTimer = new QTimer(this);
    connect(progressTimer, &QTimer::timeout, this, [this, progress] { emit percentDone(progress->load()); });
    progressTimer->start(100);
    auto *watcher = new QFutureWatcher<Result>(this);
    // Connected before setFuture(), so that even work that ends immediately is noticed. Timer and
    // watcher belong to the flow: if the flow is destroyed first, done is not called, although the
    // work itself may still run to its end.
    connect(watcher, &QFutureWatcher<Result>::finished, this, [this, during, watcher, progressTimer, done] {
        progressTimer->deleteLater();
        watcher->deleteLater();
        const Result result = watcher->result();
        done(result);
        // Whatever done() did not move on from ends here.
        activity.end(during);
    });
    watcher->setFuture(QtConcurrent::run([work, progress] { return work(progress); }));
}

// The server's name goes to setHubSocketForChildren() only once it listens. After a failure the
// server object stays, so messageServerName() still asks it for a name.
bool ModelAppFlow::startMessageServer()
{
    messageServer = new HubMessageServer(this);
    connect(messageServer, &HubMessageServer::messageReceived, this, &ModelAppFlow::handleCopyDataCommand);
    if (!messageServer->listen()) {
        qDebug() << "[hub socket] cannot listen";
        return false;
    }
    setHubSocketForChildren(messageServer->fullServerName());
    return true;
}

QString ModelAppFlow::messageServerName() const
{
    return messageServer ? messageServer->fullServerName() : QString();
}

// Plain concatenation, here and for the package path: cacheDir has to end with a separator.
QString ModelAppFlow::modelExecutablePath() const
{
    return cacheDir + ModelApp::executableName(modelName);
}

// Decides what entering the model in focus leads to. The facts are first collected into
// EntryInputs and judged in one place, decideEntry(); this method only carries the result out.
// Without an identified model nothing happens and no status is shown. It sets modelName, on which
// the download, unpack and launch steps rely, only after the activity check, so a refused entry
// cannot change the model under a running step.
void ModelAppFlow::enterModel(bool autolink)
{
    const ModelEntry *identified = IdentifiedModel::entry();
    if (!identified)
        return;
    // Entered while the hub is idle, or by the installed package's own end.
    if (!activity.is(HubActivity::Idle) && !activity.is(HubActivity::UnpackingApp)) {
        qDebug() << "[enter model] refused while" << HubActivity::name(activity.current());
        return;
    }
    autolinkFlag = autolink;
    const ModelEntry &entry = *identified;
    modelName = entry.macName;
    const QString exePath = modelExecutablePath();
    const QString key = ModelKey(modelName);

    EntryInputs inputs;
    // Without a callback to ask, the network counts as available.
    inputs.networkAvailable = !answers.networkAvailable || answers.networkAvailable();
    inputs.executableExists = QFileInfo(exePath).isFile();
    QSettings records = hubSettings(QStringLiteral("jsondata"));
    inputs.cacheRecord = PackedText::unpack(records.value(key).toString());
    inputs.catalogueEntry = entry.catalogueObject;
    // Read before a version this very decision declines is appended below, so that one counts from
    // the next entry on.
    inputs.updateDeclined = firstDeclined(declinedUpdates, modelName) != declinedUpdates.end();
    QSettings reminders = hubSettings(QStringLiteral("upgrade_app"));
    // Presence and value are passed separately, so that a missing record can be told from one
    // holding an empty version.
    inputs.hasDontRemind = reminders.contains(key);
    inputs.dontRemindVersion = reminders.value(key).toString();

    const EntryDecision decision = decideEntry(inputs);
    qDebug() << "[enter model]" << autolink << modelName << int(decision.action);
    if (!decision.declineVersion.isEmpty())
        declinedUpdates.append({modelName, decision.declineVersion});

    // The launch is decided here: nothing else begins until the application runs or its start failed.
    auto launch = [this, exePath, autolink] {
        // Allowed from Idle and from UnpackingApp, the two activities this method accepts.
        // Beginning it before the 300 ms delay closes the gap in which a click or message could
        // start something else; launchModelApp() then finds the activity already running.
        if (!activity.begin(HubActivity::LaunchingApp))
            return;
        emit statusRequested(Launching);
        QTimer::singleShot(300, this, [this, exePath, autolink] { launchModelApp(exePath, autolink); });
    };
    switch (decision.action) {
    case EntryAction::NoApplication:
        emit statusRequested(NoApplication);
        break;
    case EntryAction::Download:
        startDownload(entry.pcUrl, cacheDir);
        break;
    case EntryAction::Launch:
        launch();
        break;
    case EntryAction::Ask:
        // When askUpdate is unset or returns false, the application starts without an update. When
        // it returns true nothing begins here; an answer passed to answerUpdate() can start the
        // download.
        if (!answers.askUpdate || !answers.askUpdate())
            launch();
        break;
    }
}

// Carries out the user's answer to an offered update. A refusal is only recorded with the
// catalogue's version and starts nothing. Acceptance removes the stored reminder record before
// downloading. The model should be the one entered last: unpackPackage() takes the executable name
// and expected MD5 from modelName, not from this argument.
void ModelAppFlow::answerUpdate(const ModelEntry &model, bool accepted)
{
    if (!accepted) {
        declinedUpdates.append({model.macName, model.catalogueObject.value(QStringLiteral("version")).toString()});
        return;
    }
    QSettings reminders = hubSettings(QStringLiteral("upgrade_app"));
    const QString key = ModelKey(model.macName);
    if (reminders.contains(key))
        reminders.remove(key);
    const auto first = firstDeclined(declinedUpdates, model.macName);
    if (first != declinedUpdates.end())
        declinedUpdates.erase(first);
    startDownload(model.pcUrl, cacheDir);
}

// Starts fetching a package and returns at once; the outcome arrives through downloadFinished() or
// downloadFailed(). FetchingApp may begin only from Idle, so a caller running inside another
// activity has to let that end first.
void ModelAppFlow::startDownload(const QString &url, const QString &folder)
{
    if (url.isEmpty() || folder.isEmpty()) {
        emit statusRequested(DownloadFailed);
        return;
    }
    if (!activity.canBegin(HubActivity::FetchingApp)) {
        // A second download over a running one fails as it always did; anything else is refused.
        if (activity.is(HubActivity::FetchingApp))
            emit statusRequested(DownloadFailed);
        else
            activity.begin(HubActivity::FetchingApp); // logs the refusal
        return;
    }
    activity.begin(HubActivity::FetchingApp);
    // A first name taken from the URL; once the download has started it is replaced by the name of
    // the file actually written, which unpackPackage() looks for.
    downloadFileName = QUrl(url).fileName();
    emit percentDone(0);
    emit statusRequested(Downloading);
    emit tilesDisabledRequested(true);

    // Owned by the flow, the downloader raises the flow's sigProgress and sigDownloadFinished too.
    auto *downloader = new DownLoadFileHttps(url, folder, this);
    connect(downloader, &DownLoadFileHttps::sigDownFailed, this, &ModelAppFlow::downloadFailed);
    connect(downloader, &DownLoadFileHttps::sigDownFailed, downloader, &QObject::deleteLater);
    connect(downloader, &DownLoadFileHttps::sigDownloadFinished, this, &ModelAppFlow::downloadFinished);
    connect(downloader, &DownLoadFileHttps::sigDownloadFinished, downloader, &QObject::deleteLater);
    downloader->setMaxBytes(ModelPackageMaxBytes);
    if (!downloader->downloadFile()) {
        activity.end(HubActivity::FetchingApp);
        emit statusRequested(DownloadFailed);
        downloader->deleteLater();
        return;
    }
    // The downloader may have made the name safe (decoded, nothing that leaves the folder).
    downloadFileName = QFileInfo(downloader->targetPath()).fileName();
}

bool ModelAppFlow::cancelDownload()
{
    if (!activity.is(HubActivity::FetchingApp))
        return false;
    // The downloaders are direct children of the flow, so no separate pointer to them is kept.
    // They are deleted at once instead of with deleteLater(), so that no late signal of the
    // cancelled download reaches the flow and is taken for that of a newer one.
    const auto downloaders = findChildren<DownLoadFileHttps *>(QString(), Qt::FindDirectChildrenOnly);
    for (DownLoadFileHttps *downloader : downloaders) {
        downloader->cancel();
        delete downloader;
    }
    qDebug() << "[download] cancelled by the user" << modelName;
    activity.end(HubActivity::FetchingApp);
    emit tilesDisabledRequested(false);
    emit statusRequested(ModelInfo);
    return true;
}

void ModelAppFlow::downloadFailed()
{
    activity.end(HubActivity::FetchingApp);
    emit sigDownFailed();
}

void ModelAppFlow::downloadFinished()
{
    // Succeeds only from FetchingApp, so a finish reported after the download's activity has ended
    // is dropped here.
    if (!activity.begin(HubActivity::UnpackingApp))
        return;
    QTimer::singleShot(500, this, &ModelAppFlow::unpackPackage);
}

// Waits until the model's application is no longer running, then hands the package to a worker.
// While it runs, the method calls itself again every 500 ms with no limit on the attempts;
// UnpackingApp stays current all that time, which keeps other activities from beginning.
void ModelAppFlow::unpackPackage()
{
    const QString zipPath = cacheDir + downloadFileName;

    runningAppName = findRunningApp(ModelApp::executableName(modelName));
    if (!runningAppName.isEmpty()) {
        if (answers.closeRunningApp)
            answers.closeRunningApp(runningAppName);
        qDebug() << "已经运行！请关闭后再运行";
        QTimer::singleShot(500, this, &ModelAppFlow::unpackPackage);
        return;
    }

    // Looked up only after the wait, during which the catalogue may have been rebuilt.
    const ModelEntry *entry = IdentifiedModel::named(modelName);
    if (downloadFileName.isEmpty() || !QFile::exists(zipPath)) {
        activity.end(HubActivity::UnpackingApp);
        emit statusRequested(PackageDeleted);
        emit tilesDisabledRequested(false);
        return;
    }
    if (!entry) {
        qDebug() << "[unpack refused] the catalogue no longer holds" << modelName;
        activity.end(HubActivity::UnpackingApp);
        emit statusRequested(DownloadFailed);
        emit tilesDisabledRequested(false);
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
    runPackageWork<ModelPackageOutcome>(HubActivity::UnpackingApp, [job](const WorkProgress &progress) { return installModelPackage(job, progress); },
                                        [this, model, zipPath](const ModelPackageOutcome &outcome) {
                                            packageInstalled(model, zipPath, outcome);
                                        });
}

// Runs as the done step of the unpack, so UnpackingApp is still current: enterModel() accepts that
// and can move straight on to LaunchingApp. On the paths that return early, runPackageWork() ends
// the activity afterwards.
void ModelAppFlow::packageInstalled(const QString &model, const QString &zipPath, const ModelPackageOutcome &outcome)
{
    ModelEntry *entry = IdentifiedModel::named(model);
    switch (outcome.kind) {
    case ModelPackageOutcome::PackageMissing:
        emit statusRequested(PackageDeleted);
        emit tilesDisabledRequested(false);
        return;
    case ModelPackageOutcome::Md5Mismatch:
        // A mismatch is reported as tampering only while the package is still there; a file that
        // has vanished meanwhile is shown as deleted.
        if (QFile::exists(zipPath))
            reportTampered(PackageTamperedAgain);
        else
            emit statusRequested(PackageDeleted);
        return;
    case ModelPackageOutcome::Refused:
        qDebug() << "[unpack refused]" << zipPath << outcome.error;
        emit statusRequested(DownloadFailed);
        emit tilesDisabledRequested(false);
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
        emit tilesDisabledRequested(false);
        return;
    }
    // The MD5 of the new executable goes into the entry, where launchModelApp() compares the file
    // with it, and into the stored record. Both must be in place before enterModel() below, which
    // reads that record back for its decision.
    entry->exeMd5 = outcome.exeMd5;
    {
        QSettings records = hubSettings(QStringLiteral("jsondata"));
        records.setValue(ModelKey(model), PackedText::pack(ModelApp::cacheRecord(entry->exeMd5, entry->catalogueObject)));
        records.sync();
    }

    emit statusRequested(Launching);
    enterModel(autolinkFlag);
    emit tilesDisabledRequested(false);
}

// Usually entered with LaunchingApp already begun by enterModel(); otherwise it begins it itself.
// The activity covers the whole check up to the start, and each failure before the worker starts
// has to end it explicitly.
void ModelAppFlow::launchModelApp(const QString &exePath, bool autolink)
{
    if (!activity.is(HubActivity::LaunchingApp) && !activity.begin(HubActivity::LaunchingApp))
        return;
    runningAppName = findRunningApp(QString());
    if (!runningAppName.isEmpty()) {
        activity.end(HubActivity::LaunchingApp);
        emit statusRequested(AppRunning);
        qDebug() << "已经运行！请关闭后再运行";
        return;
    }
    const ModelEntry *entry = IdentifiedModel::named(modelName);
    if (!entry) {
        qDebug() << "[launch] the catalogue no longer holds" << modelName;
        activity.end(HubActivity::LaunchingApp);
        emit statusRequested(LaunchFailed);
        return;
    }
    if (entry->exeMd5.isEmpty()) {
        startModelApp(modelName, exePath, autolink);
        return;
    }
    const QString model = modelName;
    // Hashing the executable is left to a worker so that the window stays responsive. The callback
    // compares against the entry as it is then, since the catalogue or the entered model may have
    // changed during the hash.
    runPackageWork<QString>(HubActivity::LaunchingApp, [exePath](const WorkProgress &progress) { return fileMd5WithProgress(exePath, progress, 0, 100); },
                            [this, model, exePath, autolink](const QString &md5) {
                                const ModelEntry *checked = IdentifiedModel::named(model);
                                if (!checked || model != modelName)
                                    return; // the launch ends with the check
                                if (checked->exeMd5 != md5) {
                                    // Only plans a refetch. LaunchingApp ends right after this
                                    // callback, so the hub can be idle again when the timer fires
                                    // three seconds later, as startDownload() requires.
                                    reportTampered(PackageTampered);
                                    return;
                                }
                                startModelApp(model, exePath, autolink);
                            });
}

// Builds the arguments, starts the process and moves from LaunchingApp to AppRunning. The token is
// kept in launchToken as well as passed on, so that a later Close message can be matched to this
// start.
void ModelAppFlow::startModelApp(const QString &model, const QString &exePath, bool autolink)
{
    const ModelEntry *entry = IdentifiedModel::named(model);
    if (!entry) {
        activity.end(HubActivity::LaunchingApp);
        return;
    }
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

    // Copied out because processEvents() below can run handlers that rebuild ModelList, which
    // would leave the entry pointer dangling.
    const bool a2bMaster = entry->isA2bMaster;
    entry = nullptr; // the list may be rebuilt from here on
    QCoreApplication::processEvents();
    if (!startDetachedProcess(exePath, arguments)) {
        activity.end(HubActivity::LaunchingApp);
        emit statusRequested(LaunchFailed);
        qDebug() << "fail";
        return;
    }
    activity.begin(HubActivity::AppRunning);
    emit applicationStarted();
    // The application runs: what an install just put into the cache folder now reaches the disk.
    QThreadPool::globalInstance()->start([folder = cacheDir] { InstallTransaction::settle(folder); });
    // Polling starts only together with the hiding, so that an application still starting up is
    // not taken for one that has ended. With the two-second interval the first poll comes about
    // 2.5 seconds after the start for an A2B master (500 + 2000 ms) and about 5 seconds for other
    // models (3000 + 2000 ms).
    QTimer::singleShot(a2bMaster ? 500 : 3000, this, [this] {
        emit hideRequested();
        appEndPoll.start();
    });
}

// Takes a fresh process listing on each call and matches it against the names in the current
// catalogue, so a model no longer listed there is not looked for. An empty result means that none
// was found.
QString ModelAppFlow::findRunningApp(const QString &name) const
{
    QStringList names;
    names.reserve(ModelList.size());
    for (const ModelEntry &entry : qAsConst(ModelList))
        names << entry.macName;
    return ModelApp::runningModel(ProcessTable::listing(), names, name);
}

void ModelAppFlow::killRunningApps()
{
    // One listing serves the whole loop. Finding the name in it is only a quick first test; the
    // process to end is chosen by its full path.
    const QString listing = ProcessTable::listing();
    for (const ModelEntry &entry : qAsConst(ModelList)) {
        const QString name = entry.macName + executableSuffix();
        // Only the applications in the cache folder: a process that merely has the same name, or
        // runs another copy of the program, is never ended.
        if (listing.contains(name) && QFileInfo(cacheDir + name).isFile())
            ProcessTable::killByExecutable(cacheDir + name);
    }
}

// Can be called when no application runs: end() leaves any other activity alone, and the window is
// asked to show in either case. Stopping the poll first keeps an end already handled from being
// reported again by checkApplicationEnded().
void ModelAppFlow::showAgain()
{
    appEndPoll.stop();
    activity.end(HubActivity::AppRunning);
    emit showRequested();
}

void ModelAppFlow::checkApplicationEnded()
{
    if (!findRunningApp(QString()).isEmpty())
        return;
    // Before the signal, so that AppRunning has ended when receivers react and they can begin
    // something new.
    showAgain();
    emit applicationEnded();
}

void ModelAppFlow::reportTampered(int code)
{
    // Planned once, here: the status shown again (a language change) must not fetch the package twice.
    if (refetchesTamperedPackage() && !tamperRetryTimer.isActive())
        tamperRetryTimer.start(3000);
    emit statusRequested(code);
}

void ModelAppFlow::refetchTamperedPackage()
{
    ++tamperCount;
    const ModelEntry *entry = IdentifiedModel::named(modelName);
    // A model that has left the catalogue gives an empty URL, which startDownload() answers with
    // the DownloadFailed status.
    startDownload(entry ? entry->pcUrl : QString(), cacheDir);
}

// Serves one message from an application. Commands that bring the hub back go through showAgain(),
// because nothing may begin from AppRunning. messageHandled() follows every message except those
// turned away during a firmware update, including commands refused for package work and unknown
// ones.
void ModelAppFlow::handleCopyDataCommand(const QString &text)
{
    if (activity.firmwareUpdate()) {
        qDebug() << "[hub message] refused: a firmware update runs";
        return; // nothing from the applications is served during a firmware update
    }
    qDebug() << "recevice" << text;
    const HubCommand command = HubCommand::parse(text);
    switch (command.kind) {
    case HubCommand::Close:
        showAgain();
        // The test for an empty token matters before the first launch: an empty token in the
        // message would otherwise equal the empty launchToken and count as a match.
        emit applicationClosed(!launchToken.isEmpty() && command.first == launchToken, command.closeLanguage);
        break;
    case HubCommand::FirmwareUpdate:
    case HubCommand::AppUpdate: {
        // An update request names its model: another one than the current model is refused. While a
        // package is on its way (or its application starting) nothing else may begin: refused too.
        const bool firmware = command.kind == HubCommand::FirmwareUpdate;
        if (activity.packageWork()) {
            qDebug() << "[hub message] refused while" << HubActivity::name(activity.current());
            break;
        }
        // The hub comes back even when the named model turns out to be another one, so that the
        // failure status can be seen. For a matching name the prompt's status follows 500 ms
        // later, after AppRunning has ended.
        showAgain();
        if (command.name != IdentifiedModel::name())
            emit statusRequested(firmware ? FirmwareUpdateFailed : AppUpdateFailed);
        else
            QTimer::singleShot(500, this, [this, firmware] { emit statusRequested(firmware ? FirmwareFound : AppUpdateFound); });
        break;
    }
    case HubCommand::NotSupported:
        showAgain();
        emit applicationNotSupported();
        break;
    case HubCommand::Recheck:
        // Here the return itself is delayed too, so messageHandled() goes out before the hub shows
        // again and the recheck is requested.
        QTimer::singleShot(500, this, [this] {
            showAgain();
            emit recheckRequested();
        });
        break;
    case HubCommand::None:
        break;
    }
    emit messageHandled();
}
