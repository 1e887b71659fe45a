// The hub as a program: started as a process against the simulators, followed by its "[status]" lines
// from start to the model panel.

#include "DspProtocolHandler.h"
#include "common/VendorSimProcess.h"
#include "VirtualDsp.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class HubProcessTest : public QObject
{
    Q_OBJECT
private slots:
    void startToModelPanel()
    {
        QTemporaryDir deviceDir;
        VendorSimProcess sim({QStringLiteral("--demo")});
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));

        VirtualDsp device(deviceDir.path(), QStringLiteral("dsp"));
        DspProtocolConfig config;
        config.version = QByteArrayLiteral("DSP12P20-01");
        device.setHandler(std::make_shared<DspProtocolHandler>(config));
        QVERIFY(device.plug());

        QProcess hub;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZORIX_VIRTUAL_HID_DIR"), deviceDir.path());
        environment.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), sim.baseUrl());
        environment.insert(QStringLiteral("ZORIX_CA_FILE"), sim.caFile());
        environment.insert(QStringLiteral("ZORIX_PROBE_URLS"), sim.baseUrl());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        hub.setProcessEnvironment(environment);
        hub.setReadChannel(QProcess::StandardError);
        hub.start(QStringLiteral(ZORIX_BIN_DIR "/ZORIX"), QStringList());
        QVERIFY(hub.waitForStarted());

        QStringList statuses;
        QSignalSpy output(&hub, &QProcess::readyReadStandardError);
        QDeadlineTimer deadline(60000);
        while (!statuses.contains(QStringLiteral("2")) && !deadline.hasExpired()) {
            if (!hub.canReadLine() && !output.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
                break;
            while (hub.canReadLine()) {
                const QString line = QString::fromUtf8(hub.readLine()).trimmed();
                if (line.startsWith(QStringLiteral("[status] ")))
                    statuses << line.mid(9);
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
    }
};

QTEST_GUILESS_MAIN(HubProcessTest)
#include "tst_hubprocess.moc"
