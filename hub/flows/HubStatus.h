#pragma once
// The codes of the hub's status area: what the window shows, and what the flows ask it to show.

struct HubStatus
{
    enum Code {
        NoDevice = 0,
        Detecting = 1,
        ModelInfo = 2,
        AppRunning = 11,
        LaunchFailed = 12,
        ModelInfoAfterApp = 13,
        DeviceNotSupported = 15,
        Launching = 16,
        DownloadFailed = 17,
        Downloading = 18,
        Extracting = 19,
        NoApplication = 20,
        FirmwareFound = 21,
        FirmwareUpdateFailed = 22,
        FirmwareUpdating = 23,
        ModelChosen = 24,
        PackageDeleted = 25,
        AppUpdateFailed = 26,
        AppUpdateFound = 27,
        PackageTampered = 28,
        PackageTamperedAgain = 29,
        FirmwareFetchFailed = 30,
        NetworkUnavailable = 32,
        MultipleDevices = 33,
    };
};
