// `convert`: ASC <-> BLF conversion of CAN, CAN FD and LIN frames, streamed
// frame by frame into a temporary file that replaces the output on success.
#pragma once

int zmcli_convert(int argc, char** argv);
