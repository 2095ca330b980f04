// Process entry of zmcli.
#include "cli/version.h"
#include "zmapi/zmapi.h"

#include <cstdio>
#include <cstring>

static void print_version() {
    std::printf("ZMCLI v%s (build %s, commit %s, ZMAPI 0x%08X)\n", ZMCLI_VERSION, ZMCLI_BUILD_NUMBER,
                ZMCLI_GIT_COMMIT, ZM_LIBRARY_VERSION);
}

static void print_root_help() {
    std::printf("ZMCLI v%s - ZEMTRAX Command Line Interface\n", ZMCLI_VERSION);
    std::printf("Usage: zmcli <category> <action> [options]\n");
    std::printf("       zmcli help [category [action [subaction]]]\n");
}

int main(int argc, char** argv) {
    if (argc < 2) {
        print_root_help();
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0 ||
        std::strcmp(argv[1], "version") == 0) {
        print_version();
        return 0;
    }
    if (std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        print_root_help();
        return 0;
    }
    std::fprintf(stderr, "ERROR: unknown category '%s'\n", argv[1]);
    return 1;
}
