// The firmware writer's exchange step of the communication worker: moves the firmware job's frames
// over the link one at a time and waits for each answer within its budget.

#include "DataCommunication.h"

#include "FirmwareJob.h"
#include "HID_UsbTool.h"

#include <QDebug>
#include <QElapsedTimer>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr int StopCheckMs = 100;      // waits look at the stop flag this often
constexpr int BurstReportGapUs = 1000; // the burst goes at about the pace of a USB frame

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
        for (const FirmwareJob::QueuedFrame &frame : FirmwareJob::nextFrames())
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
    // A write that fails shows as a missing answer in the receive step.
    HID_UsbTool::writeReport(FirmwareWriteWaitMs, &stopRequested);
    return HID_UsbTool::deviceOpen;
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
        HID_UsbTool::writeReport(FirmwareWriteWaitMs, &stopRequested);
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

void DataCommunication::fwReceiveStep()
{
    if (!HID_UsbTool::deviceOpen)
        return;
    const int budget = firmwareAnswerBudget(currentKind);
    const qint64 budgetMs = qint64(budget) * FirmwareReadSliceMs;
    std::memset(HID_UsbTool::inputReport, 0, sizeof HID_UsbTool::inputReport);

    for (;;) {
        if (currentKind == FirmwareJob::DspErase)
            emit showHexProcess(tr("擦除中..."));

        // The window saw the device go. During an enter-update frame that is the restart the frame
        // asks for, answered or not.
        const auto deviceGone = [this] {
            if (HID_UsbTool::deviceOpen)
                return false;
            if (currentKind == FirmwareJob::EnterUpdate)
                fwRestartPause();
            return true;
        };

        // One report within the budget, waited for in short pieces so that a stop is noticed.
        QElapsedTimer readStart;
        readStart.start();
        HID_UsbTool::ReportResult result = HID_UsbTool::ReportResult::Timeout;
        while (readStart.elapsed() < budgetMs) {
            if (stopRequested || deviceGone())
                return;
            const int left = int(budgetMs - readStart.elapsed());
            result = HID_UsbTool::readReport(std::min(left, StopCheckMs));
            if (result != HID_UsbTool::ReportResult::Timeout)
                break;
        }
        if (stopRequested || deviceGone())
            return;

        if (result != HID_UsbTool::ReportResult::Ok) {
            // No answer within the budget, or the device went away: the link is closed. An
            // enter-update frame is then taken as answered by the restart it causes.
            HID_UsbTool::deviceOpen = false;
            emit USB_Closed(false);
            if (currentKind == FirmwareJob::EnterUpdate)
                fwRestartPause();
            return;
        }

        if (!hasData(HID_UsbTool::inputReport))
            msleep(EmptyReportSleepMs);
        if (HID_UsbTool::inputReport[9] == currentKind && frameBuffer->takeReport(HID_UsbTool::inputReport)
            && handleAnswer()) {
            if (currentKind == FirmwareJob::EnterUpdate)
                fwRestartPause();
            return;
        }

        // Not the complete answer to this frame: reported at once, and reading goes on within the budget.
        emit USB_Closed(false);
        if (stepElapsedSeconds() > budget) {
            msleep(EmptyReportSleepMs);
            if (HID_UsbTool::deviceOpen)
                emit USB_Closed(false);
            return;
        }
    }
}

void DataCommunication::fwRestartPause()
{
    QElapsedTimer pause;
    pause.start();
    while (pause.elapsed() < RestartPauseMs) {
        if (stopRequested)
            return; // the window has let go of the update; nobody waits for a reopen
        msleep(std::min<qint64>(StopCheckMs, RestartPauseMs - pause.elapsed()));
    }
    if (stopRequested)
        return;
    qDebug() << "[firmware] device restarted, reopen";
    emit ReOpenUSB();
}

void DataCommunication::fwAnswerAccounting()
{
    ++ackCount;
    emit submitPersent(ackCount);
    if (headKind() == FirmwareJob::Finish) {
        FirmwareJob::updateFinished = true;
        emit submitPersent(FirmwareJob::totalSteps);
        emit closeUpDateHex();
    }
}
