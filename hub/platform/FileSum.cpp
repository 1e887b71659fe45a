#include "FileSum.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr quint64 Multiplier = 0x9e3779b97f4a7c15ULL;
constexpr qint64 ReadBlockBytes = 256 * 1024;

} // namespace

void FileSum::mix(quint64 word)
{
    state = (state ^ word) * Multiplier;
    state ^= state >> 29;
}

void FileSum::add(const char *data, qint64 length)
{
    if (length <= 0) // an empty block may come without data
        return;
    total += quint64(length);
    while (length > 0 && tailLength > 0) {
        tail[tailLength++] = static_cast<unsigned char>(*data++);
        --length;
        if (tailLength == 8) {
            quint64 word;
            std::memcpy(&word, tail, 8);
            mix(word);
            tailLength = 0;
        }
    }
    for (; length >= 8; data += 8, length -= 8) {
        quint64 word;
        std::memcpy(&word, data, 8);
        mix(word);
    }
    std::memcpy(tail + tailLength, data, size_t(length));
    tailLength += int(length);
}

quint64 FileSum::value() const
{
    quint64 word = 0;
    std::memcpy(&word, tail, size_t(tailLength));
    quint64 result = (state ^ word) * Multiplier;
    result ^= total;
    result = (result ^ (result >> 31)) * Multiplier;
    return result ^ (result >> 32);
}

bool FileSum::ofFileAt(int parent, const QByteArray &name, qint64 *size, quint64 *sum)
{
    FileSum fileSum;
    struct stat info {};
    if (::fstatat(parent, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(info.st_mode)) {
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(parent, name.constData(), target, sizeof target);
        if (length < 0)
            return false;
        fileSum.add(target, length);
    } else {
        if (!S_ISREG(info.st_mode))
            return false;
        const int fd = ::openat(parent, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return false;
        QByteArray block(int(ReadBlockBytes), Qt::Uninitialized);
        bool read = true;
        for (;;) {
            const ssize_t got = ::read(fd, block.data(), size_t(block.size()));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                read = false;
            if (got <= 0)
                break;
            fileSum.add(block.constData(), got);
        }
        ::close(fd);
        if (!read)
            return false;
    }
    *size = qint64(fileSum.total);
    *sum = fileSum.value();
    return true;
}
