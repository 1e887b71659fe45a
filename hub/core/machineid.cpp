/*
 * Joins the processor's identification with the first usable id file and hashes the result into
 * one identifier. Command output and id files pass through the same cleaning, so neither brings
 * line breaks into the text. A source that cannot be read yields an empty string, and the other
 * one then carries the identifier alone.
 */
#include "machineid.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QStringList>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(4096) : QByteArray();
}

} // namespace

QString cleanCommandOutput(const QByteArray &output, const QString &commandLine)
{
    if (output.isEmpty())
        return QString();
    const int nul = output.indexOf('\0');
    QString text = QString::fromLocal8Bit(nul < 0 ? output : output.left(nul));
    // With a command ending in "uuid", the output "UUID\r\n12AB\r\n" becomes "12AB". A command
    // line ending in a space has an empty last word, and nothing is removed.
    const QString heading = commandLine.split(QLatin1Char(' ')).constLast();
    if (!heading.isEmpty())
        text.remove(heading, Qt::CaseInsensitive);
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    return text.trimmed();
}

QString runCommand(const QString &commandLine, int timeoutMs)
{
    QStringList words = commandLine.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return QString();
    const QString program = words.takeFirst();
    QProcess process;
    process.start(program, words, QIODevice::ReadWrite);
    if (!process.waitForStarted(timeoutMs))
        return QString();
    // Closing the input lets a program that reads until end of input finish.
    process.closeWriteChannel();
    // Each wait has its own timeout, so a call can take about twice timeoutMs, plus up to a second
    // after the kill.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return QString();
    }
    const QString text = cleanCommandOutput(process.readAllStandardOutput(), commandLine);
    process.close();
    return text;
}

QString processorIdentification()
{
#if defined(__i386__) || defined(__x86_64__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return QString();
    // Padding to eight digits keeps the halves apart: EDX 1 and EAX ABC give "0000000100000ABC".
    return QStringLiteral("%1%2").arg(edx, 8, 16, QLatin1Char('0')).arg(eax, 8, 16, QLatin1Char('0')).toUpper();
#else
    return QString();
#endif
}

QString boardIdentification()
{
    // The machine id first: every user may read it, so the identifier does not depend on who runs
    // the hub (the board UUID is readable by root only).
    for (const char *path : {"/etc/machine-id", "/sys/class/dmi/id/product_uuid"}) {
        const QString text = cleanCommandOutput(readSmallFile(QLatin1String(path)), QStringLiteral("uuid"));
        if (!text.isEmpty())
            return text;
    }
    return QString();
}

QString machineIdFromParts(const QString &processorText, const QString &boardText)
{
    const QString combined = processorText + boardText;
    // Hashing an empty text would give the same digest on every such PC.
    if (combined.isEmpty())
        return processorIdentification();
    return QString::fromLatin1(QCryptographicHash::hash(combined.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString getMachineId()
{
    return machineIdFromParts(processorIdentification(), boardIdentification());
}
