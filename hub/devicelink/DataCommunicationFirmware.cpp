// The firmware writer's exchange step of the communication worker: moves the firmware job's frames
// over the link one at a time and waits for each answer within its budget.

#include "DataCommunication.h"

#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "LinkTimings.h"

#include <QDebug>
#include <QElapsedTimer>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr int StopCheckMs = 100;      // waits look at the stop flag this often
constexpr int BurstReportGapUs = 1000; // the burst goes at about the pace of a USB frame
constexpr unsigned char FirmwareFrameType = 9;

bool hasData(const unsigned char *report)
{
    return std::any_of(report + 1, report + HID_UsbTool::reportLength, [](unsigned char b) { return b != 0; });
}

} // namespace

int DataCommunication::firmwareAnswerBudget(int kind)
{
    switch (kind) {
    case FirmwareJob::SendHeader:
    case FirmwareJob::McuHeader:
        return 12;
    case FirmwareJob::SendBlock:
    case FirmwareJob::McuBlock:
        return 5;
    case FirmwareJob::SendChecksum:
    case FirmwareJob::Finish:
        return 3;
    case FirmwareJob::EnterUpdate:
        return 8;
    case FirmwareJob::DspErase:
        return 40;
    case FirmwareJob::DspBlock:
        return 10;
    default:
        return 5;
    }
}

void DataCommunication::firmwareStep()
{
    std::lock_guard<std::mutex> lock(stepMutex);
    stepStart.start();
    stepElapsed = 0.0;
    if (fwSendStep())
        fwReceiveStep();
}

bool DataCommunication::fwSendStep()
{
    if (!HID_UsbTool::handleValid() || !HID_UsbTool::deviceOpen) {
        msleep(FirmwareIdleMs); // the window is closing or reopening the link
        return false;
    }
    if (queuedFrames() == 0) {
        for (const FirmwareJob::QueuedFrame &frame : FirmwareJob::nextFrames(*frameBuffer))
            queueFrame(frame.frame, frame.kind);
    }
    if (queuedFrames() == 0) {
        msleep(FirmwareIdleMs); // nothing more to send; the window stops the worker
        return false;
    }

    currentKind = headKind();
    FirmwareJob::firmwareKind = currentKind;
    if (currentKind == FirmwareJob::BurstKind)
        return fwSendBurst();

    QByteArray head;
    if (!headFrame(&head) || !frameBuffer->loadFrame(head) || !frameBuffer->nextReport(HID_UsbTool::outputReport))
        return false;
    // A report the device does not take at once is waited for, within a bound, never dropped.
    const HID_UsbTool::ReportResult written = HID_UsbTool::writeReport(LinkTimings::writeLimitMs, &stopRequested);
    if (stopRequested)
        return false;
    if (written == HID_UsbTool::ReportResult::Ok)
        return true; // the answer step copes with a device that goes now
    if (currentKind == FirmwareJob::EnterUpdate) {
        // Gone while it took the enter-update frame: the restart that frame asks for.
        fwDeviceRestarts();
        return false;
    }
    fwReportLoss();
    return false;
}

bool DataCommunication::fwSendBurst()
{
    for (int i = 1; i < HID_UsbTool::reportLength; ++i)
        HID_UsbTool::outputReport[i] = (i % 2) ? 0x43 : 0x11;
    const QString text = tr("连接Usb");
    for (;;) {
        if (stopRequested)
            return false;
        QElapsedTimer gap;
        gap.start();
        HID_UsbTool::writeReport(LinkTimings::writeLimitMs, &stopRequested);
        emit showHexProcess(text);
        if (stepElapsedSeconds() > BurstSeconds) {
            popHead(); // the placeholder frame itself is never sent and gets no answer
            return false;
        }
        if (!HID_UsbTool::deviceOpen)
            return false;
        const qint64 spentUs = gap.nsecsElapsed() / 1000;
        if (spentUs < BurstReportGapUs)
            usleep(static_cast<unsigned long>(BurstReportGapUs - spentUs));
    }
}

void DataCommunication::fwReportLoss()
{
    HID_UsbTool::deviceOpen = false;
    emit USB_Closed(false);
}

void DataCommunication::fwReceiveStep()
{
    const int budget = firmwareAnswerBudget(currentKind);
    const qint64 budgetMs = qint64(budget) * FirmwareReadSliceMs;
    std::memset(HID_UsbTool::inputReport, 0, sizeof HID_UsbTool::inputReport);
    if (currentKind == FirmwareJob::DspErase)
        emit showHexProcess(tr("擦除中..."));

    for (;;) {
        // One report within what is left of the budget; a device the window saw go is lost, even
        // when its last report has just been read.
        HID_UsbTool::ReportResult result = waitForReport(stepStart, budgetMs, StopCheckMs);
        if (stopRequested)
            return;
        if (!HID_UsbTool::deviceOpen)
            result = HID_UsbTool::ReportResult::Lost;

        if (result != HID_UsbTool::ReportResult::Ok) {
            // Silent or gone. After an enter-update frame that is the restart the frame asks for,
            // whichever of the worker and the window noticed it first; otherwise the write is lost.
            if (currentKind == FirmwareJob::EnterUpdate) {
                HID_UsbTool::deviceOpen = false;
                fwDeviceRestarts();
            } else {
                fwReportLoss();
            }
            return;
        }

        if (!hasData(HID_UsbTool::inputReport)) {
            msleep(EmptyReportSleepMs); // an empty report says nothing; the answer may follow
            continue;
        }
        if (!frameBuffer->takeReport(HID_UsbTool::inputReport)) {
            // Not a complete answer: a firmware answer always fits one report.
            fwReportLoss();
            return;
        }
        switch (fwAnswerMeaning()) {
        case FirmwareAnswer::Accepted:
            if (currentKind == FirmwareJob::EnterUpdate) {
                fwDeviceRestarts();
            } else {
                popHead();
                fwAnswerAccounting();
            }
            return;
        case FirmwareAnswer::Wait:
        case FirmwareAnswer::Unrelated:
            break; // reading goes on within the budget
        case FirmwareAnswer::Refused:
            fwReportLoss();
            return;
        }
    }
}

DataCommunication::FirmwareAnswer DataCommunication::fwAnswerMeaning() const
{
    if (frameBuffer->replyType != FirmwareFrameType)
        return FirmwareAnswer::Unrelated; // a report of another kind, not about this frame
    if (frameBuffer->replyCommand != currentKind)
        return FirmwareAnswer::Refused;
    switch (frameBuffer->replyStatus) {
    case BufDataProce::StatusAnswer:
        return FirmwareAnswer::Accepted;
    case BufDataProce::StatusRetry:
        return FirmwareAnswer::Wait; // the device asks to wait: not an acknowledgement
    default:
        return FirmwareAnswer::Refused;
    }
}

void DataCommunication::fwDeviceRestarts()
{
    // The enter-update frame is done, answered or not: after the restart the sequence goes on.
    popHead();
    fwAnswerAccounting();
    fwRestartPause();
}

void DataCommunication::fwRestartPause()
{
    QElapsedTimer pause;
    pause.start();
    const int pauseMs = LinkTimings::restartPauseMs;
    while (pause.elapsed() < pauseMs) {
        if (stopRequested)
            return; // the window has let go of the update; nobody waits for a reopen
        msleep(std::min<qint64>(StopCheckMs, pauseMs - pause.elapsed()));
    }
    if (stopRequested)
        return;
    qDebug() << "[firmware] device restarted, reopen";
    // Nothing is sent until the receiver has found the device that left and opened it again
    // (deviceReopened()); it may take its time without ever waiting for this thread.
    reopened = false;
    emit ReOpenUSB();
    while (!reopened && !stopRequested)
        msleep(StopCheckMs / 10);
}

void DataCommunication::deviceReopened()
{
    reopened = true;
}

void DataCommunication::fwAnswerAccounting()
{
    ++ackCount;
    emit submitPersent(ackCount);
    // Only the last target sends 0x39: its acknowledgement completes the update.
    if (currentKind == FirmwareJob::Finish) {
        FirmwareJob::updateFinished = true;
        emit submitPersent(FirmwareJob::totalSteps);
        emit closeUpDateHex();
    }
}
