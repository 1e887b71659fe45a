// The software update hand-over: the updater written into its private folder and started with its
// five arguments (a recording program stands in for it), the failure boxes and the one-dialog rule.

#include "CheckUpgrade.h"
#include "common/FileBytes.h"
#include "HandOverUi.h"
#include "appglobals.h"
#include "machineid.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Records what the hand-over shows; its dialog answers as told.
class RecordingUi : public QObject, public HandOverUi
{
    Q_OBJECT
public:
    // The text and flag are stored before whileOpen runs, so a request made from inside the hook
    // is recorded after this one. The preset answer stands for the user's choice.
    bool runSoftwareUpdateDialog(const QString &updateText, bool testRelease) override
    {
        dialogs << updateText;
        lastTestRelease = testRelease;
        if (whileOpen)
            whileOpen();
        return answer;
    }
    void showInformation(const QString &title, const QString &text) override
    {
        // Title and text are joined with a bar so that one string comparison checks both. The
        // entry is added before the signal goes out, so whoever waits for boxShown finds it in the
        // list.
        boxes << title + QLatin1Char('|') + text;
        emit boxShown();
    }

    bool answer = false;
    bool lastTestRelease = false;
    // Runs while the dialog counts as open, which lets a test call back into the checker from
    // there. Empty means nothing happens.
    std::function<void()> whileOpen;
    QStringList dialogs;
    QStringList boxes;

signals:
    void boxShown();
};

namespace {

} // namespace

class TestHandOver : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir scratch;
    QString recordFile() const { return scratch.path() + QStringLiteral("/record.json"); }

    // Reads the JSON array written by the recording program. A missing or unreadable file gives an
    // empty list, which then fails the comparison with the expected arguments.
    QStringList recordedArguments()
    {
        QFile file(recordFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList arguments;
        for (const QJsonValue value : QJsonDocument::fromJson(file.readAll()).array())
            arguments << value.toString();
        return arguments;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        // Child processes inherit the environment, so this must be set before the first updater is
        // started.
        qputenv("ZORIX_RECORD_FILE", QFile::encodeName(recordFile()));
    }

    void init()
    {
        QFile::remove(recordFile());
        // Each test starts without the updater folder. The second removal deals with a link or
        // plain file standing at that path, which cannot be removed as a folder; its result is
        // ignored because usually nothing is left.
        QDir(CheckUpgrade::updaterFolder()).removeRecursively();
        QFile::remove(CheckUpgrade::updaterFolder());
    }

    void argumentsReachTheUpdater_data()
    {
        QTest::addColumn<int>("languageId");
        QTest::addColumn<QString>("digit");
        QTest::newRow("English") << 1 << QStringLiteral("2");
        QTest::newRow("Chinese") << 2 << QStringLiteral("1");
        QTest::newRow("Japanese") << 3 << QStringLiteral("3");
        // An undecided language passes the same digit as Chinese.
        QTest::newRow("undecided") << 0 << QStringLiteral("1");
    }
    void argumentsReachTheUpdater()
    {
        QFETCH(int, languageId);
        QFETCH(QString, digit);
        // The language is a global that outlives the test, so each row sets it before the
        // hand-over.
        LanguageId = languageId;
        RecordingUi ui;
        CheckUpgrade checker;
        checker.setHandOverUi(&ui);
        QSignalSpy closing(&checker, &CheckUpgrade::closeapp);
        QThread *closedFrom = nullptr;
        // A direct connection runs the lambda in the thread that emits the signal. A queued one
        // would run it in the test's thread and hide an emission from a worker.
        connect(&checker, &CheckUpgrade::closeapp, this, [&closedFrom] { closedFrom = QThread::currentThread(); },
                Qt::DirectConnection);
        // The space, ampersand and quotes in the address would be split or changed if the
        // arguments went through a shell or were joined into one command line.
        const QJsonObject handOver{{QStringLiteral("macName"), QStringLiteral("ZORIX")},
                                   {QStringLiteral("pcUrl"), QStringLiteral("https://h.example/a/b/hub 2.zip?x=1&y=\"2\"")}};
        checker.Upgrade_Software_Func(handOver);
        // The wait counts only signals that arrive after it begins, so closeapp has to come from
        // the event loop and not from inside Upgrade_Software_Func.
        QVERIFY(closing.wait(20000));
        QCOMPARE(closedFrom, QThread::currentThread()); // the window closes itself, never from a worker
        // The hub may ask to close before the started program has written its record, so the file
        // gets its own waiting time.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordFile()), 20000);

        // The order matters: the hand-over as compact JSON, the hub's own path, the log address,
        // the form data for it and the language digit. QJsonObject sorts its keys, so macName
        // comes before pcUrl however the object was filled.
        const QStringList expected{
            QStringLiteral("{\"macName\":\"ZORIX\",\"pcUrl\":\"https://h.example/a/b/hub 2.zip?x=1&y=\\\"2\\\"\"}"),
            QCoreApplication::applicationFilePath(),
            ServerBaseUrl() + QStringLiteral("api/v1/machine/saveCollectionDownloadLog"),
            QStringLiteral("type=2&collectionName=ZORIX&originVersion=") + HubVersion + QStringLiteral("&equipmentId=")
                + getMachineId(),
            digit};
        QCOMPARE(recordedArguments(), expected);
        QVERIFY(ui.boxes.isEmpty());
    }

    void updaterIsPrivateAndReplacesAReadOnlyCopy()
    {
        const QString folder = CheckUpgrade::updaterFolder();
        QVERIFY(QDir().mkpath(folder));
        // This sets mode 0705, so the folder exists but others can read and enter it. The
        // hand-over has to narrow it to 0700.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                  | QFile::ExeOther));
        const QString stale = folder + QStringLiteral("/UpgradeSoftware");
        {
            QFile file(stale);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("old copy");
        }
        // With mode 0400 an ordinary user cannot open the old copy for writing, so the new one has
        // to take its place. The file was closed by the block above, so its content is already on
        // disk.
        QVERIFY(QFile::setPermissions(stale, QFile::ReadOwner));

        RecordingUi ui;
        CheckUpgrade checker;
        checker.setHandOverUi(&ui);
        QSignalSpy closing(&checker, &CheckUpgrade::closeapp);
        checker.Upgrade_Software_Func(QJsonObject{{QStringLiteral("macName"), QStringLiteral("ZORIX")}});
        QVERIFY(closing.wait(20000));

        QCOMPARE(checker.updaterFilePath(), stale);
        QCOMPARE(fileBytes(stale), fileBytes(QStringLiteral(":/exe/UpgradeSoftware")));
        struct stat fileInfo, folderInfo;
        // lstat looks at the entry itself, so a link would show its own mode and not that of its
        // target. The mask drops the file type and keeps the special bits: 0100700 & 07777 gives
        // 0700.
        QCOMPARE(lstat(QFile::encodeName(stale).constData(), &fileInfo), 0);
        QCOMPARE(lstat(QFile::encodeName(folder).constData(), &folderInfo), 0);
        QCOMPARE(int(fileInfo.st_mode & 07777), 0700);
        QCOMPARE(int(folderInfo.st_mode & 07777), 0700);
    }

    void plantedLinkIsRefused()
    {
        // Someone put a link where the private folder goes: nothing is written through it.
        QTemporaryDir elsewhere;
        // Making the link works only because init() has cleared the path.
        QVERIFY(QFile::link(elsewhere.path(), CheckUpgrade::updaterFolder()));
        RecordingUi ui;
        CheckUpgrade checker;
        checker.setHandOverUi(&ui);
        QSignalSpy closing(&checker, &CheckUpgrade::closeapp);
        checker.Upgrade_Software_Func(QJsonObject{{QStringLiteral("macName"), QStringLiteral("ZORIX")}});
        // The refusal is reported during the call, so no waiting is needed, unlike a failed start.
        QCOMPARE(ui.boxes, QStringList{QStringLiteral("提示|无法运行更新程序")});
        QVERIFY(QDir(elsewhere.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        // Gives a late closeapp 300 ms to show up; a passing run spends all of it.
        QVERIFY(!closing.wait(300));
        QFile::remove(CheckUpgrade::updaterFolder());
    }

    void missingUpdaterIsReported()
    {
        RecordingUi ui;
        CheckUpgrade checker;
        checker.setHandOverUi(&ui);
        checker.setUpdaterResource(QStringLiteral(":/exe/no-such-program"));
        checker.Upgrade_Software_Func(QJsonObject());
        QCOMPARE(ui.boxes, QStringList{QStringLiteral("提示|无法运行更新程序")});
    }

    void failedStartKeepsTheHub()
    {
        RecordingUi ui;
        CheckUpgrade checker;
        checker.setHandOverUi(&ui);
        // This resource can be written out but not started. The failure is known only later, so
        // the box arrives through the event loop and has its own text.
        checker.setUpdaterResource(QStringLiteral(":/test/not-a-program"));
        QSignalSpy closing(&checker, &CheckUpgrade::closeapp);
        QSignalSpy boxes(&ui, &RecordingUi::boxShown);
        checker.Upgrade_Software_Func(QJsonObject());
        QVERIFY(boxes.wait(20000));
        QCOMPARE(ui.boxes, QStringList{QStringLiteral("提示|运行更新程序失败")});
        QCOMPARE(closing.count(), 0);
    }

    void oneDialogAtATime()
    {
        RecordingUi ui;
        CheckUpgrade checker;
        checker.setHandOverUi(&ui);
        // Starts as true, so the check below passes only if the nested request really ran and was
        // turned down.
        bool secondResult = true;
        ui.answer = true;
        ui.whileOpen = [&] { secondResult = checker.showSoftwareUpdateDialog(QStringLiteral("second"), false); };
        {
            // The block destroys the settings object, which writes the value out before the dialog
            // code reads it.
            QSettings declined = hubSettings(QStringLiteral("upgrade_app"));
            declined.setValue(QStringLiteral("ZORIX"), QStringLiteral("V9.9.9"));
        }
        QVERIFY(checker.showSoftwareUpdateDialog(QStringLiteral("first"), true));
        QVERIFY(!secondResult);
        QCOMPARE(ui.dialogs, QStringList{QStringLiteral("first")});
        QVERIFY(ui.lastTestRelease);
        // Updating forgets the declined version.
        QVERIFY(!hubSettings(QStringLiteral("upgrade_app")).contains(QStringLiteral("ZORIX")));
        // Closed again: the next request is shown.
        ui.whileOpen = nullptr;
        QVERIFY(checker.showSoftwareUpdateDialog(QStringLiteral("third"), false));
    }

    void nothingWithoutACatalogue()
    {
        RecordingUi ui;
        CheckUpgrade checker;
        checker.setHandOverUi(&ui);
        QVERIFY(!checker.checkSoftwareUpdate(true));
        QVERIFY(ui.dialogs.isEmpty());
    }
};

// The event loop and applicationFilePath() need a core application, but no display is needed
// because RecordingUi replaces the windows.
QTEST_GUILESS_MAIN(TestHandOver)
#include "tst_handover.moc"
