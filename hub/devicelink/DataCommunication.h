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

    explicit DataCommunication(QObject *parent = nullptr);
    ~DataCommunication() override;

    // GUI thread, before start(): queues 0x04 (and 0x12 with start tag 0xFF). The models are
    // recognised by their "mcuVersion" texts, in catalogue order; the first form takes them
    // from ModelList.
    void startIdentify();
    void startIdentify(const QStringList &mcuVersions);

    // Builds a read request from frameHeader and appends it to the command queue.
    static void queueRead(unsigned char type, unsigned char command, unsigned char sub, unsigned char extra);
    // frameHeader offsets 0..3 = three copies of p_Frame_Start_Tag and 0xEE.
    static void setFrameStartBytes();
    // Steps p_Frame_Start_Tag to the next entry of frameStartTagList; false at the last entry.
    static bool nextFrameStartTag();

    // Worker threads whose loop is running now, in the whole process.
    static int runningWorkers();

    // Empties both queues and lets run() return; a read or write waiting for the device ends at once.
    void stopWorker();

    // Shared command queue: frames wait here until their answer acknowledges them. Firmware
    // frames carry a kind (command byte, 0xFF for the update-mode burst) in the kind queue.
    static void queueFrame(const QByteArray &frame);
    static void queueFrame(const QByteArray &frame, int kind);
    static bool headFrame(QByteArray *frame);
    static void popHead();
    static void clearQueues();
    static int queuedFrames();
    static int queuedKinds();
    // Kind of the head frame, -1 when the kind queue is empty.
    static int headKind();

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

    BufDataProce *frameBuffer;
    QStringList modelVersions;
    int replyPos = 0;
    bool identifying = false;          // set by startIdentify(): only the awaited answers count
    unsigned char expectedCommand = 0; // command of the frame last sent
    std::atomic<bool> verdictGiven{false};
    std::atomic<bool> stopRequested{false};
    QElapsedTimer stepStart;
    double stepElapsed = 0.0;
    std::mutex stepMutex;
    int ackCount = 0;      // acknowledged frames in firmware mode
    int currentKind = 0;   // kind of the firmware frame in exchange
};
