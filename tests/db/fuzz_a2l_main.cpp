// libFuzzer entry for the A2L tokenizer and parser: any bytes as the file,
// its includes from an in-memory table. The input is cut at each "\n%%\n":
// the first piece is top.a2l, the next ones a.a2l, b.a2l, sub/c.a2l and
// sub/d.a2l. Whatever the bytes, a parse ends with a model or one message,
// and a model keeps the record's promises.
// Built and run by scripts/fuzz (target a2l): clang++ with
// -fsanitize=fuzzer,address,undefined over this file and
// engines/db/zmcli_a2l.cpp. The committed corpus/a2l is replayed by a2l_tests.
#include "engines/db/zmcli_a2l.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

template <std::size_t N> void check_text(const char (&field)[N]) {
    if (::strnlen(field, N) >= N) std::abort();
}

void check(const ZMCLI_A2lSymbol& s) {
    check_text(s.name);
    check_text(s.keyword);
    check_text(s.module);
    check_text(s.object_type);
    check_text(s.description);
    check_text(s.data_type);
    check_text(s.conversion);
    check_text(s.unit);
    if (s.element_count == 0) std::abort();
    if (!std::isfinite(s.lower_limit) || !std::isfinite(s.upper_limit)) std::abort();
    if (s.supported && (!std::isfinite(s.factor) || s.factor == 0 || !std::isfinite(s.offset))) std::abort();
    if (s.supported && !s.address_available) std::abort();
    if (s.byte_size != zmdb::a2l::type_size(s.data_type)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const char* const kNames[] = {"a.a2l", "b.a2l", "sub/c.a2l", "sub/d.a2l"};
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> files;
    std::string top;
    std::size_t at = 0;
    for (int piece = 0;; ++piece) {
        std::size_t cut = input.find("\n%%\n", at);
        std::string text = input.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
        if (piece == 0)
            top = text;
        else if (piece <= 4)
            files[kNames[piece - 1]] = text;
        if (cut == std::string::npos) break;
        at = cut + 4;
    }
    zmdb::a2l::IncludeLookup lookup = [&files](const std::string& path, std::string& out) {
        auto f = files.find(path);
        if (f == files.end()) return false;
        out = f->second;
        return true;
    };
    zmdb::a2l::Model model;
    std::string error;
    if (!zmdb::a2l::parse_text(top, "top.a2l", lookup, model, error)) {
        if (error.empty() || !model.measurements.empty() || !model.characteristics.empty() || !model.modules.empty())
            std::abort();
        return 0;
    }
    for (const auto* list : {&model.measurements, &model.characteristics}) {
        if (list->size() > zmdb::a2l::kMaxTokens) std::abort();
        for (const ZMCLI_A2lSymbol& s : *list) check(s);
    }
    // A lookup of the first name agrees with the model.
    if (!model.measurements.empty()) {
        ZMCLI_A2lSymbol out{};
        std::string why;
        if (zmdb::a2l::find_symbol(model, nullptr, model.measurements[0].name, "MEASUREMENT", &out, why) == 0 &&
            std::strcmp(out.name, model.measurements[0].name) != 0)
            std::abort();
    }
    return 0;
}
