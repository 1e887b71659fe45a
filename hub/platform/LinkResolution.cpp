/*
 * Resolves a link on the given map alone, without touching the file system, by moving path parts
 * from a pending list to a resolved one.
 */
#include "LinkResolution.h"

#include <QList>

bool linkResolvesInside(const QByteArray &link, const QHash<QByteArray, QByteArray> &links)
{
    constexpr int MaxHops = 40;
    const auto first = links.constFind(link);
    if (first == links.cend() || first->startsWith('/'))
        return false;
    int hops = 0;
    QList<QByteArray> resolved = link.split('/');
    resolved.removeLast();
    QList<QByteArray> pending = first->split('/');
    while (!pending.isEmpty()) {
        const QByteArray part = pending.takeFirst();
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (resolved.isEmpty())
                return false;
            resolved.removeLast();
            continue;
        }
        resolved << part;
        const auto next = links.constFind(resolved.join('/'));
        if (next == links.cend())
            continue;
        if (++hops > MaxHops || next->startsWith('/'))
            return false;
        resolved.removeLast();
        // With a/l → ../b and b → c, ".." empties resolved, b turns out to be a link and is
        // dropped, and c goes ahead of whatever is still pending.
        pending = next->split('/') + pending;
    }
    return true;
}
