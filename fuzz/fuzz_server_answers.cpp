// Feeds arbitrary bytes to the readers of the vendor server's answers and of packed settings texts.

#include "JsonText.h"
#include "PackedText.h"
#include "ServerAnswers.h"

#include <cstddef>
#include <cstdint>

namespace {

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

void readAnswer(const QJsonObject &answer)
{
    if (!ServerAnswers::hasData(answer))
        return;
    const CatalogueContent catalogue = ServerAnswers::readCatalogue(answer);
    for (const QJsonValue model : catalogue.modelList)
        ServerAnswers::localizedText(model.toObject().value(QStringLiteral("description")), QStringLiteral("mark"),
                                     QStringLiteral("description"), QStringLiteral("ja"));
    ServerAnswers::localizedText(catalogue.softwareEntry.value(QStringLiteral("updateLog")), QStringLiteral("lang"),
                                 QStringLiteral("log"), QStringLiteral("zh"));
    ServerAnswers::offersHubUpdate(catalogue.softwareEntry,
                                   catalogue.softwareEntry.value(QStringLiteral("version")).toString(),
                                   QStringLiteral("V1.0.0"), false);
    const QJsonObject firmware = ServerAnswers::firmwareCandidate(answer);
    firmware.value(QStringLiteral("version")).toString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qInstallMessageHandler(dropMessage), true);
    (void)quiet;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    // The outer answer, and the same bytes as the JSON text inside "data".
    readAnswer(JsonText::object(bytes));
    readAnswer(QJsonObject{{QStringLiteral("data"), QString::fromUtf8(bytes)}});

    // A stored packed text, as read back from the settings.
    const QString packed = QString::fromLatin1(bytes);
    PackedText::unpack(packed);
    const QString text = QString::fromUtf8(bytes);
    if (PackedText::unpack(PackedText::pack(text)) != text && text.toUtf8() == bytes)
        __builtin_trap();
    return 0;
}
