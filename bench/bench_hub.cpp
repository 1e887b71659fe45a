// Hub start-up and detection timings, idle cost: run with tests/run-isolated build/bin/bench_hub.
//  - start: from the start of main() to the first paint of the main window (offscreen platform), and
//    from building the window to its first paint against the budget: a bare QMainWindow's first paint
//    + one catalogue GET + 100 ms (the covers of a first run are fetched after the paint);
//  - arrival: from a device arrival to status 2, minus the delays the detection prescribes;
//  - idle: CPU time and resident memory over a few seconds of doing nothing on the model panel.

#include "DspProtocolHandler.h"
#include "VirtualDsp.h"
#include "CheckUpgrade.h"
#include "common/VendorSimProcess.h"
#include "hubentry.h"
#include "mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>

namespace {

// Quits a loop on the first paint of a widget.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(QEventLoop &loop)
        : loop(loop)
    {
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            loop.quit();
        return false;
    }

private:
    QEventLoop &loop;
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Shows the window and waits for its first paint.
void showAndWaitForPaint(QWidget &window)
{
    QEventLoop painted;
    FirstPaint firstPaint(painted);
    window.installEventFilter(&firstPaint);
    window.show();
    painted.exec();
    window.removeEventFilter(&firstPaint);
}

bool waitForStatus(MainWindow &window, int code, int timeoutMs)
{
    if (window.currentStatus() == code)
        return true;
    QEventLoop loop;
    QObject::connect(&window, &MainWindow::statusShown, &loop, [&](int shown) {
        if (shown == code)
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return window.currentStatus() == code;
}

} // namespace

int main(int argc, char **argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "default.debug=false");
    QTemporaryDir deviceDir;
    qputenv("ZORIX_VIRTUAL_HID_DIR", deviceDir.path().toUtf8());

    QApplication app(argc, argv);
    VendorSimProcess sim({QStringLiteral("--demo")});
    if (!sim.start()) {
        std::fprintf(stderr, "vendor-sim: %s\n", qPrintable(sim.errorText()));
        return 1;
    }
    sim.exportEnvironment();
    qputenv("ZORIX_PROBE_URLS", sim.baseUrl().toUtf8());
    const qint64 simulatorMs = sinceStart.elapsed();

    // Start-up as the entry runs it, to the first paint.
    HubEntry::disableProxies();
    HubEntry::chooseScaleFactor();
    HubEntry::applyStyleSheet(app);
    HubEntry::restoreLanguage();
    // What the first paint is held against, measured first so that neither gains from the hub having
    // run: one catalogue GET (TLS set-up included) and a bare window.
    QElapsedTimer bareClock;
    bareClock.start();
    {
        QMainWindow bare;
        bare.resize(1058, 692);
        showAndWaitForPaint(bare);
    }
    const qint64 bareMs = bareClock.elapsed();
    QElapsedTimer getClock;
    getClock.start();
    {
        CheckUpgrade checker;
        checker.sendGetRequest(CheckUpgrade::catalogueRequestPath(), 0);
    }
    const qint64 getMs = getClock.elapsed();
    QElapsedTimer built;
    built.start();
    MainWindow window;
    app.installEventFilter(&window);
    showAndWaitForPaint(window);
    const qint64 hubPaintMs = built.elapsed();
    std::printf("start to first paint: %lld ms (without the %lld ms the simulator took to start and the %lld ms "
                "of the reference measurements)\n",
                sinceStart.elapsed() - simulatorMs - bareMs - getMs, simulatorMs, bareMs + getMs);

    const qint64 budgetMs = bareMs + getMs + 100;
    std::printf("window built to first paint: hub %lld ms; bare window %lld ms + catalogue GET %lld ms + 100 ms = "
                "%lld ms: %s\n",
                hubPaintMs, bareMs, getMs, budgetMs, hubPaintMs <= budgetMs ? "within" : "OVER");

    // Detection of a device that arrives once the hub is idle.
    if (!waitForStatus(window, MainWindow::NoDevice, 10000)) {
        std::fprintf(stderr, "the hub did not settle on \"no device\"\n");
        return 1;
    }
    VirtualDsp device(deviceDir.path(), QStringLiteral("bench"));
    DspProtocolConfig config;
    config.version = QByteArrayLiteral("DSP12P20-01");
    device.setHandler(std::make_shared<DspProtocolHandler>(config));
    QElapsedTimer arrival;
    arrival.start();
    device.plug();
    if (!waitForStatus(window, MainWindow::ModelInfo, 20000)) {
        std::fprintf(stderr, "the device was not identified\n");
        return 1;
    }
    // Prescribed on this road: one exchange step's 20 ms pause, and the 2000 ms before status 2 when
    // the server has no firmware news for the model.
    const qint64 prescribedMs = 20 + 2000;
    std::printf("device arrival to status 2: %lld ms (%lld ms beyond the prescribed delays)\n", arrival.elapsed(),
                arrival.elapsed() - prescribedMs);

    // Idle on the model panel.
    const int idleMs = 5000;
    const double cpuBefore = cpuSeconds();
    QEventLoop idle;
    QTimer::singleShot(idleMs, &idle, &QEventLoop::quit);
    idle.exec();
    std::printf("idle: %.1f %% CPU, %ld KiB resident\n", 100.0 * (cpuSeconds() - cpuBefore) / (idleMs / 1000.0),
                residentKiB());
    return 0;
}
