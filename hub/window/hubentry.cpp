#include "hubentry.h"

#include "InstallTransaction.h"
#include "SetLanguage.h"
#include "appglobals.h"
#include "instancelock.h"
#include "mainwindow.h"
#include "startup.h"

#include <QApplication>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QScreen>
#include <QSettings>

namespace HubEntry {

void disableProxies()
{
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void chooseScaleFactor()
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    const int index = Startup::chooseReferenceScreen(Startup::savedScreenIndex(), screens,
                                                     QGuiApplication::primaryScreen());
    if (index < 0)
        return;
    const QScreen *screen = screens.at(index);
    ScaleFactor = Startup::computeScaleFactor(screen->logicalDotsPerInch(), screen->availableGeometry().size());
}

void applyStyleSheet(QApplication &app)
{
    const QString sheet = Startup::readStyleSheet(QStringLiteral(":/Images/MainStyle.qss"));
    if (!sheet.isNull())
        app.setStyleSheet(Startup::rescaleStyleSheet(sheet, ScaleFactor));
}

void restoreLanguage()
{
    // The same rule as the command line's: the saved setting, else Japanese.
    LanguageId = hubLanguageId();
    if (LanguageId != 2) // Chinese are the source texts
        SetLanguage::instance()->setLanguage(LanguageId);
}

int refuseSecondInstance()
{
    const AlreadyRunningText box = alreadyRunningText(LanguageId);
    QMessageBox::information(nullptr, box.title, box.text, QMessageBox::Ok);
    return 0;
}

int run(int argc, char **argv)
{
    QApplication app(argc, argv);
    disableProxies();
    chooseScaleFactor();
    applyStyleSheet(app);
    restoreLanguage();

    InstanceLock lock;
    if (!lock.acquire())
        return refuseSecondInstance();
    // A self-update of this hub cut short (the updater killed, a power cut) is completed or
    // rolled back, as the updater itself would at its next start.
    InstallTransaction::recover(QCoreApplication::applicationDirPath());

    MainWindow window;
    app.installEventFilter(&window);
    window.show();
    return app.exec();
}

} // namespace HubEntry
