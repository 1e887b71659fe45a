// The network availability probe against vendor-sim and a closed port, with ZORIX_PROBE_URLS.

#include "CheckNetworkOnline.h"
#include "common/ProcessMemory.h"
#include "common/VendorSimProcess.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

namespace {

// Port 0 lets the system pick a free port. Once the server is closed nobody listens there, so a
// connection is refused at once and costs no waiting time.
QString closedUrl()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    // The number has to be read while the server still listens; after close() it is 0.
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("https://127.0.0.1:%1/").arg(port);
}

} // namespace

class NetworkProbeTest : public QObject
{
    Q_OBJECT
private:
    // One simulator serves the whole class. init() clears its rules and recorded requests, so each
    // test counts only its own.
    VendorSimProcess sim;

    // Waits for the next probe result.
    static bool nextResult(QSignalSpy &spy, bool *state)
    {
        // Results that came before this call are skipped. The first new one is taken even if more
        // have arrived, so repeated calls read the results in order.
        const int before = spy.size();
        if (!spy.wait(CheckNetworkOnline::ProbeIntervalMs * 3) && spy.size() == before)
            return false;
        *state = spy.at(before).first().toBool();
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        sim.exportEnvironment();
    }

    void init()
    {
        sim.clearRules();
        sim.clearRequests();
    }

    void addressesFromTheEnvironment()
    {
        // Spaces around an address are trimmed, and the empty entry between the two commas is
        // dropped.
        qputenv("ZORIX_PROBE_URLS", " https://a.example/ ,,https://b.example/");
        CheckNetworkOnline probe;
        QCOMPARE(probe.addresses(), QStringList({"https://a.example/", "https://b.example/"}));
        qunsetenv("ZORIX_PROBE_URLS");
        QCOMPARE(CheckNetworkOnline::defaultProbeUrls().size(), 6);
    }

    void blockedFirstSiteThenTheSecondAnswers()
    {
        qputenv("ZORIX_PROBE_URLS", (closedUrl() + QLatin1Char(',') + sim.baseUrl()).toUtf8());
        CheckNetworkOnline probe;
        QSignalSpy results(&probe, &CheckNetworkOnline::sig_netStatusChanged);
        QVERIFY(!probe.isRunning());
        probe.start();
        QVERIFY(probe.isRunning());
        // start() reports nothing by itself; the first result needs the event loop.
        QVERIFY(results.isEmpty());

        bool state = true;
        QVERIFY(nextResult(results, &state));
        QVERIFY(!state);
        // The failure moved the index from 0 to 1. The success that follows leaves it there, so an
        // address that works is kept.
        QCOMPARE(probe.currentProbeIndex(), 1);
        QVERIFY(nextResult(results, &state));
        QVERIFY(state);
        QVERIFY(probe.isOnline());
        QVERIFY(nextResult(results, &state));
        QVERIFY(state);
        QCOMPARE(probe.currentProbeIndex(), 1);
        probe.stop();
        QVERIFY(!probe.isRunning());

        const QList<QJsonObject> requests = sim.requestsTo(QStringLiteral("/"));
        // There were three results but only two requests, since the first probe went to the closed
        // port. The probe is stopped before counting so that no further tick adds one.
        QCOMPARE(requests.size(), 2);
        for (const QJsonObject &request : requests) {
            // The range asks for the first byte only, as the probe needs an answer and not the
            // page.
            QCOMPARE(VendorSimProcess::header(request, "Range"), QStringLiteral("bytes=0-0"));
            QCOMPARE(VendorSimProcess::header(request, "User-Agent"), QStringLiteral("Mozilla/5.0 (Qt-App)"));
        }
    }

    void everySiteFailingCyclesTheIndex()
    {
        qputenv("ZORIX_PROBE_URLS", (closedUrl() + QLatin1Char(',') + sim.baseUrl() + QStringLiteral("blocked")).toUtf8());
        // The simulator answers, but with 403: a connection that works does not count as online if
        // the site refuses.
        sim.setRules({QJsonObject{{"path", "/blocked"}, {"status", 403}, {"body", "blocked"}}});
        CheckNetworkOnline probe;
        QSignalSpy results(&probe, &CheckNetworkOnline::sig_netStatusChanged);
        probe.start();
        QList<int> indexes;
        for (int i = 0; i < 3; ++i) {
            bool state = true;
            QVERIFY(nextResult(results, &state));
            QVERIFY(!state);
            indexes << probe.currentProbeIndex();
        }
        // Each failure moves on by one and wraps at the end of the two addresses: 0 to 1, 1 to 0,
        // 0 to 1.
        QCOMPARE(indexes, QList<int>({1, 0, 1}));
        QVERIFY(!probe.isOnline());
    }

    void answerStatuses_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<bool>("reachable");
        QTest::newRow("200 whole page") << QJsonObject{{"body", "page"}} << true;
        QTest::newRow("redirect followed") << QJsonObject{{"redirect", "/"}} << true;
        QTest::newRow("503") << QJsonObject{{"status", 503}, {"body", "down"}} << false;
        // Without any answer inside the interval the tick counts as a failure, whereas the endless
        // body below counts as reachable because its status did arrive.
        QTest::newRow("slower than the interval") << QJsonObject{{"hang", true}} << false;
        QTest::newRow("range ignored, 3 MB page") << QJsonObject{{"zeros", 3 * 1024 * 1024}} << true;
        QTest::newRow("endless body, cut by the next tick") << QJsonObject{{"endless_body", true}} << true;
    }
    void answerStatuses()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(bool, reachable);
        // The rows describe only the answer; the path added here ties it to the address being
        // probed.
        answer.insert(QStringLiteral("path"), QStringLiteral("/probe"));
        sim.setRules({answer});
        qputenv("ZORIX_PROBE_URLS", (sim.baseUrl() + QStringLiteral("probe")).toUtf8());
        CheckNetworkOnline probe;
        QSignalSpy results(&probe, &CheckNetworkOnline::sig_netStatusChanged);
        // The peak is reset just before the probe, so the growth measured at the end belongs to
        // this row.
        QVERIFY(ProcessMemory::resetPeak());
        const qint64 before = ProcessMemory::peakKb();
        probe.start();
        // Starting from the opposite value means that a result which was never stored cannot pass.
        bool state = !reachable;
        QVERIFY(nextResult(results, &state));
        QCOMPARE(state, reachable);
        QCOMPARE(probe.currentProbeIndex(), 0);
        // The limit is 32 MB in KB. It would be passed if an endless body were collected in memory
        // until the next tick.
        QVERIFY2(ProcessMemory::grewLessThan(before, 32 * 1024), qPrintable(QString::number(ProcessMemory::peakKb() - before)));
    }
};

QTEST_GUILESS_MAIN(NetworkProbeTest)
#include "tst_networkprobe.moc"
