// Per-user state and configuration directories, created on demand, and the
// lookup of packaged resources relative to the install tree.
#pragma once

#include <cstddef>

// First of $ZMCLI_STATE_DIR, $LOCALAPPDATA/ZEMTRAX/ZMCLI, $USERPROFILE/.zmcli,
// then $XDG_STATE_HOME/zmcli or $HOME/.local/state/zmcli; created (0700).
int zmcli_get_state_dir(char* buffer, std::size_t size);
// First of $ZMCLI_CONFIG_HOME, $LOCALAPPDATA/ZEMTRAX/ZMCLI/config,
// $USERPROFILE/.zmcli/config, then $XDG_CONFIG_HOME/zmcli or
// $HOME/.config/zmcli; created (0700).
int zmcli_get_config_dir(char* buffer, std::size_t size);
// Creates every missing component of path with mode 0700; 0 when the whole
// path is a directory afterwards.
int zmcli_make_dirs(const char* path);
// Path of the first readable candidate for a packaged resource: under
// $ZMCLI_HOME/share/zmcli, $ZMCLI_HOME, the program's directory, and
// <program dir>/../share/zmcli; data resources finally also relative to the
// current directory.
int zmcli_resolve_resource(const char* name, char* buffer, std::size_t size);
// The same for resources that are executed or installed (helper scripts,
// plug-ins, skill files): never taken from the current directory.
int zmcli_resolve_executable_resource(const char* name, char* buffer, std::size_t size);
// 1 when name is a resource that is run or installed rather than read.
int zmcli_resource_is_executable(const char* name);
