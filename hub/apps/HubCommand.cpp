/*
 * Cuts one message text at its markers into a first part and a command, splits update requests
 * again at "__", then picks the kind by substring tests. A text without the marker returns with
 * its fields at their defaults.
 */
#include "HubCommand.h"

#include <QStringList>

HubCommand HubCommand::parse(const QString &text)
{
    static const QString marker = QStringLiteral("__MR__");
    HubCommand result;
    if (!text.contains(marker))
        return result;
    result.first = text.left(text.indexOf(marker));
    result.command = text.mid(text.lastIndexOf(marker) + marker.size());
    result.kindText = result.command;
    // For "upgrade__M1" the pieces are "upgrade" and "M1", which become kindText and name.
    if (result.command.contains(QLatin1String("upgrade__")) || result.command.contains(QLatin1String("firewareupgrade__"))) {
        const QStringList pieces = result.command.split(QStringLiteral("__"));
        result.kindText = pieces.first();
        result.name = pieces.last();
    }
    const QString &kind = result.kindText;
    // The order of these tests matters: "firewareupgrade" also contains "upgrade", so the longer
    // word has to be tested first.
    if (kind.contains(QLatin1String("close"))) {
        result.kind = Close;
        const int underscore = kind.lastIndexOf(QLatin1Char('_'));
        if (underscore < 0)
            result.closeLanguage = 2;
        else
            result.closeLanguage = kind.mid(underscore + 1) == QLatin1String("jp") ? 3 : 1;
    } else if (kind.contains(QLatin1String("firewareupgrade"))) {
        result.kind = FirmwareUpdate;
    } else if (kind.contains(QLatin1String("upgrade"))) {
        result.kind = AppUpdate;
    } else if (kind.contains(QLatin1String("not_support_model"))) {
        result.kind = NotSupported;
    } else if (kind.contains(QLatin1String("new_model_recheck_sn"))) {
        result.kind = Recheck;
    }
    return result;
}
