// Feeds arbitrary bytes to the readers of what model applications send and of the package cache
// record: the hub-message grammar and the JSON after the last "__M__".

#include "HubCommand.h"
#include "ModelAppRules.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const HubCommand command = HubCommand::parse(text);
    if (command.kind != HubCommand::None && command.first.size() + command.command.size() > text.size())
        __builtin_trap();
    ModelApp::installedVersion(text);
    return 0;
}
