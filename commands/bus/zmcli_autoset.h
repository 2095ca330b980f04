// channel autoset: bit-timing and termination detection on one channel,
// always run in this process with the channel held for the whole search.
#pragma once

int zmcli_channel_autoset_command(int argc, char** argv);
