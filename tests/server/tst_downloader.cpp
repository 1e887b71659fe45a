// File downloads from vendor-sim: the streaming downloader and the blocking small-file fetch.

#include "CheckUpgrade.h"
#include "CoverFetcher.h"
#include "DownLoadFileHttps.h"
#include "TlsTrust.h"
#include "appglobals.h"
#include "common/FileBytes.h"
#include "common/VendorSimProcess.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/resource.h>

namespace {

// The size is also the seed, so one size gives the same bytes in each run and another size gives
// different ones from the start. hostileServers relies on this when it replaces a file by one five
// bytes longer.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (char &byte : bytes)
        byte = char(generator.generate() & 0xff);
    return bytes;
}

// Replaces a file that is already there; false when it cannot be opened or takes fewer bytes than
// given.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Works on a copy of the answer, and the path given here replaces a "path" entry the answer may
// already hold.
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

// Runs real downloads against two local servers: sim, which the tests script with rules, and
// stranger, whose certificate is not trusted by default. A test sets rules, starts a download,
// waits for its outcome and then compares the signals, the files left in a temporary folder and
// the requests the server saw. The servers and the payload are shared by all tests, so init()
// clears rules and requests. Tests that change process-wide state, such as SSL_CERT_FILE or the
// file size limit, put it back themselves.
class DownloaderTest : public QObject
{
    Q_OBJECT
public:
    // What the first download leaves in the folder, and what a second one of the same address finds.
    enum class Leftover { Nothing, PartFile };
    // Q_ENUM also makes the type known to the meta-type system, which addColumn and QFETCH need to
    // carry its values.
    Q_ENUM(Leftover)
    // Refused: the second download (the rules as given, a "times" rule used up) fails too and
    // leaves nothing.
    enum class Retry { None, Resumes, FileChanged, Refused };
    Q_ENUM(Retry)

private:
    VendorSimProcess sim;
    VendorSimProcess stranger;  // its CA is never trusted, except as a stand-in for a system CA
    // The bytes that sim serves as "pkg/model app.zip"; finished downloads are compared with them.
    QByteArray payload;

    // One download together with spies on its signals and its owner's. The order of the members
    // matters: the owner must exist before the downloader gets its address, and both before the
    // spies attach. As the spies attach in the constructor, a signal raised during downloadFile()
    // is recorded too.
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
            // A signal raised before this call is already in the spies and would not come again to
            // end the loop, so the loop runs only while both are empty.
            if (finished.isEmpty() && failed.isEmpty()) {
                QEventLoop loop;
                // The spies connected earlier and so record the signal before the loop is told to
                // quit.
                QObject::connect(downloader, &DownLoadFileHttps::sigDownloadFinished, &loop, &QEventLoop::quit);
                QObject::connect(downloader, &DownLoadFileHttps::sigDownFailed, &loop, &QEventLoop::quit);
                // Ends the wait after 20 seconds. Both spies are then empty and the result is
                // false, as for a failed download; a count of 1 in failed tells a real failure
                // from a timeout.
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
        // The simulator must be running before its environment is exported and files are put into
        // it.
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        sim.exportEnvironment();
        // 3145745 bytes, an odd number, so the file does not fill a whole number of buffers of any
        // even size and its last piece is a short one.
        payload = randomBytes(3 * 1024 * 1024 + 17);
        QVERIFY(sim.writeFile(QStringLiteral("pkg/model app.zip"), payload));
        QVERIFY(sim.writeFile(QStringLiteral("small.png"), QByteArrayLiteral("PNG-ish image bytes")));
        QVERIFY2(stranger.start(), qPrintable(stranger.errorText()));
        QVERIFY(stranger.writeFile(QStringLiteral("small.png"), QByteArrayLiteral("image")));
        // Short time bounds, so that the stalls below fail in seconds.
        DownLoadFileHttps::setTimeLimits(3000, 3);
        // Downloads ignore the environment's proxies (a proxy here would refuse every connection).
        for (const char *name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
            qputenv(name, "http://127.0.0.1:9");
    }

    void init()
    {
        // Runs before each data row as well. Otherwise rules of an earlier row would still answer,
        // and its requests would be counted in checks such as the one for exactly one request.
        sim.clearRules();
        sim.clearRequests();
        stranger.clearRequests();
    }

    void streamsTheFileWithProgress()
    {
        // The pause between chunks stretches the transfer, so that several progress reports come
        // before the end.
        sim.setRules({rule("/files/pkg/model%20app.zip", {{"chunk_delay_ms", 40}})});
        QTemporaryDir folder;
        // Neither "new" nor "sub" exists yet, so the downloader has to create both.
        Run run(sim.baseUrl() + QStringLiteral("files/pkg/model%20app.zip"), folder.path() + "/new/sub");
        QVERIFY(run.downloader->downloadFile());
        QVERIFY(run.outcome());
        QCOMPARE(run.downloader->targetPath(), folder.path() + "/new/sub/model app.zip");
        QCOMPARE(fileBytes(run.downloader->targetPath()), payload);

        const QList<qreal> values = run.progressValues();
        QVERIFY(values.size() >= 3);
        // A first value below 1 shows that progress is reported during the transfer and not just
        // at its end.
        QVERIFY(values.first() < 1.0);
        QCOMPARE(values.last(), 1.0);
        for (int i = 1; i < values.size(); ++i)
            QVERIFY(values.at(i) >= values.at(i - 1));
        // Each report of the downloader must also be raised on the owner.
        QCOMPARE(run.ownerProgress.size(), run.progress.size());
        QCOMPARE(run.ownerFinished.size(), 1);
        QCOMPARE(run.finished.size(), 1);
        // The finished file stands alone: neither the part file nor its record stays beside it.
        QCOMPARE(QDir(folder.path() + "/new/sub").entryList(QDir::Files), QStringList{"model app.zip"});
        const QJsonArray headers = sim.requests().first().value("headers").toArray();
        // The simulator records headers as pairs of name and value; mid(1) leaves out the first
        // character of HubVersion.
        QVERIFY(headers.contains(QJsonArray{"User-Agent", "ZORIX/" + HubVersion.mid(1)}));
    }

    void fileName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("decoded last segment") << "dl/%E5%9B%BA%E4%BB%B6%20v2.bin" << QString::fromUtf8("固件 v2.bin");
        QTest::newRow("ends with a slash") << "dl/folder/" << "DownloadFile";
        // Decoded, the segment reads "../../escaped.bin"; just what follows the last slash may
        // become the file name.
        QTest::newRow("encoded slashes stay inside the folder") << "dl/..%2F..%2Fescaped.bin" << "escaped.bin";
        // Decodes to "..", which names the parent folder, so the fallback name is used as it is
        // for an empty segment.
        QTest::newRow("encoded dot-dot") << "dl/%2E%2E" << "DownloadFile";
    }
    void fileName()
    {
        QFETCH(QString, path);
        QFETCH(QString, fileName);
        // The pattern matches any path, so the rows need no files of their own on the simulator.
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
        // This file lies outside the temporary folders, so the test has to remove it itself. A
        // remove that succeeds also shows that the file was there.
        QVERIFY(QFile::remove(expected));
    }

    void bodyForms_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::newRow("chunked") << QJsonObject{{"chunked", true}};
        QTest::newRow("chunked, slowly") << QJsonObject{{"chunked", true}, {"chunk_delay_ms", 20}};
        // With neither a length nor chunks, the end of the connection is the one sign that the
        // body is complete.
        QTest::newRow("until the connection ends") << QJsonObject{{"no_length", true}};
    }
    void bodyForms()
    {
        QFETCH(QJsonObject, answer);
        // The rows hold just the form of the transfer; the content is the same for all of them.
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
        // The count includes the first request: one redirect makes 2, and the chain makes 4, for
        // /go, /hop1, /hop2 and the file.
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

    // Servers and networks that must not get a file onto the disk, or only one that is complete.
    // The first download fails; where a part file stays, a second one asks for the rest.
    void hostileServers_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<int>("requests");  // to the simulator, by the first download
        QTest::addColumn<Leftover>("leftover");
        QTest::addColumn<Retry>("retry");
        // 3145745 / 2 gives 1572872, so the first half is one byte shorter than the rest.
        const int half = payload.size() / 2;
        const QJsonObject file{{"file", "pkg/model app.zip"}};
        // Lays the entries of the second object over the first, where an equal key takes the
        // second's value, and wraps the result as the single rule for /get.
        auto with = [](QJsonObject answer, const QJsonObject &more) {
            for (auto it = more.begin(); it != more.end(); ++it)
                answer.insert(it.key(), it.value());
            return QJsonArray{rule("/get", answer)};
        };
        const QString get = QStringLiteral("{base}get");
        // Despite its name this does not lift the cap: setMaxBytes(0) means DefaultMaxBytes, as
        // everyDownloadHasACap checks.
        const qint64 noCap = 0;

        // No request is counted, because none can be sent before the TLS handshake is done.
        QTest::newRow("never completes the handshake")
            << "{silent_base}get" << QJsonArray() << noCap << 0 << Leftover::Nothing << Retry::None;
        QTest::newRow("never answers the request")
            << get << with(file, {{"hang", true}}) << noCap << 1 << Leftover::Nothing << Retry::None;
        // Not one byte of the body arrives, so no empty part file may stay either.
        QTest::newRow("sends the head, then nothing")
            << get << with(file, {{"stall_after", 0}}) << noCap << 1 << Leftover::Nothing << Retry::None;
        // The part stays because the answer has a length and validators, so the rest can be asked
        // for later; the rows further down that lack one of these leave nothing.
        QTest::newRow("stalls mid-body, then resumes")
            << get << with(file, {{"stall_after", half}}) << noCap << 1 << Leftover::PartFile << Retry::Resumes;
        QTest::newRow("certificate for another name")
            << "{other_name_base}get" << QJsonArray() << noCap << 0 << Leftover::Nothing << Retry::None;
        // The request for /get succeeds and is counted. The redirect's target fails in its
        // handshake, so the count stays at 1.
        QTest::newRow("redirect to a host the certificate does not name")
            << get << with({}, {{"redirect", "{other_name_base}files/pkg/model%20app.zip"}}) << noCap << 1
            << Leftover::Nothing << Retry::None;
        QTest::newRow("certificate from an unknown CA")
            << "{stranger_base}files/small.png" << QJsonArray() << noCap << 0 << Leftover::Nothing << Retry::None;
        // Following this redirect would bring a second request, recorded without TLS, and break
        // both the count and the check on "tls".
        QTest::newRow("redirect to http")
            << get << with({}, {{"redirect", "{http_base}files/pkg/model%20app.zip"}}) << noCap << 1
            << Leftover::Nothing << Retry::None;
        QTest::newRow("redirect to a local file")
            << get << with({}, {{"redirect", "file:///etc/hostname"}}) << noCap << 1 << Leftover::Nothing
            << Retry::None;
        QTest::newRow("redirect to an address without a host")
            << get << with({}, {{"redirect", "https:///files/small.png"}}) << noCap << 1 << Leftover::Nothing
            << Retry::None;
        // The first request and MaxRedirects followed ones reach the simulator, and the next
        // redirect is refused. {hop} makes the addresses differ, so a comparison with addresses
        // already visited would not stop the loop.
        QTest::newRow("endless redirects")
            << get << with({}, {{"redirect", "/get?hop={hop}"}}) << noCap << DownLoadFileHttps::MaxRedirects + 1
            << Leftover::Nothing << Retry::None;
        QTest::newRow("gzip transfer coding")
            << get << with(file, {{"transfer_coding", "gzip"}}) << noCap << 1 << Leftover::Nothing << Retry::None;
        QTest::newRow("over the cap")
            << get << with(file, {}) << qint64(1024 * 1024) << 1 << Leftover::Nothing << Retry::None;
        // Without an announced length the cap can take effect only once the bytes received go past
        // it, and what was written by then has to be removed.
        QTest::newRow("over the cap, no length given")
            << get << with(file, {{"no_length", true}}) << qint64(1024 * 1024) << 1 << Leftover::Nothing << Retry::None;
        QTest::newRow("reset at 50 %, then resumes")
            << get << with(file, {{"reset_after", half}}) << noCap << 1 << Leftover::PartFile << Retry::Resumes;
        // The server's file is replaced between the two downloads, so the bytes kept from the
        // first must not end up in the result.
        QTest::newRow("resume refused: the file changed")
            << get << with({{"file", "changing.bin"}}, {{"reset_after", half}}) << noCap << 1 << Leftover::PartFile
            << Retry::FileChanged;
        // A later request could not make sure that it continues the same file, so the 1572872
        // bytes are given up.
        QTest::newRow("partial file removed: nothing to validate a resume")
            << get << with(file, {{"reset_after", half}, {"no_validators", true}}) << noCap << 1 << Leftover::Nothing
            << Retry::None;
        // Here too bytes arrived before the break, but a chunked answer without a total length
        // leaves no part to resume.
        QTest::newRow("chunked body cut short")
            << get << with(file, {{"chunked", true}, {"reset_after", 300000}}) << noCap << 1 << Leftover::Nothing
            << Retry::None;
        // A body that ends cleanly but not at the announced length, or goes past it.
        QTest::newRow("chunked body shorter than its Content-Length")
            << get
            << with(file, {{"chunked", true}, {"extra_bytes", -half},
                           {"headers", QJsonObject{{"Content-Length", QString::number(payload.size())}}}})
            << noCap << 1 << Leftover::Nothing << Retry::None;
        // The first answer breaks off and leaves a part; the answer to the range request does not fit it.
        auto resumedWith = [&](const char *row, const QJsonObject &more) {
            // "times" lets this rule answer once; the next request to the same path falls through
            // to the second rule.
            QJsonObject first{{"file", "pkg/model app.zip"}, {"reset_after", half}, {"times", 1}, {"row", row}};
            QJsonObject second = more;
            second.insert(QStringLiteral("file"), QStringLiteral("pkg/model app.zip"));
            return QJsonArray{rule("/get", first), rule("/get", second)};
        };
        // With 1572872 bytes kept, the range should bring the remaining 1572873. An extra_bytes of
        // -786436 cuts that to 786437, and 100000 raises it to 1672873; neither may pass as the
        // complete file.
        for (const auto &row : {std::make_pair("206 shorter than its range", QJsonObject{{"extra_bytes", -half / 2}}),
                                std::make_pair("206 longer than its range", QJsonObject{{"extra_bytes", 100000}}),
                                std::make_pair("206 shorter than its range, chunked",
                                               QJsonObject{{"extra_bytes", -1000}, {"chunked", true}}),
                                std::make_pair("206 longer than its range, chunked",
                                               QJsonObject{{"extra_bytes", 100000}, {"chunked", true}})}) {
            QTest::newRow(row.first) << get << resumedWith(row.first, row.second) << noCap << 1 << Leftover::PartFile
                                     << Retry::Refused;
        }
        QTest::newRow("endless body: bounded, part removed")
            << get << with({{"endless_body", true}}, {}) << qint64(4 * 1024 * 1024) << 1 << Leftover::Nothing
            << Retry::None;
        // 100 bytes a second stay under the floor for the whole (shortened) window.
        QTest::newRow("trickle at 100 bytes/s, then resumes")
            << get << with(file, {{"trickle", 100}}) << noCap << 1 << Leftover::PartFile << Retry::Resumes;
        QTest::newRow("404") << get << with({{"status", 404}}, {}) << noCap << 1 << Leftover::Nothing << Retry::None;
        QTest::newRow("endless header")
            << get << with({{"endless_header", true}}, {}) << noCap << 1 << Leftover::Nothing << Retry::None;
        QTest::newRow("two different lengths")
            << get << with({{"body", "abc"}, {"headers", QJsonObject{{"Content-Length", "9"}}}}, {}) << noCap << 1
            << Leftover::Nothing << Retry::None;
    }
    void hostileServers()
    {
        QFETCH(QString, address);
        QFETCH(QJsonArray, rules);
        QFETCH(qint64, cap);
        QFETCH(int, requests);
        QFETCH(Leftover, leftover);
        QFETCH(Retry, retry);
        // Written for every row, because the row with the changed file leaves other content
        // behind.
        QVERIFY(sim.writeFile(QStringLiteral("changing.bin"), payload));
        // Fills in the placeholders of the first address only; those inside the rules go to the
        // simulator as they are.
        address.replace(QStringLiteral("{base}"), sim.baseUrl())
            .replace(QStringLiteral("{other_name_base}"), sim.otherNameBaseUrl())
            .replace(QStringLiteral("{silent_base}"), sim.silentBaseUrl())
            .replace(QStringLiteral("{stranger_base}"), stranger.baseUrl());
        sim.setRules(rules);
        QTemporaryDir folder;
        const QString target = folder.path() + QStringLiteral("/get");
        {
            // The block ends the first download, with its downloader and spies, before the folder
            // is looked at and a second one starts in it.
            Run run(address, folder.path());
            run.downloader->setMaxBytes(cap);
            QVERIFY(run.downloader->downloadFile());
            QVERIFY(!run.outcome());
            // Exactly one failure signal: a download that merely ran into the limit in outcome()
            // would have none.
            QCOMPARE(run.failed.size(), 1);
            QCOMPARE(run.ownerFinished.size(), 0);
        }
        QCOMPARE(sim.requests().size(), requests);
        for (const QJsonObject &request : sim.requests())
            QVERIFY(request.value("tls").toBool());  // never fetched over plain HTTP
        // The stranger's certificate is refused during the handshake, so not even a request line
        // may reach it.
        QVERIFY(stranger.requests().isEmpty());
        // Never a file under the final name; a part file only with the record that resumes it.
        const QStringList left = QDir(folder.path()).entryList(QDir::Files);
        if (leftover == Leftover::Nothing)
            QCOMPARE(left, QStringList());
        else
            QCOMPARE(left, (QStringList{"get.part", "get.part.meta"}));
        if (retry == Retry::None)
            return;
        if (retry == Retry::Refused) {
            // The rules are not set again, since the rule with "times" is used up and the
            // misfitting one now answers.
            sim.clearRequests();
            Run again(address, folder.path());
            QVERIFY(again.downloader->downloadFile());
            QVERIFY(!again.outcome());
            QCOMPARE(again.ownerFinished.size(), 0);
            QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList());
            QCOMPARE(sim.requests().size(), 1);
            // Shows that the second download did try to resume, so its failure comes from the
            // answer to the range and not from an ordinary fetch.
            QVERIFY(!VendorSimProcess::header(sim.requests().first(), QStringLiteral("Range")).isEmpty());
            return;
        }

        const qint64 kept = QFileInfo(target + ".part").size();
        // With nothing kept, or with everything, the second download would not test resuming.
        QVERIFY(kept > 0 && kept < payload.size());
        QByteArray expected = payload;
        if (retry == Retry::FileChanged) {
            // 3145750 bytes from another seed, so the new file differs from the old one in length
            // and content.
            expected = randomBytes(payload.size() + 5);
            QVERIFY(sim.writeFile(QStringLiteral("changing.bin"), expected));
        }
        // The rows that get here have a single rule. Without its fault entries it serves the same
        // file under the same address, this time to the end.
        QJsonObject answer = rules.first().toObject();
        answer.remove(QStringLiteral("stall_after"));
        answer.remove(QStringLiteral("reset_after"));
        answer.remove(QStringLiteral("trickle"));
        sim.setRules({answer});
        sim.clearRequests();
        Run again(address, folder.path());
        QVERIFY(again.downloader->downloadFile());
        QVERIFY(again.outcome());
        // For the changed file this also shows that no old bytes were left in front of the new
        // ones.
        QCOMPARE(fileBytes(target), expected);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"get"});
        QCOMPARE(again.progressValues().last(), 1.0);
        // Asked for the rest of the file, and only while it is the file begun.
        QCOMPARE(sim.requests().size(), 1);
        const QJsonArray headers = sim.requests().first().value("headers").toArray();
        // Offsets count from zero, so the number of bytes kept is the offset of the first missing
        // one: with 1572872 kept, "bytes=1572872-".
        QVERIFY(headers.contains(QJsonArray{"Range", QStringLiteral("bytes=%1-").arg(kept)}));
        // If-Range makes the server send the range only while its validator still matches, and
        // otherwise the whole file.
        QVERIFY(std::any_of(headers.begin(), headers.end(),
                            [](const QJsonValue &header) { return header.toArray().first() == "If-Range"; }));
        // Progress counts the kept bytes from the start, about 0.5 when half was kept. A changed
        // file begins again at zero and is left out.
        if (retry == Retry::Resumes)
            QVERIFY(again.progressValues().first() >= double(kept) / payload.size());
    }

    // Both stacks, libcurl (the downloader) and the toolkit (downloadToFile, as the catalogue and the
    // POSTs), trust the same: the system's store, moved by SSL_CERT_FILE for both alike, plus
    // ZORIX_CA_FILE added to it, never put in its place.
    void trustsTheSystemStoreAndTheAddedCa_data()
    {
        QTest::addColumn<bool>("strangerIsSystem");
        QTest::newRow("system store") << false;
        QTest::newRow("SSL_CERT_FILE names the stranger's CA") << true;
    }
    void trustsTheSystemStoreAndTheAddedCa()
    {
        QFETCH(bool, strangerIsSystem);
        if (strangerIsSystem)
            qputenv("SSL_CERT_FILE", stranger.caFile().toUtf8());
        // Runs on each way out, including the early return of a failing check, so the variable
        // does not reach later tests.
        const auto restore = qScopeGuard([] { qunsetenv("SSL_CERT_FILE"); });
        for (const QString &base : {stranger.baseUrl(), sim.baseUrl(), sim.tls13BaseUrl()}) {
            // The simulator is trusted in both rows; the stranger only in the row where the system
            // store is its CA file.
            const bool trusted = base != stranger.baseUrl() || strangerIsSystem;
            QTemporaryDir folder;
            Run curl(base + QStringLiteral("files/small.png"), folder.path());
            QVERIFY(curl.downloader->downloadFile());
            QCOMPARE(curl.outcome(), trusted);
            const int fetched = CheckUpgrade::downloadToFile(base + QStringLiteral("files/small.png"),
                                                             folder.path() + QStringLiteral("/qt.png"));
            // Both stacks have to agree: where the downloader fails, downloadToFile gives -1, its
            // result for a fetch that failed.
            QCOMPARE(fetched, trusted ? 0 : -1);
        }
        // Each stack makes one request to the stranger when it is trusted; otherwise the handshake
        // ends before a request.
        QCOMPARE(stranger.requests().size(), strangerIsSystem ? 2 : 0);
    }

    // The system's bundle is parsed once, and again when it changes: a CA taken out of it is no
    // longer trusted by the next download.
    void changedSystemBundleIsReadAgain()
    {
        QTemporaryDir folder;
        const QString bundle = folder.filePath(QStringLiteral("bundle.pem"));
        QVERIFY(QFile::copy(stranger.caFile(), bundle));
        qputenv("SSL_CERT_FILE", QFile::encodeName(bundle));
        const auto restore = qScopeGuard([] { qunsetenv("SSL_CERT_FILE"); });
        const QString address = stranger.baseUrl() + QStringLiteral("files/small.png");
        Run trusted(address, folder.path());
        QVERIFY(trusted.downloader->downloadFile());
        QVERIFY(trusted.outcome());
        // QFile::copy does not overwrite, so the old bundle has to go first.
        QVERIFY(QFile::remove(bundle));
        // The new bundle is again a readable one that just lacks the stranger's CA. The refusal
        // below therefore comes from the missing CA and not from a broken file.
        QVERIFY(QFile::copy(sim.caFile(), bundle));
        Run refused(address, folder.path());
        QVERIFY(refused.downloader->downloadFile());
        QVERIFY(!refused.outcome());
    }

    // SSL_CERT_FILE and SSL_CERT_DIR that lead to the built-in places (as many systems set them)
    // move nothing: the toolkit keeps reading its store on demand instead of parsing every
    // certificate up front. Any other place moves the store.
    void storeVariablesNamingTheBuiltInPlacesMoveNothing_data()
    {
        QTest::addColumn<QString>("file"); // "builtin", "link" (to the built-in place), "other" or empty
        QTest::addColumn<QString>("dir");
        QTest::addColumn<bool>("moved");
        QTest::newRow("neither set") << "" << "" << false;
        QTest::newRow("both the built-in places") << "builtin" << "builtin" << false;
        QTest::newRow("both links to them") << "link" << "link" << false;
        QTest::newRow("another file") << "other" << "builtin" << true;
        QTest::newRow("another folder") << "" << "other" << true;
    }
    void storeVariablesNamingTheBuiltInPlacesMoveNothing()
    {
        QFETCH(QString, file);
        QFETCH(QString, dir);
        QFETCH(bool, moved);
        const QByteArray savedFile = qgetenv("SSL_CERT_FILE"), savedDir = qgetenv("SSL_CERT_DIR");
        // A null value stands for a variable that was not set and is restored by unsetting it;
        // setting it to an empty string would be a different state.
        const auto putBack = [](const char *name, const QByteArray &value) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        const auto restore = qScopeGuard([&] {
            putBack("SSL_CERT_FILE", savedFile);
            putBack("SSL_CERT_DIR", savedDir);
        });
        // Both variables must be gone before sources() is asked, or it would report the places
        // they name instead of the built-in ones.
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("SSL_CERT_DIR");
        const TlsTrust::Sources builtIn = TlsTrust::sources();
        QVERIFY(!builtIn.systemMoved);
        QTemporaryDir places;
        // The links have other paths but lead to the same places, so comparing the paths as text
        // would wrongly count them as moved.
        QVERIFY(QFile::link(QFile::decodeName(builtIn.systemFile), places.filePath(QStringLiteral("file-link"))));
        QVERIFY(QFile::link(QFile::decodeName(builtIn.systemDir), places.filePath(QStringLiteral("dir-link"))));
        QVERIFY(QDir(places.path()).mkpath(QStringLiteral("other")));
        // Turns a row's word into a path. "other" gives the same new folder for both variables,
        // which is enough for a place that is not the built-in one.
        const auto place = [&](const QString &kind, const QByteArray &builtInPlace, const QString &link) {
            if (kind == QLatin1String("builtin"))
                return builtInPlace;
            if (kind == QLatin1String("link"))
                return QFile::encodeName(places.filePath(link));
            return QFile::encodeName(places.filePath(QStringLiteral("other")));
        };
        // An empty column leaves the variable unset rather than setting it to an empty string.
        if (!file.isEmpty())
            qputenv("SSL_CERT_FILE", place(file, builtIn.systemFile, QStringLiteral("file-link")));
        if (!dir.isEmpty())
            qputenv("SSL_CERT_DIR", place(dir, builtIn.systemDir, QStringLiteral("dir-link")));
        QCOMPARE(TlsTrust::sources().systemMoved, moved);
    }

    void fileThatCannotBeWrittenFails_data()
    {
        // Writes past the file size limit fail (EFBIG) as they would on a full disk.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("sizeLimit");
        // 524288 bytes are allowed and 3145745 are coming, so the limit is met in the middle of
        // the transfer.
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
        // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets the
        // write fail with EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        // Lowers the soft limit alone. The hard limit stays as it was, so the process may raise
        // the soft one again without special rights.
        limited.rlim_cur = rlim_t(sizeLimit);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        // The results are kept in variables and checked after the limit is lifted. It applies to
        // the whole process, and a check failing here would return with the limit still in force.
        const bool started = run.downloader->downloadFile();
        const bool finished = started && run.outcome();
        setrlimit(RLIMIT_FSIZE, &previous);
        QVERIFY(started);
        QVERIFY(!finished);
        QCOMPARE(run.failed.size(), 1);
        QCOMPARE(run.ownerFinished.size(), 0);
        // After a failed write the part file is removed, unlike after a broken connection.
        QVERIFY(QDir(folder.path()).entryList(QDir::Files).isEmpty());
    }

    void downloaderGoneMidBody()
    {
        // The body stops after 300000 bytes, which keeps the download unfinished while the test
        // deletes the downloader.
        sim.setRules({rule("/files/pkg/model%20app.zip", {{"file", "pkg/model app.zip"}, {"stall_after", 300000}})});
        QTemporaryDir folder;
        auto run = std::make_unique<Run>(sim.baseUrl() + QStringLiteral("files/pkg/model%20app.zip"), folder.path());
        QVERIFY(run->downloader->downloadFile());
        const QString target = run->downloader->targetPath();
        // Waits for bytes on the disk; deleted earlier, the downloader might have nothing to leave
        // behind.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(target + ".part").size() > 0, 10000);
        // No cancel() comes before it, so the destructor alone has to leave the part and its
        // record in order.
        delete run->downloader;
        // Nothing under the final name; the part stays to be resumed, as after a crash.
        QVERIFY(!QFile::exists(target));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files),
                 (QStringList{"model app.zip.part", "model app.zip.part.meta"}));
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
        // With no total to divide by, a negative value is reported instead of a fraction.
        QVERIFY(values.first() < 0);
    }

    void invalidUrlAndUnwritableTarget()
    {
        QTemporaryDir folder;
        // An empty address, a local file, a bare path and plain HTTP are turned down at once:
        // downloadFile() returns false and no failure signal follows.
        for (const QString &address : {QString(), QStringLiteral("file:///etc/hostname"), QStringLiteral("/etc/hostname"),
                                       sim.httpBaseUrl() + QStringLiteral("files/small.png")}) {
            Run invalid(address, folder.path());
            QVERIFY(!invalid.downloader->downloadFile());
            QCOMPARE(invalid.failed.size(), 0);
            QVERIFY(QDir(folder.path()).entryList(QDir::Files).isEmpty());
        }

        // A plain file where the folder should be cannot be turned into one, whatever rights the
        // user has; taking away write permission would not stop root.
        QFile blocker(folder.path() + "/file-not-folder");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Run unwritable(sim.baseUrl() + QStringLiteral("files/small.png"), blocker.fileName());
        QVERIFY(!unwritable.downloader->downloadFile());
        // Unlike an unusable address, an unusable target both returns false and raises the failure
        // signal.
        QCOMPARE(unwritable.failed.size(), 1);
        // Both kinds of refusal come before anything is sent to the server.
        QVERIFY(sim.requests().isEmpty());
    }

    // No download takes the disk below the free space it must leave, whether the length is
    // announced or not; the part file goes with the download.
    void leavesTheDiskUsable_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<qint64>("usable");  // bytes free beyond what a download must leave
        QTest::addColumn<bool>("finishes");
        QTest::newRow("announced length beyond the free space") << QJsonObject() << qint64(1024 * 1024) << false;
        QTest::newRow("unannounced body beyond the free space")
            << QJsonObject{{"no_length", true}} << qint64(1024 * 1024) << false;
        QTest::newRow("room enough") << QJsonObject{{"no_length", true}} << qint64(8 * 1024 * 1024) << true;
        // The disk is looked at again while writing, in stretches that may be shorter than the file.
        QTest::newRow("room enough, file longer than a stretch")
            << QJsonObject{{"zeros", double(DownLoadFileHttps::FreeSpaceRecheckBytes + 1024 * 1024)}}
            << DownLoadFileHttps::FreeSpaceRecheckBytes * 3 << true;
    }
    void leavesTheDiskUsable()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(qint64, usable);
        QFETCH(bool, finishes);
        // The row with "zeros" brings a generated body of its own; the others serve the payload.
        if (!answer.contains(QStringLiteral("zeros")))
            answer.insert(QStringLiteral("file"), QStringLiteral("pkg/model app.zip"));
        sim.setRules({rule("/get", answer)});
        QTemporaryDir folder;
        // The disk fills as the part file grows.
        DownLoadFileHttps::setFreeSpaceProbe([&](const QString &where) {
            // Reports the floor plus the usable bytes, less what the part file holds. With 1048576
            // usable, the value falls below MinFreeBytes as soon as the part grows past 1048576
            // bytes.
            return DownLoadFileHttps::MinFreeBytes + usable - QFileInfo(where + QStringLiteral("/get.part")).size();
        });
        // The probe refers to local variables, so it must not outlive this function. The guard is
        // declared before the run and so acts after it is destroyed, when no downloader can still
        // call the probe.
        const auto restore = qScopeGuard([] { DownLoadFileHttps::setFreeSpaceProbe({}); });
        Run run(sim.baseUrl() + QStringLiteral("get"), folder.path());
        QVERIFY(run.downloader->downloadFile());
        QCOMPARE(run.outcome(), finishes);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), finishes ? QStringList{"get"} : QStringList());
    }

    void everyDownloadHasACap()
    {
        // No download is without a cap, whoever starts it.
        QTemporaryDir folder;
        Run run(sim.baseUrl() + QStringLiteral("files/small.png"), folder.path());
        QCOMPARE(run.downloader->maxBytes(), DownLoadFileHttps::DefaultMaxBytes);
        // Zero does not switch the cap off but selects the default again.
        run.downloader->setMaxBytes(0);
        QCOMPARE(run.downloader->maxBytes(), DownLoadFileHttps::DefaultMaxBytes);
    }

    // A link planted under the part file's, its record's or the target's name: nothing outside the
    // folder is read, written or removed.
    void plantedLinks_data()
    {
        QTest::addColumn<QString>("linkName");
        QTest::addColumn<bool>("finishes");
        // The download must fail rather than write through the link into the victim.
        QTest::newRow("part file") << "get.part" << false;
        // The linked record is ignored, so the download starts from the beginning and finishes.
        QTest::newRow("record") << "get.part.meta" << true;
        QTest::newRow("target") << "get" << false;
    }
    void plantedLinks()
    {
        QFETCH(QString, linkName);
        QFETCH(bool, finishes);
        sim.setRules({rule("/get", {{"file", "pkg/model app.zip"}})});
        sim.clearRequests();
        QTemporaryDir folder;
        QTemporaryDir outside;
        const QString victim = outside.path() + QStringLiteral("/victim");
        // The victim holds a well-formed record for this very address and size. If it were read
        // through the link, it would show up as a Range request below.
        const QByteArray record = QJsonDocument(QJsonObject{{"url", sim.baseUrl() + "get"},
                                                            {"etag", "\"x\""},
                                                            {"size", double(payload.size())}})
                                      .toJson();
        QVERIFY(writeFile(victim, record));
        QVERIFY(QFile::link(victim, folder.path() + QLatin1Char('/') + linkName));
        // Beside a record that would resume it, a part file of our own.
        if (linkName.endsWith(QLatin1String(".meta")))
            QVERIFY(writeFile(folder.path() + QStringLiteral("/get.part"), payload.left(1000)));

        Run run(sim.baseUrl() + QStringLiteral("get"), folder.path());
        // The return value is not checked, because a planted link may be refused at the start or
        // later; the outcome covers both.
        run.downloader->downloadFile();
        QCOMPARE(run.outcome(), finishes);
        QCOMPARE(fileBytes(victim), record);
        // QDir::System also lists broken links and special files, so anything new beside the
        // victim would be noticed.
        QCOMPARE(QDir(outside.path()).entryList(QDir::Files | QDir::System), QStringList{"victim"});
        // A record read through a link is no record: nothing is resumed on its word.
        for (const QJsonObject &request : sim.requests())
            QVERIFY(VendorSimProcess::header(request, QStringLiteral("Range")).isEmpty());
        // In the row that plants the target, "get" still exists as the link. isFile() follows
        // links, so the other branch accepts a link there but no regular file.
        if (finishes)
            QCOMPARE(fileBytes(folder.path() + QStringLiteral("/get")), payload);
        else
            QVERIFY(!QFileInfo(folder.path() + QStringLiteral("/get")).isFile()
                    || QFileInfo(folder.path() + QStringLiteral("/get")).isSymLink());
    }

    // Cancel stops without a signal and keeps the part; the next download of the address resumes.
    void cancelKeepsAResumablePart()
    {
        sim.setRules({rule("/get", {{"file", "pkg/model app.zip"}, {"stall_after", 300000}})});
        QTemporaryDir folder;
        const QString part = folder.path() + QStringLiteral("/get.part");
        {
            Run run(sim.baseUrl() + QStringLiteral("get"), folder.path());
            QVERIFY(run.downloader->downloadFile());
            // Waiting for exactly 300000 bytes, where the simulator stalls, fixes the offset that
            // the second download has to ask for.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() == 300000, 10000);
            run.downloader->cancel();
            QTest::qWait(50);  // nothing comes after a cancel
            QCOMPARE(run.failed.size() + run.finished.size(), 0);
        }
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), (QStringList{"get.part", "get.part.meta"}));
        sim.setRules({rule("/get", {{"file", "pkg/model app.zip"}})});
        sim.clearRequests();
        Run again(sim.baseUrl() + QStringLiteral("get"), folder.path());
        QVERIFY(again.downloader->downloadFile());
        QVERIFY(again.outcome());
        QCOMPARE(fileBytes(folder.path() + QStringLiteral("/get")), payload);
        // Bytes 0 to 299999 are on the disk, so the request continues at offset 300000.
        QCOMPARE(VendorSimProcess::header(sim.requests().first(), QStringLiteral("Range")),
                 QStringLiteral("bytes=300000-"));
    }

    // A receiver connected directly may delete the downloader from any of its signals, or the
    // owner's that it raises.
    void deletedFromItsOwnSignals_data()
    {
        QTest::addColumn<int>("signalIndex");
        QTest::newRow("sigProgress") << 0;
        QTest::newRow("owner's sigProgress") << 1;
        QTest::newRow("sigDownloadFinished") << 2;
        QTest::newRow("owner's sigDownloadFinished") << 3;
    }
    void deletedFromItsOwnSignals()
    {
        QFETCH(int, signalIndex);
        QTemporaryDir folder;
        DownloadOwner owner;
        // QPointer turns null when the object is deleted, which is how the test learns that the
        // receiver ran.
        QPointer<DownLoadFileHttps> downloader =
            new DownLoadFileHttps(sim.baseUrl() + QStringLiteral("files/small.png"), folder.path(), &owner);
        // Deletes the downloader while it is still inside its own emission, so the code after an
        // emission must not touch the object without checking that it still exists.
        auto destroy = [&] { delete downloader.data(); };
        switch (signalIndex) {
        case 0: connect(downloader.data(), &DownLoadFileHttps::sigProgress, destroy); break;
        case 1: connect(&owner, &DownloadOwner::sigProgress, destroy); break;
        case 2: connect(downloader.data(), &DownLoadFileHttps::sigDownloadFinished, destroy); break;
        default: connect(&owner, &DownloadOwner::sigDownloadFinished, destroy); break;
        }
        QVERIFY(downloader->downloadFile());
        QTRY_VERIFY_WITH_TIMEOUT(downloader.isNull(), 10000);
    }

    // --- cover cache names ---

    void coverCachePath_data()
    {
        QTest::addColumn<QJsonValue>("url");
        QTest::addColumn<QString>("name");  // empty: no cache file
        QTest::newRow("plain") << QJsonValue("https://h/covers/a.png") << "a.png";
        // Decoded, the last segment is "x/../b.png", of which only "b.png" is kept.
        QTest::newRow("encoded slashes") << QJsonValue("https://h/c/x%2F..%2Fb.png") << "b.png";
        QTest::newRow("ends with a slash") << QJsonValue("https://h/covers/") << "";
        QTest::newRow("dot-dot") << QJsonValue("https://h/covers/..") << "";
        QTest::newRow("empty") << QJsonValue("") << "";
        QTest::newRow("not a string") << QJsonValue(3) << "";
        QTest::newRow("local file") << QJsonValue("file:///etc/hostname") << "";
        // A path that begins with a colon is a resource path to Qt. With the cache folder put in
        // front, the name stays that of an ordinary file.
        QTest::newRow("resource-like name") << QJsonValue("http::-v") << ":-v";
    }
    void coverCachePath()
    {
        QFETCH(QJsonValue, url);
        QFETCH(QString, name);
        const QString path = CoverFetcher::cachePath(QStringLiteral("/cache/image/"), url);
        // Without a usable name the result is an empty path and not the bare folder, which a
        // caller could mistake for a file.
        QCOMPARE(path, name.isEmpty() ? QString() : QStringLiteral("/cache/image/") + name);
    }

    // --- downloadToFile ---

    void downloadToFile_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<int>("result");
        // An empty answer sets no rule, so the simulator serves its small.png.
        QTest::newRow("200") << QJsonObject() << 0;
        QTest::newRow("404") << QJsonObject{{"status", 404}} << -1;
        // downloadToFile treats a redirect as a failure, whereas DownLoadFileHttps follows it.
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
        // An image from before lies at the target, so the test can see whether a failed fetch
        // destroys it.
        QFile existing(target);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("old image");
        existing.close();

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(CheckUpgrade::downloadToFile(sim.baseUrl() + QStringLiteral("files/small.png"), target), result);
        // The rows that never answer or stall have to end by the function's own time limit; 3000
        // ms are allowed on top.
        QVERIFY(clock.elapsed() < CheckUpgrade::GetTimeoutMs + 3000);
        // The old image is replaced after a complete fetch and is otherwise left as it was.
        QCOMPARE(fileBytes(target), result == 0 ? QByteArrayLiteral("PNG-ish image bytes") : QByteArrayLiteral("old image"));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"tile.png"});
    }

    void downloadToFileUnwritableTarget()
    {
        QTemporaryDir folder;
        const QString target = folder.path() + "/missing/folder/tile.png";
        // -2 stands for a file that cannot be written, as opposed to -1 for a failed fetch.
        QCOMPARE(CheckUpgrade::downloadToFile(sim.baseUrl() + QStringLiteral("files/small.png"), target), -2);
        QVERIFY(!QFile::exists(target));
        // The target cannot be written here either, yet the result is -1: a failed fetch takes
        // precedence.
        QCOMPARE(CheckUpgrade::downloadToFile(sim.baseUrl() + QStringLiteral("files/none.png"), target), -1);
    }
};

QTEST_GUILESS_MAIN(DownloaderTest)
#include "tst_downloader.moc"
