// The ldf commands: info, node/frame/signal/schedule list and show, and
// schedule activate/deactivate, which turn an LDF schedule table into the
// daemon's runtime LIN schedule. Handlers take the words after the action
// (after the sub-action for the object families) and return 0 or 1.
#pragma once

#include "base/zmcli.h"

#include <cstddef>

int zmcli_ldf_info(int argc, char** argv);
int zmcli_ldf_node_list(int argc, char** argv);
int zmcli_ldf_node_show(int argc, char** argv);
int zmcli_ldf_frame_list(int argc, char** argv);
int zmcli_ldf_frame_show(int argc, char** argv);
int zmcli_ldf_signal_list(int argc, char** argv);
int zmcli_ldf_signal_show(int argc, char** argv);
int zmcli_ldf_schedule_list(int argc, char** argv);
int zmcli_ldf_schedule_show(int argc, char** argv);
int zmcli_ldf_schedule_activate(int argc, char** argv);
int zmcli_ldf_schedule_deactivate(int argc, char** argv);

// Where --database/--ldf lead. Files only until the database registry is
// wired in with zmcli_ldf_set_resolver; the signature is the registry's for
// type "ldf". Returns 0 on success, else -1 with the reason in `error`.
typedef int (*ZMCLI_LdfResolver)(const char* selector, char* path, std::size_t path_size, char* name,
                                 std::size_t name_size, char* error, std::size_t error_size);
void zmcli_ldf_set_resolver(ZMCLI_LdfResolver resolver);

int zmcli_ldf_resolve_file(const char* selector, char* path, std::size_t path_size, char* name, std::size_t name_size,
                           char* error, std::size_t error_size);
