/*
 * Holds the program's messages in three languages and picks one by the hub's language setting.
 * text() finds the message's row through entry() and takes the column that languageId() names; the
 * text goes back with %1, %2 unfilled, for the caller's QString::arg(). The table is built at
 * first use and not changed afterwards, so a reference into it stays good while the program runs.
 * A new Message needs its row in the same change, since the lookup has no fallback.
 */
#include "CliText.h"

#include "appglobals.h"

#include <QHash>

namespace CliText {

int languageId()
{
    const int id = hubLanguageId();
    // An id outside 1 to 3 becomes 1, so a setting of 0 or 7 gives English. text() relies on this
    // range: its default branch stands for 1.
    return id >= 1 && id <= 3 ? id : 1;
}

namespace {

// One row of the table. The pointers refer to string literals, which live as long as the program,
// so nothing is copied or freed. Rows are filled by position and must list English, Chinese and
// Japanese in this order; swapped texts would still compile and show the wrong language.
struct Texts
{
    // The three texts of a row need the same placeholders, because the caller fills them without
    // knowing the language. QString::arg() goes by number and not by place, so a translation may
    // put %2 ahead of %1.
    const char *english;
    const char *chinese;
    const char *japanese;
};

const Texts &entry(Message message)
{
    // Keyed by enumerator and not by position, so rows and enumerators may stand in different
    // orders: NotSameDevice is last in the enum but not in the table. As a static local the table
    // is built once, at the first message, even if several threads ask together.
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
        {FileRefusedTooLarge, {"%1: refused, the file is larger than %2 MB, far more than any firmware",
                               "%1：已拒绝，文件大于 %2 MB，远超任何固件",
                               "%1：拒否しました。ファイルが %2 MB を超えており、ファームウェアとしては大きすぎます"}},
        {FileRefusedTooShort, {"%1: refused, the file is shorter than 10 bytes", "%1：已拒绝，文件不足 10 字节",
                               "%1：拒否しました。ファイルが 10 バイト未満です"}},
        {FileRefusedNoSection, {"%1: refused, no firmware section (WDSP, WMCU, WPAN, DDSP, DMCU, DPAN, WA2B) in the file",
                                "%1：已拒绝，文件中没有固件段",
                                "%1：拒否しました。ファイルにファームウェアのセクションがありません"}},
        {FileRefusedDspShort, {"%1: refused, the file ends inside its DSP image", "%1：已拒绝，文件在 DSP 映像内结束",
                               "%1：拒否しました。ファイルが DSP イメージの途中で終わっています"}},
        {WriteLost, {"%1: the write failed: the device was lost or stopped answering",
                     "%1：固件更新失败：设备断开或无应答", "%1：書き込みに失敗しました。デバイスが切断されたか応答しません"}},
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
        {WriteGoesOn, {"%1: the write goes on to its end: do not unplug the device",
                       "%1：固件写入将继续完成：请勿拔下设备", "%1：書き込みは最後まで続きます。デバイスを抜かないでください"}},
        {NotStarted, {"%1: not written: the command was interrupted", "%1：未写入：命令已被中断",
                      "%1：書き込んでいません。コマンドが中断されました"}},
        {BeingWritten, {"%1: being written by another program: leave it plugged in",
                        "%1：其他程序正在写入此设备：请保持连接", "%1：他のプログラムが書き込み中です。接続したままにしてください"}},
        {FileRefusedImplausibleDsp, {"%1: refused, its DSP section is shorter than a DSP image",
                                     "%1：已拒绝，DSP 段短于 DSP 映像", "%1：拒否しました。DSP セクションが DSP イメージより短いです"}},
        {FileRefusedShortSection, {"%1: refused, its %2 section is shorter than a section header",
                                   "%1：已拒绝，%2 段短于段头", "%1：拒否しました。%2 セクションがヘッダーより短いです"}},
        {ModelMismatch, {"%1: the device is a %2, not a %3: nothing was written",
                         "%1：设备型号为 %2，不是 %3：未写入任何内容", "%1：デバイスは %2 で、%3 ではありません。何も書き込んでいません"}},
        {ModelUnknownForFile, {"%1: the device's model is unknown: write it only with --force",
                               "%1：设备型号未知：仅可使用 --force 写入", "%1：デバイスのモデルが不明です。--force でのみ書き込めます"}},
        {NoIntent, {"%1: nothing says this file is for a %2 (it is not the file the vendor server offers): name the model with --model or use --force",
                    "%1：无法确认此文件适用于 %2（不是服务器提供的文件）：请用 --model 指定型号或使用 --force",
                    "%1：このファイルが %2 用である根拠がありません（サーバーが提供するファイルではありません）。--model でモデルを指定するか --force を使ってください"}},
        {NotSameDevice, {"%1: written, but the device that came back answers as another DSP (%2)",
                         "%1：已写入，但重新连接的设备是另一台 DSP（%2）", "%1：書き込みましたが、戻ったデバイスは別の DSP です（%2）"}},
        {DeviceChanged, {"%1: the device is not the one identified before: nothing was written",
                         "%1：设备与之前识别的不同：未写入任何内容", "%1：先に識別したデバイスと異なります。何も書き込んでいません"}},
        {PromptDevice, {"  %1  %2  firmware %3  serial %4", "  %1  %2  固件 %3  序列号 %4", "  %1  %2  ファームウェア %3  シリアル %4"}},
        {PromptFile, {"  file %1: sections %2; %3 bytes; SHA-256 %4", "  文件 %1：段 %2；%3 字节；SHA-256 %4",
                      "  ファイル %1：セクション %2、%3 バイト、SHA-256 %4"}},
        {ConfirmWrite, {"Write into these %1 device(s)? [y/N] ", "写入以上 %1 台设备？[y/N] ", "これら %1 台のデバイスに書き込みますか？[y/N] "}},
        {WriteInterruptedBefore, {"write interrupted: write it again", "上次写入未完成：请重新写入", "書き込みが中断されました。もう一度書き込んでください"}},
        {CatalogueSaved, {"catalogue saved: %1 model(s)", "目录已保存：%1 个型号", "カタログを保存しました：%1 モデル"}},
        {CatalogueUnreachable, {"the catalogue cannot be fetched: %1", "无法获取目录：%1", "カタログを取得できません：%1"}},
        {UnknownModelHint, {"%1: the catalogue knows no model for version %2: run `zorix-cli catalogue` to fetch the current one, or write a file with `zorix-cli flash FILE --model NAME`",
                            "%1：目录中没有版本 %2 的型号：请运行 `zorix-cli catalogue` 获取最新目录，或用 `zorix-cli flash FILE --model NAME` 写入文件",
                            "%1：カタログにバージョン %2 のモデルがありません。`zorix-cli catalogue` で最新のカタログを取得するか、`zorix-cli flash FILE --model NAME` でファイルを書き込んでください"}},
        {Interrupted, {"interrupted: the writes begun have ended", "已中断：已开始的写入均已结束", "中断しました。開始した書き込みはすべて終わりました"}},
    };
    // Each enumerator of Message has a row, and this line depends on it: for a missing key find()
    // returns end(), which must not be dereferenced.
    return *table.find(message);
}

} // namespace

// With id 1, DeviceNotAttached gives "%1: no such DSP is attached", which .arg("/dev/hidraw0")
// turns into "/dev/hidraw0: no such DSP is attached".
QString text(Message message)
{
    const Texts &texts = entry(message);
    switch (languageId()) {
    case 2:
        // The bytes of the literal are taken as UTF-8, so the source must be saved and compiled in
        // that encoding, or the Chinese and Japanese texts come out garbled.
        return QString::fromUtf8(texts.chinese);
    case 3:
        return QString::fromUtf8(texts.japanese);
    default:
        return QString::fromUtf8(texts.english);
    }
}

} // namespace CliText
