// The hub's message socket over real local sockets: NUL-ended messages, several per connection,
// oversized or garbage input dropped, stale socket files recovered, a live hub never displaced.

#include "DeviceWriteClaim.h"
#include "HubMessageServer.h"
#include "RuntimeFolder.h"
#include "common/ForeignWriteClaim.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Gives nullptr when no connection is made within 5 s, so callers check the pointer before use.
// The caller owns the socket, and letting go of it closes the connection.
std::unique_ptr<QLocalSocket> connectTo(const HubMessageServer &server)
{
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(server.fullServerName());
    if (!socket->waitForConnected(5000))
        return nullptr;
    return socket;
}

// Writes bytes until the server drops the connection (or the budget runs out).
bool floodUntilDropped(QLocalSocket &socket, const QByteArray &chunk, int maxChunks)
{
    // Connected before the first write, so a drop in the middle of the loop is not missed.
    QSignalSpy dropped(&socket, &QLocalSocket::disconnected);
    for (int i = 0; i < maxChunks && dropped.isEmpty(); ++i) {
        socket.write(chunk);
        socket.waitForBytesWritten(200);
        // The server lives in this same thread and reads when events are processed. With blocking
        // writes alone it would get no turn, and the connection would never be dropped.
        QCoreApplication::processEvents();
    }
    // The drop may come after the last chunk, as when a row sends a single one, so a last wait
    // covers it.
    return !dropped.isEmpty() || dropped.wait(5000);
}

} // namespace

class HubMessageServerTest : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        // The process id keeps this socket apart from a running hub's and from a second test run
        // at the same time.
        m_name = QStringLiteral("zx-hub-%1").arg(QCoreApplication::applicationPid());
        m_server = std::make_unique<HubMessageServer>();
        QVERIFY(m_server->listen(m_name));
    }
    void cleanup() { m_server.reset(); }

    void socketIsUserOnlyInTheRuntimeFolder()
    {
        const QString path = m_server->fullServerName();
        QCOMPARE(path, QDir(RuntimeFolder::path()).filePath(m_name));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        // Masks the group and other bits: none may be set, so other users cannot connect.
        QCOMPARE(info.st_mode & 077, 0u);
    }

    void messagesSplitAtNul_data()
    {
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QStringList>("expected");
        // 14 characters and the closing NUL make 15. The length is given because a QByteArray
        // built from the literal alone would stop before the NUL, and the message would not be
        // complete.
        QTest::newRow("one") << QList<QByteArray>{QByteArray("tok__MR__close", 15)}
                             << QStringList{"tok__MR__close"};
        // The NULs end "a", then "b__MR__x", and the second of the last two ends a message of no
        // characters, which is delivered as an empty string and not skipped.
        QTest::newRow("three in one write") << QList<QByteArray>{QByteArray("a\0b__MR__x\0\0", 12)}
                                            << QStringList{"a", "b__MR__x", ""};
        // Pieces join across writes: "he" and "llo" make the first message, "wor" and "ld" the
        // second, so the rest after a NUL has to be kept for the next read.
        QTest::newRow("split across writes")
            << QList<QByteArray>{"he", QByteArray("llo\0wor", 7), QByteArray("ld\0", 3)}
            << QStringList{"hello", "world"};
        QTest::newRow("UTF-8 text") << QList<QByteArray>{QByteArray("令牌__MR__closejp").append('\0')}
                                    << QStringList{QStringLiteral("令牌__MR__closejp")};
        // 0xff cannot occur in UTF-8. That message alone is lost; the one behind it on the same
        // connection still arrives.
        QTest::newRow("a message that is not UTF-8 dropped alone")
            << QList<QByteArray>{QByteArray("\xff\xfe__MR__close\0", 14), QByteArray("next\0", 5)}
            << QStringList{"next"};
        // "pend" has no NUL, so it stays unfinished and is not delivered.
        QTest::newRow("unfinished tail ignored") << QList<QByteArray>{QByteArray("done\0pend", 9)}
                                                 << QStringList{"done"};
        // The limit counts the text without its NUL: exactly MaxMessageBytes is accepted, and the
        // first row of oversizedOrGarbageDropped_data sends one more.
        QTest::newRow("largest message")
            << QList<QByteArray>{QByteArray(HubMessageServer::MaxMessageBytes, 'm').append('\0')}
            << QStringList{QString(HubMessageServer::MaxMessageBytes, QLatin1Char('m'))};
    }
    void messagesSplitAtNul()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QStringList, expected);
        QSignalSpy received(m_server.get(), &HubMessageServer::messageReceived);
        auto client = connectTo(*m_server);
        QVERIFY(client);
        for (const QByteArray &bytes : writes) {
            client->write(bytes);
            QVERIFY(client->waitForBytesWritten(5000));
            // Runs the event loop once between writes, giving the server a chance to read each
            // piece separately instead of all of them joined.
            QTest::qWait(0);
        }
        QTRY_COMPARE(received.count(), expected.size());
        QStringList texts;
        for (const QList<QVariant> &signal : received)
            texts << signal.at(0).toString();
        QCOMPARE(texts, expected);
        // The connection outlasts each of these rows, the one with invalid text included; dropping
        // it is kept for oversized input.
        QCOMPARE(client->state(), QLocalSocket::ConnectedState);
    }

    void oversizedOrGarbageDropped_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<int>("chunks");
        QTest::newRow("one byte over the limit")
            << QByteArray(HubMessageServer::MaxMessageBytes + 1, 'x').append('\0') << 1;
        // A budget of 4096 × 100000 bytes, about 410 MB. The loop stops at the drop, so reaching
        // the end would mean the server keeps taking text without limit.
        QTest::newRow("endless text without NUL") << QByteArray(4096, 'y') << 100000;
    }
    void oversizedOrGarbageDropped()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(int, chunks);
        QSignalSpy received(m_server.get(), &HubMessageServer::messageReceived);
        auto flooder = connectTo(*m_server);
        QVERIFY(flooder);
        QVERIFY(floodUntilDropped(*flooder, chunk, chunks));
        // No part of the oversized input may surface as a message, not even a cut-off beginning.
        QCOMPARE(received.count(), 0);

        // The server goes on serving other connections.
        auto client = connectTo(*m_server);
        QVERIFY(client);
        client->write(QByteArray("after\0", 6));
        QVERIFY(received.wait(5000));
        QCOMPARE(received.last().at(0).toString(), QStringLiteral("after"));
    }

    void staleSocketFileRecovered()
    {
        // The live server has to go first, or the bind() below would find the name in use.
        m_server.reset();
        // A socket file left behind by a hub that was killed: bound, never served, never removed.
        const QByteArray path = QFile::encodeName(QDir(RuntimeFolder::path()).filePath(m_name));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        // bind() creates the file, and closing the descriptor does not remove it. With nobody
        // listening, connecting to it is refused, which tells a dead hub's file from a live one's.
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFile::exists(QFile::decodeName(path)));

        m_server = std::make_unique<HubMessageServer>();
        // The name is taken by a file, so listen() has to clear it away before binding; a message
        // arriving afterwards proves that the new socket is the one reached.
        QVERIFY(m_server->listen(m_name));
        QSignalSpy received(m_server.get(), &HubMessageServer::messageReceived);
        auto client = connectTo(*m_server);
        QVERIFY(client);
        client->write(QByteArray("hello\0", 6));
        QVERIFY(received.wait(5000));
    }

    void otherUsersFilesInTheTemporaryFolderStopNothing()
    {
        // Without a runtime folder from the session, another user got there first: files and
        // folders under every name the hub used or uses in the shared temporary folder.
        if (geteuid() != 0)
            QSKIP("needs the superuser to create files of user nobody");
        m_server.reset();
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
        // Puts the variable back however the function ends, including the early return of a failed
        // check.
        const auto restore = qScopeGuard([runtime] { qputenv("XDG_RUNTIME_DIR", runtime); });
        const QString temp = QDir::tempPath();
        const QString uid = QString::number(getuid());
        const QString takenFolder = temp + QStringLiteral("/ZORIX-runtime-") + uid;
        // Nine names in all: the two plain ones and, from the loop below, the suffixes -1 to -7.
        // The folder finally chosen must be none of them.
        QStringList taken{takenFolder, temp + QStringLiteral("/ZORIX-updater-") + uid};
        for (int next = 1; next < 8; ++next)
            taken << takenFolder + QLatin1Char('-') + QString::number(next);
        for (const QString &folder : qAsConst(taken)) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
            // Open to everyone, so a test for being able to write there would accept these
            // folders; what marks them as unusable is their owner.
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        }
        for (const QString &file : {QStringLiteral("/ZORIX-hub"), QStringLiteral("/ZORIX.lock")}) {
            // This QFile hides the folder list of the same name inside the loop; the list is meant
            // again after it.
            QFile taken(temp + file);
            QVERIFY(taken.open(QIODevice::WriteOnly));
            taken.close();
            QVERIFY(::chown(QFile::encodeName(temp + file).constData(), 65534, 65534) == 0);
        }

        const QString folder = RuntimeFolder::path();
        QVERIFY(!folder.isEmpty());
        QVERIFY(!taken.contains(folder));
        QCOMPARE(RuntimeFolder::path(), folder); // the same folder for the next program
        struct stat info {};
        // lstat() looks at the entry itself, so a symbolic link planted under that name would not
        // pass on the strength of its target.
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
        QCOMPARE(info.st_uid, getuid());
        QCOMPARE(info.st_mode & 0777, 0700u);

        HubMessageServer server;
        // Without an argument the default name "ZORIX-hub" is used. The other user's file of that
        // name lies directly in the temporary folder and the socket in the private one, so they do
        // not collide.
        QVERIFY(server.listen());
        QCOMPARE(server.fullServerName(), folder + QStringLiteral("/ZORIX-hub"));
        QSignalSpy received(&server, &HubMessageServer::messageReceived);
        auto client = connectTo(server);
        QVERIFY(client);
        client->write(QByteArray("mine\0", 5));
        QVERIFY(received.wait(5000));

        // A command line's write claim is seen by the hub and refuses a second command line.
        const QString device = QStringLiteral("/dev/hidraw-taken-tmp");
        ForeignWriteClaim writer;
        // The writer starts while XDG_RUNTIME_DIR is unset, so its claim has to be kept somewhere
        // that works despite the occupied folders.
        QVERIFY(writer.start(device));
        QVERIFY(DeviceWriteClaim::claimedElsewhere(device));
        const DeviceWriteClaim second(device);
        QCOMPARE(second.result(), DeviceWriteClaim::Outcome::WrittenElsewhere);
    }

    // Each row gives writer and reader a different view of the runtime folder, so a claim kept
    // inside that folder would go unseen in all three.
    void writeClaimsSeenWhateverTheRuntimeFolder_data()
    {
        QTest::addColumn<bool>("writerHasARuntimeFolder");
        QTest::addColumn<bool>("readerHasARuntimeFolder");
        QTest::newRow("both, different ones") << true << true;
        QTest::newRow("writer without") << false << true;
        QTest::newRow("reader without") << true << false;
    }
    void writeClaimsSeenWhateverTheRuntimeFolder()
    {
        // Programs of one user started with different XDG_RUNTIME_DIR values (or none) share claims.
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([runtime] { qputenv("XDG_RUNTIME_DIR", runtime); });
        QFETCH(bool, writerHasARuntimeFolder);
        QFETCH(bool, readerHasARuntimeFolder);
        QTemporaryDir writerRuntime;
        QVERIFY(writerRuntime.isValid());
        QVERIFY(::chmod(QFile::encodeName(writerRuntime.path()).constData(), 0700) == 0);
        // The row's tag makes the device path different for each row, so a claim from one cannot
        // affect the next.
        const QString device = QStringLiteral("/dev/hidraw-shared-%1").arg(QTest::currentDataTag());

        if (writerHasARuntimeFolder)
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(writerRuntime.path()));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        ForeignWriteClaim writer;
        QVERIFY(writer.start(device));
        // The environment changes after the writer has started, so the two processes keep
        // different values. The reader gets the session's own folder, not the writer's temporary
        // one.
        if (readerHasARuntimeFolder)
            qputenv("XDG_RUNTIME_DIR", runtime);
        else
            qunsetenv("XDG_RUNTIME_DIR");
        QVERIFY(DeviceWriteClaim::claimedElsewhere(device));
        QVERIFY(!DeviceWriteClaim(device).isHeld());
        // Both directions are checked: the claim is seen while the writer runs and is gone, free
        // to take, once it has ended.
        writer.kill();
        QVERIFY(!DeviceWriteClaim::claimedElsewhere(device));
        QVERIFY(DeviceWriteClaim(device).isHeld());
    }

    void writeRefusedWithoutAFolderToClaimIn()
    {
        // No home and no temporary folder to keep a claim in: the write is refused, saying why.
        const QByteArray home = qgetenv("HOME");
        const QByteArray temp = qgetenv("TMPDIR");
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([=] {
            qputenv("HOME", home);
            qputenv("TMPDIR", temp);
            qputenv("XDG_RUNTIME_DIR", runtime);
        });
        qputenv("HOME", "/nonexistent/zorix-home");
        qputenv("TMPDIR", "/nonexistent/zorix-temp");
        qunsetenv("XDG_RUNTIME_DIR");
        // Confirms the starting point: with all three variables useless, no shared folder can be
        // had.
        QVERIFY(RuntimeFolder::sharedPath().isEmpty());
        const DeviceWriteClaim claim(QStringLiteral("/dev/hidraw-nowhere"));
        QVERIFY(!claim.isHeld());
        // NoPlace is told apart from WrittenElsewhere, because here waiting for another program to
        // finish would not help.
        QCOMPARE(claim.result(), DeviceWriteClaim::Outcome::NoPlace);
    }

    void secondHubRefusedWhileFirstLives()
    {
        HubMessageServer second;
        // A refused listen() returns false and leaves the server without a name, so the caller can
        // tell that it is not the hub.
        QVERIFY(!second.listen(m_name));
        QVERIFY(second.fullServerName().isEmpty());

        QSignalSpy received(m_server.get(), &HubMessageServer::messageReceived);
        auto client = connectTo(*m_server);
        QVERIFY(client);
        // The failed attempt must not have removed or replaced the socket file. A new client
        // connecting by name and being heard by the first server proves it.
        client->write(QByteArray("still mine\0", 11));
        QVERIFY(received.wait(5000));
        QCOMPARE(received.last().at(0).toString(), QStringLiteral("still mine"));
    }

private:
    QString m_name;
    // Replaced for each row. Tests that need the name free, or another environment, reset it
    // themselves, and cleanup() copes with it being empty.
    std::unique_ptr<HubMessageServer> m_server;
};

QTEST_GUILESS_MAIN(HubMessageServerTest)
#include "tst_hubmessageserver.moc"
