// Demo model application: a small window with the model's name and the six arguments the hub
// started it with, and one button per message the hub understands. Each message is UTF-8 text
// "<token>__MR__<command>" ending in one NUL, sent over the local socket named by ZORIX_HUB_SOCKET.
//
// For tests and the demo script:
//   DEMO_APP_RECORD=<file>   write {"arguments", "socket", "workingDirectory", "pid"} as JSON at start
//   DEMO_APP_AUTO=<action>   press a button by itself after DEMO_APP_AUTO_DELAY_MS (default 500):
//                            close, firmware, update, notsupported, recheck

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocalSocket>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// One kind of message to the hub.
struct Action
{
    const char *key;      // DEMO_APP_AUTO value
    const char *label;    // button text
    bool ends;            // the application ends after sending it
};

const Action Actions[] = {
    {"close", "Close", true},
    {"firmware", "Ask for a firmware update", true},
    {"update", "Ask for an application update", true},
    {"notsupported", "Device not supported", true},
    {"recheck", "Detect the device again", false},
};

// Sends one message to the hub; true when it was written completely.
bool sendToHub(const QString &message)
{
    const QString path = qEnvironmentVariable("ZORIX_HUB_SOCKET");
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(3000))
        return false;
    socket.write(message.toUtf8() + '\0');
    const bool written = socket.waitForBytesWritten(3000);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(1000);
    return written;
}

void recordStart(const QStringList &arguments)
{
    const QString path = qEnvironmentVariable("DEMO_APP_RECORD");
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    const QJsonObject record{{"arguments", QJsonArray::fromStringList(arguments)},
                             {"socket", qEnvironmentVariable("ZORIX_HUB_SOCKET")},
                             {"workingDirectory", QDir::currentPath()},
                             {"pid", qint64(QCoreApplication::applicationPid())}};
    file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    file.commit();
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    while (arguments.size() < 6)
        arguments << QString();
    recordStart(app.arguments().mid(1));

    // The executable is named after the model (without any "/").
    const QString model = qEnvironmentVariable("DEMO_APP_MODEL", QFileInfo(app.applicationFilePath()).fileName());
    const QString token = arguments.at(2);
    const QString language = arguments.at(5);

    auto commandOf = [&](const QString &key) -> QString {
        if (key == QLatin1String("close"))
            return language == QLatin1String("zh") || language.isEmpty() ? QStringLiteral("close")
                                                                          : QStringLiteral("close_") + language;
        if (key == QLatin1String("firmware"))
            return QStringLiteral("firewareupgrade__") + model;
        if (key == QLatin1String("update"))
            return QStringLiteral("upgrade__") + model;
        if (key == QLatin1String("notsupported"))
            return QStringLiteral("not_support_model");
        return QStringLiteral("new_model_recheck_sn");
    };

    QWidget window;
    window.setWindowTitle(model);
    auto *layout = new QVBoxLayout(&window);
    auto *title = new QLabel(QStringLiteral("<h2>%1</h2>").arg(model.toHtmlEscaped()));
    layout->addWidget(title);
    static const char *const names[] = {"Hub", "Mode", "Token", "Put-off update", "Waiting firmware", "Language"};
    for (int i = 0; i < 6; ++i)
        layout->addWidget(new QLabel(QStringLiteral("%1. %2: %3").arg(i + 1).arg(QLatin1String(names[i]), arguments.at(i))));
    auto *state = new QLabel;
    for (const Action &action : Actions) {
        auto *button = new QPushButton(QLatin1String(action.label));
        button->setObjectName(QLatin1String(action.key));
        layout->addWidget(button);
        QObject::connect(button, &QPushButton::clicked, &app, [&, action] {
            const bool sent = sendToHub(token + QStringLiteral("__MR__") + commandOf(QLatin1String(action.key)));
            state->setText(sent ? QStringLiteral("Sent.") : QStringLiteral("The hub did not answer."));
            if (action.ends)
                QTimer::singleShot(0, &app, &QCoreApplication::quit);
        });
    }
    layout->addWidget(state);
    window.resize(420, 360);
    window.show();

    const QString automatic = qEnvironmentVariable("DEMO_APP_AUTO");
    if (!automatic.isEmpty()) {
        bool ok = false;
        int delay = qEnvironmentVariableIntValue("DEMO_APP_AUTO_DELAY_MS", &ok);
        QTimer::singleShot(ok ? delay : 500, &window, [&window, automatic] {
            if (auto *button = window.findChild<QPushButton *>(automatic))
                button->click();
        });
    }
    return app.exec();
}
