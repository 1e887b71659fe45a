/*
 * Maps a language id to a fixed question; 2 and unknown ids get the Chinese text, unlike
 * ServerAnswers::languageCode, which falls back to English.
 */
#include "FirmwareCloseQuestion.h"

QString firmwareCloseQuestion(int languageId)
{
    switch (languageId) {
    case 1:
        return QStringLiteral("Writing firmware. Closing stops the update: the device may need it again "
                              "to start. Close?");
    case 3:
        return QStringLiteral("ファームウェア書き込み中。閉じると更新が中断され、再度の更新が必要になる場合が"
                              "あります。閉じますか？");
    default:
        return QStringLiteral("正在写入固件。现在关闭会中断更新，设备可能需要重新更新后才能启动。仍要关闭吗？");
    }
}
