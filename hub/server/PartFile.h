#pragma once
// A download's file while it is incomplete: "<target>.part", renamed to the target only once complete,
// and beside it "<target>.part.meta", what the server said the whole file is, so that a later download
// of the same address can ask for the rest instead of starting again. Neither is ever opened through a
// link, and only a regular file with no second name is appended to.

#include <QByteArray>
#include <QFile>
#include <QString>

class PartFile
{
public:
    // What the bytes of a part file belong to.
    struct Record
    {
        QString url;               // the address the download was asked for
        QByteArray etag;           // strong entity tag, or empty
        QByteArray lastModified;   // the server's date of the file, or empty
        qint64 size = -1;          // of the whole file; -1 when unknown

        // A known size and a validator the server can check a range request against.
        bool resumable() const { return size > 0 && !validator().isEmpty(); }
        // For If-Range: the entity tag, else the date.
        QByteArray validator() const { return etag.isEmpty() ? lastModified : etag; }
    };

    explicit PartFile(const QString &target);

    QString path() const { return partPath; }
    // Opens the part file for url, keeping its bytes when the record says they are the start of
    // url's file; otherwise it starts empty. False when it cannot be written (see errorString).
    bool open(const QString &url);
    bool isOpen() const { return file.isOpen(); }
    // Bytes in the part file.
    qint64 size() const { return written; }
    const Record &record() const { return known; }
    // The server sends the whole file again: the part file is emptied and the record dropped.
    bool restart();
    // Keeps what the server said the file is; an answer that cannot be resumed leaves no record.
    void remember(const Record &record);
    bool write(const char *data, qint64 size);
    // Flushes the bytes to the system and renames the part file to the target; the record goes.
    bool commit();
    // Closes the part file; its bytes stay for a later download when a record says what they are.
    void keepIfResumable();
    // Closes and removes the part file and its record.
    void discard();
    // "Unable to save the file <path>: <reason>".
    QString errorString() const { return error; }

private:
    void fail(const QString &reason);

    QString target;
    QString partPath;
    QString recordPath;
    QFile file;
    Record known;
    qint64 written = 0;
    QString error;
};
