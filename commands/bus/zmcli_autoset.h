// channel autoset: bit-timing and termination detection on one channel,
// always run in this process with the channel held for the whole search.
#pragma once

int zmcli_channel_autoset_command(int argc, char** argv);
// The probe that says whether a daemon runs (it holds channels open).
void zmcli_autoset_set_daemon_probe(int (*daemon_running)());
