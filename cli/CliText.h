#pragma once
// The command line's messages in the hub's language: its saved setting ("setting"/"langID": 1 English,
// 2 Chinese, 3 Japanese), else Japanese, as the hub chooses it.

#include <QString>

namespace CliText {

enum Message {
    NoDevice,
    DeviceNotAttached,
    DeviceHeld,
    NoClaimFolder,
    NoAnswer,
    SeveralDevices,
    FileUnreadable,
    FileRefusedTooLarge,
    FileRefusedTooShort,
    FileRefusedNoSection,
    FileRefusedDspShort,
    WriteLost,
    NotBack,
    ServerUnreachable,
    FetchFailed,
    NoOffer,
    Confirm,
    Cancelled,
    UnknownModel,
    Done,
    WriteGoesOn,
    NotStarted,
    BeingWritten,
    FileRefusedImplausibleDsp,
    FileRefusedShortSection,
    ModelMismatch,
    ModelUnknownForFile,
    NoIntent,
    DeviceChanged,
    PromptDevice,
    PromptFile,
    ConfirmWrite,
    WriteInterruptedBefore,
    CatalogueSaved,
    CatalogueUnreachable,
    UnknownModelHint,
    Interrupted,
    NotSameDevice,
};

// The hub's language setting.
int languageId();
// The text of a message in the hub's language; %1, %2 are filled by the caller.
QString text(Message message);

} // namespace CliText
