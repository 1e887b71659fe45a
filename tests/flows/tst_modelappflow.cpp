// The model-application flow without a window: a package of the demo application from the vendor
// simulator is downloaded, checked, unpacked and started; a tampered one is refused; the
// application's messages reach the flow over the hub's real local socket.

#include "DeviceSysData.h"
#include "HubActivity.h"
#include "ModelAppFlow.h"
#include "ModelAppRules.h"
#include "ModelKey.h"
#include "PackedText.h"
#include "ProcessTable.h"
#include "appglobals.h"
#include "common/DemoAppPackage.h"
#include "common/FileBytes.h"
#include "common/VendorSimProcess.h"
#include "modellist.h"

#include <QCryptographicHash>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// Tests below derive names, keys and tokens from these two: with "TWO20000", left(7) gives
// "TWO2000", so the launch token is the MD5 of "M-TWOTWO2000".
const QString Model = QStringLiteral("M-TWO");
const QString Mcu = QStringLiteral("TWO20000");

// Lower-case hex, as toHex() writes it; the comparisons with the flow's token depend on that case.
QString md5Of(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}
} // namespace

// The simulator, scratch directory and activity last for the whole run, while init() gives each
// test a new flow on an emptied cache. A test first fills the catalogue through serveModel() or
// listModel(), then attaches its spies, and only then calls enterModel() or sends a message,
// because some signals are emitted before enterModel() returns.
class ModelAppFlowTest : public QObject
{
    Q_OBJECT

    QTemporaryDir scratch;
    VendorSimProcess sim;
    HubActivity activity;
    // Declared after activity and sim, so it is destroyed before them if a flow is still there
    // when the test object goes.
    std::unique_ptr<ModelAppFlow> flow;
    QString cacheDir;

    // A package holding the demo application under the model's executable name.
    QByteArray demoPackage()
    {
        return demoAppPackage(scratch.filePath(QStringLiteral("package.zip")), ModelApp::executableName(Model));
    }

    // The catalogue's one model, the one the device was identified as.
    void listModel(const QString &fileMd5)
    {
        // Replaces the whole list, so index 0 is the only entry whatever an earlier test left
        // there.
        ModelList = {ModelEntry::fromCatalogue(
            QJsonObject{{"macName", Model}, {"mcuVersion", Mcu}, {"version", "1.0"}, {"uuid", "u-1.0"}, {"fileMd5", fileMd5},
                        {"pcUrl", sim.baseUrl() + QStringLiteral("files/apps/M-TWO.zip")}})};
        DeviceSysData::setModelIndex(0);
    }

    // ... with its package served; the catalogue names fileMd5, or the package's own MD5 when null.
    void serveModel(const QString &fileMd5)
    {
        const QByteArray zip = demoPackage();
        QVERIFY(!zip.isEmpty());
        QVERIFY(sim.writeFile(QStringLiteral("apps/M-TWO.zip"), zip));
        // Only a null string selects the real MD5; an empty but non-null one would go into the
        // catalogue as it is.
        listModel(fileMd5.isNull() ? md5Of(zip) : fileMd5);
    }

    void sendToFlow(const QByteArray &message)
    {
        QLocalSocket socket;
        socket.connectToServer(flow->messageServerName());
        QVERIFY(socket.waitForConnected(3000));
        // The zero byte is sent as part of the message and marks its end in the stream.
        socket.write(message + '\0');
        // write() only buffers; without this wait the socket could be closed and destroyed with
        // the message still unsent.
        QVERIFY(socket.waitForBytesWritten(3000));
        socket.disconnectFromServer();
    }

    // The first argument of each emission, in order of arrival, so a test can compare the whole
    // course of statuses and not just the last one.
    static QList<int> codes(const QSignalSpy &statuses)
    {
        QList<int> seen;
        for (const QList<QVariant> &arguments : statuses)
            seen << arguments.at(0).toInt();
        return seen;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        // Done before init() makes the first flow, so each flow and each process it starts sees
        // the simulator's settings.
        sim.exportEnvironment();
        cacheDir = scratch.filePath(QStringLiteral("cache/"));
        LanguageId = 2;
    }

    void init()
    {
        // Settings outlive a flow. A record left by an earlier test would break the check that a
        // refused package leaves no keys in "jsondata".
        for (const char *application : {"jsondata", "upgrade_app"})
            hubSettings(QLatin1String(application)).clear();
        QDir(cacheDir).removeRecursively();
        QVERIFY(QDir().mkpath(cacheDir));
        sim.clearRequests();
        // The activity is shared by the tests, and one that stopped halfway may leave it busy;
        // fetching may only begin from Idle.
        activity.end(activity.current());
        flow = std::make_unique<ModelAppFlow>(activity, cacheDir);
        ModelAppFlow::Answers answers;
        // A fixed answer keeps the outcome independent of the machine's own network.
        answers.networkAvailable = [] { return true; };
        flow->setAnswers(answers);
        QVERIFY(flow->startMessageServer());
    }

    void cleanup()
    {
        // The flow goes before its application is killed, so the kill is not reported to a flow
        // still alive.
        flow.reset();
        ProcessTable::killByName(ModelApp::executableName(Model));
        // Killing is not instant; the next test empties the cache directory that holds this
        // executable, so the process must be gone first.
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessTable::listing().contains(ModelApp::executableName(Model)), 10000);
        qunsetenv("DEMO_APP_RECORD");
        qunsetenv("DEMO_APP_AUTO");
        qunsetenv("DEMO_APP_AUTO_DELAY_MS");
    }

    void packageIsFetchedCheckedUnpackedAndStarted()
    {
        serveModel(QString());
        const QString recordPath = scratch.filePath(QStringLiteral("started.json"));
        // A record from an earlier run would satisfy the wait for the file below before this
        // application has written its own.
        QFile::remove(recordPath);
        // Set in the test's own environment before the start, since the application inherits it;
        // cleanup() takes the variables away again.
        qputenv("DEMO_APP_RECORD", recordPath.toUtf8());
        qputenv("DEMO_APP_AUTO", "close");
        qputenv("DEMO_APP_AUTO_DELAY_MS", "200");
        QSignalSpy statuses(flow.get(), &ModelAppFlow::statusRequested);
        QSignalSpy downloaded(flow.get(), &ModelAppFlow::sigDownloadFinished);
        QSignalSpy started(flow.get(), &ModelAppFlow::applicationStarted);
        QSignalSpy closed(flow.get(), &ModelAppFlow::applicationClosed);

        flow->enterModel(true);
        // Checked without running the event loop: the activity has begun by the time enterModel()
        // returns.
        QVERIFY(activity.is(HubActivity::FetchingApp));
        QVERIFY(started.wait(30000));
        QCOMPARE(downloaded.size(), 1);
        QCOMPARE(codes(statuses), (QList<int>{ModelAppFlow::Downloading, ModelAppFlow::Launching, ModelAppFlow::Launching}));
        QVERIFY(activity.is(HubActivity::AppRunning));

        // Started with its six arguments; the package is gone, the record names the executable's MD5.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordPath), 20000);
        const QString token = md5Of((Model + Mcu.left(7)).toUtf8());
        const QJsonObject record = QJsonDocument::fromJson(fileBytes(recordPath)).object();
        QCOMPARE(record.value("arguments").toVariant().toStringList(),
                 (QStringList{HubTitle, QStringLiteral("autolink"), token, QString(), QString(), QStringLiteral("zh")}));
        QCOMPARE(record.value("socket").toString(), flow->messageServerName());
        QCOMPARE(flow->lastLaunchToken(), token);
        const QString exe = flow->modelExecutablePath();
        QVERIFY(QFileInfo(exe).isExecutable());
        const QString stored = PackedText::unpack(hubSettings(QStringLiteral("jsondata")).value(ModelKey(Model)).toString());
        QVERIFY(stored.startsWith(ModelApp::fileMd5(exe) + QStringLiteral("__M__")));
        // Polled, as the package may still be there when applicationStarted arrives.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(cacheDir + QStringLiteral("M-TWO.zip")), 5000);

        // Its "close" comes back over the hub's socket with the token of this start.
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 20000);
        // The first value is true because the token is that of this start; the message test below
        // gets false for a foreign token.
        QCOMPARE(closed.first(), (QList<QVariant>{true, 2}));
        QVERIFY(activity.is(HubActivity::Idle));
        // init() cleared the request log, so the one request counted here is this test's download.
        QCOMPARE(sim.requestsTo(QStringLiteral("/files/apps/M-TWO.zip")).size(), 1);
    }

    void tamperedPackageIsRefusedAndNothingStarts()
    {
        // A well-formed MD5 that belongs to other bytes: the download itself succeeds and only the
        // comparison fails.
        serveModel(md5Of("another package"));
        QSignalSpy statuses(flow.get(), &ModelAppFlow::statusRequested);
        QSignalSpy started(flow.get(), &ModelAppFlow::applicationStarted);

        flow->enterModel(true);
        QTRY_VERIFY_WITH_TIMEOUT(codes(statuses).contains(ModelAppFlow::PackageTamperedAgain), 20000);
        QVERIFY(activity.is(HubActivity::Idle));
        QVERIFY(!QFile::exists(flow->modelExecutablePath()));
        QVERIFY(QFile::exists(cacheDir + QStringLiteral("M-TWO.zip"))); // kept until the next download
        // No record of an installed executable may be written for a refused package.
        QVERIFY(hubSettings(QStringLiteral("jsondata")).allKeys().isEmpty());
        QVERIFY(flow->refetchesTamperedPackage());
        QVERIFY(!codes(statuses).contains(ModelAppFlow::Launching));
        QCOMPARE(started.size(), 0);
    }

    void flowGoesWhileItsWorkerUnpacks()
    {
        serveModel(QString());
        QSignalSpy working(flow.get(), &ModelAppFlow::percentDone);
        flow->enterModel(true);
        QCOMPARE(working.size(), 1); // the download's start
        // The next share is the unpack's first: its worker is started right after, its end not yet seen.
        QVERIFY(working.wait(20000));
        QVERIFY(activity.is(HubActivity::UnpackingApp));
        // Worked out by hand, as the flow that could name the path no longer exists when the file
        // is checked.
        const QString exe = cacheDir + ModelApp::executableName(Model);
        flow.reset(); // nothing waits for the worker, and its end reaches nobody
        // The unpacking runs in the global thread pool, so this wait ends only when the worker has
        // finished or the time is up.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
        // Runs the event loop once more, so that anything the worker queued at its end is
        // delivered while the flow is already gone.
        QTest::qWait(100);
        // The worker's install is whole or not there.
        QVERIFY(!QFile::exists(exe) || ModelApp::fileMd5(exe) == ModelApp::fileMd5(QStringLiteral(ZORIX_BIN_DIR "/demo-app")));
    }

    void applicationMessagesReachTheFlow_data()
    {
        QTest::addColumn<QByteArray>("message");
        // Holds the text made by SIGNAL(), which lets every row choose the signal its spy listens
        // to.
        QTest::addColumn<QByteArray>("signal");
        QTest::addColumn<int>("status"); // -1: none
        // This test starts no application, so "nope" cannot be the token of a running one.
        QTest::newRow("close in Japanese, another start's token")
            << QByteArray("nope__MR__close_jp") << QByteArray(SIGNAL(applicationClosed(bool, int))) << -1;
        QTest::newRow("update of another model")
            << QByteArray("t__MR__upgrade__OTHER") << QByteArray(SIGNAL(messageHandled())) << int(ModelAppFlow::AppUpdateFailed);
        QTest::newRow("firmware of this model, half a second later")
            << QByteArray("t__MR__firewareupgrade__M-TWO") << QByteArray(SIGNAL(messageHandled())) << int(ModelAppFlow::FirmwareFound);
        QTest::newRow("not supported") << QByteArray("t__MR__not_support_model")
                                       << QByteArray(SIGNAL(applicationNotSupported())) << -1;
        QTest::newRow("detect again") << QByteArray("t__MR__new_model_recheck_sn") << QByteArray(SIGNAL(recheckRequested())) << -1;
        // Without "__MR__" even a plain "close" must neither close anything nor ask for the
        // window.
        QTest::newRow("no marker: only logged") << QByteArray("close") << QByteArray(SIGNAL(messageHandled())) << -1;
    }

    void applicationMessagesReachTheFlow()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signal);
        QFETCH(int, status);
        // No package is served and no MD5 given: the entry is there only so that "M-TWO" in a
        // message names the identified model.
        listModel(QString());
        QSignalSpy expected(flow.get(), signal.constData());
        QSignalSpy shown(flow.get(), &ModelAppFlow::showRequested);
        QSignalSpy closed(flow.get(), &ModelAppFlow::applicationClosed);
        QSignalSpy statuses(flow.get(), &ModelAppFlow::statusRequested);
        sendToFlow(message);
        QVERIFY(expected.wait(5000));
        // Polled, because the firmware status comes about half a second after messageHandled.
        if (status >= 0)
            QTRY_COMPARE(codes(statuses), QList<int>{status});
        // Only the "close_jp" row fills this spy: false for the foreign token, and 3 where the
        // plain "close" above gave 2.
        if (!closed.isEmpty())
            QCOMPARE(closed.first(), (QList<QVariant>{false, 3}));
        // Any message with the marker asks for the window exactly once, whatever its command.
        QCOMPARE(shown.size(), message.contains("__MR__") ? 1 : 0);
    }
};

// A core application without a GUI supplies the event loop that the sockets and signal waits need,
// so no display is required.
QTEST_GUILESS_MAIN(ModelAppFlowTest)
#include "tst_modelappflow.moc"
