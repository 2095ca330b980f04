// Help output. JSON help is the machine-readable command contract; it is
// written straight to stdout with its own escape (lower-case \u, no \b or \f
// short forms), distinct from the writer's.
#include "cli/zmcli_help.h"

#include "base/version.h"
#include "base/zmcli.h"
#include "base/zmcli_command.h"
#include "zmapi/zmapi.h"

#include <cstdio>
#include <cstring>

namespace {

// Callback set by zmcli_help_set_implemented. While it is null, no JSON help output carries an
// "implemented" member.
int (*g_implemented)(const char* operation_id) = nullptr;

// Help's JSON string: quote, escaped text, quote. nullptr is "".
void help_string(const char* text) {
    // Writes one JSON string literal and, unlike the profile writer, emits no \b or \f short
    // forms. A null pointer writes the empty string "", because the closing quote follows
    // directly.
    std::fputc('"', stdout);
    if (text != nullptr) {
        // Walks the text as unsigned bytes so that bytes of 0x80 and above reach the default
        // branch with a positive value. They are copied through unchanged, which leaves UTF-8
        // sequences intact.
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
            switch (*p) {
            case '"':
                std::fputs("\\\"", stdout);
                break;
            case '\\':
                std::fputs("\\\\", stdout);
                break;
            case '\n':
                std::fputs("\\n", stdout);
                break;
            case '\r':
                std::fputs("\\r", stdout);
                break;
            case '\t':
                std::fputs("\\t", stdout);
                break;
            default:
                if (*p < 0x20)
                    std::printf("\\u%04x", *p);
                else
                    std::fputc(*p, stdout);
            }
        }
    }
    std::fputc('"', stdout);
}

// Gives JSON null for an absent optional field instead of help_string's "". Consumers can then
// tell a field that is not set from one that is set to empty.
void help_nullable(const char* text) {
    if (text == nullptr)
        std::fputs("null", stdout);
    else
        help_string(text);
}

// Writes the command's policy as one object, with each enum turned into its name by the registry's
// name functions. If the metadata lookup fails, the member becomes null so the surrounding
// document stays well formed.
void print_metadata(const ZMCLI_CommandSpec* spec) {
    ZMCLI_CommandPolicy p;
    if (zmcli_command_metadata(spec, &p) != 0) {
        std::fputs("null", stdout);
        return;
    }
    std::fputs("{\"operation_id\":", stdout);
    help_string(p.operation_id);
    std::fputs(",\"permission\":", stdout);
    help_string(zmcli_command_permission_name(p.permission));
    std::fputs(",\"execution\":", stdout);
    help_string(zmcli_command_execution_name(p.execution));
    std::fputs(",\"http_policy\":", stdout);
    help_string(zmcli_command_http_policy_name(p.http_policy));
    // The two flags are written as bare JSON booleans. Every other policy member goes through
    // help_string.
    std::printf(",\"migrated\":%s,\"retryable\":%s,\"exposure_reason\":", p.migrated ? "true" : "false",
                p.retryable ? "true" : "false");
    help_string(p.exposure_reason);
    std::fputc('}', stdout);
}

// ",\"implemented\":true|false" when the build said what it carries out.
void print_implemented(const ZMCLI_CommandSpec* spec) {
    // With no callback registered, nothing at all is written, not even the comma. This is why each
    // caller puts it after the last member it writes itself.
    if (g_implemented == nullptr) return;
    char id[96];
    // Groups are always reported as false without calling the callback. A failed operation-id
    // lookup, for example an id that does not fit 96 bytes, also gives false.
    const bool yes = !spec->is_group && zmcli_command_operation_id(spec, id, sizeof id) == 0 && g_implemented(id) != 0;
    std::fputs(yes ? ",\"implemented\":true" : ",\"implemented\":false", stdout);
}

void print_path(const ZMCLI_CommandSpec* spec) {
    char path[96];
    // If the registry cannot build the path, it is written as "" rather than leaving the buffer
    // unset.
    if (zmcli_command_path(spec, path, sizeof path) != 0) path[0] = '\0';
    help_string(path);
}

// The kind and the callable flag always agree: a group is never callable and an operation always
// is.
void print_kind(const ZMCLI_CommandSpec* spec) {
    std::fputs(spec->is_group ? "\"kind\":\"group\",\"callable\":false" : "\"kind\":\"operation\",\"callable\":true",
               stdout);
}

// Writes a JSON array of option objects. A comma goes before every element except the first, so a
// count of 0 gives [].
void print_option_array(const ZMCLI_CommandOption* options, int count) {
    std::fputc('[', stdout);
    for (int i = 0; i < count; i++) {
        const ZMCLI_CommandOption* o = &options[i];
        char name[96];
        // Falls back to the fixed name "argument" when the registry cannot name the option, for
        // example a positional argument.
        if (zmcli_command_option_name(o, name, sizeof name) != 0) std::strcpy(name, "argument");
        if (i > 0) std::fputc(',', stdout);
        std::fputs("{\"syntax\":", stdout);
        help_string(o->syntax);
        std::fputs(",\"name\":", stdout);
        help_string(name);
        std::fputs(",\"value_type\":", stdout);
        help_string(zmcli_command_option_value_type(o));
        std::fputs(",\"required\":", stdout);
        help_string(o->required);
        std::fputs(",\"default\":", stdout);
        help_nullable(o->default_value);
        std::fputs(",\"unit\":", stdout);
        help_nullable(o->unit);
        std::fputs(",\"constraints\":", stdout);
        help_nullable(o->constraints);
        // The member is always an array, holding either the single exclusivity string or nothing.
        std::fputs(",\"mutually_exclusive_with\":[", stdout);
        if (o->mutually_exclusive_with != nullptr) help_string(o->mutually_exclusive_with);
        std::fputs("],\"description\":", stdout);
        help_string(o->description);
        std::fputc('}', stdout);
    }
    std::fputc(']', stdout);
}

void print_global_options_json() {
    // The global options are one contiguous table.
    print_option_array(zmcli_global_option_at(0), zmcli_global_option_count());
}

// Root JSON is one newline-terminated document. It holds the fixed contract data, every category,
// every registered command with its metadata, and the global option table.
void print_root_json() {
    std::fputs("{\"status\":\"ok\",\"level\":\"root\",\"program\":\"zmcli\",\"version\":", stdout);
    help_string(ZMCLI_VERSION);
    // The time units and output contract are literal text. They must stay in step with the text
    // help and with how commands actually format their output.
    std::fputs(
        ",\"time_units\":{\"timeout\":\"ms\",\"cycle\":\"ms\",\"interval\":\"ms\",\"delay\":\"ms\",\"duration\":\"s\"}"
        ",\"output_contract\":{\"bounded_json\":\"one document\",\"success_status\":\"ok\",\"failure_status\":"
        "\"error\",\"jsonl\":\"one object per event\",\"exit_codes\":[0,1]},\"categories\":[",
        stdout);
    // A category's single alias is published under the plural key "aliases", as a string or null.
    for (int i = 0; i < zmcli_command_category_count(); i++) {
        const ZMCLI_CommandCategory* c = zmcli_command_category_at(i);
        if (i > 0) std::fputc(',', stdout);
        std::fputs("{\"name\":", stdout);
        help_string(c->name);
        std::fputs(",\"summary\":", stdout);
        help_string(c->summary);
        std::fputs(",\"aliases\":", stdout);
        help_nullable(c->alias);
        std::fputc('}', stdout);
    }
    std::fputs("],\"commands\":[", stdout);
    for (int i = 0; i < zmcli_command_count(); i++) {
        const ZMCLI_CommandSpec* s = zmcli_command_at(i);
        if (i > 0) std::fputc(',', stdout);
        std::fputs("{\"path\":", stdout);
        print_path(s);
        std::fputs(",\"summary\":", stdout);
        help_string(s->summary);
        std::fputc(',', stdout);
        print_kind(s);
        std::fputs(",\"metadata\":", stdout);
        print_metadata(s);
        // Adds ",\"implemented\":..." only when a callback is registered, just before the command
        // object is closed.
        print_implemented(s);
        std::fputc('}', stdout);
    }
    std::fputs("],\"global_options\":", stdout);
    print_global_options_json();
    std::fputs("}\n", stdout);
}

// The text form of the root help. The alias suffix is printed only when the category has one.
void print_root_text() {
    std::printf("ZMCLI v%s - ZEMTRAX Command Line Interface\n", ZMCLI_VERSION);
    std::fputs("Usage: zmcli <category> <action> [options]\n", stdout);
    std::fputs("       zmcli help [category [action [subaction]]]\n\n", stdout);
    std::fputs("Categories:\n", stdout);
    for (int i = 0; i < zmcli_command_category_count(); i++) {
        const ZMCLI_CommandCategory* c = zmcli_command_category_at(i);
        std::printf("  %-10s %s%s%s\n", c->name, c->summary, c->alias != nullptr ? " Alias: " : "",
                    c->alias != nullptr ? c->alias : "");
    }
    std::fputs("\nTime units: timeout/cycle/interval/delay are milliseconds; duration is seconds.\n", stdout);
    std::fputs("Channel selection: SN/port is recommended; UID/port and legacy index are supported.\n", stdout);
    std::fputs("Use 'zmcli help <category>' or 'zmcli <category> <action> --help'.\n", stdout);
    std::fputs("Use '--format=json' for the machine-readable command contract.\n", stdout);
    std::fputs("Bounded JSON is one status=ok|error document; public exit codes are 0 and 1.\n", stdout);
}

// Lists only the commands whose category string equals this category's name. Both branches use the
// same filter, so JSON and text list the same set.
void print_category(const ZMCLI_CommandCategory* cat) {
    if (zmcli_format_is_json()) {
        std::fputs("{\"status\":\"ok\",\"level\":\"category\",\"category\":", stdout);
        help_string(cat->name);
        std::fputs(",\"summary\":", stdout);
        help_string(cat->summary);
        std::fputs(",\"commands\":[", stdout);
        bool first = true;
        for (int i = 0; i < zmcli_command_count(); i++) {
            const ZMCLI_CommandSpec* s = zmcli_command_at(i);
            // The first flag keeps commas between the matched commands only. Skipped entries must
            // not leave a stray separator.
            if (std::strcmp(s->category, cat->name) != 0) continue;
            if (!first) std::fputc(',', stdout);
            first = false;
            std::fputs("{\"path\":", stdout);
            print_path(s);
            std::fputs(",\"usage\":", stdout);
            help_string(s->usage);
            std::fputs(",\"summary\":", stdout);
            help_string(s->summary);
            std::fputc(',', stdout);
            print_kind(s);
            std::fputs(",\"metadata\":", stdout);
            print_metadata(s);
            print_implemented(s);
            std::fputc('}', stdout);
        }
        std::fputs("]}\n", stdout);
        return;
    }
    // Text layout pads usage to 28 columns, so longer usages push the summary to the right instead
    // of being cut.
    std::printf("zmcli %s - %s\n\n", cat->name, cat->summary);
    std::fputs("Commands:\n", stdout);
    for (int i = 0; i < zmcli_command_count(); i++) {
        const ZMCLI_CommandSpec* s = zmcli_command_at(i);
        if (std::strcmp(s->category, cat->name) == 0)
            std::printf("  %-28s %s\n", s->usage != nullptr ? s->usage : "", s->summary != nullptr ? s->summary : "");
    }
    std::printf("\nUse 'zmcli %s <action> [subaction] --help' for command options.\n", cat->name);
}

// Full help for one command. JSON adds metadata, options and global options. Text lists options
// with their required, default and unit notes, and then a fixed global-options line.
void print_command(const ZMCLI_CommandSpec* s) {
    if (zmcli_format_is_json()) {
        std::fputs("{\"status\":\"ok\",\"level\":\"command\",\"path\":", stdout);
        print_path(s);
        std::fputc(',', stdout);
        print_kind(s);
        std::fputs(",\"metadata\":", stdout);
        print_metadata(s);
        print_implemented(s);
        std::fputs(",\"usage\":", stdout);
        help_string(s->usage);
        std::fputs(",\"summary\":", stdout);
        help_string(s->summary);
        std::fputs(",\"arguments\":", stdout);
        help_nullable(s->arguments);
        std::fputs(",\"options\":", stdout);
        // The per-command option table is written with the same serializer as the global table, so
        // both arrays share one element shape.
        print_option_array(s->options, s->option_count);
        std::fputs(",\"global_options\":", stdout);
        print_global_options_json();
        std::fputs(",\"example\":", stdout);
        help_nullable(s->example);
        std::fputs(",\"notes\":", stdout);
        help_nullable(s->notes);
        std::fputs("}\n", stdout);
        return;
    }
    // Null usage or summary prints as empty text, because printf must not be handed a null %s.
    std::printf("Usage: %s\n\n%s\n", s->usage != nullptr ? s->usage : "", s->summary != nullptr ? s->summary : "");
    if (s->arguments != nullptr) std::printf("\nArguments:\n  %s\n", s->arguments);
    if (s->option_count > 0) {
        std::fputs("\nOptions:\n", stdout);
        for (int i = 0; i < s->option_count; i++) {
            const ZMCLI_CommandOption* o = &s->options[i];
            std::printf("  %-42s %s", o->syntax, o->description != nullptr ? o->description : "");
            if (o->required != nullptr) std::printf(" [required: %s]", o->required);
            if (o->default_value != nullptr) std::printf(" [default: %s]", o->default_value);
            if (o->unit != nullptr) std::printf(" [unit: %s]", o->unit);
            std::fputc('\n', stdout);
        }
    }
    if (s->example != nullptr) std::printf("\nExample:\n  %s\n", s->example);
    if (s->notes != nullptr) std::printf("\nNotes:\n  %s\n", s->notes);
    std::fputs(
        "\nGlobal options: --format=<text|json|jsonl|csv>, --to=<URL>, --project=<directory>, --verbose, --help\n",
        stdout);
}

// Error document for a help target that cannot be resolved. The category is always a string.
// Action and subaction are null when the user did not give them.
void print_unknown_target_json(const char* category, const char* action, const char* subaction) {
    std::fputs("{\"status\":\"error\",\"message\":\"unknown help target\",\"category\":", stdout);
    help_string(category);
    std::fputs(",\"action\":", stdout);
    help_nullable(action);
    std::fputs(",\"subaction\":", stdout);
    help_nullable(subaction);
    std::fputs("}\n", stdout);
}

} // namespace

// Returns 1 when the arguments ask for help: either the first element is "help", or "--help" or
// "-h" appears anywhere. Null entries are skipped.
int zmcli_help_requested(int argc, char** argv) {
    // An empty or missing argument vector never counts as a help request.
    if (argc < 1 || argv == nullptr) return 0;
    if (argv[0] != nullptr && std::strcmp(argv[0], "help") == 0) return 1;
    for (int i = 0; i < argc; i++)
        if (argv[i] != nullptr && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) return 1;
    return 0;
}

void zmcli_help_print_root() {
    if (zmcli_format_is_json())
        print_root_json();
    else
        print_root_text();
}

// Resolves up to three positional words into command, category or root help. It returns 0 when
// something was printed, and 1 for an unknown target after printing an error and the nearest
// listing.
int zmcli_help_run(int argc, char** argv) {
    int start = 0;
    // A leading "help" word is dropped before collecting words. "help" on its own prints the root
    // help directly.
    if (argc >= 1 && argv[0] != nullptr && std::strcmp(argv[0], "help") == 0) {
        if (argc == 1) {
            zmcli_help_print_root();
            return 0;
        }
        start = 1;
    }
    // Word slots stay null when not filled. This lets words[1] and words[2] be passed on as
    // "absent".
    const char* words[3] = {nullptr, nullptr, nullptr};
    int n = 0;
    // Collects at most three words. Arguments starting with '-' are skipped as options, and
    // collecting stops at "--help" or "-h". So "bus send --help extra" yields just bus and send.
    for (int i = start; i < argc && n < 3; i++) {
        const char* w = argv[i];
        if (w == nullptr) continue;
        if (std::strcmp(w, "--help") == 0 || std::strcmp(w, "-h") == 0) break;
        if (w[0] == '-') continue;
        words[n++] = w;
    }
    // Only options, or nothing after "help", fall back to the root help.
    if (n == 0) {
        zmcli_help_print_root();
        return 0;
    }
    // Three words are first tried as category, action and subaction. If that finds nothing, the
    // code goes on with just the first two.
    if (n == 3) {
        const ZMCLI_CommandSpec* s = zmcli_command_find(words[0], words[1], words[2]);
        if (s != nullptr) {
            print_command(s);
            return 0;
        }
    }
    // Looks up category plus action, or for a single word a command registered under the category
    // alone. This lookup runs before any category listing is tried.
    const ZMCLI_CommandSpec* s = zmcli_command_find(words[0], n >= 2 ? words[1] : nullptr, nullptr);
    if (s != nullptr) {
        print_command(s);
        return 0;
    }
    // The category is known but no command matched. With a single word this is a listing request.
    // With more words, the action is unknown.
    const ZMCLI_CommandCategory* cat = zmcli_command_category_find(words[0]);
    if (cat != nullptr) {
        if (n == 1) {
            print_category(cat);
            return 0;
        }
        if (zmcli_format_is_json()) {
            print_unknown_target_json(words[0], words[1], words[2]);
        } else {
            // Stdout is flushed before the error goes to stderr, so text already printed appears
            // first when both streams share a terminal.
            std::fflush(stdout);
            std::fprintf(stderr, "ERROR: unknown %s action '%s'\n", words[0], words[1]);
            print_category(cat);
        }
        return 1;
    }
    // Neither a command nor a category matched. Text mode shows the root text listing after the
    // error, whatever format was selected.
    if (zmcli_format_is_json()) {
        print_unknown_target_json(words[0], words[1], words[2]);
    } else {
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: unknown help category '%s'\n", words[0]);
        print_root_text();
    }
    return 1;
}

// Registers or clears (with nullptr) the callback that print_implemented queries for each
// non-group command.
void zmcli_help_set_implemented(int (*implemented)(const char* operation_id)) {
    g_implemented = implemented;
}

// The library header version is printed as eight upper-case hex digits. Version, build and commit
// strings are inserted as they are.
void print_version() {
    if (zmcli_format_is_json())
        std::printf("{\"status\":\"ok\",\"version\":\"%s\",\"build_number\":\"%s\",\"git_commit\":\"%s\","
                    "\"zmapi_header_version\":\"0x%08X\"}\n",
                    ZMCLI_VERSION, ZMCLI_BUILD_NUMBER, ZMCLI_GIT_COMMIT, ZM_LIBRARY_VERSION);
    else
        std::printf("ZMCLI v%s (build %s, commit %s, ZMAPI 0x%08X)\n", ZMCLI_VERSION, ZMCLI_BUILD_NUMBER,
                    ZMCLI_GIT_COMMIT, ZM_LIBRARY_VERSION);
}
