#pragma once
// The updater's window: downloads the hub package, reports the download, waits for the hub to be
// closed, installs the package and starts the new hub, with Retry after a failure.

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

class DownLoadFileHttps;
class QCustomProgressbar;
class QLabel;
class QNetworkAccessManager;
class QPushButton;

class MainWindow : public QWidget
{
    Q_OBJECT
public:
    static constexpr int PostTimeoutMs = 10000;
    // The hub ends by itself within 3000 ms of the hand-over: that long and a little more pass
    // before the user is asked to close it.
    static constexpr int HubCloseGraceMs = 5000;

    explicit MainWindow(QWidget *parent = nullptr);

    // The command line as received (item 0 the updater's own path).
    void setArguments(const QStringList &arguments) { argumentList = arguments; }

    void parseArguments();
    void startDownload();
    // Starts the post of the download log, bounded by PostTimeoutMs; downloadLogPosted() ends it.
    void postDownloadLog();
    bool waitForHubClosed();
    void installPackage();

    bool isParsed() const { return parsed; }
    bool isInstalled() const { return installed; }
    QString packageUrl() const { return pcUrl; }
    QString downloadFolder() const { return downloadDir; }

    // Widgets, for the window's tests.
    QCustomProgressbar *progressBar = nullptr;
    QLabel *label_model = nullptr;
    QLabel *label_download_tie = nullptr;
    QLabel *label_loadover = nullptr;
    QPushButton *QBtn_retry = nullptr;

signals:
    void sigProgress(qreal progress);
    void sigDownloadFinished();
    void sigDownFailed();
    // The updater is done and ends with this exit code.
    void finished(int exitCode);
    // A post of the download log has ended: answered, failed or given up at its time limit.
    void downloadLogPosted();
    // The package has been installed and the new hub started (true), or either failed (false).
    void installFinished(bool installed);

public slots:
    void sltProgress(qreal progress);
    void sltDownloadFinished();
    void on_QBtn_retry_clicked();
    void SlotDownload_Failed();

private:
    void buildForm();
    void showFailedState();
    // Ends the updater with exitCode, once no download log is being posted any more.
    void endWith(int exitCode);
    void startNewHub(const QString &executable);
    // The outcome of the new hub's start, on the GUI thread: success only when it started.
    void hubStarted(bool started);

    QStringList argumentList;
    QString hubPath;
    QString logUrl;
    QByteArray logBody;
    QString macName;
    QString pcUrl;
    QString packageFileName;
    QString downloadDir;
    QString packagePath;
    bool parsed = false;
    bool installed = false;
    QPointer<DownLoadFileHttps> downloader;
    QNetworkAccessManager *logManager = nullptr;
    int logPostsRunning = 0;
    int pendingExitCode = -1; // set while the end waits for the download log
};
