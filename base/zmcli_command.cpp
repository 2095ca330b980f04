// Registry lookups, request resolution and validation. Everything here is a
// linear scan of the constant tables and works in caller buffers: no heap.
#include "base/zmcli_command.h"

#include "base/zmcli_command_table.h"

#include <cstdio>
#include <cstring>

namespace {

// Two nullptr fields count as equal. This lets zmcli_command_find match rows with no action or
// subaction when the caller passes nullptr.
bool word_eq(const char* field, const char* word) {
    if (field == nullptr || word == nullptr) return field == word;
    return std::strcmp(field, word) == 0;
}

bool starts_with_dash(const char* w) {
    return w != nullptr && w[0] == '-';
}

// Characters that end an option name inside a syntax text.
bool syntax_name_end(char c) {
    // Example: in "--count=<N>" the name "count" ends at '='.
    return c == '\0' || c == ')' || c == ',' || c == '|' || c == '=' || c == ']' || c == ' ';
}

// Finds "--name" in a syntax text. *with_value tells whether that spelling
// is followed by "=" (the option takes a value).
bool syntax_declares(const char* syntax, const char* name, std::size_t len, bool* with_value = nullptr) {
    // Example: syntax "[--count=<N>]" with name "count" and len 5 finds start at "count", stops at
    // '=', matches the length and bytes, and sets *with_value to true. "--counter" would fail the
    // length test and scanning would go on.
    if (syntax == nullptr) return false;
    for (const char* p = std::strstr(syntax, "--"); p != nullptr; p = std::strstr(p, "--")) {
        const char* start = p + 2;
        // A "--" directly followed by a delimiter names nothing, so scanning resumes after it.
        if (syntax_name_end(*start)) {
            p = start;
            continue;
        }
        const char* end = start;
        while (!syntax_name_end(*end)) end++;
        if (static_cast<std::size_t>(end - start) == len && std::memcmp(start, name, len) == 0) {
            if (with_value != nullptr) *with_value = *end == '=';
            return true;
        }
        // Continuing from end lets one syntax text declare several spellings, as in "--a|--b".
        p = end;
    }
    return false;
}

bool is_format_word(const char* w) {
    // Accepts "--format" and "--format=..." but not longer words such as "--formats".
    return w != nullptr && std::strncmp(w, "--format", 8) == 0 && (w[8] == '\0' || w[8] == '=');
}

bool is_global_format(const char* v) {
    return std::strcmp(v, "text") == 0 || std::strcmp(v, "json") == 0 || std::strcmp(v, "jsonl") == 0 ||
           std::strcmp(v, "csv") == 0;
}

void set_message(char* message, std::size_t size, const char* text) {
    // Copies text cut to size; a nullptr buffer or zero size is ignored.
    if (message != nullptr && size > 0) std::snprintf(message, size, "%s", text);
}

} // namespace

int zmcli_command_count() {
    return g_command_count;
}

const ZMCLI_CommandSpec* zmcli_command_at(int index) {
    // Out-of-range indices, including negative ones, give nullptr rather than reading past the
    // constant table.
    return index >= 0 && index < g_command_count ? &g_commands[index] : nullptr;
}

int zmcli_command_category_count() {
    return g_command_category_count;
}

const ZMCLI_CommandCategory* zmcli_command_category_at(int index) {
    return index >= 0 && index < g_command_category_count ? &g_command_categories[index] : nullptr;
}

const ZMCLI_CommandCategory* zmcli_command_category_find(const char* name) {
    if (name == nullptr) return nullptr;
    for (int i = 0; i < g_command_category_count; i++)
        if (std::strcmp(g_command_categories[i].name, name) == 0) return &g_command_categories[i];
    return nullptr;
}

int zmcli_global_option_count() {
    return g_global_option_count;
}

const ZMCLI_CommandOption* zmcli_global_option_at(int index) {
    return index >= 0 && index < g_global_option_count ? &g_global_options[index] : nullptr;
}

// Rows are compared field by field with word_eq, so a nullptr action only finds a row whose action
// is also nullptr. The first matching row in table order is returned.
const ZMCLI_CommandSpec* zmcli_command_find(const char* category, const char* action, const char* subaction) {
    if (category == nullptr) return nullptr;
    for (int i = 0; i < g_command_count; i++) {
        const ZMCLI_CommandSpec& c = g_commands[i];
        if (word_eq(c.category, category) && word_eq(c.action, action) && word_eq(c.subaction, subaction)) return &c;
    }
    return nullptr;
}

namespace {

int join_path(const ZMCLI_CommandSpec* spec, char* buffer, std::size_t size, char separator) {
    // Rejects rows without a category and empty buffers; every later branch can write at least the
    // terminator.
    if (spec == nullptr || buffer == nullptr || size == 0 || spec->category == nullptr) return -1;
    int n;
    if (spec->action == nullptr)
        n = std::snprintf(buffer, size, "%s", spec->category);
    else if (spec->subaction == nullptr)
        n = std::snprintf(buffer, size, "%s%c%s", spec->category, separator, spec->action);
    else
        n = std::snprintf(buffer, size, "%s%c%s%c%s", spec->category, separator, spec->action, separator,
                          spec->subaction);
    // On truncation the buffer is emptied and -1 returned, so a partial path is never used. For
    // example, category "message" and action "send" give "message send" in a 13-byte buffer, and
    // truncation in 12 bytes.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

} // namespace

int zmcli_command_path(const ZMCLI_CommandSpec* spec, char* buffer, std::size_t size) {
    return join_path(spec, buffer, size, ' ');
}

int zmcli_command_operation_id(const ZMCLI_CommandSpec* spec, char* buffer, std::size_t size) {
    return join_path(spec, buffer, size, '.');
}

namespace {

// Matches one word of an operation id: returns the rest after the word and
// its "." separator ("" at the end), or nullptr when the word differs.
const char* match_word(const char* id, const char* word) {
    // "messages" against word "message" fails because the next character is 's', not '.' or the
    // end.
    const std::size_t n = std::strlen(word);
    if (std::strncmp(id, word, n) != 0) return nullptr;
    if (id[n] == '\0') return id + n;
    return id[n] == '.' ? id + n + 1 : nullptr;
}

} // namespace

const ZMCLI_CommandSpec* zmcli_command_find_operation(const char* operation_id) {
    // Group rows are skipped, so an id naming only a group never resolves here.
    if (operation_id == nullptr) return nullptr;
    for (int i = 0; i < g_command_count; i++) {
        const ZMCLI_CommandSpec* c = &g_commands[i];
        if (c->is_group) continue;
        const char* rest = match_word(operation_id, c->category);
        // If a row has an action but the id has ended, the row cannot match. The same rule applies
        // below to subactions.
        if (rest != nullptr && c->action != nullptr && *rest != '\0')
            rest = match_word(rest, c->action);
        else if (rest != nullptr && c->action != nullptr)
            rest = nullptr;
        // The final test after this also rejects a trailing dot: "message." leaves rest empty just
        // after '.', so it matches no row.
        if (rest != nullptr && c->subaction != nullptr && *rest != '\0')
            rest = match_word(rest, c->subaction);
        else if (rest != nullptr && c->subaction != nullptr)
            rest = nullptr;
        // The whole id must be used: "message.send.x" is not "message.send".
        if (rest != nullptr && *rest == '\0' && (rest == operation_id || rest[-1] != '.')) return c;
    }
    return nullptr;
}

int zmcli_command_metadata(const ZMCLI_CommandSpec* spec, ZMCLI_CommandPolicy* out) {
    // Groups and rows without a policy have no metadata. out->operation_id is filled first, and a
    // failure there returns -1 with the policy fields untouched.
    if (spec == nullptr || out == nullptr || spec->is_group || spec->policy == nullptr) return -1;
    if (zmcli_command_operation_id(spec, out->operation_id, sizeof out->operation_id) != 0) return -1;
    out->permission = spec->policy->permission;
    out->execution = spec->policy->execution;
    out->http_policy = spec->policy->http_policy;
    out->retryable = spec->policy->retryable;
    out->migrated = spec->policy->migrated;
    out->exposure_reason = spec->policy->exposure_reason;
    return 0;
}

int zmcli_command_policy_find(const char* operation_id, ZMCLI_CommandPolicy* out) {
    return zmcli_command_metadata(zmcli_command_find_operation(operation_id), out);
}

const char* zmcli_command_permission_name(int32_t value) {
    static const char* const names[] = {"read", "bus-write", "host-file-write", "service-admin", "device-disruptive"};
    // The index is the stored enum value; anything outside the five names reads as "unknown". The
    // two functions below work the same way.
    return value >= 0 && value < 5 ? names[value] : "unknown";
}

const char* zmcli_command_execution_name(int32_t value) {
    static const char* const names[] = {"local", "daemon", "job"};
    return value >= 0 && value < 3 ? names[value] : "unknown";
}

const char* zmcli_command_http_policy_name(int32_t value) {
    static const char* const names[] = {"disabled", "read", "mutate", "job"};
    return value >= 0 && value < 4 ? names[value] : "unknown";
}

int zmcli_command_option_name(const ZMCLI_CommandOption* option, char* buffer, std::size_t size) {
    if (option == nullptr || option->syntax == nullptr || buffer == nullptr || size == 0) return -1;
    const char* p = option->syntax;
    while (*p == ' ' || *p == '(' || *p == '[') p++;
    if (p[0] == '-' && p[1] == '-')
        p += 2;
    else if (p[0] == '<')
        p += 1;
    const char* end = p;
    while (*end != '\0' && *end != ' ' && *end != ']' && *end != '|' && *end != ')' && *end != ',' && *end != '=' &&
           *end != '>')
        end++;
    const std::size_t len = static_cast<std::size_t>(end - p);
    // An empty name or one that does not fit with its terminator returns -1 and leaves buffer
    // unchanged.
    if (len == 0 || len + 1 > size) return -1;
    std::memcpy(buffer, p, len);
    buffer[len] = '\0';
    return 0;
}

const char* zmcli_command_option_value_type(const ZMCLI_CommandOption* option) {
    if (option == nullptr || option->syntax == nullptr) return "string";
    if (option->value_type != nullptr && option->value_type[0] != '\0') return option->value_type;
    const char* s = option->syntax;
    // The checks run in order: an explicit value_type, then a dashed syntax with no '=' as
    // boolean, then integer units, then integer placeholders, then a placeholder with '|' as enum,
    // else string. The boolean test needs "--" at the very start, so "[--flag]" falls through to
    // later checks.
    if (s[0] == '-' && s[1] == '-' && std::strchr(s, '=') == nullptr) return "boolean";
    if (option->unit != nullptr) {
        static const char* const integer_units[] = {"ms", "s", "bps", "kbps", "ohm", "events"};
        for (const char* u : integer_units)
            if (std::strcmp(option->unit, u) == 0) return "integer";
    }
    if (std::strstr(s, "<count>") || std::strstr(s, "<index>") || std::strstr(s, "<byte>") || std::strstr(s, "<port>"))
        return "integer";
    if (std::strchr(s, '<') != nullptr && std::strchr(s, '|') != nullptr) return "enum";
    return "string";
}

int zmcli_command_accepts_option(const ZMCLI_CommandSpec* spec, const char* name, std::size_t name_len) {
    if (spec == nullptr || name == nullptr || name_len == 0) return 0;
    // Any option whose syntax declares the name is enough.
    for (int i = 0; i < spec->option_count; i++)
        if (syntax_declares(spec->options[i].syntax, name, name_len)) return 1;
    return 0;
}

int zmcli_command_option_requires_value(const ZMCLI_CommandSpec* spec, const char* name, std::size_t name_len) {
    if (spec == nullptr || name == nullptr || name_len == 0) return 0;
    // Returns 0 both when some spelling has no '=' and when no spelling declares the name at all.
    bool valued = false;
    for (int i = 0; i < spec->option_count; i++) {
        bool with_value = false;
        if (!syntax_declares(spec->options[i].syntax, name, name_len, &with_value)) continue;
        // A spelling without "=" anywhere makes the value optional.
        if (!with_value) return 0;
        valued = true;
    }
    return valued ? 1 : 0;
}

int zmcli_command_request_init(ZMCLI_CommandRequest* out, int argc, char** argv, ZMCLI_OutputFormat format,
                               void* caller, char* operation_id, std::size_t operation_id_size, char* message,
                               std::size_t message_size) {
    // The message is cleared up front so a success leaves it empty.
    if (message != nullptr && message_size > 0) message[0] = '\0';
    if (out == nullptr || argc < 1 || argv == nullptr || argv[0] == nullptr || operation_id == nullptr ||
        operation_id_size == 0) {
        set_message(message, message_size, "empty command request");
        return -1;
    }
    const ZMCLI_CommandSpec* spec = nullptr;
    int used = 0;
    // The longest path is tried first: three words, then two, then one. Words starting with '-'
    // never count as path words. For {"message","send","--id=1"}, argv[2] starts with '-', so the
    // two-word lookup runs and path_words becomes 2.
    if (argc >= 3 && argv[1] != nullptr && argv[2] != nullptr && !starts_with_dash(argv[2])) {
        spec = zmcli_command_find(argv[0], argv[1], argv[2]);
        used = 3;
    }
    if (spec == nullptr && argc >= 2 && argv[1] != nullptr && !starts_with_dash(argv[1])) {
        spec = zmcli_command_find(argv[0], argv[1], nullptr);
        used = 2;
    }
    if (spec == nullptr) {
        spec = zmcli_command_find(argv[0], nullptr, nullptr);
        used = 1;
    }
    if (spec == nullptr) {
        set_message(message, message_size, "unknown command path");
        return -1;
    }
    // Only operation rows can be requested; a group path fails even though it resolved.
    if (spec->is_group) {
        set_message(message, message_size, "command path is a group, not an operation");
        return -1;
    }
    if (zmcli_command_operation_id(spec, operation_id, operation_id_size) != 0) {
        set_message(message, message_size, "operation id buffer is too small");
        return -1;
    }
    // The request keeps pointers to argv and the caller's operation_id buffer. Both must outlive
    // it.
    out->spec = spec;
    out->operation_id = operation_id;
    out->argc = argc;
    out->argv = argv;
    out->path_words = used;
    out->format = format;
    out->caller = caller;
    return 0;
}

// Unresolvable paths return 0 with an empty message, so this check only reports option errors.
// Path errors are left to other code.
int zmcli_command_validate_options(int argc, char** argv, char* message, std::size_t size) {
    ZMCLI_CommandRequest request;
    char id[96];
    if (zmcli_command_request_init(&request, argc, argv, ZMCLI_FORMAT_TEXT, nullptr, id, sizeof id, message, size) !=
        0) {
        if (message != nullptr && size > 0) message[0] = '\0';
        return 0;
    }
    // Only words with "--" after the path are checked. Positional words and single-dash words pass
    // unchecked.
    for (int i = request.path_words; i < argc; i++) {
        const char* w = argv[i];
        if (w == nullptr || w[0] != '-' || w[1] != '-') continue;
        const char* name = w + 2;
        const char* eq = std::strchr(name, '=');
        const std::size_t len = eq != nullptr ? static_cast<std::size_t>(eq - name) : std::strlen(name);
        // A bare "--" or "--=x" yields an empty name.
        if (len == 0) {
            set_message(message, size, "invalid empty option");
            return -1;
        }
        const int n = static_cast<int>(len);
        if (zmcli_command_accepts_option(request.spec, name, len)) {
            if (eq != nullptr || !zmcli_command_option_requires_value(request.spec, name, len)) continue;
            // "--count" with nothing after it, or followed by another option,
            // would otherwise fall back to the default without a word.
            const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
            if (next == nullptr || (next[0] == '-' && next[1] == '-')) {
                if (message != nullptr && size > 0) std::snprintf(message, size, "--%.*s requires a value", n, name);
                return -1;
            }
            // The value word is skipped so a value such as "-5" or "foo" is not examined as an
            // option.
            i++; // the value word
            continue;
        }
        // Removed options on these operations get a replacement hint instead of the generic
        // unknown-option text.
        if (std::strcmp(id, "update") == 0 && len == 7 && std::memcmp(name, "dry-run", 7) == 0) {
            set_message(message, size, "--dry-run was removed; use update --check");
        } else if (std::strcmp(id, "message.send") == 0 && ((len == 7 && std::memcmp(name, "request", 7) == 0) ||
                                                            (len == 10 && std::memcmp(name, "sync-break", 10) == 0) ||
                                                            (len == 11 && std::memcmp(name, "master-read", 11) == 0))) {
            if (message != nullptr && size > 0)
                std::snprintf(message, size, "--%.*s was removed; use --type=<operation>", n, name);
        } else if (message != nullptr && size > 0) {
            std::snprintf(message, size, "unknown option '--%.*s' for %s", n, name, id);
        }
        return -1;
    }
    return 0;
}

// As with option validation, an unresolvable path is not this function's error and returns 0.
int zmcli_command_validate_format(int argc, char** argv, ZMCLI_OutputFormat format, char* message, std::size_t size) {
    ZMCLI_CommandRequest request;
    char id[96];
    if (zmcli_command_request_init(&request, argc, argv, format, nullptr, id, sizeof id, message, size) != 0) {
        if (message != nullptr && size > 0) message[0] = '\0';
        return 0;
    }
    if (std::strcmp(id, "xcp.daq.receive") == 0 && (format == ZMCLI_FORMAT_JSONL || format == ZMCLI_FORMAT_CSV)) {
        if (message != nullptr && size > 0)
            std::snprintf(message, size, "xcp daq receive supports text or bounded JSON; use --format=json, not %s",
                          format == ZMCLI_FORMAT_JSONL ? "jsonl" : "csv");
        return -1;
    }
    // The prefix test needs the dot, so it only applies to operations under the modbus category.
    if (std::strncmp(id, "modbus.", 7) == 0 && format != ZMCLI_FORMAT_JSON && format != ZMCLI_FORMAT_JSONL) {
        if (message != nullptr && size > 0)
            std::snprintf(message, size, "Modbus commands return structured JSON; use --format=json, not %s",
                          format == ZMCLI_FORMAT_CSV ? "csv" : "text");
        return -1;
    }
    return 0;
}

int zmcli_command_validate_global_format(int argc, char** argv, char* message, std::size_t size) {
    if (message != nullptr && size > 0) message[0] = '\0';
    if (argc < 1 || argv == nullptr) return 0;
    // Operations with a --format of their own (an image or log format) read
    // it themselves; it is theirs only after the category word.
    const ZMCLI_CommandSpec* own = nullptr;
    ZMCLI_CommandRequest request;
    char id[96];
    // request_init is given no message buffer, so a path that does not resolve fails silently here
    // and every --format word is checked.
    if (zmcli_command_request_init(&request, argc, argv, ZMCLI_FORMAT_TEXT, nullptr, id, sizeof id, nullptr, 0) == 0 &&
        zmcli_command_accepts_option(request.spec, "format", 6))
        own = request.spec;
    for (int i = 0; i < argc; i++) {
        const char* w = argv[i];
        if (!is_format_word(w)) continue;
        // For an operation with its own --format, only a --format in the category position (index
        // 0) is treated as global.
        if (own != nullptr && i > 0) continue;
        const char* value = w[8] == '=' ? w + 9 : (i + 1 < argc ? argv[i + 1] : nullptr);
        // The separate form is missing its value when it is last or when the next word is another
        // "--" option.
        if (value == nullptr || (w[8] == '\0' && value[0] == '-' && value[1] == '-')) {
            set_message(message, size, "--format requires a value");
            return -1;
        }
        if (!is_global_format(value)) {
            if (message != nullptr && size > 0)
                std::snprintf(message, size, "invalid --format value '%s' (text, json, jsonl, csv)", value);
            return -1;
        }
        // Skips the value word of the separate form so it is not examined again.
        if (w[8] == '\0') i++;
    }
    return 0;
}
