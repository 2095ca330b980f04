// Process entry of zmcli. The start-up order is fixed: each step sees only
// what the earlier ones left.
#include "base/zmcli.h"
#include "base/zmcli_command.h"
#include "cli/zmcli_dispatch.h"
#include "cli/zmcli_help.h"
#include "commands/diag/zmcli_seedkey.h"
#include "zmapi/zmapi.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Runs the daemon entry through its hook. A build without one reports that on stderr, and any
// nonzero daemon result becomes exit code 1.
int run_daemon_process(int argc, char** argv) {
    if (g_zmcli_hooks.daemon_main == nullptr) {
        std::fprintf(stderr, "Daemon: not available in this build\n");
        return 1;
    }
    return g_zmcli_hooks.daemon_main(argc, argv) == 0 ? 0 : 1;
}

// Initialises the library around exactly one dispatch and uninitialises it afterwards, whatever
// the command returned.
int run_with_library(int argc, char** argv) {
    const uint32_t status = zmcli_library_init();
    // Already initialised is fine.
    if ((status & 0xFBFFFFFFu) != ZM_ERROR_OK) {
        zmcli_print_error("ZM_Init failed: %s (0x%X)", zmcli_status_to_string(status), status);
        return 1;
    }
    const int rc = dispatch_command(argc, argv);
    zmcli_library_uninit();
    return rc;
}

bool eq(const char* a, const char* b) {
    return a != nullptr && std::strcmp(a, b) == 0;
}

} // namespace

// The seed/key child, an empty command line, the version flags and the daemon entry all see the
// raw argv. Every other command goes through global option extraction, the format check, help and
// option validation before any handler runs.
int main(int argc, char** argv) {
    // A seed/key child runs the algorithm library and nothing else.
    if (argc >= 2 && eq(argv[1], ZMCLI_SEEDKEY_VERB)) return zmcli_seedkey_child_main(argc - 2, argv + 2);
    if (argc < 2) {
        zmcli_help_print_root();
        return 0;
    }
    if (eq(argv[1], "--version") || eq(argv[1], "-v")) {
        print_version();
        return 0;
    }
    if (eq(argv[1], "__daemon__")) return run_daemon_process(argc - 2, argv + 2);

    // Extraction takes argc-1 words, so argc slots always have room for the words it keeps.
    std::vector<char*> storage(static_cast<std::size_t>(argc));
    char** words = storage.data();
    const int n = zmcli_apply_global_options(argc - 1, argv + 1, words);
    if (n < 0) return 1;
    // Only global options were given. dispatch_command then sees no words, prints the root help
    // and returns 1.
    if (n == 0) return run_with_library(0, words);

    char message[512];
    if (zmcli_command_validate_global_format(n, words, message, sizeof message) != 0) {
        zmcli_print_error("%s", message);
        return 1;
    }

    // Help has to know which operations this build implements before it can answer.
    zmcli_help_set_implemented(zmcli_operation_implemented);
    if (zmcli_help_requested(n, words)) return zmcli_help_run(n, words);

    if (zmcli_command_validate_format(n, words, g_config.format, message, sizeof message) != 0) {
        // Advice to change the format leads nowhere when the command is absent.
        if (zmcli_refuse_unimplemented(n, words) != 0) return 1;
        zmcli_print_error("%s", message);
        return 1;
    }
    if (zmcli_command_validate_options(n, words, message, sizeof message) != 0) {
        zmcli_print_error("%s", message);
        return 1;
    }

    const char* cat = words[0];
    const char* act = n > 1 ? words[1] : nullptr;
    if (eq(cat, "version")) {
        print_version();
        return 0;
    }
    // These categories, and the others returned before run_with_library, run their handlers
    // without initialising the library.
    if (eq(cat, "update")) return zmcli_run_handler("update", n - 1, words + 1);
    if (eq(cat, "ai")) {
        if (act == nullptr) {
            zmcli_print_error("ai requires an action");
            return 1;
        }
        if (!eq(act, "setup") && !eq(act, "status")) {
            zmcli_print_error("unknown ai action '%s'", act);
            return 1;
        }
        return zmcli_run_handler(eq(act, "setup") ? "ai.setup" : "ai.status", n - 2, words + 2);
    }
    if (eq(cat, "bench")) {
        if (act == nullptr) {
            zmcli_print_error("bench requires an action");
            return 1;
        }
        // Only bench validate with the hardware flag goes on to the library path below; every
        // other bench action runs its handler here.
        const bool hardware = eq(act, "validate") && zmcli_has_flag(n - 2, words + 2, "hardware");
        if (!hardware) {
            if (!eq(act, "init") && !eq(act, "show") && !eq(act, "validate") && !eq(act, "import")) {
                zmcli_print_error("unknown bench action '%s'", act);
                return 1;
            }
            char id[32];
            std::snprintf(id, sizeof id, "bench.%s", act);
            return zmcli_run_handler(id, n - 2, words + 2);
        }
    }
    if (eq(cat, "checksum")) return zmcli_run_handler("checksum", n - 1, words + 1);
    if (eq(cat, "convert")) return zmcli_run_handler("convert", n - 1, words + 1);
    if (eq(cat, "database") || eq(cat, "dbc") || eq(cat, "ldf") || eq(cat, "a2l"))
        return dispatch_database_command(cat, act, n > 2 ? n - 2 : 0, words + (n > 2 ? 2 : n));
    // A failing uds dtc pre-check ends with 1; a passing one continues to the library path like
    // any other command.
    if (eq(cat, "uds") && eq(act, "dtc") && g_zmcli_hooks.uds_dtc_prevalidate != nullptr &&
        g_zmcli_hooks.uds_dtc_prevalidate(n - 2, words + 2) != 0)
        return 1;
    if (eq(cat, "modbus")) return dispatch_command(n, words);

    // Gives the bench hook all the command words before the library starts; a nonzero answer ends
    // with 1.
    if (g_zmcli_hooks.bench_expand_channels != nullptr && g_zmcli_hooks.bench_expand_channels(n, words) != 0) return 1;
    return run_with_library(n, words);
}
