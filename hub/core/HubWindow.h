#pragma once
// The hub's main window as the layers below it see it: the one registry of the window. The window
// registers itself once; the server link and the dialogs call it, never the window class.

#include <QJsonObject>
#include <QRect>
#include <QString>

class HubWindow
{
public:
    virtual ~HubWindow();

    // Clears the window's busy state and starts a delayed device detection.
    virtual void startAutoConnect() = 0;
    // Shows one of the window's status codes (2: model information, 21: firmware update found, ...).
    virtual void showStatus(int code) = 0;
    // Asks the server for the model catalogue again (the menu's refresh entry).
    virtual void refreshModels() = 0;
    // The main window's geometry in screen coordinates.
    virtual QRect mainWindowGeometry() const = 0;

    // Catalogue entry of the current model; empty when there is none.
    virtual QJsonObject currentModel() const = 0;
    // Firmware version text and serial-number text read from the connected device.
    virtual QString deviceFirmwareVersion() const = 0;
    virtual QString deviceSerialNumber() const = 0;
    // Keeps the firmware offer for the current model: file URL, version and the whole answer object.
    virtual void setCurrentModelFirmware(const QString &url, const QString &version, const QJsonObject &info) = 0;
    // From the confirmation of a firmware update until its write has ended: server answers are not
    // to change what the window shows or offers.
    virtual bool firmwareUpdateRunning() const = 0;

    // The one main window of the process, or null while there is none (GUI thread only).
    static HubWindow *instance();
    static void setInstance(HubWindow *window);
};
