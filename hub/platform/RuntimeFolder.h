#pragma once
// The folder for what only this user's processes may reach (the hub's socket, the updater's
// private folder, single-instance keys): $XDG_RUNTIME_DIR when it is set, otherwise a 0700 folder
// of the user's own in the temporary folder, checked to be theirs and nobody else's.

#include <QString>

class RuntimeFolder
{
public:
    // The folder's path, created when needed; empty when no folder of the user's own can be had.
    static QString path();

    // Creates folder (one level) when missing and makes sure it is a real folder owned by this
    // user that nobody else may enter; false when it is not.
    static bool makePrivate(const QString &folder);
};
