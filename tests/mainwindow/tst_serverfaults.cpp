// The main window against a hostile vendor server: catalogue answers that are not the catalogue fall
// back to the cache and still detect the DSP; hostile covers leave named tiles, bounded memory and a
// window that shows without waiting for them.

#include "CheckUpgrade.h"
#include "CoverFetcher.h"
#include "DspProtocolHandler.h"
#include "TileCovers.h"
#include "VirtualDsp.h"
#include "appglobals.h"
#include "common/ProcessMemory.h"
#include "common/VendorSimProcess.h"
#include "mainwindow.h"
#include "myPushButton.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The catalogue fault rules are keyed on this path, so it has to stay equal to the path the window
// asks for.
const QString CataloguePath = QStringLiteral("/api/v4/machine/collectionInfo");

// Builds one entry of the catalogue's macList. The tile tests expect macName as the tile's label,
// and mcuVersion is what a plugged DSP's version is matched with.
QJsonObject model(const QString &macName, const QString &mcuVersion, const QJsonArray &covers = {})
{
    QJsonObject entry{{"macName", macName}, {"name", macName + QStringLiteral(" processor")}, {"mcuVersion", mcuVersion}};
    // Without covers the key is left out altogether rather than sent as an empty array.
    if (!covers.isEmpty())
        entry.insert(QStringLiteral("pcCoverUrl"), covers);
    return entry;
}

// The order counts: M-TWO stands at index 1, where the catalogue fault test looks for the selected
// tile.
QJsonObject threeModels()
{
    return QJsonObject{{"macList", QJsonArray{model("M-ONE", "ONE10000"), model("M-TWO", "TWO20000"),
                                              model("M-THREE", "THR30000")}},
                       {"appList", QJsonArray()}};
}

// Encodes a plain image to PNG in memory, so the tests need no picture files of their own and know
// the exact size a tile has to show.
QByteArray pngOf(const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// The simulator lives for the whole run, while the window and the virtual DSP are made per test. A
// test sets the catalogue and the fault rules first, then calls openWindow, because the window
// starts asking the server as soon as it is built. Two openWindow calls with a reset between them
// stand for two program runs that share the settings and the image folder on disk.
class ServerFaultsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir deviceDir;
    // Shared by the tests: rules, catalogue and recorded requests outlast a test, so init() sets
    // them back.
    VendorSimProcess sim;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<VirtualDsp> device;
    qint64 showMs = 0;  // construction to the window on screen

    // Attaches a DSP whose version TWO20000-01 begins with the mcuVersion TWO20000 of M-TWO, which
    // is how the window can tell the model. A failed QVERIFY in here returns from this helper, not
    // from the test that called it.
    void plugModelTwo()
    {
        DspProtocolConfig config;
        config.version = QByteArrayLiteral("TWO20000-01");
        device = std::make_unique<VirtualDsp>(deviceDir.path(), QStringLiteral("dsp"));
        device->setHandler(std::make_shared<DspProtocolHandler>(config));
        QVERIFY(device->plug());
    }

    // The clock starts before the constructor, so showMs also counts any time the constructor
    // itself blocks, not just the time from show() on.
    void openWindow()
    {
        QElapsedTimer clock;
        clock.start();
        window = std::make_unique<MainWindow>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        showMs = clock.elapsed();
    }

    // Passes over the statuses in between: after each statusShown signal the current status is
    // compared again, until it is the wanted one or the time is up. The spy is made anew in each
    // round and no event runs between the comparison and the wait, so a change cannot slip through
    // unseen.
    bool waitForStatus(int code, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (window->currentStatus() != code && !deadline.hasExpired()) {
            QSignalSpy shown(window.get(), &MainWindow::statusShown);
            // At least 1 ms, since the deadline can run out between the loop's condition and this
            // line.
            shown.wait(int(qMax<qint64>(1, deadline.remainingTime())));
        }
        return window->currentStatus() == code;
    }

    // Needs a live window, so it must not be called between window.reset() and the next
    // openWindow().
    QString imageDir() const { return window->imageFolder(); }

private slots:
    // The environment is set before the first window exists, so every window of the run finds the
    // virtual device folder and the simulator from its start.
    void initTestCase()
    {
        QVERIFY(deviceDir.isValid());
        qputenv("ZORIX_VIRTUAL_HID_DIR", deviceDir.path().toUtf8());
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        sim.exportEnvironment();
        qputenv("ZORIX_PROBE_URLS", sim.baseUrl().toUtf8());
        LanguageId = 2;
        // Files written to covers/ are requested as files/covers/ in goodCoverArrivesAndIsCached.
        QVERIFY(sim.writeFile(QStringLiteral("covers/good.png"), pngOf(QSize(260, 80))));
        QVERIFY(sim.writeFile(QStringLiteral("covers/good_hover.png"), pngOf(QSize(260, 80))));
    }

    void init()
    {
        // The settings outlast a window, so what an earlier test left there is cleared before the
        // next one starts.
        QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, QStringLiteral("jsondata")).clear();
        sim.clearRules();
        sim.setCatalogue(threeModels());
        sim.setFirmware({});
        sim.clearRequests();
        // At factor 1 the size a tile shows can be compared directly with the 260 x 80 pixels of
        // the cover.
        ScaleFactor = 1.0f;
    }

    void cleanup()
    {
        // The folder's name comes from the window, so the files go before the window does. The
        // window is missing here when a test failed between two runs.
        if (window) {  // the next test starts without cached covers
            QDir images(window->imageFolder());
            for (const QString &name : images.entryList(QDir::Files))
                images.remove(name);
        }
        // The window is destroyed first, so it does not outlive the DSP it may be using.
        window.reset();
        device.reset();
    }

    // A catalogue answer that is not the catalogue: the cache's tiles, and the attached DSP detected.
    void catalogueFaultFallsBackToTheCache_data()
    {
        // A row holds a simulator rule without its path; the test adds CataloguePath to it.
        QTest::addColumn<QJsonObject>("fault");
        QTest::newRow("HTML 200") << QJsonObject{{"body", "<html><body>Please log in</body></html>"}};
        QTest::newRow("invalid UTF-8") << QJsonObject{{"body_base64", "eyJkYXRhIjoi/v7/In0="}};
        QTest::newRow("deep nesting") << QJsonObject{{"nested", 100000}};
        QTest::newRow("301 to http") << QJsonObject{{"redirect", "{http_base}api/v4/machine/collectionInfo"}, {"status", 301}};
        // The answer redirects to the catalogue path itself, with a changing query, so following
        // redirects does not lead to a catalogue.
        QTest::newRow("redirect loop") << QJsonObject{{"redirect", "/api/v4/machine/collectionInfo?hop={hop}"}};
        // Well-formed JSON without the "data" member; the next row has that member, but its text
        // is not JSON.
        QTest::newRow("no data") << QJsonObject{{"json", QJsonObject{{"code", 500}, {"msg", "busy"}}}};
        QTest::newRow("data not JSON") << QJsonObject{{"json", QJsonObject{{"code", 200}, {"data", "<html>"}}}};
        QTest::newRow("endless body") << QJsonObject{{"endless_body", true}};
    }
    void catalogueFaultFallsBackToTheCache()
    {
        QFETCH(QJsonObject, fault);
        openWindow();  // a good first run fills the cache
        QCOMPARE(window->modelTiles().size(), 3);
        // Ends the first run. What the second window knows before the server answers can come just
        // from what the first one stored.
        window.reset();

        QJsonObject rule = fault;
        rule.insert(QStringLiteral("path"), CataloguePath);
        // Set after the first run, which needed the good answer to fill the cache.
        sim.setRules({rule});
        plugModelTwo();
        openWindow();
        // The faulty answers hold no models, so three tiles mean that the cache was used.
        QCOMPARE(window->modelTiles().size(), 3);
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 20000));
        // Index 1 is M-TWO in threeModels(), the model of the DSP plugged above.
        QVERIFY(window->modelTiles().at(1)->isSelected());
        QCOMPARE(window->modelTiles().at(1)->label(), QStringLiteral("M-TWO"));
    }

    // Covers the hub cannot use: every tile keeps its name, nothing is cached, memory stays bounded
    // and the window shows before any cover is settled.
    void hostileCoverLeavesANamedTile_data()
    {
        // A QJsonValue and not a string, because one row sends a number where a URL belongs.
        QTest::addColumn<QJsonValue>("cover");   // "{base}" and "{i}" are filled in
        QTest::addColumn<QJsonObject>("answer"); // rule for "/covers/bad/*", empty: none
        QTest::newRow("URL ending in /") << QJsonValue("{base}covers/bad/{i}/") << QJsonObject{{"body", "folder"}};
        QTest::newRow("empty URL") << QJsonValue("") << QJsonObject();
        QTest::newRow("not a string") << QJsonValue(7) << QJsonObject();
        QTest::newRow("dot-dot") << QJsonValue("{base}covers/bad/..") << QJsonObject{{"body", "folder"}};
        QTest::newRow("empty body") << QJsonValue("{base}covers/bad/{i}.png") << QJsonObject{{"body", ""}};
        QTest::newRow("HTML body") << QJsonValue("{base}covers/bad/{i}.png") << QJsonObject{{"body", "<html>404</html>"}};
        // Decoded at 4 bytes a pixel this is 16000 * 16000 * 4 = 1,024,000,000 bytes, far above
        // the 150 MB of growth the test allows, however small the file itself is.
        QTest::newRow("16000 x 16000 PNG") << QJsonValue("{base}covers/bad/{i}.png") << QJsonObject{{"png", QJsonArray{16000, 16000}}};
        // Larger than the allowed growth of 150 MB, so a download held whole in memory fails the
        // test.
        QTest::newRow("200 MB") << QJsonValue("{base}covers/bad/{i}.png") << QJsonObject{{"zeros", 200 * 1024 * 1024}};
        QTest::newRow("stall") << QJsonValue("{base}covers/bad/{i}.png") << QJsonObject{{"hang", true}};
        QTest::newRow("stall mid-body") << QJsonValue("{base}covers/bad/{i}.png")
                                        << QJsonObject{{"png", QJsonArray{300, 80}}, {"stall_after", 100}};
    }
    void hostileCoverLeavesANamedTile()
    {
        QFETCH(QJsonValue, cover);
        QFETCH(QJsonObject, answer);
        QJsonArray models;
        for (int i = 0; i < 8; ++i) {
            QJsonValue url = cover;
            // A value that is not a string is passed on as it is; toString() would turn it into an
            // empty string and repeat the row before it.
            if (cover.isString())
                url = cover.toString().replace("{base}", sim.baseUrl()).replace("{i}", QString::number(i));
            // The same URL serves as both pictures of the tile.
            models << model(QStringLiteral("M-%1").arg(i), QStringLiteral("MOD%1000").arg(i), QJsonArray{url, url});
        }
        sim.setCatalogue({{"macList", models}, {"appList", QJsonArray()}});
        // The rows without an answer have no usable URL, so there is nothing for a rule to match.
        if (!answer.isEmpty()) {
            answer.insert(QStringLiteral("path"), QStringLiteral("/covers/bad/*"));
            sim.setRules({answer});
        }
        if (answer.contains("png")) {  // the simulator makes the image once, before the clock runs
            QTemporaryDir scratch;
            CheckUpgrade::downloadToFile(sim.baseUrl() + "covers/bad/warm.png", scratch.filePath("warm.png"));
        }

        // The peak is a high-water mark: without the reset, the peak of an earlier row would hide
        // the growth of this one.
        QVERIFY(ProcessMemory::resetPeak());
        const qint64 before = ProcessMemory::peakKb();
        openWindow();
        // A window held by even one stalled cover would wait out that cover's whole time limit.
        QVERIFY2(showMs < CoverFetcher::CoverTimeoutMs, qPrintable(QString::number(showMs)));
        QCOMPARE(window->modelTiles().size(), 8);
        // Zero means that every cover has been settled, whether it arrived or failed. Memory and
        // image folder are judged after that point.
        QTRY_COMPARE_WITH_TIMEOUT(window->covers()->waiting(), 0, 20000);
        QVERIFY2(ProcessMemory::grewLessThan(before, 150 * 1024), qPrintable(QString::number(ProcessMemory::peakKb() - before)));
        for (int i = 0; i < 8; ++i) {
            const myPushButton *tile = window->modelTiles().at(i);
            QCOMPARE(tile->label(), QStringLiteral("M-%1").arg(i));
            QVERIFY(tile->width() > 0 && tile->height() > 0);
        }
        // A missing folder would also list no files, so its existence is checked first.
        QVERIFY(QFileInfo(imageDir()).isDir());
        QCOMPARE(QDir(imageDir()).entryList(QDir::Files), QStringList());

        // The next run fetches a failed cover again and still shows the name.
        window.reset();
        openWindow();
        QTRY_COMPARE_WITH_TIMEOUT(window->covers()->waiting(), 0, 20000);
        QCOMPARE(window->modelTiles().at(0)->label(), QStringLiteral("M-0"));
        QCOMPARE(QDir(imageDir()).entryList(QDir::Files), QStringList());
    }

    // A good cover replaces the name when it arrives, is cached, and is shown from the cache next time.
    void goodCoverArrivesAndIsCached()
    {
        const QJsonArray covers{sim.baseUrl() + "files/covers/good.png", sim.baseUrl() + "files/covers/good_hover.png"};
        sim.setCatalogue({{"macList", QJsonArray{model("M-ONE", "ONE10000", covers)}}, {"appList", QJsonArray()}});
        openWindow();
        // Taken before the cover arrives and read again afterwards: the cover has to change this
        // very tile, not one built in its place.
        myPushButton *tile = window->modelTiles().at(0);
        QTRY_COMPARE_WITH_TIMEOUT(window->covers()->waiting(), 0, 10000);
        // An empty label means that the picture has taken the place of the name.
        QCOMPARE(tile->label(), QString());
        QCOMPARE(tile->lookSize(), QSize(260, 80));
        QCOMPARE(QDir(imageDir()).entryList(QDir::Files), QStringList({"good.png", "good_hover.png"}));
        window.reset();

        // From here on the simulator records the second run alone, so the empty list at the end
        // proves that no cover was requested again.
        sim.clearRequests();
        openWindow();
        QCOMPARE(window->modelTiles().at(0)->label(), QString());  // from the cache, before any event
        QCOMPARE(window->modelTiles().at(0)->lookSize(), QSize(260, 80));
        QVERIFY(sim.requestsTo("/files/covers/").isEmpty());
    }

    // A cover that keeps failing is fetched at most twice in one run, however often the tiles are built.
    void failedCoverFetchedAgainOnlyOnce()
    {
        // One cover instead of the usual pair, so the number of requests equals the number of
        // attempts.
        const QString url = sim.baseUrl() + "covers/bad/once.png";
        sim.setRules({QJsonObject{{"path", "/covers/bad/*"}, {"body", "not an image"}}});
        sim.setCatalogue({{"macList", QJsonArray{model("M-ONE", "ONE10000", QJsonArray{url})}}, {"appList", QJsonArray()}});
        openWindow();
        QTRY_COMPARE_WITH_TIMEOUT(window->covers()->waiting(), 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(window->isNetworkAvailable(), 8000);
        // With the first build this makes four builds of the tiles, yet two requests are expected:
        // the first attempt and one repeat.
        for (int refresh = 0; refresh < 3; ++refresh) {
            window->refreshModels();
            QTRY_COMPARE_WITH_TIMEOUT(window->covers()->waiting(), 0, 10000);
            QCOMPARE(window->modelTiles().at(0)->label(), QStringLiteral("M-ONE"));
        }
        QCOMPARE(sim.requestsTo("/covers/bad/once.png").size(), 2);
    }
};

// The window needs a QApplication, which this macro creates.
QTEST_MAIN(ServerFaultsTest)
#include "tst_serverfaults.moc"
