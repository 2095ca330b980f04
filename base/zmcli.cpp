// Shared front-end helpers: process configuration, the error contract,
// option lookup and status texts.
#include "base/zmcli.h"

#include "base/zmcli_json.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Defaults that stay in force until zmcli_apply_global_options overrides them: text output, the
// stored endpoint string, no project directory and verbose off.
ZMCLI_Config g_config = {ZMCLI_FORMAT_TEXT, "127.0.0.1:4502", nullptr, 0};

namespace {

// Caps both a message formatted by zmcli_vformat_alloc and the JSON writer that wraps it, so an
// error document never holds more than 1 MiB of text.
constexpr std::size_t kFormatLimit = 1048576;

// Fixed documents used when the writer cannot be set up or its result is not ok. They keep the
// shape of a normal error document, so JSON readers still find status, message and error.code.
const char kOutOfMemoryDoc[] =
    "{\"status\":\"error\",\"message\":\"out of memory while formatting error\",\"error\":{\"code\":\"out_of_memory\","
    "\"message\":\"out of memory while formatting error\",\"details\":{},\"retryable\":false}}\n";
const char kTooLargeDoc[] =
    "{\"status\":\"error\",\"message\":\"error output exceeded limit\",\"error\":{\"code\":\"response_too_large\","
    "\"message\":\"error output exceeded limit\",\"details\":{},\"retryable\":false}}\n";

// Shared body of both error printers. The message is formatted once on the heap. If that fails
// (null fmt, over 1 MiB, no memory), the code is also replaced with error_format_failed, so the
// output shows the text is not the caller's.
void emit_error(const char* code, const char* fmt, va_list ap) {
    char* formatted = zmcli_vformat_alloc(fmt, ap);
    const char* message = formatted;
    if (message == nullptr) {
        message = "failed to format error message";
        code = "error_format_failed";
    }
    // Text and csv go to stderr. stdout is flushed first so output already printed comes before
    // the error line.
    if (!zmcli_format_is_json()) {
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: %s\n", message);
        std::free(formatted);
        return;
    }
    ZMCLI_JsonWriter w;
    // The writer starts at 256 bytes and is bounded by kFormatLimit. If it cannot start, the
    // static out-of-memory document is printed instead.
    if (zmcli_json_writer_init(&w, 256, kFormatLimit) != 0) {
        std::fputs(kOutOfMemoryDoc, stdout);
    } else {
        zmcli_json_writer_raw(&w, "{\"status\":\"error\",\"message\":");
        // The message is written twice, once at the top level and once inside error, each time
        // escaped by the writer.
        zmcli_json_writer_string(&w, message);
        zmcli_json_writer_raw(&w, ",\"error\":{\"code\":");
        zmcli_json_writer_string(&w, code);
        zmcli_json_writer_raw(&w, ",\"message\":");
        zmcli_json_writer_string(&w, message);
        zmcli_json_writer_raw(&w, ",\"details\":{},\"retryable\":false}}");
        // When the writer is not ok, the partial text is dropped and the fixed too-large document
        // is written in its place.
        if (zmcli_json_writer_ok(&w)) {
            std::fwrite(zmcli_json_writer_data(&w), 1, zmcli_json_writer_length(&w), stdout);
            std::fputc('\n', stdout);
        } else {
            std::fputs(kTooLargeDoc, stdout);
        }
    }
    zmcli_json_writer_free(&w);
    std::fflush(stdout);
    // free accepts the nullptr left by a failed format.
    std::free(formatted);
}

// The output format a --format value names, -1 for any other text.
int format_value(const char* v) {
    // Array positions equal the ZMCLI_OutputFormat values (text 0, json 1, jsonl 2, csv 3). The
    // caller here only tests for -1.
    static const char* const names[] = {"text", "json", "jsonl", "csv"};
    for (int i = 0; i < 4; i++)
        if (std::strcmp(v, names[i]) == 0) return i;
    return -1;
}

} // namespace

char* zmcli_vformat_alloc(const char* fmt, va_list ap) {
    if (fmt == nullptr) return nullptr;
    // Two copies of ap are needed because the measuring vsnprintf uses up its list. For example,
    // "x=%d" with 42 measures n = 4, allocates 5 bytes and writes "x=42".
    va_list measure;
    va_copy(measure, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    // A negative n means formatting failed. Text longer than kFormatLimit is refused rather than
    // allocated.
    if (n < 0 || static_cast<std::size_t>(n) > kFormatLimit) return nullptr;
    char* out = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
    if (out == nullptr) return nullptr;
    va_list copy;
    va_copy(copy, ap);
    std::vsnprintf(out, static_cast<std::size_t>(n) + 1, fmt, copy);
    va_end(copy);
    return out;
}

void zmcli_print_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit_error("command_failed", fmt, ap);
    va_end(ap);
}

void zmcli_print_error_code(const char* code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // A nullptr code falls back to the same generic code as zmcli_print_error.
    emit_error(code != nullptr ? code : "command_failed", fmt, ap);
    va_end(ap);
}

void zmcli_print_warning(const char* fmt, ...) {
    // The fixed buffer cuts longer warnings to 511 characters plus the terminator. A missing or
    // failed format leaves an empty message.
    char message[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = fmt != nullptr ? std::vsnprintf(message, sizeof message, fmt, ap) : -1;
    va_end(ap);
    if (n < 0) message[0] = '\0';
    // Only jsonl turns a warning into a stdout event. json, like text and csv, writes the WARN
    // line to stderr after flushing stdout.
    if (g_config.format == ZMCLI_FORMAT_JSONL) {
        std::fputs("{\"status\":\"ok\",\"event\":\"warning\",\"message\":\"", stdout);
        zmcli_print_json_string(message);
        std::fputs("\"}\n", stdout);
        std::fflush(stdout);
    } else {
        std::fflush(stdout);
        std::fprintf(stderr, "WARN: %s\n", message);
    }
}

// Same escape rules as zmcli_json_writer_string, written straight to stdout.
void zmcli_print_json_string(const char* text) {
    // Bytes 0x80 and above pass through unchanged.
    if (text == nullptr) return;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
        switch (*p) {
        case '"':
            std::fputs("\\\"", stdout);
            break;
        case '\\':
            std::fputs("\\\\", stdout);
            break;
        case 8:
            std::fputs("\\b", stdout);
            break;
        case 9:
            std::fputs("\\t", stdout);
            break;
        case 10:
            std::fputs("\\n", stdout);
            break;
        case 12:
            std::fputs("\\f", stdout);
            break;
        case 13:
            std::fputs("\\r", stdout);
            break;
        default:
            if (*p < 0x20)
                std::printf("\\u%04X", *p);
            else
                std::fputc(*p, stdout);
        }
    }
}

// For name "count": "--count=5" gives "5", and "--count 5" gives the next word whatever it is,
// even another option. "--counter" is skipped because the character after the name is neither '='
// nor the end. The first matching word wins.
const char* zmcli_get_option(int argc, char** argv, const char* name) {
    if (argv == nullptr || name == nullptr) return nullptr;
    const std::size_t len = std::strlen(name);
    for (int i = 0; i < argc; i++) {
        const char* a = argv[i];
        if (a == nullptr || a[0] != '-' || a[1] != '-') continue;
        if (std::strncmp(a + 2, name, len) != 0) continue;
        // Reading a[2 + len] stays in bounds because strncmp has just matched len non-zero
        // characters.
        if (a[2 + len] == '=') return a + 3 + len;
        if (a[2 + len] == '\0') return i + 1 < argc ? argv[i + 1] : nullptr;
    }
    return nullptr;
}

// Matches name as a whole word, or after exactly two dashes. A word with three leading dashes
// never matches the dashed form, and no "=value" form is recognised.
int zmcli_has_flag(int argc, char** argv, const char* name) {
    if (argv == nullptr || name == nullptr) return 0;
    for (int i = 0; i < argc; i++) {
        const char* a = argv[i];
        if (a == nullptr) continue;
        if (std::strcmp(a, name) == 0) return 1;
        if (a[0] == '-' && a[1] == '-' && a[2] != '-' && std::strcmp(a + 2, name) == 0) return 1;
    }
    return 0;
}

// Lookup is by exact value only. A status with several bits set, such as 0x00000003, is not in the
// table and gets "Unknown status code".
const char* zmcli_status_to_string(uint32_t status) {
    static const struct {
        uint32_t code;
        const char* text;
    } kTexts[] = {
        {0x00000000u, "OK"},
        {0x00000001u, "Transmit buffer full"},
        {0x00000002u, "Bus overrun"},
        {0x00000004u, "Bus light error"},
        {0x00000008u, "Bus heavy error"},
        {0x00000010u, "Bus off"},
        {0x00000020u, "Receive queue empty"},
        {0x00000040u, "Queue overrun"},
        {0x00000080u, "Transmit queue full"},
        {0x00000100u, "Register test error"},
        {0x00000200u, "No driver"},
        {0x00000400u, "Hardware in use"},
        {0x00000800u, "Network in use"},
        {0x00001400u, "Invalid hardware"},
        {0x00001800u, "Invalid network"},
        {0x00001C00u, "Invalid client"},
        {0x00002000u, "Out of resource"},
        {0x00004000u, "Invalid parameter type"},
        {0x00008000u, "Invalid parameter value"},
        {0x00010000u, "Unknown error"},
        {0x00020000u, "Invalid data"},
        {0x00040000u, "Bus passive"},
        {0x00080000u, "Bus timeout"},
        {0x01000000u, "Invalid configuration"},
        {0x02000000u, "Caution"},
        {0x04000000u, "Not initialized"},
        {0x08000000u, "Invalid operation"},
    };
    for (const auto& t : kTexts)
        if (t.code == status) return t.text;
    return "Unknown status code";
}

// Every args entry must be non-null. n never exceeds i, so words always fits in count entries.
// When an option repeats, the last occurrence wins.
int zmcli_apply_global_options(int count, char** args, char** words) {
    int n = 0;
    for (int i = 0; i < count; i++) {
        const char* a = args[i];
        // The separate form is taken only when the next word is a known format. "--format sha256"
        // therefore stays, both words, among the command words.
        const bool separate = std::strcmp(a, "--format") == 0 && i + 1 < count;
        if (std::strncmp(a, "--format=", 9) == 0 || (separate && format_value(args[i + 1]) >= 0)) {
            const char* v = separate ? args[++i] : a + 9;
            if (std::strcmp(v, "json") == 0)
                g_config.format = ZMCLI_FORMAT_JSON;
            else if (std::strcmp(v, "jsonl") == 0)
                g_config.format = ZMCLI_FORMAT_JSONL;
            else if (std::strcmp(v, "csv") == 0)
                g_config.format = ZMCLI_FORMAT_CSV;
            else if (std::strcmp(v, "text") == 0)
                g_config.format = ZMCLI_FORMAT_TEXT;
            else
                words[n++] = args[i]; // left for option validation to report
            continue;
        }
        // Only the joined "--to=" spelling is recognised. The endpoint points into args and is not
        // checked here.
        if (std::strncmp(a, "--to=", 5) == 0) {
            g_config.daemon_endpoint = a + 5;
            continue;
        }
        if (std::strncmp(a, "--project=", 10) == 0 || std::strcmp(a, "--project") == 0) {
            // a[9] is '=' only in the "--project=" spelling. Bare "--project" takes the next word
            // as the directory, even if it starts with dashes.
            const char* dir = a[9] == '=' ? a + 10 : (i + 1 < count ? args[++i] : nullptr);
            // Returning -1 stops at this word, leaving g_config with the options applied so far.
            if (dir == nullptr || dir[0] == '\0') {
                zmcli_print_error("%s", "--project requires a directory");
                return -1;
            }
            g_config.project_dir = dir;
            continue;
        }
        if (std::strcmp(a, "--verbose") == 0) {
            g_config.verbose = 1;
            continue;
        }
        words[n++] = args[i];
    }
    return n;
}
