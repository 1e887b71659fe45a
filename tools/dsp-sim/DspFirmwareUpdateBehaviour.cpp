// Command-line options of the device with a firmware update mode. It also reads the protocol
// device's --tag (7C or FF, also the tag of its firmware frames) and --fw-version for its identification. Registered before the protocol
// behaviour (file order), so --update-mode wins when both are given.

#include "DspFirmwareUpdateHandler.h"
#include "VirtualDspBehaviour.h"

namespace {

const QString UpdateModeOption = QStringLiteral("update-mode");
const QString NewVersionOption = QStringLiteral("new-version");
const QString RestartOffOption = QStringLiteral("restart-off");
const QString EraseOption = QStringLiteral("erase-ms");
const QString RoundTripOption = QStringLiteral("round-trip");
const QString SilentAtOption = QStringLiteral("fw-silent-at");
const QString WrongCommandAtOption = QStringLiteral("fw-wrong-command-at");
const QString BadChecksumAtOption = QStringLiteral("fw-bad-checksum-at");
const QString UnplugAtOption = QStringLiteral("fw-unplug-at");
const QString RestartUnansweredAtOption = QStringLiteral("fw-restart-unanswered-at");
const QString RetryAtOption = QStringLiteral("fw-retry-at");
const QString RetryAnswersOption = QStringLiteral("fw-retry-answers");
const QString ForeignReportAtOption = QStringLiteral("fw-foreign-report-at");

// A non-negative number option; a bad value leaves a message in *error.
int numberOption(const QCommandLineParser &parser, const QString &name, int fallback, QString *error)
{
    // An absent option keeps the fallback and can cause no error.
    if (!parser.isSet(name))
        return fallback;
    bool ok = false;
    // toInt also fails on a number too large for int, so 3000000000 gets the same message as a
    // word.
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < 0)
        *error = QStringLiteral("--%1 takes a number from 0").arg(name);
    // After a bad value the result does not matter, because createHandler builds nothing once
    // *error is set.
    return value;
}

// Works in two steps around the parsing: addOptions declares the options, then createHandler turns
// the parsed values into a DspFirmwareUpdateConfig and hands it to a new handler.
class DspFirmwareUpdateBehaviour : public VirtualDspBehaviour
{
public:
    void addOptions(QCommandLineParser &parser) override
    {
        // Frame n is counted from 1 over the well-formed firmware frames received in update mode,
        // and the count runs on across attempts. Burst reports and malformed frames do not count.
        parser.addOptions({
            {UpdateModeOption, QStringLiteral("Identify, and accept a firmware update over the update-mode burst.")},
            {NewVersionOption, QStringLiteral("Version text reported after a completed update."), QStringLiteral("text")},
            {RestartOffOption, QStringLiteral("Time unplugged while restarting."), QStringLiteral("ms")},
            {EraseOption, QStringLiteral("Time to answer the erase."), QStringLiteral("ms")},
            {RoundTripOption, QStringLiteral("Delay before every firmware answer."), QStringLiteral("ms")},
            {SilentAtOption, QStringLiteral("Never answer firmware frame n."), QStringLiteral("n")},
            {WrongCommandAtOption, QStringLiteral("Answer firmware frame n with another command."), QStringLiteral("n")},
            {BadChecksumAtOption, QStringLiteral("Answer firmware frame n with a bad checksum."), QStringLiteral("n")},
            {UnplugAtOption, QStringLiteral("Unplug on firmware frame n."), QStringLiteral("n")},
            {RestartUnansweredAtOption,
             QStringLiteral("Restart on firmware frame n without answering it, back in update mode."), QStringLiteral("n")},
            {RetryAtOption, QStringLiteral("Answer firmware frame n with 'R' first (see --fw-retry-answers)."),
             QStringLiteral("n")},
            {RetryAnswersOption, QStringLiteral("How many 'R' answers --fw-retry-at sends (default 2)."), QStringLiteral("count")},
            {ForeignReportAtOption, QStringLiteral("Send a report of another type before the answer to firmware frame n."),
             QStringLiteral("n")},
        });
    }

    // Has three outcomes: nullptr with *error untouched when the mode is not asked for, nullptr
    // with a message when a value is bad, or a handler. *error must be empty on entry, since any
    // text in it prevents the handler.
    std::shared_ptr<VirtualDspHandler> createHandler(const QCommandLineParser &parser, QString *error) override
    {
        if (!parser.isSet(UpdateModeOption))
            return nullptr;
        DspFirmwareUpdateConfig config;
        // This option and --fw-version are not added above, so another behaviour has to add them
        // to the same parser.
        if (parser.isSet(QStringLiteral("tag"))) {
            const QString tag = parser.value(QStringLiteral("tag")).toUpper();
            if (tag != QLatin1String("7C") && tag != QLatin1String("FF"))
                *error = QStringLiteral("--tag takes 7C or FF");
            // Read as hexadecimal, so 7C gives 124. Other text may give a useless tag, but the
            // message set above keeps it from being used.
            config.normal.startTag = static_cast<unsigned char>(tag.toUInt(nullptr, 16));
        }
        if (parser.isSet(QStringLiteral("fw-version")))
            config.normal.version = parser.value(QStringLiteral("fw-version")).toLatin1();
        if (parser.isSet(NewVersionOption))
            config.newVersion = parser.value(NewVersionOption).toLatin1();
        // toLatin1 gives one byte per QChar, so the size is the text length: 11 pass, 12 are
        // refused.
        if (config.normal.version.size() > 11 || config.newVersion.size() > 11)
            *error = QStringLiteral("version texts hold at most 11 characters");
        config.restartOffMs = numberOption(parser, RestartOffOption, config.restartOffMs, error);
        config.eraseMs = numberOption(parser, EraseOption, config.eraseMs, error);
        config.roundTripMs = numberOption(parser, RoundTripOption, config.roundTripMs, error);
        // 0 switches a fault off, because the handler raises its frame count before comparing and
        // the first frame is number 1.
        config.silentAtFrame = numberOption(parser, SilentAtOption, 0, error);
        config.wrongCommandAtFrame = numberOption(parser, WrongCommandAtOption, 0, error);
        config.badChecksumAtFrame = numberOption(parser, BadChecksumAtOption, 0, error);
        config.unplugAtFrame = numberOption(parser, UnplugAtOption, 0, error);
        config.restartUnansweredAtFrame = numberOption(parser, RestartUnansweredAtOption, 0, error);
        config.retryAnswersAtFrame = numberOption(parser, RetryAtOption, 0, error);
        config.retryAnswers = numberOption(parser, RetryAnswersOption, config.retryAnswers, error);
        config.foreignReportAtFrame = numberOption(parser, ForeignReportAtOption, 0, error);
        // Each check overwrites *error, so of several bad values the last one checked is the one
        // reported.
        if (!error->isEmpty())
            return nullptr;
        // The handler must be owned by a shared_ptr: its delayed actions use weak_from_this, which
        // stays empty otherwise, and they would be dropped.
        return std::make_shared<DspFirmwareUpdateHandler>(config);
    }
};

} // namespace

ZORIX_REGISTER_DSP_BEHAVIOUR(DspFirmwareUpdateBehaviour);
