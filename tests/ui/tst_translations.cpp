// Every translatable text of the hub and of the updater has an English and a Japanese translation.
// The texts are collected from the whole source tree by lupdate, so new code is checked as it arrives.

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// Two kinds of input meet here: texts that lupdate finds in the source tree and entries of the
// translation catalogues, both parsed by readTs into Message lists. The hub check looks its found
// texts up in the compiled .qm resources through QTranslator, while the updater check compares its
// own with .ts files through a hash. A third check compares the two hub .ts files with each other.
// Failures of reading or of lupdate come back through the error string, so a caller tests that
// string before it relies on the list.
struct Message
{
    QString context;
    QString source;
    QString comment;
    QString translation;
    // The translation is left out on purpose: a text found by lupdate has none yet, and it must
    // still equal the catalogue entry that has one.
    bool operator==(const Message &other) const
    {
        return context == other.context && source == other.source && comment == other.comment;
    }
};
// Hashes the same three fields as operator==, since QHash and QSet need equal keys to hash
// equally. The separator keeps the fields apart: context "ab" with source "c" gives another string
// than "a" with "bc".
uint qHash(const Message &message) { return qHash(message.context + QChar(1) + message.source + QChar(1) + message.comment); }

// Writes to error only on failure, so the caller has to pass an empty string and an earlier
// message is not wiped by a later success. After an XML error the messages read so far are still
// returned.
QList<Message> readTs(const QString &path, QString *error)
{
    QList<Message> messages;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open ") + path;
        return messages;
    }
    QXmlStreamReader xml(&file);
    QString context;
    Message current;
    // Belongs to the current message and is set again at each message start, so an entry without a
    // translation element is kept.
    bool usable = true;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto name = xml.name();
            // The source is null between messages because current is emptied at each message end.
            // The context name is therefore taken only there, and a name element after a message's
            // source cannot replace it.
            if (name == QLatin1String("name") && current.source.isNull())
                context = xml.readElementText();
            else if (name == QLatin1String("message"))
                current = Message{context, QString(), QString(), QString()}, usable = true;
            else if (name == QLatin1String("source"))
                current.source = xml.readElementText();
            else if (name == QLatin1String("comment"))
                current.comment = xml.readElementText();
            else if (name == QLatin1String("translation")) {
                // The attribute has to be read before readElementText, which moves the reader on
                // to the end tag, where there are no attributes.
                const QString type = xml.attributes().value(QLatin1String("type")).toString();
                // Entries of type "unfinished" stay usable, which matters because lupdate marks
                // newly found texts that way.
                usable = type != QLatin1String("obsolete") && type != QLatin1String("vanished");
                // Plain text is expected here: a child element makes readElementText raise an
                // error, which ends the loop and is reported below.
                current.translation = xml.readElementText();
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("message")) {
            if (usable)
                messages << current;
            current = Message();
        }
    }
    if (xml.hasError())
        *error = path + QStringLiteral(": ") + xml.errorString();
    return messages;
}

// Texts lupdate finds under `folder` (context, source, comment).
QList<Message> collectTexts(const QString &folder, QString *error)
{
    // The folder is deleted when this function returns, so the .ts file must be parsed before
    // that.
    QTemporaryDir scratch;
    const QString out = scratch.filePath(QStringLiteral("found.ts"));
    QProcess lupdate;
    // Merging stderr into stdout lets the readAll below put both into the error message.
    lupdate.setProcessChannelMode(QProcess::MergedChannels);
    lupdate.start(QStringLiteral(ZORIX_LUPDATE),
                  {QStringLiteral("-silent"), QStringLiteral("-locations"), QStringLiteral("none"),
                   QStringLiteral("-no-obsolete"), folder, QStringLiteral("-ts"), out});
    // False also when lupdate could not be started or ran longer than 60 seconds; the exit code is
    // looked at only after a finished run.
    if (!lupdate.waitForFinished(60000) || lupdate.exitCode() != 0) {
        *error = QStringLiteral("lupdate failed: ") + QString::fromLocal8Bit(lupdate.readAll());
        return {};
    }
    // No output file means no texts, not an error. The callers decide what that means: the hub
    // check fails on an empty list, the updater check skips.
    if (!QFile::exists(out))
        return {};
    return readTs(out, error);
}

// Chinese source texts need a translation; pure ASCII texts (identifiers, "Form") read the same everywhere.
bool needsTranslation(const QString &source)
{
    // One character beyond ASCII is enough: "Form" or "V1.0" gives false, "V1.0 版" gives true.
    for (const QChar c : source)
        if (c.unicode() > 0x7f)
            return true;
    return false;
}

QString describe(const Message &message)
{
    return message.context + QStringLiteral(" \"") + message.source + QLatin1Char('"');
}

// The updater carries its own catalogues somewhere under updater/.
QStringList updaterCatalogues()
{
    QStringList found;
    QDirIterator it(QStringLiteral(ZORIX_SOURCE_DIR "/updater"), {QStringLiteral("*.ts")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QFileInfo(path).fileName();
        // Catalogues are recognised by file name alone, case-sensitively; a .ts file without one
        // of these words is ignored.
        if (name.contains(QLatin1String("English")) || name.contains(QLatin1String("JP"))
            || name.contains(QLatin1String("Japan")))
            found << path;
    }
    return found;
}

} // namespace

class TranslationsTest : public QObject
{
    Q_OBJECT
private slots:
    void hubTextsAreTranslated()
    {
        QString error;
        const QList<Message> texts = collectTexts(QStringLiteral(ZORIX_SOURCE_DIR "/hub"), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // An empty list would let the loops below pass without having checked anything.
        QVERIFY(!texts.isEmpty());
        for (const char *catalogue : {":/QT_English.qm", ":/QT_Japan.qm"}) {
            QTranslator translator;
            QVERIFY(translator.load(QLatin1String(catalogue)));
            QStringList missing;
            for (const Message &text : texts) {
                if (!needsTranslation(text.source))
                    continue;
                // The byte arrays are named variables so that the pointers handed to translate()
                // stay valid during the call.
                const QByteArray context = text.context.toUtf8();
                const QByteArray source = text.source.toUtf8();
                const QByteArray comment = text.comment.toUtf8();
                if (translator.translate(context, source, comment.isEmpty() ? nullptr : comment.constData()).isEmpty())
                    missing << describe(text);
            }
            // The missing texts are gathered first, so a failure names all of them for this
            // catalogue. QVERIFY2 then leaves the test, and a later catalogue is not reached.
            QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("no translation in %1 (hub/resources/translations) for:\n  ")
                                                       .arg(QLatin1String(catalogue)) + missing.join(QStringLiteral("\n  "))));
        }
    }

    void updaterTextsAreTranslated()
    {
        if (!QFileInfo::exists(QStringLiteral(ZORIX_SOURCE_DIR "/updater")))
            QSKIP("the updater has no sources yet");
        QString error;
        const QList<Message> texts = collectTexts(QStringLiteral(ZORIX_SOURCE_DIR "/updater"), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QList<Message> needed;
        for (const Message &text : texts)
            if (needsTranslation(text.source))
                needed << text;
        if (needed.isEmpty())
            QSKIP("the updater has no translatable texts yet");
        const QStringList catalogues = updaterCatalogues();
        // Without this check an empty catalogue list would skip the loop and the test would pass.
        QVERIFY2(catalogues.size() >= 2, "the updater needs an English and a Japanese .ts catalogue");
        for (const QString &path : catalogues) {
            const QList<Message> entries = readTs(path, &error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QHash<Message, QString> translated;
            // If a key occurs twice in a catalogue, the later entry replaces the earlier one.
            for (const Message &entry : entries)
                translated.insert(entry, entry.translation);
            QStringList missing;
            // value() yields a null string for an unknown key, so an absent entry and an empty
            // translation are reported alike.
            for (const Message &text : needed)
                if (translated.value(text).isEmpty())
                    missing << describe(text);
            QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("no translation in %1 for:\n  ").arg(path)
                                                   + missing.join(QStringLiteral("\n  "))));
        }
    }

    void hubCataloguesHaveTheSameEntries()
    {
        QString error;
        const QString folder = QStringLiteral(ZORIX_SOURCE_DIR "/hub/resources/translations/");
        const QList<Message> english = readTs(folder + QStringLiteral("QT_English.ts"), &error);
        const QList<Message> japanese = readTs(folder + QStringLiteral("QT_Japan.ts"), &error);
        // One check serves both reads because a successful read leaves the error untouched; if
        // both fail, the Japanese message is the one shown.
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QSet<Message> englishKeys(english.cbegin(), english.cend());
        QSet<Message> japaneseKeys(japanese.cbegin(), japanese.cend());
        QStringList onlyOne;
        // Set difference goes by the Message key, so differing translations do not matter here.
        // Obsolete and vanished entries were already dropped by readTs.
        for (const Message &m : englishKeys - japaneseKeys)
            onlyOne << QStringLiteral("English only: ") + describe(m);
        for (const Message &m : japaneseKeys - englishKeys)
            onlyOne << QStringLiteral("Japanese only: ") + describe(m);
        QVERIFY2(onlyOne.isEmpty(), qPrintable(onlyOne.join(QLatin1Char('\n'))));
        // Runs over the lists rather than the sets, so each duplicate of an entry is checked for
        // its own translation.
        for (const QList<Message> *catalogue : {&english, &japanese})
            for (const Message &m : *catalogue)
                QVERIFY2(!m.translation.isEmpty(), qPrintable(QStringLiteral("empty translation: ") + describe(m)));
    }
};

QTEST_MAIN(TranslationsTest)
#include "tst_translations.moc"
