#pragma once
// The local socket on which model applications talk to the hub: user-only access, each message
// UTF-8 text ending in one NUL byte, several messages per connection, oversized messages dropped.

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

class HubMessageServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int MaxMessageBytes = 64 * 1024;

    explicit HubMessageServer(QObject *parent = nullptr);
    ~HubMessageServer() override;

    // Starts listening on the given name ("ZORIX-hub" by default) in the user's runtime folder, or
    // on the given absolute path; a stale socket file left by a hub that was killed is removed
    // first. Returns false when it cannot listen.
    bool listen(const QString &socketName = QStringLiteral("ZORIX-hub"));
    // Full path of the socket, for ZORIX_HUB_SOCKET; empty when not listening.
    QString fullServerName() const;

signals:
    // One complete message, without its NUL.
    void messageReceived(const QString &text);

private:
    void acceptConnections();
    void readFrom(QLocalSocket *socket);

    QLocalServer *server = nullptr;
};
