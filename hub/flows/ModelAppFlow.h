#pragma once
// The model-application flow: entering a model, its package's download, check and unpack, the start
// of its application, the wait for its end and the messages the application sends back. No widgets:
// whoever shows the flow (the window) follows its signals and answers its few questions.

#include "HubActivity.h"
#include "HubStatus.h"
#include "ModelAppRules.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class HubMessageServer;
struct ModelEntry;
struct ModelPackageOutcome;

class ModelAppFlow : public QObject, public HubStatus
{
    Q_OBJECT
public:
    // What only the window knows or can ask the user. An answer left unset takes the default noted.
    struct Answers
    {
        std::function<bool()> networkAvailable;             // unset: available
        // The modal update question; true when the update was taken (answerUpdate has run). Unset: put off.
        std::function<bool()> askUpdate;
        // The modal notice that the package's application must be closed before its unpack. Unset: none.
        std::function<void(const QString &runningApp)> closeRunningApp;
    };

    // activity is the hub's, owned by the window; cacheDir ends with "/".
    ModelAppFlow(HubActivity &activity, const QString &cacheDir, QObject *parent = nullptr);
    ~ModelAppFlow() override;

    void setAnswers(Answers given) { answers = std::move(given); }
    // Listens for the applications' messages and names the socket to every program started from now on.
    bool startMessageServer();
    QString messageServerName() const;

    // The steps, in the order they follow each other.
    void enterModel(bool autolink);
    // The user's answer to the update question of the model (a copy taken before the question).
    void answerUpdate(const ModelEntry &model, bool accepted);
    void startDownload(const QString &url, const QString &folder);
    // The user stops the package download: the part stays for the next Enter to go on from, and the
    // model's panel comes back. False when no download runs.
    bool cancelDownload();
    void unpackPackage();
    void launchModelApp(const QString &exePath, bool autolink);
    void handleCopyDataCommand(const QString &text);

    // Model applications of the catalogue found running; an empty name looks for any of them.
    QString findRunningApp(const QString &name) const;
    void killRunningApps();

    QString modelExecutablePath() const;
    QString lastLaunchToken() const { return launchToken; }
    QString runningApplication() const { return runningAppName; }
    int packageTamperCount() const { return tamperCount; }
    void resetTamperCount() { tamperCount = 0; }
    // Status 28 or 29: true while the package is fetched again by itself, false once the user must retry.
    bool refetchesTamperedPackage() const { return tamperCount <= 2; }

signals:
    void statusRequested(int code);
    void tilesDisabledRequested(bool disabled);
    // Share of the current step's work (0..100): the package check and unpack; 0 when a download starts.
    void percentDone(int percent);
    // The package download, raised by the downloader (share 0..1, or negative while the length is
    // unknown), its end (the unpack follows) and its failure (status 17 for the window).
    void sigProgress(qreal progress);
    void sigDownloadFinished();
    void sigDownFailed();
    // The model application has started; the hub hides a moment later and shows itself again when
    // the application is gone or one of its messages asks for it.
    void applicationStarted();
    void hideRequested();
    void showRequested();
    // No model application is found running any more (the window is shown again).
    void applicationEnded();
    // The application's messages, after the window has been asked to show itself: "close" (thisLaunch
    // when it carries the token of the last start; the language it closed in), "not_support_model"
    // and "new_model_recheck_sn".
    void applicationClosed(bool thisLaunch, int languageId);
    void applicationNotSupported();
    void recheckRequested();
    // Every message the flow served (the window runs what waited for it).
    void messageHandled();

private:
    // Package work off the GUI thread (MD5 checks, unpack): work(progress) runs on the pool, done runs
    // on the GUI thread afterwards. Nothing on the GUI thread ever waits for the worker.
    // The activity during runs meanwhile; it ends with the work unless done moved on from it.
    template<typename Result, typename Work, typename Done>
    void runPackageWork(HubActivity::Activity during, Work work, Done done);
    void downloadFinished();
    void downloadFailed();
    void packageInstalled(const QString &model, const QString &zipPath, const ModelPackageOutcome &outcome);
    void startModelApp(const QString &model, const QString &exePath, bool autolink);
    void reportTampered(int code);
    void refetchTamperedPackage();
    void checkApplicationEnded();
    void showAgain();

    HubActivity &activity;
    const QString cacheDir;
    Answers answers;
    HubMessageServer *messageServer = nullptr;

    QString modelName;
    bool autolinkFlag = false;
    QString downloadFileName;
    int tamperCount = 0;
    QTimer tamperRetryTimer; // single shot: the next automatic fetch of a tampered package
    QString launchToken;
    QString runningAppName;
    DeclinedUpdates declinedUpdates;
    QTimer appEndPoll; // every 2000 ms while the application runs and the hub hides
};
