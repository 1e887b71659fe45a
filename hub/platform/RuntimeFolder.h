#pragma once
// The folder for what only this user's processes may reach (the hub's socket, the updater's
// private folder, single-instance keys, device write claims): $XDG_RUNTIME_DIR when it is set,
// otherwise a 0700 folder of the user's own that no other user can name beforehand.

#include <QString>

class RuntimeFolder
{
public:
    // The folder's path, created when needed; empty when no folder of the user's own can be had.
    static QString path();

    // A folder of this user's own that every program of the user finds, whatever its
    // XDG_RUNTIME_DIR: one with an unpredictable name in the temporary folder, its path recorded in
    // the home's ".zorix-runtime" (which only the user may write), or the home's own
    // ".zorix-runtime.d" when the temporary folder cannot hold one. Empty when neither can be had.
    static QString sharedPath();

    // Creates folder (one level) when missing and makes sure it is a real folder owned by this
    // user that nobody else may enter; false when it is not.
    static bool makePrivate(const QString &folder);
};
