/*
 * Sends the text through qDebug, which quotes and escapes it.
 */
#include "debuglog.h"

#include <QDebug>

void writeLog(const QString &text)
{
    qDebug() << "QTlog" << text;
}
