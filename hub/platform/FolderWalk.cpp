/*
 * Walks to a folder name by name, keeping names and fds in step so that the next walk reuses the
 * beginning both paths share.
 */
#include "FolderWalk.h"

#include <cerrno>
#include <sys/stat.h>

// After "a/b/c", opening "a/d" keeps a, closes c and b, and opens d below a. The returned
// descriptor still belongs to the walk or its root: callers must not close it.
int FolderWalk::open(const QByteArray &relative, bool create)
{
    if (root < 0) {
        errno = ENOENT;
        return -1;
    }
    const QList<QByteArray> parts = relative.isEmpty() ? QList<QByteArray>() : relative.split('/');
    int common = 0;
    while (common < parts.size() && common < names.size() && names.at(common) == parts.at(common))
        ++common;
    closeFrom(common);
    for (int i = common; i < parts.size(); ++i) {
        const int parent = i == 0 ? root : fds.last();
        const char *name = parts.at(i).constData();
        int fd = ::openat(parent, name, FolderFlags);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST means another process made the folder first, which serves as well.
            if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST)
                return -1;
            fd = ::openat(parent, name, FolderFlags);
        }
        if (fd < 0)
            return -1;
        names << parts.at(i);
        fds << fd;
    }
    return fds.isEmpty() ? root : fds.last();
}

void FolderWalk::closeFrom(int depth)
{
    while (fds.size() > depth) {
        ::close(fds.takeLast());
        names.removeLast();
    }
}

