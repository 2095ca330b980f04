// The daemon's side of the Web service: the `web start|stop|status`
// commands and the hook table over the slot table and traffic commands.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "daemon/services/web/zmcli_web.h"

// Normalised arguments ("web", action, options). Writes the reply.
void daemon_web_command(const std::vector<std::string>& args, bool json, char* reply, std::size_t capacity);
// The daemon's hooks (each takes the command lock itself).
ZMCLI_WebBackend daemon_web_backend();
