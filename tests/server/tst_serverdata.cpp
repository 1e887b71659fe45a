// Stored forms and answer reading of the server link: PackedText, ModelKey, the catalogue cache,
// catalogue and firmware answers.

#include "CatalogueCache.h"
#include "ModelKey.h"
#include "PackedText.h"
#include "ServerAnswers.h"
#include "appglobals.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSettings>
#include <QtTest>

namespace {

// Each call makes a new object for the same user-level store. Objects in one process share their
// content, so a value set through one temporary is seen by the next. Returning it by value relies
// on C++17, as QSettings cannot be copied.
QSettings jsondata()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, QStringLiteral("jsondata"));
}

// The firmware version is made from the name, so DSP-A gets DSP-AMCU00 and different names give
// different lists.
QJsonArray models(const QStringList &names)
{
    QJsonArray list;
    for (const QString &name : names)
        list << QJsonObject{{"macName", name}, {"mcuVersion", name + QStringLiteral("MCU00")}};
    return list;
}

// The text has no added white space. The tests hash and pack this same form, so a change of format
// would change both stored values.
QString compact(const QJsonArray &list)
{
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

// In an answer the data is a string that holds JSON, not a nested object, so it has to be parsed a
// second time.
QJsonObject answerWithData(const QString &data)
{
    return QJsonObject{{"code", 200}, {"data", data}};
}

} // namespace

class ServerDataTest : public QObject
{
    Q_OBJECT
private slots:
    // The cache tests share one store, and leftovers from one would decide the outcome of the
    // next.
    void init() { jsondata().clear(); }

    void packedTextRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("catalogue") << compact(models({"DSP-8", "中文型号", "アンプ"}));
        QTest::newRow("long repetitive") << QString(100000, QLatin1Char('a'));
    }
    void packedTextRoundTrip()
    {
        QFETCH(QString, text);
        const QString packed = PackedText::pack(text);
        QCOMPARE(packed, packed.toLower());
        // Building the expected text straight from qCompress fixes the stored form, so caches
        // already written stay readable.
        QCOMPARE(packed, QString::fromLatin1(qCompress(text.toUtf8()).toHex()));
        QCOMPARE(PackedText::unpack(packed), text);
    }

    void packedTextLayout()
    {
        // 4-byte big-endian length of the UTF-8 bytes, then the zlib stream.
        const QString packed = PackedText::pack(QStringLiteral("héllo"));
        // The é takes two bytes in UTF-8, so five letters give the length 6. The bytes 78 9c are
        // the usual start of a zlib stream at the default level.
        QVERIFY(packed.startsWith(QStringLiteral("00000006789c")));
    }

    void packedTextBadInputReadsEmpty_data()
    {
        QTest::addColumn<QString>("packed");
        // Ten characters, so the packed text begins with 0000000a. The rows below damage it at
        // known places: digits 0 to 7 are the length, 8 to 11 the zlib header, and the compressed
        // data starts at 12.
        const QString good = PackedText::pack(QStringLiteral("model list"));
        QTest::newRow("empty") << QString();
        QTest::newRow("odd length") << good.chopped(1);
        QTest::newRow("not hex") << QString(good).replace(8, 2, QStringLiteral("zz"));
        QTest::newRow("length only") << QStringLiteral("0000000a");
        // Ten digits are five bytes, which removes the whole four-byte checksum and the byte
        // before it.
        QTest::newRow("stream cut short") << good.left(good.size() - 10);
        QTest::newRow("stream corrupted") << QString(good).replace(12, 6, QStringLiteral("ffffff"));
        // The stream is intact but announces almost 2 GB; this must end as an empty text and not
        // as a huge allocation.
        QTest::newRow("absurd announced length") << QStringLiteral("7ffffff0") + good.mid(8);
        QTest::newRow("plain text") << QStringLiteral("[{\"macName\":\"x\"}]");
    }
    void packedTextBadInputReadsEmpty()
    {
        QFETCH(QString, packed);
        // Damaged input and a packed empty text read the same, so a caller cannot learn from the
        // result that something was wrong.
        QCOMPARE(PackedText::unpack(packed), QString());
    }

    void modelKey_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::newRow("plain") << "DSP-8 Pro" << "DSP-8 Pro";
        // The nine characters are the ones that Windows does not allow in file names. They are
        // dropped and not replaced, so a/b and ab end up with the same key.
        QTest::newRow("every removed character") << "a\\b/c:d*e?f\"g<h>i|j" << "abcdefghij";
        QTest::newRow("non-ASCII kept") << "型号/8" << "型号8";
        // A name made only of such characters gives an empty key, which callers have to expect.
        QTest::newRow("nothing left") << "/:*" << "";
    }
    void modelKey()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QCOMPARE(ModelKey(name), key);
    }

    // --- Catalogue cache ---

    void cacheServesTheStoredListWhenNoCatalogueArrived()
    {
        const QJsonArray stored = models({"DSP-A", "DSP-B"});
        // The cache consists of two values that belong together: the hash of the list and the
        // packed list itself.
        jsondata().setValue("md5sum", CatalogueCache::listMd5(stored));
        jsondata().setValue("datalist", PackedText::pack(compact(stored)));
        // The second argument says whether a catalogue arrived. With false, the empty list means
        // that nothing is known, so the stored list is served.
        const auto outcome = CatalogueCache::apply(QJsonArray(), false);
        QCOMPARE(outcome.models, stored);
        QCOMPARE(outcome.currentMd5, CatalogueCache::listMd5(stored));
        QCOMPARE(outcome.storedMd5, outcome.currentMd5);
    }

    void cacheIsNotUsedAfterAnEmptyFreshCatalogue()
    {
        const QJsonArray stored = models({"DSP-A"});
        jsondata().setValue("md5sum", CatalogueCache::listMd5(stored));
        jsondata().setValue("datalist", PackedText::pack(compact(stored)));
        // Here the empty list is a real answer, so the old models must not come back. The stored
        // hash still stays as it was.
        const auto outcome = CatalogueCache::apply(QJsonArray(), true);
        QVERIFY(outcome.models.isEmpty());
        QCOMPARE(jsondata().value("md5sum").toString(), CatalogueCache::listMd5(stored));
    }

    void cacheOfAnEmptyStoreIsEmpty()
    {
        const auto outcome = CatalogueCache::apply(QJsonArray(), false);
        QVERIFY(outcome.models.isEmpty());
        // Looking at an empty store must not leave keys behind.
        QVERIFY(!jsondata().contains("md5sum"));
        QVERIFY(!jsondata().contains("datalist"));
    }

    void changedListRewritesBothKeys()
    {
        jsondata().setValue("md5sum", CatalogueCache::listMd5(models({"OLD"})));
        jsondata().setValue("datalist", PackedText::pack(compact(models({"OLD"}))));
        const QJsonArray fresh = models({"DSP-A", "型号"});
        const auto outcome = CatalogueCache::apply(fresh, true);
        QCOMPARE(outcome.models, fresh);
        // The hash is computed here without listMd5(), so the test also fixes what is hashed: the
        // compact JSON in UTF-8.
        const QString expectedMd5 = QString::fromLatin1(
            QCryptographicHash::hash(compact(fresh).toUtf8(), QCryptographicHash::Md5).toHex());
        QCOMPARE(outcome.currentMd5, expectedMd5);
        QCOMPARE(jsondata().value("md5sum").toString(), expectedMd5);
        QCOMPARE(PackedText::unpack(jsondata().value("datalist").toString()), compact(fresh));
    }

    void unchangedListLeavesTheCacheAlone()
    {
        const QJsonArray fresh = models({"DSP-A"});
        jsondata().setValue("md5sum", CatalogueCache::listMd5(fresh));
        // This is not a packed text, so any rewrite would show. It also proves that an equal hash
        // is enough and the stored list is not looked at.
        jsondata().setValue("datalist", QStringLiteral("left as it was"));
        CatalogueCache::apply(fresh, true);
        QCOMPARE(jsondata().value("datalist").toString(), QStringLiteral("left as it was"));
    }

    // --- Answers ---

    void catalogueAnswer_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<bool>("hasModels");
        QTest::addColumn<int>("modelCount");
        QTest::addColumn<bool>("hasApp");
        QTest::addColumn<QString>("softwareVersion");
        const QString app = QStringLiteral("{\"version\":\"V9.9.9\",\"isDebug\":false}");
        // The count includes the number 3: elements are passed on as they are, and whoever reads
        // the list has to deal with entries that are not objects.
        QTest::newRow("full") << answerWithData("{\"macList\":[{},{},3],\"appList\":[" + app + "]}")
                              << true << 3 << true << "V9.9.9";
        // An empty model list still counts as present, while an empty app list does not, because
        // there is no first entry to take.
        QTest::newRow("empty app list") << answerWithData("{\"macList\":[],\"appList\":[]}")
                                        << true << 0 << false << "";
        // app.mid(1) drops the opening brace, so the fields land beside appList in one object:
        // {"appList":[1],"version":"V9.9.9",...}. As the first entry is no object, the software
        // entry is taken from the data object itself.
        QTest::newRow("first app not an object") << answerWithData("{\"appList\":[1]," + app.mid(1))
                                                 << false << 0 << true << "V9.9.9";
        QTest::newRow("data not JSON") << answerWithData("{\"macList\":") << false << 0 << false << "";
        QTest::newRow("data an array") << answerWithData("[1,2]") << false << 0 << false << "";
        // An object in place of the string is not read, even though it holds a valid macList.
        QTest::newRow("data not a string") << QJsonObject{{"data", QJsonObject{{"macList", QJsonArray()}}}}
                                           << false << 0 << false << "";
        QTest::newRow("macList not an array") << answerWithData("{\"macList\":{}}") << false << 0 << false << "";
    }
    void catalogueAnswer()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(bool, hasModels);
        QFETCH(int, modelCount);
        QFETCH(bool, hasApp);
        QFETCH(QString, softwareVersion);
        // This holds for every row, including those with unreadable data: hasData() tells that the
        // field is there, not that it can be used.
        QVERIFY(ServerAnswers::hasData(answer));
        const CatalogueContent content = ServerAnswers::readCatalogue(answer);
        QCOMPARE(content.hasModelList, hasModels);
        QCOMPARE(content.modelList.size(), modelCount);
        QCOMPARE(content.hasAppList, hasApp);
        QCOMPARE(content.softwareEntry.value("version").toString(), softwareVersion);
    }

    void firmwareCandidate_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QString>("version");
        // The first entry is taken without comparing versions, so V2 wins over the later V3.
        QTest::newRow("array") << answerWithData("[{\"version\":\"V2\"},{\"version\":\"V3\"}]") << "V2";
        QTest::newRow("object") << answerWithData("{\"version\":\"V2\"}") << "V2";
        QTest::newRow("array of non-objects") << answerWithData("[\"V2\"]") << "";
        QTest::newRow("empty array") << answerWithData("[]") << "";
        QTest::newRow("empty string") << answerWithData("") << "";
        QTest::newRow("number") << QJsonObject{{"data", 7}} << "";
    }
    void firmwareCandidate()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(QString, version);
        const QJsonObject candidate = ServerAnswers::firmwareCandidate(answer);
        QCOMPARE(candidate.value("version").toString(), version);
        // An empty object is the sign for no candidate, so callers can test isEmpty() before they
        // read any field.
        QCOMPARE(candidate.isEmpty(), version.isEmpty());
    }

    void languageCodes()
    {
        QCOMPARE(ServerAnswers::languageCode(1), QStringLiteral("en"));
        QCOMPARE(ServerAnswers::languageCode(2), QStringLiteral("zh"));
        QCOMPARE(ServerAnswers::languageCode(3), QStringLiteral("ja"));
        // An undecided language asks the server for English, although the updater's digit for it
        // is the Chinese one.
        QCOMPARE(ServerAnswers::languageCode(0), QStringLiteral("en"));
    }
};

QTEST_GUILESS_MAIN(ServerDataTest)
#include "tst_serverdata.moc"
