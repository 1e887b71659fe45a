#include "appglobals.h"

#include <QLocale>
#include <QSettings>

float ScaleFactor = 1.0f;
int LanguageId = 0;
bool DeveloperMode = false;
QString LatestHubVersion;
bool HubUpdatesByPackageManager = ZORIX_PACKAGE_MANAGER_UPDATES;

const QString HubVersion = QStringLiteral(ZORIX_HUB_VERSION);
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
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, application);
}

int hubLanguageId()
{
    // Any saved choice stays in effect (values other than 1 to 3 show English texts).
    const int saved = hubSettings(QStringLiteral("setting")).value(QStringLiteral("langID")).toInt();
    if (saved != 0)
        return saved;
    switch (QLocale::system().language()) {
    case QLocale::Chinese:
        return 2;
    case QLocale::Japanese:
        return 3;
    default:
        return 1;
    }
}
