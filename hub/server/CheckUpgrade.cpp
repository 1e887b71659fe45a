#include "CheckUpgrade.h"

#include "HubWindow.h"
#include "ModelKey.h"
#include "ServerAnswers.h"
#include "TlsTrust.h"
#include "appglobals.h"
#include "debuglog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QSettings>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

namespace {

constexpr int AutoConnectAfterCatalogueMs = 800;
constexpr int AutoConnectAfterFailureMs = 1000;
constexpr int EmptyFirmwareAnswerDelayMs = 2000;
constexpr qint64 FileReadBuffer = 256 * 1024;

constexpr int StatusModelInfo = 2;
constexpr int StatusFirmwareFound = 21;

const char ProductName[] = "ZORIX";

void showWindowStatus(int code)
{
    if (HubWindow *window = HubWindow::instance())
        window->showStatus(code);
}

void callStartAutoConnect()
{
    if (HubWindow *window = HubWindow::instance())
        window->startAutoConnect();
}

} // namespace

CheckUpgrade::CheckUpgrade(QObject *parent)
    : QObject(parent)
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
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::AnyProtocol);
    tls.setSslOption(QSsl::SslOptionDisableCompression, true);
    tls.setSslOption(QSsl::SslOptionDisableSessionTickets, false);
    request.setSslConfiguration(tls);
    request.setRawHeader("User-Agent",
                         "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
                         "Chrome/89.0.4389.114 Safari/537.36");
    request.setRawHeader("Accept", "application/json, text/plain, */*");
    request.setRawHeader("Accept-Language", "zh-CN,zh;q=0.9");
    request.setRawHeader("Connection", "close");

    QNetworkReply *reply = getManager->get(request);
    QEventLoop loop;
    bool timedOut = false;
    int result = GetInvalidUrl;
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(GetTimeoutMs);

    connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
        loop.quit();
        writeLog(QStringLiteral("请求超时：") + urlText);
    });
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
        if (reply->error() != QNetworkReply::NoError) {
            qDebug() << "GET request error: " << reply->errorString();
            writeLog(QStringLiteral("请求错误：") + reply->errorString());
            if (purpose == CataloguePurpose)
                reportCatalogueOver(AutoConnectAfterFailureMs);
            result = GetNetworkError;
        } else {
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
            if (parseError.error != QJsonParseError::NoError) {
                writeLog(QStringLiteral("JSON解析错误：") + parseError.errorString());
                result = GetNotJson;
            } else {
                if (purpose == CataloguePurpose) {
                    catalogueAnswer = document.object();
                    parseCatalogue();
                }
                result = GetOk;
            }
        }
        loop.quit();
    });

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
    QCoreApplication::processEvents();
    const QString urlText = ServerBaseUrl() + path;
    writeLog(QStringLiteral("发送数据至服务器：") + urlText);

    auto *manager = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(urlText)};
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2);
    request.setSslConfiguration(tls);
    const QByteArray body = encodeForm(form);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    qDebug() << body;

    QNetworkReply *reply = manager->post(request, body);
    connect(reply, &QNetworkReply::finished, this, [this, reply, manager, purpose] {
        if (reply->error() != QNetworkReply::NoError) {
            qDebug() << "POST request error: " << reply->errorString();
            writeLog(QStringLiteral("请求错误：") + reply->errorString());
            if (purpose == FirmwarePurpose)
                showWindowStatus(StatusModelInfo);
        } else {
            const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
            if (!document.isNull() && purpose == FirmwarePurpose)
                parseFirmwareInfo(document.object());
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
    catalogueReported = false;
    catalogueAnswer = QJsonObject();
    sendGetRequest(catalogueRequestPath(), CataloguePurpose);
}

void CheckUpgrade::parseCatalogue()
{
    if (catalogueAnswer.isEmpty() || !ServerAnswers::hasData(catalogueAnswer))
        return;
    catalogueArrived = true;

    const CatalogueContent content = ServerAnswers::readCatalogue(catalogueAnswer);
    software = content.catalogue;
    if (content.hasModelList)
        models = content.modelList;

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
            const bool wasDeclined = declined.contains(key) && declined.value(key).toString() == LatestHubVersion;
            checkSoftwareUpdate(!wasDeclined);
        }
    }

    QTimer::singleShot(AutoConnectAfterCatalogueMs, this, &callStartAutoConnect);
}

CheckUpgrade::FormItems CheckUpgrade::firmwareForm(const QString &macName, const QString &firmwareVersion,
                                                    const QString &serialNumber)
{
    FormItems form;
    form << qMakePair(QStringLiteral("macName"), QString::fromLatin1(QUrl::toPercentEncoding(macName)));
    form << qMakePair(QStringLiteral("firmwareVersion"), QString::fromLatin1(QUrl::toPercentEncoding(firmwareVersion)));
    form << qMakePair(QStringLiteral("type"), QStringLiteral("1"));
    if (DeveloperMode)
        form << qMakePair(QStringLiteral("isDebug"), QStringLiteral("1"));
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
    if (candidate.isEmpty()) {
        QTimer::singleShot(EmptyFirmwareAnswerDelayMs, this, [] { showWindowStatus(StatusModelInfo); });
        return;
    }

    HubWindow *window = HubWindow::instance();
    if (!window)
        return;
    const QString version = candidate.value(QStringLiteral("version")).toString();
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
    if (software.isEmpty() || !offer)
        return false;
    if (HubUpdatesByPackageManager) {
        qDebug() << "hub updates come through the package manager";
        return false;
    }
    // The update prompt and the hand-over to the updater come with the self-update; until then
    // an allowed offer is only logged.
    return false;
}

int CheckUpgrade::downloadToFile(const QString &url, const QString &filePath)
{
    TlsTrust::ensureApplied();
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(url)));
    reply->setReadBufferSize(FileReadBuffer);

    QSaveFile target(filePath);
    bool targetFailed = false;
    auto statusIs200 = [reply] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200; };

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, [reply] { reply->abort(); });
    connect(reply, &QNetworkReply::readyRead, &loop, [&] {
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
    timer.start(GetTimeoutMs);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    int result = 0;
    if (!statusIs200()) {
        result = -1;
    } else if (targetFailed) {
        result = -2;
    } else if (reply->error() != QNetworkReply::NoError) {
        result = -1;  // cut off or timed out after a 200 header: the file is incomplete
    } else if (!target.isOpen() && !target.open(QIODevice::WriteOnly)) {
        result = -2;  // a 200 answer with an empty body
    } else {
        target.write(reply->readAll());
        result = target.commit() ? 0 : -2;
    }
    if (result != 0)
        target.cancelWriting();
    delete reply;
    return result;
}
