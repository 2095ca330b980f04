// ECU description files (A2L): a bounded tokenizer with includes, the block
// and symbol passes, and the flat list of scalar objects the a2l commands
// and the XCP master read. Nothing is kept between calls: every consumer
// parses the file again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One MEASUREMENT or CHARACTERISTIC, copied by value. Texts are cut to their
// field size and always end in a zero.
struct ZMCLI_A2lSymbol {
    char name[128];
    char keyword[24];      // "MEASUREMENT" or "CHARACTERISTIC"
    char module[128];      // enclosing MODULE, empty when none
    char object_type[32];  // CHARACTERISTIC type (VALUE, CURVE, ...); empty for a MEASUREMENT
    char description[256]; // long identifier
    char data_type[32];    // MEASUREMENT type, or the record layout's FNC_VALUES type
    char conversion[128];  // conversion method name
    char unit[64];         // the conversion method's unit
    uint32_t address;
    uint8_t address_extension;
    uint32_t element_count; // product of MATRIX_DIM, 1 without one
    uint32_t byte_size;     // size of one element, 0 for an unknown type
    uint64_t bit_mask;      // all ones: no mask
    double lower_limit;
    double upper_limit;
    double factor; // physical = internal * factor + offset
    double offset;
    bool writable;
    bool address_available;
    bool byte_order;     // set: MSB_FIRST
    bool supported;      // the XCP master can read it (and write it when writable)
    int32_t source_line; // line of the object's /begin
};

namespace zmdb::a2l {

constexpr std::size_t kMaxFileSize = 0x2000000; // 32 MiB per file
constexpr std::size_t kMaxTokens = 1000000;     // per file, and after expansion
constexpr int kMaxIncludeDepth = 8;
constexpr std::size_t kMaxResolveNames = 32; // one DAQ list's worth of names

struct Token {
    std::string_view text; // into storage the parse owns
    int line = 1;
    bool quoted = false;
};

// The objects of one keyword. A full ZMCLI_A2lSymbol is some 850 bytes,
// mostly unused text room, so the list keeps compact records with their
// texts in one arena and makes a full record only when one is read.
class SymbolList {
  public:
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    void reserve(std::size_t n) { records_.reserve(n); }
    void push_back(const ZMCLI_A2lSymbol& s);

    // The full record of entry i, made on each read.
    ZMCLI_A2lSymbol operator[](std::size_t i) const {
        ZMCLI_A2lSymbol s;
        fill(i, s);
        return s;
    }
    // The full record of entry i, made each time.
    void fill(std::size_t i, ZMCLI_A2lSymbol& out) const;
    std::string_view name(std::size_t i) const { return text(i, kName); }
    std::string_view module(std::size_t i) const { return text(i, kModule); }
    std::string_view keyword(std::size_t i) const { return text(i, kKeyword); }

    // Iteration yields full records by value.
    class iterator {
      public:
        iterator(const SymbolList* list, std::size_t i) : list_(list), i_(i) {}
        ZMCLI_A2lSymbol operator*() const {
            ZMCLI_A2lSymbol s;
            list_->fill(i_, s);
            return s;
        }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const iterator& o) const { return i_ == o.i_; }
        bool operator!=(const iterator& o) const { return i_ != o.i_; }

      private:
        const SymbolList* list_;
        std::size_t i_;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, records_.size()); }

  private:
    enum Text { kName, kKeyword, kModule, kObjectType, kDescription, kDataType, kConversion, kUnit, kTexts };
    struct Record {
        uint32_t at[kTexts];
        uint8_t length[kTexts]; // every text field holds at most 255 characters
        uint32_t address;
        uint32_t element_count;
        uint32_t byte_size;
        int32_t source_line;
        uint64_t bit_mask;
        double lower_limit;
        double upper_limit;
        double factor;
        double offset;
        uint8_t address_extension;
        bool writable;
        bool address_available;
        bool byte_order;
        bool supported;
    };
    std::string_view text(std::size_t i, Text which) const {
        return std::string_view(arena_.data() + records_[i].at[which], records_[i].length[which]);
    }
    std::vector<Record> records_;
    std::string arena_;
};

struct Model {
    std::string project;              // first PROJECT, empty when none
    std::string module;               // first MODULE
    std::vector<std::string> modules; // every MODULE name once, in order
    bool msb_first = false;           // the first module's MOD_COMMON BYTE_ORDER
    SymbolList measurements;
    SymbolList characteristics;
};

// Where an /include leads when the text is not read from disk: the path as
// the parser composed it (relative paths joined to the including file's
// directory, "\" read as "/"); true with the file's bytes, false when there
// is no such file.
using IncludeLookup = std::function<bool(const std::string& path, std::string& text)>;

// Parses the file at path. With confine_root (a directory), every included
// file must resolve (realpath) inside it; the top file is the caller's to
// check. false with one message (and its line where it has one) in error;
// the model is then left empty.
bool parse_file(const char* path, Model& model, std::string& error, const char* confine_root = nullptr);

// Parses text as if it were the file `path`; includes come from lookup
// (none when it is empty: every /include is "cannot open A2L file").
bool parse_text(std::string_view text, const std::string& path, const IncludeLookup& lookup, Model& model,
                std::string& error);

// The objects named `name` among the measurements and then the
// characteristics, narrowed by module and keyword when given and non-empty.
// 0 with exactly one match in out; -1 with "A2L symbol was not found" or
// "A2L symbol is ambiguous".
int find_symbol(const Model& model, const char* module, const char* name, const char* keyword, ZMCLI_A2lSymbol* out,
                std::string& error);

// Size of one element of a data type: 1, 2, 4, 8, or 0 when unknown.
uint32_t type_size(std::string_view data_type);

// "MSB_FIRST" or "MSB_LAST".
inline const char* byte_order_name(bool msb_first) {
    return msb_first ? "MSB_FIRST" : "MSB_LAST";
}

} // namespace zmdb::a2l

// Where a database selector leads. Files only until the registry is wired
// in with zmcli_a2l_set_resolver; the signature is the registry's for type
// "a2l". 0, or -1 with the reason in error.
typedef int (*ZMCLI_A2lResolver)(const char* selector, char* path, std::size_t path_size, char* name,
                                 std::size_t name_size, char* error, std::size_t error_size);
void zmcli_a2l_set_resolver(ZMCLI_A2lResolver resolver);
int zmcli_a2l_resolve_file(const char* selector, char* path, std::size_t path_size, char* name, std::size_t name_size,
                           char* error, std::size_t error_size);

// Resolves the selector (null or empty: the sole loaded A2L resource),
// parses the file and finds the one object called name (module and keyword
// narrow the search when given and non-empty). 0, or -1 with the message in
// error, cut to error_size: the resolver's or the parser's message, "symbol
// name is required", "A2L symbol was not found", "A2L symbol is ambiguous".
int zmcli_a2l_resolve_symbol_in_module(const char* selector, const char* module, const char* name, const char* keyword,
                                       ZMCLI_A2lSymbol* out, char* error, std::size_t error_size);
int zmcli_a2l_resolve_symbol(const char* selector, const char* name, const char* keyword, ZMCLI_A2lSymbol* out,
                             char* error, std::size_t error_size);

// The same for up to kMaxResolveNames names from one parse: out[i] answers
// names[i]. On a failed lookup, failed_index (when given) names the entry
// and error carries its message; on a failed resolve or parse it is set to
// count. confine_root (may be null) confines the file's includes as in
// zmdb::a2l::parse_file.
int zmcli_a2l_resolve_symbols(const char* selector, const char* module, const char* const* names, std::size_t count,
                              const char* keyword, ZMCLI_A2lSymbol* out, std::size_t* failed_index,
                              const char* confine_root, char* error, std::size_t error_size);

// Resolves the selector and parses the file into model, for the commands.
// 0, or -1 with the message in error; name (may be null) receives the
// resource name.
int zmcli_a2l_load_model(const char* selector, zmdb::a2l::Model& model, char* name, std::size_t name_size, char* error,
                         std::size_t error_size);

// For the database registry: parses the file and counts its measurements
// and characteristics (either count may be null). 0, or -1 with the message
// copied into error.
// confine_root (may be null): includes must resolve inside that directory.
int zmcli_a2l_inspect_file(const char* path, int* measurement_count, int* characteristic_count, char* error,
                           std::size_t error_size, const char* confine_root = nullptr);
