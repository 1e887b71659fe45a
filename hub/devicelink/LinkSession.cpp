#include "LinkSession.h"

#include "DataCommunication.h"
#include "HID_UsbTool.h"

#include <QDebug>

LinkSession::LinkSession(QObject *parent)
    : QObject(parent)
{
}

LinkSession::~LinkSession()
{
    end();
}

DataCommunication *LinkSession::begin(unsigned char startTag)
{
    if (current) {
        // Only the worker is replaced; the caller has just opened the device for the new one.
        ++generation;
        stopAndDelete(current);
    }
    HID_UsbTool::linkActive = true;
    current = new DataCommunication(startTag, nullptr);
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
    worker->stopWorker();
    worker->wait();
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
