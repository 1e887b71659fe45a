// Command-line options of the protocol-speaking device.

#include "DspProtocolHandler.h"
#include "VirtualDspBehaviour.h"

#include <QMap>

namespace {

// Turns command-line options into the settings of a simulated device that answers identification
// requests. The behaviour class first adds its options to the shared parser; after parsing,
// createHandler checks whether one of them was given, has parseConfig translate and check the
// values, and builds a DspProtocolHandler from the result. The option names are shared constants,
// so registration, selection and parsing cannot drift apart in spelling. A null handler with an
// empty error text means that this behaviour was not asked for, while a null handler with a text
// means that a value was refused.
const QString ProtocolOption = QStringLiteral("protocol");
const QString TagOption = QStringLiteral("tag");
const QString VersionOption = QStringLiteral("fw-version");
const QString SerialOption = QStringLiteral("serial");
const QString SnBlockOption = QStringLiteral("sn-block");
const QString AnswerModeOption = QStringLiteral("answer-mode");
const QString LatencyOption = QStringLiteral("latency");
const QString NoiseOption = QStringLiteral("noise");
const QString SplitOption = QStringLiteral("split");
const QString RetryOption = QStringLiteral("retry-first");
const QString SilentOption = QStringLiteral("silent");
const QString UnplugOption = QStringLiteral("unplug-at");
const QString AnswerOption = QStringLiteral("answer");
const QString UnplugOnOpenOption = QStringLiteral("unplug-on-open");
const QString FloodOption = QStringLiteral("flood");

using Answer = DspProtocolConfig::Answer;
// The one table of accepted --answer words: parseConfig uses it for the check, the lookup and the
// list in the error message. QMap keeps its keys sorted, so that message lists the words
// alphabetically and not in the order written here.
const QMap<QString, Answer> &answerKinds()
{
    static const QMap<QString, Answer> kinds{
        {QStringLiteral("proper"), Answer::Proper},
        {QStringLiteral("garbage"), Answer::Garbage},
        {QStringLiteral("huge-length"), Answer::HugeLength},
        {QStringLiteral("largest-length"), Answer::LargestLength},
        {QStringLiteral("partial"), Answer::PartialThenSilent},
        {QStringLiteral("partial-unplug"), Answer::PartialThenUnplug},
        {QStringLiteral("byte-reports"), Answer::BytePerReport},
        {QStringLiteral("other-status"), Answer::OtherStatus},
        {QStringLiteral("other-type"), Answer::OtherType},
        {QStringLiteral("other-command"), Answer::OtherCommand},
        {QStringLiteral("endless-retry"), Answer::EndlessRetry},
    };
    return kinds;
}

bool isHex(const QString &text)
{
    // Two digits make one byte, so an odd count is refused. Empty text passes and yields zero
    // bytes. The check is needed because QByteArray::fromHex skips characters it does not know
    // instead of reporting them.
    if (text.size() % 2 != 0)
        return false;
    for (QChar c : text)
        if (!c.isDigit() && !QStringLiteral("abcdefABCDEF").contains(c))
            return false;
    return true;
}

// Reads the protocol options; a bad value leaves a message in *error.
DspProtocolConfig parseConfig(const QCommandLineParser &parser, QString *error)
{
    // Parsing goes on after a bad value, so with several bad options the last message is the one
    // that remains. The returned config is only meaningful while *error is empty; createHandler
    // drops it otherwise.
    DspProtocolConfig config;
    if (parser.isSet(TagOption)) {
        // Upper-casing first lets 7c and ff through as well. The text is then read as base 16, so
        // "7C" becomes the byte 0x7C that opens the frames in both directions.
        const QString tag = parser.value(TagOption).toUpper();
        if (tag != QLatin1String("7C") && tag != QLatin1String("FF"))
            *error = QStringLiteral("--tag takes 7C or FF");
        config.startTag = static_cast<unsigned char>(tag.toUInt(nullptr, 16));
    }
    if (parser.isSet(VersionOption)) {
        config.version = parser.value(VersionOption).toLatin1();
        // Counted after the Latin-1 conversion, so this is the number of bytes. The answer's
        // version field has 11 of them, and the handler would cut a longer text without a word.
        if (config.version.size() > 11)
            *error = QStringLiteral("--fw-version holds at most 11 characters");
    }
    if (parser.isSet(SnBlockOption)) {
        const QString hex = parser.value(SnBlockOption);
        // Two digits per byte: 128 digits are the 64 bytes of a full block.
        if (!isHex(hex) || hex.size() > 128)
            *error = QStringLiteral("--sn-block takes up to 64 bytes in hex");
        // A shorter block is filled up with zero bytes to 64, so the serial number can be written
        // at its fixed offset below. For example, 4 digits give 2 bytes followed by 62 zeros.
        config.snBlock = QByteArray::fromHex(hex.toLatin1()).leftJustified(64, '\0');
    }
    // Must stay after the --sn-block step: given both options, the serial number is written into
    // the block from the command line. In the other order the whole block would overwrite it.
    if (parser.isSet(SerialOption)) {
        const QByteArray serial = parser.value(SerialOption).toLatin1();
        if (serial.size() > 40)
            *error = QStringLiteral("--serial holds at most 40 characters");
        // Replaces exactly 40 bytes with 40, offsets 8 to 47, so the block keeps its size and
        // whatever starts at offset 48 stays in place. Zero filling also wipes the rest of a
        // longer serial number that stood there before.
        config.snBlock.replace(8, 40, serial.left(40).leftJustified(40, '\0'));
    }
    bool ok = true;
    if (parser.isSet(AnswerModeOption)) {
        config.answerMode = parser.value(AnswerModeOption).toInt(&ok);
        // The mode decides how much of the block is sent, 48 or 64 bytes, and is also reported in
        // the answer frame.
        if (!ok || (config.answerMode != 1 && config.answerMode != 2))
            *error = QStringLiteral("--answer-mode takes 1 or 2");
    }
    if (parser.isSet(LatencyOption)) {
        config.latencyMs = parser.value(LatencyOption).toInt(&ok);
        // Zero is allowed and means that answers are queued without delay.
        if (!ok || config.latencyMs < 0)
            *error = QStringLiteral("--latency takes milliseconds");
    }
    if (parser.isSet(NoiseOption)) {
        const QString hex = parser.value(NoiseOption);
        if (!isHex(hex))
            *error = QStringLiteral("--noise takes bytes in hex");
        config.noise = QByteArray::fromHex(hex.toLatin1());
    }
    if (parser.isSet(UnplugOption)) {
        config.unplugAtRequest = parser.value(UnplugOption).toInt(&ok);
        // Requests are counted from 1, and the handler takes 0 as no unplugging, so 0 is refused
        // here instead of being silently without effect.
        if (!ok || config.unplugAtRequest < 1)
            *error = QStringLiteral("--unplug-at takes a request number from 1");
    }
    if (parser.isSet(AnswerOption)) {
        const QString kind = parser.value(AnswerOption);
        if (!answerKinds().contains(kind))
            *error = QStringLiteral("--answer takes one of: ") + answerKinds().keys().join(QStringLiteral(", "));
        // For an unknown word this gives a default value, which does not matter because the error
        // set above makes createHandler discard the config.
        config.answer = answerKinds().value(kind);
    }
    // These five are plain switches: being present is their whole value, so there is nothing to
    // check and they cannot set an error.
    config.unplugOnAttach = parser.isSet(UnplugOnOpenOption);
    config.flood = parser.isSet(FloodOption);
    config.splitAnswers = parser.isSet(SplitOption);
    config.retryFirst = parser.isSet(RetryOption);
    config.silent = parser.isSet(SilentOption);
    return config;
}

class DspProtocolBehaviour : public VirtualDspBehaviour
{
public:
    void addOptions(QCommandLineParser &parser) override
    {
        parser.addOptions({
            {ProtocolOption, QStringLiteral("Answer the identification requests (implied by the options below).")},
            {TagOption, QStringLiteral("Frame start tag the device answers to: 7C (default) or FF."), QStringLiteral("hex")},
            {VersionOption, QStringLiteral("Version text, at most 11 characters (11 leave no zero byte)."),
             QStringLiteral("text")},
            {SerialOption, QStringLiteral("Serial number text in the serial-number block."), QStringLiteral("text")},
            {SnBlockOption, QStringLiteral("Whole serial-number block, up to 64 bytes in hex."), QStringLiteral("hex")},
            {AnswerModeOption, QStringLiteral("Serial block answer mode: 1 sends 48 bytes, 2 (default) 64."),
             QStringLiteral("mode")},
            {LatencyOption, QStringLiteral("Delay before every answer."), QStringLiteral("ms")},
            {NoiseOption, QStringLiteral("Bytes sent in front of every answer frame."), QStringLiteral("hex")},
            {SplitOption, QStringLiteral("Spread every answer frame over two reports.")},
            {RetryOption, QStringLiteral("Send an 'R' answer before every real one.")},
            {SilentOption, QStringLiteral("Read the requests and never answer.")},
            {UnplugOption, QStringLiteral("Unplug on receiving request number n."), QStringLiteral("n")},
            {AnswerOption,
             QStringLiteral("Answer every request this way instead: garbage, huge-length, largest-length, partial, "
                            "partial-unplug, byte-reports, other-status, other-type, other-command, endless-retry."),
             QStringLiteral("kind")},
            {UnplugOnOpenOption, QStringLiteral("Unplug right after a host has opened the device.")},
            {FloodOption, QStringLiteral("Send unsolicited reports without pause while a host holds the device.")},
        });
    }

    std::shared_ptr<VirtualDspHandler> createHandler(const QCommandLineParser &parser, QString *error) override
    {
        // Has to name every option that addOptions registers. One left out would still be parsed,
        // but given alone it would not select this behaviour.
        const QStringList mine{ProtocolOption, TagOption, VersionOption, SerialOption, SnBlockOption,
                               AnswerModeOption, LatencyOption, NoiseOption, SplitOption, RetryOption,
                               SilentOption, UnplugOption, AnswerOption, UnplugOnOpenOption, FloodOption};
        bool selected = false;
        for (const QString &name : mine)
            selected = selected || parser.isSet(name);
        // Leaves *error untouched, so the caller can tell this case from a refused value.
        if (!selected)
            return nullptr;
        const DspProtocolConfig config = parseConfig(parser, error);
        // Relies on *error being empty on entry, since any text in it counts as a failed parse.
        if (!error->isEmpty())
            return nullptr;
        // With --protocol alone, the config still has its default values apart from the five
        // switches, which parseConfig sets to false.
        return std::make_shared<DspProtocolHandler>(config);
    }
};

} // namespace

ZORIX_REGISTER_DSP_BEHAVIOUR(DspProtocolBehaviour);
