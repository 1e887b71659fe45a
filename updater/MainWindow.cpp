#include "MainWindow.h"

#include "DownLoadFileHttps.h"
#include "InstallTransaction.h"
#include "JsonText.h"
#include "PackageInstaller.h"
#include "ExecutableSuffix.h"
#include "ProcessTable.h"
#include "DetachedProcess.h"
#include "QCustomProgressbar.h"
#include "TlsTrust.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent>

namespace {

// The waits are kept to the millisecond: a coarse timer may end a wait of two seconds 100 ms early or late.
constexpr int StartDelayAfterRetryMs = 1000;
constexpr int InstallDelayMs = 2000;
constexpr int ExitAfterStartMs = 2000;
// Largest hub package taken: many times a real one, and far below what fills a disk.
constexpr qint64 HubPackageMaxBytes = qint64(1) * 1024 * 1024 * 1024;
// The catalogues carry the illegal-operation text too; its box is shown before any catalogue loads.
[[maybe_unused]] const char *const IllegalOperationText = QT_TRANSLATE_NOOP("MainWindow", "非法操作");

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      downloadDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation))
{
    buildForm();
    connect(this, &MainWindow::sigProgress, this, &MainWindow::sltProgress);
    connect(this, &MainWindow::sigDownloadFinished, this, &MainWindow::sltDownloadFinished);
    // The network access for the download log and the system's certificates for the download are
    // made ready while the window waits to begin, not between the download and the install.
    QTimer::singleShot(0, this, [this] {
        if (!logManager)
            logManager = new QNetworkAccessManager(this);
        TlsTrust::readSystemStore();
    });
}

void MainWindow::buildForm()
{
    setFixedSize(638, 438);
    setWindowTitle(tr("软件更新") + QStringLiteral(" ") + QStringLiteral("v1.0.0"));
    setStyleSheet(QStringLiteral("background:#0f0f0f;font-family: 'Microsoft YaHei','Arial';"));

    progressBar = new QCustomProgressbar(this);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setGeometry(204, 120, 232, 232);
    progressBar->setMaximum(100);
    progressBar->setValue(0);

    const auto makeLabel = [this](const char *name, const QRect &geometry, const QString &style) {
        auto *label = new QLabel(this);
        label->setObjectName(QLatin1String(name));
        label->setGeometry(geometry);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        label->setStyleSheet(style);
        return label;
    };
    label_model = makeLabel("label_model", QRect(20, 4, 581, 81),
                            QStringLiteral("color:#fff;font-size:26px;font-weight:bold;"));
    label_download_tie = makeLabel("label_download_tie", QRect(19, 71, 600, 41),
                                   QStringLiteral("font-size:12px;color:#cdcdcd;"));
    label_download_tie->setText(tr("更新准备中"));
    label_loadover = makeLabel("label_loadover", QRect(19, 340, 600, 91),
                               QStringLiteral("font-size:24px;font-weight:bold;color:#f00;background:transparent;"));
    label_loadover->setText(tr("正在对软件包进行更新，请稍后..."));
    label_loadover->hide();

    QBtn_retry = new QPushButton(tr("重试"), this);
    QBtn_retry->setObjectName(QStringLiteral("QBtn_retry"));
    QBtn_retry->setGeometry(264, 220, 110, 41);
    QBtn_retry->setCursor(Qt::PointingHandCursor);
    QBtn_retry->setStyleSheet(
        QStringLiteral("#QBtn_retry{background:#494949;font-size:14px;color:#dcdcdc;border-radius: 20px;}"
                       "#QBtn_retry:hover{color:#f24f00;border:1px solid #f24f00;}"));
    QBtn_retry->hide();
    connect(QBtn_retry, &QPushButton::clicked, this, &MainWindow::on_QBtn_retry_clicked);
}

void MainWindow::parseArguments()
{
    parsed = false;
    label_download_tie->setText(tr("软件正在下载，请勿关闭窗口"));
    hubPath = argumentList.value(2);
    logUrl = argumentList.value(3);
    logBody = argumentList.value(4).toUtf8();

    const QJsonDocument document = JsonText::parse(argumentList.value(1).toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject handOver = document.object();
    macName = handOver.value(QStringLiteral("macName")).toString();
    label_model->setText(macName + tr("更新中"));
    pcUrl = handOver.value(QStringLiteral("pcUrl")).toString();
    packageFileName = pcUrl.mid(pcUrl.lastIndexOf(QLatin1Char('/')) + 1);
    parsed = true;
}

void MainWindow::startDownload()
{
    if (!parsed)
        return;
    if (pcUrl.isEmpty() || argumentList.size() != 6) {
        QMessageBox::information(nullptr, tr("提示"), tr("下载地址错误"), QMessageBox::Ok);
        return;
    }
    // The package is code that runs next: it comes over HTTPS only (the downloader keeps every
    // redirect on HTTPS too).
    const QUrl address(pcUrl);
    if (!address.isValid() || address.scheme() != QLatin1String("https")) {
        qDebug() << "[updater] package address refused, not HTTPS:" << pcUrl;
        SlotDownload_Failed();
        return;
    }
    delete downloader;
    downloader = new DownLoadFileHttps(pcUrl, downloadDir, this);
    connect(downloader, &DownLoadFileHttps::sigDownFailed, this, &MainWindow::SlotDownload_Failed);
    downloader->setMaxBytes(HubPackageMaxBytes);
    // A download that cannot even start (an address that is no URL) gets the failure state and
    // Retry instead of a window that waits for ever.
    if (!downloader->downloadFile())
        SlotDownload_Failed();
    packagePath = downloader->targetPath();
    InstallTransaction::reachStep("download");
}

void MainWindow::sltProgress(qreal progress)
{
    const qreal value = progress * 100;
    if (value <= 100)
        progressBar->setValue(int(value));
}

void MainWindow::SlotDownload_Failed()
{
    progressBar->setValue(0);
    progressBar->hide();
    QBtn_retry->show();
    label_download_tie->setText(tr("请确保网络通畅"));
    label_model->setText(tr("软件更新失败"));
}

void MainWindow::on_QBtn_retry_clicked()
{
    QBtn_retry->hide();
    label_loadover->hide();
    label_download_tie->setText(tr("软件正在下载，请勿关闭窗口"));
    progressBar->show();
    parseArguments();
    QTimer::singleShot(StartDelayAfterRetryMs, this, &MainWindow::startDownload);
}

void MainWindow::sltDownloadFinished()
{
    label_loadover->show();
    label_download_tie->setText(tr("下载完成，窗口即将自动关闭"));
    // The log goes out beside the wait for the old hub and the install, not before them.
    postDownloadLog();
    if (!waitForHubClosed())
        return;
    QTimer::singleShot(InstallDelayMs, Qt::PreciseTimer, this, &MainWindow::installPackage);
}

void MainWindow::postDownloadLog()
{
    if (!logManager)
        logManager = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(logUrl)};
    request.setSslConfiguration(TlsTrust::requestConfiguration());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QNetworkReply *reply = logManager->post(request, logBody);
    ++logPostsRunning;

    auto *limit = new QTimer(reply);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    limit->start(PostTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (reply->error() != QNetworkReply::NoError)
            qDebug() << "NetworkError" << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
        qDebug() << "[REV]" << reply->readAll();
        reply->deleteLater();
        --logPostsRunning;
        emit downloadLogPosted();
        if (logPostsRunning == 0 && pendingExitCode >= 0) {
            const int exitCode = pendingExitCode;
            pendingExitCode = -1;
            emit finished(exitCode);
        }
    });
}

void MainWindow::endWith(int exitCode)
{
    // A download log still on its way gets its whole time: the updater ends once it is answered
    // (or given up).
    if (logPostsRunning > 0) {
        pendingExitCode = exitCode;
        return;
    }
    emit finished(exitCode);
}

bool MainWindow::waitForHubClosed()
{
    const QString hubName = macName + executableSuffix();
    QElapsedTimer grace;
    grace.start();
    while (ProcessTable::isRunning(hubName) && grace.elapsed() < HubCloseGraceMs) {
        QEventLoop pause;
        QTimer::singleShot(200, &pause, &QEventLoop::quit);
        pause.exec(QEventLoop::ExcludeUserInputEvents);
    }
    while (ProcessTable::isRunning(hubName)) {
        QMessageBox box;
        box.setText(tr("请关闭%1应用以便继续更新").arg(macName));
        QPushButton *cancel = box.addButton(tr("取消"), QMessageBox::ActionRole);
        QPushButton *closed = box.addButton(tr("已关闭"), QMessageBox::ActionRole);
        box.exec();
        if (box.clickedButton() == cancel) {
            endWith(0);
            return false;
        }
        if (box.clickedButton() != closed)
            return true;
    }
    return true;
}

void MainWindow::showFailedState()
{
    progressBar->setValue(0);
    progressBar->hide();
    QBtn_retry->show();
}

void MainWindow::installPackage()
{
    const PackageInstaller::Result result = PackageInstaller::install(packagePath, hubPath, macName);
    installed = result.ok();
    if (installed) {
        // Success is reported once the new hub has started (startNewHub).
        startNewHub(result.executable);
        return;
    }
    qDebug().noquote() << "Install failed:" << result.error;
    showFailedState();
    label_model->setText(tr("软件解压更新失败"));
    if (result.outcome == PackageInstaller::FolderNotWritable) {
        label_download_tie->setText(tr("无法写入软件所在的文件夹%1，软件未作任何更改")
                                        .arg(QFileInfo(hubPath).absolutePath()));
    } else {
        label_download_tie->setText(tr("软件解压运行失败，可以按重试再来一次\n或者找到%1文件自行解压运行").arg(packagePath));
    }
    label_loadover->hide();
    emit installFinished(false);
}

void MainWindow::hubStarted(bool started)
{
    label_loadover->hide();
    if (started) {
        label_model->setText(tr("软件更新成功"));
        emit installFinished(true);
        QTimer::singleShot(ExitAfterStartMs, Qt::PreciseTimer, this, [this] { endWith(0); });
        return;
    }
    // The new hub is in place but did not start: that is no success. Retry fetches and installs
    // the package again; the texts name the package for a start by hand.
    installed = false;
    showFailedState();
    label_model->setText(tr("软件更新失败"));
    label_download_tie->setText(tr("软件解压运行失败，可以按重试再来一次\n或者找到%1文件自行解压运行").arg(packagePath));
    emit installFinished(false);
}

void MainWindow::startNewHub(const QString &executable)
{
    QPointer<MainWindow> window(this);
    QtConcurrent::run(QThreadPool::globalInstance(), [window, executable] {
        const bool started = startDetachedProcess(executable, {});
        qDebug() << (started ? "Application started successfully." : "Failed to start the application.");
        // The window may be gone by now: it is looked at on the GUI thread only, through the
        // application object, which outlives every window.
        QMetaObject::invokeMethod(qApp, [window, started] {
            if (window)
                window->hubStarted(started);
        }, Qt::QueuedConnection);
        // The new hub runs: its files now reach the disk, and the install's journal goes.
        InstallTransaction::settle(QFileInfo(executable).absolutePath());
    });
}
