/*
 * Loads an A2L file and the files it names with /include into one token list, then runs two passes
 * over those tokens to build a Model of measurements and characteristics. Context keeps the file
 * bytes the tokens point into, the tokens of each included file keyed by identity, and the stack
 * of files being expanded, so it must outlive the token list. The first pass matches /begin with
 * /end, tracks which module each block sits in and collects conversion methods, record layouts and
 * byte orders. The second pass turns each MEASUREMENT or CHARACTERISTIC into a symbol using those
 * tables. Lookups then select symbols by name, optional module and keyword, through a replaceable
 * resolver that turns a selector into a path.
 */
#include "engines/db/zmcli_a2l.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <unordered_map>

namespace zmdb::a2l {
namespace {

std::string at_line(const char* what, int line) {
    return std::string(what) + std::to_string(line);
}

// Everything one parse holds: file bytes the tokens point into, the
// tokenized files by identity (a file included twice is read once), and
// the include stack.
struct Context {
    // When this is set, no realpath, confinement or regular-file checks are made; the lookup
    // supplies every file's text.
    const IncludeLookup* lookup = nullptr; // null: files from disk
    std::string confine_root;              // realpath of the confinement, or empty
    // A deque keeps earlier strings in place as new ones are added, so token views into them stay
    // valid.
    std::deque<std::string> storage;
    // Only included files are kept here; the top file's tokens go to the caller's own list.
    std::map<std::string, std::vector<Token>> files;
    std::vector<std::string> stack; // identities of the files being expanded
    std::string error;
};

bool fail(Context& c, std::string message) {
    c.error = std::move(message);
    return false;
}

// Reads a regular file of at most kMaxFileSize bytes. A FIFO or a device is
// never opened for reading (it could block or never end).
bool read_disk(Context& c, const std::string& path, std::string& text, const std::string& what) {
    // O_NONBLOCK keeps open() from waiting on a FIFO with no writer; fstat then refuses anything
    // that is not a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(c, what);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(c, what);
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        return fail(c, "A2L file exceeds 32 MiB parser limit");
    }
    // One byte more than the reported size lets growth be noticed: for a 100-byte file the buffer
    // is 101 bytes, and only a file that grew can fill it.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == text.size()) {
            // The file grew while it was read.
            if (text.size() > kMaxFileSize) break;
            // The buffer is capped at one byte over the limit, so have can only exceed the limit
            // when the file really is too large.
            text.resize(std::min(text.size() * 2, kMaxFileSize + 1));
        }
        ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return fail(c, what);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (have > kMaxFileSize) return fail(c, "A2L file exceeds 32 MiB parser limit");
    text.resize(have);
    text.shrink_to_fit();
    return true;
}

// The C locale's white space, without a library call per byte.
bool is_space(char ch) {
    // Characters 9 to 13 are tab, newline, vertical tab, form feed and carriage return.
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

// Splits one file's bytes into tokens. Quoted strings are decoded in place
// (the decoded text is never longer), so every token is a view into text.
bool tokenize(Context& c, std::string& text, std::vector<Token>& tokens) {
    char* buf = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    int line = 1;
    // A token takes at least two bytes with its separator; the guess is
    // trimmed below when the file is mostly comments or blanks.
    tokens.reserve(std::min(n / 2 + 1, kMaxTokens + 1));
    while (i < n) {
        char ch = buf[i];
        if (is_space(ch)) {
            if (ch == '\n') ++line;
            ++i;
            continue;
        }
        // A comment may span lines; newlines inside it still count, so later tokens keep their
        // true line numbers. An unterminated comment is reported at the line where it starts.
        if (ch == '/' && i + 1 < n && buf[i + 1] == '*') {
            int start = line;
            i += 2;
            for (;;) {
                if (i + 1 >= n) return fail(c, at_line("unterminated A2L comment at line ", start));
                if (buf[i] == '*' && buf[i + 1] == '/') break;
                if (buf[i] == '\n') ++line;
                ++i;
            }
            i += 2;
            continue;
        }
        if (ch == '"') {
            int start = line;
            // out trails i, and since each escape shrinks by one byte the decoded text can be
            // written over the source. "a\"b" becomes a"b; \n, \r and \t become control
            // characters, and any other escaped character stands for itself.
            std::size_t out = ++i;
            const std::size_t begin = out;
            for (;;) {
                if (i >= n) return fail(c, at_line("unterminated A2L string at line ", start));
                char s = buf[i];
                if (s == '"') {
                    ++i;
                    break;
                }
                if (s == '\\') {
                    if (i + 1 >= n) return fail(c, at_line("unterminated A2L string at line ", start));
                    char e = buf[i + 1];
                    if (e == '\n') ++line;
                    buf[out++] = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
                    i += 2;
                    continue;
                }
                if (s == '\n') ++line;
                buf[out++] = s;
                ++i;
            }
            // A quoted token carries the line where its string started and is marked quoted even
            // when empty, so "/include" in quotes is never the keyword.
            tokens.push_back(Token{std::string_view(buf + begin, out - begin), start, true});
        } else {
            std::size_t begin = i;
            while (i < n && !is_space(buf[i]) && !(buf[i] == '/' && i + 1 < n && buf[i + 1] == '*')) ++i;
            tokens.push_back(Token{std::string_view(buf + begin, i - begin), line, false});
        }
        // Every token counts as it is produced, quoted strings too: a file
        // of "" pairs must not grow the list past the limit.
        if (tokens.size() > kMaxTokens) return fail(c, "A2L token count exceeds parser limit");
    }
    if (tokens.size() < tokens.capacity() / 2) tokens.shrink_to_fit();
    return true;
}

// Token texts copied together when they are much smaller than the file, so a
// file of mostly comments or blanks does not stay in memory for its tokens.
void compact(std::string& text, std::vector<Token>& tokens, std::string& packed) {
    // Applies only when the token bytes are less than half the file: for a 1000-byte file with 300
    // bytes of tokens, 300 bytes are kept and the 1000 are freed.
    std::size_t total = 0;
    for (const Token& t : tokens) total += t.text.size();
    if (total * 2 >= text.size()) return;
    // The exact reserve means packed never reallocates while views are being pointed into it.
    packed.reserve(total);
    for (Token& t : tokens) {
        std::size_t at = packed.size();
        packed.append(t.text);
        t.text = std::string_view(packed.data() + at, t.text.size());
    }
    // Swapping with an empty string frees the buffer, where clear() could keep its capacity.
    std::string().swap(text);
}

bool is_include(const Token& t) {
    return !t.quoted && t.text == "/include";
}

// Removes "." and ".." lexically; the identity of a file that is not on disk.
std::string normalize(const std::string& path) {
    // For example, "a/./b/../c" becomes "a/c", "../x" stays "../x", "/../x" becomes "/x", and a
    // trailing slash is dropped. With a lookup this is a file's identity, so two spellings of one
    // path are one file.
    std::vector<std::string> parts;
    bool absolute = !path.empty() && path[0] == '/';
    std::size_t i = 0;
    // The <= lets the text after the last slash be read; j + 1 then steps past the end and ends
    // the loop.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) out += (k != 0 ? "/" : "") + parts[k];
    return out;
}

bool inside(const std::string& root, const std::string& path) {
    // Otherwise the path must continue the root with '/', so "/data2" is not inside "/data", and
    // the root itself is not inside itself.
    if (root == "/") return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The tokens of one file, read once per parse. include says where the file
// was named (for messages), false for the top file.
bool load_tokens(Context& c, const std::string& path, bool included, std::string& identity,
                 const std::vector<Token>*& tokens, std::vector<Token>& own) {
    const std::string cannot = included ? "cannot open A2L file: " + path : "cannot open A2L file";
    std::string text;
    if (c.lookup != nullptr) {
        identity = normalize(path);
    } else {
        // realpath follows symbolic links, so confinement judges where a file really is. Only
        // included files are confined, not the top file.
        char* full = ::realpath(path.c_str(), nullptr);
        if (full == nullptr) return fail(c, cannot);
        identity = full;
        std::free(full);
        if (included && !c.confine_root.empty() && !inside(c.confine_root, identity))
            return fail(c, "A2L include is outside the permitted directory: " + path);
    }
    // Checked before the cache: in a includes b includes a, an open file is a recursion, not a
    // file to reuse.
    for (const std::string& open : c.stack)
        if (open == identity) return fail(c, "recursive A2L include: " + path);
    auto found = c.files.find(identity);
    // A file included twice is expanded twice from the same tokens but read and tokenized once.
    if (found != c.files.end()) {
        tokens = &found->second;
        return true;
    }
    if (c.lookup != nullptr) {
        // The lookup gets the path as resolved against the including file, not the normalized
        // identity; its text is held to the same size limit.
        if (!(*c.lookup)(path, text)) return fail(c, cannot);
        if (text.size() > kMaxFileSize) return fail(c, "A2L file exceeds 32 MiB parser limit");
    } else if (!read_disk(c, identity, text, cannot)) {
        return false;
    }
    c.storage.emplace_back(std::move(text));
    // operator[] creates the map entry that tokenize then fills.
    std::vector<Token>& list = included ? c.files[identity] : own;
    std::string& stored = c.storage.back();
    if (!tokenize(c, stored, list)) {
        if (included) c.error += " in " + path;
        return false;
    }
    // The second element holds the packed copy. References to deque elements survive emplace_back,
    // so stored stays valid here.
    c.storage.emplace_back();
    compact(stored, list, c.storage.back());
    tokens = &list;
    return true;
}

// Backslashes become slashes, an absolute path is kept, and a relative one is resolved against the
// directory of the including path: "cal/main.a2l" including "sub/x.a2l" gives "cal/sub/x.a2l". An
// including path with no slash leaves the written path as it is.
std::string include_path(const std::string& including, std::string_view written) {
    std::string path(written);
    for (char& ch : path)
        if (ch == '\\') ch = '/';
    if (!path.empty() && path[0] == '/') return path;
    std::size_t slash = including.rfind('/');
    if (slash == std::string::npos) return path;
    return including.substr(0, slash + 1) + path;
}

// Matches a written path such as "C:/cal.a2l", which is refused as a file that cannot be opened.
bool drive_letter(std::string_view written) {
    return written.size() > 2 && std::isalpha(static_cast<unsigned char>(written[0])) != 0 && written[1] == ':';
}

bool expand(Context& c, const std::string& path, int depth, bool included, std::vector<Token>& out) {
    if (depth > kMaxIncludeDepth) return fail(c, "A2L include depth exceeds 8");
    std::string identity;
    const std::vector<Token>* tokens = nullptr;
    std::vector<Token> own;
    if (!load_tokens(c, path, included, identity, tokens, own)) return false;
    bool has_include = false;
    for (const Token& t : *tokens)
        if (is_include(t)) {
            has_include = true;
            break;
        }
    // The top file with no /include hands its own token list over without copying it.
    if (!included && !has_include) {
        out = std::move(own);
        return true;
    }
    // Pushed before the walk so a nested include of this file is caught. A failure below returns
    // without popping, but it also ends the whole parse.
    c.stack.push_back(identity);
    const std::vector<Token>& list = *tokens;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Token& t = list[i];
        if (!is_include(t)) {
            out.push_back(t);
            if (out.size() > kMaxTokens) return fail(c, "expanded A2L token count exceeds parser limit");
            continue;
        }
        // /include must be followed by a quoted path; the error names the line of the /include.
        if (i + 1 >= list.size() || !list[i + 1].quoted) return fail(c, at_line("invalid /include at line ", t.line));
        std::string_view written = list[i + 1].text;
        ++i;
        std::string child = include_path(path, written);
        if (drive_letter(written)) return fail(c, "cannot open A2L file: " + child);
        if (!expand(c, child, depth + 1, true, out)) return false;
    }
    c.stack.pop_back();
    return true;
}

// ---- numbers ----------------------------------------------------------------

bool parse_number(std::string_view text, double& value) {
    // x, n and i are refused before from_chars, so hex numbers, nan and inf never pass. from_chars
    // takes no leading '+', so one is skipped, except before '-': "+1.5" reads 1.5, while "+-5"
    // fails.
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = first + text.size();
    if (*first == '+' && text.size() > 1 && *(first + 1) != '-') ++first;
    for (const char* p = first; p != last; ++p)
        if (*p == 'x' || *p == 'X' || *p == 'n' || *p == 'N' || *p == 'i' || *p == 'I') return false;
    auto r = std::from_chars(first, last, value, std::chars_format::general);
    if (r.ptr != last) return false;
    // "1e-400" reads as the tiny value strtod gives and is accepted. "1e400" gives HUGE_VAL and
    // fails the isfinite test.
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as the nearest finite value; overflow is refused.
        std::string copy(first, last);
        errno = 0;
        char* end = nullptr;
        value = std::strtod(copy.c_str(), &end);
        if (end != copy.c_str() + copy.size()) return false;
    } else if (r.ec != std::errc()) {
        return false;
    }
    return std::isfinite(value);
}

bool parse_unsigned(std::string_view text, uint64_t& value) {
    // strtoull would accept a leading '-' or blanks, so those are refused here. Base 0 reads
    // "0x1000" as 4096 and "010" as 8.
    if (text.empty() || text[0] == '-' || is_space(text[0]) || text.size() > 64) return false;
    std::string copy(text);
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(copy.c_str(), &end, 0);
    if (errno == ERANGE || end != copy.c_str() + copy.size()) return false;
    value = v;
    return true;
}

// ---- passes -----------------------------------------------------------------

struct Method {
    std::string type;
    std::string unit;
    double factor = 1.0;
    double offset = 0.0;
    bool supported = true;
};

// Module name and object name joined by the 0x1F control character, so each table is separate per
// module: ("M", "CM1") gives "M\x1FCM1".
std::string key(std::string_view module, std::string_view name) {
    std::string k(module);
    k += '\x1F';
    k.append(name);
    return k;
}

template <std::size_t N> void copy_field(char (&field)[N], std::string_view text) {
    // Text is cut to N - 1 bytes, and the field always ends with '\0'.
    std::size_t n = std::min(text.size(), N - 1);
    if (n != 0) std::memcpy(field, text.data(), n); // an empty view may hold no pointer
    field[n] = '\0';
}

bool is_word(const Token& t, std::string_view word) {
    return !t.quoted && t.text == word;
}

constexpr uint32_t kNoEnd = std::numeric_limits<uint32_t>::max();

struct Parser {
    const std::vector<Token>& t;
    // end and owner are indexed by token and sized in first_pass; second_pass and symbol depend on
    // them.
    std::vector<uint32_t> end;   // matching /end of each /begin, kNoEnd when none
    std::vector<uint32_t> owner; // per token: 1 + index into module_names, 0 outside any module
    std::vector<std::string_view> module_names;
    std::unordered_map<std::string, Method> methods;
    std::unordered_map<std::string, std::string> layouts;
    std::unordered_map<std::string, bool> module_msb;
    std::string error;

    explicit Parser(const std::vector<Token>& tokens) : t(tokens) {}

    // Returns empty past the end, so positional reads like text(i + 9) on a short list never index
    // out of range.
    std::string_view text(std::size_t i) const { return i < t.size() ? t[i].text : std::string_view(); }
    bool opens(std::size_t i, std::string_view keyword) const {
        return is_word(t[i], "/begin") && i + 1 < t.size() && t[i + 1].text == keyword;
    }
    std::string_view module_of(std::size_t i) const {
        return owner[i] == 0 ? std::string_view() : module_names[owner[i] - 1];
    }
    bool failure(std::string message) {
        error = std::move(message);
        return false;
    }

    bool first_pass(Model& model) {
        const std::size_t n = t.size();
        end.assign(n, kNoEnd);
        // Matching ends first (stopping at an /end without a block); the
        // pass below reports faults in token order.
        std::size_t stray = n;
        {
            std::vector<uint32_t> open;
            for (std::size_t i = 0; i < n; ++i) {
                if (is_word(t[i], "/begin")) {
                    open.push_back(static_cast<uint32_t>(i));
                } else if (is_word(t[i], "/end")) {
                    if (open.empty()) {
                        stray = i;
                        break;
                    }
                    end[open.back()] = static_cast<uint32_t>(i);
                    open.pop_back();
                }
            }
        }
        owner.assign(n, 0);
        std::vector<std::pair<uint32_t, uint32_t>> modules; // (end, owner id) of open MODULE blocks
        bool have_project = false, have_module = false;
        for (std::size_t i = 0; i < n; ++i) {
            while (!modules.empty() && i > modules.back().first) modules.pop_back();
            if (i == stray) return failure(at_line("unexpected /end at line ", t[i].line));
            if (!is_word(t[i], "/begin")) continue;
            // Only /begin tokens get an owner, and module_of is only asked about /begin tokens. A
            // MODULE block's own /begin belongs to its enclosing module.
            owner[i] = modules.empty() ? 0 : modules.back().second;
            std::string_view module = module_of(i);
            if (opens(i, "PROJECT")) {
                // Only the first PROJECT and MODULE names are recorded; model.modules lists each
                // module name once.
                if (!have_project) model.project = std::string(text(i + 2));
                have_project = true;
            } else if (opens(i, "MODULE")) {
                std::string_view name = text(i + 2);
                if (!have_module) model.module = std::string(name);
                have_module = true;
                bool listed = false;
                for (const std::string& m : model.modules) listed = listed || m == name;
                if (!listed) model.modules.emplace_back(name);
                module_names.push_back(name);
                // An unclosed MODULE covers every token to the end; the owner id is the 1-based
                // index into module_names.
                modules.emplace_back(end[i] == kNoEnd ? static_cast<uint32_t>(n) : end[i],
                                     static_cast<uint32_t>(module_names.size()));
            } else if (opens(i, "COMPU_METHOD")) {
                if (end[i] == kNoEnd) return failure(at_line("unclosed /begin block at line ", t[i].line));
                compu_method(i, module);
            } else if (opens(i, "RECORD_LAYOUT")) {
                if (end[i] == kNoEnd) return failure(at_line("unclosed /begin block at line ", t[i].line));
                // The data type is the token two after FNC_VALUES: "FNC_VALUES 1 UWORD ..." maps
                // the layout to UWORD. Only the first FNC_VALUES in the block counts.
                for (std::size_t k = i + 3; k < end[i]; ++k)
                    if (is_word(t[k], "FNC_VALUES")) {
                        if (k + 2 < end[i]) layouts[key(module, text(i + 2))] = std::string(text(k + 2));
                        break;
                    }
            } else if (opens(i, "MOD_COMMON") && !module.empty() &&
                       module_msb.find(std::string(module)) == module_msb.end()) {
                bool msb = false;
                std::size_t stop = end[i] == kNoEnd ? n : end[i];
                for (std::size_t k = i + 2; k + 1 < stop; ++k)
                    if (is_word(t[k], "BYTE_ORDER")) {
                        msb = t[k + 1].text == "MSB_FIRST";
                        break;
                    }
                module_msb[std::string(module)] = msb;
            }
        }
        if (stray != n) return failure(at_line("unexpected /end at line ", t[stray].line));
        // Any /begin still without an /end fails the whole parse, after the scan above.
        for (std::size_t i = 0; i < n; ++i)
            if (is_word(t[i], "/begin") && end[i] == kNoEnd) return failure("unbalanced A2L blocks");
        auto msb = module_msb.find(model.module);
        // The model's byte order is that of the first module.
        model.msb_first = msb != module_msb.end() && msb->second;
        return true;
    }

    void compu_method(std::size_t i, std::string_view module) {
        const std::size_t stop = end[i];
        Method m;
        // Positions after /begin COMPU_METHOD: name, description, conversion type, format, unit.
        // Only IDENTICAL, LINEAR and RAT_FUNC can be supported.
        if (i + 6 < stop) {
            m.type = std::string(text(i + 4));
            m.unit = std::string(text(i + 6));
            m.supported = m.type == "IDENTICAL" || m.type == "LINEAR" || m.type == "RAT_FUNC";
        }
        for (std::size_t k = i + 3; k < stop; ++k) {
            if (is_word(t[k], "COEFFS")) {
                double v[6];
                bool ok = k + 6 < stop;
                for (int j = 0; ok && j < 6; ++j) ok = parse_number(text(k + 1 + j), v[j]);
                // internal = (a p^2 + b p + c) / (d p^2 + e p + f): linear only
                // with a = d = e = 0.
                if (ok && v[0] == 0 && v[3] == 0 && v[4] == 0 && v[1] != 0 && v[5] != 0) {
                    m.factor = v[5] / v[1];
                    m.offset = v[2] == 0 ? 0.0 : -v[2] / v[1]; // never -0 in an answer
                    // Finite coefficients can still overflow or underflow the
                    // ratio; a writer divides by the factor.
                    if (!std::isfinite(m.factor) || !std::isfinite(m.offset) || m.factor == 0) m.supported = false;
                } else {
                    m.supported = false;
                }
            } else if (is_word(t[k], "COEFFS_LINEAR")) {
                double a = 0, b = 0;
                bool ok = k + 2 < stop && parse_number(text(k + 1), a) && parse_number(text(k + 2), b);
                if (ok) {
                    m.factor = a;
                    m.offset = b;
                }
                // COEFFS_LINEAR a b gives factor a and offset b. A factor of 0 cannot be divided
                // by, so it makes the method unsupported.
                if (!ok || a == 0) m.supported = false;
            }
        }
        // A later method with the same module and name replaces the earlier one.
        methods[key(module, text(i + 2))] = std::move(m);
    }

    // Writable starts true only for characteristics; byte order starts from the module's
    // MOD_COMMON; one element and an all-ones mask are the defaults that MATRIX_DIM and BIT_MASK
    // replace.
    bool symbol(std::size_t i, bool characteristic, ZMCLI_A2lSymbol& s) {
        std::memset(&s, 0, sizeof s);
        const std::size_t stop = end[i];
        std::string_view module = module_of(i);
        std::string name(text(i + 2));
        s.element_count = 1;
        s.bit_mask = ~uint64_t{0};
        s.supported = true;
        s.factor = 1.0;
        s.offset = 0.0;
        s.writable = characteristic;
        auto msb = module_msb.find(std::string(module));
        s.byte_order = msb != module_msb.end() && msb->second;
        s.source_line = t[i].line;
        copy_field(s.keyword, text(i + 1));
        copy_field(s.name, name);
        copy_field(s.module, module);
        copy_field(s.description, i + 3 < stop ? text(i + 3) : std::string_view());
        const int line = t[i].line;
        // Errors read "<what><name> at line <n>" with the line of the block's /begin.
        auto bad = [&](const char* what) { return failure(std::string(what) + name + at_line(" at line ", line)); };
        if (!characteristic) {
            // MEASUREMENT positions: name, description, data type, conversion, two skipped fields,
            // lower and upper limit.
            if (i + 9 >= stop) return bad("incomplete MEASUREMENT ");
            copy_field(s.data_type, text(i + 4));
            copy_field(s.conversion, text(i + 5));
            if (!parse_number(text(i + 8), s.lower_limit) || !parse_number(text(i + 9), s.upper_limit))
                return bad("invalid MEASUREMENT limits for ");
        } else {
            // CHARACTERISTIC positions: name, description, object type, address, record layout, a
            // skipped field, conversion, lower and upper limit.
            if (i + 10 >= stop) return bad("incomplete CHARACTERISTIC ");
            copy_field(s.object_type, text(i + 4));
            uint64_t address = 0;
            if (!parse_unsigned(text(i + 5), address) || address > 0xFFFFFFFFu)
                return bad("invalid CHARACTERISTIC address for ");
            s.address = static_cast<uint32_t>(address);
            s.address_available = true;
            // The data type comes from the record layout's FNC_VALUES in the same module. An
            // unknown layout leaves it empty, so byte_size is 0 and the symbol is unsupported
            // further down.
            auto layout = layouts.find(key(module, text(i + 6)));
            if (layout != layouts.end()) copy_field(s.data_type, layout->second);
            copy_field(s.conversion, text(i + 8));
            if (!parse_number(text(i + 9), s.lower_limit) || !parse_number(text(i + 10), s.upper_limit))
                return bad("invalid CHARACTERISTIC limits for ");
        }
        // Optional keywords anywhere in the block, quoted tokens excluded. Each one that takes an
        // argument steps k past it.
        for (std::size_t k = i + 3; k < stop; ++k) {
            const Token& w = t[k];
            if (w.quoted) continue;
            const bool has_next = k + 1 < stop;
            if (w.text == "ECU_ADDRESS") {
                uint64_t v = 0;
                if (!has_next || !parse_unsigned(text(k + 1), v) || v > 0xFFFFFFFFu)
                    return bad("invalid ECU_ADDRESS for ");
                s.address = static_cast<uint32_t>(v);
                s.address_available = true;
                ++k;
            } else if (w.text == "ECU_ADDRESS_EXTENSION") {
                uint64_t v = 0;
                if (!has_next || !parse_unsigned(text(k + 1), v) || v > 255)
                    return bad("invalid ECU_ADDRESS_EXTENSION for ");
                s.address_extension = static_cast<uint8_t>(v);
                ++k;
            } else if (w.text == "MATRIX_DIM") {
                uint64_t product = 1;
                int taken = 0;
                // Reads up to three dimensions and stops at the first token that is not a positive
                // number: MATRIX_DIM 4 3 gives 12 elements. Both factors are at most 2^32 - 1, so
                // the product check itself cannot overflow 64 bits.
                while (taken < 3 && k + 1 < stop) {
                    uint64_t v = 0;
                    if (!parse_unsigned(text(k + 1), v) || v == 0) break;
                    if (v > 0xFFFFFFFFu || product * v > 0xFFFFFFFFu) return bad("unsafe MATRIX_DIM for ");
                    product *= v;
                    ++taken;
                    ++k;
                }
                s.element_count = static_cast<uint32_t>(product);
            } else if (w.text == "BIT_MASK") {
                uint64_t v = 0;
                if (!has_next || !parse_unsigned(text(k + 1), v)) return bad("invalid BIT_MASK for ");
                s.bit_mask = v;
                ++k;
            } else if (w.text == "BYTE_ORDER") {
                std::string_view v = text(k + 1);
                if (!has_next || (v != "MSB_FIRST" && v != "MSB_LAST")) return bad("invalid BYTE_ORDER for ");
                s.byte_order = v == "MSB_FIRST";
                ++k;
            } else if (w.text == "READ_ONLY") {
                s.writable = false;
            } else if (w.text == "CALIBRATION_ACCESS") {
                // A trailing CALIBRATION_ACCESS with no value ends the scan.
                if (!has_next) break;
                if (text(k + 1) != "CALIBRATION") s.writable = false;
                ++k;
            }
        }
        s.byte_size = type_size(s.data_type);
        // Only VALUE characteristics can be supported or written; curves, maps and other object
        // types cannot.
        if (characteristic && std::strcmp(s.object_type, "VALUE") != 0) {
            s.writable = false;
            s.supported = false;
        }
        if (!s.address_available) s.supported = false;
        // A mask must be non-zero, fit the type's width and form one run of ones. On a UBYTE, 0x38
        // passes (0x7 after shifting), 0x5 fails, and 0x100 is too wide. Signed, A_INT64 and float
        // types take no mask.
        if (s.byte_size != 0 && s.bit_mask != ~uint64_t{0}) {
            uint64_t m = s.bit_mask;
            bool ok = m != 0;
            if (ok && s.byte_size < 8) ok = (m >> (s.byte_size * 8)) == 0;
            if (ok) {
                while ((m & 1) == 0) m >>= 1;
                ok = (m & (m + 1)) == 0; // one run of ones
            }
            std::string_view type = s.data_type;
            if (type.starts_with("S") || type == "A_INT64" || type.find("FLOAT") != std::string_view::npos) ok = false;
            if (!ok) s.supported = false;
        }
        if (characteristic && s.byte_size == 0) s.supported = false;
        // The method is looked up in the symbol's own module. An unknown method other than none or
        // NO_COMPU_METHOD makes the symbol unsupported.
        auto method = methods.find(key(module, s.conversion));
        if (method != methods.end()) {
            copy_field(s.unit, method->second.unit);
            s.factor = method->second.factor;
            s.offset = method->second.offset;
            if (!method->second.supported) s.supported = false;
        } else if (s.conversion[0] != '\0' && std::strcmp(s.conversion, "NO_COMPU_METHOD") != 0) {
            s.supported = false;
        }
        return true;
    }

    bool second_pass(Model& model) {
        // Records are large: sized once rather than doubled.
        std::size_t measurements = 0, characteristics = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            measurements += opens(i, "MEASUREMENT") ? 1 : 0;
            characteristics += opens(i, "CHARACTERISTIC") ? 1 : 0;
        }
        model.measurements.reserve(measurements);
        model.characteristics.reserve(characteristics);
        for (std::size_t i = 0; i < t.size(); ++i) {
            bool measurement = opens(i, "MEASUREMENT");
            if (!measurement && !opens(i, "CHARACTERISTIC")) continue;
            ZMCLI_A2lSymbol s;
            // One malformed symbol fails the whole parse.
            if (!symbol(i, !measurement, s)) return false;
            (measurement ? model.measurements : model.characteristics).push_back(s);
        }
        return true;
    }
};

bool parse_tokens(const std::vector<Token>& tokens, Model& model, std::string& error) {
    Parser p(tokens);
    // Built in a local so the caller's model changes only on success.
    Model built;
    if (!p.first_pass(built) || !p.second_pass(built)) {
        error = std::move(p.error);
        return false;
    }
    model = std::move(built);
    return true;
}

bool run(Context& c, const std::string& path, Model& model, std::string& error) {
    model = Model();
    std::vector<Token> tokens;
    if (!expand(c, path, 0, false, tokens)) {
        error = std::move(c.error);
        return false;
    }
    return parse_tokens(tokens, model, error);
}

} // namespace

// Size in bytes of an A2L data type; 0 for any name not listed, which marks a characteristic
// unsupported.
uint32_t type_size(std::string_view type) {
    if (type == "UBYTE" || type == "SBYTE") return 1;
    if (type == "UWORD" || type == "SWORD") return 2;
    if (type == "ULONG" || type == "SLONG" || type == "FLOAT32_IEEE") return 4;
    if (type == "A_UINT64" || type == "A_INT64" || type == "FLOAT64_IEEE") return 8;
    return 0;
}

bool parse_file(const char* path, Model& model, std::string& error, const char* confine_root) {
    model = Model();
    if (path == nullptr || *path == '\0') {
        error = "cannot open A2L file";
        return false;
    }
    Context c;
    // A root that realpath cannot resolve is an error. A null or empty root means no confinement.
    if (confine_root != nullptr && *confine_root != '\0') {
        char* root = ::realpath(confine_root, nullptr);
        if (root == nullptr) {
            error = "cannot open A2L file";
            return false;
        }
        c.confine_root = root;
        std::free(root);
    }
    return run(c, path, model, error);
}

bool parse_text(std::string_view text, const std::string& path, const IncludeLookup& lookup, Model& model,
                std::string& error) {
    model = Model();
    // Serves the given text for the top path, compared after normalizing, and hands every other
    // path to the caller's lookup; without one, any include fails. It captures by reference and is
    // used only inside run.
    IncludeLookup top = [&](const std::string& wanted, std::string& out) {
        if (normalize(wanted) == normalize(path)) {
            out.assign(text);
            return true;
        }
        return lookup ? lookup(wanted, out) : false;
    };
    Context c;
    c.lookup = &top;
    return run(c, path, model, error);
}

namespace {

template <std::size_t N> void copy_out(char (&field)[N], std::string_view text) {
    std::size_t n = std::min(text.size(), N - 1);
    if (n != 0) std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

} // namespace

void SymbolList::push_back(const ZMCLI_A2lSymbol& s) {
    Record r{};
    const char* texts[kTexts] = {s.name,        s.keyword,   s.module,     s.object_type,
                                 s.description, s.data_type, s.conversion, s.unit};
    for (int k = 0; k < kTexts; ++k) {
        // Each text is packed into one arena and stored as offset and length. Lengths are capped
        // at 255 so they fit the 8-bit length field.
        std::size_t n = ::strnlen(texts[k], 255);
        r.at[k] = static_cast<uint32_t>(arena_.size());
        r.length[k] = static_cast<uint8_t>(n);
        arena_.append(texts[k], n);
    }
    r.address = s.address;
    r.element_count = s.element_count;
    r.byte_size = s.byte_size;
    r.source_line = s.source_line;
    r.bit_mask = s.bit_mask;
    r.lower_limit = s.lower_limit;
    r.upper_limit = s.upper_limit;
    r.factor = s.factor;
    r.offset = s.offset;
    r.address_extension = s.address_extension;
    r.writable = s.writable;
    r.address_available = s.address_available;
    r.byte_order = s.byte_order;
    r.supported = s.supported;
    records_.push_back(r);
}

// Reverses push_back: the symbol is zeroed, then each text is copied back, cut to its field's
// size.
void SymbolList::fill(std::size_t i, ZMCLI_A2lSymbol& s) const {
    std::memset(&s, 0, sizeof s);
    const Record& r = records_[i];
    copy_out(s.name, text(i, kName));
    copy_out(s.keyword, text(i, kKeyword));
    copy_out(s.module, text(i, kModule));
    copy_out(s.object_type, text(i, kObjectType));
    copy_out(s.description, text(i, kDescription));
    copy_out(s.data_type, text(i, kDataType));
    copy_out(s.conversion, text(i, kConversion));
    copy_out(s.unit, text(i, kUnit));
    s.address = r.address;
    s.address_extension = r.address_extension;
    s.element_count = r.element_count;
    s.byte_size = r.byte_size;
    s.bit_mask = r.bit_mask;
    s.lower_limit = r.lower_limit;
    s.upper_limit = r.upper_limit;
    s.factor = r.factor;
    s.offset = r.offset;
    s.writable = r.writable;
    s.address_available = r.address_available;
    s.byte_order = r.byte_order;
    s.supported = r.supported;
    s.source_line = r.source_line;
}

// Both lists are searched in full, so two objects with the same name and filters, even one
// measurement and one characteristic, are ambiguous. A null or empty module or keyword matches
// any.
int find_symbol(const Model& model, const char* module, const char* name, const char* keyword, ZMCLI_A2lSymbol* out,
                std::string& error) {
    if (name == nullptr || *name == '\0' || out == nullptr) {
        error = "symbol name is required";
        return -1;
    }
    const SymbolList* found_list = nullptr;
    std::size_t found = 0;
    int matches = 0;
    const std::string_view wanted(name);
    for (const SymbolList* list : {&model.measurements, &model.characteristics})
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (list->name(i) != wanted) continue;
            if (module != nullptr && *module != '\0' && list->module(i) != module) continue;
            if (keyword != nullptr && *keyword != '\0' && list->keyword(i) != keyword) continue;
            if (matches++ == 0) {
                found_list = list;
                found = i;
            }
        }
    if (matches == 0) {
        error = "A2L symbol was not found";
        return -1;
    }
    if (matches > 1) {
        error = "A2L symbol is ambiguous";
        return -1;
    }
    found_list->fill(found, *out);
    return 0;
}

} // namespace zmdb::a2l

namespace {

// Replaceable through zmcli_a2l_set_resolver; every selector-based lookup goes through it.
ZMCLI_A2lResolver g_resolver = zmcli_a2l_resolve_file;

void copy_text(char* out, std::size_t size, const std::string& text) {
    if (out == nullptr || size == 0) return;
    // snprintf cuts the text to fit and always ends it with '\0'.
    std::snprintf(out, size, "%s", text.c_str());
}

int fail(char* error, std::size_t size, const std::string& text) {
    copy_text(error, size, text);
    return -1;
}

bool parse_selected(const char* selector, zmdb::a2l::Model& model, char* name, std::size_t name_size,
                    const char* confine_root, char* error, std::size_t error_size) {
    char path[4096];
    char resolved_name[256];
    char reason[512];
    // The resolver fills fixed buffers with the path, the display name and any failure reason.
    if (g_resolver(selector, path, sizeof path, resolved_name, sizeof resolved_name, reason, sizeof reason) != 0) {
        copy_text(error, error_size, reason);
        return false;
    }
    if (name != nullptr && name_size != 0) copy_text(name, name_size, resolved_name);
    std::string message;
    if (!zmdb::a2l::parse_file(path, model, message, confine_root)) {
        copy_text(error, error_size, message);
        return false;
    }
    return true;
}

} // namespace

void zmcli_a2l_set_resolver(ZMCLI_A2lResolver resolver) {
    // A null resolver puts the file-path resolver back.
    g_resolver = resolver != nullptr ? resolver : zmcli_a2l_resolve_file;
}

// The selector is taken as a file path that must lead to a regular file. The name is the base name
// without its last extension: "/x/cal/ecu.v2.a2l" gives "ecu.v2", and ".hidden" keeps its dot.
int zmcli_a2l_resolve_file(const char* selector, char* path, std::size_t path_size, char* name, std::size_t name_size,
                           char* error, std::size_t error_size) {
    if (selector == nullptr || *selector == '\0')
        return fail(error, error_size, "no matching database resource is loaded");
    char* full = ::realpath(selector, nullptr);
    struct stat st;
    bool usable = full != nullptr && ::stat(full, &st) == 0 && S_ISREG(st.st_mode);
    std::string resolved = full != nullptr ? full : "";
    std::free(full);
    if (!usable) return fail(error, error_size, "database file was not found");
    // The path must fit with its terminator; it is refused rather than cut short.
    if (resolved.size() >= path_size) return fail(error, error_size, "database file path is too long");
    copy_text(path, path_size, resolved);
    std::size_t slash = resolved.rfind('/');
    std::string base = resolved.substr(slash == std::string::npos ? 0 : slash + 1);
    std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot != 0) base.resize(dot);
    copy_text(name, name_size, base);
    return 0;
}

int zmcli_a2l_resolve_symbols(const char* selector, const char* module, const char* const* names, std::size_t count,
                              const char* keyword, ZMCLI_A2lSymbol* out, std::size_t* failed_index,
                              const char* confine_root, char* error, std::size_t error_size) {
    // count means no particular name failed; it is overwritten with the index of the name that
    // did.
    if (failed_index != nullptr) *failed_index = count;
    if (names == nullptr || out == nullptr || count == 0) return fail(error, error_size, "symbol name is required");
    if (count > zmdb::a2l::kMaxResolveNames)
        return fail(error, error_size, "too many A2L symbols in one lookup (at most 32)");
    for (std::size_t i = 0; i < count; ++i)
        if (names[i] == nullptr || *names[i] == '\0') {
            if (failed_index != nullptr) *failed_index = i;
            return fail(error, error_size, "symbol name is required");
        }
    zmdb::a2l::Model model;
    if (!parse_selected(selector, model, nullptr, 0, confine_root, error, error_size)) return -1;
    // A single name goes through find_symbol, which gives the same messages.
    if (count == 1) {
        std::string message;
        if (zmdb::a2l::find_symbol(model, module, names[0], keyword, out, message) == 0) return 0;
        if (failed_index != nullptr) *failed_index = 0;
        return fail(error, error_size, message);
    }
    // One walk over the objects for all the names (find_symbol walks them
    // once per name): each object's name is looked up among the wanted ones.
    struct Hit {
        const zmdb::a2l::SymbolList* list = nullptr;
        std::size_t at = 0;
        int matches = 0;
    };
    std::vector<Hit> hits(count);
    // A multimap, because one name may be asked for more than once; each index gets its own hit.
    // Keys are views of the caller's strings.
    std::unordered_multimap<std::string_view, std::size_t> wanted;
    wanted.reserve(count);
    for (std::size_t i = 0; i < count; ++i) wanted.emplace(names[i], i);
    const bool by_module = module != nullptr && *module != '\0';
    const bool by_keyword = keyword != nullptr && *keyword != '\0';
    for (const zmdb::a2l::SymbolList* list : {&model.measurements, &model.characteristics})
        for (std::size_t k = 0; k < list->size(); ++k) {
            auto range = wanted.equal_range(list->name(k));
            if (range.first == range.second) continue;
            if (by_module && list->module(k) != module) continue;
            if (by_keyword && list->keyword(k) != keyword) continue;
            for (auto it = range.first; it != range.second; ++it) {
                Hit& h = hits[it->second];
                // The first match is kept, and later ones only raise the count, which makes the
                // name ambiguous.
                if (h.matches++ == 0) {
                    h.list = list;
                    h.at = k;
                }
            }
        }
    // Stops at the first name without exactly one match; entries of out before that index are
    // already filled.
    for (std::size_t i = 0; i < count; ++i) {
        if (hits[i].matches == 1) {
            hits[i].list->fill(hits[i].at, out[i]);
            continue;
        }
        if (failed_index != nullptr) *failed_index = i;
        return fail(error, error_size, hits[i].matches == 0 ? "A2L symbol was not found" : "A2L symbol is ambiguous");
    }
    return 0;
}

int zmcli_a2l_resolve_symbol_in_module(const char* selector, const char* module, const char* name, const char* keyword,
                                       ZMCLI_A2lSymbol* out, char* error, std::size_t error_size) {
    if (name == nullptr || *name == '\0' || out == nullptr) return fail(error, error_size, "symbol name is required");
    // No confinement and no failed index for a single lookup.
    return zmcli_a2l_resolve_symbols(selector, module, &name, 1, keyword, out, nullptr, nullptr, error, error_size);
}

int zmcli_a2l_resolve_symbol(const char* selector, const char* name, const char* keyword, ZMCLI_A2lSymbol* out,
                             char* error, std::size_t error_size) {
    return zmcli_a2l_resolve_symbol_in_module(selector, nullptr, name, keyword, out, error, error_size);
}

int zmcli_a2l_load_model(const char* selector, zmdb::a2l::Model& model, char* name, std::size_t name_size, char* error,
                         std::size_t error_size) {
    // Loads the whole model with no confinement and passes the resolved name back.
    return parse_selected(selector, model, name, name_size, nullptr, error, error_size) ? 0 : -1;
}

int zmcli_a2l_inspect_file(const char* path, int* measurement_count, int* characteristic_count, char* error,
                           std::size_t error_size, const char* confine_root) {
    zmdb::a2l::Model model;
    std::string message;
    // Only the counts of measurements and characteristics come back; the model is dropped.
    if (!zmdb::a2l::parse_file(path, model, message, confine_root)) return fail(error, error_size, message);
    if (measurement_count != nullptr) *measurement_count = static_cast<int>(model.measurements.size());
    if (characteristic_count != nullptr) *characteristic_count = static_cast<int>(model.characteristics.size());
    return 0;
}
