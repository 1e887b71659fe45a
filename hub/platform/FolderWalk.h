#pragma once
// Folders opened one name at a time below an open folder, never through a symbolic link.

#include <QByteArray>
#include <QList>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// How every folder is opened: never through a link.
constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An open folder, closed (and so unlocked) when it goes.
class FolderHandle
{
public:
    explicit FolderHandle(const QByteArray &path)
        : fd(::open(path.constData(), FolderFlags))
    {
    }
    FolderHandle(int parent, const QByteArray &name)
        : fd(parent >= 0 ? ::openat(parent, name.constData(), FolderFlags) : -1)
    {
    }
    ~FolderHandle()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;
    bool isOpen() const { return fd >= 0; }
    int get() const { return fd; }
    bool lock(bool wait) const { return fd >= 0 && ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0; }
    bool sync() const { return fd >= 0 && ::fsync(fd) == 0; }
    // Everything written to the folder's file system so far reaches the disk (one call, instead
    // of one per unpacked file).
    bool syncFileSystem() const { return fd >= 0 && ::syncfs(fd) == 0; }
    int release()
    {
        const int taken = fd;
        fd = -1;
        return taken;
    }

private:
    int fd;
};

// Opens folders below an open root one name at a time, never through a link: a path with a link
// or anything but a folder on its way fails (ELOOP or ENOTDIR) wherever the link points. The
// folders of the last path stay open, so that the files of one folder cost one walk.
class FolderWalk
{
public:
    explicit FolderWalk(int root)
        : root(root)
    {
    }
    ~FolderWalk() { closeFrom(0); }
    FolderWalk(const FolderWalk &) = delete;
    FolderWalk &operator=(const FolderWalk &) = delete;

    // The folder at relative (the root when empty), its missing folders made when create is set;
    // -1 with errno set when it cannot be had.
    int open(const QByteArray &relative, bool create);
    void closeFrom(int depth);

private:
    const int root;
    QList<QByteArray> names;
    QList<int> fds;
};
