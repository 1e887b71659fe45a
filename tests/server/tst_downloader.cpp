// File downloads from vendor-sim: the streaming downloader and the blocking small-file fetch.

#include "CheckUpgrade.h"
#include "CoverFetcher.h"
#include "DownLoadFileHttps.h"
#include "common/FileBytes.h"
#include "common/VendorSimProcess.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>

namespace {

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (char &byte : bytes)
        byte = char(generator.generate() & 0xff);
    return bytes;
}

QJsonObject rule(const QString &path, const QJsonObject &answer)
{
    QJsonObject result = answer;
    result.insert(QStringLiteral("path"), path);
    return result;
}

} // namespace

// The main window's side of a download: the signals the downloader raises on its owner.
class DownloadOwner : public QObject
{
    Q_OBJECT
signals:
    void sigProgress(qreal progress);
    void sigDownloadFinished();
};

class DownloaderTest : public QObject
{
    Q_OBJECT
private:
    VendorSimProcess sim;
    QByteArray payload;

    struct Run
    {
        DownloadOwner owner;
        DownLoadFileHttps *downloader;
        QSignalSpy finished;
        QSignalSpy failed;
        QSignalSpy progress;
        QSignalSpy ownerFinished;
        QSignalSpy ownerProgress;

        Run(const QString &url, const QString &folder)
            : downloader(new DownLoadFileHttps(url, folder, &owner)),
              finished(downloader, &DownLoadFileHttps::sigDownloadFinished),
              failed(downloader, &DownLoadFileHttps::sigDownFailed),
              progress(downloader, &DownLoadFileHttps::sigProgress),
              ownerFinished(&owner, &DownloadOwner::sigDownloadFinished),
              ownerProgress(&owner, &DownloadOwner::sigProgress)
        {
        }

        // Waits for the outcome; true when the download finished.
        bool outcome()
        {
            if (finished.isEmpty() && failed.isEmpty()) {
                QEventLoop loop;
                QObject::connect(downloader, &DownLoadFileHttps::sigDownloadFinished, &loop, &QEventLoop::quit);
                QObject::connect(downloader, &DownLoadFileHttps::sigDownFailed, &loop, &QEventLoop::quit);
                QTimer::singleShot(20000, &loop, &QEventLoop::quit);
                loop.exec();
            }
            return !finished.isEmpty() && failed.isEmpty();
        }

        QList<qreal> progressValues() const
        {
            QList<qreal> values;
            for (const QList<QVariant> &arguments : progress)
                values << arguments.first().toReal();
            return values;
        }
    };

private slots:
    void initTestCase()
    {
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        sim.exportEnvironment();
        payload = randomBytes(3 * 1024 * 1024 + 17);
        QVERIFY(sim.writeFile(QStringLiteral("pkg/model app.zip"), payload));
        QVERIFY(sim.writeFile(QStringLiteral("small.png"), QByteArrayLiteral("PNG-ish image bytes")));
    }

    void init()
    {
        sim.clearRules();
        sim.clearRequests();
    }

    void streamsTheFileWithProgress()
    {
        sim.setRules({rule("/files/pkg/model%20app.zip", {{"chunk_delay_ms", 40}})});
        QTemporaryDir folder;
        Run run(sim.baseUrl() + QStringLiteral("files/pkg/model%20app.zip"), folder.path() + "/new/sub");
        QVERIFY(run.downloader->downloadFile());
        QVERIFY(run.outcome());
        QCOMPARE(run.downloader->targetPath(), folder.path() + "/new/sub/model app.zip");
        QCOMPARE(fileBytes(run.downloader->targetPath()), payload);

        const QList<qreal> values = run.progressValues();
        QVERIFY(values.size() >= 3);
        QVERIFY(values.first() < 1.0);
        QCOMPARE(values.last(), 1.0);
        for (int i = 1; i < values.size(); ++i)
            QVERIFY(values.at(i) >= values.at(i - 1));
        QCOMPARE(run.ownerProgress.size(), run.progress.size());
        QCOMPARE(run.ownerFinished.size(), 1);
        QCOMPARE(run.finished.size(), 1);
    }

    void fileName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("decoded last segment") << "dl/%E5%9B%BA%E4%BB%B6%20v2.bin" << QString::fromUtf8("固件 v2.bin");
        QTest::newRow("ends with a slash") << "dl/folder/" << "DownloadFile";
        QTest::newRow("encoded slashes stay inside the folder") << "dl/..%2F..%2Fescaped.bin" << "escaped.bin";
        QTest::newRow("encoded dot-dot") << "dl/%2E%2E" << "DownloadFile";
    }
    void fileName()
    {
        QFETCH(QString, path);
        QFETCH(QString, fileName);
        sim.setRules({rule(QStringLiteral("/*"), {{"body", "content"}})});
        QTemporaryDir folder;
        Run run(sim.baseUrl() + path, folder.path());
        QVERIFY(run.downloader->downloadFile());
        QVERIFY(run.outcome());
        QCOMPARE(run.downloader->targetPath(), folder.path() + QLatin1Char('/') + fileName);
        QCOMPARE(fileBytes(run.downloader->targetPath()), QByteArrayLiteral("content"));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{fileName});
    }

    void emptyFolderMeansTheDownloadFolder()
    {
        Run run(sim.baseUrl() + QStringLiteral("files/small.png"), QString());
        QVERIFY(run.downloader->downloadFile());
        QVERIFY(run.outcome());
        const QString expected =
            QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + QStringLiteral("/small.png");
        QCOMPARE(run.downloader->targetPath(), expected);
        QVERIFY(QFile::remove(expected));
    }

    void bodyForms_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::newRow("chunked") << QJsonObject{{"chunked", true}};
        QTest::newRow("chunked, slowly") << QJsonObject{{"chunked", true}, {"chunk_delay_ms", 20}};
        QTest::newRow("until the connection ends") << QJsonObject{{"no_length", true}};
    }
    void bodyForms()
    {
        QFETCH(QJsonObject, answer);
        answer.insert(QStringLiteral("file"), QStringLiteral("pkg/model app.zip"));
        sim.setRules({rule("/get", answer)});
        QTemporaryDir folder;
        Run run(sim.baseUrl() + QStringLiteral("get"), folder.path());
        QVERIFY(run.downloader->downloadFile());
        QVERIFY(run.outcome());
        QCOMPARE(fileBytes(run.downloader->targetPath()), payload);
        QCOMPARE(run.ownerFinished.size(), 1);
    }

    void followsRedirects_data()
    {
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<int>("requests");
        QTest::newRow("relative") << QJsonArray{rule("/go", {{"redirect", "files/pkg/model%20app.zip"}})} << 2;
        QTest::newRow("absolute") << QJsonArray{rule("/go", {{"redirect", "{base}files/pkg/model%20app.zip"}, {"status", 301}})}
                                  << 2;
        QTest::newRow("chain of three") << QJsonArray{rule("/go", {{"redirect", "/hop1"}}),
                                                      rule("/hop1", {{"redirect", "/hop2"}, {"status", 307}}),
                                                      rule("/hop2", {{"redirect", "{base}files/pkg/model%20app.zip"}})}
                                        << 4;
    }
    void followsRedirects()
    {
        QFETCH(QJsonArray, rules);
        QFETCH(int, requests);
        sim.setRules(rules);
        QTemporaryDir folder;
        Run run(sim.baseUrl() + QStringLiteral("go"), folder.path());
        QVERIFY(run.downloader->downloadFile());
        QVERIFY(run.outcome());
        QCOMPARE(sim.requests().size(), requests);
        // Named after the first address; holds only the final resource, not the redirect bodies.
        QCOMPARE(run.downloader->targetPath(), folder.path() + QStringLiteral("/go"));
        QCOMPARE(fileBytes(run.downloader->targetPath()), payload);
    }

    void failures_data()
    {
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<int>("requests");
        QTest::newRow("404") << QJsonArray{rule("/get", {{"status", 404}})} << 1;
        QTest::newRow("reset mid-body") << QJsonArray{rule("/get", {{"file", "pkg/model app.zip"}, {"reset_after", 200000}})}
                                        << 1;
        QTest::newRow("redirect to http") << QJsonArray{rule("/get", {{"redirect", "{http_base}files/pkg/model%20app.zip"}})}
                                          << 1;
        QTest::newRow("redirect to a local file") << QJsonArray{rule("/get", {{"redirect", "file:///etc/hostname"}})} << 1;
        QTest::newRow("endless redirects") << QJsonArray{rule("/get", {{"redirect", "/get?hop={hop}"}})}
                                           << DownLoadFileHttps::MaxRedirects + 1;
        QTest::newRow("endless header") << QJsonArray{rule("/get", {{"endless_header", true}})} << 1;
        QTest::newRow("chunked body cut short")
            << QJsonArray{rule("/get", {{"file", "pkg/model app.zip"}, {"chunked", true}, {"reset_after", 300000}})} << 1;
        QTest::newRow("two different lengths")
            << QJsonArray{rule("/get", {{"body", "abc"}, {"headers", QJsonObject{{"Content-Length", "9"}}}})} << 1;
    }
    void failures()
    {
        QFETCH(QJsonArray, rules);
        QFETCH(int, requests);
        sim.setRules(rules);
        QTemporaryDir folder;
        Run run(sim.baseUrl() + QStringLiteral("get"), folder.path());
        QVERIFY(run.downloader->downloadFile());
        QVERIFY(!run.outcome());
        QCOMPARE(run.failed.size(), 1);
        QCOMPARE(run.ownerFinished.size(), 0);
        QVERIFY(QDir(folder.path()).entryList(QDir::Files).isEmpty());
        QCOMPARE(sim.requests().size(), requests);
        for (const QJsonObject &request : sim.requests())
            QVERIFY(request.value("tls").toBool());  // never fetched over plain HTTP
    }

    void refusesACertificateFromAnUnknownCa()
    {
        VendorSimProcess stranger;  // its CA is never trusted
        QVERIFY2(stranger.start(), qPrintable(stranger.errorText()));
        QVERIFY(stranger.writeFile(QStringLiteral("small.png"), QByteArrayLiteral("image")));
        QTemporaryDir folder;
        Run run(stranger.baseUrl() + QStringLiteral("files/small.png"), folder.path());
        QVERIFY(run.downloader->downloadFile());
        QVERIFY(!run.outcome());
        QCOMPARE(run.failed.size(), 1);
        QVERIFY(stranger.requests().isEmpty());
        QVERIFY(QDir(folder.path()).entryList(QDir::Files).isEmpty());
    }

    void fileThatCannotBeWrittenFails_data()
    {
        // Writes past the file size limit fail (EFBIG) as they would on a full disk.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("sizeLimit");
        QTest::newRow("a write during the download") << "files/pkg/model%20app.zip" << 512 * 1024;
        // The last bytes sit in the file's buffer until it is closed: only that write fails, after
        // every earlier one succeeded.
        QTest::newRow("the write when the file is closed") << "files/ten.bin" << 4 * 1024;
    }
    void fileThatCannotBeWrittenFails()
    {
        QFETCH(QString, path);
        QFETCH(int, sizeLimit);
        QVERIFY(sim.writeFile(QStringLiteral("ten.bin"), QByteArray(10 * 1024, 'z')));
        QTemporaryDir folder;
        Run run(sim.baseUrl() + path, folder.path());
        signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        limited.rlim_cur = rlim_t(sizeLimit);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const bool started = run.downloader->downloadFile();
        const bool finished = started && run.outcome();
        setrlimit(RLIMIT_FSIZE, &previous);
        QVERIFY(started);
        QVERIFY(!finished);
        QCOMPARE(run.failed.size(), 1);
        QCOMPARE(run.ownerFinished.size(), 0);
        QVERIFY(QDir(folder.path()).entryList(QDir::Files).isEmpty());
    }

    void partialFileRemovedWhenTheDownloaderGoes()
    {
        sim.setRules({rule("/files/pkg/model%20app.zip", {{"file", "pkg/model app.zip"}, {"stall_after", 300000}})});
        QTemporaryDir folder;
        auto run = std::make_unique<Run>(sim.baseUrl() + QStringLiteral("files/pkg/model%20app.zip"), folder.path());
        QVERIFY(run->downloader->downloadFile());
        const QString target = run->downloader->targetPath();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(target).size() > 0 || !run->progress.isEmpty(), 10000);
        delete run->downloader;
        QVERIFY(!QFile::exists(target));
        QVERIFY(QDir(folder.path()).entryList(QDir::Files).isEmpty());
    }

    void unknownLengthGivesNegativeProgress()
    {
        sim.setRules({rule("/stream", {{"file", "pkg/model app.zip"}, {"no_length", true}, {"chunk_delay_ms", 40}})});
        QTemporaryDir folder;
        Run run(sim.baseUrl() + QStringLiteral("stream"), folder.path());
        QVERIFY(run.downloader->downloadFile());
        QVERIFY(run.outcome());
        QCOMPARE(fileBytes(run.downloader->targetPath()), payload);
        const QList<qreal> values = run.progressValues();
        QVERIFY(!values.isEmpty());
        QVERIFY(values.first() < 0);
    }

    void invalidUrlAndUnwritableTarget()
    {
        QTemporaryDir folder;
        for (const QString &address : {QString(), QStringLiteral("file:///etc/hostname"), QStringLiteral("/etc/hostname")}) {
            Run invalid(address, folder.path());
            QVERIFY(!invalid.downloader->downloadFile());
            QCOMPARE(invalid.failed.size(), 0);
            QVERIFY(QDir(folder.path()).entryList(QDir::Files).isEmpty());
        }

        QFile blocker(folder.path() + "/file-not-folder");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Run unwritable(sim.baseUrl() + QStringLiteral("files/small.png"), blocker.fileName());
        QVERIFY(!unwritable.downloader->downloadFile());
        QCOMPARE(unwritable.failed.size(), 1);
        QVERIFY(sim.requests().isEmpty());
    }

    // --- cover cache names ---

    void coverCachePath_data()
    {
        QTest::addColumn<QJsonValue>("url");
        QTest::addColumn<QString>("name");  // empty: no cache file
        QTest::newRow("plain") << QJsonValue("https://h/covers/a.png") << "a.png";
        QTest::newRow("encoded slashes") << QJsonValue("https://h/c/x%2F..%2Fb.png") << "b.png";
        QTest::newRow("ends with a slash") << QJsonValue("https://h/covers/") << "";
        QTest::newRow("dot-dot") << QJsonValue("https://h/covers/..") << "";
        QTest::newRow("empty") << QJsonValue("") << "";
        QTest::newRow("not a string") << QJsonValue(3) << "";
        QTest::newRow("local file") << QJsonValue("file:///etc/hostname") << "";
        QTest::newRow("resource-like name") << QJsonValue("http::-v") << ":-v";
    }
    void coverCachePath()
    {
        QFETCH(QJsonValue, url);
        QFETCH(QString, name);
        const QString path = CoverFetcher::cachePath(QStringLiteral("/cache/image/"), url);
        QCOMPARE(path, name.isEmpty() ? QString() : QStringLiteral("/cache/image/") + name);
    }

    // --- downloadToFile ---

    void downloadToFile_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<int>("result");
        QTest::newRow("200") << QJsonObject() << 0;
        QTest::newRow("404") << QJsonObject{{"status", 404}} << -1;
        QTest::newRow("redirect not followed") << QJsonObject{{"redirect", "/files/small.png"}} << -1;
        QTest::newRow("reset mid-body") << QJsonObject{{"file", "pkg/model app.zip"}, {"reset_after", 100000}} << -1;
        QTest::newRow("never answers") << QJsonObject{{"hang", true}} << -1;
        QTest::newRow("stalls mid-body") << QJsonObject{{"file", "pkg/model app.zip"}, {"stall_after", 1000}} << -1;
    }
    void downloadToFile()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(int, result);
        if (!answer.isEmpty())
            sim.setRules({rule("/files/small.png", answer)});
        QTemporaryDir folder;
        const QString target = folder.path() + "/tile.png";
        QFile existing(target);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("old image");
        existing.close();

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(CheckUpgrade::downloadToFile(sim.baseUrl() + QStringLiteral("files/small.png"), target), result);
        QVERIFY(clock.elapsed() < CheckUpgrade::GetTimeoutMs + 3000);
        QCOMPARE(fileBytes(target), result == 0 ? QByteArrayLiteral("PNG-ish image bytes") : QByteArrayLiteral("old image"));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"tile.png"});
    }

    void downloadToFileUnwritableTarget()
    {
        QTemporaryDir folder;
        const QString target = folder.path() + "/missing/folder/tile.png";
        QCOMPARE(CheckUpgrade::downloadToFile(sim.baseUrl() + QStringLiteral("files/small.png"), target), -2);
        QVERIFY(!QFile::exists(target));
        QCOMPARE(CheckUpgrade::downloadToFile(sim.baseUrl() + QStringLiteral("files/none.png"), target), -1);
    }
};

QTEST_GUILESS_MAIN(DownloaderTest)
#include "tst_downloader.moc"
