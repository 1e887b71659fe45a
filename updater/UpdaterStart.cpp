/*
 * Runs the updater from its command line to its exit code. The argument count is checked first,
 * then the language is set, the single-instance lock taken, the proxy switched off and an
 * interrupted install recovered; only after that does the window open and the event loop start.
 * Both refusals show a message box and return 0 without creating the window.
 */
#include "UpdaterStart.h"

#include "InstallTransaction.h"
#include "MainWindow.h"
#include "SetLanguage.h"
#include "UpdaterInstance.h"

#include <QApplication>
#include <QDebug>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QMessageBox>
#include <QTimer>

namespace {

constexpr int StartDownloadDelayMs = 2000;

// Number 1 has no entry: the source texts are already Chinese, and runUpdater() skips
// setLanguage() for it.
const QMap<int, QString> &updaterCatalogues()
{
    static const QMap<int, QString> table{{2, QStringLiteral(":/Language/QT_English.qm")},
                                          {3, QStringLiteral(":/Language/QT_JP.qm")},
                                          {4, QStringLiteral(":/Language/QT_Spanish.qm")},
                                          {5, QStringLiteral(":/Language/QT_ZH_HK.qm")}};
    return table;
}

} // namespace

QPair<QString, QString> illegalOperationBox(QLocale::Language language)
{
    switch (language) {
    case QLocale::Japanese:
        return {QStringLiteral("ヒント"), QStringLiteral("違法な操作!")};
    case QLocale::Spanish:
        return {QStringLiteral("Nota"), QStringLiteral("operación no autorizada!")};
    case QLocale::Chinese:
        return {QStringLiteral("警告"), QStringLiteral("非法操作!")};
    default:
        return {QStringLiteral("Warning"), QStringLiteral("Illegal operation!")};
    }
}

QPair<QString, QString> alreadyRunningBox(int languageNumber)
{
    // Number 2 takes the English default, as does an argument that is no number, since toInt()
    // then yields 0.
    switch (languageNumber) {
    case 1:
        return {QStringLiteral("提示"), QStringLiteral("应用运行中，请勿重复打开!")};
    case 3:
        return {QStringLiteral("ヒント"), QStringLiteral("アプリケーション実行中、繰り返し開かないでください")};
    case 4:
        return {QStringLiteral("Pronto"), QStringLiteral("No abras la aplicación repetidamente mientras se está ejecutando!")};
    case 5:
        return {QStringLiteral("提示"), QStringLiteral("應用運行中,請勿重複打開!")};
    default:
        return {QStringLiteral("Tip"), QStringLiteral("Program hasbeen running!")};
    }
}

int runUpdater(const QStringList &arguments)
{
    SetLanguage *language = SetLanguage::instance();
    language->setCatalogues(updaterCatalogues());
    // The six items are the program's own path, the hand-over JSON, the hub's path, the log
    // address, the log body and the language number.
    if (arguments.size() != 6) {
        // With a wrong count the language argument can't be relied on, so the system locale picks
        // the text.
        const auto box = illegalOperationBox(QLocale().language());
        QMessageBox::warning(nullptr, box.first, box.second, QMessageBox::Ok);
        return 0;
    }
    const int languageNumber = arguments.at(5).toInt();
    if (languageNumber != 1)
        language->setLanguage(languageNumber);

    // Lives on this stack frame until exec() returns, which keeps the lock for the whole run. It
    // is taken before the recovery below, so two updaters never work on one hub folder's journal
    // together.
    UpdaterInstance instance;
    if (!instance.acquire()) {
        const auto box = alreadyRunningBox(languageNumber);
        QMessageBox::information(nullptr, box.first, box.second, QMessageBox::Ok);
        instance.releaseGuard();
        return 0;
    }

    // Like the hub: every request connects directly, whatever proxy the system names.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);

    // An install of the hub that was cut short (the updater killed, a power cut) is completed or
    // rolled back before anything else, whatever this run does next.
    if (QFileInfo(arguments.at(2)).isAbsolute()) {
        const QString hubFolder = QFileInfo(arguments.at(2)).absolutePath();
        InstallTransaction::recover(hubFolder);
        qDebug() << "[updater] recovered" << hubFolder;
    }

    qDebug() << "[updater] running";
    MainWindow window;
    QObject::connect(&window, &MainWindow::finished, qApp, &QCoreApplication::exit);
    window.show();
    window.setArguments(arguments);
    // Needs the arguments set above, and startDownload() does nothing until this has parsed them.
    window.parseArguments();
    // The window is the timer's context, so the call is dropped if the window is destroyed first.
    QTimer::singleShot(StartDownloadDelayMs, Qt::PreciseTimer, &window, &MainWindow::startDownload);
    return QApplication::exec();
}
