#include "LinkSession.h"

#include "DataCommunication.h"
#include "HID_UsbTool.h"

#include <QCoreApplication>
#include <QDebug>

namespace {
constexpr int GateSliceMs = 20; // calls waiting at the gate are delivered this often
}

LinkSession::LinkSession(QObject *parent)
    : QObject(parent)
{
}

LinkSession::~LinkSession()
{
    end();
}

DataCommunication *LinkSession::begin()
{
    if (current) {
        // Only the worker is replaced; the caller has just opened the device for the new one.
        ++generation;
        stopAndDelete(current);
    }
    HID_UsbTool::linkActive = true;
    current = new DataCommunication(nullptr);
    const quint64 mine = ++generation;
    // Both queued: a verdict may be emitted on this thread from inside the worker's own timer, and
    // its handler ends (deletes) the worker.
    connect(current, &DataCommunication::readSysDataOver, this, [this, mine] {
        if (mine == generation)
            emit identified();
    }, Qt::QueuedConnection);
    connect(current, &DataCommunication::USB_Closed, this, [this, mine] {
        if (mine == generation)
            emit lost();
    }, Qt::QueuedConnection);
    return current;
}

void LinkSession::stopAndDelete(DataCommunication *worker)
{
    ending = true;
    worker->stopWorker();
    while (!worker->wait(GateSliceMs))
        QCoreApplication::sendPostedEvents(&gate, QEvent::MetaCall);
    ending = false;
    delete worker;
}

void LinkSession::end()
{
    ++generation;
    if (DataCommunication *worker = current) {
        current = nullptr;
        stopAndDelete(worker);
        qDebug() << "[free usb server]";
    }
    HID_UsbTool::closeDevice();
}
