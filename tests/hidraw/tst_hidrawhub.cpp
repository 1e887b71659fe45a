// The hub as a program on its Linux device path: started as a process (under the same preload as the
// test bed, whose nodes it opens) against the demo vendor simulator, it identifies a DSP behind an
// emulated hidraw node and reaches the model panel.
// ZORIX_HUB_UNDER_TEST names another hub executable (an installed one).

#include "DspProtocolHandler.h"
#include "HidrawTestbed.h"
#include "VirtualDsp.h"
#include "common/VendorSimProcess.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class HidrawHubTest : public QObject
{
    Q_OBJECT
private slots:
    void identifiesThroughTheNode()
    {
        if (!HidrawTestbed::available())
            QSKIP("not running under umockdev's preload (umockdev-wrapper)");
        QString hubPath = qEnvironmentVariable("ZORIX_HUB_UNDER_TEST");
        if (hubPath.isEmpty())
            hubPath = QStringLiteral(ZORIX_BIN_DIR "/ZORIX");

        VendorSimProcess sim({QStringLiteral("--demo")});
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        QTemporaryDir sockets;
        QVERIFY(sockets.isValid());
        VirtualDsp device(sockets.path(), QStringLiteral("dsp"));
        DspProtocolConfig config;
        config.version = QByteArrayLiteral("DSP12P20-01");
        auto handler = std::make_shared<DspProtocolHandler>(config);
        device.setHandler(handler);
        QVERIFY(device.plug());
        HidrawTestbed bed;
        const QString node = bed.add(device);
        QVERIFY(bed.waitForPresence(node, true, 5000));

        QProcess hub;
        QProcessEnvironment environment = sim.hubEnvironment(QProcessEnvironment::systemEnvironment());
        environment.remove(QStringLiteral("ZORIX_VIRTUAL_HID_DIR"));
        hub.setProcessEnvironment(environment);
        hub.setReadChannel(QProcess::StandardError);
        hub.start(hubPath, QStringList());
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

        QVERIFY2(statuses.contains(QStringLiteral("2")), qPrintable(statuses.join(QLatin1Char(' '))));
        QVERIFY2(!statuses.contains(QStringLiteral("0")), qPrintable(statuses.join(QLatin1Char(' '))));
        // The version request went through the node.
        QVERIFY(handler->receivedCommands().contains(0x04));
    }
};

QTEST_GUILESS_MAIN(HidrawHubTest)
#include "tst_hidrawhub.moc"
