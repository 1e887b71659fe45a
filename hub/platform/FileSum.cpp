/*
 * Computes a 64-bit checksum over bytes that arrive in pieces of any size. add() first completes
 * the block left in tail, mixes whole blocks straight from the caller's data and keeps the rest in
 * tail, so the way the data is split does not change the sum. value() folds that rest in without
 * altering the object, so more bytes may follow. ofFileAt() sends a file's content or a link's
 * target text through the same steps.
 */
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
constexpr quint64 LaneSeeds[] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
                                 0x082efa98ec4e6c89ULL};

// For a given state, different words give different results: the xor, the multiplication by an odd
// number and the shifted xor can each be undone modulo 2^64.
inline quint64 mixed(quint64 state, quint64 word)
{
    state = (state ^ word) * Multiplier;
    return state ^ (state >> 29);
}

inline quint64 wordAt(const unsigned char *bytes)
{
    // Copied because the bytes may not be aligned for a 64-bit read; the word takes the machine's
    // byte order.
    quint64 word;
    std::memcpy(&word, bytes, 8);
    return word;
}

} // namespace

FileSum::FileSum(Kind kind)
    : kind(kind)
    , blockBytes(kind == Kind::Serial ? 8 : 8 * LaneCount)
{
    for (int lane = 0; lane < LaneCount; ++lane)
        state[lane] = LaneSeeds[lane];
}

void FileSum::mixBlock(const unsigned char *block)
{
    if (kind == Kind::Serial) {
        state[0] = mixed(state[0], wordAt(block));
        return;
    }
    // Four chains that do not wait for each other.
    state[0] = mixed(state[0], wordAt(block));
    state[1] = mixed(state[1], wordAt(block + 8));
    state[2] = mixed(state[2], wordAt(block + 16));
    state[3] = mixed(state[3], wordAt(block + 24));
}

void FileSum::add(const char *data, qint64 length)
{
    if (length <= 0) // an empty block may come without data
        return;
    total += quint64(length);
    auto bytes = reinterpret_cast<const unsigned char *>(data);
    if (tailLength > 0) {
        // With Lanes (32-byte blocks), adding 20 bytes and then 50: 12 complete the tail, 32 are
        // mixed directly and 6 stay behind.
        const int taken = int(qMin<qint64>(blockBytes - tailLength, length));
        std::memcpy(tail + tailLength, bytes, size_t(taken));
        tailLength += taken;
        bytes += taken;
        length -= taken;
        if (tailLength < blockBytes)
            return;
        mixBlock(tail);
        tailLength = 0;
    }
    for (; length >= blockBytes; bytes += blockBytes, length -= blockBytes)
        mixBlock(bytes);
    std::memcpy(tail, bytes, size_t(length));
    tailLength = int(length);
}

quint64 FileSum::value() const
{
    quint64 result;
    if (kind == Kind::Serial) {
        quint64 word = 0;
        std::memcpy(&word, tail, size_t(tailLength));
        result = (state[0] ^ word) * Multiplier;
    } else {
        // The lanes in turn, then the rest of the bytes word by word (the last one zero-padded).
        result = state[0];
        for (int lane = 1; lane < LaneCount; ++lane)
            result = mixed(result, state[lane]);
        // A rest of 20 bytes makes three words, the last one holding 4 bytes and zeros.
        for (int at = 0; at < tailLength; at += 8) {
            quint64 word = 0;
            std::memcpy(&word, tail + at, size_t(qMin(8, tailLength - at)));
            result = mixed(result, word);
        }
        result *= Multiplier;
    }
    // The length tells apart rests that pad to the same word: in Serial, "ab" alone and "ab" with
    // a zero byte differ only here, by 2 and 3.
    result ^= total;
    result = (result ^ (result >> 31)) * Multiplier;
    return result ^ (result >> 32);
}

// *size counts the bytes actually summed, not the size from the stat; both outputs stay untouched
// on failure.
bool FileSum::ofFileAt(int parent, const QByteArray &name, qint64 *size, quint64 *sum, Kind kind)
{
    FileSum fileSum(kind);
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
        // O_NOFOLLOW makes this fail if a link has taken the name since the stat, and O_NONBLOCK
        // keeps a FIFO put there from blocking the open.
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
