#pragma once
// One text message from a model application: "<first>__MR__...__MR__<command>", where the command
// is "close[_<lang>]", "upgrade__<model>", "firewareupgrade__<model>", "not_support_model" or
// "new_model_recheck_sn".

#include <QString>

struct HubCommand
{
    enum Kind { None, Close, FirmwareUpdate, AppUpdate, NotSupported, Recheck };

    Kind kind = None;       // None: not a command (no "__MR__") or an unknown one
    QString first;          // text before the first "__MR__" (the launch token)
    QString command;        // text after the last "__MR__"
    QString kindText;       // the command, or its first "__" piece for update requests
    QString name;           // model name of an update request (last "__" piece)
    int closeLanguage = 0;  // close only: 3 "jp", 1 any other suffix, 2 no suffix

    static HubCommand parse(const QString &text);
};
