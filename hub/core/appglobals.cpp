/*
 * Defines the process-wide values and reads the saved ones through hubSettings on each call.
 */
#include "appglobals.h"

#include <QSettings>

float ScaleFactor = 1.0f;
int LanguageId = 0;
bool DeveloperMode = false;
QString LatestHubVersion;
bool HubUpdatesByPackageManager = ZORIX_PACKAGE_MANAGER_UPDATES;

const QString HubVersion = QStringLiteral(ZORIX_HUB_VERSION);
// Must stay below HubVersion: within one source file these objects are initialised in the order of
// their definitions.
const QString HubTitle = QStringLiteral("ZORIX") + QChar(0xFF08) + HubVersion + QChar(0xFF09);

QString ServerBaseUrl()
{
    const QString fromEnvironment = qEnvironmentVariable("ZORIX_SERVER_BASE_URL");
    return fromEnvironment.isEmpty() ? QStringLiteral(ZORIX_SERVER_BASE_URL) : fromEnvironment;
}

QString DeveloperCommand()
{
    return hubSettings(QStringLiteral("setting")).value(QStringLiteral("developerCommand"), QStringLiteral(ZORIX_DEVELOPER_COMMAND)).toString();
}

QSettings hubSettings(const QString &application)
{
    // QSettings cannot be copied, so it has to be returned directly as a temporary.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, application);
}

int hubLanguageId()
{
    // Any saved choice stays in effect (values other than 1 to 3 show English texts); with none, Japanese.
    const int saved = hubSettings(QStringLiteral("setting")).value(QStringLiteral("langID")).toInt();
    // toInt gives 0 for a missing or non-numeric value.
    return saved != 0 ? saved : 3;
}
