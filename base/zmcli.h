// Shared front-end helpers every command uses: the process configuration,
// the error and warning printers (their output is zmcli's error contract),
// option lookup and the CLI's own status texts.
#pragma once

#include <cstdarg>
#include <cstdint>

enum ZMCLI_OutputFormat : int32_t {
    ZMCLI_FORMAT_TEXT = 0,
    ZMCLI_FORMAT_JSON = 1,
    ZMCLI_FORMAT_JSONL = 2,
    ZMCLI_FORMAT_CSV = 3,
};

struct ZMCLI_Config {
    ZMCLI_OutputFormat format;
    const char* daemon_endpoint; // --to=, stored only
    const char* project_dir;     // --project, nullptr when absent
    int32_t verbose;             // --verbose
};

// Written once by main before any command runs.
extern ZMCLI_Config g_config;

inline bool zmcli_format_is_json() {
    return g_config.format == ZMCLI_FORMAT_JSON || g_config.format == ZMCLI_FORMAT_JSONL;
}

// Command handlers: word count and word vector, exit code 0 or 1.
typedef int (*ZMCLI_Handler)(int argc, char** argv);

// Error printers. Text/csv: "ERROR: <message>" on stderr. json/jsonl: one
// error document on stdout.
void zmcli_print_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void zmcli_print_error_code(const char* code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Warnings: jsonl prints a warning event on stdout; other formats
// "WARN: <message>" on stderr.
void zmcli_print_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// JSON escape of text on stdout, without the quotes. nullptr prints nothing.
void zmcli_print_json_string(const char* text);
// Heap text (free()), nullptr when formatting fails or exceeds 1 MiB.
char* zmcli_vformat_alloc(const char* fmt, va_list ap);

// --name=value / --name value lookup; nullptr when absent. Points into argv.
const char* zmcli_get_option(int argc, char** argv, const char* name);
// 1 when a word equals name or --name exactly.
int zmcli_has_flag(int argc, char** argv, const char* name);

// The CLI's wording for a library status code ("Bus off", ...).
const char* zmcli_status_to_string(uint32_t status);


// Removes the global options (--format=, --to=, --project[=], --verbose)
// from args, wherever they stand, applies them to g_config and packs the
// remaining words, in order, into words (capacity count). "--format json"
// (a separate word naming an output format) counts as --format=json; any
// other --format stays among the words for validation. Returns the number
// of words, or -1 after printing "--project requires a directory".
int zmcli_apply_global_options(int count, char** args, char** words);
