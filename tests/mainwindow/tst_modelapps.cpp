// Model application packages: the entry decision and the message grammar as tables, then the whole
// flow against the vendor simulator with real packages of the demo application, real child
// processes and the hub's real local socket.

#include "DeviceSysData.h"
#include "DspProtocolHandler.h"
#include "HubCommand.h"
#include "ModelAppRules.h"
#include "ModelKey.h"
#include "PackedText.h"
#include "ProcessTable.h"
#include "RuntimeFolder.h"
#include "SetLanguage.h"
#include "UpgradeDialog.h"
#include "VirtualDsp.h"
#include "appglobals.h"
#include "common/FileBytes.h"
#include "common/DebugLines.h"
#include "common/VendorSimProcess.h"
#include "common/WindowStatus.h"
#include "mainwindow.h"
#include "modellist.h"
#include "myPushButton.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QLabel>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

// QVariant can carry these enums between the data tables and QFETCH only once they are declared as
// metatypes. The declarations stay at global scope, outside the unnamed namespace, and ahead of
// the addColumn<> calls that use them.
Q_DECLARE_METATYPE(EntryAction)
Q_DECLARE_METATYPE(HubCommand::Kind)

namespace {


// Answers for everything kept since debugLines was last emptied. init() empties it before each
// test, and a test that wants to prove a line's absence empties it again first.
bool logged(const QString &text)
{
    return debugLineIndex(text) >= 0;
}

// Lower-case hex, as toHex() writes it. The comparisons with file hashes and launch tokens are
// plain string comparisons, so the letter case matters.
QString md5Of(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Builds a catalogue entry of M-TWO with the fields the entry decision weighs: version, uuid and
// the forced flag. Passing the same version with another uuid stands for a package republished
// without a new number.
QJsonObject entry(const QString &version, const QString &uuid, bool force = false)
{
    return QJsonObject{{"macName", "M-TWO"}, {"version", version}, {"uuid", uuid}, {"forceUpdate", force}};
}

// The hash part is the same in every record, so rows of the decision table differ only in the
// version and uuid inside the JSON part.
QString record(const QString &version, const QString &uuid)
{
    return ModelApp::cacheRecord(QStringLiteral("0123456789abcdef0123456789abcdef"), entry(version, uuid));
}

// Second in the served catalogue, hence model index 1 throughout the tests.
const QString Model = QStringLiteral("M-TWO");
// The virtual device reports TWO20000-01, which starts with this value; that is how it is
// identified as M-TWO. The launch token uses only the first seven characters, TWO2000.
const QString Mcu = QStringLiteral("TWO20000");

// Writes a ZIP with Python's zipfile: entries [{"name", "data" | "source", "mode", "link"}].
bool makeZip(const QString &path, const QJsonArray &entries)
{
    // With -c, sys.argv[0] is "-c" itself, so the target path is argv[1] and the JSON argv[2]. The
    // upper 16 bits of external_attr hold the Unix mode: 0o120000 marks a symbolic link, whose
    // data is its target, and 0o100000 a regular file. A C++ mode of 0755 travels through JSON as
    // 493, which Python reads as the same 0o755. The fixed date keeps the archive independent of
    // the clock.
    static const char script[] = R"(
import json, sys, zipfile
target, entries = sys.argv[1], json.loads(sys.argv[2])
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
    for e in entries:
        info = zipfile.ZipInfo(e["name"], date_time=(2026, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        if "link" in e:
            info.external_attr = (0o120777 << 16)
            archive.writestr(info, e["link"])
            continue
        info.external_attr = (0o100000 | e.get("mode", 0o644)) << 16
        data = open(e["source"], "rb").read() if "source" in e else e.get("data", "").encode()
        archive.writestr(info, data)
)";
    QProcess python;
    // The whole entry list is one command-line argument, whose length the system limits. Large
    // content therefore goes in by "source", a path the script opens itself, and only short texts
    // by "data".
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), path,
                                             QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))});
    // False when python3 cannot be started, runs longer than 30 seconds, crashes or exits with an
    // error. The exit status is checked before the exit code because the code means nothing after
    // a crash.
    return python.waitForFinished(30000) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
}

} // namespace

// One simulator process and one scratch folder serve the whole run, while the window and the
// virtual device are made anew for each test that needs them. A flow test first serves a package,
// then calls openOnModelTwo(), then enters the model; the helpers rely on that order. A QVERIFY
// that fails inside a helper returns from the helper only, with the failure already recorded for
// the test.
class ModelAppsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir deviceDir;
    // Kept for the whole run, so files with fixed names are overwritten by later tests, and start
    // records have to be removed before a new start is awaited.
    QTemporaryDir scratch;
    // Shared by all tests; init() clears its rules and its request list, so request counts start
    // from zero in each test.
    VendorSimProcess sim;
    // Null until openOnModelTwo() has run. waitForStatus() and cacheDir() both read it, so neither
    // can be used before that.
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<VirtualDsp> device;

    // The catalogue: M-ONE, and M-TWO whose package is served as files/apps/M-TWO.zip.
    void serveModelTwo(const QByteArray &zip, const QString &fileMd5, const QString &version = QStringLiteral("1.0"))
    {
        QVERIFY(sim.writeFile(QStringLiteral("apps/M-TWO.zip"), zip));
        // The uuid follows the version, "1.0" giving "u-1.0", so serving a new version also
        // changes the uuid. The URL is built from the simulator's base address and needs it
        // running.
        auto model = [this, version](const QString &name, const QString &mcu, const QString &md5) {
            return QJsonObject{{"macName", name}, {"name", name}, {"mcuVersion", mcu}, {"version", version},
                               {"uuid", "u-" + version}, {"fileMd5", md5},
                               {"pcUrl", sim.baseUrl() + QStringLiteral("files/apps/") + name + QStringLiteral(".zip")}};
        };
        // The order fixes the indexes: M-ONE is 0 and M-TWO is 1. M-ONE carries an empty fileMd5,
        // and its package is still expected to install. The hub's own entry repeats HubVersion, so
        // the catalogue names no other hub version than the running one.
        sim.setCatalogue(QJsonObject{{"macList", QJsonArray{model("M-ONE", "ONE10000", QString()), model(Model, Mcu, fileMd5)}},
                                     {"appList", QJsonArray{QJsonObject{{"version", HubVersion}, {"isDebug", false}}}}});
    }

    // A package holding the demo application under the model's application name.
    QByteArray demoPackage(const QJsonArray &more = {})
    {
        // One fixed file name, overwritten by each call. The bytes are returned, so an earlier
        // result stays valid, but a second package needed as a file must be written under another
        // name.
        const QString zip = scratch.filePath(QStringLiteral("package.zip"));
        // The executable needs its mode in the archive: an entry without "mode" gets 0644 and
        // could not be started after the unpack.
        QJsonArray entries{QJsonObject{{"name", ModelApp::executableName(Model)},
                                       {"source", QStringLiteral(ZORIX_BIN_DIR "/demo-app")}, {"mode", 0755}}};
        for (const QJsonValue e : more)
            entries.append(e);
        // An empty array stands for a failed build; tests that add their own entries check for it
        // before serving the package.
        if (!makeZip(zip, entries))
            return QByteArray();
        return fileBytes(zip);
    }

    bool waitForStatus(int code, int timeoutMs) { return waitForWindowStatus(window.get(), code, timeoutMs); }

    // Window up, device of M-TWO identified: the model panel is shown.
    void openOnModelTwo()
    {
        // The device is plugged in before the window exists, so the window's first detection
        // already finds it. The catalogue has to be served before this call too, since the
        // identification depends on it.
        device = std::make_unique<VirtualDsp>(deviceDir.path(), QStringLiteral("dsp"));
        DspProtocolConfig config;
        config.version = QByteArrayLiteral("TWO20000-01");
        device->setHandler(std::make_shared<DspProtocolHandler>(config));
        QVERIFY(device->plug());
        window = std::make_unique<MainWindow>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 20000));
        // Confirms that the panel shown belongs to the second catalogue entry, not merely that
        // some model was found.
        QCOMPARE(DeviceSysData::modelIndex(), 1);
    }

    // The path ends with a slash: callers append file names to it directly.
    QString cacheDir() const { return window->cacheFolder(); }

    // Opens a new connection for each call. The bytes go out as given, so the caller adds the zero
    // byte that ends a message and can put several messages into one call. The address is the one
    // the started application reported, which runningApplicationTalksBack() stores in the
    // environment before the first use.
    void sendToHub(const QByteArray &bytes)
    {
        QLocalSocket socket;
        socket.connectToServer(qEnvironmentVariable("ZORIX_HUB_SOCKET_SEEN"));
        QVERIFY(socket.waitForConnected(3000));
        socket.write(bytes);
        // Waits until the bytes have left before the socket is closed and destroyed at the end of
        // the function.
        QVERIFY(socket.waitForBytesWritten(3000));
        socket.disconnectFromServer();
    }

    // Serves a package of the demo application and has the started application record its start in
    // the named file and, when closeAfterMs >= 0, send "close" by itself that long after its start.
    QString serveDemoApp(const QString &recordName, int closeAfterMs)
    {
        // The catalogue gets the MD5 of exactly these bytes, so the package passes the check after
        // the download.
        const QByteArray zip = demoPackage();
        serveModelTwo(zip, md5Of(zip));
        const QString recordPath = scratch.filePath(recordName);
        // waitForAppRecord() looks only for the file's existence; a record left from an earlier
        // start would be taken for the new one.
        QFile::remove(recordPath);
        // The settings travel by environment: the hub's process holds them and the application it
        // starts inherits them. They must be set before the model is entered.
        qputenv("DEMO_APP_RECORD", recordPath.toUtf8());
        // A negative delay leaves DEMO_APP_AUTO unset, as init() left it, and the application then
        // runs until the test ends it.
        if (closeAfterMs >= 0) {
            qputenv("DEMO_APP_AUTO", "close");
            qputenv("DEMO_APP_AUTO_DELAY_MS", QByteArray::number(closeAfterMs));
        }
        return recordPath;
    }

    // The record the demo application writes at start; empty when none comes.
    QJsonObject waitForAppRecord(const QString &path)
    {
        // An empty object is returned both when no file appears within 30 seconds and when its
        // content is not a JSON object, so callers can test isEmpty() alone.
        if (!QTest::qWaitFor([&] { return QFile::exists(path); }, 30000))
            return QJsonObject();
        return QJsonDocument::fromJson(fileBytes(path)).object();
    }

    // The hub can show the model again on the "close" message while the sending process is still
    // ending. Waiting for the process list to lose the name keeps a following entry from meeting
    // the old process.
    void waitUntilAppGone()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessTable::listing().contains(ModelApp::executableName(Model)), 10000);
    }

private slots:
    // The simulator has to be started before its address can be exported, and all variables are
    // set before the first window is created. The debug lines are kept from here on, for logged()
    // and the counts.
    void initTestCase()
    {
        QVERIFY(deviceDir.isValid() && scratch.isValid());
        qputenv("ZORIX_VIRTUAL_HID_DIR", deviceDir.path().toUtf8());
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        sim.exportEnvironment();
        qputenv("ZORIX_PROBE_URLS", sim.baseUrl().toUtf8());
        startKeepingDebugLines();
    }

    void init()
    {
        // The stored records and the cache folder are both removed. If a record and its executable
        // survived from an earlier test, an entry that is expected to download would launch at
        // once instead.
        for (const char *application : {"jsondata", "upgrade_app"})
            hubSettings(QLatin1String(application)).clear();
        QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + QStringLiteral("/ZORIX_DSP_APP")).removeRecursively();
        sim.clearRules();
        sim.clearRequests();
        debugLines.clear();
        // Language 2 is Chinese, and several tests compare the Chinese texts of buttons and
        // labels. The SetLanguage object and the global LanguageId are both set so that they
        // agree.
        SetLanguage::instance()->setLanguage(2);
        LanguageId = 2;
        // Without this an earlier test's automatic "close" would also end an application that is
        // meant to keep running.
        qunsetenv("DEMO_APP_AUTO");
        qunsetenv("DEMO_APP_RECORD");
    }

    // Runs after a failed test as well. The window goes before the device, so it never sees the
    // device vanish, and an M-TWO application still running is ended last so that it cannot leak
    // into the next test.
    void cleanup()
    {
        window.reset();
        device.reset();
        ProcessTable::killByName(ModelApp::executableName(Model));
    }

    // --- Rules without a window ---

    void entryDecision_data()
    {
        QTest::addColumn<bool>("network");
        QTest::addColumn<bool>("executable");
        QTest::addColumn<QString>("cached");
        QTest::addColumn<QJsonObject>("catalogue");
        QTest::addColumn<bool>("declined");
        QTest::addColumn<QString>("dontRemind"); // null: no key stored
        QTest::addColumn<EntryAction>("action");
        QTest::addColumn<QString>("declineVersion");

        // A null string. It means "no key stored" in the dontRemind column and "nothing
        // remembered" in the last one, where QCOMPARE treats null and empty as equal.
        const QString none;
        QTest::newRow("same version and uuid: launch")
            << true << true << record("1.0", "a") << entry("1.0", "a") << false << none << EntryAction::Launch << none;
        // The version alone does not prove that the cached package is current: 1.0 against 1.0
        // with uuid a against b is downloaded, and without a question.
        QTest::newRow("same version, other uuid: download")
            << true << true << record("1.0", "a") << entry("1.0", "b") << false << none << EntryAction::Download << none;
        // The forced flag outranks a decline made in this run.
        QTest::newRow("other version, forced: download even after a decline")
            << true << true << record("1.0", "a") << entry("2.0", "b", true) << true << none << EntryAction::Download << none;
        // The decision returns no decline version here, because the input says only that the
        // update was declined and the caller already holds that fact.
        QTest::newRow("other version, put off this run: launch")
            << true << true << record("1.0", "a") << entry("2.0", "b") << true << none << EntryAction::Launch << none;
        QTest::newRow("other version: ask")
            << true << true << record("1.0", "a") << entry("2.0", "b") << false << none << EntryAction::Ask << none;
        // The stored 2.0 equals the offered 2.0, so nothing is asked. The version comes back in
        // declineVersion, unlike in the row before last, so that the caller can treat it as put
        // off.
        QTest::newRow("stored don't-remind version: launch, remembered")
            << true << true << record("1.0", "a") << entry("2.0", "b") << false << QStringLiteral("2.0")
            << EntryAction::Launch << QStringLiteral("2.0");
        // A stored answer counts only for the version it was given for: 2.0 does not silence the
        // question about 3.0.
        QTest::newRow("don't-remind of an older version: ask")
            << true << true << record("1.0", "a") << entry("3.0", "c") << false << QStringLiteral("2.0") << EntryAction::Ask << none;
        // With a version missing on either side there is nothing to compare, and the working
        // application is started rather than replaced.
        QTest::newRow("empty cached version: launch")
            << true << true << record("", "a") << entry("2.0", "b") << false << none << EntryAction::Launch << none;
        QTest::newRow("empty catalogue version: launch")
            << true << true << record("1.0", "a") << entry("", "b") << false << none << EntryAction::Launch << none;
        // An executable without a record is of unknown version, so it is fetched again; the row
        // after it shows the reverse, a record without its executable.
        QTest::newRow("no record: download")
            << true << true << QString() << entry("1.0", "a") << false << none << EntryAction::Download << none;
        QTest::newRow("no executable: download")
            << true << false << record("1.0", "a") << entry("1.0", "a") << false << none << EntryAction::Download << none;
        // Without a network the catalogue's 2.0 is ignored, since it could not be fetched anyway;
        // only the presence of the executable decides.
        QTest::newRow("no network, executable cached: launch despite a newer version")
            << false << true << record("1.0", "a") << entry("2.0", "b") << false << none << EntryAction::Launch << none;
        QTest::newRow("no network, nothing cached: no application")
            << false << false << QString() << entry("2.0", "b") << false << none << EntryAction::NoApplication << none;
    }

    void entryDecision()
    {
        QFETCH(bool, network);
        QFETCH(bool, executable);
        QFETCH(QString, cached);
        QFETCH(QJsonObject, catalogue);
        QFETCH(bool, declined);
        QFETCH(QString, dontRemind);
        QFETCH(EntryAction, action);
        QFETCH(QString, declineVersion);

        EntryInputs inputs;
        inputs.networkAvailable = network;
        inputs.executableExists = executable;
        inputs.cacheRecord = cached;
        inputs.catalogueEntry = catalogue;
        inputs.updateDeclined = declined;
        // Null and empty differ here: an empty but non-null string in a row would count as a
        // stored key.
        inputs.hasDontRemind = !dontRemind.isNull();
        inputs.dontRemindVersion = dontRemind;
        const EntryDecision decision = decideEntry(inputs);
        // Compared as int because QCOMPARE can print integers when they differ.
        QCOMPARE(int(decision.action), int(action));
        QCOMPARE(decision.declineVersion, declineVersion);
    }

    void cacheRecordReadsTheLastPart()
    {
        // The hash part itself contains the marker, so the text splits into "ab", "cd" and the
        // JSON. Reading the second part instead of the last would find "cd" and no version.
        const QString text = ModelApp::cacheRecord(QStringLiteral("ab__M__cd"), entry("4.2", "x"));
        QCOMPARE(ModelApp::installedVersion(text), QStringLiteral("4.2"));
        // Damaged JSON and an empty record both give an empty version instead of an error, and
        // decideEntry() answers an empty cached version with Launch.
        QCOMPARE(ModelApp::installedVersion(QStringLiteral("abc__M__{not json")), QString());
        QCOMPARE(ModelApp::installedVersion(QString()), QString());
        // Stored packed, as the hub keeps it.
        QCOMPARE(ModelApp::installedVersion(PackedText::unpack(PackedText::pack(text))), QStringLiteral("4.2"));
    }

    void hubCommandGrammar_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<HubCommand::Kind>("kind");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("language");

        // Close commands carry a language number: _jp gives 3, _en gives 1 and no suffix gives 2.
        // Every other kind leaves it 0.
        QTest::newRow("close in Japanese") << "tok__MR__close_jp" << HubCommand::Close << "tok" << "" << 3;
        QTest::newRow("close in English") << "tok__MR__close_en" << HubCommand::Close << "tok" << "" << 1;
        QTest::newRow("close, no suffix") << "tok__MR__close" << HubCommand::Close << "tok" << "" << 2;
        // Only the first and the last part count: "tok", "x", "close_jp" parses like the first
        // row.
        QTest::newRow("middle parts ignored") << "tok__MR__x__MR__close_jp" << HubCommand::Close << "tok" << "" << 3;
        // The command word is matched in this spelling, which the applications send. The model
        // name follows it after "__" and keeps its slash.
        QTest::newRow("firmware request") << "t__MR__firewareupgrade__A/B" << HubCommand::FirmwareUpdate << "t" << "A/B" << 0;
        QTest::newRow("update request") << "t__MR__upgrade__M-TWO" << HubCommand::AppUpdate << "t" << "M-TWO" << 0;
        QTest::newRow("not supported") << "t__MR__not_support_model" << HubCommand::NotSupported << "t" << "" << 0;
        QTest::newRow("re-check") << "t__MR__new_model_recheck_sn" << HubCommand::Recheck << "t" << "" << 0;
        // The first part is filled in even for an unknown command, whereas a text without the
        // marker, as in the next row, leaves everything empty.
        QTest::newRow("unknown command") << "t__MR__dance" << HubCommand::None << "t" << "" << 0;
        QTest::newRow("no marker") << "close_jp" << HubCommand::None << "" << "" << 0;
    }

    void hubCommandGrammar()
    {
        QFETCH(QString, text);
        QFETCH(HubCommand::Kind, kind);
        QFETCH(QString, first);
        QFETCH(QString, name);
        QFETCH(int, language);
        const HubCommand command = HubCommand::parse(text);
        QCOMPARE(int(command.kind), int(kind));
        QCOMPARE(command.first, first);
        QCOMPARE(command.name, name);
        QCOMPARE(command.closeLanguage, language);
    }

    void putOffVersionIsArgumentFour()
    {
        // M-TWO is listed twice on purpose: the first match, 2.0, wins over the later 3.0.
        const DeclinedUpdates declined{{QStringLiteral("M-ONE"), QStringLiteral("9")},
                                       {Model, QStringLiteral("2.0")}, {Model, QStringLiteral("3.0")}};
        ModelApp::LaunchInputs inputs;
        inputs.hubTitle = QStringLiteral("T");
        inputs.token = ModelApp::launchToken(Model, QStringLiteral("ABC"));
        inputs.declinedVersion = ModelApp::declinedVersionOf(declined, Model);
        inputs.firmwareVersion = QStringLiteral("F1"); // no firmware URL: nothing waits
        inputs.languageId = 1;
        // The arguments are, in order, the hub title, the mode, the token, the put-off version,
        // the waiting firmware version and the language. The mode is "demo" when not set
        // otherwise, and the token is the MD5 of the model name joined with the second value,
        // "M-TWO" + "ABC". The firmware version F1 stays out because no URL accompanies it.
        QCOMPARE(ModelApp::launchArguments(inputs),
                 (QStringList{"T", "demo", md5Of("M-TWOABC"), "2.0", "", "en"}));
        QCOMPARE(ModelApp::declinedVersionOf(declined, QStringLiteral("M-NONE")), QString());
    }

    void updateLogInTheLanguage()
    {
        const QJsonObject info{{"updateLog", QJsonArray{QJsonObject{{"lang", "zh"}, {"log", "中文"}},
                                                        QJsonObject{{"lang", "ja"}, {"log", "日本語"}}}}};
        QCOMPARE(ModelApp::updateLogFor(info, 3), QStringLiteral("日本語")); // "ja" in the catalogue
        QCOMPARE(ModelApp::updateLogFor(info, 2), QStringLiteral("中文"));
        // A language without an entry gives a null string; the lookup does not fall back to
        // another language's text.
        QVERIFY(ModelApp::updateLogFor(info, 1).isNull());
        QVERIFY(ModelApp::updateLogFor(info, 0).isNull());
        // An updateLog that is a plain string instead of a list is also answered with null.
        QVERIFY(ModelApp::updateLogFor(QJsonObject{{"updateLog", "text"}}, 2).isNull());
    }

    void runningModelBySubstring()
    {
        const QStringList models{QStringLiteral("M6"), QStringLiteral("A/B"), QStringLiteral("X")};
        const QString listing = QStringLiteral("bash\nM6Pro\nAB\n");
        // "M6" is found inside "M6Pro", since the listing is searched as one text. With no name
        // given, the models are tried in list order.
        QCOMPARE(ModelApp::runningModel(listing, models, QString()), QStringLiteral("M6"));
        // The third argument narrows the search to one application name, so the running M6 is
        // passed over. The name is the model's with the slash removed: "AB" stands for "A/B".
        QCOMPARE(ModelApp::runningModel(listing, models, QStringLiteral("AB")), QStringLiteral("A/B"));
        QCOMPARE(ModelApp::runningModel(listing, models, QStringLiteral("X")), QString());
        // Every string contains the empty string, so a model without a name has to be skipped or
        // it would always count as running.
        QCOMPARE(ModelApp::runningModel(listing, {QString()}, QString()), QString());
    }

    void fileMd5StreamsTheWholeFile()
    {
        // 3 MiB and 17 bytes, 3145745 in all: the odd rest makes a reader that drops its last
        // partial block fail.
        QByteArray data(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        // The term i * 31 alone repeats every 256 bytes; adding i >> 9 shifts the pattern from one
        // 512-byte block to the next, so that blocks read twice or in the wrong order can change
        // the hash.
        for (int i = 0; i < data.size(); ++i)
            data[i] = char(i * 31 + (i >> 9));
        const QString path = scratch.filePath(QStringLiteral("big.bin"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(data) == data.size());
        file.close();
        QCOMPARE(ModelApp::fileMd5(path), md5Of(data));
        // A missing file hashes like empty data, with no separate error, so a comparison with the
        // recorded hash simply fails.
        QCOMPARE(ModelApp::fileMd5(scratch.filePath(QStringLiteral("missing"))), md5Of(QByteArray()));
    }

    // --- The whole flow ---

    void enterDownloadsUnpacksAndStarts_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("firmwareUrl");
        QTest::addColumn<QStringList>("tail"); // arguments 4 to 6
        // The put-off version, the waiting firmware's version and the language code. In the first
        // row the firmware place stays empty although the test passes F9, because there is no URL.
        QTest::newRow("Chinese, no firmware") << 2 << QString() << QStringList{"", "", "zh"};
        QTest::newRow("Japanese, firmware waiting") << 3 << QStringLiteral("https://x/fw.bin") << QStringList{"", "F9", "jp"};
    }

    void enterDownloadsUnpacksAndStarts()
    {
        QFETCH(int, language);
        QFETCH(QString, firmwareUrl);
        QFETCH(QStringList, tail);
        // The language is part of the file name, giving args-2.json and args-3.json. The
        // application sends "close" 200 ms after its start, so the test needs no step to end it.
        const QString recordPath = serveDemoApp(QStringLiteral("args-%1.json").arg(language), 200);
        SetLanguage::instance()->setLanguage(language);
        LanguageId = language;

        openOnModelTwo();
        window->setCurrentModelFirmware(firmwareUrl, QStringLiteral("F9"), {});
        // The flag selects the mode argument: true gives "autolink", false gives "demo", as
        // runningApplicationTalksBack() shows.
        window->enterModel(true);
        QVERIFY(waitForStatus(MainWindow::Downloading, 5000));
        QVERIFY(waitForStatus(MainWindow::Extracting, 20000));
        QVERIFY(waitForStatus(MainWindow::Launching, 20000));

        const QJsonObject seen = waitForAppRecord(recordPath);
        // The token is the MD5 of "M-TWOTWO2000", the model name followed by the first seven
        // characters of TWO20000.
        const QString token = md5Of((Model + Mcu.left(7)).toUtf8());
        QStringList expected{HubTitle, QStringLiteral("autolink"), token};
        expected << tail;
        QCOMPARE(seen.value("arguments").toVariant().toStringList(), expected);
        QCOMPARE(window->lastLaunchToken(), token);
        const QString socket = seen.value("socket").toString();
        QCOMPARE(socket, RuntimeFolder::path() + QStringLiteral("/ZORIX-hub"));
        QCOMPARE(seen.value("workingDirectory").toString(), QDir::currentPath());

        // The application closes in the hub's language: back on the model, language unchanged.
        QVERIFY(waitForStatus(MainWindow::ModelInfoAfterApp, 20000));
        // The application answers with the suffix of the language it was started in, so a wrong
        // sixth argument would switch the hub's language here.
        QCOMPARE(LanguageId, language);
        QVERIFY(logged(QStringLiteral("~~~~APP ok~~~~")));
        // The package is gone a second after the unpack; the record names the catalogue entry.
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("DEL ZIP FILE::::: true")), 5000);
        QVERIFY(!QFile::exists(cacheDir() + QStringLiteral("M-TWO.zip")));
        // The record is stored packed under the model's key and has to be unpacked before its
        // parts can be read.
        const QString stored = PackedText::unpack(hubSettings(QStringLiteral("jsondata")).value(ModelKey(Model)).toString());
        QCOMPARE(ModelApp::cachedEntry(stored).value("uuid").toString(), QStringLiteral("u-1.0"));
        // The record's hash is that of the unpacked executable, not of the ZIP; later starts
        // compare the file against it.
        QVERIFY(stored.startsWith(ModelApp::fileMd5(cacheDir() + ModelApp::executableName(Model)) + QStringLiteral("__M__")));
        QCOMPARE(sim.requestsTo(QStringLiteral("/files/apps/M-TWO.zip")).size(), 1);
        waitUntilAppGone();
    }

    // Escape, or the cancel button under the download, stops it: back on the model's panel with the
    // part kept, and the next Return goes on from the kept byte to the started application.
    void cancelledDownloadResumesOnReturn_data()
    {
        QTest::addColumn<bool>("byButton");
        QTest::newRow("Escape") << false;
        QTest::newRow("cancel button") << true;
    }
    void cancelledDownloadResumesOnReturn()
    {
        QFETCH(bool, byButton);
        const QString recordPath = serveDemoApp(QStringLiteral("resumed.json"), 200);
        const int kept = 20000;
        // The first fetch stops after 20000 bytes without ending, which leaves time to cancel.
        // With "times" at 1 the rule is used up, and the second fetch is served normally.
        sim.setRules({QJsonObject{{"path", "/files/apps/M-TWO.zip"}, {"file", "apps/M-TWO.zip"},
                                  {"stall_after", kept}, {"times", 1}, {"row", QTest::currentDataTag()}}});
        openOnModelTwo();
        // Return and Escape are handled in the window's event filter, so key events have to pass
        // through it. Qt drops the filter by itself when cleanup() destroys the window.
        qApp->installEventFilter(window.get()); // as the program entry does
        QTest::keyClick(window->windowHandle(), Qt::Key_Return);
        QVERIFY(waitForStatus(MainWindow::Downloading, 5000));
        const QString part = cacheDir() + QStringLiteral("M-TWO.zip.part");
        // Waits until all 20000 bytes are on disk; cancelling earlier would make the resume
        // position unpredictable.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() == kept, 10000);

        // The retry button serves as the cancel button while a download runs, so its text is
        // checked along with its visibility.
        auto *button = window->findChild<QPushButton *>(QStringLiteral("QBtn_RetryLink"));
        QVERIFY(button->isVisible());
        QCOMPARE(button->text(), QStringLiteral("取消"));
        if (byButton)
            QTest::mouseClick(button, Qt::LeftButton);
        else
            QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
        // Checked without waiting: the cancel has to take effect within the key or mouse event
        // itself.
        QCOMPARE(window->currentStatus(), int(MainWindow::ModelInfo));
        QCOMPARE(QFileInfo(part).size(), qint64(kept));
        QVERIFY(QFile::exists(part + QStringLiteral(".meta")));

        QTest::keyClick(window->windowHandle(), Qt::Key_Return);
        QVERIFY(waitForStatus(MainWindow::Launching, 30000));
        QVERIFY(!waitForAppRecord(recordPath).isEmpty());
        const QList<QJsonObject> fetches = sim.requestsTo(QStringLiteral("/files/apps/M-TWO.zip"));
        QCOMPARE(fetches.size(), 2);
        // Bytes 0 to 19999 are on disk, so the request must ask for "bytes=20000-". One byte less
        // or more would damage the joined file.
        QCOMPARE(VendorSimProcess::header(fetches.last(), QStringLiteral("Range")), QStringLiteral("bytes=%1-").arg(kept));
        QVERIFY(waitForStatus(MainWindow::ModelInfoAfterApp, 20000));
        waitUntilAppGone();
    }

    void putOffUpdateIsAskedOncePerRun()
    {
        const QString recordPath = serveDemoApp(QStringLiteral("put-off.json"), 100);
        openOnModelTwo();
        window->enterModel(true);
        QVERIFY(waitForStatus(MainWindow::ModelInfoAfterApp, 40000));
        waitUntilAppGone();
        // Shown again by the poll after its hide; then the catalogue offers a newer version.
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("~~~~~~~~~~Slot_CheckThisHideShow")), 10000);
        // The same bytes are served again under version 2.0 and uuid u-2.0, so only the catalogue
        // entry makes the update appear.
        const QByteArray zip = fileBytes(sim.filesDir() + QStringLiteral("/apps/M-TWO.zip"));
        serveModelTwo(zip, md5Of(zip), QStringLiteral("2.0"));
        window->refreshModels();
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 20000));

        int prompts = 0;
        QTimer putOff;
        // The prompt is answered from a timer, which also works if enterModel() does not return
        // until the answer is given. Each visible prompt is counted before it is put off.
        connect(&putOff, &QTimer::timeout, this, [&prompts] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *prompt = qobject_cast<UpgradeDialog *>(widget); prompt && prompt->isVisible()) {
                    ++prompts;
                    prompt->on_QBtn_Cancel_clicked();
                }
            }
        });
        putOff.start(100);
        // The first entry is asked about 2.0 and puts it off; the second has to launch on the
        // remembered answer alone.
        for (int entry = 0; entry < 2; ++entry) {
            QFile::remove(recordPath);
            window->enterModel(true);
            const QJsonObject seen = waitForAppRecord(recordPath);
            // Index 3 is the fourth argument: in both entries the application is told which
            // version was put off.
            QCOMPARE(seen.value("arguments").toArray().at(3).toString(), QStringLiteral("2.0"));
            QVERIFY(waitForStatus(MainWindow::ModelInfoAfterApp, 20000));
            waitUntilAppGone();
        }
        QCOMPARE(prompts, 1);
        // The single fetch is the installation of 1.0; putting the update off downloads nothing.
        QCOMPARE(sim.requestsTo(QStringLiteral("/files/apps/M-TWO.zip")).size(), 1);
    }

    void refreshWaitsForTheCheckAndTheUnpack()
    {
        // A package big enough that its MD5 check and unpack take a while on the worker.
        QFile noise(scratch.filePath(QStringLiteral("noise.bin")));
        QVERIFY(noise.open(QIODevice::WriteOnly));
        // 48 blocks of 1 MiB. Random data hardly shrinks under deflate, so the package stays near
        // 48 MiB and the worker stays busy long enough for the refresh to arrive in the middle.
        for (int block = 0; block < 48; ++block) {
            QByteArray bytes(1 << 20, Qt::Uninitialized);
            for (int i = 0; i < bytes.size(); i += 4)
                *reinterpret_cast<quint32 *>(bytes.data() + i) = QRandomGenerator::global()->generate();
            noise.write(bytes);
        }
        noise.close();
        const QByteArray zip = demoPackage({QJsonObject{{"name", "data/noise.bin"}, {"source", noise.fileName()}}});
        QVERIFY(!zip.isEmpty());
        serveModelTwo(zip, md5Of(zip));
        const QString recordPath = scratch.filePath(QStringLiteral("refresh.json"));
        QFile::remove(recordPath);
        qputenv("DEMO_APP_RECORD", recordPath.toUtf8());
        qputenv("DEMO_APP_AUTO", "close");
        qputenv("DEMO_APP_AUTO_DELAY_MS", "100");
        openOnModelTwo();

        // The hashes are copied at the moment Launching is shown. The held refresh rebuilds the
        // list later, so reading them after the wait could see another state.
        QString md5AtLaunch;
        QString otherMd5AtLaunch;
        connect(window.get(), &MainWindow::statusShown, this, [&](int code) {
            if (code != MainWindow::Launching || !md5AtLaunch.isEmpty())
                return;
            // The conditional selects which of the two strings is assigned; the hash belongs on
            // M-TWO's entry, and M-ONE's has to stay empty.
            for (const ModelEntry &entry : qAsConst(ModelList))
                (entry.macName == Model ? md5AtLaunch : otherMd5AtLaunch) = entry.exeMd5;
        });
        // Connected before the entry so that no status is missed. The later detection may replace
        // ModelInfoAfterApp before the test looks, and the record still has it.
        QSignalSpy shown(window.get(), &MainWindow::statusShown);
        window->enterModel(true);
        QVERIFY(waitForStatus(MainWindow::Extracting, 20000));
        // The refresh is only held while the worker runs, so the test waits for that activity and
        // not just for the status text.
        QVERIFY(QTest::qWaitFor([&] { return window->currentActivity().is(HubActivity::UnpackingApp); }, 20000));
        // The menu's refresh while the worker runs: held, the list stays as it is.
        window->refreshModels();
        QVERIFY(logged(QStringLiteral("[activity] held refresh")));
        QCOMPARE(ModelList.size(), 2);
        QVERIFY(waitForStatus(MainWindow::Launching, 30000));
        QCOMPARE(md5AtLaunch, ModelApp::fileMd5(cacheDir() + ModelApp::executableName(Model)));
        QCOMPARE(otherMd5AtLaunch, QString());
        // The application starts; the held refresh runs once it has ended, and the device is detected again.
        QVERIFY(!waitForAppRecord(recordPath).isEmpty());
        // One line comes from the detection at the start, the second from the refresh that was
        // held back, hence at least two.
        QTRY_VERIFY_WITH_TIMEOUT(debugLines.count(QStringLiteral("dev model~~~~~~~~~~~~~~~~")) >= 2, 40000);
        bool closedShown = false;
        for (const QVariantList &code : qAsConst(shown))
            closedShown = closedShown || code.first().toInt() == MainWindow::ModelInfoAfterApp;
        QVERIFY(closedShown);
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
        waitUntilAppGone();
    }

    void twoModelsOneAfterTheOtherBothStart()
    {
        // Both packages hold a library in the shared lib/ folder of the cache.
        const QString recordPath = scratch.filePath(QStringLiteral("two-models.json"));
        const QByteArray two = demoPackage({QJsonObject{{"name", "lib/libtwo.so"}, {"data", "two"}}});
        serveModelTwo(two, md5Of(two));
        // demoPackage() always writes package.zip, so the package for M-ONE is built here under
        // its own name.
        const QString onePath = scratch.filePath(QStringLiteral("one.zip"));
        QVERIFY(makeZip(onePath, QJsonArray{QJsonObject{{"name", ModelApp::executableName(QStringLiteral("M-ONE"))},
                                                        {"source", QStringLiteral(ZORIX_BIN_DIR "/demo-app")}, {"mode", 0755}},
                                            QJsonObject{{"name", "lib/libone.so"}, {"data", "one"}}}));
        QVERIFY(sim.writeFile(QStringLiteral("apps/M-ONE.zip"), fileBytes(onePath)));
        qputenv("DEMO_APP_RECORD", recordPath.toUtf8());
        qputenv("DEMO_APP_AUTO", "close");
        qputenv("DEMO_APP_AUTO_DELAY_MS", "100");
        openOnModelTwo();

        // Selecting the index directly stands for choosing a model by hand; the plugged device
        // remains the one of M-TWO. The old record is removed first, since all entries write to
        // the same file.
        const auto enter = [&](int index, const QString &expectedToken) {
            QFile::remove(recordPath);
            DeviceSysData::setModelIndex(index);
            window->enterModel(true);
            const QJsonObject seen = waitForAppRecord(recordPath);
            QCOMPARE(seen.value("arguments").toArray().at(2).toString(), expectedToken);
            QVERIFY(waitForStatus(MainWindow::ModelInfoAfterApp, 40000));
            waitUntilAppGone();
        };
        enter(1, md5Of((Model + Mcu.left(7)).toUtf8()));
        // ONE10000 cut to seven characters is ONE1000, so the hashed text is "M-ONEONE1000".
        enter(0, md5Of(QByteArrayLiteral("M-ONEONE1000")));
        // The second install kept the first one's files; its application starts without a download.
        QCOMPARE(fileBytes(cacheDir() + QStringLiteral("lib/libtwo.so")), QByteArray("two"));
        QCOMPARE(fileBytes(cacheDir() + QStringLiteral("lib/libone.so")), QByteArray("one"));
        // Goes back to the first model after the second was installed into the same folder. The
        // request count after it shows that M-TWO was started from the cache.
        enter(1, md5Of((Model + Mcu.left(7)).toUtf8()));
        QCOMPARE(sim.requestsTo(QStringLiteral("/files/apps/M-TWO.zip")).size(), 1);
    }

    void refusedPackageKeepsTheWorkingApplication()
    {
        serveDemoApp(QStringLiteral("kept.json"), 100);
        openOnModelTwo();
        window->enterModel(true);
        QVERIFY(waitForStatus(MainWindow::ModelInfoAfterApp, 40000));
        waitUntilAppGone();
        const QString exe = cacheDir() + ModelApp::executableName(Model);
        // The bytes are kept for a comparison after the refused package; checking only that the
        // file exists would miss a replaced executable.
        const QByteArray working = fileBytes(exe);
        QVERIFY(!working.isEmpty());

        // The next package fails its MD5 check: the installed application stays as it is.
        hubSettings(QStringLiteral("jsondata")).clear();
        const QByteArray zip = fileBytes(sim.filesDir() + QStringLiteral("/apps/M-TWO.zip"));
        // The package itself is intact; only the announced hash is that of other data, so the
        // check has to fail.
        serveModelTwo(zip, md5Of("another package"));
        window->refreshModels();
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 20000));
        window->enterModel(true);
        // This status comes only after the repeated fetches have failed too, which the 20 seconds
        // have to cover.
        QVERIFY(waitForStatus(MainWindow::PackageTamperedAgain, 20000));
        QCOMPARE(fileBytes(exe), working);
        QVERIFY(QFileInfo(exe).isExecutable());
    }

    void killedDuringTheUnpackStartsCleanly_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("pass");
        // The rows run through the install in order: before the journal exists, after it is
        // written, with files partly moved, and with all moved but not yet flushed.
        QTest::newRow("while staging") << QStringLiteral("unpack") << 1;
        QTest::newRow("journal written") << QStringLiteral("journal") << 1;
        QTest::newRow("application moved in") << QStringLiteral("rename") << 2;
        QTest::newRow("all moved in, not flushed") << QStringLiteral("moved") << 1;
    }
    void killedDuringTheUnpackStartsCleanly()
    {
        QFETCH(QString, step);
        QFETCH(int, pass);
        const QString recordPath = serveDemoApp(QStringLiteral("after-kill.json"), 100);
        const QString zipPath = scratch.filePath(QStringLiteral("kill.zip"));
        {
            // The block closes the file, and so writes it out, before the other process reads it.
            QFile zip(zipPath);
            QVERIFY(zip.open(QIODevice::WriteOnly));
            zip.write(demoPackage({QJsonObject{{"name", "lib/libtwo.so"}, {"data", "two"}}}));
        }
        // The hub's install of the package, killed at the step.
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + QStringLiteral("/ZORIX_DSP_APP/");
        // No window exists yet to ask for the cache folder, so the path is put together here. It
        // has to be the folder the hub uses, or the next start would find nothing to clean up.
        QVERIFY(QDir().mkpath(cache));
        QProcess killed;
        killed.start(QStringLiteral(ZORIX_BIN_DIR "/package-killpoints"),
                     {zipPath, cache, ModelApp::executableName(Model), step, QString::number(pass)});
        QVERIFY(killed.waitForFinished(30000));
        // A crash exit proves that the process was stopped at the chosen step; a normal exit would
        // mean that the step was never reached.
        QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
        // The names start with a dot, so QDir::Hidden is needed for them to be listed at all.
        const auto leftovers = [&cache] {
            return QDir(cache).entryList({QStringLiteral(".unpack-*"), QStringLiteral(".replaced-*"),
                                          QStringLiteral(".zorix-install.journal*")},
                                         QDir::AllEntries | QDir::Hidden | QDir::System);
        };
        // Makes sure the kill left something behind; otherwise the empty list after the start
        // would prove nothing.
        QVERIFY(!leftovers().isEmpty());

        // The next start cleans up; Enter gives a running application.
        openOnModelTwo();
        // Checked before the model is entered, so the clean-up has to happen at the start and not
        // as a side effect of a new install.
        QCOMPARE(leftovers(), QStringList());
        window->enterModel(true);
        QVERIFY(!waitForAppRecord(recordPath).isEmpty());
        QVERIFY(waitForStatus(MainWindow::ModelInfoAfterApp, 40000));
        waitUntilAppGone();
        // An install made by this start is flushed and ended once its application has started.
        QTRY_COMPARE_WITH_TIMEOUT(leftovers(), QStringList(), 20000);
    }

    void hostilePackageIsRefusedWhole_data()
    {
        QTest::addColumn<QJsonObject>("hostile");
        QTest::newRow("traversal") << QJsonObject{{"name", "../../escaped.txt"}, {"data", "x"}};
        QTest::newRow("absolute") << QJsonObject{{"name", "/tmp/escaped-abs.txt"}, {"data", "x"}};
        QTest::newRow("symlink out") << QJsonObject{{"name", "link"}, {"link", "/tmp"}};
    }

    void hostilePackageIsRefusedWhole()
    {
        QFETCH(QJsonObject, hostile);
        // good.txt stands before the hostile entry, so an unpack that stopped only on reaching the
        // bad name would already have written it.
        QJsonArray more{QJsonObject{{"name", "good.txt"}, {"data", "fine"}}, hostile};
        // Goes one step further for the link: with "link" pointing to /tmp, this entry would land
        // in /tmp/escaped-through-link.txt if the link were created and followed.
        if (hostile.contains("link"))
            more.append(QJsonObject{{"name", "link/escaped-through-link.txt"}, {"data", "x"}});
        const QByteArray zip = demoPackage(more);
        QVERIFY(!zip.isEmpty());
        serveModelTwo(zip, md5Of(zip));
        openOnModelTwo();
        window->enterModel(true);
        // The MD5 is right, so the package passes that check and is refused by the unpack, seen as
        // Extracting followed by DownloadFailed.
        QVERIFY(waitForStatus(MainWindow::Extracting, 20000));
        QVERIFY(waitForStatus(MainWindow::DownloadFailed, 20000));
        // A refused package must leave the hub usable, with each model tile ready to be chosen
        // again.
        for (myPushButton *tile : window->modelTiles())
            QVERIFY(tile->isEnabled());
        QVERIFY(!QFile::exists(cacheDir() + QStringLiteral("good.txt")));
        QVERIFY(!QFile::exists(cacheDir() + ModelApp::executableName(Model)));
        QVERIFY(!QFile::exists(cacheDir() + QStringLiteral("link")));
        // cleanPath() resolves the two steps up, giving the place outside the cache where the
        // entry would have been written.
        QVERIFY(!QFile::exists(QDir::cleanPath(cacheDir() + QStringLiteral("../../escaped.txt"))));
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/escaped-abs.txt")));
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/escaped-through-link.txt")));
        QVERIFY(!logged(QStringLiteral("~~~~APP ok~~~~")));
    }

    void packageWithoutTheExecutableFailsOnce()
    {
        const QString path = scratch.filePath(QStringLiteral("no-exe.zip"));
        QVERIFY(makeZip(path, QJsonArray{QJsonObject{{"name", "README.txt"}, {"data", "no application here"}}}));
        const QByteArray zip = fileBytes(path);
        serveModelTwo(zip, md5Of(zip));
        openOnModelTwo();
        window->enterModel(true);
        QVERIFY(waitForStatus(MainWindow::DownloadFailed, 20000));
        // Leaves time for a repeated fetch to show up. The hash was right, so fetching the same
        // package again could not bring the executable.
        QTest::qWait(1500);
        QCOMPARE(sim.requestsTo(QStringLiteral("/files/apps/M-TWO.zip")).size(), 1);
        QVERIFY(!window->currentActivity().is(HubActivity::FetchingApp));
    }

    void wrongFileMd5FetchesThreeTimesMore()
    {
        const QByteArray zip = demoPackage();
        QVERIFY(!zip.isEmpty());
        serveModelTwo(zip, md5Of("something else"));
        openOnModelTwo();
        window->enterModel(true);
        // Waits for the text of the final message, which appears only after the last of the
        // automatic fetches has failed.
        QTRY_VERIFY_WITH_TIMEOUT(window->findChild<QLabel *>("label_nodevice_ties")->text().contains(QStringLiteral("频繁被篡改")),
                                 40000);
        QCOMPARE(window->currentStatus(), int(MainWindow::PackageTamperedAgain));
        QVERIFY(window->findChild<QPushButton *>("QBtn_RetryLink")->isVisible());
        QList<QJsonObject> fetches = sim.requestsTo(QStringLiteral("/files/apps/M-TWO.zip"));
        // The first fetch and three repeats.
        QCOMPARE(fetches.size(), 4);
        for (int i = 1; i < fetches.size(); ++i) {
            // The times are in seconds, as the simulator recorded them; the limit of 2.9 tests for
            // a pause between the repeats while allowing a little jitter.
            const double gap = fetches.at(i).value("time").toDouble() - fetches.at(i - 1).value("time").toDouble();
            QVERIFY2(gap >= 2.9, qPrintable(QString::number(gap)));
        }
        // The wrong package stays until the next download; no fourth automatic fetch follows.
        QVERIFY(QFile::exists(cacheDir() + QStringLiteral("M-TWO.zip")));
        // Longer than the pause between two repeats, so a further one would have arrived by now.
        QTest::qWait(4000);
        QCOMPARE(sim.requestsTo(QStringLiteral("/files/apps/M-TWO.zip")).size(), 4);
    }

    void executableChangedAfterUnpack()
    {
        serveDemoApp(QStringLiteral("changed.json"), 100);
        openOnModelTwo();
        window->enterModel(true);
        QVERIFY(waitForStatus(MainWindow::ModelInfoAfterApp, 40000));
        waitUntilAppGone();
        {
            // The block closes the file before the next entry reads it. Appended bytes leave the
            // program runnable, so only the comparison with the recorded hash can notice the
            // change.
            QFile exe(cacheDir() + ModelApp::executableName(Model));
            QVERIFY(exe.open(QIODevice::Append));
            exe.write("changed");
        }
        window->enterModel(true);
        // A changed executable is reported as PackageTampered, apart from PackageTamperedAgain,
        // which stands for downloads that keep failing their check.
        QVERIFY(waitForStatus(MainWindow::PackageTampered, 5000));
        QVERIFY(window->findChild<QLabel *>("label_nodevice_ties")->text().contains(QStringLiteral("重新拉取")));
    }

    void runningApplicationTalksBack()
    {
        // With -1 the application never sends "close", so the messages that follow all come from
        // the test.
        const QString recordPath = serveDemoApp(QStringLiteral("talk.json"), -1);
        openOnModelTwo();
        window->enterModel(false);
        const QJsonObject seen = waitForAppRecord(recordPath);
        const QString token = seen.value("arguments").toArray().at(2).toString();
        QCOMPARE(seen.value("arguments").toArray().at(1).toString(), QStringLiteral("demo"));
        // sendToHub() takes the address from here, so the messages go to the very socket the hub
        // handed to the application.
        qputenv("ZORIX_HUB_SOCKET_SEEN", seen.value("socket").toString().toUtf8());

        // Hidden while the application runs; killed outright, the hub shows itself again at its next poll.
        QTRY_VERIFY_WITH_TIMEOUT(window->isHidden(), 6000);
        // SIGKILL cannot be caught, so the application sends no message and the hub has to notice
        // its end by itself.
        QVERIFY(::kill(pid_t(seen.value("pid").toInt()), SIGKILL) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 10000);
        QVERIFY(logged(QStringLiteral("~~~~~~~~~~Slot_CheckThisHideShow~~~~~~~~~~~")));
        QCOMPARE(window->currentStatus(), int(MainWindow::ModelInfoAfterApp));

        // Without the marker a text is only logged.
        sendToHub(QByteArray("close_jp") + '\0');
        QTRY_VERIFY(logged(QStringLiteral("recevice \"close_jp\"")));
        QCOMPARE(LanguageId, 2);
        // Wrong token: no device view.
        sendToHub(QByteArray("nope__MR__close") + '\0');
        // A close command with a foreign token does not bring the model back; the hub shows no
        // device instead.
        QVERIFY(waitForStatus(MainWindow::NoDevice, 3000));
        // Several on one connection, the language following the last suffix.
        sendToHub((token + "__MR__close_jp").toUtf8() + '\0' + (token + "__MR__close_en").toUtf8() + '\0');
        QTRY_COMPARE(LanguageId, 1);
        QCOMPARE(window->currentStatus(), int(MainWindow::ModelInfoAfterApp));
        QVERIFY(logged(QStringLiteral("close_jp")));
        // Goes from 1 to 3 and then to 2, so each command has to change the language for its check
        // to pass.
        sendToHub((token + "__MR__close_jp").toUtf8() + '\0');
        QTRY_COMPARE(LanguageId, 3);
        sendToHub((token + "__MR__close").toUtf8() + '\0');
        QTRY_COMPARE(LanguageId, 2);
        // Update requests for another model fail; for this one the firmware offer follows.
        sendToHub((token + "__MR__upgrade__OTHER").toUtf8() + '\0');
        QVERIFY(waitForStatus(MainWindow::AppUpdateFailed, 3000));
        sendToHub((token + "__MR__firewareupgrade__OTHER").toUtf8() + '\0');
        QVERIFY(waitForStatus(MainWindow::FirmwareUpdateFailed, 3000));
        // The prompts that follow are put off.
        QTimer putOff;
        connect(&putOff, &QTimer::timeout, this, [] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *prompt = qobject_cast<UpgradeDialog *>(widget); prompt && prompt->isVisible())
                    prompt->on_QBtn_Cancel_clicked();
            }
        });
        putOff.start(100);
        // The same command as before, now with the current model's name, leads to the firmware
        // offer instead of the failure.
        sendToHub((token + "__MR__firewareupgrade__M-TWO").toUtf8() + '\0');
        QVERIFY(waitForStatus(MainWindow::FirmwareFound, 3000));
        // An update request for this model opens the prompt; put off, the model view returns.
        sendToHub((token + "__MR__upgrade__M-TWO").toUtf8() + '\0');
        QVERIFY(waitForStatus(MainWindow::AppUpdateFound, 3000));
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 5000));
        putOff.stop();
        // An oversized message is dropped; the next connection is served.
        debugLines.clear();
        // 71680 characters ahead of a valid ending: if the hub cut the message instead of dropping
        // it, part of it would appear in the log.
        sendToHub(QByteArray(70 * 1024, 'x') + "__MR__close" + '\0');
        sendToHub((token + "__MR__new_model_recheck_sn").toUtf8() + '\0');
        // Reaching Detecting shows that the hub still accepts connections after the dropped
        // message.
        QVERIFY(waitForStatus(MainWindow::Detecting, 5000));
        QVERIFY(!logged(QStringLiteral("xxxxxxxx")));
        // The device is still there: not supported means detect again.
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 20000));
        sendToHub((token + "__MR__not_support_model").toUtf8() + '\0');
        QVERIFY(waitForStatus(MainWindow::Detecting, 5000));
    }
};

// Creates the QApplication that the widgets need and runs the private slots as tests. The
// generated moc file is included after it because the Q_OBJECT class lives in this source file and
// not in a header.
QTEST_MAIN(ModelAppsTest)
#include "tst_modelapps.moc"
