#pragma once
// Follows a symbolic link through a set of links, as the file system will once they are all in
// place: whether it stays below the folder that holds them.

#include <QByteArray>
#include <QHash>

// links: relative path of each link → its target. False when any step of link's resolution climbs
// above the folder, is absolute or goes through more than 40 links.
bool linkResolvesInside(const QByteArray &link, const QHash<QByteArray, QByteArray> &links);
