#pragma once
// Keeps SIGINT, SIGTERM and SIGHUP from ending a firmware write: the handler only notes the signal
// (self-pipe), and the event loop turns it into interrupted(). A standard output whose reader has
// gone counts as an interruption as well. SIGPIPE is ignored for as long as the process runs.

#include <QObject>

#include <atomic>

class QSocketNotifier;
class QTimer;

class InterruptGuard : public QObject
{
    Q_OBJECT
public:
    // Installs the handlers; only one guard exists at a time.
    explicit InterruptGuard(QObject *parent = nullptr);
    // Puts the previous handlers back.
    ~InterruptGuard() override;

    // True once a signal came or the output was found gone (async-signal-safe to read).
    static bool wasInterrupted();
    // True when standard output is a pipe or socket whose reader has gone.
    static bool outputGone();
    // Looks at standard output every now and then while the event loop runs.
    void watchOutput();

    // Makes SIGPIPE harmless: a write into a closed pipe fails instead of ending the process.
    static void ignoreBrokenPipe();
    // For a child that runs in its own process group: writes to a terminal never stop it.
    static void ignoreTerminalStops();

signals:
    // Emitted once, at the first interruption.
    void interrupted();

private:
    void noteInterruption();

    QSocketNotifier *notifier = nullptr;
    QTimer *outputWatch = nullptr;
    bool announced = false;
};
