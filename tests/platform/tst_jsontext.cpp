// Reading JSON from outside: documents that repeat a key in one object are refused (the toolkit's
// parser would lose memory on them), everything else reads as the toolkit reads it.

#include "JsonText.h"

#include <QJsonArray>
#include <QtTest>

// Runs each row's text through JsonText and holds the result against either the key the row
// expects to repeat or what QJsonDocument makes of the same bytes. Qt Test pairs a slot with the
// one of the same name plus _data, whose table QFETCH reads by column name.
class TestJsonText : public QObject
{
    Q_OBJECT
private slots:
    void repeatedKeys_data();
    void repeatedKeys();
    void readsWhatTheToolkitReads_data();
    void readsWhatTheToolkitReads();
};

void TestJsonText::repeatedKeys_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("repeated"); // empty: no key repeats

    QTest::newRow("array value named twice") << QByteArray(R"({"a":[1],"a":[2]})") << QByteArray("a");
    QTest::newRow("object value named twice") << QByteArray(R"({"a":{"b":1},"a":3})") << QByteArray("a");
    QTest::newRow("scalar named twice") << QByteArray(R"({"a":1,"b":2,"a":3})") << QByteArray("a");
    QTest::newRow("deep inside arrays") << QByteArray(R"([[{"x":0}],[{"k":[],"y":{},"k":[]}]])") << QByteArray("k");
    // The inner "a" belongs to the nested object, so the repeat shows only if the outer object's
    // names are still remembered once the nested one has closed.
    QTest::newRow("after a nested object closes") << QByteArray(R"({"a":{"a":1},"b":2,"a":3})") << QByteArray("a");
    QTest::newRow("one spelled with an escape") << QByteArray(R"({"list":[1],"\u006cist":[2]})") << QByteArray("list");
    QTest::newRow("both with escaped quotes") << QByteArray(R"({"a\"b":[],"a\u0022b":[]})") << QByteArray("a\"b");
    QTest::newRow("same name in sibling objects") << QByteArray(R"([{"a":[1]},{"a":[2]}])") << QByteArray();
    QTest::newRow("same name at two depths") << QByteArray(R"({"a":{"a":{"a":[]}}})") << QByteArray();
    QTest::newRow("values equal to keys") << QByteArray(R"({"a":"a","b":["a","a"],"c":"b"})") << QByteArray();
    QTest::newRow("braces and quotes in strings") << QByteArray(R"({"a":"{\"a\":1}","b":"}],\"a\""})") << QByteArray();
    QTest::newRow("case differs") << QByteArray(R"({"a":[],"A":[]})") << QByteArray();
    // The text ends right after the backslash of an unfinished escape. The half-read second name
    // does not count as a repeat.
    QTest::newRow("cut inside a string") << QByteArray(R"({"a":[],"a\)") << QByteArray();
}

void TestJsonText::repeatedKeys()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, repeated);

    QByteArray found;
    // Without a repeat, found must stay empty, which the next check covers because repeated is
    // empty in those rows too.
    QCOMPARE(JsonText::repeatsAKey(text, &found), !repeated.isEmpty());
    QCOMPARE(found, repeated);
    if (!repeated.isEmpty()) {
        QString error;
        QVERIFY(JsonText::parse(text, &error).isNull());
        QVERIFY2(error.contains(QString::fromUtf8(repeated)), qPrintable(error));
        QVERIFY(JsonText::object(text).isEmpty());
    }
}

void TestJsonText::readsWhatTheToolkitReads_data()
{
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("object") << QByteArray(R"({"code":0,"data":{"list":[{"model":"ZX","v":1.5}]}})");
    QTest::newRow("array") << QByteArray(R"([1,"two",{"three":3},[],null,true])");
    QTest::newRow("not JSON") << QByteArray("code=0");
    QTest::newRow("garbage after the document") << QByteArray(R"({"a":1}x)");
    QTest::newRow("empty") << QByteArray();
}

void TestJsonText::readsWhatTheToolkitReads()
{
    QFETCH(QByteArray, text);

    QJsonParseError toolkitError;
    const QJsonDocument expected = QJsonDocument::fromJson(text, &toolkitError);
    QString error;
    // The toolkit's own result serves as the expected value, so a row holds just a text; for
    // broken texts both documents are null.
    QCOMPARE(JsonText::parse(text, &error), expected);
    QCOMPARE(error.isEmpty(), toolkitError.error == QJsonParseError::NoError);
    // For an array or a null document, expected.object() is an empty object, and
    // JsonText::object() has to give the same.
    QCOMPARE(JsonText::object(text), expected.object());
}

QTEST_GUILESS_MAIN(TestJsonText)
#include "tst_jsontext.moc"
