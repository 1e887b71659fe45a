// A firmware update against everything that may happen from its confirmation on: clicks, keys, the
// menu, late server answers, application messages, closing, the command line, unplugs and swapped
// devices.

#include "FirmwareFlowFixture.h"

#include <QJsonDocument>
#include <QProcess>

class FirmwareEventsTest : public FirmwareFlowFixture
{
    Q_OBJECT
private slots:
    void initTestCase() { setUpCase(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // Whatever the user, the server, an application or the device does from the confirmation on,
    // the write either goes on untouched to the new version, or nothing is written and the window
    // offers the update again (status 22). Either way firmware mode is left: a device plugged in
    // next is identified.
    void eventsDuringTheUpdate_data()
    {
        QTest::addColumn<int>("event");
        QTest::addColumn<bool>("written"); // false: nothing written, status 22 with a retry
        QTest::newRow("tile click") << int(TileClick) << true;
        QTest::newRow("refresh in the menu") << int(RefreshMenu) << true;
        QTest::newRow("Right") << int(RightKey) << true;
        QTest::newRow("Return") << int(ReturnKey) << true;
        QTest::newRow("late firmware answer") << int(LateFirmwareAnswer) << true;
        QTest::newRow("late catalogue") << int(LateCatalogue) << true;
        QTest::newRow("application message") << int(ApplicationMessage) << true;
        QTest::newRow("closing, declined") << int(CloseDeclined) << true;
        QTest::newRow("restart on 0x36 without an answer") << int(RestartWithoutAnswer) << true;
        QTest::newRow("command line during the restart") << int(CommandLineDuringRestart) << true;
        QTest::newRow("unplug during the fetch") << int(UnplugDuringFetch) << false;
        QTest::newRow("device swapped during the fetch") << int(SwapDuringFetch) << false;
    }
    void eventsDuringTheUpdate()
    {
        QFETCH(int, event);
        QFETCH(bool, written);
        DspFirmwareUpdateConfig config = modelTwoDevice();
        if (event == RestartWithoutAnswer)
            config.restartUnansweredAtFrame = 1;
        if (event == LateFirmwareAnswer || event == LateCatalogue || event == CommandLineDuringRestart)
            LinkTimings::restartPauseMs = 6000; // the answer arrives well within the write
        plugDevice(config);
        offerFirmware(sim.baseUrl() + QStringLiteral("files/fw.bin"), mcuFile108());
        if (!written) {
            // The file takes its time, and the device changes meanwhile.
            sim.setRules({QJsonObject{{"path", "/files/fw.bin"}, {"file", "fw.bin"}, {"delay_ms", 3000}}});
            std::shared_ptr<DspFirmwareUpdateHandler> other;
            answerPrompt(true);
            openWindow([this, event, &other] {
                device->unplug();
                if (event != SwapDuringFetch)
                    return;
                // Another device in its place, under the same name.
                second = std::make_unique<VirtualDsp>(deviceDir.path(), QStringLiteral("dsp"));
                other = std::make_shared<DspFirmwareUpdateHandler>(modelTwoDevice());
                second->setHandler(other);
                QVERIFY(second->plug());
            });
            QVERIFY(waitForStatus(MainWindow::FirmwareUpdateFailed, 30000));
            QVERIFY(!device->isPlugged());
            if (event == SwapDuringFetch) {
                QVERIFY(other);
                QCOMPARE(other->record().burstReports, 0);
                second.reset();
            }
            QVERIFY(waitForStatus(MainWindow::FirmwareUpdateFailed, 30000));
            QVERIFY(statusButton()->isVisible());
            QCOMPARE(handler->record().burstReports, 0);
            QCOMPARE(FirmwareJob::firmwareMode.load(), 0);
            QVERIFY(window->currentActivity().is(HubActivity::Idle));
            // Plugged in again: identified as usual (the offer declined this time).
            sim.clearRules();
            answerPrompt(false);
            QVERIFY(device->plug());
            QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
            return;
        }

        startUpdate();
        // Within the write: the device has had its enter-update frame.
        QTRY_VERIFY_WITH_TIMEOUT(!handler->record().commands.isEmpty(), 30000);
        QSignalSpy shown(window.get(), &MainWindow::statusShown);
        CheckUpgrade *checker = window->findChild<CheckUpgrade *>();
        switch (Event(event)) {
        case TileClick:
            window->modelTiles().first()->click();
            break;
        case RefreshMenu:
            for (QAction *action : window->findChildren<QAction *>()) {
                if (action->text() == QStringLiteral("刷新机型"))
                    action->trigger();
            }
            QVERIFY(!window->findChild<QAbstractButton *>("QBtn_menu")->isEnabled());
            break;
        case RightKey:
            QTest::keyClick(window->windowHandle(), Qt::Key_Right);
            QTest::keyClick(window->windowHandle(), Qt::Key_Return);
            break;
        case ReturnKey:
            QTest::keyClick(window->windowHandle(), Qt::Key_Return);
            break;
        case LateFirmwareAnswer: {
            checker->requestFirmwareInfo();
            QTRY_VERIFY_WITH_TIMEOUT(sim.requestsTo("/api/v3/machine/pcFirmwareInfo").size() == 2, 10000);
            break;
        }
        case LateCatalogue: {
            QJsonObject catalogue = twoModels();
            QJsonArray models = catalogue.value("macList").toArray();
            models.append(model("M-THREE", "THREE300"));
            catalogue["macList"] = models;
            sim.setCatalogue(catalogue);
            checker->requestCatalogue();
            QTest::qWait(500);
            QCOMPARE(ModelList.size(), 2); // held while the write runs
            break;
        }
        case ApplicationMessage: {
            QLocalSocket socket;
            socket.connectToServer(window->findChild<HubMessageServer *>()->fullServerName());
            QVERIFY(socket.waitForConnected(5000));
            socket.write(QByteArray("token__MR__not_support_model") + '\0');
            socket.write(QByteArray("token__MR__firewareupgrade__M-TWO") + '\0');
            QVERIFY(socket.waitForBytesWritten(5000));
            break;
        }
        case CloseDeclined:
            answerMessageBox(false);
            QVERIFY(!window->close());
            QVERIFY(window->isVisible());
            break;
        case CommandLineDuringRestart: {
            // Back from its restart and not yet reopened by the hub: nobody holds the device, and
            // the command line is still refused.
            QTRY_VERIFY_WITH_TIMEOUT(device->timesPlugged() == 2, 10000);
            QProcess cli;
            QSignalSpy finished(&cli, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
            cli.start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"),
                      {QStringLiteral("identify"), QStringLiteral("--device"), device->path(), QStringLiteral("--json")});
            QVERIFY(finished.wait(30000));
            QCOMPARE(cli.exitCode(), 3);
            const QJsonObject answer = QJsonDocument::fromJson(cli.readAllStandardOutput()).object();
            QCOMPARE(answer.value(QStringLiteral("devices")).toArray().first().toObject().value(QStringLiteral("held")).toBool(), true);
            break;
        }
        case RestartWithoutAnswer:
        case UnplugDuringFetch:
        case SwapDuringFetch:
            break;
        }

        QTRY_VERIFY_WITH_TIMEOUT(handler->record().completed, 60000);
        const DspFirmwareRecord record = handler->record();
        QCOMPARE(record.attempts, 1);
        QCOMPARE(record.commands, (QList<int>{0x36, 0x37, 0x38, 0x38, 0x38, 0x39}));
        QCOMPARE(record.verifyAgainst(mcuFile108()), QStringList());
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
        QCOMPARE(DeviceSysData::firmwareVersion(), QStringLiteral("TWO20000-02"));
        // Nothing but the write's own states was shown meanwhile, and no prompt opened.
        for (const QVariantList &status : qAsConst(shown)) {
            const int code = status.first().toInt();
            if (code == MainWindow::ModelInfo || code == MainWindow::Detecting)
                break; // the write has ended
            QCOMPARE(code, int(MainWindow::FirmwareUpdating));
        }
        QCOMPARE(sim.requestsTo("/files/fw.bin").size(), 1);
        if (event == LateCatalogue)
            QTRY_COMPARE_WITH_TIMEOUT(ModelList.size(), 3, 5000);
        QVERIFY(window->findChild<QAbstractButton *>("QBtn_menu")->isEnabled());
    }
};

int main(int argc, char *argv[])
{
    return runFirmwareFlowTest<FirmwareEventsTest>(argc, argv);
}
#include "tst_firmwareevents.moc"
