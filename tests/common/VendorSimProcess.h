#pragma once
// Runs bin/vendor-sim (the HTTPS vendor server simulator) for a test: starts it on free ports,
// waits for its ready line and gives its addresses, its CA file, its request log and its rules.
//
//   VendorSimProcess sim;
//   QVERIFY2(sim.start(), qPrintable(sim.errorText()));
//   sim.exportEnvironment();            // ZORIX_SERVER_BASE_URL and ZORIX_CA_FILE
//   sim.setRules({QJsonObject{{"path", "/api/v4/machine/collectionInfo"}, {"hang", true}}});
//   ... sim.requests() ...

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#ifndef ZORIX_BIN_DIR
#error "VendorSimProcess needs ZORIX_BIN_DIR (set by zorix_add_qtest)"
#endif

// A child that ends with the test that started it: a test killed by a signal leaves no server
// behind holding the test's output open.
class EndsWithParentProcess : public QProcess
{
protected:
    void setupChildProcess() override
    {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) // gone before the line above
            ::_exit(1);
    }

private:
    const pid_t parent = ::getpid();
};

class VendorSimProcess
{
public:
    // extraArguments go to vendor-sim after the ones this helper passes (for example "--demo").
    explicit VendorSimProcess(QStringList extraArguments = {})
        : extra(std::move(extraArguments))
    {
    }

    ~VendorSimProcess() { stop(); }

    bool start(int timeoutMs = 30000)
    {
        if (!folder.isValid()) {
            error = QStringLiteral("no temporary folder");
            return false;
        }
        QDir(folder.path()).mkpath(QStringLiteral("files"));
        QStringList arguments{QStringLiteral("--port"), QStringLiteral("0"),
                              QStringLiteral("--http-port"), QStringLiteral("0"),
                              QStringLiteral("--rules"), path(QStringLiteral("rules.json")),
                              QStringLiteral("--log"), path(QStringLiteral("requests.jsonl")),
                              QStringLiteral("--state-dir"), path(QStringLiteral("state"))};
        // With --demo the simulator serves its demo catalogue, firmware news and files.
        if (!extra.contains(QStringLiteral("--demo"))) {
            arguments << QStringLiteral("--files") << filesDir()
                      << QStringLiteral("--catalogue") << path(QStringLiteral("catalogue.json"))
                      << QStringLiteral("--firmware") << path(QStringLiteral("firmware.json"));
        }
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(ZORIX_BIN_DIR "/vendor-sim"), arguments + extra);
        if (!process.waitForStarted(timeoutMs)) {
            error = process.errorString();
            return false;
        }
        const QDeadlineTimer deadline(timeoutMs);
        QByteArray output;
        while (!deadline.hasExpired()) {
            if (!process.canReadLine() && !process.waitForReadyRead(int(deadline.remainingTime())))
                break;
            while (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                output += line + '\n';
                static const QByteArray marker = "VENDOR-SIM READY ";
                if (line.startsWith(marker)) {
                    ready = QJsonDocument::fromJson(line.mid(marker.size())).object();
                    return true;
                }
            }
        }
        error = QStringLiteral("vendor-sim did not report ready: ") + QString::fromUtf8(output);
        stop();
        return false;
    }

    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QString errorText() const { return error; }
    int port() const { return ready.value(QStringLiteral("port")).toInt(); }
    int httpPort() const { return ready.value(QStringLiteral("http_port")).toInt(); }
    // "https://127.0.0.1:<port>/" and "http://127.0.0.1:<http port>/".
    QString baseUrl() const { return ready.value(QStringLiteral("base")).toString(); }
    QString httpBaseUrl() const { return ready.value(QStringLiteral("http_base")).toString(); }
    // Same server, with a certificate from the same CA that names another host only.
    QString otherNameBaseUrl() const { return ready.value(QStringLiteral("other_name_base")).toString(); }
    // A port that accepts connections and never answers, not even the TLS handshake.
    QString silentBaseUrl() const { return ready.value(QStringLiteral("silent_base")).toString(); }
    // The same paths over TLS 1.3 only.
    QString tls13BaseUrl() const { return ready.value(QStringLiteral("tls13_base")).toString(); }
    QString caFile() const { return ready.value(QStringLiteral("ca")).toString(); }
    // Folder served under "<base>files/" (not used with --demo).
    QString filesDir() const { return path(QStringLiteral("files")); }

    // Points the hub's server link at this simulator and trusts its CA.
    void exportEnvironment() const
    {
        qputenv("ZORIX_SERVER_BASE_URL", baseUrl().toUtf8());
        qputenv("ZORIX_CA_FILE", caFile().toUtf8());
    }

    // What a hub program started by a test runs with: base, with its server link, its CA and its
    // network probe pointed at this simulator, and no screen.
    QProcessEnvironment hubEnvironment(QProcessEnvironment base) const
    {
        base.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), baseUrl());
        base.insert(QStringLiteral("ZORIX_CA_FILE"), caFile());
        base.insert(QStringLiteral("ZORIX_PROBE_URLS"), baseUrl());
        base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return base;
    }

    // Fault rules (see tools/vendor-sim/vendor-sim.py); they apply from the next request on.
    void setRules(const QJsonArray &rules) { writeJson(QStringLiteral("rules.json"), QJsonObject{{"rules", rules}}); }
    void clearRules() { setRules({}); }
    // {"macList": [...], "appList": [...]}; "{base}" in texts becomes the simulator's address.
    void setCatalogue(const QJsonObject &catalogue) { writeJson(QStringLiteral("catalogue.json"), catalogue); }
    // {macName: FirmwareInfo}: offered while the posted "firmwareVersion" differs from its "version".
    void setFirmware(const QJsonObject &table) { writeJson(QStringLiteral("firmware.json"), table); }

    bool writeFile(const QString &relativePath, const QByteArray &content) const
    {
        const QString target = filesDir() + QLatin1Char('/') + relativePath;
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile file(target);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }

    // Every request received so far: {"method", "path", "tls", "headers": [[name, value], ...], "body"}.
    QList<QJsonObject> requests() const { return jsonLines(path(QStringLiteral("requests.jsonl"))); }

    QList<QJsonObject> requestsTo(const QString &pathPrefix) const
    {
        QList<QJsonObject> matching;
        for (const QJsonObject &entry : requests()) {
            if (entry.value(QStringLiteral("path")).toString().startsWith(pathPrefix))
                matching << entry;
        }
        return matching;
    }

    // Download-log POSTs as received: {"content_type", "body_base64"} per POST.
    QList<QJsonObject> downloadLogs() const { return jsonLines(path(QStringLiteral("state/download-logs.jsonl"))); }

    // Address of a generated hub package: kind "good", "corrupt", "nohub", "hostile" or "big".
    QString hubPackageUrl(const QString &kind, const QString &fileName = QStringLiteral("ZORIX_V9.9.9.zip")) const
    {
        return baseUrl() + QStringLiteral("hub-package/") + kind + QLatin1Char('/') + fileName;
    }

    void clearRequests() const { QFile::resize(path(QStringLiteral("requests.jsonl")), 0); }

    // Value of a header of a recorded request (first match, case-insensitive name).
    static QString header(const QJsonObject &request, const QString &name)
    {
        for (const QJsonValue pair : request.value(QStringLiteral("headers")).toArray()) {
            const QJsonArray item = pair.toArray();
            if (item.at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
                return item.at(1).toString();
        }
        return QString();
    }

private:
    // The JSON objects of a file holding one per line; a missing file holds none.
    static QList<QJsonObject> jsonLines(const QString &fileName)
    {
        QList<QJsonObject> entries;
        QFile log(fileName);
        if (!log.open(QIODevice::ReadOnly))
            return entries;
        while (!log.atEnd()) {
            const QJsonDocument line = QJsonDocument::fromJson(log.readLine());
            if (line.isObject())
                entries << line.object();
        }
        return entries;
    }

    QString path(const QString &name) const { return folder.path() + QLatin1Char('/') + name; }

    void writeJson(const QString &name, const QJsonObject &content)
    {
        QSaveFile file(path(name));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QJsonDocument(content).toJson(QJsonDocument::Compact));
            file.commit();
        }
    }

    QStringList extra;
    QTemporaryDir folder;
    EndsWithParentProcess process;
    QJsonObject ready;
    QString error;
};
