#pragma once
// Process-wide values shared by every part of the hub (one set per process).

#include <QSettings>
#include <QString>

// UI scale: every fixed size, position and font pixel size is multiplied by it.
extern float ScaleFactor;
// 0 = not decided yet, 1 = English, 2 = Chinese (source texts), 3 = Japanese.
extern int LanguageId;
// Developer mode: switched on for the rest of the run from the developer dialog.
extern bool DeveloperMode;
// Newest hub release announced by the catalogue; empty until one arrives.
extern QString LatestHubVersion;

// Hub updates come through the system's package manager (a packaged install): the hub never offers
// or starts its own updater. The build switch ZORIX_PACKAGE_MANAGER_UPDATES sets it.
extern bool HubUpdatesByPackageManager;

// The hub's own version text, for example "V1.0.0".
extern const QString HubVersion;
// Window title and first argument handed to model applications: "ZORIX（V1.0.0）".
extern const QString HubTitle;

// Base address of the vendor server (ends with "/"); ZORIX_SERVER_BASE_URL replaces the built-in one.
QString ServerBaseUrl();
// The one developer command accepted: the "setting" record's "developerCommand", default built in.
QString DeveloperCommand();


// The language of the hub and the command line: the saved setting ("setting"/"langID") when there is
// one, else Japanese (3).
int hubLanguageId();

// Organisation name of every settings record of the hub.
inline constexpr const char *SettingsOrganization = "_ZORIX";

// One settings record of the hub ("setting", "jsondata", "upgrade_app", "upgrade_fireware", "USB"):
// native format, current user, organisation "_ZORIX".
QSettings hubSettings(const QString &application);
