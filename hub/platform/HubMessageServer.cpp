#include "HubMessageServer.h"

// Placeholder until the message server lands: keeps the library linkable.
HubMessageServer::~HubMessageServer() = default;
