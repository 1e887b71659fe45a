#pragma once
// The hub's gateway to the vendor server: catalogue GET, firmware POST and small file fetches.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

class HandOverUi;
class QNetworkAccessManager;

class CheckUpgrade : public QObject
{
    Q_OBJECT
public:
    // Ordered key/value pairs of a form POST.
    using FormItems = QList<QPair<QString, QString>>;

    // What a request's outcome is handed to: 1 the catalogue GET, 2 the firmware POST, other values
    // only parse the answer and log errors.
    static constexpr int CataloguePurpose = 1;
    static constexpr int FirmwarePurpose = 2;

    // Result codes of sendGetRequest.
    static constexpr int GetOk = 0;
    static constexpr int GetInvalidUrl = -1;
    static constexpr int GetTimedOut = -2;
    static constexpr int GetNotJson = -3;
    static constexpr int GetNetworkError = -4;

    static constexpr int GetTimeoutMs = 5000;
    static constexpr int PostTimeoutMs = 5000;
    // Largest answer body taken from the server; a longer one is a failed request.
    static constexpr qint64 MaxAnswerBytes = 8 * 1024 * 1024;

    explicit CheckUpgrade(QObject *parent = nullptr);

    // Blocking GET of the server base URL + path (at most 5000 ms, user input held back meanwhile).
    int sendGetRequest(const QString &path, int purpose);
    // Asynchronous form POST of the server base URL + path (answer within 5000 ms, or it counts as failed).
    void sendPostRequest(const QString &path, const FormItems &form, int purpose);

    // Asks for the model catalogue and the hub's newest release (blocking).
    void requestCatalogue();
    // Takes apart the stored catalogue answer; false when it has no "data" (no answer at all).
    bool parseCatalogue();
    // Asks for firmware news for the connected device's model.
    void requestFirmwareInfo();
    // Decides from a firmware answer between status 2 (nothing to offer) and 21 (firmware found).
    void parseFirmwareInfo(const QJsonObject &answer);
    // The update text of a release entry in the current language.
    QString updateLogText(const QJsonObject &entry) const;
    // Offers the hub's own update when allowed to; returns whether the user accepted.
    bool checkSoftwareUpdate(bool offer);
    // Runs the software update dialog (one at a time: a second request returns false at once);
    // true when the user chose to update, which also forgets a declined version.
    bool showSoftwareUpdateDialog(const QString &updateText, bool testRelease);

    // Who shows the update dialog and the hand-over's message boxes (not owned); without one the
    // dialog counts as declined and the boxes only go to the debug log.
    void setHandOverUi(HandOverUi *ui) { handOverUi = ui; }
    // Resource the updater is written from (tests hand over a program of their own).
    void setUpdaterResource(const QString &resourcePath) { updaterResource = resourcePath; }
    // Where the updater was written by the last hand-over.
    QString updaterFilePath() const { return updaterPath; }

    // The download-log record handed to the updater: its address and its form text.
    static QString downloadLogUrl();
    static QString downloadLogBody(const QString &machineId);
    // The updater's language argument for a LanguageId: 1 -> "2", 3 -> "3", anything else -> "1".
    static QString updaterLanguageDigit(int languageId);
    // The updater's five arguments, in order.
    static QStringList updaterArguments(const QJsonObject &handOver, const QString &hubExecutable,
                                        const QString &machineId, int languageId);
    // Private folder (owner-only) under the runtime or temporary folder that holds the updater.
    static QString updaterFolder();

public slots:
    // Writes the updater beside nothing else the user does not own and starts it on a pool thread.
    void Upgrade_Software_Func(const QJsonObject &m_dataObj);

    QJsonArray modelList() const { return models; }
    QJsonObject softwareEntry() const { return software; }
    bool catalogueReceived() const { return catalogueArrived; }

    static QString catalogueRequestPath();
    static FormItems firmwareForm(const QString &macName, const QString &firmwareVersion, const QString &serialNumber);
    // Form text as it goes on the wire: fully percent-encoded key=value pairs joined with "&".
    static QByteArray encodeForm(const FormItems &form);

    // Fetches a small file whole (at most 5000 ms): 0 written, -1 no complete 200 answer,
    // -2 the target cannot be written. The target only changes on success.
    static int downloadToFile(const QString &url, const QString &filePath);

signals:
    // The updater has been started; the hub must close.
    void closeapp();
    // The catalogue request is over, with or without data.
    void loadOver();

private:
    void reportCatalogueOver(int autoConnectDelayMs);
    void showInformation(const QString &title, const QString &text);
    bool writeUpdater(const QString &path);

    bool catalogueArrived = false;
    bool catalogueReported = false;
    QNetworkAccessManager *getManager = nullptr;
    bool updateDialogOpen = false;
    HandOverUi *handOverUi = nullptr;
    QJsonObject catalogueAnswer;
    QJsonArray models;
    QString updaterPath;
    QString updaterResource;
    QJsonObject software;
};
