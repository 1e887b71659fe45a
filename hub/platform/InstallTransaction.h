#pragma once
// Moves a staged package into its folder file by file (a folder the target lacks in one piece)
// under a journal, so that every file the package holds is replaced atomically, nothing else in
// the folder changes, and an install cut short at any point (kill -9, power cut) is completed or
// rolled back by the next recovery.
//
// On disk, inside the target folder while an install runs:
//   .unpack-XXXXXX        the staged package (ArchiveExtractor::unpackToStaging)
//   .replaced-XXXXXX      hard links to the files being replaced (the way back)
//   .zorix-install.journal what is being moved, with each file's size and sum; written before the
//                         first rename, removed once the moved files are flushed to the disk
// An install and a recovery of one folder exclude each other by a lock on the folder itself.

#include <QHash>
#include <QPair>
#include <QString>

class InstallTransaction
{
public:
    static const char *const JournalName;

    // Moves every file of stagingDir into the folder that holds it (the staging folder's parent),
    // creating the folders the package needs and keeping everything else in the target. The entry
    // named lastEntry (relative path, optional) is moved last. On a failed step the files already
    // moved are put back. Empty on success, else why. The moved files are not flushed: the journal,
    // the set-aside old files and the emptied staging folder stay until settle() or the next
    // recover() has flushed them (a recovery after a power cut first checks every file against the
    // journal and rolls back an install whose files did not all reach the disk whole).
    static QString commit(const QString &stagingDir, const QString &lastEntry = QString());

    // Completes (or, when that is no longer possible, rolls back) an install of folder that was cut
    // short, and removes staging and set-aside folders nobody uses any more. Does nothing while
    // another process installs into the folder. Returns whether the folder was left clean.
    static bool recover(const QString &folder);

    // The recovery, run once an install is over and the user no longer waits for it (e.g. after the
    // installed program started): flushes the install's files to the disk and then removes its
    // journal and set-aside copies. Waits for an install into the folder that is running.
    static bool settle(const QString &folder);

    // Whether a downloaded file may be saved under name in a folder installs use: a plain file
    // name (no folder part, not "." or ".."), and none of the names the install itself uses.
    static bool isFreeFileName(const QString &name);

    // A staging folder is held (locked) from its creation until it is moved in or discarded, so
    // that the recovery of a concurrent process never removes it as a leftover.
    static void holdStaging(const QString &stagingDir);
    static void releaseStaging(const QString &stagingDir);

    // Size and FileSum (of its default kind) of staged files, by path relative to the staging
    // folder, as the unpack computed them while writing: the install journals these instead of
    // reading the files again.
    // Files without a noted sum are read. Dropped when the staging folder is released.
    using StagedSums = QHash<QByteArray, QPair<qint64, quint64>>;
    static void noteStagedSums(const QString &stagingDir, const StagedSums &sums);

    // Steps of an install, for tests that stop a process at a chosen point: "journal" once the
    // journal is written, "backup" after each old file is kept aside, "rename" after each file is
    // moved in, "moved" once every file is in place (before any flush), "unpack" after each entry is
    // staged. No observer is set in the programs.
    using StepObserver = void (*)(const char *step);
    static void setStepObserver(StepObserver observer);
    static void reachStep(const char *step);
};
