// The hub as a program: started as a process against the simulators, followed by its "[status]" lines
// from start to the model panel.
// ZORIX_HUB_UNDER_TEST names another hub executable (an installed one); with ZORIX_HUB_PACKAGED=1 it
// is a packaged hub, which leaves its updates to the package manager: the catalogue then offers a
// newer hub and the hub must decline to offer it.

#include "DspProtocolHandler.h"
#include "common/VendorSimProcess.h"
#include "VirtualDsp.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Builds the surroundings of a hub in order, then judges the child process by what it writes to
// standard error. The simulator must run before the hub starts, since the hub's environment is
// derived from it, and the virtual device is plugged in beforehand so that the first detection can
// find it. Output is collected until status 2 appears or 60 s pass. The hub is then killed and the
// collected statuses, the simulator's request count and the self-update message are checked.
class HubProcessTest : public QObject
{
    Q_OBJECT
private slots:
    void startToModelPanel()
    {
        const bool packaged = qgetenv("ZORIX_HUB_PACKAGED") == "1";
        QString hubPath = qEnvironmentVariable("ZORIX_HUB_UNDER_TEST");
        if (hubPath.isEmpty())
            hubPath = QStringLiteral(ZORIX_BIN_DIR "/ZORIX");

        QTemporaryDir deviceDir;
        QStringList simArguments{QStringLiteral("--demo")};
        if (packaged) {
            QFile demo(QStringLiteral(ZORIX_SOURCE_DIR "/tools/vendor-sim/demo/catalogue.json"));
            QVERIFY(demo.open(QIODevice::ReadOnly));
            QJsonObject catalogue = QJsonDocument::fromJson(demo.readAll()).object();
            QJsonArray apps = catalogue.value(QStringLiteral("appList")).toArray();
            QJsonObject newest = apps.at(0).toObject();
            newest.insert(QStringLiteral("version"), QStringLiteral("V99.0.0"));
            // QJsonArray::at() and QJsonObject::value() hand out copies, so the changed entry has
            // to be put back into the array and the array into the catalogue.
            apps.replace(0, newest);
            catalogue.insert(QStringLiteral("appList"), apps);
            QFile offer(deviceDir.filePath(QStringLiteral("newer-hub.json")));
            QVERIFY(offer.open(QIODevice::WriteOnly));
            offer.write(QJsonDocument(catalogue).toJson());
            // Closing flushes the file before the simulator, a separate process, is told to read
            // it.
            offer.close();
            simArguments << QStringLiteral("--catalogue") << offer.fileName();
        }
        VendorSimProcess sim(simArguments);
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));

        VirtualDsp device(deviceDir.path(), QStringLiteral("dsp"));
        DspProtocolConfig config;
        config.version = QByteArrayLiteral("DSP12P20-01");
        device.setHandler(std::make_shared<DspProtocolHandler>(config));
        QVERIFY(device.plug());

        QProcess hub;
        QProcessEnvironment environment = sim.hubEnvironment(QProcessEnvironment::systemEnvironment());
        // The same directory the VirtualDsp was given; a different one would leave the hub without
        // this device.
        environment.insert(QStringLiteral("ZORIX_VIRTUAL_HID_DIR"), deviceDir.path());
        hub.setProcessEnvironment(environment);
        // canReadLine() and readLine() work on the current read channel, which is standard output
        // by default.
        hub.setReadChannel(QProcess::StandardError);
        hub.start(hubPath, QStringList());
        QVERIFY(hub.waitForStarted());

        QStringList statuses;
        bool declinedSelfUpdate = false;
        QSignalSpy output(&hub, &QProcess::readyReadStandardError);
        QDeadlineTimer deadline(60000);
        while (!statuses.contains(QStringLiteral("2")) && !deadline.hasExpired()) {
            // Lines already buffered are handled without waiting. The wait lasts at least 1 ms,
            // and no new output within the remaining time ends the loop.
            if (!hub.canReadLine() && !output.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
                break;
            // Takes every complete line of the batch, also those after a status 2, so a status
            // that follows at once makes the check of the last one fail.
            while (hub.canReadLine()) {
                const QString line = QString::fromUtf8(hub.readLine()).trimmed();
                if (line.startsWith(QStringLiteral("[status] ")))
                    statuses << line.mid(9);
                declinedSelfUpdate = declinedSelfUpdate || line.contains(QStringLiteral("come through the package manager"));
            }
        }
        hub.kill();
        hub.waitForFinished();

        QVERIFY2(!statuses.isEmpty(), "the hub wrote no status line");
        QCOMPARE(statuses.first(), QStringLiteral("1"));
        QCOMPARE(statuses.last(), QStringLiteral("2"));
        QVERIFY2(!statuses.contains(QStringLiteral("0")) && !statuses.contains(QStringLiteral("15")),
                 qPrintable(statuses.join(QLatin1Char(' '))));
        QCOMPARE(sim.requestsTo(QStringLiteral("/api/v4/machine/collectionInfo")).size(), 1);
        // Checked both ways: a packaged hub must have written the line by the time status 2 was
        // read, any other hub must not.
        QCOMPARE(declinedSelfUpdate, packaged);
    }
};

QTEST_GUILESS_MAIN(HubProcessTest)
#include "tst_hubprocess.moc"
