#pragma once
// Starting a program detached from the hub: no shell, its own process session, the hub's
// environment plus ZORIX_HUB_SOCKET, the hub's working folder.

#include <QString>
#include <QStringList>

// Value given to ZORIX_HUB_SOCKET in every started program's environment (empty: not set).
void setHubSocketForChildren(const QString &fullServerName);

// Starts program with arguments passed as a list; returns whether the process was created.
bool startDetachedProcess(const QString &program, const QStringList &arguments);
