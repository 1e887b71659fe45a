/*
 * Registers itself as the HubWindow instance for as long as it lives, so code that goes through
 * that instance reaches the test's object. The getters answer from public fields that the test
 * fills in beforehand, while requests leave counters, lists or the last values given. Auto-connect
 * and status calls also emit a signal, which a test can wait for; the others only leave their
 * record.
 */
#pragma once
// Stands in for the main window: records what the server link and the dialogs ask of it and signals
// each call.

#include "HubWindow.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>

class RecordingHubWindow : public QObject, public HubWindow
{
    Q_OBJECT
public:
    RecordingHubWindow()
    {
        HubWindow::setInstance(this);
        clock.start();
    }
    ~RecordingHubWindow() override { HubWindow::setInstance(nullptr); }

    void startAutoConnect() override
    {
        ++autoConnects;
        emit autoConnectStarted();
    }
    void showStatus(int code) override
    {
        // Grows in step with statusTimes, so one index gives a code and its time; both are filled
        // before the signal, so a directly connected slot finds them complete.
        statuses << code;
        statusTimes << clock.elapsed();
        emit statusShown(code);
    }
    void refreshModels() override { ++refreshes; }
    QRect mainWindowGeometry() const override { return geometry; }
    QJsonObject currentModel() const override { return model; }
    QString deviceFirmwareVersion() const override { return firmwareVersion; }
    QString deviceSerialNumber() const override { return serialNumber; }
    void setCurrentModelFirmware(const QString &url, const QString &version, const QJsonObject &info) override
    {
        firmwareUrl = url;
        offeredVersion = version;
        firmwareInfo = info;
    }
    bool firmwareUpdateRunning() const override { return updatingFirmware; }

    QJsonObject model;
    QString firmwareVersion;
    QString serialNumber;
    bool updatingFirmware = false;
    QRect geometry{100, 50, 1058, 692};

    int autoConnects = 0;
    int refreshes = 0;
    QList<int> statuses;
    QList<qint64> statusTimes;  // ms since construction
    QString firmwareUrl;
    QString offeredVersion;
    QJsonObject firmwareInfo;
    QElapsedTimer clock;

signals:
    void autoConnectStarted();
    void statusShown(int code);
};
