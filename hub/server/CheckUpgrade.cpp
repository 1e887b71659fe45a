/*
 * Asks the server for the catalogue and for firmware news, offers a newer hub and hands over to a
 * separate updater program. requestCatalogue waits in a nested event loop; its answer runs through
 * parseCatalogue, which emits loadOver, may open the update dialog and schedules the automatic
 * connection. requestFirmwareInfo posts without waiting, and parseFirmwareInfo later turns the
 * answer into a window status. An accepted hub update goes to Upgrade_Software_Func, which writes
 * the updater to disk and starts it on a worker. catalogueReported keeps loadOver to one emission
 * per catalogue request.
 */
#include "CheckUpgrade.h"

#include "DetachedProcess.h"
#include "ExecutableSuffix.h"
#include "HandOverUi.h"
#include "HubWindow.h"
#include "JsonText.h"
#include "ModelKey.h"
#include "ReplyLimit.h"
#include "RuntimeFolder.h"
#include "ServerAnswers.h"
#include "TlsTrust.h"
#include "appglobals.h"
#include "debuglog.h"
#include "machineid.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSettings>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QtConcurrent>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int AutoConnectAfterCatalogueMs = 800;
constexpr int AutoConnectAfterFailureMs = 1000;
constexpr int EmptyFirmwareAnswerDelayMs = 2000;
constexpr qint64 FileReadBuffer = 256 * 1024;

constexpr int StatusModelInfo = 2;
constexpr int StatusFirmwareFound = 21;
constexpr int StatusNetworkUnavailable = 32;

const char ProductName[] = "ZORIX";

// During a firmware update a server answer arriving late must not replace the window's status or
// offer anything: it is dropped.
bool heldByFirmwareUpdate()
{
    HubWindow *window = HubWindow::instance();
    if (!window || !window->firmwareUpdateRunning())
        return false;
    qDebug() << "[server answer] dropped: a firmware update runs";
    return true;
}

// The window while it may take a server answer.
HubWindow *answerableWindow()
{
    return heldByFirmwareUpdate() ? nullptr : HubWindow::instance();
}

void showWindowStatus(int code)
{
    if (HubWindow *window = answerableWindow())
        window->showStatus(code);
}

void callStartAutoConnect()
{
    if (HubWindow *window = HubWindow::instance())
        window->startAutoConnect();
}

} // namespace

CheckUpgrade::CheckUpgrade(QObject *parent)
    : QObject(parent),
      updaterResource(QStringLiteral(":/exe/UpgradeSoftware") + executableSuffix())
{
    TlsTrust::ensureApplied();
    const bool supported = QSslSocket::supportsSsl();
    const QString buildVersion = QSslSocket::sslLibraryBuildVersionString();
    const QString runtimeVersion = QSslSocket::sslLibraryVersionString();
    qDebug() << (supported ? "true" : "false") << buildVersion << runtimeVersion;
    writeLog(supported ? QStringLiteral("支持SSL") : QStringLiteral("不支持SSL"));
    writeLog(buildVersion + QStringLiteral("-------") + runtimeVersion);
}

void CheckUpgrade::reportCatalogueOver(int autoConnectDelayMs)
{
    // One failed request can come here twice, from errorOccurred and then from finished; the flag
    // lets the first call win, so neither loadOver nor the timer is repeated.
    if (catalogueReported)
        return;
    catalogueReported = true;
    emit loadOver();
    QTimer::singleShot(autoConnectDelayMs, this, &callStartAutoConnect);
}

int CheckUpgrade::sendGetRequest(const QString &path, int purpose)
{
    if (!getManager)
        getManager = new QNetworkAccessManager(this);

    const QString urlText = ServerBaseUrl() + path;
    writeLog(QStringLiteral("发送数据至服务器：") + urlText);
    const QUrl url(urlText);
    if (!url.isValid()) {
        writeLog(QStringLiteral("URL无效：") + urlText);
        return GetInvalidUrl;
    }

    QNetworkRequest request(url);
    QSslConfiguration tls = TlsTrust::requestConfiguration();  // TLS 1.2 or later
    tls.setSslOption(QSsl::SslOptionDisableCompression, true);
    tls.setSslOption(QSsl::SslOptionDisableSessionTickets, false);
    request.setSslConfiguration(tls);
    request.setRawHeader("User-Agent",
                         "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
                         "Chrome/89.0.4389.114 Safari/537.36");
    request.setRawHeader("Accept", "application/json, text/plain, */*");
    request.setRawHeader("Accept-Language", "zh-CN,zh;q=0.9");
    request.setRawHeader("Connection", "close");

    // Redirects are not followed: a 3xx is a failed request like any other answer that is not the catalogue.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QNetworkReply *reply = getManager->get(request);
    ReplyLimit *limit = ReplyLimit::attach(reply, MaxAnswerBytes, 0);  // the time bound is the timer below
    // The handlers below capture locals by reference. They are connected with loop as their
    // context, so the connections end with this call and none can run on variables that are gone.
    QEventLoop loop;
    bool timedOut = false;
    int result = GetInvalidUrl;
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(GetTimeoutMs);

    connect(&timer, &QTimer::timeout, &loop, [&] {
        // Set before abort(), because abort() emits errorOccurred and finished before it returns.
        // The finished handler must already see the timeout, or the result would be
        // GetNetworkError instead of GetTimedOut.
        timedOut = true;
        reply->abort();
        loop.quit();
        writeLog(QStringLiteral("请求超时：") + urlText);
    });
    // Runs ahead of finished. On a timeout this is the one place that reports the catalogue as
    // over, since the finished handler then returns early.
    connect(reply, &QNetworkReply::errorOccurred, &loop, [&, purpose](QNetworkReply::NetworkError code) {
        writeLog(QStringLiteral("网络错误码：") + QString::number(int(code)));
        if (purpose == CataloguePurpose)
            reportCatalogueOver(AutoConnectAfterFailureMs);
    });
    connect(reply, &QNetworkReply::finished, &loop, [&, purpose] {
        timer.stop();
        if (timedOut) {
            result = GetTimedOut;
            loop.quit();
            return;
        }
        const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError) {
            qDebug() << "GET request error: " << reply->errorString();
            writeLog(QStringLiteral("请求错误：") + reply->errorString());
            if (limit->tooLarge())
                writeLog(QStringLiteral("请求错误：answer larger than %1 bytes").arg(MaxAnswerBytes));
            if (purpose == CataloguePurpose)
                reportCatalogueOver(AutoConnectAfterFailureMs);
            result = GetNetworkError;
        } else if (httpStatus >= 300 && httpStatus < 400) {
            writeLog(QStringLiteral("请求错误：HTTP %1").arg(httpStatus));
            if (purpose == CataloguePurpose)
                reportCatalogueOver(AutoConnectAfterFailureMs);
            result = GetNetworkError;
        } else {
            QString parseError;
            const QJsonDocument document = JsonText::parse(limit->body(), &parseError);
            if (document.isNull()) {
                writeLog(QStringLiteral("JSON解析错误：") + parseError);
                if (purpose == CataloguePurpose)
                    reportCatalogueOver(AutoConnectAfterFailureMs);
                result = GetNotJson;
            } else {
                if (purpose == CataloguePurpose) {
                    catalogueAnswer = document.object();
                    // This runs before loop.quit(), so an update dialog opened by parseCatalogue
                    // keeps sendGetRequest from returning until it is answered. A refused
                    // catalogue still yields GetOk, which only says that JSON arrived.
                    if (!parseCatalogue())
                        reportCatalogueOver(AutoConnectAfterFailureMs);
                }
                result = GetOk;
            }
        }
        loop.quit();
    });

    // Sockets and timers go on while this waits, but clicks and keys are held back, so the user
    // cannot start something else in the middle of the request.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    reply->deleteLater();
    return result;
}

QByteArray CheckUpgrade::encodeForm(const FormItems &form)
{
    QUrlQuery query;
    for (const auto &item : form)
        query.addQueryItem(item.first, item.second);
    return query.toString(QUrl::FullyEncoded).toUtf8();
}

void CheckUpgrade::sendPostRequest(const QString &path, const FormItems &form, int purpose)
{
    // Waiting events are handled first, so other handlers can run before the request goes out. The
    // form was built by the caller before that and is not refreshed.
    QCoreApplication::processEvents();
    const QString urlText = ServerBaseUrl() + path;
    writeLog(QStringLiteral("发送数据至服务器：") + urlText);

    auto *manager = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(urlText)};
    request.setSslConfiguration(TlsTrust::requestConfiguration());  // TLS 1.2 or later
    const QByteArray body = encodeForm(form);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    qDebug() << body;

    QNetworkReply *reply = manager->post(request, body);
    ReplyLimit *limit = ReplyLimit::attach(reply, MaxAnswerBytes, PostTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, [this, reply, limit, manager, purpose, urlText] {
        if (limit->timedOut())
            writeLog(QStringLiteral("请求超时：") + urlText);
        if (reply->error() != QNetworkReply::NoError) {
            qDebug() << "POST request error: " << reply->errorString();
            writeLog(QStringLiteral("请求错误：") + reply->errorString());
            // No answer is no news: the user learns that the server could not be asked.
            if (purpose == FirmwarePurpose)
                showWindowStatus(StatusNetworkUnavailable);
        } else {
            const QJsonDocument document = JsonText::parse(limit->body());
            if (!document.isNull() && purpose == FirmwarePurpose)
                parseFirmwareInfo(document.object());
            else if (purpose == FirmwarePurpose)
                showWindowStatus(StatusModelInfo);  // no usable answer: no firmware news
        }
        reply->deleteLater();
        manager->deleteLater();
    });
}

QString CheckUpgrade::catalogueRequestPath()
{
    QString path = QStringLiteral("api/v4/machine/collectionInfo?type=2&name=") + QLatin1String(ProductName);
    if (DeveloperMode)
        path += QStringLiteral("&isDebug=1");
    return path;
}

void CheckUpgrade::requestCatalogue()
{
    // Lets loadOver go out again for this request and drops the previous answer. catalogueArrived
    // is not reset, so one valid catalogue keeps it true through later failures.
    catalogueReported = false;
    catalogueAnswer = QJsonObject();
    sendGetRequest(catalogueRequestPath(), CataloguePurpose);
}

bool CheckUpgrade::parseCatalogue()
{
    if (catalogueAnswer.isEmpty() || !ServerAnswers::hasData(catalogueAnswer))
        return false;

    const CatalogueContent content = ServerAnswers::readCatalogue(catalogueAnswer);
    if (content.valid)
        catalogueArrived = true;
    // Provisional: when the answer has an app list, its own entry replaces this below. models
    // keeps its earlier list when the answer brings none.
    software = content.catalogue;
    if (content.hasModelList)
        models = content.modelList;

    // Emitted after models is set, so receivers find the new list, and before the update dialog,
    // so they need not wait for the user.
    if (!catalogueReported) {
        catalogueReported = true;
        emit loadOver();
    }

    if (content.hasAppList) {
        software = content.softwareEntry;
        LatestHubVersion = software.value(QStringLiteral("version")).toString();
        if (ServerAnswers::offersHubUpdate(software, LatestHubVersion, HubVersion, DeveloperMode)) {
            const QSettings declined = hubSettings(QStringLiteral("upgrade_app"));
            const QString key = QLatin1String(ProductName);
            // Just the version once refused is passed over: a stored "2.1" suppresses the offer of
            // "2.1", while "2.2" is offered again.
            const bool wasDeclined = declined.contains(key) && declined.value(key).toString() == LatestHubVersion;
            checkSoftwareUpdate(!wasDeclined);
        }
    }

    // The delay counts from here, after an update dialog has been answered, not from the arrival
    // of the catalogue.
    QTimer::singleShot(AutoConnectAfterCatalogueMs, this, &callStartAutoConnect);
    return true;
}

CheckUpgrade::FormItems CheckUpgrade::firmwareForm(const QString &macName, const QString &firmwareVersion,
                                                    const QString &serialNumber)
{
    FormItems form;
    // QUrlQuery, used by encodeForm, takes values that are already percent-encoded and leaves a
    // plus sign alone, which a form reader takes for a space. Encoded beforehand, "1.0+2" travels
    // as "1.0%2B2".
    form << qMakePair(QStringLiteral("macName"), QString::fromLatin1(QUrl::toPercentEncoding(macName)));
    form << qMakePair(QStringLiteral("firmwareVersion"), QString::fromLatin1(QUrl::toPercentEncoding(firmwareVersion)));
    form << qMakePair(QStringLiteral("type"), QStringLiteral("1"));
    if (DeveloperMode)
        form << qMakePair(QStringLiteral("isDebug"), QStringLiteral("1"));
    // The serial number goes along only if it contains macName: with "D6", the serial "D6-0012" is
    // sent and "0012" is not.
    if (serialNumber.contains(macName))
        form << qMakePair(QStringLiteral("serial"), serialNumber);
    return form;
}

void CheckUpgrade::requestFirmwareInfo()
{
    HubWindow *window = HubWindow::instance();
    if (!window)
        return;
    const QString macName = window->currentModel().value(QStringLiteral("macName")).toString();
    sendPostRequest(QStringLiteral("api/v3/machine/pcFirmwareInfo"),
                    firmwareForm(macName, window->deviceFirmwareVersion(), window->deviceSerialNumber()),
                    FirmwarePurpose);
}

void CheckUpgrade::parseFirmwareInfo(const QJsonObject &answer)
{
    if (answer.isEmpty() || !ServerAnswers::hasData(answer)) {
        showWindowStatus(StatusModelInfo);
        return;
    }
    const QJsonObject candidate = ServerAnswers::firmwareCandidate(answer);
    // An offer without an address could only fail later: it counts as no offer.
    if (candidate.isEmpty() || candidate.value(QStringLiteral("firmwareUrl")).toString().isEmpty()) {
        // The window is looked up when the delay ends, so a firmware update started within these
        // two seconds still holds the status back.
        QTimer::singleShot(EmptyFirmwareAnswerDelayMs, this, [] { showWindowStatus(StatusModelInfo); });
        return;
    }

    HubWindow *window = answerableWindow();
    if (!window)
        return;
    const QString version = candidate.value(QStringLiteral("version")).toString();
    // Stored for a declined version too: declining changes only the status shown. The firmware
    // details are in place before showStatus is called.
    window->setCurrentModelFirmware(candidate.value(QStringLiteral("firmwareUrl")).toString(), version, candidate);

    const QString key = ModelKey(window->currentModel().value(QStringLiteral("macName")).toString());
    const QSettings declined = hubSettings(QStringLiteral("upgrade_fireware"));
    const bool wasDeclined = declined.contains(key) && declined.value(key).toString() == version;
    window->showStatus(wasDeclined ? StatusModelInfo : StatusFirmwareFound);
}

QString CheckUpgrade::updateLogText(const QJsonObject &entry) const
{
    bool found = false;
    const QString text = ServerAnswers::localizedText(entry.value(QStringLiteral("updateLog")), QStringLiteral("lang"),
                                                      QStringLiteral("log"), ServerAnswers::languageCode(LanguageId),
                                                      &found);
    return found ? text : tr("检测到有新版本软件，是否更新？");
}

bool CheckUpgrade::checkSoftwareUpdate(bool offer)
{
    qDebug() << "checkSoftwareUpdate" << (offer ? "true" : "false") << LatestHubVersion;
    if (software.isEmpty() || !offer || heldByFirmwareUpdate())
        return false;
    if (HubUpdatesByPackageManager) {
        qDebug() << "hub updates come through the package manager";
        return false;
    }
    const bool testRelease = software.value(QStringLiteral("isDebug")).toBool();
    const bool accepted = showSoftwareUpdateDialog(updateLogText(software), testRelease);
    if (accepted) {
        const QJsonObject handOver{{QStringLiteral("macName"), QLatin1String(ProductName)},
                                   {QStringLiteral("pcUrl"), software.value(QStringLiteral("url")).toString()}};
        Upgrade_Software_Func(handOver);
    }
    return accepted;
}

bool CheckUpgrade::showSoftwareUpdateDialog(const QString &updateText, bool testRelease)
{
    // Guards against re-entry while a dialog is waiting for its answer: a second offer is refused
    // and returns false.
    if (updateDialogOpen)
        return false;
    updateDialogOpen = true;
    const bool accepted = handOverUi && handOverUi->runSoftwareUpdateDialog(updateText, testRelease);
    if (accepted) {
        // Accepting clears the remembered refusal, so if the update does not go through, the same
        // version can be offered again.
        QSettings declined = hubSettings(QStringLiteral("upgrade_app"));
        declined.remove(QLatin1String(ProductName));
    }
    updateDialogOpen = false;
    return accepted;
}

QString CheckUpgrade::downloadLogUrl()
{
    return ServerBaseUrl() + QStringLiteral("api/v1/machine/saveCollectionDownloadLog");
}

QString CheckUpgrade::downloadLogBody(const QString &machineId)
{
    return QStringLiteral("type=2") + QStringLiteral("&collectionName=") + QLatin1String(ProductName)
           + QStringLiteral("&originVersion=") + HubVersion + QStringLiteral("&equipmentId=") + machineId;
}

QString CheckUpgrade::updaterLanguageDigit(int languageId)
{
    switch (languageId) {
    // 1 becomes "2", 3 stays "3", and any other id, such as 2, becomes "1". The two numberings
    // differ, so LanguageId must not be passed on unchanged.
    case 1:
        return QStringLiteral("2");
    case 3:
        return QStringLiteral("3");
    default:
        return QStringLiteral("1");
    }
}

QStringList CheckUpgrade::updaterArguments(const QJsonObject &handOver, const QString &hubExecutable,
                                           const QString &machineId, int languageId)
{
    // The arguments carry no names, so only their position tells them apart, and the order here
    // must match what the updater reads. The log body travels as a ready-made form text in a
    // single argument.
    return {QString::fromUtf8(QJsonDocument(handOver).toJson(QJsonDocument::Compact)), hubExecutable,
            downloadLogUrl(), downloadLogBody(machineId), updaterLanguageDigit(languageId)};
}

QString CheckUpgrade::updaterFolder()
{
    const QString runtime = RuntimeFolder::path();
    return runtime.isEmpty() ? QString() : runtime + QStringLiteral("/ZORIX-updater");
}

bool CheckUpgrade::writeUpdater(const QString &path)
{
    QFile resource(updaterResource);
    if (!resource.open(QIODevice::ReadOnly))
        return false;
    const QByteArray nativePath = QFile::encodeName(path);
    // O_EXCL refuses a name that already exists, links included, so the caller has to remove the
    // old file first. The umask may take bits from the mode given here, which is why fchmod sets
    // it again below.
    const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0)
        return false;
    QFile target;
    bool written = target.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    while (written && !resource.atEnd()) {
        const QByteArray chunk = resource.read(FileReadBuffer);
        // An empty chunk before the end of the resource means a read error; taking it as success
        // would loop forever.
        written = !chunk.isEmpty() && target.write(chunk) == chunk.size();
    }
    // flush() brings late write errors to light while the file can still be refused, and fchmod
    // needs fd open, so both come before close().
    written = written && target.flush() && fchmod(fd, 0700) == 0;
    // Linux refuses to run a program that is still open for writing, so the file must be closed
    // before the caller starts it.
    target.close();
    if (!written)
        QFile::remove(path);
    return written;
}

void CheckUpgrade::Upgrade_Software_Func(const QJsonObject &m_dataObj)
{
    const QString folder = updaterFolder();
    updaterPath = folder + QStringLiteral("/UpgradeSoftware") + executableSuffix();

    // Without a runtime folder, the path built above would lie in the root directory; the check
    // for an empty folder keeps it from being used.
    bool written = !folder.isEmpty() && RuntimeFolder::makePrivate(folder);
    if (written) {
        // QFile::exists() follows links and reports a dangling one as absent, yet its name would
        // still make the O_EXCL open in writeUpdater fail; hence the separate link test.
        if (QFileInfo(updaterPath).isSymLink() || QFile::exists(updaterPath)) {
            QFile::setPermissions(updaterPath, QFile::ReadOwner | QFile::WriteOwner);
            qDebug() << (QFile::remove(updaterPath) ? "true" : "false");
        }
        written = writeUpdater(updaterPath);
    }
    if (!written) {
        showInformation(tr("提示"), tr("无法运行更新程序"));
        return;
    }

    // Copies for the worker: it gets values of its own and does not read updaterPath or
    // LanguageId, which may change on this thread.
    const QString program = updaterPath;
    const QString hubExecutable = QCoreApplication::applicationFilePath();
    const int languageId = LanguageId;
    // The start runs on a worker; its outcome is handled back on this object's thread, so closeapp always
    // arrives after this call has returned and never from a thread the receivers do not live in.
    auto *start = new QFutureWatcher<bool>(this);
    connect(start, &QFutureWatcher<bool>::finished, this, [this, start] {
        start->deleteLater();
        if (start->result())
            emit closeapp();
        else
            showInformation(tr("提示"), tr("运行更新程序失败"));
    });
    // Set after the connect above, so that even a start that ends at once is reported.
    start->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [program, m_dataObj, hubExecutable, languageId] {
        return startDetachedProcess(program,
                                    updaterArguments(m_dataObj, hubExecutable, getMachineId(), languageId));
    }));
}

void CheckUpgrade::showInformation(const QString &title, const QString &text)
{
    qDebug().noquote() << title << text;
    if (handOverUi)
        handOverUi->showInformation(title, text);
}

// Returns 0 when the file is complete and in place, -1 when the status is not 200 or the transfer
// fails, and -2 when the file cannot be written. QSaveFile works on a temporary file, so an
// existing file at filePath stays as it was until commit().
int CheckUpgrade::downloadToFile(const QString &url, const QString &filePath)
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(TlsTrust::requestConfiguration());
    QNetworkReply *reply = manager.get(request);
    reply->setReadBufferSize(FileReadBuffer);

    QSaveFile target(filePath);
    bool targetFailed = false;
    auto statusIs200 = [reply] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200; };

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, [reply] { reply->abort(); });
    connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        // An unwanted body is read and thrown away, because a full read buffer would stall the
        // transfer and finished would not come before the timeout.
        if (targetFailed || !statusIs200()) {
            reply->readAll();
            return;
        }
        if (!target.isOpen() && !target.open(QIODevice::WriteOnly)) {
            targetFailed = true;
            reply->abort();
            return;
        }
        if (target.write(reply->readAll()) < 0) {
            targetFailed = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // One limit for the whole transfer, not for a pause in it: arriving data does not restart the
    // timer.
    timer.start(GetTimeoutMs);
    // If the reply has already finished, its quit() is past, and the loop would wait for a signal
    // that does not come again.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    int result = 0;
    // The order of these tests matters: the abort() after a write failure also leaves a reply
    // error, so targetFailed is asked first and gives -2 instead of -1.
    if (!statusIs200()) {
        result = -1;
    } else if (targetFailed) {
        result = -2;
    } else if (reply->error() != QNetworkReply::NoError) {
        result = -1;  // cut off or timed out after a 200 header: the file is incomplete
    } else if (!target.isOpen() && !target.open(QIODevice::WriteOnly)) {
        result = -2;  // a 200 answer with an empty body
    } else {
        // Takes what arrived after the last readyRead. The result of this write needs no check of
        // its own, because commit() fails after a failed write.
        target.write(reply->readAll());
        result = target.commit() ? 0 : -2;
    }
    if (result != 0)
        target.cancelWriting();
    delete reply;
    return result;
}
