// Client side of `web start`: where the token comes from. The secret reaches
// the daemon only over the IPC, never on the daemon's command line.
#pragma once

#include <string>
#include <vector>

// Rewrites the words of `web start`: --token-file=<path> (a regular file of
// this user not accessible by group or others) or ZMCLI_WEB_TOKEN become
// --token=<secret>; a --token= given on the command line is kept with a
// warning. 0, or 1 after printing the error.
int zmcli_web_client_prepare(int argc, char** argv, std::vector<std::string>* out);
