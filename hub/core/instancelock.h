#pragma once
// Single-instance guard: a lock file "ZORIX.lock" in the user's runtime folder, held for the whole run.

#include <QLockFile>
#include <QString>

class InstanceLock
{
public:
    static constexpr int StaleLockMs = 30000;
    static constexpr int WaitMs = 500;

    InstanceLock();

    // Takes the lock, waiting at most WaitMs; a lock left by a dead instance is taken over.
    bool acquire();

    static QString lockFilePath();

private:
    QLockFile lockFile;
};

// The "already running" box in the language of LanguageId (literal texts, not translations).
struct AlreadyRunningText
{
    QString title;
    QString text;
};
AlreadyRunningText alreadyRunningText(int languageId);
