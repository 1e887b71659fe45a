/*
 * Keeps the behaviours in a function-local static, built on first use, so static initialisers
 * elsewhere can register in any order.
 */
#include "VirtualDspBehaviour.h"

std::vector<std::unique_ptr<VirtualDspBehaviour>> &VirtualDspBehaviour::registry()
{
    static std::vector<std::unique_ptr<VirtualDspBehaviour>> behaviours;
    return behaviours;
}

bool VirtualDspBehaviour::add(std::unique_ptr<VirtualDspBehaviour> behaviour)
{
    registry().push_back(std::move(behaviour));
    return true;
}
