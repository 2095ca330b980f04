// The registry's tables, defined in zmcli_command_table.cpp and read only
// through the accessors of zmcli_command.h elsewhere.
#pragma once

#include "base/zmcli_command_types.h"

extern const ZMCLI_CommandSpec g_commands[];
extern const int g_command_count;
extern const ZMCLI_CommandCategory g_command_categories[];
extern const int g_command_category_count;
extern const ZMCLI_CommandOption g_global_options[];
extern const int g_global_option_count;
