// What crosses what: a firmware request, a device swap, a refresh, a language switch or closing the
// hub while something else runs, against the virtual DSP, the vendor simulator and the demo
// application. Every row ends in a defined state: the hub idle (or the write's own end), firmware
// mode off, no claim held, the link free, and the next plugged device identified.

#include "DeviceWriteClaim.h"
#include "FirmwareFlowFixture.h"
#include "ModelAppRules.h"
#include "ProcessTable.h"
#include "SetLanguage.h"
#include "common/DebugLines.h"
#include "common/DemoAppPackage.h"
#include "common/FileBytes.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>

namespace {
// The model at index 1 of twoModels(). Its name also gives the demo package its executable name
// and tells cleanup() which process to end.
const QString AppModel = QStringLiteral("M-TWO");

// Each value picks a case in crossings() and travels through the data table as an int. The switch
// there has no default, so a new value needs both a row in crossings_data() and a case; without
// the case the row would go straight to the common end and test nothing.
enum Crossing {
    FirmwareMessageDuringDownload,
    FirmwareMessageDuringUnpack,
    SwapDuringDownload,
    SwapWhilePromptOpen,
    CommandLineWhilePromptOpen,
    SlowAnswerAcrossRefresh,
    LanguageSwitchAfterFailure,
    CloseDuringFetch,
    HeldRefreshSlowCatalogue,
    HeldRefreshFastCatalogue,
    ReturnRightAfterIdentification,
};

// Lower-case hex, as toHex() writes it: 32 characters for the catalogue's fileMd5.
QString md5Of(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Changes the running version only. newVersion stays TWO20000-02 even for a device that reports
// ONE10000-01, which is harmless as long as no row writes to such a device.
DspFirmwareUpdateConfig deviceOf(const QByteArray &version)
{
    DspFirmwareUpdateConfig config = modelTwoDevice();
    config.normal.version = version;
    return config;
}

// With no modal widget at all, the cast of a null pointer gives null, so this is false then, and
// also while another kind of dialog is in front.
bool modalPromptOpen()
{
    return qobject_cast<UpgradeDialog *>(QApplication::activeModalWidget()) != nullptr;
}

} // namespace

// Each row brings the hub into one activity, lets a second event hit it there, checks the outcome
// by the hub's debug lines, the simulator's request list and the device's own record, and then
// goes through expectDefinedEnd(). Window, devices and handler come from the fixture and are
// dropped after each row, while the scratch folder serves the whole run.
class CrossingsTest : public FirmwareFlowFixture
{
    Q_OBJECT

    QTemporaryDir scratch;
    // Set by serveDemoApp(). The rows take the existence of this file as the sign that the
    // application was started.
    QString recordPath;

    // The catalogue with M-TWO's package of the demo application, which closes itself closeAfterMs
    // after its start.
    void serveDemoApp(int closeAfterMs)
    {
        // The executable inside carries the name ModelApp gives for this model, the same one
        // cleanup() uses to end a leftover process.
        const QByteArray package =
            demoAppPackage(scratch.filePath(QStringLiteral("package.zip")), ModelApp::executableName(AppModel));
        QVERIFY(!package.isEmpty());
        QVERIFY(sim.writeFile(QStringLiteral("apps/M-TWO.zip"), package));
        // The JSON values are copies: a changed model has to be put back into the array, and the
        // array back into the catalogue, or the simulator would serve the plain entry without a
        // package.
        QJsonObject catalogue = twoModels();
        QJsonArray models = catalogue.value("macList").toArray();
        QJsonObject two = models.at(1).toObject();
        two["version"] = "1.0";
        two["uuid"] = "u-1.0";
        // Taken from the very bytes written to the simulator above, so digest and download agree.
        two["fileMd5"] = md5Of(package);
        two["pcUrl"] = sim.baseUrl() + QStringLiteral("files/apps/M-TWO.zip");
        models[1] = two;
        catalogue["macList"] = models;
        sim.setCatalogue(catalogue);
        recordPath = scratch.filePath(QStringLiteral("started.json"));
        // The path is the same in each row that uses the application, so a record left by an
        // earlier row would end the wait for the start at once.
        QFile::remove(recordPath);
        // Set in the test's own process, from which an application started by the hub inherits
        // them; init() takes the first two away again.
        qputenv("DEMO_APP_RECORD", recordPath.toUtf8());
        qputenv("DEMO_APP_AUTO", "close");
        qputenv("DEMO_APP_AUTO_DELAY_MS", QByteArray::number(closeAfterMs));
    }

    // Sends as an outside application would, through the hub's local socket, with a zero byte to
    // end the message. The server is a child of the window and so lives in this thread: the
    // blocking waits here do not run its event loop, and the hub reads the message only after this
    // has returned.
    void sendToHub(const QByteArray &message)
    {
        QLocalSocket socket;
        socket.connectToServer(window->findChild<HubMessageServer *>()->fullServerName());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(message + '\0');
        QVERIFY(socket.waitForBytesWritten(5000));
        socket.disconnectFromServer();
    }

    // Runs the action once, as soon as the hub begins the activity.
    void onActivity(HubActivity::Activity wanted, std::function<void()> action)
    {
        // The connection hangs on this helper object: deleting it ends the connection, and as a
        // child of the window it goes with the window if the activity never comes.
        auto *once = new QObject(window.get());
        connect(&window->currentActivity(), &HubActivity::changed, once, [once, wanted, action](HubActivity::Activity now) {
            if (now != wanted)
                return;
            // Deleted before the action is queued, so a later change to the same activity cannot
            // run it a second time.
            delete once;
            // Queued rather than called, so that the action runs after the hub's change signal has
            // returned and not in the middle of its transition.
            QTimer::singleShot(0, qApp, action);
        });
    }

    // Runs the action once the firmware prompt is open: the prompt runs modally, so the test's own
    // code only goes on once it has closed.
    void whenPromptOpen(std::function<void()> action)
    {
        // A child of the window, so openWindow() has to come first, and a prompt that never opens
        // leaves no timer behind.
        auto *poll = new QTimer(window.get());
        connect(poll, &QTimer::timeout, poll, [poll, action] {
            if (!modalPromptOpen())
                return;
            poll->deleteLater();
            // Stopped before the action runs: an action that spins an event loop would otherwise
            // be started again by the next tick, 20 ms later.
            poll->stop();
            action();
        });
        poll->start(20);
    }

    // The defined end every row reaches, then a device plugged in next is identified.
    void expectDefinedEnd()
    {
        // Idle comes first, since the checks that follow hold only once the hub has finished; the
        // link gets its own wait because it may be let go a little later.
        QTRY_VERIFY_WITH_TIMEOUT(window->currentActivity().is(HubActivity::Idle), 30000);
        QCOMPARE(FirmwareJob::firmwareMode.load(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!HID_UsbTool::linkActive, 10000);
        for (VirtualDsp *dsp : {device.get(), second.get()}) {
            // The check tries to take the claim itself. Holding it here means that nobody else
            // still does, and the temporary object goes at the end of the statement.
            if (dsp && dsp->isPlugged())
                QVERIFY2(DeviceWriteClaim(dsp->path()).isHeld(), "a write claim is still held");
        }
        QVERIFY(!modalPromptOpen());

        // With no firmware on offer, no prompt can open and hold up the identification of the next
        // device.
        sim.setFirmware(QJsonObject());
        if (device)
            device->unplug();
        second.reset();
        // The removal of the old devices may itself set off a detection. It has to be over before
        // the next device is plugged, or the two would run into each other.
        QTRY_VERIFY_WITH_TIMEOUT(!window->currentActivity().is(HubActivity::Identifying), 10000);
        // The row that closes the hub leaves the window hidden.
        window->show();
        auto next = std::make_unique<VirtualDsp>(deviceDir.path(), QStringLiteral("next"));
        // No row uses version 07 elsewhere, so a value left over from an earlier device cannot
        // pass for this one's.
        next->setHandler(std::make_shared<DspFirmwareUpdateHandler>(deviceOf("TWO20000-07")));
        QVERIFY(next->plug());
        QTRY_COMPARE_WITH_TIMEOUT(DeviceSysData::firmwareVersion(), QStringLiteral("TWO20000-07"), 30000);
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
        QTRY_VERIFY_WITH_TIMEOUT(window->currentActivity().is(HubActivity::Idle), 10000);
        // Kept in the fixture so that the device outlives this method; tearDown() drops it after
        // the window.
        second = std::move(next);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        setUpCase();
        startKeepingDebugLines();
        // Rows close or hide the only window. With Qt's default this could ask the application to
        // quit, and later waits would lose their event loop.
        qApp->setQuitOnLastWindowClosed(false);
    }
    void init()
    {
        setUp();
        // Rows search these lines for messages that other rows cause too, such as the held
        // detection or refresh.
        debugLines.clear();
        // serveDemoApp() gives each row the same version and uuid, so a package left installed by
        // an earlier row could spare the hub the download that the next row wants to cross.
        QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + QStringLiteral("/ZORIX_DSP_APP")).removeRecursively();
        for (const char *application : {"jsondata", "upgrade_app"})
            hubSettings(QLatin1String(application)).clear();
        qunsetenv("DEMO_APP_AUTO");
        qunsetenv("DEMO_APP_RECORD");
    }
    void cleanup()
    {
        // The window goes before the process is ended, so the hub does not see its application
        // die. The kill catches a demo application that a failed row left running.
        tearDown();
        ProcessTable::killByName(ModelApp::executableName(AppModel));
        // The language row may fail while English is set, and the following rows expect Chinese
        // again.
        SetLanguage::instance()->setLanguage(2);
        LanguageId = 2;
    }

    void crossings_data()
    {
        // The enum is not registered with Qt's type system, so it is stored as an int and cast
        // back in crossings().
        QTest::addColumn<int>("crossing");
        QTest::newRow("firmware message during a package download") << int(FirmwareMessageDuringDownload);
        QTest::newRow("firmware message during the unpack") << int(FirmwareMessageDuringUnpack);
        QTest::newRow("device swapped during a download") << int(SwapDuringDownload);
        QTest::newRow("device swapped while the prompt is open") << int(SwapWhilePromptOpen);
        QTest::newRow("command line writing the device while the prompt is open") << int(CommandLineWhilePromptOpen);
        QTest::newRow("slow firmware answer across a refresh") << int(SlowAnswerAcrossRefresh);
        QTest::newRow("language switch after a failed write") << int(LanguageSwitchAfterFailure);
        QTest::newRow("closing during the fetch") << int(CloseDuringFetch);
        QTest::newRow("held refresh, slow catalogue") << int(HeldRefreshSlowCatalogue);
        QTest::newRow("held refresh, fast catalogue") << int(HeldRefreshFastCatalogue);
        QTest::newRow("Return right after an identification") << int(ReturnRightAfterIdentification);
    }
    // Each case sets up devices, simulator rules and the crossing action before the step that
    // triggers it, since much of what follows runs inside the hub's own event loops. All cases
    // that pass meet again after the switch for the common end.
    void crossings()
    {
        QFETCH(int, crossing);
        const QString firmwareUrl = sim.baseUrl() + QStringLiteral("files/fw.bin");
        switch (Crossing(crossing)) {
        case FirmwareMessageDuringDownload:
        case FirmwareMessageDuringUnpack: {
            // The model's firmware is news only to its application: the device's own answer offers nothing.
            plugDevice(modelTwoDevice());
            serveDemoApp(300);
            // The file is really there, so a request that got through by mistake would show up in
            // the counts below.
            QVERIFY(sim.writeFile(QStringLiteral("fw.bin"), mcuFile108()));
            // Holds the package back for 1.5 s, which leaves the message time to arrive while the
            // download is still running.
            sim.setRules({QJsonObject{{"path", "/files/apps/M-TWO.zip"}, {"file", "apps/M-TWO.zip"}, {"delay_ms", 1500}}});
            openWindow();
            QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
            QTRY_VERIFY_WITH_TIMEOUT(window->isNetworkAvailable(), 20000);
            ModelList[1].firmwareUrl = firmwareUrl; // as if the server had offered it
            const auto during = crossing == FirmwareMessageDuringDownload ? HubActivity::FetchingApp : HubActivity::UnpackingApp;
            PromptCounter prompts;
            // Connected before enterModel() sets the activity off, so the change cannot be missed.
            onActivity(during, [this] { sendToHub("token__MR__firewareupgrade__M-TWO"); });
            window->enterModel(true);
            // Refused: the package goes on, the application starts and closes by itself.
            QVERIFY(QTest::qWaitFor([this] { return QFile::exists(recordPath); }, 30000));
            QVERIFY(waitForStatus(MainWindow::ModelInfoAfterApp, 30000));
            QVERIFY(debugLineIndex(QStringLiteral("[hub message] refused while %1").arg(HubActivity::name(during))) >= 0);
            // Nothing of an update may have begun: no prompt, no report to the device and no
            // request for the file.
            QCOMPARE(prompts.seen, 0);
            QCOMPARE(handler->record().burstReports, 0);
            QCOMPARE(sim.requestsTo("/files/fw.bin").size(), 0);
            break;
        }
        case SwapDuringDownload: {
            plugDevice(modelTwoDevice());
            serveDemoApp(300);
            offerFirmware(firmwareUrl, mcuFile108());
            // Takes the place of the offer to M-TWO that offerFirmware() has just made; of that
            // call only fw.bin remains in use. The first device thus raises no prompt, and the
            // single one counted below belongs to the M-ONE device.
            sim.setFirmware(QJsonObject{{"M-ONE", QJsonObject{{"version", "ONE10000-02"}, {"firmwareUrl", firmwareUrl}}}});
            sim.setRules({QJsonObject{{"path", "/files/apps/M-TWO.zip"}, {"file", "apps/M-TWO.zip"}, {"delay_ms", 2000}}});
            openWindow();
            QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
            QTRY_VERIFY_WITH_TIMEOUT(window->isNetworkAvailable(), 20000);
            // Shared by the row and the lambda, so its record can still be read here whatever
            // becomes of the virtual device.
            std::shared_ptr<DspFirmwareUpdateHandler> other = std::make_shared<DspFirmwareUpdateHandler>(deviceOf("ONE10000-01"));
            onActivity(HubActivity::FetchingApp, [this, other] {
                device->unplug();
                second = std::make_unique<VirtualDsp>(deviceDir.path(), QStringLiteral("other"));
                second->setHandler(other);
                QVERIFY(second->plug());
            });
            PromptCounter prompts;
            window->enterModel(true);
            // No detection while the package is on its way: the application starts, closes, and
            // only then is the other device identified and offered its own firmware (declined).
            QVERIFY(QTest::qWaitFor([this] { return QFile::exists(recordPath); }, 30000));
            QTRY_COMPARE_WITH_TIMEOUT(DeviceSysData::firmwareVersion(), QStringLiteral("ONE10000-01"), 30000);
            QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
            QVERIFY(debugLineIndex(QStringLiteral("[activity] held detection")) >= 0);
            // A negative index means that no such line was printed: the hub did not go from the
            // download straight into a detection.
            QVERIFY(debugLineIndex(QStringLiteral("FetchingApp -> Identifying")) < 0);
            QTRY_COMPARE_WITH_TIMEOUT(prompts.seen, 1, 10000);
            QCOMPARE(other->record().burstReports, 0);
            QCOMPARE(handler->record().burstReports, 0);
            break;
        }
        case SwapWhilePromptOpen: {
            plugDevice(modelTwoDevice());
            offerFirmware(firmwareUrl, mcuFile108());
            // The device goes, a DSP of another model comes: the prompt closes by itself.
            auto other = std::make_shared<DspFirmwareUpdateHandler>(deviceOf("ONE10000-01"));
            // Set as the last step of the action. A failed check inside the lambda returns from
            // the lambda only and leaves this false, so the wait after it fails as well.
            bool swapped = false;
            openWindow();
            whenPromptOpen([&] {
                QVERIFY(window->currentActivity().is(HubActivity::FirmwareOffered));
                device->unplug();
                second = std::make_unique<VirtualDsp>(deviceDir.path(), QStringLiteral("other"));
                second->setHandler(other);
                QVERIFY(second->plug());
                swapped = true;
            });
            QTRY_VERIFY_WITH_TIMEOUT(swapped, 30000);
            // The simulator offers firmware for M-TWO alone, so the M-ONE device opens no prompt
            // of its own that would keep this wait going.
            QVERIFY(QTest::qWaitFor([] { return !modalPromptOpen(); }, 10000));
            QTRY_COMPARE_WITH_TIMEOUT(DeviceSysData::firmwareVersion(), QStringLiteral("ONE10000-01"), 30000);
            QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
            QVERIFY(debugLineIndex(QStringLiteral("[firmware] prompt withdrawn")) >= 0);
            QCOMPARE(sim.requestsTo("/files/fw.bin").size(), 0);
            QCOMPARE(other->record().burstReports, 0);
            QCOMPARE(handler->record().burstReports, 0);
            // A prompt that was withdrawn is not a refusal by the user, so the model must not be
            // marked as declined.
            QVERIFY(!ModelList.at(1).firmwareDeclined);
            break;
        }
        case CommandLineWhilePromptOpen: {
            plugDevice(modelTwoDevice());
            offerFirmware(firmwareUrl, mcuFile108());
            const QString file = scratch.filePath(QStringLiteral("cli-fw.bin"));
            {
                // The inner scope closes the file, and so flushes it, before the command line
                // reads it.
                QFile out(file);
                QVERIFY(out.open(QIODevice::WriteOnly));
                out.write(mcuFile108());
            }
            // While the prompt is open, the command line writes the device: its restart closes the
            // prompt, and the hub identifies it at its new version once the command line is done.
            QProcess cli;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // plugDevice() made the device insist on the pause of this test, 1500 ms from setUp(),
            // so the command line is told the same value: restartPauseMs=1500.
            environment.insert(QStringLiteral("ZORIX_CLI_TEST_TIMINGS"),
                               QStringLiteral("restartPauseMs=%1,tagRetryMs=200,answerLimitMs=3000").arg(LinkTimings::restartPauseMs));
            cli.setProcessEnvironment(environment);
            // Watches from before the start, so the end of the process cannot slip by.
            QSignalSpy finished(&cli, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
            openWindow();
            whenPromptOpen([&] {
                // start() returns without waiting for the process to end, so control goes back to
                // the prompt's event loop and the hub can notice the device's restart.
                cli.start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"),
                          {QStringLiteral("flash"), file, QStringLiteral("--device"), device->path(), QStringLiteral("--force"),
                           QStringLiteral("--yes")});
            });
            // wait() counts only signals that arrive during the call. If the process has already
            // ended, the size check passes instead of waiting 60 s for a second signal.
            QVERIFY(finished.size() == 1 || finished.wait(60000));
            QCOMPARE(cli.exitCode(), 0);
            QVERIFY(!modalPromptOpen());
            QTRY_COMPARE_WITH_TIMEOUT(DeviceSysData::firmwareVersion(), QStringLiteral("TWO20000-02"), 30000);
            QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
            const DspFirmwareRecord record = handler->record();
            QCOMPARE(record.attempts, 1); // the command line's, and no second one by the hub
            QVERIFY(record.completed);
            QCOMPARE(sim.requestsTo("/files/fw.bin").size(), 0);
            break;
        }
        case SlowAnswerAcrossRefresh: {
            plugDevice(modelTwoDevice());
            offerFirmware(firmwareUrl, mcuFile108());
            // Only the first firmware question is slow; the one asked after the refresh is
            // answered without delay and can overtake it.
            sim.setRules({QJsonObject{{"path", "/api/v3/machine/pcFirmwareInfo"}, {"delay_ms", 2000}, {"times", 1}}});
            openWindow();
            QTRY_VERIFY_WITH_TIMEOUT(window->isNetworkAvailable(), 20000);
            // The question has to be on its way before the refresh, otherwise there would be no
            // late answer to drop.
            QTRY_COMPARE_WITH_TIMEOUT(sim.requestsTo("/api/v3/machine/pcFirmwareInfo").size(), 1, 30000);
            PromptCounter prompts;
            window->refreshModels(); // the current model is index 0 (M-ONE) until detection has run again
            // The late answer is dropped; the device's own news after the refresh is offered to it.
            QVERIFY(QTest::qWaitFor([] { return debugLineIndex(QStringLiteral("[firmware news] dropped")) >= 0; }, 10000));
            // The size is tested first because the refresh may rebuild the list, and at(1) on a
            // shorter one would stop the test.
            QTRY_VERIFY_WITH_TIMEOUT(ModelList.size() == 2 && ModelList.at(1).firmwareDeclined, 30000);
            QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
            // A late answer applied to the current index would have landed here, on M-ONE.
            QCOMPARE(ModelList.at(0).firmwareUrl, QString());
            QVERIFY(!ModelList.at(0).firmwareDeclined);
            QCOMPARE(DeviceSysData::modelIndex(), 1);
            QCOMPARE(prompts.seen, 1);
            QCOMPARE(handler->record().burstReports, 0);
            break;
        }
        case LanguageSwitchAfterFailure: {
            DspFirmwareUpdateConfig config = modelTwoDevice();
            // Makes the first write fail, which startUpdate() and expectRetryOffered() then
            // follow; the retry further down is expected to get through on the same device.
            config.wrongCommandAtFrame = 2;
            plugDevice(config);
            offerFirmware(firmwareUrl, mcuFile108());
            startUpdate();
            expectRetryOffered();
            // Shown again in English, the failure keeps its retry, and the retry writes the file.
            window->On_Change_Language(1);
            QCOMPARE(window->currentStatus(), int(MainWindow::FirmwareUpdateFailed));
            QVERIFY(statusButton()->isVisible());
            window->On_Change_Language(2);
            QVERIFY(statusButton()->isVisible());
            QCOMPARE(statusButton()->text(), QStringLiteral("重试"));
            statusButton()->click();
            QVERIFY(waitForStatus(MainWindow::FirmwareUpdating, 10000));
            QTRY_VERIFY_WITH_TIMEOUT(handler->record().completed, 60000);
            // An empty list means that the device holds just what the file contains, with no
            // difference to report.
            QCOMPARE(handler->record().verifyAgainst(mcuFile108()), QStringList());
            QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
            break;
        }
        case CloseDuringFetch: {
            plugDevice(modelTwoDevice());
            offerFirmware(firmwareUrl, mcuFile108());
            // The file takes 3 s and the action starts 300 ms into the fetch, so by the action's
            // clock it arrives after about 2700 ms. A close that returns in under 2500 ms
            // therefore did not wait for it.
            sim.setRules({QJsonObject{{"path", "/files/fw.bin"}, {"file", "fw.bin"}, {"delay_ms", 3000}}});
            bool closed = false;
            // Stays at -1 until the action has run to its end, including the return of close().
            qint64 askedAfterMs = -1;
            answerPrompt(true);
            openWindow([this, &closed, &askedAfterMs] {
                QElapsedTimer clock;
                clock.start();
                // Set up before close(), which asks its question in an event loop of its own and
                // would otherwise not return.
                answerMessageBox(true);
                closed = window->close();
                askedAfterMs = clock.elapsed();
            });
            QTRY_VERIFY_WITH_TIMEOUT(askedAfterMs >= 0, 30000);
            QVERIFY(closed);
            QVERIFY2(askedAfterMs < 2500, qPrintable(QString::number(askedAfterMs))); // not after the fetch
            QVERIFY(debugLineIndex(QStringLiteral("[firmware] cancelled before the write")) >= 0);
            QTest::qWait(3500); // the file would have arrived by now
            QCOMPARE(handler->record().burstReports, 0);
            // Not even a first command went out, so the device was never asked to leave its normal
            // mode.
            QCOMPARE(handler->record().commands, QList<int>());
            break;
        }
        case HeldRefreshSlowCatalogue:
        case HeldRefreshFastCatalogue: {
            plugDevice(modelTwoDevice());
            serveDemoApp(4500); // runs past the moment the hub hides
            sim.setRules({QJsonObject{{"path", "/files/apps/M-TWO.zip"}, {"file", "apps/M-TWO.zip"}, {"delay_ms", 1500}}});
            openWindow();
            QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
            QTRY_VERIFY_WITH_TIMEOUT(window->isNetworkAvailable(), 20000);
            // The window already shows its model here, so the first catalogue is in and the 2.5 s
            // delay falls on the one that the held refresh asks for.
            if (crossing == HeldRefreshSlowCatalogue)
                sim.setRules({QJsonObject{{"path", "/files/apps/M-TWO.zip"}, {"file", "apps/M-TWO.zip"}, {"delay_ms", 1500}},
                              QJsonObject{{"path", "/api/v4/machine/collectionInfo"}, {"delay_ms", 2500}}});
            // Asked for in the middle of the download, where it has to be kept for later and not
            // carried out.
            onActivity(HubActivity::FetchingApp, [this] { window->refreshModels(); });
            window->enterModel(true);
            QVERIFY(QTest::qWaitFor([this] { return QFile::exists(recordPath); }, 30000));
            QVERIFY(debugLineIndex(QStringLiteral("[activity] held refresh")) >= 0);
            // The application starts and the hub hides until it has ended; then the refresh runs.
            QTRY_VERIFY_WITH_TIMEOUT(window->isHidden(), 10000);
            QVERIFY(waitForStatus(MainWindow::ModelInfoAfterApp, 30000));
            QVERIFY(window->isVisible());
            // The line came once when the window first identified the device; its second
            // appearance tells that the held refresh has really run.
            QTRY_VERIFY_WITH_TIMEOUT(debugLines.count(QStringLiteral("dev model~~~~~~~~~~~~~~~~")) == 2, 20000);
            const int appEnded = debugLineIndex(QStringLiteral("[activity] AppRunning -> Idle"));
            QVERIFY(appEnded >= 0);
            // A line that is missing gives a negative index, so this one comparison proves both
            // that the refresh ran and that it ran after the application had ended.
            QVERIFY(debugLineIndex(QStringLiteral("[activity] runs held refresh")) > appEnded);
            QVERIFY(debugLineIndex(QStringLiteral("AppRunning -> Identifying")) < 0);
            QTRY_VERIFY_WITH_TIMEOUT(window->currentStatus() == MainWindow::ModelInfo, 30000);
            // The slow catalogue would only hold up the common end.
            sim.clearRules();
            break;
        }
        case ReturnRightAfterIdentification: {
            // A device whose firmware the user declined gets the model panel a moment after its
            // identification; a package asked for in that moment keeps the status area.
            plugDevice(modelTwoDevice());
            serveDemoApp(300);
            offerFirmware(firmwareUrl, mcuFile108());
            {
                // Lives for this block alone: it declines the one offer and is gone before the
                // device is plugged in again.
                PromptCounter prompts;
                openWindow();
                QTRY_COMPARE_WITH_TIMEOUT(prompts.seen, 1, 30000);
            }
            QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
            QVERIFY(ModelList.at(1).firmwareDeclined);
            QTRY_VERIFY_WITH_TIMEOUT(window->isNetworkAvailable(), 20000);
            // The download has to outlast the delayed model panel, or the panel would have nothing
            // to cover.
            sim.setRules({QJsonObject{{"path", "/files/apps/M-TWO.zip"}, {"file", "apps/M-TWO.zip"}, {"delay_ms", 3000}}});
            device->unplug();
            QVERIFY(waitForStatus(MainWindow::NoDevice, 10000));
            auto *once = new QObject(window.get());
            // onActivity() looks at the new activity only. Here the old one counts too, since Idle
            // is also reached from other activities and just the step from Identifying is the
            // moment wanted.
            connect(&window->currentActivity(), &HubActivity::changed, once,
                    [this, once](HubActivity::Activity now, HubActivity::Activity before) {
                        if (now != HubActivity::Idle || before != HubActivity::Identifying)
                            return;
                        delete once;
                        QTimer::singleShot(0, window.get(), [this] { window->enterModel(true); });
                    });
            // Searching starts here, so the status lines of the first identification are not taken
            // for those of the second.
            const int replugged = debugLines.size();
            QVERIFY(device->plug());
            QVERIFY(QTest::qWaitFor([this] { return QFile::exists(recordPath); }, 30000));
            const int downloading = debugLines.indexOf(QStringLiteral("[status] 18"), replugged);
            const int launching = debugLines.indexOf(QStringLiteral("[status] 16"), replugged);
            QVERIFY(downloading >= 0 && launching > downloading);
            const int panel = debugLines.indexOf(QStringLiteral("[status] 2"), downloading);
            QVERIFY2(panel < 0 || panel > launching, "the delayed model panel covered the download");
            QVERIFY(waitForStatus(MainWindow::ModelInfoAfterApp, 30000));
            sim.clearRules();
            break;
        }
        }
        // A failed check in a helper or a lambda returns from there only, and the row goes on.
        // This stops it before the common end adds failures of its own.
        if (QTest::currentTestFailed())
            return;
        expectDefinedEnd();
    }
};

// Uses the shared runner instead of a QTest main macro, for the QApplication that the windows need
// and for its lifted warning limit.
int main(int argc, char *argv[])
{
    return runFirmwareFlowTest<CrossingsTest>(argc, argv);
}
#include "tst_crossings.moc"
