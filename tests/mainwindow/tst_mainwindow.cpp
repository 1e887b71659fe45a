// The main window against the vendor simulator and virtual DSP devices: detection from start to the
// model panel, retries, unplugging, the catalogue cache, keyboard selection, scaling and languages.

#include "BufDataProce.h"
#include "DeviceInfoForm.h"
#include "DspProtocolHandler.h"
#include "ModelKey.h"
#include "PromptAnswers.h"
#include "SetLanguage.h"
#include "common/DebugLines.h"
#include "common/VendorSimProcess.h"
#include "common/WindowStatus.h"
#include "VirtualDsp.h"
#include "WindowTestEnvironment.h"
#include "appglobals.h"
#include "mainwindow.h"
#include "myPushButton.h"

#include <QAction>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {


// Opens a real MainWindow inside the test process and compares its status codes, widgets, debug
// lines and the simulator's request log with what each situation calls for. A test sets simulator
// rules and stored settings before it opens the window, because the window asks for the catalogue
// while opening. The simulator, the kept debug lines, the settings and ScaleFactor are shared by
// the tests, so init() resets them and cleanup() destroys the window and the device. The catalogue
// built here is the default one, and its order matters: M-TWO is the tile at index 1.
QJsonObject model(const QString &macName, const QString &mcuVersion)
{
    // Only English and Japanese descriptions exist; the localizedDescription rows depend on
    // Chinese having none.
    return QJsonObject{{"macName", macName},
                       {"name", macName + QStringLiteral(" processor")},
                       {"mcuVersion", mcuVersion},
                       {"description", QJsonArray{QJsonObject{{"mark", "en"}, {"description", "English " + macName}},
                                                  QJsonObject{{"mark", "ja"}, {"description", "日本語 " + macName}}}}};
}

QJsonObject threeModels()
{
    // M-TWO's mcuVersion "TWO20000" is the part before the dash in the version "TWO20000-01" that
    // deviceOfModelTwo() reports. The appList entry carries the running HubVersion, so the
    // catalogue holds no newer hub that could get in the way of a test.
    return QJsonObject{{"macList", QJsonArray{model("M-ONE", "ONE10000"), model("M-TWO", "TWO20000"),
                                              model("M-THREE", "THR30000")}},
                       {"appList", QJsonArray{QJsonObject{{"version", HubVersion}, {"isDebug", false}}}}};
}

} // namespace

// Holds at most one window and one device at a time. Helpers use QVERIFY, which on failure returns
// from the helper only: the test is marked as failed, but its own body runs on.
class MainWindowTest : public QObject
{
    Q_OBJECT

    QTemporaryDir deviceDir;
    // One simulator serves all tests; its rules, catalogue, firmware table and request log carry
    // over until init() replaces them.
    VendorSimProcess sim;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<VirtualDsp> device;

    // Attaches a virtual DSP with the given protocol settings.
    void plugDevice(const DspProtocolConfig &config, const QString &label = QStringLiteral("dsp"))
    {
        device = std::make_unique<VirtualDsp>(deviceDir.path(), label);
        device->setHandler(std::make_shared<DspProtocolHandler>(config));
        QVERIFY(device->plug());
    }

    // The tag is the frame start byte the device speaks; 0x7C is the one p_Frame_Start_Tag must
    // hold after a detection, 0xFF the one that needs a retry.
    static DspProtocolConfig deviceOfModelTwo(unsigned char tag = 0x7C)
    {
        DspProtocolConfig config;
        config.startTag = tag;
        config.version = QByteArrayLiteral("TWO20000-01");
        return config;
    }

    // Waits until the window shows the status (it may already show it).
    bool waitForStatus(int code, int timeoutMs) { return waitForWindowStatus(window.get(), code, timeoutMs); }

    // Returns only once the window is exposed, and events are processed while waiting, so timers
    // and network answers may already have been handled by then. Qt drops the event filter when
    // the window is destroyed, which is why cleanup() does not remove it.
    void openWindow()
    {
        window = std::make_unique<MainWindow>();
        qApp->installEventFilter(window.get()); // as the program entry does
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    // Gives null for an unknown name, and the callers dereference the result directly.
    QLabel *label(const char *name) const { return window->findChild<QLabel *>(QLatin1String(name)); }

private slots:
    void initTestCase()
    {
        prepareWindowEnvironment(deviceDir, sim);
        // A failed check inside the helper does not stop this function, so the failure is asked
        // for here. A failed initTestCase() keeps Qt Test from running the tests.
        if (QTest::currentTestFailed())
            return;
        startKeepingDebugLines();
    }

    // Runs before each test and each data row. Settings outlive a window, so a declined version
    // left in "upgrade_fireware" would suppress the firmware prompt of a later row.
    void init()
    {
        QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, QStringLiteral("jsondata")).clear();
        hubSettings(QStringLiteral("upgrade_fireware")).clear();
        sim.clearRules();
        sim.setCatalogue(threeModels());
        sim.setFirmware({});
        // Lets the exact request counts in the tests start from zero.
        sim.clearRequests();
        debugLines.clear();
        // fixedSizeFollowsScaleFactor() leaves 1.25 behind.
        ScaleFactor = 1.0f;
    }

    // Runs after a failed test too. The window goes first, so it is gone before the device
    // disappears and has no removal to react to.
    void cleanup()
    {
        window.reset();
        device.reset();
    }

    void identifiedDeviceShowsItsModel()
    {
        plugDevice(deviceOfModelTwo());
        openWindow();
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 20000));
        QCOMPARE(window->modelTiles().size(), 3);
        QVERIFY(window->modelTiles().at(1)->isSelected());
        QVERIFY(!window->modelTiles().at(0)->isSelected());
        QVERIFY(window->modelPanel()->isVisible());
        QCOMPARE(window->modelPanel()->findChild<QLabel *>("label_model")->text(), QStringLiteral("M-TWO processor"));
        QCOMPARE(sim.requestsTo("/api/v3/machine/pcFirmwareInfo").size(), 1);
        // The statuses in order: detecting at start and again for the detection, then the panel.
        const int start = debugLineIndex("[status] 1");
        QVERIFY(start >= 0);
        // Positions in the kept debug lines reflect the order of writing, so a larger index means
        // later.
        QVERIFY(debugLineIndex("version----:") > start);
        // The device is released right after identification.
        QVERIFY(device->waitForHost(false, 5000));
    }

    // The firmware news of an identified device: a server that cannot be asked shows the network
    // failure it is, an answer without news the model panel, an offer the firmware prompt unless
    // that very version was declined before.
    void firmwareNewsOutcome_data()
    {
        QTest::addColumn<QJsonObject>("answer"); // simulator rule; empty: the offer of the firmware table
        QTest::addColumn<QString>("declined");   // the version declined in an earlier run
        QTest::addColumn<int>("status");
        QTest::newRow("HTTP 503") << QJsonObject{{"status", 503}, {"body", "down"}} << QString()
                                  << int(MainWindow::NetworkUnavailable);
        QTest::newRow("connection reset") << QJsonObject{{"body", QString(4000, 'x')}, {"reset_after", 0}} << QString()
                                          << int(MainWindow::NetworkUnavailable);
        QTest::newRow("not JSON") << QJsonObject{{"body", "Bad Gateway"}} << QString() << int(MainWindow::ModelInfo);
        QTest::newRow("no data") << QJsonObject{{"json", QJsonObject{{"code", 200}}}} << QString()
                                 << int(MainWindow::ModelInfo);
        QTest::newRow("empty data") << QJsonObject{{"data", QJsonArray()}} << QString() << int(MainWindow::ModelInfo);
        QTest::newRow("offer") << QJsonObject() << QString() << int(MainWindow::FirmwareFound);
        // The simulator offers V2.0: a stored "V2.0" matches and no prompt comes, while the "V1.5"
        // of the next row differs and the prompt is shown.
        QTest::newRow("offer declined before") << QJsonObject() << "V2.0" << int(MainWindow::ModelInfo);
        QTest::newRow("another version declined before") << QJsonObject() << "V1.5" << int(MainWindow::FirmwareFound);
    }
    void firmwareNewsOutcome()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(QString, declined);
        QFETCH(int, status);
        sim.setFirmware({{"M-TWO", QJsonObject{{"version", "V2.0"}, {"firmwareUrl", "{base}files/fw.bin"}}}});
        // The rows state only the answer, and the path is added here. Without a rule the simulator
        // answers from the firmware table set above.
        if (!answer.isEmpty()) {
            answer.insert(QStringLiteral("path"), QStringLiteral("/api/v3/machine/pcFirmwareInfo"));
            sim.setRules({answer});
        }
        // Written before the window exists, under the key of the model name, so the window meets
        // it as a decision from an earlier run.
        if (!declined.isEmpty())
            hubSettings(QStringLiteral("upgrade_fireware")).setValue(ModelKey(QStringLiteral("M-TWO")), declined);
        // Says "later" to every firmware prompt: its own event loop would hold the waits below.
        PromptCounter prompts;
        plugDevice(deviceOfModelTwo());
        openWindow();
        // Waits for the request first, so the 10 s below cover only the reaction to the answer and
        // not the detection before it.
        QTRY_VERIFY_WITH_TIMEOUT(sim.requestsTo("/api/v3/machine/pcFirmwareInfo").size() == 1, 20000);
        // An offer is recognised by its prompt and not by the status: the prompt is answered at
        // once, so the window need not stay at FirmwareFound until a wait looks at it.
        const bool offered = status == MainWindow::FirmwareFound;
        if (offered)
            QTRY_COMPARE_WITH_TIMEOUT(prompts.seen, 1, 10000);
        else
            QVERIFY(waitForStatus(status, 10000));
        // For the other outcomes this shows that no prompt came up on the way; for an offer, that
        // there was not a second one by now.
        QCOMPARE(prompts.seen, offered ? 1 : 0);
    }

    void arrivalBeforeCatalogueWaitsForAutoConnect()
    {
        // The catalogue answers late; the device arrives while the window is still busy.
        sim.setRules({QJsonObject{{"path", "/api/v4/machine/collectionInfo"}, {"delay_ms", 1500}}});
        // Fires from the event loop, which runs while the window opens and during the wait below.
        // 300 ms is well short of the 1500 ms the catalogue takes, so the device arrives with the
        // request still open.
        QTimer::singleShot(300, this, [this] { plugDevice(deviceOfModelTwo()); });
        openWindow();
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 20000));
        const int autoConnect = debugLineIndex("auto connect dsp");
        const int connected = debugLineIndex("USB_Is_connected");
        QVERIFY(autoConnect >= 0);
        QVERIFY2(connected > autoConnect, "the device was opened before the catalogue had arrived");
    }

    // The device speaks 0xFF, so identification succeeds only after the window has changed over to
    // that tag.
    void deviceOnSecondTagIdentifiedOnRetry()
    {
        plugDevice(deviceOfModelTwo(0xFF));
        openWindow();
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
        QVERIFY(debugLineIndex("new === p_Frame_Start_Tag") >= 0);
        // The tag is a global of the process, so it must be back at 0x7C after the detection; a
        // leftover 0xFF would carry over into later tests.
        QCOMPARE(int(p_Frame_Start_Tag), 0x7C);
        QVERIFY(window->modelTiles().at(1)->isSelected());
    }

    // A device that is attached but never answers must end in a different status from no device at
    // all. The limit is longer than elsewhere because no answer cuts the hub's own waiting short.
    void silentDeviceIsNotSupported()
    {
        DspProtocolConfig config;
        config.silent = true;
        plugDevice(config);
        openWindow();
        QVERIFY(waitForStatus(MainWindow::DeviceNotSupported, 40000));
        QCOMPARE(label("label_check_nodevice")->text(), QStringLiteral("设备不支持"));
        QCOMPARE(window->findChild<QPushButton *>("QBtn_RetryLink")->text(), QStringLiteral("重新检测"));
        QCOMPARE(int(p_Frame_Start_Tag), 0x7C);
    }

    void unpluggingTheOnlyDeviceShowsNoDevice()
    {
        plugDevice(deviceOfModelTwo());
        openWindow();
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 20000));
        // The hub releases the device after identification, so it may no longer hold it open here
        // and still has to notice the removal.
        device->unplug();
        QVERIFY(waitForStatus(MainWindow::NoDevice, 5000));
        QCOMPARE(label("label_check_nodevice")->text(), QStringLiteral("未检测到设备！"));
        QVERIFY(!window->modelPanel()->isVisible());
    }

    // Needs the settings emptied by init(): with tiles stored by an earlier test the window would
    // have something to show.
    void emptyCatalogueWithoutCache()
    {
        sim.setCatalogue(QJsonObject{{"macList", QJsonArray{}}, {"appList", QJsonArray{}}});
        openWindow();
        QVERIFY(waitForStatus(MainWindow::NoApplication, 5000));
        QVERIFY(label("label_nodata")->isVisible());
        QCOMPARE(label("label_nodata")->text(), QStringLiteral("无数据"));
        QVERIFY(window->modelTiles().isEmpty());
    }

    // The first window fills the cache and is destroyed; the second has only a 503 from the server
    // and must build the same three tiles from what was stored.
    void cacheServesTilesWhenServerIsDown()
    {
        openWindow();
        // Checked without a wait, so the tiles have to be there by the time the window is exposed.
        QCOMPARE(window->modelTiles().size(), 3);
        window.reset();

        sim.setRules({QJsonObject{{"path", "/api/v4/machine/collectionInfo"}, {"status", 503}, {"body", "down"}}});
        openWindow();
        QCOMPARE(window->modelTiles().size(), 3);
        QVERIFY(!label("label_nodata")->isVisible());
    }

    void refreshWaitsForTheFirstNetworkProbe()
    {
        // The first probe never answers, however long the window takes to open on a loaded machine.
        sim.setRules({QJsonObject{{"path", "/"}, {"hang", true}, {"times", 1}}});
        openWindow();
        QVERIFY(!window->isNetworkAvailable());
        window->refreshModels();  // no probe has answered yet
        // Read straight after the call, so refreshModels() has to set the status before it
        // returns. The one request counted below is that of the window's opening; the refused
        // refresh adds none.
        QCOMPARE(window->currentStatus(), int(MainWindow::NetworkUnavailable));
        QCOMPARE(sim.requestsTo("/api/v4/machine/collectionInfo").size(), 1);

        // The line comes from a later probe that was answered; from then on a refresh goes through
        // and raises the count from 1 to 2.
        QTRY_VERIFY_WITH_TIMEOUT(debugLineIndex("m_Network_Linked true") >= 0, 20000);
        QVERIFY(window->isNetworkAvailable());
        window->refreshModels();
        QCOMPARE(sim.requestsTo("/api/v4/machine/collectionInfo").size(), 2);
    }

    void arrowKeysWrapAround()
    {
        openWindow();
        // Lets the first detection finish, so that its status cannot replace ModelChosen after the
        // click.
        QVERIFY(waitForStatus(MainWindow::NoDevice, 10000));
        const QList<myPushButton *> &tiles = window->modelTiles();
        QTest::mouseClick(tiles.at(2), Qt::LeftButton);
        QCOMPARE(window->currentStatus(), int(MainWindow::ModelChosen));
        QVERIFY(tiles.at(2)->isSelected());

        window->activateWindow();
        // Sent to the native window handle instead of a widget, so the key takes the usual way
        // through the application and its event filter. With three tiles the selection goes from 2
        // right to 0, left to 2, and left again to 1.
        QTest::keyClick(window->windowHandle(), Qt::Key_Right);
        QVERIFY(tiles.at(0)->isSelected());
        QVERIFY(!tiles.at(2)->isSelected());
        QTest::keyClick(window->windowHandle(), Qt::Key_Left);
        QVERIFY(tiles.at(2)->isSelected());
        QTest::keyClick(window->windowHandle(), Qt::Key_Left);
        QVERIFY(tiles.at(1)->isSelected());
        QCOMPARE(window->modelPanel()->findChild<QLabel *>("label_model")->text(), QStringLiteral("M-TWO processor"));

        // While the tiles are disabled (a download runs) the arrows do nothing.
        window->setTilesDisabled(true);
        QTest::keyClick(window->windowHandle(), Qt::Key_Right);
        // Tile 1 was selected before, so disabling the tiles must also clear the selection, and
        // the key must not set a new one.
        for (const myPushButton *tile : tiles)
            QVERIFY(!tile->isSelected());
    }

    void localizedDescription_data()
    {
        QTest::addColumn<int>("languageId");
        QTest::addColumn<QString>("expected");
        // Id 2 gives an empty text instead of falling back to English; the fallback is for ids
        // without a language of their own here, such as 7.
        QTest::newRow("Chinese has no entry") << 2 << QString();
        QTest::newRow("Japanese") << 3 << QStringLiteral("日本語 M-ONE");
        QTest::newRow("English") << 1 << QStringLiteral("English M-ONE");
        QTest::newRow("any other language reads English") << 7 << QStringLiteral("English M-ONE");
    }
    void localizedDescription()
    {
        QFETCH(int, languageId);
        QFETCH(QString, expected);
        QCOMPARE(DeviceInfoForm::localizedDescription(model("M-ONE", "ONE10000"), languageId), expected);
        // A description that is not an array gives an empty text for each id, English included.
        QCOMPARE(DeviceInfoForm::localizedDescription(QJsonObject{{"description", "not a list"}}, languageId), QString());
    }

    void fixedSizeFollowsScaleFactor()
    {
        // Set before the window is built, which takes its size from it. Equal minimum and maximum
        // sizes are what keep the user from resizing it.
        ScaleFactor = 1.25f;
        openWindow();
        QCOMPARE(window->size(), QSize(1322, 865));
        QCOMPARE(window->minimumSize(), QSize(1322, 865));
        QCOMPARE(window->maximumSize(), QSize(1322, 865));
        QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    }

    void placementOnStart_data()
    {
        QTest::addColumn<bool>("geometryStored");
        QTest::newRow("first start: 35 units above the centre") << false;
        QTest::newRow("geometry stored: exactly centred") << true;
    }
    void placementOnStart()
    {
        QFETCH(bool, geometryStored);
        QSettings record(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, "setting");
        record.remove("geometry");
        // These bytes are no real window geometry: the row expects the window centred because the
        // key exists, whatever it holds.
        if (geometryStored)
            record.setValue("geometry", QByteArray("stored"));
        // Writes the change out before the window reads the settings through an object of its own.
        record.sync();
        // Built but not shown, so the position is the one the constructor chose, before a window
        // manager can move it.
        window = std::make_unique<MainWindow>();
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QSize size = window->size();
        // QRect::right() is left + width - 1, so the two formulas differ by more than the 35
        // units. With an area of 1920 x 1080 at 0,0 and a window of 1000 x 700, the stored case
        // gives x = 1919 / 2 - 500 = 459 and y = 1079 / 2 - 350 = 189; the first start gives x =
        // 960 - 500 = 460 and y = 540 - 350 - 35 = 155.
        const QPoint expected = geometryStored
            ? QPoint((area.left() + area.right()) / 2 - size.width() / 2, (area.top() + area.bottom()) / 2 - size.height() / 2)
            : QPoint(area.left() + area.width() / 2 - size.width() / 2, area.top() + area.height() / 2 - size.height() / 2 - 35);
        QCOMPARE(window->geometry().topLeft(), expected);

        // Closing saves the placement for the next start.
        window.reset();
        record.sync();
        QVERIFY(record.value("geometry").toByteArray() != QByteArray("stored"));
        QCOMPARE(record.value("lastScreenIndex").toInt(), 0);
    }

    void languageSwitchRetranslatesStatusAndMenu()
    {
        openWindow();
        QVERIFY(waitForStatus(MainWindow::NoDevice, 10000));
        auto *menuButton = window->findChild<myPushButton *>("QBtn_menu");
        QAction *japanese = nullptr;
        QAction *english = nullptr;
        // The entries are found by their text, as each language is listed under its own name.
        for (QAction *action : window->findChildren<QAction *>()) {
            if (action->text() == QStringLiteral("日本語"))
                japanese = action;
            else if (action->text() == QStringLiteral("English"))
                english = action;
        }
        QVERIFY(japanese && english);
        QVERIFY(japanese->isEnabled());
        QVERIFY(!english->isEnabled());
        QCOMPARE(menuButton->width(), 68);

        japanese->trigger();
        QCOMPARE(LanguageId, 3);
        QVERIFY(!japanese->isEnabled());
        QVERIFY(english->isEnabled());
        QCOMPARE(menuButton->width(), 88);
        // The switch must only change texts: the status stays, and its label is translated again
        // in place.
        QCOMPARE(window->currentStatus(), int(MainWindow::NoDevice));
        QCOMPARE(label("label_check_nodevice")->text(), QCoreApplication::translate("MainWindow", "未检测到设备！"));
        // translate() returns the source text when it finds no translation, so the comparison
        // above would also hold with no translator loaded; this one shows that the text really
        // changed.
        QVERIFY(label("label_check_nodevice")->text() != QStringLiteral("未检测到设备！"));
        // A fresh settings object shows that the choice was stored for the next start and not just
        // kept in LanguageId.
        QCOMPARE(QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, "setting")
                     .value("langID").toInt(), 3);

        english->trigger();
        QCOMPARE(menuButton->width(), 68);
        QCOMPARE(label("label_check_nodevice")->text(), QCoreApplication::translate("MainWindow", "未检测到设备！"));

        // The source texts are Chinese, so id 2 shows them unchanged, and the menu has the English
        // entry disabled as it was at the start. init() does not reset the language, so ending
        // here also leaves the process with the texts other tests compare with.
        window->On_Change_Language(2);
        QCOMPARE(label("label_check_nodevice")->text(), QStringLiteral("未检测到设备！"));
        QVERIFY(japanese->isEnabled());
        QVERIFY(!english->isEnabled());
    }
};

// Creates the QApplication that widgets and the event filter in openWindow() need.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
