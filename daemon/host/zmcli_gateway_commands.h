// zmcli gateway start|stop|status from any zmcli process: the command runs
// in the daemon; start brings up a daemon for it when none runs.
#pragma once

int zmcli_gateway_start(int argc, char** argv);
int zmcli_gateway_stop(int argc, char** argv);
int zmcli_gateway_status(int argc, char** argv);
