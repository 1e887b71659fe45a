/*
 * Turns a directory of Unix sockets into a list of devices, and answers the same question for a
 * single socket path. Both ways follow one chain: the file name must parse, the path must be a
 * socket, and then the .usb file beside it supplies port and serial number. A refused name or a
 * path that is no socket drops the entry, while a refused side file costs it only those two texts.
 * Nothing is cached, so each call looks at the files again.
 */
#include "VirtualHidFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray SocketSuffix = QByteArrayLiteral(".sock");
const QByteArray UsbSuffix = QByteArrayLiteral(".usb");

bool isSocket(const QString &path)
{
    // stat() follows symbolic links, so a link to a socket passes too; a path that has vanished
    // since the listing counts as no socket.
    struct stat info{};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Fills in the USB side of an entry whose name has been parsed.
void addUsbSide(VirtualHidFolder::Entry *entry)
{
    VirtualHidFolder::UsbSide side;
    if (!VirtualHidFolder::readUsbSide(VirtualHidFolder::usbFilePath(entry->path), &side))
        side = {};
    // An empty "port=" line falls back to the label just as a missing one does.
    entry->port = side.port.isEmpty() ? entry->label : side.port;
    entry->serialNumber = side.serialNumber;
}

} // namespace

bool VirtualHidFolder::parseName(const QString &fileName, Entry *entry)
{
    // Hex digits must be lower case: "1a2b_0001_0100_D6.sock" gives vendor 0x1a2b, product 1,
    // release 0x0100 and label "D6", while "1A2B_0001_0100_D6.sock" is refused. Four digits reach
    // at most 0xffff, so the quint16 casts below lose nothing.
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9a-f]{4})_([0-9a-f]{4})_([0-9a-f]{4})_([A-Za-z0-9-]+)\\.sock$"));
    const QRegularExpressionMatch match = pattern.match(fileName);
    if (!match.hasMatch())
        return false;
    entry->vendorId = quint16(match.captured(1).toUInt(nullptr, 16));
    entry->productId = quint16(match.captured(2).toUInt(nullptr, 16));
    entry->release = quint16(match.captured(3).toUInt(nullptr, 16));
    entry->label = match.captured(4);
    return true;
}

QVector<VirtualHidFolder::Entry> VirtualHidFolder::list(const QString &dir)
{
    const QDir folder(dir);
    // QDir::System is what makes sockets appear in the listing. Order is left to the byte
    // comparison below, which no locale can change: label "B1" comes before "a1".
    QStringList names = folder.entryList(QDir::System | QDir::Files | QDir::Hidden, QDir::NoSort);
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return QFile::encodeName(a) < QFile::encodeName(b);
    });
    QVector<Entry> entries;
    for (const QString &name : qAsConst(names)) {
        Entry entry;
        if (!parseName(name, &entry))
            continue;
        entry.path = folder.absoluteFilePath(name);
        if (!isSocket(entry.path))
            continue;
        addUsbSide(&entry);
        entries << entry;
    }
    return entries;
}

bool VirtualHidFolder::describe(const QString &socketPath, Entry *entry)
{
    Entry described;
    if (!parseName(QFileInfo(socketPath).fileName(), &described) || !isSocket(socketPath))
        return false;
    described.path = socketPath;
    addUsbSide(&described);
    *entry = described;
    return true;
}

QString VirtualHidFolder::usbFilePath(const QString &socketPath)
{
    QByteArray path = QFile::encodeName(socketPath);
    if (path.endsWith(SocketSuffix))
        path.chop(SocketSuffix.size());
    return QFile::decodeName(path + UsbSuffix);
}

bool VirtualHidFolder::parseUsbSide(const QByteArray &bytes, UsbSide *side)
{
    if (bytes.size() > MaxUsbFileSize)
        return false;
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0)
        return false;
    UsbSide parsed;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // The first '=' splits the line, so "serial=A=B" gives "A=B", and a later line with the
        // same key wins. A "\r" left in a port or serial value by a CRLF line end is a control
        // character and refuses the whole file.
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QStringRef key = line.leftRef(equals);
        const QString value = line.mid(equals + 1);
        QString *field = nullptr;
        if (key == QLatin1String("port"))
            field = &parsed.port;
        else if (key == QLatin1String("serial"))
            field = &parsed.serialNumber;
        if (!field)
            continue;
        // A value is shown on terminals and in logs: no escape sequence, no line break gets through.
        if (std::any_of(value.begin(), value.end(), [](QChar c) { return c.category() == QChar::Other_Control; }))
            return false;
        *field = value;
    }
    *side = parsed;
    return true;
}

bool VirtualHidFolder::readUsbSide(const QString &filePath, UsbSide *side)
{
    // Not a link, and no waiting on a FIFO or a device someone has put in its place.
    const int fd = ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat info{};
    QByteArray bytes;
    // Asked of the open descriptor, not of the path, so the checks hold for the very file that is
    // read.
    bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
                    && info.st_size <= MaxUsbFileSize;
    // One byte more than allowed tells a file that has grown since.
    char buffer[MaxUsbFileSize + 1];
    while (readable && bytes.size() <= MaxUsbFileSize) {
        // At least one byte of room is left here: after 4000 bytes this asks for 97. A total of
        // 4097 ends the loop and is refused by parseUsbSide.
        const ssize_t n = ::read(fd, buffer, sizeof buffer - size_t(bytes.size()));
        if (n > 0)
            bytes.append(buffer, int(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            readable = false;
    }
    ::close(fd);
    return readable && parseUsbSide(bytes, side);
}
