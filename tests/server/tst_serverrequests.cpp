// Catalogue GET, firmware POST and how their answers reach the main window, against vendor-sim.

#include "CheckUpgrade.h"
#include "LogCapture.h"
#include "common/RecordingHubWindow.h"
#include "common/ProcessMemory.h"
#include "common/VendorSimProcess.h"
#include "appglobals.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSettings>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

namespace {

// Runs the hub's server requests against a simulated vendor server in its own process and checks
// what goes over the wire, what the checker keeps and what the window is told. A test sets
// simulator rules, globals or saved settings first, then creates a recording window and a checker,
// sends the request and compares results, signals, log lines and timings. Catalogue requests
// return when they are finished, while firmware requests return at once and are followed through
// the window's status signal. The simulator, the environment variables, the globals and the
// settings are shared between tests, so init() puts them back before a test runs.
const QString CataloguePath = QStringLiteral("/api/v4/machine/collectionInfo");
const QString FirmwarePath = QStringLiteral("/api/v3/machine/pcFirmwareInfo");

// Works on a copy, so the caller's answer is unchanged. A "path" already in the answer would be
// replaced.
QJsonObject rule(const QString &path, const QJsonObject &answer)
{
    QJsonObject result = answer;
    result.insert(QStringLiteral("path"), path);
    return result;
}

// An address on 127.0.0.1 where nothing listens.
QString closedBaseUrl()
{
    QTcpServer server;
    // Port 0 lets the system pick a free port, so the test does not depend on a fixed one being
    // unused.
    server.listen(QHostAddress::LocalHost, 0);
    // The port has to be read while the server listens; after close() serverPort() returns 0.
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("https://127.0.0.1:%1/").arg(port);
}

// QSettings cannot be copied; returning it like this relies on the guaranteed elision of C++17.
// Callers use the result as a temporary, whose destructor writes pending changes to storage at the
// end of the statement.
QSettings settingsOf(const QString &application)
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, application);
}

// Builds the smallest catalogue entry the tests need. model("DSP-A") gets "DSP-A" under both name
// keys and "DSP-A-MCU1" as its mcuVersion.
QJsonObject model(const QString &name)
{
    return QJsonObject{{"macName", name}, {"name", name}, {"mcuVersion", name + QStringLiteral("-MCU1")}};
}

} // namespace

// Qt Test runs the private slots in the order they are declared: initTestCase() once, init()
// before each test and before each data row. A slot ending in _data only supplies the rows for the
// test of the same name.
class ServerRequestsTest : public QObject
{
    Q_OBJECT
private:
    // One process serves the whole suite, so its rules, its recorded requests and its catalogue
    // outlive a single test until init() resets them.
    VendorSimProcess sim;

    // Restores the base address only. A test that exported the whole environment of another
    // simulator has to export this one again itself.
    void useSimulator() { qputenv("ZORIX_SERVER_BASE_URL", sim.baseUrl().toUtf8()); }

private slots:
    void initTestCase()
    {
        // QVERIFY2 returns from the slot on failure, so nothing is exported from a simulator that
        // did not start, and Qt Test then skips the tests.
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        sim.exportEnvironment();
    }

    void init()
    {
        useSimulator();
        sim.clearRules();
        sim.clearRequests();
        // The default catalogue holds one model and no hub release. Tests that expect modelList()
        // to have one entry, or no hub update, depend on it.
        sim.setCatalogue(QJsonObject{{"macList", QJsonArray{model("DSP-A")}}, {"appList", QJsonArray()}});
        DeveloperMode = false;
        // 2 selects Chinese, as the rows of updateLogText show.
        LanguageId = 2;
        LatestHubVersion.clear();
        // Declined versions are stored on disk and survive the process. Left in place, a V0.0.1
        // declined in one run would turn the "true" offer of a later run into "false".
        settingsOf(QStringLiteral("upgrade_app")).clear();
        settingsOf(QStringLiteral("upgrade_fireware")).clear();
    }

    // --- GET ---

    void getSendsTheFixedHeadersInOrder()
    {
        CheckUpgrade checker;
        QCOMPARE(checker.sendGetRequest(QStringLiteral("api/v4/machine/collectionInfo?x=1"), 0), CheckUpgrade::GetOk);
        // The request carried "?x=1" and is still found, so requestsTo() matches the path without
        // its query.
        const QList<QJsonObject> requests = sim.requestsTo(CataloguePath);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().value("method").toString(), QStringLiteral("GET"));
        QStringList ours;
        const QStringList names{"User-Agent", "Accept", "Accept-Language", "Connection"};
        // Headers are recorded as [name, value] pairs in an array, which keeps their order and any
        // repeats. Headers outside the list are skipped, so the comparison fails on a wrong order,
        // a changed value or a duplicate of these four, but not on an additional header.
        for (const QJsonValue pair : requests.first().value("headers").toArray()) {
            if (names.contains(pair.toArray().at(0).toString()))
                ours << pair.toArray().at(0).toString() + QStringLiteral(": ") + pair.toArray().at(1).toString();
        }
        QCOMPARE(ours, QStringList({
            "User-Agent: Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/89.0.4389.114 Safari/537.36",
            "Accept: application/json, text/plain, */*",
            "Accept-Language: zh-CN,zh;q=0.9",
            "Connection: close"}));
    }

    void getWithoutAnswerTimesOut()
    {
        // The request is accepted but never answered, so only the checker's own timer can end it.
        sim.setRules({rule(CataloguePath, {{"hang", true}})});
        RecordingHubWindow window;
        CheckUpgrade checker;
        QSignalSpy loadOver(&checker, &CheckUpgrade::loadOver);
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(checker.sendGetRequest(CheckUpgrade::catalogueRequestPath(), CheckUpgrade::CataloguePurpose),
                 CheckUpgrade::GetTimedOut);
        // Single-shot timers may fire up to 5% early (coarse timers).
        QVERIFY(clock.elapsed() >= CheckUpgrade::GetTimeoutMs * 95 / 100 - 20);
        QVERIFY(log.contains(QStringLiteral("请求超时：") + sim.baseUrl()));
        QCOMPARE(loadOver.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(window.autoConnects, 1, 10000); // it may start before the call returns
        // Created after the first auto-connect has been counted, so this spy can only see a second
        // one. The wait has to run its full 1.5 seconds without a signal to pass.
        QSignalSpy autoConnect(&window, &RecordingHubWindow::autoConnectStarted);
        QVERIFY(!autoConnect.wait(1500));
        QCOMPARE(window.autoConnects, 1);
        QCOMPARE(loadOver.count(), 1);
    }

    void getAnsweredLateWithinTheLimit()
    {
        // A rule with only a delay still serves the normal catalogue. Two seconds lie within the
        // time limit, so the one default model must arrive and loadOver must fire once, with no
        // timeout added.
        sim.setRules({rule(CataloguePath, {{"delay_ms", 2000}})});
        RecordingHubWindow window;
        CheckUpgrade checker;
        QSignalSpy loadOver(&checker, &CheckUpgrade::loadOver);
        checker.requestCatalogue();
        QCOMPARE(loadOver.count(), 1);
        QCOMPARE(checker.modelList().size(), 1);
    }

    void getFailureEndsTheCatalogueRequestOnce_data()
    {
        QTest::addColumn<bool>("closedPort");
        QTest::addColumn<QJsonObject>("fault");
        QTest::newRow("HTTP 500") << false << QJsonObject{{"status", 500}, {"body", "server trouble"}};
        QTest::newRow("HTTP 404") << false << QJsonObject{{"status", 404}};
        // The body of 4000 characters is far longer than the reset point of 10, so the connection
        // breaks while the answer is incomplete.
        QTest::newRow("reset mid-body") << false << QJsonObject{{"body", QString(4000, 'x')}, {"reset_after", 10}};
        // No simulator is reached in this row, so there is no fault to set.
        QTest::newRow("connection refused") << true << QJsonObject();
    }
    void getFailureEndsTheCatalogueRequestOnce()
    {
        QFETCH(bool, closedPort);
        QFETCH(QJsonObject, fault);
        if (closedPort)
            qputenv("ZORIX_SERVER_BASE_URL", closedBaseUrl().toUtf8());
        else
            sim.setRules({rule(CataloguePath, fault)});
        // The window exists before the request is made and, being declared first, outlives the
        // checker. An auto-connect started during the call is therefore still counted.
        RecordingHubWindow window;
        CheckUpgrade checker;
        QSignalSpy loadOver(&checker, &CheckUpgrade::loadOver);
        LogCapture log;
        QCOMPARE(checker.sendGetRequest(CheckUpgrade::catalogueRequestPath(), CheckUpgrade::CataloguePurpose),
                 CheckUpgrade::GetNetworkError);
        // The failure must already have been reported when the call returns, and line by line
        // below it must not be reported again by the later auto-connect.
        QCOMPARE(loadOver.count(), 1);
        QVERIFY(log.contains(QStringLiteral("网络错误码：")));
        QVERIFY(log.contains(QStringLiteral("请求错误：")));
        QTRY_COMPARE_WITH_TIMEOUT(window.autoConnects, 1, 10000); // it may start before the call returns
        QSignalSpy autoConnect(&window, &RecordingHubWindow::autoConnectStarted);
        QVERIFY(!autoConnect.wait(1500));
        QCOMPARE(window.autoConnects, 1);
        QCOMPARE(loadOver.count(), 1);
    }

    // Answers that are not the catalogue end the request like a failed one: loadOver once, the
    // auto-connect after the failure delay, no catalogue taken, memory bounded.
    void catalogueFaultIsAFailedRequest_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        // The enum values are cast to int in the rows because the streamed type has to match the
        // type of the column.
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("bounded");  // memory stays within 64 MB
        QTest::newRow("HTML page") << QJsonObject{{"body", "<html>captive portal</html>"}} << int(CheckUpgrade::GetNotJson) << true;
        // Sent as base64 because a JSON text value could not carry bytes that are not valid UTF-8.
        QTest::newRow("invalid UTF-8") << QJsonObject{{"body_base64", "eyJkYXRhIjoi/v7/In0="}} << int(CheckUpgrade::GetNotJson) << true;
        QTest::newRow("deep nesting") << QJsonObject{{"nested", 100000}} << int(CheckUpgrade::GetNotJson) << true;
        // The request starts on https, so following this redirect would drop encryption. It has to
        // end as a network error instead of loading the catalogue from the http address.
        QTest::newRow("301 to http") << QJsonObject{{"redirect", "{http_base}api/v4/machine/collectionInfo"}, {"status", 301}}
                                     << int(CheckUpgrade::GetNetworkError) << true;
        // The target is the catalogue path again with a hop value in its query, so following it
        // never leads to a final answer. The request must give up by itself, before the time
        // limit.
        QTest::newRow("redirect loop") << QJsonObject{{"redirect", "/api/v4/machine/collectionInfo?hop={hop}"}}
                                       << int(CheckUpgrade::GetNetworkError) << true;
        // GetOk covers only the transfer and the JSON syntax. An answer without usable catalogue
        // data still returns it, and catalogueReceived() tells the difference.
        QTest::newRow("no data") << QJsonObject{{"json", QJsonObject{{"code", 500}, {"msg", "busy"}}}} << int(CheckUpgrade::GetOk) << true;
        QTest::newRow("array") << QJsonObject{{"json", QJsonArray{1, 2}}} << int(CheckUpgrade::GetOk) << true;
        // Expecting a network error and not GetTimedOut means the transfer is cut off while data
        // is still flowing, before the timer fires.
        QTest::newRow("endless body") << QJsonObject{{"endless_body", true}} << int(CheckUpgrade::GetNetworkError) << true;
        QTest::newRow("endless header") << QJsonObject{{"endless_header", true}} << int(CheckUpgrade::GetTimedOut) << false;
        // 9 MB would fit easily within the 64 MB memory bound, so this row checks the size limit
        // through the result. GetNetworkError instead of GetNotJson shows the body is refused
        // before it is parsed.
        QTest::newRow("9 MB body") << QJsonObject{{"zeros", 9 * 1024 * 1024}} << int(CheckUpgrade::GetNetworkError) << true;
    }
    void catalogueFaultIsAFailedRequest()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, result);
        QFETCH(bool, bounded);
        sim.setRules({rule(CataloguePath, fault)});
        RecordingHubWindow window;
        CheckUpgrade checker;
        QSignalSpy loadOver(&checker, &CheckUpgrade::loadOver);
        // The peak is compared, not the current use, so memory that was taken and released again
        // during the request counts too. The reset has to come before the baseline is read, or an
        // earlier test's peak would hide the growth.
        QVERIFY(ProcessMemory::resetPeak());
        const qint64 before = ProcessMemory::peakKb();
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(checker.sendGetRequest(CheckUpgrade::catalogueRequestPath(), CheckUpgrade::CataloguePurpose), result);
        // One second above the limit leaves room for scheduling, while still failing a request
        // that outlives its timer.
        QVERIFY(clock.elapsed() < CheckUpgrade::GetTimeoutMs + 1000);
        // The toolkit's HTTP reader keeps header lines without limit: an endless header is bounded by
        // the time limit alone.
        if (bounded)
            QVERIFY2(ProcessMemory::grewLessThan(before, 64 * 1024), qPrintable(QString::number(ProcessMemory::peakKb() - before)));
        QCOMPARE(loadOver.count(), 1);
        QVERIFY(!checker.catalogueReceived());
        QTRY_COMPARE_WITH_TIMEOUT(window.autoConnects, 1, 10000); // it may start before the call returns
        QSignalSpy autoConnect(&window, &RecordingHubWindow::autoConnectStarted);
        QVERIFY(!autoConnect.wait(1500));
        QCOMPARE(window.autoConnects, 1);
        QCOMPARE(loadOver.count(), 1);
    }

    void getInvalidUrlSendsNothing()
    {
        // Spaces are not allowed in a host name, so the address is already refused as a URL. The
        // result must come from that check and not from a failed name lookup.
        qputenv("ZORIX_SERVER_BASE_URL", "https://bad host name/");
        CheckUpgrade checker;
        LogCapture log;
        QCOMPARE(checker.sendGetRequest(CheckUpgrade::catalogueRequestPath(), CheckUpgrade::CataloguePurpose),
                 CheckUpgrade::GetInvalidUrl);
        QVERIFY(log.contains(QStringLiteral("URL无效：https://bad host name/")));
        QVERIFY(sim.requests().isEmpty());
    }

    void getRejectsACertificateFromAnUnknownCa()
    {
        VendorSimProcess stranger;  // its CA is never handed to the hub
        QVERIFY2(stranger.start(), qPrintable(stranger.errorText()));
        // Only the address is switched to the second simulator. Its exportEnvironment() is
        // deliberately not called, since that would make its CA known to the hub.
        qputenv("ZORIX_SERVER_BASE_URL", stranger.baseUrl().toUtf8());
        CheckUpgrade checker;
        LogCapture log;
        QCOMPARE(checker.sendGetRequest(CheckUpgrade::catalogueRequestPath(), 0), CheckUpgrade::GetNetworkError);
        QVERIFY(log.contains(QStringLiteral("网络错误码：6")));  // SslHandshakeFailedError
        // The handshake fails before any HTTP is sent, so the server must not have seen the
        // request or its headers.
        QVERIFY(stranger.requests().isEmpty());
    }

    // --- Catalogue ---

    void cataloguePath_data()
    {
        QTest::addColumn<bool>("developer");
        QTest::addColumn<QString>("expected");
        QTest::newRow("normal") << false << "/api/v4/machine/collectionInfo?type=2&name=ZORIX";
        QTest::newRow("developer mode") << true << "/api/v4/machine/collectionInfo?type=2&name=ZORIX&isDebug=1";
    }
    void cataloguePath()
    {
        QFETCH(bool, developer);
        QFETCH(QString, expected);
        // Has to be set before the request, as the flag adds "&isDebug=1" to the end of the query.
        DeveloperMode = developer;
        CheckUpgrade checker;
        checker.requestCatalogue();
        const QList<QJsonObject> requests = sim.requestsTo(CataloguePath);
        QCOMPARE(requests.size(), 1);
        // The recorded path includes the query, so the order of the parameters is checked as well.
        QCOMPARE(requests.first().value("path").toString(), expected);
    }

    void catalogueHubUpdateDecision_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("testRelease");
        QTest::addColumn<bool>("developer");
        QTest::addColumn<QString>("declined");
        QTest::addColumn<QString>("offer");  // argument of checkSoftwareUpdate, empty: not called
        const QString older = QStringLiteral("V0.0.1");
        // The decision rests on the version being different, not higher: V0.0.1 and V99.0.0 are
        // both offered, and only HubVersion itself is not.
        QTest::newRow("older release is offered") << older << false << false << QString() << "true";
        QTest::newRow("newer release is offered") << "V99.0.0" << false << false << QString() << "true";
        QTest::newRow("our own version") << HubVersion << false << false << QString() << "";
        QTest::newRow("test release, normal mode") << older << true << false << QString() << "";
        QTest::newRow("test release, developer mode") << older << true << true << QString() << "true";
        // A declined version still leads to a call of checkSoftwareUpdate, but with false. An
        // empty offer means no call at all, as for our own version or a test release in normal
        // mode.
        QTest::newRow("this version declined") << older << false << false << older << "false";
        QTest::newRow("another version declined") << older << false << false << "V0.0.0" << "true";
    }
    void catalogueHubUpdateDecision()
    {
        QFETCH(QString, version);
        QFETCH(bool, testRelease);
        QFETCH(bool, developer);
        QFETCH(QString, declined);
        QFETCH(QString, offer);
        DeveloperMode = developer;
        // The declined version is read from the settings under the key "ZORIX", so it has to be
        // stored before the request is made.
        if (!declined.isEmpty())
            settingsOf(QStringLiteral("upgrade_app")).setValue(QStringLiteral("ZORIX"), declined);
        const QJsonObject release{{"version", version}, {"isDebug", testRelease}, {"url", "{base}files/hub.zip"}};
        sim.setCatalogue({{"macList", QJsonArray{model("DSP-A")}}, {"appList", QJsonArray{release}}});

        RecordingHubWindow window;
        CheckUpgrade checker;
        LogCapture log;
        checker.requestCatalogue();
        // The version is remembered in every row, including those where nothing is offered.
        QCOMPARE(LatestHubVersion, version);
        // The simulator replaces {base} with its own address, which already ends in a slash.
        QCOMPARE(checker.softwareEntry().value("url").toString(), sim.baseUrl() + QStringLiteral("files/hub.zip"));
        // The call is observed through its log line, so the LogCapture must exist before the
        // request, and the test depends on that line naming the function and its argument.
        const QStringList calls = log.lines().filter(QStringLiteral("checkSoftwareUpdate"));
        if (offer.isEmpty()) {
            QVERIFY2(calls.isEmpty(), qPrintable(calls.join('\n')));
        } else {
            QCOMPARE(calls.size(), 1);
            QVERIFY2(calls.first().contains(offer), qPrintable(calls.first()));
        }
    }

    void catalogueWithoutAppListStillEndsTheRequest()
    {
        sim.setCatalogue({{"macList", QJsonArray{model("DSP-A"), model("DSP-B")}}, {"appList", QJsonArray()}});
        RecordingHubWindow window;
        CheckUpgrade checker;
        QSignalSpy loadOver(&checker, &CheckUpgrade::loadOver);
        QSignalSpy autoConnect(&window, &RecordingHubWindow::autoConnectStarted);
        QElapsedTimer clock;
        clock.start();
        checker.requestCatalogue();
        QCOMPARE(loadOver.count(), 1);
        QCOMPARE(checker.modelList().size(), 2);
        QVERIFY(checker.catalogueReceived());
        QVERIFY(LatestHubVersion.isEmpty());
        // wait() only notices signals emitted while it waits. If the auto-connect already started
        // during requestCatalogue(), the spy is not empty and waiting would time out for nothing.
        QVERIFY(!autoConnect.isEmpty() || autoConnect.wait(3000));
        // The clock starts before the request, so this is a lower bound on request and delay
        // together. It fails if the auto-connect follows a good catalogue at once.
        QVERIFY(clock.elapsed() >= 700);
        QVERIFY(!autoConnect.wait(1200));
        QCOMPARE(window.autoConnects, 1);
    }

    void catalogueDataThatIsNotJsonIsNotReceived()
    {
        // The outer answer is valid JSON with code 200; only the string inside "data" cannot be
        // parsed. A good status alone must not count as a received catalogue.
        sim.setRules({rule(CataloguePath, {{"json", QJsonObject{{"code", 200}, {"data", "not json"}}}})});
        RecordingHubWindow window;
        CheckUpgrade checker;
        QSignalSpy loadOver(&checker, &CheckUpgrade::loadOver);
        checker.requestCatalogue();
        QCOMPARE(loadOver.count(), 1);
        QVERIFY(!checker.catalogueReceived());  // so the cache still serves the tiles
    }

    void catalogueDataThatIsNotJson()
    {
        RecordingHubWindow window;
        CheckUpgrade checker;
        // The first request loads the default catalogue, giving the checker a list that the broken
        // answer could wrongly erase.
        checker.requestCatalogue();
        QCOMPARE(checker.modelList().size(), 1);

        sim.setRules({rule(CataloguePath, {{"json", QJsonObject{{"code", 200}, {"data", "{\"macList\": [ broken"}}}})});
        // Spy and log start after the good request, so the counts below belong to the broken
        // answer alone.
        QSignalSpy loadOver(&checker, &CheckUpgrade::loadOver);
        LogCapture log;
        checker.requestCatalogue();
        QCOMPARE(loadOver.count(), 1);
        QCOMPARE(checker.modelList().size(), 1);  // the earlier list stays
        QVERIFY(checker.softwareEntry().isEmpty());
        QVERIFY(checker.catalogueReceived());   // from the first, good answer
        QVERIFY(log.lines().filter(QStringLiteral("checkSoftwareUpdate")).isEmpty());
    }

    void demoCatalogueIsComplete()
    {
        VendorSimProcess demo({QStringLiteral("--demo")});
        QVERIFY2(demo.start(), qPrintable(demo.errorText()));
        // The whole environment is exported, not just the address, because the demo server is a
        // separate process whose CA the hub must also accept.
        demo.exportEnvironment();
        CheckUpgrade checker;
        checker.requestCatalogue();
        QVERIFY(checker.catalogueReceived());
        const QJsonArray list = checker.modelList();
        QVERIFY(list.size() >= 4);
        QTemporaryDir folder;
        for (const QJsonValue value : list) {
            const QJsonObject entry = value.toObject();
            const QString name = entry.value("macName").toString();
            QVERIFY2(entry.value("mcuVersion").toString().size() >= 8, qPrintable(name));
            QCOMPARE(entry.value("description").toArray().size(), 3);
            for (const QJsonValue cover : entry.value("pcCoverUrl").toArray())
                QCOMPARE(CheckUpgrade::downloadToFile(cover.toString(), folder.filePath("cover.png")), 0);
            // The same file name is used for each model, so a download has to replace the previous
            // package completely; leftover bytes would change the hash. The QFile closes at the
            // end of the loop body, before the next download writes to the path.
            const QString package = folder.filePath("package.zip");
            QCOMPARE(CheckUpgrade::downloadToFile(entry.value("pcUrl").toString(), package), 0);
            QFile file(package);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // toHex() gives lower-case digits and the comparison is case-sensitive, so fileMd5
            // must be lower case too.
            QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex()),
                     entry.value("fileMd5").toString());
        }
        QVERIFY(!checker.softwareEntry().value("version").toString().isEmpty());
        // Hands address and CA back to the shared simulator. init() resets the address only, so
        // later tests depend on this line.
        sim.exportEnvironment();
    }

    // --- POST and firmware news ---

    void firmwarePostBodyOnTheWire()
    {
        // The space and the Chinese characters exercise the encoding: a space becomes %20 and not
        // a plus sign, and 中 becomes its three UTF-8 bytes, %E4%B8%AD.
        const QString name = QStringLiteral("DSP 中文");
        sim.setFirmware({{name, QJsonObject{{"version", "V2.0"}, {"firmwareUrl", "{base}files/fw.bin"}}}});
        RecordingHubWindow window;
        window.model = model(name);
        window.firmwareVersion = QStringLiteral("V1.0 b");
        // Contains the model name, otherwise the serial would be left out of the form.
        window.serialNumber = QStringLiteral("SN-DSP 中文-01");
        CheckUpgrade checker;
        QSignalSpy shown(&window, &RecordingHubWindow::statusShown);
        checker.requestFirmwareInfo();
        // Works only because the status arrives after requestFirmwareInfo() has returned; one
        // shown during the call would be missed by wait().
        QVERIFY(shown.wait(15000));
        // 21 is the status for an update on offer. The other tests expect 2 when there is nothing
        // to offer and 32 when the network failed.
        QCOMPARE(window.statuses, QList<int>{21});

        const QList<QJsonObject> requests = sim.requestsTo(FirmwarePath);
        QCOMPARE(requests.size(), 1);
        const QString body = requests.first().value("body").toString();
        QCOMPARE(body, QStringLiteral("macName=DSP%20%E4%B8%AD%E6%96%87&firmwareVersion=V1.0%20b&type=1"
                                      "&serial=SN-DSP%20%E4%B8%AD%E6%96%87-01"));
        // The length counts the encoded body, not the original text. After percent-encoding it is
        // plain ASCII, so bytes and characters agree.
        QCOMPARE(VendorSimProcess::header(requests.first(), "Content-Length"), QString::number(body.toUtf8().size()));
        QCOMPARE(VendorSimProcess::header(requests.first(), "Content-Type"),
                 QStringLiteral("application/x-www-form-urlencoded"));
        QCOMPARE(window.offeredVersion, QStringLiteral("V2.0"));
        QCOMPARE(window.firmwareUrl, sim.baseUrl() + QStringLiteral("files/fw.bin"));
        QCOMPARE(window.firmwareInfo.value("version").toString(), QStringLiteral("V2.0"));
    }

    void firmwareForm_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<bool>("developer");
        QTest::addColumn<QString>("expected");
        // The serial is sent only if it contains the model name: "X-DSP8-7" holds "DSP8" and is
        // added, "X-7" is not.
        QTest::newRow("serial holds the name")
            << "DSP8" << "X-DSP8-7" << false << "macName=DSP8&firmwareVersion=V1&type=1&serial=X-DSP8-7";
        QTest::newRow("serial lacks the name") << "DSP8" << "X-7" << false << "macName=DSP8&firmwareVersion=V1&type=1";
        QTest::newRow("name compared case-sensitively") << "DSP8" << "dsp8-1" << false
                                                        << "macName=DSP8&firmwareVersion=V1&type=1";
        // isDebug goes between type and serial. The form is compared as one string, so its order
        // matters.
        QTest::newRow("developer mode") << "DSP8" << "DSP8" << true
                                        << "macName=DSP8&firmwareVersion=V1&type=1&isDebug=1&serial=DSP8";
        // "&", "=" and "/" must be escaped or they would split or alter the fields, while "~" is
        // an unreserved character and stays as it is.
        QTest::newRow("reserved characters") << "A&B=C/D~E" << "" << false
                                             << "macName=A%26B%3DC%2FD~E&firmwareVersion=V1&type=1";
    }
    void firmwareForm()
    {
        QFETCH(QString, name);
        QFETCH(QString, serial);
        QFETCH(bool, developer);
        QFETCH(QString, expected);
        DeveloperMode = developer;
        // Both functions are static and need neither a checker nor the simulator, so this test
        // sends nothing.
        const auto form = CheckUpgrade::firmwareForm(name, QStringLiteral("V1"), serial);
        QCOMPARE(QString::fromUtf8(CheckUpgrade::encodeForm(form)), expected);
    }

    void firmwareAnswer_data()
    {
        QTest::addColumn<QJsonObject>("answer");  // simulator rule answer, empty: the firmware table
        QTest::addColumn<QString>("declined");
        QTest::addColumn<int>("status");
        // True where the status must come after a pause of at least 1880 ms, false where it must
        // come within 1500 ms.
        QTest::addColumn<bool>("delayed");
        const QJsonObject offer{{"version", "V2.0"}, {"firmwareUrl", "https://example.invalid/fw.bin"}};
        QTest::newRow("offer") << QJsonObject() << QString() << 21 << false;
        QTest::newRow("offer as object") << QJsonObject{{"data", offer}} << QString() << 21 << false;
        QTest::newRow("declined this version") << QJsonObject() << "V2.0" << 2 << false;
        QTest::newRow("declined another version") << QJsonObject() << "V1.5" << 21 << false;
        // An answer that has "data" but no usable offer in it shows status 2 after the pause. When
        // "data" is missing altogether, the same status comes without it.
        QTest::newRow("empty array") << QJsonObject{{"data", QJsonArray()}} << QString() << 2 << true;
        QTest::newRow("empty object") << QJsonObject{{"data", QJsonObject()}} << QString() << 2 << true;
        QTest::newRow("empty string") << QJsonObject{{"data", ""}} << QString() << 2 << true;
        QTest::newRow("unparsable data") << QJsonObject{{"data", "[{"}} << QString() << 2 << true;
        QTest::newRow("no data") << QJsonObject{{"json", QJsonObject{{"code", 200}}}} << QString() << 2 << false;
        QTest::newRow("HTTP 503") << QJsonObject{{"status", 503}, {"body", "down"}} << QString() << 32 << false;
        QTest::newRow("reset") << QJsonObject{{"body", QString(4000, 'x')}, {"reset_after", 0}} << QString() << 32 << false;
        QTest::newRow("offer without an address")
            << QJsonObject{{"data", QJsonObject{{"foo", 1}}}} << QString() << 2 << true;
        QTest::newRow("offer with an empty address")
            << QJsonObject{{"data", QJsonObject{{"version", "V2.0"}, {"firmwareUrl", ""}}}} << QString() << 2 << true;
        // The exchange itself succeeded, so text that is not JSON means no news (2) and not a
        // network failure (32).
        QTest::newRow("not JSON") << QJsonObject{{"body", "Bad Gateway"}} << QString() << 2 << false;
        QTest::newRow("endless body") << QJsonObject{{"endless_body", true}} << QString() << 32 << false;
    }
    void firmwareAnswer()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(QString, declined);
        QFETCH(int, status);
        QFETCH(bool, delayed);
        // The name holds characters that are dropped from the settings key: "DSP:8*" is looked up
        // as "DSP8", the key under which the declined version is stored below.
        const QString name = QStringLiteral("DSP:8*");
        sim.setFirmware({{name, QJsonObject{{"version", "V2.0"}, {"firmwareUrl", "{base}files/fw.bin"}}}});
        if (!answer.isEmpty())
            sim.setRules({rule(FirmwarePath, answer)});
        if (!declined.isEmpty())
            settingsOf(QStringLiteral("upgrade_fireware")).setValue(QStringLiteral("DSP8"), declined);

        RecordingHubWindow window;
        window.model = model(name);
        window.firmwareVersion = QStringLiteral("V1.0");
        CheckUpgrade checker;
        QSignalSpy shown(&window, &RecordingHubWindow::statusShown);
        // Taken from the window's own clock because statusTimes are measured on it; the difference
        // is then the time from request to status.
        const qint64 sent = window.clock.elapsed();
        checker.requestFirmwareInfo();
        QVERIFY(shown.wait(15000));
        // For an immediate status the wait lasts 2.5 seconds, long enough to catch a second,
        // delayed status that followed it by mistake.
        QVERIFY(!shown.wait(delayed ? 500 : 2500));  // one status only
        QCOMPARE(window.statuses, QList<int>{status});
        const qint64 after = window.statusTimes.first() - sent;
        // 1880 is what a 2000 ms timer may give under the tolerance used for the timeouts above:
        // 95 percent is 1900, less 20 ms.
        if (delayed)
            QVERIFY2(after >= 1880, qPrintable(QString::number(after)));
        else
            QVERIFY2(after < 1500, qPrintable(QString::number(after)));
    }

    // TLS 1.2 is a floor: a server that speaks only TLS 1.3 gives its news.
    void firmwarePostOverTls13Only()
    {
        const QString name = QStringLiteral("DSP8");
        sim.setFirmware({{name, QJsonObject{{"version", "V2.0"}, {"firmwareUrl", "{base}files/fw.bin"}}}});
        qputenv("ZORIX_SERVER_BASE_URL", sim.tls13BaseUrl().toUtf8());
        // Runs on every way out of the test, including the early return of a failed check, so
        // later tests do not stay on the TLS 1.3 address.
        const auto restore = qScopeGuard([this] { sim.exportEnvironment(); });
        RecordingHubWindow window;
        window.model = model(name);
        window.firmwareVersion = QStringLiteral("V1.0");
        CheckUpgrade checker;
        QSignalSpy shown(&window, &RecordingHubWindow::statusShown);
        checker.requestFirmwareInfo();
        QVERIFY(shown.wait(15000));
        QCOMPARE(window.statuses, QList<int>{21});
    }

    // No answer is no news: the window shows that the network failed.
    void firmwarePostThatNeverAnswersIsANetworkFailure()
    {
        sim.setRules({rule(FirmwarePath, {{"hang", true}})});
        RecordingHubWindow window;
        window.model = model("DSP8");
        CheckUpgrade checker;
        QSignalSpy shown(&window, &RecordingHubWindow::statusShown);
        LogCapture log;
        checker.requestFirmwareInfo();
        // Waits past the request's own limit, since the status can only come once that timer has
        // fired.
        QVERIFY(shown.wait(CheckUpgrade::PostTimeoutMs + 2000));
        QCOMPARE(window.statuses, QList<int>{32});
        // Measured from the start of the window's clock, before the request was sent, with the
        // usual 5 percent and 20 ms tolerance for an early timer.
        QVERIFY(window.statusTimes.first() >= CheckUpgrade::PostTimeoutMs * 95 / 100 - 20);
        QVERIFY(log.contains(QStringLiteral("请求超时：") + sim.baseUrl()));
        QVERIFY(!shown.wait(1000));
    }

    // --- Texts ---

    void updateLogText_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<QJsonValue>("log");
        QTest::addColumn<QString>("expected");
        // The jp entry comes first and ja appears twice, so the Japanese row proves both that the
        // code must match exactly and that the first match wins.
        const QJsonArray logs{QJsonObject{{"lang", "jp"}, {"log", "jp text"}},
                              QJsonObject{{"lang", "en"}, {"log", "english"}},
                              QJsonObject{{"lang", "ja"}, {"log", "日本語"}},
                              QJsonObject{{"lang", "ja"}, {"log", "second ja"}},
                              QJsonObject{{"lang", "zh"}, {"log", "中文"}}};
        // The fallback is this Chinese text whatever the language: the "no match" row runs with
        // language 3 and still expects it.
        const QString fallback = QStringLiteral("检测到有新版本软件，是否更新？");
        QTest::newRow("Japanese takes ja, never jp") << 3 << QJsonValue(logs) << "日本語";
        QTest::newRow("Chinese") << 2 << QJsonValue(logs) << "中文";
        QTest::newRow("English") << 1 << QJsonValue(logs) << "english";
        QTest::newRow("undecided language reads English") << 0 << QJsonValue(logs) << "english";
        QTest::newRow("no match") << 3 << QJsonValue(QJsonArray{QJsonObject{{"lang", "jp"}, {"log", "x"}}}) << fallback;
        QTest::newRow("not an array") << 2 << QJsonValue(QStringLiteral("text")) << fallback;
    }
    void updateLogText()
    {
        QFETCH(int, language);
        QFETCH(QJsonValue, log);
        QFETCH(QString, expected);
        LanguageId = language;
        CheckUpgrade checker;
        QCOMPARE(checker.updateLogText(QJsonObject{{"updateLog", log}}), expected);
    }
};

// Creates a QCoreApplication, which gives timers and network an event loop without needing a
// display. Widgets cannot be created under it, so the window used here must not be one.
QTEST_GUILESS_MAIN(ServerRequestsTest)
#include "tst_serverrequests.moc"
