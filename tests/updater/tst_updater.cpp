// The updater's window against the vendor simulator: download, the download-log POST, the wait for
// the hub to close, the install beside the old hub and the start of the new one; every failed
// install leaves the old hub as it was.

#include "CheckUpgrade.h"
#include "DownLoadFileHttps.h"
#include "MainWindow.h"
#include "QCustomProgressbar.h"
#include "common/DebugLines.h"
#include "common/FileBytes.h"
#include "common/VendorSimProcess.h"
#include "ui/ModalHelper.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

// The hub file that each test starts from. It lacks the text "hub V9.9.9", which is how the tests
// tell the old hub from the installed one, and it is compared byte for byte.
const QByteArray OldHub = "#!/bin/sh\n# the hub that works\nexit 0\n";

// Hidden and system entries are listed too, so a journal or set-aside copy left behind shows up in
// the comparisons. The sort goes by character code, capitals first, so expected lists must read
// README.txt, the ZORIX-T name, translations.
QStringList folderEntries(const QString &folder)
{
    QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    entries.sort();
    return entries;
}

// The text must equal the button's label exactly. The result is null when none matches, and the
// callers click it without a check.
QAbstractButton *buttonWithText(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *button : box->buttons()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// Makes a file or folder impossible to change, also for the superuser (who ignores permissions).
bool lock(const QString &path)
{
    // The superuser needs the immutable attribute, which not every file system offers. A chattr
    // that fails or cannot be started gives a non-zero result, hence false, and the callers then
    // skip the test.
    if (geteuid() == 0)
        return QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path}) == 0;
    // For a normal user, a folder without the write permission is enough: no entry can be created,
    // renamed or removed in it.
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
}

void unlock(const QString &path)
{
    // The immutable attribute has to go first, because an immutable file or folder refuses a
    // change of permissions as well. Results are ignored, so the call also suits paths that were
    // not locked or do not exist.
    if (geteuid() == 0)
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path});
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

// One simulator and one scratch folder serve the whole run, while init() builds a new hub folder
// for each test. The windows run in this process, except in the kill test, which needs an updater
// that can die.
class TestUpdater : public QObject
{
    Q_OBJECT
private:
    // Shared by the tests, so a test that counts requests takes the number beforehand and compares
    // against it. init() clears the fault rules.
    VendorSimProcess sim;
    // Held by pointer so that init() can replace it. Replacing it deletes the previous folder,
    // which works only after cleanup() has unlocked it.
    std::unique_ptr<QTemporaryDir> hubFolder;
    // Holds the start marker and the fake hub. They stay out of the hub folder because its listing
    // is compared entry by entry.
    QTemporaryDir scratch;

    // A product name of this run only: hubs of other programs on the machine never look like ours.
    const QString product = QStringLiteral("ZORIX-T%1").arg(QCoreApplication::applicationPid());

    // The hub's file name is the product name, the same string that is handed over as "macName".
    QString hubPath() const { return hubFolder->path() + QLatin1Char('/') + product; }
    QString packageUrl(const QString &kind, const QString &fileName = QStringLiteral("ZORIX_V9.9.9.zip")) const
    {
        // The file name may bring a query of its own. "ZORIX%20V9.zip?token=a%2Fb&x=1" must be
        // continued with "&name=", since a second question mark would become part of the value of
        // x.
        const QString url = sim.hubPackageUrl(kind, fileName);
        return url + (url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) + QStringLiteral("name=")
               + product;
    }
    // The installed hub reports here that it runs. The path reaches it through
    // ZORIX_HUB_STARTED_FILE, and init() removes the file so that an earlier start does not count.
    QString startedFile() const { return scratch.path() + QStringLiteral("/hub-started.txt"); }
    QString logBody() const { return CheckUpgrade::downloadLogBody(QStringLiteral("0123456789abcdef0123456789abcdef")); }

    // Gives a window that is shown and has its arguments parsed, but has not begun to download.
    // The caller attaches its signal spies first and then calls startDownload(). The last
    // argument, 1, is the number for Chinese, the language of the label texts compared below.
    std::unique_ptr<MainWindow> makeWindow(const QString &packageUrl)
    {
        auto window = std::make_unique<MainWindow>();
        // An empty address is passed on as an empty "pcUrl", which the test of the missing package
        // address relies on.
        const QJsonObject handOver{{QStringLiteral("macName"), product},
                                   {QStringLiteral("pcUrl"), packageUrl}};
        window->setArguments({QStringLiteral("UpgradeSoftware"),
                              QString::fromUtf8(QJsonDocument(handOver).toJson(QJsonDocument::Compact)), hubPath(),
                              CheckUpgrade::downloadLogUrl(), logBody(), QStringLiteral("1")});
        window->show();
        window->parseArguments();
        return window;
    }

    // A separate updater process; killStep empty runs it without a stop.
    void startUpdaterProcess(QProcess &process, const QString &url, const QByteArray &killStep, int pass)
    {
        // Starting from this process's environment hands the child what initTestCase() exported,
        // the simulator's settings included.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Sends Qt's messages to the error stream whatever the platform's default is. With the
        // merged channels below, the caller can then read the "[updater]" lines from the process
        // output.
        environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        // A kill step set in the surrounding environment would otherwise also stop a run that is
        // meant to go through.
        environment.remove(QStringLiteral("ZORIX_TEST_KILL_AT"));
        if (!killStep.isEmpty()) {
            environment.insert(QStringLiteral("ZORIX_TEST_KILL_AT"), QString::fromLatin1(killStep));
            // The kill comes when the step is reached for this time: "rename" with 3 lets two
            // moves pass and stops at the third.
            environment.insert(QStringLiteral("ZORIX_TEST_KILL_COUNT"), QString::number(pass));
        }
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        const QJsonObject handOver{{QStringLiteral("macName"), product}, {QStringLiteral("pcUrl"), url}};
        // QProcess supplies the program name itself, so the list begins with the JSON, unlike the
        // one in makeWindow().
        process.start(QStringLiteral(ZORIX_BIN_DIR "/updater-killpoints"),
                      {QString::fromUtf8(QJsonDocument(handOver).toJson(QJsonDocument::Compact)), hubPath(),
                       CheckUpgrade::downloadLogUrl(), logBody(), QStringLiteral("1")});
        // A failed check returns from this helper only. The caller notices through its own checks,
        // because a process that never started neither finishes nor prints anything.
        QVERIFY(process.waitForStarted());
    }

    // Compares contents and also the exact listing, so a forgotten journal, backup or
    // half-unpacked folder fails the test too. It fits only tests that add nothing to the folder
    // made by init().
    void verifyOldHubUntouched()
    {
        QCOMPARE(fileBytes(hubPath()), OldHub);
        QCOMPARE(fileBytes(hubFolder->path() + QStringLiteral("/README.txt")), QByteArray("old readme\n"));
        QCOMPARE(folderEntries(hubFolder->path()), (QStringList{QStringLiteral("README.txt"), product}));
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        sim.exportEnvironment();
        QVERIFY(scratch.isValid());
        // Set in this process's own environment, so that a hub started from a window here, or from
        // a separate updater, inherits it.
        qputenv("ZORIX_HUB_STARTED_FILE", QFile::encodeName(startedFile()));
        // A stalled download fails in seconds rather than the real half minute.
        DownLoadFileHttps::setTimeLimits(3000, 3);
        // Some tests check refusals and answers through the logged lines. init() empties the list,
        // so a match comes from the current test.
        startKeepingDebugLines();
    }

    void init()
    {
        hubFolder = std::make_unique<QTemporaryDir>();
        QVERIFY(hubFolder->isValid());
        QFile hub(hubPath());
        QVERIFY(hub.open(QIODevice::WriteOnly));
        hub.write(OldHub);
        hub.close();
        // The old hub must be executable, because the kill test asks for a runnable hub whichever
        // version is in place.
        QVERIFY(hub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QFile readme(hubFolder->path() + QStringLiteral("/README.txt"));
        QVERIFY(readme.open(QIODevice::WriteOnly));
        // The text reaches the disk when the file object closes at the end of init(), before the
        // test body runs.
        readme.write("old readme\n");
        QFile::remove(startedFile());
        sim.clearRules();
        debugLines.clear();
    }

    void cleanup()
    {
        stopWatchingModals();
        if (hubFolder) {
            // Runs after failed and skipped tests as well. A folder left locked could not be
            // deleted by QTemporaryDir. The translations folder often does not exist, which
            // unlock() tolerates.
            unlock(hubFolder->path() + QStringLiteral("/translations"));
            unlock(hubFolder->path());
        }
    }

    void goodPackageReplacesAndStartsTheHub_data()
    {
        QTest::addColumn<QString>("fileName");
        // The name expected on disk, with the query dropped and the escapes decoded: %20 becomes a
        // blank.
        QTest::addColumn<QString>("writtenName");
        QTest::newRow("plain") << QStringLiteral("ZORIX_V9.9.9.zip") << QStringLiteral("ZORIX_V9.9.9.zip");
        // The file is the one the downloader wrote, named after the path, not the query.
        QTest::newRow("query") << QStringLiteral("ZORIX%20V9.zip?token=a%2Fb&x=1") << QStringLiteral("ZORIX V9.zip");
    }
    void goodPackageReplacesAndStartsTheHub()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, writtenName);
        // Earlier tests have posted logs to the same simulator, so only the difference counts.
        const int logsBefore = sim.downloadLogs().size();
        auto window = makeWindow(packageUrl(QStringLiteral("good"), fileName));
        // Attached before the download starts, so that no signal can be missed.
        QSignalSpy installed(window.get(), &MainWindow::installFinished);
        QSignalSpy finished(window.get(), &MainWindow::finished);
        window->startDownload();
        // The signal comes after the new hub has been launched, not just copied; the "nostart"
        // package shows that a failed launch reports false here.
        QVERIFY(installed.wait(30000));
        QCOMPARE(installed.first().first().toBool(), true);
        QCOMPARE(window->label_model->text(), QStringLiteral("软件更新成功"));

        QVERIFY(fileBytes(hubPath()).contains("hub V9.9.9"));
        // The install is flushed once the new hub runs; its journal and set-aside copies go then.
        QTRY_COMPARE_WITH_TIMEOUT(folderEntries(hubFolder->path()),
                                  (QStringList{QStringLiteral("README.txt"), product, QStringLiteral("translations")}),
                                  20000);
        QVERIFY(QFileInfo(hubPath()).isExecutable());
        QVERIFY(QFile::exists(window->downloadFolder() + QLatin1Char('/') + writtenName));

        QVERIFY(!finished.isEmpty() || finished.wait(20000)); // it may have come while the install settled
        QCOMPARE(finished.first().first().toInt(), 0);
        // The new hub is a process of its own and may write its marker after the updater has
        // reported the end, hence the polling.
        QTRY_VERIFY_WITH_TIMEOUT(fileBytes(startedFile()).contains("hub V9.9.9 started"), 10000);

        // The download log went out once, as the hub built it.
        const QList<QJsonObject> logs = sim.downloadLogs();
        QCOMPARE(logs.size(), logsBefore + 1);
        // The simulator keeps the raw body in base64. Decoding it compares the exact bytes sent,
        // so a second round of escaping would be noticed.
        QCOMPARE(QByteArray::fromBase64(logs.last().value(QStringLiteral("body_base64")).toString().toLatin1()),
                 logBody().toUtf8());
        QCOMPARE(logs.last().value(QStringLiteral("content_type")).toString(),
                 QStringLiteral("application/x-www-form-urlencoded"));
    }

    void failedInstallLeavesTheOldHub_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("readOnlyFolder");
        QTest::newRow("corrupt") << QStringLiteral("corrupt") << false;
        QTest::newRow("no hub executable") << QStringLiteral("nohub") << false;
        QTest::newRow("hostile entries") << QStringLiteral("hostile") << false;
        // Here the package is sound and only the target refuses, so the failure must come from the
        // folder itself.
        QTest::newRow("read-only hub folder") << QStringLiteral("good") << true;
    }
    void failedInstallLeavesTheOldHub()
    {
        QFETCH(QString, kind);
        QFETCH(bool, readOnlyFolder);
        // A skip rather than a failure, since the missing ability is the machine's and not the
        // updater's.
        if (readOnlyFolder && !lock(hubFolder->path()))
            QSKIP("the hub folder cannot be made read-only here");
        auto window = makeWindow(packageUrl(kind));
        QSignalSpy installed(window.get(), &MainWindow::installFinished);
        QSignalSpy finished(window.get(), &MainWindow::finished);
        window->startDownload();
        QVERIFY(installed.wait(30000));
        QCOMPARE(installed.first().first().toBool(), false);

        verifyOldHubUntouched();
        // An archive entry that climbs one level, such as ../escaped.txt, would land beside the
        // hub folder and not in it, where the listing above cannot see it.
        QVERIFY(!QFile::exists(QFileInfo(hubFolder->path()).absolutePath() + QStringLiteral("/escaped.txt")));
        // isHidden() reads the widget's own state, which does not depend on whether the window is
        // really on screen.
        QVERIFY(!window->QBtn_retry->isHidden());
        QVERIFY(window->progressBar->isHidden());
        QVERIFY(window->label_loadover->isHidden());
        QCOMPARE(window->label_model->text(), QStringLiteral("软件解压更新失败"));
        // The hint names what the user can act on: the folder when it cannot be written, otherwise
        // the package file.
        if (readOnlyFolder)
            QVERIFY(window->label_download_tie->text().contains(hubFolder->path()));
        else
            QVERIFY(window->label_download_tie->text().contains(QStringLiteral("ZORIX_V9.9.9.zip")));
        // After a failure the window has to stay open for the retry. Waiting out the 2.5 seconds
        // is the proof, so each row takes at least that long.
        QVERIFY(!finished.wait(2500));
        QVERIFY(!QFile::exists(startedFile()));
    }

    void failedReplaceRestoresTheOldFiles()
    {
        // The old "translations" folder cannot be moved away: the files already replaced go back.
        const QString translations = hubFolder->path() + QStringLiteral("/translations");
        QVERIFY(QDir().mkpath(translations));
        QFile note(translations + QStringLiteral("/notes.txt"));
        QVERIFY(note.open(QIODevice::WriteOnly));
        note.write("old notes\n");
        note.close();
        // The user is checked first, so lock() does not run at all for a normal user.
        if (geteuid() != 0 || !lock(translations))
            QSKIP("needs the immutable attribute (superuser) to make a rename fail");

        auto window = makeWindow(packageUrl(QStringLiteral("good")));
        QSignalSpy installed(window.get(), &MainWindow::installFinished);
        window->startDownload();
        QVERIFY(installed.wait(30000));
        QCOMPARE(installed.first().first().toBool(), false);
        QCOMPARE(fileBytes(hubPath()), OldHub);
        QCOMPARE(fileBytes(hubFolder->path() + QStringLiteral("/README.txt")), QByteArray("old readme\n"));
        QCOMPARE(fileBytes(translations + QStringLiteral("/notes.txt")), QByteArray("old notes\n"));
        // The exact listing shows that the rollback also removed its journal and set-aside copies.
        // The old notes.txt above shows that the folder is still the old one.
        QCOMPARE(folderEntries(hubFolder->path()), (QStringList{QStringLiteral("README.txt"), product,
                                                                QStringLiteral("translations")}));
        QVERIFY(!window->QBtn_retry->isHidden());
    }

    void retryAfterAFailedDownload_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::newRow("server error") << QJsonObject{{"status", 500}, {"body", "broken"}};
        // The server sends 100 bytes and then goes silent. The short time limits from
        // initTestCase() end the wait.
        QTest::newRow("stall mid-body") << QJsonObject{{"stall_after", 100}};
        // Ends cleanly, short of its announced length: a failed download, not a package that fails to open.
        QTest::newRow("chunked body shorter than its length")
            << QJsonObject{{"chunked", true}, {"headers", QJsonObject{{"Content-Length", "10000000"}}}};
    }
    void retryAfterAFailedDownload()
    {
        QFETCH(QJsonObject, fault);
        fault.insert(QStringLiteral("path"), QStringLiteral("/hub-package/*"));
        // The fault strikes a single request, so the click on retry gets the good package from the
        // same address.
        fault.insert(QStringLiteral("times"), 1);
        sim.setRules({fault});
        auto window = makeWindow(packageUrl(QStringLiteral("good")));
        QSignalSpy failed(window.get(), &MainWindow::sigDownFailed);
        QSignalSpy installed(window.get(), &MainWindow::installFinished);
        window->startDownload();
        // The visible retry button marks the end of the failed attempt; the labels are checked
        // only after that.
        QTRY_VERIFY_WITH_TIMEOUT(!window->QBtn_retry->isHidden(), 20000);
        QCOMPARE(window->label_download_tie->text(), QStringLiteral("请确保网络通畅"));
        QCOMPARE(window->label_model->text(), QStringLiteral("软件更新失败"));
        QVERIFY(window->progressBar->isHidden());
        verifyOldHubUntouched();

        // The click is handled before mouseClick() returns. The next two checks therefore see the
        // state set by the handler itself, before a network reply can be processed.
        QTest::mouseClick(window->QBtn_retry, Qt::LeftButton);
        QVERIFY(window->QBtn_retry->isHidden());
        QCOMPARE(window->label_download_tie->text(), QStringLiteral("软件正在下载，请勿关闭窗口"));
        QVERIFY(installed.wait(30000));
        QCOMPARE(installed.first().first().toBool(), true);
        QVERIFY(fileBytes(hubPath()).contains("hub V9.9.9"));
    }

    void emptyPackageAddressIsReported()
    {
        auto window = makeWindow(QString());
        QString text;
        // Must be armed before startDownload(): the message box blocks that call until it is
        // closed, so a later line could not reach it. The text is filled in by the time the call
        // returns.
        whenModalShows<QMessageBox>([&](QMessageBox *box) {
            text = box->windowTitle() + QLatin1Char('|') + box->text();
            box->accept();
        });
        window->startDownload();
        QCOMPARE(text, QStringLiteral("提示|下载地址错误"));
    }

    void addressThatIsNoUrlFailsWithRetry()
    {
        auto window = makeWindow(QStringLiteral("https://[::1/ZORIX.zip"));
        window->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(!window->QBtn_retry->isHidden(), 20000);
        QCOMPARE(window->label_model->text(), QStringLiteral("软件更新失败"));
        verifyOldHubUntouched();
    }

    void stillRunningHubIsAskedToClose()
    {
        // A process that carries the hub's name, as the old hub would.
        const QString fake = scratch.path() + QLatin1Char('/') + product;
        // QFile::copy() refuses to overwrite, so a file from before has to go first. Linux keeps
        // 15 characters of a process name; "ZORIX-T" with a process number of up to seven digits
        // has at most 14 and is not cut.
        QFile::remove(fake);
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), fake));
        QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcess hub;
        hub.start(fake, {QStringLiteral("300")});
        QVERIFY(hub.waitForStarted());

        auto window = makeWindow(packageUrl(QStringLiteral("good")));
        QSignalSpy finished(window.get(), &MainWindow::finished);
        QStringList prompts;
        // "Closed" while it still runs asks again; then "Closed" after it really ended goes on.
        whenModalShows<QMessageBox>([&](QMessageBox *box) {
            prompts << box->text();
            buttonWithText(box, QStringLiteral("已关闭"))->click();
            // The second box is opened by the same waitForHubClosed() call, so its handler has to
            // be in place before this one returns.
            whenModalShows<QMessageBox>([&](QMessageBox *again) {
                prompts << again->text();
                hub.kill();
                // Waiting collects the ended process. Without it, a dead entry with the hub's name
                // could remain in the process table while the updater looks again.
                hub.waitForFinished();
                buttonWithText(again, QStringLiteral("已关闭"))->click();
            });
        });
        QVERIFY(window->waitForHubClosed());
        const QString prompt = QStringLiteral("请关闭%1应用以便继续更新").arg(product);
        QCOMPARE(prompts, (QStringList{prompt, prompt}));
        // Closing the hub as asked lets the update go on, so the updater must not have announced
        // its end.
        QCOMPARE(finished.count(), 0);

        // "Cancel" ends the updater with 0.
        hub.start(fake, {QStringLiteral("300")});
        QVERIFY(hub.waitForStarted());
        whenModalShows<QMessageBox>([&](QMessageBox *box) {
            buttonWithText(box, QStringLiteral("取消"))->click();
        });
        // False tells the caller not to install. The end is announced before the call returns, so
        // the count can be checked without waiting.
        QVERIFY(!window->waitForHubClosed());
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toInt(), 0);
        hub.kill();
        hub.waitForFinished();
    }

    void plainHttpPackageAddressRefused()
    {
        // The package is code that runs next: an http:// address is refused before any download.
        const int downloadsBefore = sim.requestsTo(QStringLiteral("/hub-package/")).size();
        QString plain = packageUrl(QStringLiteral("good"));
        // Only the scheme changes; host, path and query remain those of a package that would
        // install.
        plain.replace(QStringLiteral("https://"), QStringLiteral("http://"));
        auto window = makeWindow(plain);
        window->startDownload();
        // Checked without waiting, because the refusal happens inside startDownload() itself.
        QVERIFY(!window->QBtn_retry->isHidden());
        QCOMPARE(window->label_model->text(), QStringLiteral("软件更新失败"));
        QVERIFY(debugLineIndex(QStringLiteral("[updater] package address refused, not HTTPS")) >= 0);
        QCOMPARE(sim.requestsTo(QStringLiteral("/hub-package/")).size(), downloadsBefore);
        verifyOldHubUntouched();
    }

    void hubThatDoesNotStartIsNoSuccess()
    {
        // This package unpacks and installs, but its hub does not come up. Success depends on a
        // running hub and not on files in place.
        auto window = makeWindow(packageUrl(QStringLiteral("nostart")));
        QSignalSpy installed(window.get(), &MainWindow::installFinished);
        QSignalSpy finished(window.get(), &MainWindow::finished);
        window->startDownload();
        QVERIFY(installed.wait(30000));
        QCOMPARE(installed.first().first().toBool(), false);
        QVERIFY(debugLineIndex(QStringLiteral("Failed to start the application.")) >= 0);
        QCOMPARE(window->label_model->text(), QStringLiteral("软件更新失败"));
        QVERIFY(!window->QBtn_retry->isHidden());
        QVERIFY(window->progressBar->isHidden());
        // The window must stay open with its retry button instead of ending as it does after a
        // success.
        QVERIFY(!finished.wait(2500));
    }

    void killedUpdaterLeavesOneWholeHub_data()
    {
        QTest::addColumn<QByteArray>("step");
        // How many times the step is reached before the kill, counted from 1.
        QTest::addColumn<int>("pass");
        // The good package: README.txt, translations/notes.txt, then the hub itself, moved last.
        QTest::newRow("during the download") << QByteArray("download") << 1;
        QTest::newRow("during the unpack") << QByteArray("unpack") << 2;
        QTest::newRow("journal written") << QByteArray("journal") << 1;
        // The old folder has README.txt and the hub but no translations folder. A full install
        // thus sets two entries aside and moves three in: README.txt is backup 1 and rename 2, the
        // hub backup 2 and rename 3, and the new folder rename 1.
        QTest::newRow("old README kept aside") << QByteArray("backup") << 1;
        QTest::newRow("new folder moved in") << QByteArray("rename") << 1;
        QTest::newRow("README moved in") << QByteArray("rename") << 2;
        QTest::newRow("old hub kept aside") << QByteArray("backup") << 2;
        QTest::newRow("hub moved in") << QByteArray("rename") << 3;
        QTest::newRow("all moved in, not flushed") << QByteArray("moved") << 1;
    }
    void killedUpdaterLeavesOneWholeHub()
    {
        QFETCH(QByteArray, step);
        QFETCH(int, pass);
        QProcess killed;
        startUpdaterProcess(killed, packageUrl(QStringLiteral("good")), step, pass);
        QVERIFY(killed.waitForFinished(60000));
        // A crash exit shows that the kill step was really reached. An updater that ran to its end
        // would exit normally and prove nothing.
        QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
        // A runnable hub is in place right after the kill.
        QVERIFY(QFileInfo(hubPath()).isExecutable());
        const QByteArray hubAfterKill = fileBytes(hubPath());
        QVERIFY(hubAfterKill == OldHub || hubAfterKill.contains("hub V9.9.9"));

        // The next updater recovers first, even though its own download then fails.
        sim.setRules({QJsonObject{{"path", "/hub-package/*"}, {"status", 500}, {"body", "broken"}}});
        QProcess next;
        startUpdaterProcess(next, packageUrl(QStringLiteral("good")), QByteArray(), 0);
        QByteArray output;
        // Recovery has to be logged before the "running" line, as reading stops there. Twenty
        // seconds without output end the loop too, and the check below then fails with the text
        // collected so far.
        while (!output.contains("[updater] running") && next.waitForReadyRead(20000))
            output += next.readAll();
        next.kill();
        next.waitForFinished();
        QVERIFY2(output.contains("[updater] recovered"), output.constData());

        const QStringList entries = folderEntries(hubFolder->path());
        // Either the complete old set or the complete new set is accepted. A new hub beside an old
        // README.txt or without its notes fails.
        if (fileBytes(hubPath()) == OldHub) {
            verifyOldHubUntouched();
        } else {
            QVERIFY(fileBytes(hubPath()).contains("hub V9.9.9"));
            QCOMPARE(fileBytes(hubFolder->path() + QStringLiteral("/README.txt")), QByteArray("ZORIX hub V9.9.9\n"));
            QCOMPARE(fileBytes(hubFolder->path() + QStringLiteral("/translations/notes.txt")), QByteArray("hub V9.9.9\n"));
            QCOMPARE(entries, (QStringList{QStringLiteral("README.txt"), product, QStringLiteral("translations")}));
        }
        // Steps before the journal roll nothing in; from the journal on, the install is completed.
        QCOMPARE(fileBytes(hubPath()) == OldHub, step == "download" || step == "unpack");
    }

    void unansweredLogPostIsBounded()
    {
        sim.setRules({QJsonObject{{"path", "/api/v1/machine/saveCollectionDownloadLog"}, {"hang", true}}});
        auto window = makeWindow(packageUrl(QStringLiteral("good")));
        QSignalSpy posted(window.get(), &MainWindow::downloadLogPosted);
        QElapsedTimer timer;
        timer.start();
        window->postDownloadLog();
        // The upper limit leaves 5 seconds beyond the timeout. The lower one, half a second under
        // it, shows that the timeout ended the wait and not an early error.
        QVERIFY(posted.wait(MainWindow::PostTimeoutMs + 5000));
        QVERIFY(timer.elapsed() >= MainWindow::PostTimeoutMs - 500);
    }

    // The install does not wait for the download log, and the updater does not end before it.
    void slowLogPostRunsBesideTheInstall()
    {
        // The six seconds must outlast the whole install, otherwise the log would already be
        // posted when the install ends and the check for 0 would fail.
        sim.setRules({QJsonObject{{"path", "/api/v1/machine/saveCollectionDownloadLog"}, {"delay_ms", 6000}}});
        auto window = makeWindow(packageUrl(QStringLiteral("good")));
        QSignalSpy posted(window.get(), &MainWindow::downloadLogPosted);
        QSignalSpy installed(window.get(), &MainWindow::installFinished);
        QSignalSpy finished(window.get(), &MainWindow::finished);
        // The counts are taken at the moment each signal fires, since reading them after wait()
        // could be too late. A value of -1 would mean that the signal never came.
        int postedAtInstall = -1, postedAtEnd = -1;
        connect(window.get(), &MainWindow::installFinished, this, [&] { postedAtInstall = posted.count(); });
        connect(window.get(), &MainWindow::finished, this, [&] { postedAtEnd = posted.count(); });
        window->startDownload();
        QVERIFY(installed.wait(30000));
        QCOMPARE(installed.first().first().toBool(), true);
        QCOMPARE(postedAtInstall, 0);
        QVERIFY(finished.wait(30000));
        QCOMPARE(postedAtEnd, 1);
        const int answer = debugLineIndex(QStringLiteral("[REV]"));
        QVERIFY(answer >= 0);
        // The answer must be a real success from the server, so an aborted post does not pass as a
        // finished one.
        QVERIFY2(debugLines.at(answer).contains(QLatin1String("200")), qPrintable(debugLines.at(answer)));
    }
};

// The class with Q_OBJECT is defined in this source file, so the generated moc code has to be
// included after it.
QTEST_MAIN(TestUpdater)
#include "tst_updater.moc"
