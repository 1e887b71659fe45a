#include "CliText.h"

#include "appglobals.h"

#include <QHash>

namespace CliText {

int languageId()
{
    const int id = hubSettings(QStringLiteral("setting")).value(QStringLiteral("langID")).toInt();
    return id >= 1 && id <= 3 ? id : 1;
}

namespace {

struct Texts
{
    const char *english;
    const char *chinese;
    const char *japanese;
};

const Texts &entry(Message message)
{
    static const QHash<int, Texts> table{
        {NoDevice, {"no DSP is attached", "未检测到设备", "デバイスが接続されていません"}},
        {DeviceNotAttached, {"%1: no such DSP is attached", "%1：未连接此设备", "%1：このデバイスは接続されていません"}},
        {DeviceHeld, {"%1: held by another program (is the hub using it?)", "%1：设备正被其他程序占用（上位机是否正在使用？）",
                      "%1：他のプログラムが使用中です（ハブが使用していませんか？）"}},
        {NoClaimFolder, {"%1: not written: no private folder of this user to mark the device as being written in",
                         "%1：未写入：没有本用户的私有文件夹可用于标记设备正在写入",
                         "%1：書き込みませんでした：書き込み中の印を置くこのユーザー専用のフォルダーがありません"}},
        {NoAnswer, {"%1: the device did not answer", "%1：设备无应答", "%1：デバイスが応答しません"}},
        {SeveralDevices, {"several DSPs are attached: name one with --device or use --all",
                          "连接了多个设备：请用 --device 指定一个或使用 --all",
                          "複数のデバイスが接続されています：--device で指定するか --all を使ってください"}},
        {FileUnreadable, {"%1: cannot read the file", "%1：无法读取文件", "%1：ファイルを読み込めません"}},
        {FileRefusedTooShort, {"%1: refused, the file is shorter than 10 bytes", "%1：已拒绝，文件不足 10 字节",
                               "%1：拒否しました。ファイルが 10 バイト未満です"}},
        {FileRefusedNoSection, {"%1: refused, no firmware section (WDSP, WMCU, WPAN, DDSP, DMCU, DPAN, WA2B) in the file",
                                "%1：已拒绝，文件中没有固件段",
                                "%1：拒否しました。ファイルにファームウェアのセクションがありません"}},
        {FileRefusedDspShort, {"%1: refused, the file ends inside its DSP image", "%1：已拒绝，文件在 DSP 映像内结束",
                               "%1：拒否しました。ファイルが DSP イメージの途中で終わっています"}},
        {WriteLost, {"%1: the write failed: the device was lost or stopped answering",
                     "%1：固件更新失败：设备断开或无应答", "%1：書き込みに失敗しました。デバイスが切断されたか応答しません"}},
        {Reopen, {"%1: the device did not come back after its restart", "%1：设备重启后未能重新连接",
                  "%1：再起動後にデバイスが戻りません"}},
        {NotBack, {"%1: written, but the device did not come back to be identified",
                   "%1：已写入，但设备未重新识别", "%1：書き込みましたが、デバイスを再識別できません"}},
        {ServerUnreachable, {"the vendor server cannot be reached: %1", "无法连接服务器：%1", "サーバーに接続できません：%1"}},
        {FetchFailed, {"the firmware file cannot be fetched: %1", "固件下载失败：%1", "ファームウェアを取得できません：%1"}},
        {NoOffer, {"%1: no new firmware", "%1：没有新固件", "%1：新しいファームウェアはありません"}},
        {Confirm, {"Write %1 into %2 device(s)? [y/N] ", "将 %1 写入 %2 台设备？[y/N] ", "%1 を %2 台のデバイスに書き込みますか？[y/N] "}},
        {Cancelled, {"cancelled: nothing was written", "已取消：未写入任何内容", "キャンセルしました。何も書き込んでいません"}},
        {UnknownModel, {"%1: the saved catalogue knows no model for version %2", "%1：已保存的目录中没有版本 %2 的型号",
                        "%1：保存済みカタログにバージョン %2 のモデルがありません"}},
        {Done, {"%1: done, firmware %2", "%1：完成，固件 %2", "%1：完了、ファームウェア %2"}},
    };
    return *table.find(message);
}

} // namespace

QString text(Message message)
{
    const Texts &texts = entry(message);
    switch (languageId()) {
    case 2:
        return QString::fromUtf8(texts.chinese);
    case 3:
        return QString::fromUtf8(texts.japanese);
    default:
        return QString::fromUtf8(texts.english);
    }
}

} // namespace CliText
