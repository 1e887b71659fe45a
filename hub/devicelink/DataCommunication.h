#pragma once
// Worker thread that owns the device I/O while it runs: sends the queued frames one at a time,
// waits for each answer and turns the identification answers into DeviceSysData.

#include "BufDataProce.h"
#include "HID_UsbTool.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <mutex>

class DataCommunication : public QThread
{
    Q_OBJECT
public:
    // The limits of one exchange are LinkTimings::answerLimitMs and writeLimitMs.
    static constexpr int StepSleepMs = 20;        // pause after every exchange step
    static constexpr int ReadSliceMs = 100;       // a waiting read looks at the stop flag this often
    static constexpr int EmptyReportSleepMs = 10;
    static constexpr int SerialAnswerDelayMs = 10;

    // The start tag whose devices also answer the serial-number block (0x12).
    static constexpr unsigned char SerialTag = 0xFF;

    // startTag: the tag this worker's frames start with and its answers are found by, for its
    // whole life (the tag the device answered, or the one detection tries now).
    explicit DataCommunication(unsigned char startTag, QObject *parent = nullptr);
    ~DataCommunication() override;

    unsigned char frameStartTag() const { return startTag; }

    // GUI thread, before start(): queues 0x04 (and 0x12 with start tag 0xFF). The models are
    // recognised by their "mcuVersion" texts, in catalogue order; the first form takes them
    // from ModelList.
    void startIdentify();
    void startIdentify(const QStringList &mcuVersions);

    // Builds a read request from this worker's frameHeader and appends it to its command queue.
    void queueRead(unsigned char type, unsigned char command, unsigned char sub, unsigned char extra);
    // frameHeader offsets 0..3 = three copies of this worker's start tag and 0xEE.
    void setFrameStartBytes();
    // Steps p_Frame_Start_Tag, detection's next tag, to the next entry of frameStartTagList; false
    // at the last entry. Workers already made keep their own tags.
    static bool nextFrameStartTag();

    // Worker threads whose loop is running now, in the whole process.
    static int runningWorkers();

    // The device that restarted after an enter-update frame has been opened again: the firmware
    // writer, which waits for this after ReOpenUSB(), goes on. Any thread.
    void deviceReopened();

    // Empties both queues and lets run() return; a read or write waiting for the device ends at once.
    void stopWorker();

    // This worker's command queue: frames wait here until their answer acknowledges them. Firmware
    // frames carry a kind (command byte, 0xFF for the update-mode burst) in the kind queue.
    // Any thread.
    void queueFrame(const QByteArray &frame);
    void queueFrame(const QByteArray &frame, int kind);
    bool headFrame(QByteArray *frame) const;
    void popHead();
    void clearQueues();
    int queuedFrames() const;
    int queuedKinds() const;
    // Kind of the head frame, -1 when the kind queue is empty.
    int headKind() const;

    // Firmware writer timing.
    static constexpr int FirmwareReadSliceMs = 1000;    // answers are waited for in slices of this
    static constexpr double BurstSeconds = 1.0;         // length of the update-mode burst
    static constexpr int FirmwareIdleMs = 50;           // nothing left to send
    // Answer budget of a firmware frame in seconds (whole read slices).
    static int firmwareAnswerBudget(int kind);

signals:
    // The device stopped answering, or its version text matched no catalogue model.
    void USB_Closed(bool m = false);
    // Identification finished: DeviceSysData is valid.
    void readSysDataOver();

    // Emitted by the firmware writer's exchange step.
    void submitPersent(int percent);
    void showHexProcess(const QString &text);
    // The device has restarted: find it again, open it and answer with deviceReopened(); until then
    // the writer sends nothing (a stop ends the wait).
    void ReOpenUSB();
    void closeUpDateHex();

protected:
    void run() override;

private:
    // Firmware writer: one exchange of the firmware job's frames.
    void firmwareStep();
    bool fwSendStep();
    bool fwSendBurst();
    void fwReceiveStep();
    // Sleeps the restart pause (ending early on a stop) and asks the window to reopen the device.
    void fwRestartPause();
    // The enter-update frame in exchange has made the device restart (with or without an answer).
    void fwDeviceRestarts();
    void fwAnswerAccounting();
    // The write cannot go on: the link is marked closed and USB_Closed() tells the window.
    void fwReportLoss();
    // What a valid frame read during a firmware exchange means for the frame in exchange.
    enum class FirmwareAnswer { Accepted, Wait, Unrelated, Refused };
    FirmwareAnswer fwAnswerMeaning() const;

    void exchangeStep();
    bool sendHead();
    void receiveAnswer();
    // Waits for one input report until limitMs have passed on `since`, in slices of sliceMs so that
    // a stop and a device the window saw go are noticed: Lost once the device is closed, Timeout
    // when the time is up or a stop was asked for.
    HID_UsbTool::ReportResult waitForReport(const QElapsedTimer &since, qint64 limitMs, int sliceMs);
    // Decides what one valid answer frame means; true when it ends the exchange.
    bool handleAnswer();
    bool handleSystemAnswer();
    // The identification's verdicts; each worker gives one and then stops exchanging.
    void reportLoss();
    void reportIdentified();
    void handleVersionAnswer(const QByteArray &payload);
    void handleSerialAnswer(const QByteArray &payload);
    void finishSerialIdentify();
    double stepElapsedSeconds();

    const unsigned char startTag;
    BufDataProce *frameBuffer;
    // Filled on the creating thread before start(), emptied by stopWorker() from any thread.
    mutable std::mutex queueMutex;
    QList<QByteArray> commandQueue;
    QList<int> kindQueue;
    QStringList modelVersions;
    int replyPos = 0;
    bool identifying = false;          // set by startIdentify(): only the awaited answers count
    unsigned char expectedCommand = 0; // command of the frame last sent
    std::atomic<bool> verdictGiven{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> reopened{false};
    QElapsedTimer stepStart;
    double stepElapsed = 0.0;
    std::mutex stepMutex;
    int ackCount = 0;      // acknowledged frames in firmware mode
    int currentKind = 0;   // kind of the firmware frame in exchange
};
