/*
 * Implements the a2l commands: each one turns --database or --file into a parsed A2L model or one
 * resolved symbol and prints it as aligned text or as JSON. list_symbols picks the measurement or
 * characteristic list by keyword, filters it by exact module and by a substring of the name, and
 * only then fills full records for the entries kept. show_symbol hands the name, module and
 * keyword to the library's module-aware lookup. Load goes through the shared database load with
 * the type fixed to "a2l". Every handler prints its own error and returns 1, or returns 0 after
 * emitting its output.
 */
#include "commands/db/zmcli_a2l_commands.h"

#include "base/zmcli.h"
#include "base/zmcli_text.h"
#include "commands/db/zmcli_database.h"
#include "commands/db/zmcli_db_output.h"
#include "engines/db/zmcli_a2l.h"
#include "engines/db/zmcli_dbc_codec.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using zmdb::a2l::Model;

namespace {

// These are compared by text, not by pointer: list_symbols reads the measurements when the keyword
// equals kMeasurement and the characteristics for any other keyword.
constexpr const char* kMeasurement = "MEASUREMENT";
constexpr const char* kCharacteristic = "CHARACTERISTIC";

// Options of this family that take a value; in the "--name value" form the
// value word is not the positional filter or symbol name.
const char* const kValueNames[] = {"database", "file", "module"};
// The count comes from the array's size, so adding a value option to kValueNames needs no other
// change.
constexpr ZMCLI_DbValueOptions kValueOptions{kValueNames, sizeof kValueNames / sizeof kValueNames[0]};

// The first word that is no option nor an option's value.
const char* positional(int argc, char** argv) { return zmcli_db_first_positional(argc, argv, kValueOptions); }

// --database wins when both options are given; with neither, a null selector is passed to the
// loader.
const char* selector_of(int argc, char** argv) {
    const char* selector = zmcli_get_option(argc, argv, "database");
    return selector != nullptr ? selector : zmcli_get_option(argc, argv, "file");
}

// --module, when given and non-empty.
const char* module_of(int argc, char** argv) {
    // An empty "--module=" counts as no module, so every module is listed instead of only entries
    // whose module is "".
    const char* module = zmcli_get_option(argc, argv, "module");
    return module != nullptr && *module != '\0' ? module : nullptr;
}

// The selected file, parsed; prints the error itself.
bool load_selected(int argc, char** argv, Model& model) {
    // The loader writes at most sizeof error bytes of message; printing goes through "%s", so a
    // '%' inside the message is printed as it is.
    char error[1024];
    if (zmcli_a2l_load_model(selector_of(argc, argv), model, nullptr, 0, error, sizeof error) != 0) {
        zmcli_print_error("%s", error);
        return false;
    }
    return true;
}

// Quotes go around the escaped text, so the result is a complete JSON string value.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    zmcli_dbc_append_json_escaped(out, text);
    out += '"';
    return out;
}

// Limits and coefficients are finite once parsed; a non-number never
// reaches a JSON reader as "inf".
std::string json_number(double v) {
    // %.17g is enough digits to read back the same double; 0.1, for example, prints as
    // 0.10000000000000001.
    return std::isfinite(v) ? zmcli_format("%.17g", v) : std::string("null");
}

const char* json_bool(bool v) {
    return v ? "true" : "false";
}

std::string symbol_json(const ZMCLI_A2lSymbol& s) {
    // Keys always come in this order. Text fields are escaped by json_string, and the address is
    // printed as a quoted 8-digit hex string rather than as a number.
    std::string out = "{\"name\":" + json_string(s.name) + ",\"keyword\":" + json_string(s.keyword);
    out += ",\"module\":" + json_string(s.module) + ",\"object_type\":" + json_string(s.object_type);
    out += ",\"description\":" + json_string(s.description);
    out += zmcli_format(",\"address_available\":%s,\"address\":\"0x%08X\",\"address_extension\":%u,\"data_type\":",
                        json_bool(s.address_available), static_cast<unsigned>(s.address),
                        static_cast<unsigned>(s.address_extension));
    out += json_string(s.data_type);
    out += zmcli_format(",\"byte_size\":%u,\"element_count\":%u,\"bit_mask\":\"0x%" PRIX64 "\",\"byte_order\":\"%s\"",
                        static_cast<unsigned>(s.byte_size), static_cast<unsigned>(s.element_count), s.bit_mask,
                        zmdb::a2l::byte_order_name(s.byte_order));
    out += ",\"conversion\":" + json_string(s.conversion) + ",\"factor\":" + json_number(s.factor);
    out += ",\"offset\":" + json_number(s.offset) + ",\"unit\":" + json_string(s.unit);
    out += ",\"lower_limit\":" + json_number(s.lower_limit) + ",\"upper_limit\":" + json_number(s.upper_limit);
    // "supported" is false whenever byte_size is 0, whatever the parsed flag says.
    out += zmcli_format(",\"writable\":%s,\"supported\":%s,\"source_line\":%d}", json_bool(s.writable),
                        json_bool(s.byte_size != 0 && s.supported), static_cast<int>(s.source_line));
    return out;
}

int list_symbols(int argc, char** argv, const char* keyword) {
    Model model;
    if (!load_selected(argc, argv, model)) return 1;
    const zmdb::a2l::SymbolList& all =
        std::strcmp(keyword, kMeasurement) == 0 ? model.measurements : model.characteristics;
    const char* module = module_of(argc, argv);
    const char* filter = positional(argc, argv);
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The module must match exactly, while the filter is a case-sensitive substring: "Speed"
        // matches "VehicleSpeed" but not "vehiclespeed".
        if (module != nullptr && all.module(i) != module) continue;
        if (filter != nullptr && all.name(i).find(filter) == std::string_view::npos) continue;
        chosen.push_back(i);
    }
    // Full records are made one at a time, for the entries shown only.
    ZMCLI_A2lSymbol s;
    if (zmcli_format_is_json()) {
        std::vector<std::string> items;
        items.reserve(chosen.size());
        for (std::size_t i : chosen) {
            all.fill(i, s);
            items.push_back(symbol_json(s));
        }
        // The keyword goes in as a leading member, ahead of the items array.
        zmcli_emit(zmcli_db_json_list(zmcli_format("\"keyword\":\"%s\",", keyword), "items", "item", items));
        return 0;
    }
    std::string out;
    for (std::size_t i : chosen) {
        all.fill(i, s);
        // Names longer than 32 characters and types longer than 16 push the later columns to the
        // right instead of being cut.
        out += zmcli_format("%-32s 0x%08X %-16s %s\n", s.name, static_cast<unsigned>(s.address), s.data_type, s.unit);
    }
    zmcli_emit(out);
    return 0;
}

int show_symbol(int argc, char** argv, const char* keyword) {
    const char* name = positional(argc, argv);
    // An empty positional word counts as missing, so no lookup is attempted.
    if (name == nullptr || *name == '\0') {
        zmcli_print_error("symbol name is required");
        return 1;
    }
    ZMCLI_A2lSymbol s;
    char error[1024];
    // A missing module is passed as null, and the lookup reports its own reason into the buffer,
    // which is printed as is.
    if (zmcli_a2l_resolve_symbol_in_module(selector_of(argc, argv), module_of(argc, argv), name, keyword, &s, error,
                                           sizeof error) != 0) {
        zmcli_print_error("%s", error);
        return 1;
    }
    if (zmcli_format_is_json())
        zmcli_emit("{\"status\":\"ok\",\"symbol\":" + symbol_json(s) + "}\n");
    else
        zmcli_emit(zmcli_format("%s %s @ 0x%08X ext=%u, %s x %u, %s\n", s.keyword, s.name,
                                static_cast<unsigned>(s.address), static_cast<unsigned>(s.address_extension),
                                s.data_type, static_cast<unsigned>(s.element_count),
                                zmdb::a2l::byte_order_name(s.byte_order)));
    return 0;
}

} // namespace

int zmcli_a2l_load(int argc, char** argv) {
    // With the "a2l" hint, a file with a different known extension (.dbc, .ldf, .json, .yaml,
    // .yml) is refused; an unknown extension is accepted and left to the A2L inspector.
    return zmcli_database_load(argc, argv, "a2l");
}

int zmcli_a2l_info(int argc, char** argv) {
    Model model;
    if (!load_selected(argc, argv, model)) return 1;
    // The byte order comes from the model's msb_first value, through the same name function the
    // symbols use.
    const char* order = zmdb::a2l::byte_order_name(model.msb_first);
    if (zmcli_format_is_json())
        zmcli_emit(
            "{\"status\":\"ok\",\"project\":" + json_string(model.project) +
            ",\"module\":" + json_string(model.module) +
            zmcli_format(",\"module_count\":%u,\"byte_order\":\"%s\",\"measurements\":%u,\"characteristics\":%u}\n",
                         static_cast<unsigned>(model.modules.size()), order,
                         static_cast<unsigned>(model.measurements.size()),
                         static_cast<unsigned>(model.characteristics.size())));
    else
        zmcli_emit(zmcli_format("A2L project=%s module=%s byte_order=%s measurements=%u characteristics=%u\n",
                                model.project.c_str(), model.module.c_str(), order,
                                static_cast<unsigned>(model.measurements.size()),
                                static_cast<unsigned>(model.characteristics.size())));
    return 0;
}

int zmcli_a2l_measurement_list(int argc, char** argv) {
    // The list and show handlers differ only in the keyword they pass, and that keyword chooses
    // the list or the lookup kind.
    return list_symbols(argc, argv, kMeasurement);
}

int zmcli_a2l_measurement_show(int argc, char** argv) {
    return show_symbol(argc, argv, kMeasurement);
}

int zmcli_a2l_characteristic_list(int argc, char** argv) {
    return list_symbols(argc, argv, kCharacteristic);
}

int zmcli_a2l_characteristic_show(int argc, char** argv) {
    return show_symbol(argc, argv, kCharacteristic);
}
