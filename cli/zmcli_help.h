// Root, category and command help in text and JSON, answered from the
// registry without touching the library, hardware or daemon.
#pragma once

int zmcli_help_requested(int argc, char** argv);
int zmcli_help_run(int argc, char** argv);
void zmcli_help_print_root();
// "ZMCLI v..." in text, one JSON object in json/jsonl; on stdout.
void print_version();

// Lets JSON help tell which operations this build carries out ("implemented"
// beside "callable"); without it the member is left out.
void zmcli_help_set_implemented(int (*implemented)(const char* operation_id));
