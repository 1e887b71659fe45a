/*
 * Holds one conversation with the device on a worker thread. Request frames wait in a
 * mutex-guarded queue, the head is written report by report, and reports are read back until they
 * form an answer that settles it. Identification has to be queued before the thread starts; it
 * asks for the system information and, with start tag 0xFF, for the serial block, then compares
 * the version text with the model texts. Its outcome is latched in verdictGiven, after which the
 * loop makes no more identification exchanges. Results go to DeviceSysData and out through
 * signals, and an atomic stop flag cuts waiting short.
 */
#include "DataCommunication.h"

#include "DeviceSysData.h"
#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "LinkTimings.h"
#include "modellist.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr unsigned char CommandSystemInfo = 0x04;
constexpr unsigned char CommandSerialBlock = 0x12;
constexpr unsigned char SystemType = 9;
constexpr int VersionPrefixLength = 8;
constexpr int IdlePollMs = 5;

std::atomic<int> runningLoops{0};

// Byte 0 is the report id and says nothing about data, so the scan begins at byte 1.
bool hasData(const unsigned char *report)
{
    return std::any_of(report + 1, report + HID_UsbTool::reportLength, [](unsigned char b) { return b != 0; });
}

} // namespace

DataCommunication::DataCommunication(unsigned char frameStartTag, QObject *parent)
    : QThread(parent)
    , startTag(frameStartTag)
    , frameBuffer(new BufDataProce(frameStartTag))
{
}

DataCommunication::~DataCommunication()
{
    // run() only returns once a stop is requested; without this a worker deleted while running
    // would wait for itself forever.
    stopRequested = true;
    requestInterruption();
    quit();
    wait();
    // The buffer may go only after wait(), because run() uses it until it returns.
    delete frameBuffer;
}

// ---- queues -------------------------------------------------------------------------------

void DataCommunication::queueFrame(const QByteArray &frame)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    commandQueue.append(frame);
}

// Both appends happen under one lock, so no other thread sees a frame without its kind. popHead()
// drops the head of both queues together, so kinds line up with frames only while each queued
// frame was given one.
void DataCommunication::queueFrame(const QByteArray &frame, int kind)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    commandQueue.append(frame);
    kindQueue.append(kind);
}

// The frame is copied out and stays queued, so the caller can send it without holding the lock and
// repeat it if no answer settles it.
bool DataCommunication::headFrame(QByteArray *frame) const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    if (commandQueue.isEmpty())
        return false;
    *frame = commandQueue.first();
    return true;
}

void DataCommunication::popHead()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    if (!commandQueue.isEmpty())
        commandQueue.removeFirst();
    if (!kindQueue.isEmpty())
        kindQueue.removeFirst();
}

void DataCommunication::clearQueues()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    commandQueue.clear();
    kindQueue.clear();
}

int DataCommunication::queuedFrames() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return commandQueue.size();
}

int DataCommunication::queuedKinds() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return kindQueue.size();
}

int DataCommunication::headKind() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return kindQueue.isEmpty() ? -1 : kindQueue.first();
}

// ---- identification ----------------------------------------------------------------------

void DataCommunication::startIdentify()
{
    QStringList versions;
    versions.reserve(ModelList.size());
    for (const ModelEntry &model : qAsConst(ModelList))
        versions << model.mcuVersion;
    startIdentify(versions);
}

// Resets the state of an earlier identification before queueing: the old match is withdrawn, and
// clearing verdictGiven lets run() exchange frames again. The position of a text in mcuVersions
// becomes the model index, so the list must keep the catalogue's order.
void DataCommunication::startIdentify(const QStringList &mcuVersions)
{
    modelVersions = mcuVersions;
    qDebug() << "read mcu " << int(startTag);
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        commandQueue.clear();
    }
    setFrameStartBytes();
    DeviceSysData::setModelMatched(false);
    identifying = true;
    verdictGiven = false;

    // The version request goes first because the serial answer ends the identification and by then
    // the model match must be decided.
    queueRead(SystemType, CommandSystemInfo, 0, 0);
    if (startTag == SerialTag) {
        ackCount = 0;
        queueRead(SystemType, CommandSerialBlock, 0, 0);
    }
}

void DataCommunication::queueRead(unsigned char type, unsigned char command, unsigned char sub, unsigned char extra)
{
    const unsigned char mode = startTag == SerialTag ? 2 : 1;
    // The payload length of 8 makes a frame of 24 bytes, which fits into a single report.
    frameBuffer->setHeaderFields(BufDataProce::ReadRequest, mode, extra, type, command, sub, 8);
    const QByteArray frame = frameBuffer->buildFrame(false, 0);
    if (!frame.isEmpty())
        queueFrame(frame);
}

void DataCommunication::setFrameStartBytes()
{
    frameBuffer->setStartTag(startTag);
    qDebug() << "~~~~~~~~~~~~~~~~~" << int(startTag);
}

bool DataCommunication::nextFrameStartTag()
{
    // With the list 0x7C, 0xFF the first call moves from 0x7C to 0xFF and the next one returns
    // false, leaving the tag at 0xFF.
    const int current = frameStartTagList.indexOf(p_Frame_Start_Tag.load());
    if (current == frameStartTagList.size() - 1)
        return false;
    p_Frame_Start_Tag = frameStartTagList.at(current + 1);  // -1 (not listed) gives the first
    qDebug() << "new === p_Frame_Start_Tag" << int(p_Frame_Start_Tag.load());
    return true;
}

void DataCommunication::stopWorker()
{
    qDebug() << "stoping...Thread!";
    clearQueues();
    stopRequested = true;
}

// ---- exchange loop -----------------------------------------------------------------------

int DataCommunication::runningWorkers()
{
    return runningLoops;
}

void DataCommunication::run()
{
    // The destructor lowers the count on whichever way run() is left, so runningWorkers() cannot
    // keep counting a finished loop.
    struct LoopCount
    {
        LoopCount() { ++runningLoops; }
        ~LoopCount() { --runningLoops; }
    } counted;
    while (!stopRequested && !isInterruptionRequested()) {
        // Firmware mode takes precedence over identification. With the link inactive, or once a
        // verdict is given, the loop only sleeps and looks at the stop flags.
        if (HID_UsbTool::linkActive && FirmwareJob::firmwareMode)
            firmwareStep();
        else if (HID_UsbTool::linkActive && !verdictGiven)
            exchangeStep();
        else
            msleep(IdlePollMs);
        // Locking and releasing at once holds the loop here for as long as another thread owns
        // stepMutex.
        stepMutex.lock();
        stepMutex.unlock();
    }
}

void DataCommunication::exchangeStep()
{
    std::lock_guard<std::mutex> lock(stepMutex);
    // The clock starts before sending, so the time spent writing counts towards the total limit
    // that receiveAnswer() checks.
    stepStart.start();
    stepElapsed = 0.0;
    if (sendHead())
        receiveAnswer();
    msleep(StepSleepMs);
}

double DataCommunication::stepElapsedSeconds()
{
    stepElapsed = stepStart.nsecsElapsed() / 1e9;
    return stepElapsed;
}

// Returns true only when the whole frame was written. The frame remains at the head of the queue,
// since it is the answer that removes it.
bool DataCommunication::sendHead()
{
    QByteArray head;
    if (!HID_UsbTool::handleValid() || !HID_UsbTool::deviceOpen || !headFrame(&head))
        return false;

    qDebug() << "[Api SEND]" << BufDataProce::byteValues(head);
    if (!frameBuffer->loadFrame(head)) {
        popHead();  // longer than the frame buffer: never sent
        return false;
    }
    // Offset 8 of a frame is its command byte; handleAnswer() compares the reply with it during
    // identification.
    expectedCommand = head.size() > 8 ? static_cast<unsigned char>(head.at(8)) : 0;
    while (frameBuffer->nextReport(HID_UsbTool::outputReport)) {
        // Bounded, so that a device that never takes the report cannot hold the worker, and
        // given up at once when a stop is asked for.
        const HID_UsbTool::ReportResult written = HID_UsbTool::writeReport(LinkTimings::writeLimitMs, &stopRequested);
        // The stop is tested before the result, so that a write broken off on request is not
        // reported as a lost device.
        if (stopRequested)
            return false;
        if (written != HID_UsbTool::ReportResult::Ok || !HID_UsbTool::deviceOpen) {
            reportLoss();
            return false;
        }
    }
    return true;
}

void DataCommunication::receiveAnswer()
{
    std::memset(HID_UsbTool::inputReport, 0, sizeof HID_UsbTool::inputReport);
    if (!HID_UsbTool::handleValid())
        return;

    bool seenData = false;
    while (HID_UsbTool::deviceOpen && !stopRequested) {
        // One report within the answer limit.
        const int answerLimitMs = LinkTimings::answerLimitMs;
        QElapsedTimer readStart;
        readStart.start();
        const HID_UsbTool::ReportResult result = waitForReport(readStart, answerLimitMs, ReadSliceMs);
        // A stop, or a device closed elsewhere, ends the exchange without a verdict or signal from
        // here.
        if (stopRequested || !HID_UsbTool::deviceOpen)
            return;
        if (result != HID_UsbTool::ReportResult::Ok) {
            reportLoss();
            return;
        }

        // Reports of zeros before any data are taken at a slower pace.
        seenData = seenData || hasData(HID_UsbTool::inputReport);
        if (!seenData)
            msleep(EmptyReportSleepMs);
        // One report rarely has to be the whole answer: reading goes on until a frame is complete
        // and handleAnswer() says that it ends the exchange.
        if (frameBuffer->takeReport(HID_UsbTool::inputReport) && handleAnswer())
            return;
        // Each read gets a fresh time limit, so a device that keeps sending zeros, fragments or
        // retry answers would never run into it. This check bounds the whole step instead.
        if (stepElapsedSeconds() > answerLimitMs / 1000.0) {
            reportLoss();
            return;
        }
    }
}

HID_UsbTool::ReportResult DataCommunication::waitForReport(const QElapsedTimer &since, qint64 limitMs, int sliceMs)
{
    while (!stopRequested && HID_UsbTool::deviceOpen) {
        // Each slice is cut to the time left: a limit of 250 ms with slices of 100 ms gives reads
        // of up to 100, 100 and 50 ms.
        const qint64 left = limitMs - since.elapsed();
        if (left <= 0)
            return HID_UsbTool::ReportResult::Timeout;
        const HID_UsbTool::ReportResult result = HID_UsbTool::readReport(int(std::min<qint64>(left, sliceMs)));
        if (result != HID_UsbTool::ReportResult::Timeout)
            return result;
    }
    return HID_UsbTool::deviceOpen ? HID_UsbTool::ReportResult::Timeout : HID_UsbTool::ReportResult::Lost;
}

bool DataCommunication::handleAnswer()
{
    switch (frameBuffer->replyStatus) {
    case BufDataProce::StatusRetry:
        return false;  // the device asks to wait; the head stays queued and reading goes on
    case BufDataProce::StatusAnswer:
        // While identifying, the command must also match the frame last sent, so a late answer to
        // another request is not taken for this one.
        if (frameBuffer->replyType == SystemType && (!identifying || frameBuffer->replyCommand == expectedCommand)) {
            if (handleSystemAnswer())
                popHead();
            break;
        }
        [[fallthrough]];
    default:
        // During identification only the answer to the frame sent counts; any other valid frame
        // means the device does not speak this protocol, and waiting on would never end.
        if (identifying) {
            qDebug() << "[RECV] unexpected answer" << int(frameBuffer->replyStatus) << int(frameBuffer->replyType)
                     << int(frameBuffer->replyCommand);
            reportLoss();
        } else if (frameBuffer->replyStatus != BufDataProce::StatusAnswer) {
            // Outside identification a status other than 'S' drops the head, while an 'S' frame of
            // another type leaves it queued for the next step.
            popHead();
        }
        break;
    }
    return true;
}

void DataCommunication::reportLoss()
{
    if (identifying) {
        // exchange() sets the flag and returns its old value in one operation, so a loss after a
        // verdict sends no second signal. Outside identification the flag is not consulted and
        // each loss is signalled.
        if (verdictGiven.exchange(true))
            return;
        // A device lost before its last answer is not identified, even when its version matched.
        DeviceSysData::setModelMatched(false);
    }
    emit USB_Closed(false);
}

void DataCommunication::reportIdentified()
{
    verdictGiven = true;
    emit readSysDataOver();
}

bool DataCommunication::handleSystemAnswer()
{
    replyPos = 11;
    const QByteArray &payload = frameBuffer->answerPayload();
    switch (frameBuffer->replyCommand) {
    case CommandSystemInfo:
        handleVersionAnswer(payload);
        break;
    case CommandSerialBlock:
        handleSerialAnswer(payload);
        break;
    default:
        break;
    }
    return true;
}

void DataCommunication::handleVersionAnswer(const QByteArray &payload)
{
    // The text ends at the first NUL or at VersionLength, whichever comes first; a shorter payload
    // is taken as it is.
    QByteArray text = payload.left(DeviceSysData::VersionLength);
    const int end = text.indexOf('\0');
    if (end >= 0)
        text.truncate(end);
    const QString version = QString::fromLatin1(text);
    DeviceSysData::setFirmwareVersion(version);
    // When no model matches, the firmware version is emptied again below, but the answered version
    // is not.
    DeviceSysData::setAnsweredVersion(version);
    qDebug() << "version----:" << version;

    // An empty version text would be "contained" in every model; it recognises none.
    const QString prefix = version.left(VersionPrefixLength);
    int matched = -1;
    if (!prefix.isEmpty()) {
        for (int i = 0; i < modelVersions.size(); ++i) {
            // Only the first 8 characters are compared, and they may stand anywhere in the model's
            // text: "ABCDEFGH12" matches a model containing "ABCDEFGH". If several models qualify,
            // the first in the list wins.
            if (modelVersions.at(i).contains(prefix, Qt::CaseSensitive)) {
                matched = i;
                break;
            }
        }
    }
    if (matched < 0) {
        DeviceSysData::setFirmwareVersion(QString());
        reportLoss();
        return;
    }
    DeviceSysData::setModelMatched(true);
    DeviceSysData::setModelIndex(matched);
    qDebug() << "@@@@@@@  ModelIndex  @@@@@@" << matched;
    // With start tag 0xFF the verdict is left open, so that the loop goes on to exchange the
    // serial block request.
    if (startTag != SerialTag)
        reportIdentified();
}

void DataCommunication::handleSerialAnswer(const QByteArray &payload)
{
    // The reply's own mode byte selects the block size, and a shorter payload is stored at the
    // length it has.
    const int blockSize = frameBuffer->replyMode == 1 ? 48 : DeviceSysData::SnBlockSize;
    const QByteArray block = payload.left(blockSize);
    for (int i = 0; i < block.size(); ++i)
        qDebug() << "[read sn 1]" << i << int(static_cast<unsigned char>(block.at(i)));
    DeviceSysData::storeSnBytes(block);

    // The serial block is the last answer of the identification; the result is announced from
    // the GUI thread (the timer runs in this object's thread). Nothing is exchanged meanwhile.
    verdictGiven = true;
    // Passing this as context also means that the callback is dropped if the worker object is
    // destroyed before the delay is over.
    QTimer::singleShot(SerialAnswerDelayMs, this, [this] { finishSerialIdentify(); });
}

// Emits the loss directly instead of calling reportLoss(), which would return without a signal
// because verdictGiven is already set.
void DataCommunication::finishSerialIdentify()
{
    if (DeviceSysData::modelMatched()) {
        emit readSysDataOver();
        return;
    }
    DeviceSysData::setFirmwareVersion(QString());
    emit USB_Closed(false);
}
