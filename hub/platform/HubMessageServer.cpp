/*
 * Accepts local socket connections from processes of the same user and turns their byte streams
 * into text signals. listen() claims the socket name, then newConnection leads to
 * acceptConnections(), which filters each peer and hooks its readyRead to readFrom(). The
 * unfinished tail of a message travels between reads in the socket's "pending" property, so each
 * connection carries its own parse state.
 */
#include "HubMessageServer.h"

#include "RuntimeFolder.h"

#include <QDebug>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTextCodec>

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int MaxClients = 16;
constexpr int ReadChunkBytes = 16 * 1024;
constexpr int LiveHubProbeMs = 1000;

// Only processes of this user may talk to the hub, whatever the socket file's mode says.
bool peerIsCurrentUser(QLocalSocket *socket)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    const int fd = int(socket->socketDescriptor());
    // The kernel supplies these credentials, not the peer. A missing descriptor or a failed query
    // counts as a refusal.
    return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
           && credentials.uid == getuid();
}

bool isValidUtf8(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    // 106 is the MIB number of UTF-8. The state counts malformed input, and also a sequence cut
    // off at the end: the bytes E2 82 alone leave remainingChars above zero.
    QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

} // namespace

HubMessageServer::HubMessageServer(QObject *parent)
    : QObject(parent)
{
}

HubMessageServer::~HubMessageServer() = default;

bool HubMessageServer::listen(const QString &socketName)
{
    // Once listening, a further call changes nothing and ignores its socketName.
    if (server)
        return server->isListening();
    // A bare name lives in the user's runtime folder, never under a fixed name in the shared
    // temporary folder, where another user could take it first.
    const QString runtime = QDir::isAbsolutePath(socketName) ? QString() : RuntimeFolder::path();
    if (!QDir::isAbsolutePath(socketName) && runtime.isEmpty()) {
        qWarning() << "hub message socket: no private runtime folder";
        return false;
    }
    const QString name = runtime.isEmpty() ? socketName : runtime + QLatin1Char('/') + socketName;
    {
        // A hub that still answers on this name keeps it; only a socket file nobody serves is
        // stale and may be removed.
        QLocalSocket probe;
        probe.connectToServer(name);
        // This blocks the calling thread for up to LiveHubProbeMs.
        if (probe.waitForConnected(LiveHubProbeMs)) {
            probe.abort();
            qWarning() << "hub message socket already served by a running hub:" << name;
            return false;
        }
    }
    // Must follow the probe, since this removes the socket file even while another process serves
    // it.
    QLocalServer::removeServer(name);
    server = new QLocalServer(this);
    // The access option only takes effect when set before listen().
    server->setSocketOptions(QLocalServer::UserAccessOption);
    server->setMaxPendingConnections(MaxClients);
    connect(server, &QLocalServer::newConnection, this, &HubMessageServer::acceptConnections);
    if (!server->listen(name)) {
        qWarning() << "hub message socket cannot listen:" << name << server->errorString();
        // Back to null, so that a later listen() can try again.
        delete server;
        server = nullptr;
        return false;
    }
    return true;
}

QString HubMessageServer::fullServerName() const
{
    return server && server->isListening() ? server->fullServerName() : QString();
}

void HubMessageServer::acceptConnections()
{
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        const int open = findChildren<QLocalSocket *>(QString(), Qt::FindDirectChildrenOnly).size();
        if (open > MaxClients || !peerIsCurrentUser(socket)) {
            qWarning() << "hub message connection refused";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // As a child of this object the socket counts in the findChildren() above and cannot
        // outlive the server object.
        socket->setParent(this);
        socket->setReadBufferSize(ReadChunkBytes);
        // The bytes of the message not yet ended by its NUL.
        socket->setProperty("pending", QVariant::fromValue(QByteArray()));
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes may have arrived before readyRead was connected, and no new signal would announce
        // them.
        readFrom(socket);
    }
}

void HubMessageServer::readFrom(QLocalSocket *socket)
{
    // With "ab\0cd" arriving first, "ab" is emitted and "cd" is stored; a following "e\0" then
    // emits "cde". A lone NUL emits an empty text.
    QByteArray pending = socket->property("pending").toByteArray();
    char chunk[ReadChunkBytes];
    qint64 got = 0;
    while ((got = socket->read(chunk, sizeof chunk)) > 0) {
        const char *at = chunk;
        const char *const end = chunk + got;
        while (at < end) {
            const char *nul = static_cast<const char *>(memchr(at, '\0', size_t(end - at)));
            const char *stop = nul ? nul : end;
            // Checked before appending and across chunks: 65536 bytes still pass, while 60000
            // pending plus 6000 more end the connection.
            if (pending.size() + (stop - at) > MaxMessageBytes) {
                qWarning() << "hub message over" << MaxMessageBytes << "bytes: connection dropped";
                socket->abort();
                return;
            }
            pending.append(at, int(stop - at));
            if (!nul)
                break;
            at = nul + 1;
            if (!isValidUtf8(pending)) {
                // Only this message goes; the connection and its later messages stay.
                qWarning() << "hub message is not UTF-8 text: message dropped";
                pending.clear();
                continue;
            }
            const QString text = QString::fromUtf8(pending);
            pending.clear();
            // A receiver may delete the socket during the emit, after which neither it nor its
            // property may be touched.
            const QPointer<QLocalSocket> alive(socket);
            emit messageReceived(text);
            if (!alive)
                return;
        }
    }
    socket->setProperty("pending", QVariant::fromValue(pending));
}
