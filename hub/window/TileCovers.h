#pragma once
// Puts the cover images on the model tiles once they are at hand: at once from the image folder, else
// fetched in the background after the window shows. A tile shows its model name until its cover arrives,
// and for good when the cover cannot be had.

#include <QImage>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>

class CoverFetcher;
class myPushButton;

class TileCovers : public QObject
{
    Q_OBJECT
public:
    TileCovers(const QString &imageDir, const QSize &box, QObject *parent = nullptr);

    // Takes the covers named by the model's "pcCoverUrl" for the tile; false when it names none.
    bool add(myPushButton *tile, const QJsonObject &model);
    // From now on covers missing from the image folder are fetched (the window has shown).
    void start();
    // Tiles still waiting for a cover.
    int waiting() const;
    CoverFetcher *fetcher() const { return covers; }

signals:
    // A tile got its cover images.
    void coverShown(myPushButton *tile);

private:
    struct Cover
    {
        QJsonValue url;
        QImage image;
        bool done = false;  // image set, or no image to be had
    };
    struct Pending
    {
        QPointer<myPushButton> tile;
        Cover normal;
        Cover focus;
        bool focusIsNormal = false;
    };

    void request(Cover &cover);
    void resolved(const QString &url, const QImage &image);
    // Shows the cover on the tile when both looks are settled; true when the entry is finished.
    bool settle(Pending &entry);

    CoverFetcher *covers;
    QSize box;
    bool started = false;
    QList<Pending> pending;
    QSet<QString> inFlight;
};
