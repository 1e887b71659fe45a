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

DataCommunication *LinkSession::begin()
{
    if (current) {
        // Only the worker is replaced; the caller has just opened the device for the new one.
        ++generation;
        current->stopWorker();
        current->wait();
        delete current;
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

void LinkSession::end()
{
    ++generation;
    if (DataCommunication *worker = current) {
        current = nullptr;
        worker->stopWorker();
        worker->wait();
        delete worker;
        qDebug() << "[free usb server]";
    }
    HID_UsbTool::closeDevice();
}
