/*
 * Reads the command line once from left to right into one record, then settles the device path.
 * The first bare word becomes the command and later ones its positional words, even with options
 * between them. A bad argument is noted in problem and reading goes on, so other fields may be
 * filled as well; whoever uses the record must look at problem first.
 */
#include "CliOptions.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Options with a value, as "--name VALUE" or "--name=VALUE".
const QStringList &valueOptions()
{
    static const QStringList names{QStringLiteral("--device"), QStringLiteral("--model"), QStringLiteral("--tag"),
                                   QStringLiteral("--expect"), QStringLiteral("--sha256"), QStringLiteral("--file-name")};
    return names;
}

} // namespace

CliOptions CliOptions::parse(const QStringList &arguments)
{
    CliOptions o;
    bool optionsEnded = false;
    // Keeps the earliest problem only: for `--foo --bar` the record says that --foo is unknown.
    const auto fail = [&o](const QString &problem) {
        if (o.problem.isEmpty())
            o.problem = problem;
    };
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        // A lone "-" counts as a word, and so does anything after "--", which lets a file name
        // begin with a dash.
        if (optionsEnded || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            if (o.command.isEmpty())
                o.command = a;
            else
                o.positional << a;
            continue;
        }
        // The part before '=' matters only for options with a value; switches are compared whole,
        // so `--json=1` is an unknown option.
        const QString name = a.section(QLatin1Char('='), 0, 0);
        if (a == QLatin1String("--"))
            optionsEnded = true;
        else if (a == QLatin1String("--json"))
            o.json = true;
        else if (a == QLatin1String("--yes") || a == QLatin1String("-y"))
            o.yes = true;
        else if (a == QLatin1String("--all"))
            o.all = true;
        else if (a == QLatin1String("--force"))
            o.force = true;
        else if (a == QLatin1String("--help") || a == QLatin1String("-h"))
            o.help = true;
        else if (a == QLatin1String("--version"))
            o.version = true;
        else if (valueOptions().contains(name)) {
            QString value;
            // Only the first '=' splits: `--file-name=a=b` gives "a=b". A following argument is
            // taken unless it starts with "--", so `--device --all` leaves --all to be read as an
            // option, while `--tag -1` passes -1.
            if (a.contains(QLatin1Char('=')))
                value = a.section(QLatin1Char('='), 1);
            else if (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(QLatin1String("--")))
                value = arguments.at(++i);
            if (value.isEmpty()) {
                fail(QStringLiteral("option %1 needs a value").arg(name));
                continue;
            }
            if (name == QLatin1String("--device"))
                o.device = value;
            else if (name == QLatin1String("--model"))
                o.model = value;
            else if (name == QLatin1String("--expect"))
                o.expect = value;
            else if (name == QLatin1String("--sha256"))
                o.sha256 = value;
            else if (name == QLatin1String("--file-name"))
                o.fileName = value;
            else
                o.tag = value.toInt();
        } else
            fail(QStringLiteral("unknown option %1").arg(a));
    }
    if (o.all && !o.device.isEmpty())
        fail(QStringLiteral("--all and --device exclude each other"));
    // A relative device path is one in the working folder, or a name under /dev.
    if (!o.device.isEmpty() && QDir::isRelativePath(o.device)) {
        const QString here = QFileInfo(o.device).absoluteFilePath();
        const QString underDev = QStringLiteral("/dev/") + o.device;
        // `hidraw0` becomes /dev/hidraw0 only if the working folder has no such entry and /dev has
        // one; a name with a slash, or one found in neither place, is taken from the working
        // folder.
        o.device = QFileInfo::exists(here) || o.device.contains(QLatin1Char('/')) || !QFileInfo::exists(underDev) ? here : underDev;
    }
    return o;
}

int CliOptions::wordsOf(const QString &command)
{
    if (command == QLatin1String("flash"))
        return 1;
    if (command == QLatin1String("flash-device"))
        return 2;
    // An unknown command gives 0 as well, so 0 does not show that a command exists.
    return 0;
}

const QStringList &CliOptions::commandNames()
{
    static const QStringList names{QStringLiteral("list"), QStringLiteral("identify"), QStringLiteral("flash"),
                                   QStringLiteral("update"), QStringLiteral("apps"), QStringLiteral("catalogue"),
                                   QStringLiteral("history")};
    return names;
}
