// Start-up: scale factor, style-sheet rescaling, language restore, single instance, debug lines.

#include "SetLanguage.h"
#include "appglobals.h"
#include "debuglog.h"
#include "hubentry.h"
#include "instancelock.h"
#include "RuntimeFolder.h"
#include "startup.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList capturedLines;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    capturedLines << message;
}

QSettings settingRecord()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, QStringLiteral("setting"));
}

} // namespace

class StartupTest : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        QSettings record(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, QStringLiteral("setting"));
        record.clear();
        record.sync();
        LanguageId = 0;
    }

    void scaleFactor_data()
    {
        QTest::addColumn<double>("dpi");
        QTest::addColumn<QSize>("available");
        QTest::addColumn<float>("expected");
        QTest::newRow("96 dpi, exactly the design size") << 96.0 << QSize(1058, 692) << 0.95f;
        QTest::newRow("96 dpi, one pixel larger") << 96.0 << QSize(1059, 693) << 1.0f;
        QTest::newRow("96 dpi, height too small") << 96.0 << QSize(1920, 692) << 0.95f;
        QTest::newRow("144 dpi, 1920 x 1040") << 144.0 << QSize(1920, 1040) << 1.5f;
        QTest::newRow("144 dpi, 1920 x 1038") << 144.0 << QSize(1920, 1038) << 1.45f;
        QTest::newRow("120 dpi, 1366 x 728") << 120.0 << QSize(1366, 728) << 1.05f;
        QTest::newRow("192 dpi on a full-HD laptop") << 192.0 << QSize(1920, 1050) << 1.5f;
        QTest::newRow("offscreen 800 x 600") << 96.0 << QSize(800, 600) << 0.75f;
    }
    void scaleFactor()
    {
        QFETCH(double, dpi);
        QFETCH(QSize, available);
        QFETCH(float, expected);
        const float factor = Startup::computeScaleFactor(dpi, available);
        QVERIFY2(qAbs(factor - expected) < 1e-4f, qPrintable(QString::number(double(factor))));
        QVERIFY(Startup::DesignWidth * factor < available.width());
        QVERIFY(Startup::DesignHeight * factor < available.height());
    }

    void scaleFactorNeverReachesZero()
    {
        const float factor = Startup::computeScaleFactor(96.0, QSize(0, 0));
        QVERIFY(factor > 0.0f);
    }

    void rescaleStyleSheet_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<float>("factor");
        QTest::addColumn<QString>("expected");
        QTest::newRow("12px at 1.5") << "font-size:12px;" << 1.5f << "font-size:18px;";
        QTest::newRow("1px at 1.2") << "border:1px solid;" << 1.2f << "border:1px solid;";
        QTest::newRow("0px") << "margin:0px;" << 1.5f << "margin:0px;";
        QTest::newRow("upper-case PX") << "font-size:12PX;" << 1.5f << "font-size:18PX;";
        QTest::newRow("decimal keeps its integer part") << "width:1.5px;" << 2.0f << "width:1.10px;";
        QTest::newRow("half rounds away from zero") << "width:5px;" << 1.5f << "width:8px;";
        QTest::newRow("sign stays") << "margin:-3px;" << 2.0f << "margin:-6px;";
        QTest::newRow("several values") << "a{width:10px;height:20px}b{top:3px}" << 1.25f
                                        << "a{width:13px;height:25px}b{top:4px}";
        QTest::newRow("value at the very end") << "x:4px" << 1.5f << "x:6px";
        QTest::newRow("number too large for an int") << "x:99999999999px;" << 1.5f << "x:0px;";
        QTest::newRow("digits without px untouched") << "color:#112233; x:7px" << 2.0f << "color:#112233; x:14px";
        QTest::newRow("0.95 rounds like the float product") << "x:10px;" << 0.95f << "x:10px;";
    }
    void rescaleStyleSheet()
    {
        QFETCH(QString, sheet);
        QFETCH(float, factor);
        QFETCH(QString, expected);
        QCOMPARE(Startup::rescaleStyleSheet(sheet, factor), expected);
    }

    void styleSheetStopsAtNulByte()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(QByteArray("a{width:2px}\0b{width:3px}", 25));
        file.close();
        QCOMPARE(Startup::readStyleSheet(file.fileName()), QStringLiteral("a{width:2px}"));
        QVERIFY(Startup::readStyleSheet(QStringLiteral(":/no/such.qss")).isNull());
    }

    void referenceScreenWithOneScreen()
    {
        const QList<QScreen *> screens = QGuiApplication::screens();
        QCOMPARE(Startup::chooseReferenceScreen(0, screens, QGuiApplication::primaryScreen()), 0);
        QCOMPARE(Startup::chooseReferenceScreen(5, screens, QGuiApplication::primaryScreen()), 0);
        QCOMPARE(Startup::chooseReferenceScreen(-1, screens, QGuiApplication::primaryScreen()), 0);
        QCOMPARE(Startup::chooseReferenceScreen(0, {}, nullptr), -1);
    }

    // Runs last among the language cases: the switch is one instance per process and remembers its language.
    void languageRestore_data()
    {
        QTest::addColumn<QVariant>("saved");
        QTest::addColumn<int>("expectedId");
        QTest::addColumn<int>("expectedCatalogue");
        QTest::addColumn<QString>("languageWord");
        QTest::newRow("nothing saved: Japanese") << QVariant() << 3 << 3 << QStringLiteral("言語");
        QTest::newRow("English") << QVariant(1) << 1 << 1 << QStringLiteral("Language");
        QTest::newRow("not a number reads 0: Japanese") << QVariant("abc") << 3 << 3 << QStringLiteral("言語");
        QTest::newRow("7: no catalogue") << QVariant(7) << 7 << 7 << QStringLiteral("语言");
        QTest::newRow("Chinese: switch untouched") << QVariant(2) << 2 << 7 << QStringLiteral("语言");
    }
    void languageRestore()
    {
        QFETCH(QVariant, saved);
        QFETCH(int, expectedId);
        QFETCH(int, expectedCatalogue);
        QFETCH(QString, languageWord);
        {
            QSettings record = settingRecord();
            if (saved.isValid())
                record.setValue(QStringLiteral("langID"), saved);
        }
        HubEntry::restoreLanguage();
        QCOMPARE(LanguageId, expectedId);
        QCOMPARE(SetLanguage::instance()->currentLanguage(), expectedCatalogue);
        QCOMPARE(QCoreApplication::translate("MainWindow", "语言"), languageWord);
        QCOMPARE(settingRecord().contains(QStringLiteral("langID")), saved.isValid());
    }

    void languageSwitchSignals()
    {
        SetLanguage *languages = SetLanguage::instance();
        QSignalSpy changed(languages, &SetLanguage::LanguageChaned);
        languages->setLanguage(1);
        languages->setLanguage(1);
        QCOMPARE(changed.count(), 1);
        languages->setLanguage(3);
        QCOMPARE(QCoreApplication::translate("MainWindow", "语言"), QStringLiteral("言語"));
        languages->setLanguage(2);
        QCOMPARE(QCoreApplication::translate("MainWindow", "语言"), QStringLiteral("语言"));
        QCOMPARE(changed.count(), 3);
    }

    void alreadyRunningBox_data()
    {
        QTest::addColumn<int>("languageId");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("Chinese") << 2 << "提示" << "应用运行中，请勿重复打开!";
        QTest::newRow("Japanese") << 3 << "ヒント" << "アプリケーション実行中、繰り返し開かないでください";
        QTest::newRow("English") << 1 << "Tip" << "Program hasbeen running!";
        QTest::newRow("unknown") << 7 << "Tip" << "Program hasbeen running!";
    }
    void alreadyRunningBox()
    {
        QFETCH(int, languageId);
        QFETCH(QString, title);
        QFETCH(QString, text);
        LanguageId = languageId;
        QString shownTitle, shownText;
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                shownTitle = box->windowTitle();
                shownText = box->text();
                box->accept();
            }
        });
        closer.start(10);
        QCOMPARE(HubEntry::refuseSecondInstance(), 0);
        QCOMPARE(shownTitle, title);
        QCOMPARE(shownText, text);
    }

    void secondInstanceRefusedAndCrashedLockTakenOver()
    {
        QProcess hub;
        hub.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        hub.start(QStringLiteral(ZORIX_BIN_DIR "/ZORIX"), QStringList());
        QVERIFY(hub.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(InstanceLock::lockFilePath()), 20000);
        {
            InstanceLock second;
            QVERIFY(!second.acquire());
        }
        // A crashed instance leaves its lock file behind; the next start takes it over.
        hub.kill();
        QVERIFY(hub.waitForFinished());
        QVERIFY(QFile::exists(InstanceLock::lockFilePath()));
        InstanceLock next;
        QVERIFY(next.acquire());
    }

    void startsWhenAnotherUserTookTheTemporaryNames()
    {
        // No runtime folder from the session, and another user made every name the hub once used
        // in the shared temporary folder: the hub still starts, with a private folder of its own.
        if (geteuid() != 0)
            QSKIP("needs the superuser to create folders of user nobody");
        const QString base = QDir::tempPath() + QStringLiteral("/ZORIX-runtime-") + QString::number(getuid());
        QStringList taken{base};
        for (int next = 1; next < 8; ++next)
            taken << base + QLatin1Char('-') + QString::number(next);
        for (const QString &folder : qAsConst(taken)) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
        const QString folder = RuntimeFolder::path();
        qputenv("XDG_RUNTIME_DIR", runtime);
        QVERIFY(!folder.isEmpty());
        QVERIFY(!taken.contains(folder));

        QProcess hub;
        hub.setProcessEnvironment(environment);
        hub.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        hub.start(QStringLiteral(ZORIX_BIN_DIR "/ZORIX"), QStringList());
        QVERIFY(hub.waitForStarted());
        // The window's message socket is up in the hub's private folder, next to its lock.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder + QStringLiteral("/ZORIX-hub")), 20000);
        QVERIFY(QFile::exists(folder + QStringLiteral("/ZORIX.lock")));
        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);
        QCOMPARE(info.st_uid, getuid());
        hub.kill();
        QVERIFY(hub.waitForFinished());
    }

    void lockFileInTheRuntimeFolder()
    {
        QCOMPARE(InstanceLock::lockFilePath(), RuntimeFolder::path() + QStringLiteral("/ZORIX.lock"));
    }

    void writeLogLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::newRow("empty") << QString() << QStringLiteral("QTlog \"\"");
        QTest::newRow("Chinese stays") << QStringLiteral("支持SSL") << QStringLiteral("QTlog \"支持SSL\"");
        QTest::newRow("quote escaped") << QStringLiteral("a\"b\\c") << QStringLiteral("QTlog \"a\\\"b\\\\c\"");
        QTest::newRow("line feed escaped") << QStringLiteral("a\nb") << QStringLiteral("QTlog \"a\\nb\"");
    }
    void writeLogLines()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        capturedLines.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        writeLog(text);
        qInstallMessageHandler(previous);
        QCOMPARE(capturedLines, QStringList{line});
    }
};

QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
