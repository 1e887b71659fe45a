/*
 * Tracks a normal and a focus cover for each tile until both are settled, that is, loaded or given
 * up. What the cache cannot supply is queued by add and requested by start, or at once when start
 * has already run. Fetch results come back through resolved, which matches entries by URL and
 * drops the finished ones.
 */
#include "TileCovers.h"

#include "CoverFetcher.h"
#include "myPushButton.h"

#include <QJsonArray>
#include <QPixmap>

TileCovers::TileCovers(const QString &imageDir, const QSize &box, QObject *parent)
    : QObject(parent), covers(new CoverFetcher(imageDir, this)), box(box)
{
    connect(covers, &CoverFetcher::coverReady, this, &TileCovers::resolved);
    connect(covers, &CoverFetcher::coverFailed, this, [this](const QString &url) { resolved(url, QImage()); });
}

bool TileCovers::add(myPushButton *tile, const QJsonObject &model)
{
    const QJsonArray urls = model.value(QStringLiteral("pcCoverUrl")).toArray();
    if (urls.isEmpty())
        return false;
    Pending entry;
    entry.tile = tile;
    entry.normal.url = urls.at(0);
    // One URL, or two equal ones, means the normal image also serves as the focus look: ["a"]
    // gives a and a, ["a", "b"] keeps them apart.
    entry.focusIsNormal = urls.size() < 2 || urls.at(1) == urls.at(0);
    entry.focus.url = entry.focusIsNormal ? urls.at(0) : urls.at(1);
    for (Cover *cover : {&entry.normal, &entry.focus}) {
        cover->image = covers->cached(cover->url, box);
        cover->done = !cover->image.isNull();
    }
    if (settle(entry))
        return true;
    pending.append(entry);
    if (started) {
        // The requests work on the stored copy, because they mark its covers as done and the local
        // entry ends here.
        request(pending.last().normal);
        request(pending.last().focus);
    }
    return true;
}

void TileCovers::start()
{
    if (started)
        return;
    started = true;
    for (Pending &entry : pending) {
        request(entry.normal);
        request(entry.focus);
    }
}

int TileCovers::waiting() const
{
    int count = 0;
    for (const Pending &entry : pending)
        count += entry.tile ? 1 : 0;
    return count;
}

void TileCovers::request(Cover &cover)
{
    if (cover.done)
        return;
    const QString url = cover.url.toString();
    // Covers with the same URL share one fetch; resolved hands its image to each of them.
    if (inFlight.contains(url))
        return;
    if (cover.url.isString() && covers->fetch(cover.url, box)) {
        inFlight.insert(url);
        return;
    }
    // Unusable or given up in this run: settle at once, outside the caller's loop.
    QMetaObject::invokeMethod(this, [this, url] { resolved(url, QImage()); }, Qt::QueuedConnection);
    // A repeated request now stops early. The queued call still finds this cover, since resolved
    // looks for a null image and not for done.
    cover.done = true;
}

void TileCovers::resolved(const QString &url, const QImage &image)
{
    inFlight.remove(url);
    // Runs backwards so that removeAt does not shift entries still to be visited.
    for (int i = pending.size() - 1; i >= 0; --i) {
        Pending &entry = pending[i];
        for (Cover *cover : {&entry.normal, &entry.focus}) {
            if (cover->url.toString() == url && cover->image.isNull()) {
                cover->image = image;
                cover->done = true;
            }
        }
        if (!entry.tile || settle(entry))
            pending.removeAt(i);
    }
}

bool TileCovers::settle(Pending &entry)
{
    if (!entry.normal.done || !entry.focus.done)
        return false;
    // A failed focus cover falls back to the normal one. A failed normal cover leaves the tile
    // untouched, even if the focus cover arrived.
    if (entry.tile && !entry.normal.image.isNull()) {
        const QPixmap normal = QPixmap::fromImage(entry.normal.image);
        const QPixmap focus = entry.focus.image.isNull() || entry.focusIsNormal
            ? normal : QPixmap::fromImage(entry.focus.image);
        entry.tile->setPixmaps(normal, focus, focus);
        entry.tile->setTexts(QString(), QString());
        emit coverShown(entry.tile);
    }
    return true;
}
