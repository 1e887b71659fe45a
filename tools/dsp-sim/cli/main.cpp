// dsp-sim: attaches one virtual DSP device until it is stopped (SIGTERM or SIGINT remove the socket).

#include "VirtualDsp.h"
#include "VirtualDspBehaviour.h"

#include <QCommandLineParser>
#include <QMap>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTextStream>

#include <algorithm>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Signal handlers get no context argument, so the socket pair lives here: onSignal writes to [1]
// and the event loop watches [0]. Both stay -1 until main creates the pair, which must happen
// before the handlers are installed.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed; quitting
// Qt directly is not one of them. The byte makes signalPipe[0] readable, which wakes the event
// loop, and the notifier there calls quit on the main thread. Its value carries nothing, as only
// readability counts.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

// Reads base 16 with or without leading zeros: "0483" gives 1155. Empty or non-hex text fails, and
// so does 10000, which would otherwise be cut to 0 by the quint16 cast. *value is written only on
// success.
bool parseHex16(const QString &text, quint16 *value)
{
    bool ok = false;
    const uint parsed = text.toUInt(&ok, 16);
    if (!ok || parsed > 0xFFFF)
        return false;
    *value = quint16(parsed);
    return true;
}

// Logs every report the host writes when no behaviour answers them.
class RecordingHandler : public VirtualDspHandler
{
public:
    // verbose gates the report lines alone; attach and detach are logged either way.
    explicit RecordingHandler(bool verbose) : m_verbose(verbose) {}
    void hostAttached(VirtualDsp &) override { log(QStringLiteral("host attached")); }
    void hostDetached(VirtualDsp &) override { log(QStringLiteral("host detached")); }
    void outputReport(const QByteArray &report, VirtualDsp &) override
    {
        if (m_verbose)
            log(QStringLiteral("report ") + QString::fromLatin1(report.toHex(' ')));
    }

private:
    // Qt::endl flushes, so each line is out at once even when stderr is redirected to a file.
    static void log(const QString &line) { QTextStream(stderr) << "dsp-sim: " << line << Qt::endl; }
    bool m_verbose;
};

} // namespace

// Checks all options before touching the device, then attaches it and waits in the event loop for
// a signal. Exit status 2 means a bad option or missing folder, 1 that the socket pair or the
// attach failed; otherwise it is the event loop's result, 0 after a normal quit.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dsp-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Attaches one virtual DSP device until it is stopped."));
    parser.addHelpOption();
    const QCommandLineOption dirOption(QStringLiteral("dir"),
                                       QStringLiteral("Device folder (default: $ZORIX_VIRTUAL_HID_DIR)."),
                                       QStringLiteral("folder"));
    const QCommandLineOption labelOption(QStringLiteral("label"), QStringLiteral("Device label (default: dsp)."),
                                         QStringLiteral("name"), QStringLiteral("dsp"));
    const QCommandLineOption vidOption(QStringLiteral("vid"), QStringLiteral("Vendor id, hex (default 0483)."),
                                       QStringLiteral("hex"), QStringLiteral("0483"));
    const QCommandLineOption pidOption(QStringLiteral("pid"), QStringLiteral("Product id, hex (default 5750)."),
                                       QStringLiteral("hex"), QStringLiteral("5750"));
    const QCommandLineOption releaseOption(QStringLiteral("release"),
                                           QStringLiteral("Release number, hex (default 0200)."),
                                           QStringLiteral("hex"), QStringLiteral("0200"));
    const QCommandLineOption openOption(QStringLiteral("open"),
                                        QStringLiteral("Answer to a new host: accept, refuse, silent or vanish."),
                                        QStringLiteral("mode"), QStringLiteral("accept"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                           QStringLiteral("Log every report the host writes."));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("USB port the device is plugged into, as its sysfs name "
                                                       "(e.g. 1-2.3; default: its label)."),
                                        QStringLiteral("text"));
    const QCommandLineOption usbSerialOption(QStringLiteral("usb-serial"),
                                             QStringLiteral("Serial number of the USB device (default: none)."),
                                             QStringLiteral("text"));
    parser.addOptions({dirOption, labelOption, vidOption, pidOption, releaseOption, openOption, verboseOption,
                       portOption, usbSerialOption});
    // Behaviours must add their options before process() runs, because it prints an error and ends
    // the program on an option it does not know.
    for (const auto &behaviour : VirtualDspBehaviour::registry())
        behaviour->addOptions(parser);
    parser.process(app);

    QTextStream err(stderr);
    // --dir wins as soon as it is given, even with empty text: --dir "" ends in the error below
    // and does not fall back to the environment variable.
    const QString dir = parser.isSet(dirOption) ? parser.value(dirOption) : qEnvironmentVariable("ZORIX_VIRTUAL_HID_DIR");
    if (dir.isEmpty()) {
        err << "dsp-sim: no device folder (--dir or ZORIX_VIRTUAL_HID_DIR)" << Qt::endl;
        return 2;
    }
    const QString label = parser.value(labelOption);
    quint16 vid = 0, pid = 0, release = 0;
    // An empty label fails, as does one with a slash, dot or space. The || chain stops at the
    // first bad value, so one message covers all four options.
    if (!QRegularExpression(QStringLiteral("^[A-Za-z0-9-]+$")).match(label).hasMatch()
        || !parseHex16(parser.value(vidOption), &vid) || !parseHex16(parser.value(pidOption), &pid)
        || !parseHex16(parser.value(releaseOption), &release)) {
        err << "dsp-sim: bad --label, --vid, --pid or --release" << Qt::endl;
        return 2;
    }
    const QString usbPort = parser.value(portOption);
    const QString usbSerial = parser.value(usbSerialOption);
    // Control characters include line breaks and tabs. Port and serial become lines of the USB
    // side file, where a line break inside a value would split it. Empty text passes, so options
    // that were not given need no special case.
    const auto hasControl = [](const QString &text) {
        return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
    };
    if (hasControl(usbPort) || hasControl(usbSerial)) {
        err << "dsp-sim: --port and --usb-serial take text without control characters" << Qt::endl;
        return 2;
    }
    // Serves as both the list of allowed words and their translation. The match is case-sensitive,
    // so "Accept" is refused. The contains() test has to come first, since value() on an unknown
    // key would quietly return a default mode.
    const QMap<QString, VirtualDsp::OpenMode> openModes{{QStringLiteral("accept"), VirtualDsp::OpenMode::Accept},
                                                        {QStringLiteral("refuse"), VirtualDsp::OpenMode::Refuse},
                                                        {QStringLiteral("silent"), VirtualDsp::OpenMode::Silent},
                                                        {QStringLiteral("vanish"), VirtualDsp::OpenMode::Vanish}};
    const QString openMode = parser.value(openOption);
    if (!openModes.contains(openMode)) {
        err << "dsp-sim: --open takes accept, refuse, silent or vanish" << Qt::endl;
        return 2;
    }

    std::shared_ptr<VirtualDspHandler> handler;
    // The first behaviour that returns a handler wins and later ones are not asked. Null without
    // an error means the behaviour passes; an error text ends the program even if a handler came
    // with it.
    for (const auto &behaviour : VirtualDspBehaviour::registry()) {
        QString error;
        handler = behaviour->createHandler(parser, &error);
        if (!error.isEmpty()) {
            err << "dsp-sim: " << error << Qt::endl;
            return 2;
        }
        if (handler)
            break;
    }
    // No behaviour took the job, so the device only logs what the host does and answers nothing.
    if (!handler)
        handler = std::make_shared<RecordingHandler>(parser.isSet(verboseOption));

    VirtualDsp device(dir, label, vid, pid, release);
    device.setOpenMode(openModes.value(openMode));
    // Either option alone is enough, and the other value is then passed as empty text. With
    // neither, the device keeps the identity it has by default.
    if (parser.isSet(portOption) || parser.isSet(usbSerialOption))
        device.setUsbIdentity(usbPort, usbSerial);
    device.setHandler(handler);

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return 1;
    // Nothing reads the byte, so a signal that arrives before exec() is not lost: the socket stays
    // readable and the loop quits as soon as it starts.
    QSocketNotifier stop(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Installed before plug(), because the default action of both signals would kill the process
    // and skip the unplug() that takes the device away.
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    if (!device.plug()) {
        err << "dsp-sim: cannot attach " << device.path() << ": " << device.errorString() << Qt::endl;
        return 1;
    }
    err << "dsp-sim: attached " << device.path() << Qt::endl;
    const int rc = app.exec();
    // Reached once a signal has ended the loop; detaches the device before the message says so.
    device.unplug();
    err << "dsp-sim: detached " << device.path() << Qt::endl;
    return rc;
}
