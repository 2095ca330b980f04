// The dbc commands: decode, encode, message list/show, signal list/show.
// Handlers take the words after the action (after the sub-action for the
// message and signal families) and return the exit code, 0 or 1.
#pragma once

int zmcli_dbc_decode(int argc, char** argv);
int zmcli_dbc_encode(int argc, char** argv);
int zmcli_dbc_message_list(int argc, char** argv);
int zmcli_dbc_message_show(int argc, char** argv);
int zmcli_dbc_signal_list(int argc, char** argv);
int zmcli_dbc_signal_show(int argc, char** argv);
