// The updater's start-up rules and its progress ring: the argument check, the one-updater rule
// (a killed updater's segment taken over), the language catalogues and the ring's painting.

#include "CheckUpgrade.h"
#include "MainWindow.h"
#include "RuntimeFolder.h"
#include "QCustomProgressbar.h"
#include "SetLanguage.h"
#include "UpdaterInstance.h"
#include "UpdaterStart.h"
#include "ui/ModalHelper.h"

#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QSharedMemory>
#include <QtTest>

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The limit of 200 also takes in slightly darkened edge pixels of the white digits, but not the
// dark track.
bool isWhite(QRgb pixel)
{
    return qRed(pixel) > 200 && qGreen(pixel) > 200 && qBlue(pixel) > 200;
}

// White digits have a high red value too; the limit on blue keeps them out.
bool isFront(QRgb pixel)
{
    // The filled ring is orange; the track is a dark grey.
    return qRed(pixel) > 200 && qBlue(pixel) < 120;
}

// Columns holding white pixels inside a band of rows.
QPair<int, int> whiteColumns(const QImage &image, int top, int bottom, int left, int right)
{
    // The result is the leftmost and rightmost column with a white pixel, both inclusive. Gaps
    // between digits do not matter, and {-1, -1} means that nothing white was found.
    int first = -1, last = -1;
    for (int x = left; x <= right; ++x) {
        for (int y = top; y <= bottom; ++y) {
            if (isWhite(image.pixel(x, y))) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
        }
    }
    return {first, last};
}

QRgb ringPixel(const QImage &image, double degreesClockwiseFromTop)
{
    // The ring's centre is (116, 116) and the sampled radius 102. Image rows grow downwards, so
    // the cosine is subtracted: 0 degrees reads (116, 14) and 90 degrees reads (218, 116).
    const double radians = degreesClockwiseFromTop * M_PI / 180.0;
    return image.pixel(int(116 + 102 * std::sin(radians)), int(116 - 102 * std::cos(radians)));
}

} // namespace

class TestUpdaterParts : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { stopWatchingModals(); }

    void withoutArgumentsTheLocaleBoxShows_data()
    {
        QTest::addColumn<QLocale::Language>("language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("English") << QLocale::English << QStringLiteral("Warning|Illegal operation!");
        QTest::newRow("Japanese") << QLocale::Japanese << QStringLiteral("ヒント|違法な操作!");
        QTest::newRow("Spanish") << QLocale::Spanish << QStringLiteral("Nota|operación no autorizada!");
        QTest::newRow("Chinese") << QLocale::Chinese << QStringLiteral("警告|非法操作!");
    }
    void withoutArgumentsTheLocaleBoxShows()
    {
        QFETCH(QLocale::Language, language);
        QFETCH(QString, expected);
        // Without arguments there is no language number, so the default locale decides the text
        // and must be set before the call.
        QLocale::setDefault(QLocale(language));
        QString shown;
        // The box blocks runUpdater(), so its handler is armed first.
        whenModalShows<QMessageBox>([&](QMessageBox *box) {
            shown = box->windowTitle() + QLatin1Char('|') + box->text();
            box->accept();
        });
        QCOMPARE(runUpdater({QStringLiteral("UpgradeSoftware")}), 0);
        QCOMPARE(shown, expected);
        // The default locale belongs to the whole process and would carry over into later tests.
        QLocale::setDefault(QLocale::system());
    }

    void secondUpdaterIsRefused()
    {
        UpdaterInstance first;
        // The first instance stays in scope and keeps its hold while the second one tries.
        QVERIFY(first.acquire());
        UpdaterInstance second;
        QVERIFY(!second.acquire());
        second.releaseGuard();
    }

    void killedUpdatersSegmentIsTakenOver()
    {
        // A real updater that holds the segment and then does nothing (item 1 is not JSON).
        QProcess updater;
        updater.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        updater.setProcessEnvironment(environment);
        updater.start(QStringLiteral(ZORIX_BIN_DIR "/UpgradeSoftware"),
                      {QStringLiteral("not json"), QStringLiteral("/nowhere/ZORIX"), QStringLiteral("https://127.0.0.1:1/"),
                       QStringLiteral("type=2"), QStringLiteral("1")});
        QVERIFY(updater.waitForStarted());
        QByteArray output;
        // The updater holds the segment once it prints this line. Trying earlier could win the
        // race and make the check below meaningless.
        while (!output.contains("[updater] running") && updater.waitForReadyRead(20000))
            output += updater.readAll();
        QVERIFY2(output.contains("[updater] running"), output.constData());

        {
            // The inner block ends this instance before the kill, so the later one meets only what
            // the dead updater left behind.
            UpdaterInstance beside;
            QVERIFY(!beside.acquire());
            beside.releaseGuard();
        }
        // A killed process runs no destructors, so it cannot release the segment itself.
        updater.kill();
        QVERIFY(updater.waitForFinished());

        UpdaterInstance after;
        QVERIFY(after.acquire());
    }

    void otherUsersFilesInTheTemporaryFolderStopNothing()
    {
        // No runtime folder from the session, and another user holds the old names in /tmp.
        if (geteuid() != 0)
            QSKIP("needs the superuser to create files of user nobody");
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
        // The guard puts the variable back even when a failed check leaves the function early.
        const auto restore = qScopeGuard([runtime] { qputenv("XDG_RUNTIME_DIR", runtime); });
        const QString temp = QDir::tempPath();
        const QString uid = QString::number(getuid());
        for (const QString &folder : {temp + QStringLiteral("/ZORIX-runtime-") + uid,
                                      temp + QStringLiteral("/ZORIX-updater-") + uid}) {
            QVERIFY(QDir().mkpath(folder));
            // 65534 is the usual number of user nobody. A folder owned by someone else must make
            // the updater choose another place, not stop.
            QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
        }
        {
            // Qt's key files of the old single-updater guard.
            QSharedMemory segment(QStringLiteral("QV_Upgrade"));
            QVERIFY(segment.create(1));
        }
        const QDir tempDir(temp);
        for (const QString &name : tempDir.entryList({QStringLiteral("qipc_*")}, QDir::Files))
            QVERIFY(::chown(QFile::encodeName(tempDir.filePath(name)).constData(), 65534, 65534) == 0);

        UpdaterInstance first;
        QVERIFY(first.acquire());
        // The slash at the end matters: without it, a neighbouring folder whose name merely begins
        // the same way would match.
        QVERIFY(UpdaterInstance::lockFilePath().startsWith(RuntimeFolder::path() + QLatin1Char('/')));
        UpdaterInstance second;
        QVERIFY(!second.acquire());

        const QString updaterFolder = CheckUpgrade::updaterFolder();
        QVERIFY(updaterFolder.startsWith(RuntimeFolder::path() + QLatin1Char('/')));
        QVERIFY(RuntimeFolder::makePrivate(updaterFolder));
        // lstat() does not follow links, so a symbolic link in place of the folder is judged by
        // its own owner and not by that of its target.
        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(updaterFolder).constData(), &info), 0);
        QCOMPARE(info.st_uid, getuid());
    }

    void catalogueFollowsTheLanguageNumber_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("updating");
        QTest::newRow("Chinese") << 1 << QStringLiteral("软件更新 v1.0.0") << QStringLiteral("ZORIX更新中");
        QTest::newRow("English") << 2 << QStringLiteral("Software updates v1.0.0") << QStringLiteral("ZORIX updating");
        QTest::newRow("Japanese") << 3 << QStringLiteral("ソフトウェア更新 v1.0.0") << QStringLiteral("ZORIX更新中");
        QTest::newRow("Spanish") << 4 << QStringLiteral("Actualizaciones de software v1.0.0")
                                 << QStringLiteral("ZORIXActualización");
        QTest::newRow("traditional") << 5 << QStringLiteral("軟件更新 v1.0.0") << QStringLiteral("ZORIX更新中");
    }
    void catalogueFollowsTheLanguageNumber()
    {
        QFETCH(int, number);
        QFETCH(QString, title);
        QFETCH(QString, updating);
        // runUpdater installs the updater's table of catalogues; the box ends it at once.
        whenModalShows<QMessageBox>([](QMessageBox *box) { box->accept(); });
        runUpdater({});
        SetLanguage::instance()->setLanguage(number);
        MainWindow window;
        // The empty address does no harm, as this test never starts a download.
        window.setArguments({QStringLiteral("UpgradeSoftware"), QStringLiteral("{\"macName\":\"ZORIX\",\"pcUrl\":\"\"}"),
                             QStringLiteral("/x/ZORIX"), QString(), QString(), QString::number(number)});
        window.parseArguments();
        QCOMPARE(window.windowTitle(), title);
        // The label is the handed-over product name directly followed by the translated text:
        // "ZORIX" and " updating" in English.
        QCOMPARE(window.label_model->text(), updating);
        // The language object is shared by the whole process, so the next test gets Chinese again.
        SetLanguage::instance()->setLanguage(1);
    }

    void ringIsPaintedPerValue_data()
    {
        QTest::addColumn<int>("value");
        // The values cover one, two and three digits, each with its own position for the number,
        // as well as the empty and the full ring.
        QTest::newRow("0") << 0;
        QTest::newRow("7") << 7;
        QTest::newRow("55") << 55;
        QTest::newRow("100") << 100;
    }
    void ringIsPaintedPerValue()
    {
        QFETCH(int, value);
        QCustomProgressbar bar;
        // The fixed pixel positions in ringPixel() and in the bands below hold for this size only.
        bar.resize(232, 232);
        bar.setValue(value);
        QImage image(232, 232, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        // Without the window background, the black fill stays wherever the bar paints nothing, so
        // a light theme cannot be taken for white digits.
        bar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);

        // So 0 and 7 give 33, 55 gives 51 and 100 gives 65.
        const int x = value == 100 ? 65 : (value <= 9 ? 33 : 51);
        QCOMPARE(QCustomProgressbar::numberX(value), x);
        // The number ends right-aligned at x + 89 (a wide font may reach further left, never cut off),
        // the percent sign starts at x + 96.
        const auto number = whiteColumns(image, 79, 178, 0, x + 93);
        QVERIFY2(number.first >= 0 && number.second <= x + 89 && number.second >= x + 70,
                 qPrintable(QStringLiteral("number at %1..%2").arg(number.first).arg(number.second)));
        // For 55 the sign must begin between columns 147 and 151.
        const auto percent = whiteColumns(image, 118, 147, x + 94, 231);
        QVERIFY2(percent.first >= x + 96 && percent.first <= x + 100,
                 qPrintable(QStringLiteral("percent from %1").arg(percent.first)));

        // The wedge grows clockwise from 12 o'clock.
        const double angle = value * 360.0 / 100.0;
        if (value > 0)
            QVERIFY(isFront(ringPixel(image, angle / 2)));
        if (value < 100)
            QVERIFY(!isFront(ringPixel(image, angle + (360 - angle) / 2)));
        // Two degrees left of the top is the last place to fill, so it may be orange only at 100.
        // This catches a wedge that grows the wrong way.
        QVERIFY(!isFront(ringPixel(image, -2)) || value == 100);
    }
};

QTEST_MAIN(TestUpdaterParts)
#include "tst_updaterparts.moc"
