// The a2l commands: load (the registry's load for type "a2l"), info, and
// list/show of measurements and characteristics. Handlers take the words
// after the action (after the sub-action for the object families) and return
// 0 or 1.
#pragma once

int zmcli_a2l_load(int argc, char** argv);
int zmcli_a2l_info(int argc, char** argv);
int zmcli_a2l_measurement_list(int argc, char** argv);
int zmcli_a2l_measurement_show(int argc, char** argv);
int zmcli_a2l_characteristic_list(int argc, char** argv);
int zmcli_a2l_characteristic_show(int argc, char** argv);
