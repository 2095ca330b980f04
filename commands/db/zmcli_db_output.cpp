/*
 * Separates the positional words of a database-family command from its options, and builds the
 * json or jsonl text of a list. Both positional walkers share one rule through
 * zmcli_db_value_option_word: a spaced "--name" whose name takes a value consumes the next word.
 * So in "--message Engine rpm" only rpm is positional, while "--message=Engine" is one option word
 * that consumes nothing.
 */
#include "commands/db/zmcli_db_output.h"

#include <cstring>

#include "base/zmcli.h"

std::string zmcli_db_json_list(const std::string& head, const char* key, const char* item_key,
                               const std::vector<std::string>& items) {
    // The count is the number of items passed in, so an empty list still ends with count 0. Any
    // format other than jsonl gets the single document.
    const std::string count = std::to_string(items.size());
    std::string out;
    if (g_config.format == ZMCLI_FORMAT_JSONL) {
        // One object per line: a reader acts on each item as it comes.
        for (const std::string& item : items) out += "{\"status\":\"ok\"," + head + "\"" + item_key + "\":" + item + "}\n";
        return out + "{\"status\":\"ok\",\"event\":\"summary\"," + head + "\"count\":" + count + "}\n";
    }
    out = "{\"status\":\"ok\"," + head + "\"" + key + "\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += items[i];
    }
    return out + "],\"count\":" + count + "}\n";
}

bool zmcli_db_value_option_word(const char* word, ZMCLI_DbValueOptions options) {
    // word[1] is read only after word[0] is '-', so a one-character word is never read past its
    // end. A word containing '=' carries its own value and so consumes nothing.
    if (word[0] != '-' || word[1] != '-' || std::strchr(word, '=') != nullptr) return false;
    for (std::size_t i = 0; i < options.count; ++i)
        if (std::strcmp(word + 2, options.names[i]) == 0) return true;
    return false;
}

std::vector<const char*> zmcli_db_positionals(int argc, char** argv, ZMCLI_DbValueOptions options) {
    std::vector<const char*> out;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        if (zmcli_db_value_option_word(argv[i], options)) {
            // The value word is skipped whatever it holds, even one starting with '-' or a null. A
            // value option as the last word just ends the loop.
            ++i;
            continue;
        }
        // All other option words, and a lone "-", are dropped.
        if (argv[i][0] != '-') out.push_back(argv[i]);
    }
    return out;
}

const char* zmcli_db_first_positional(int argc, char** argv, ZMCLI_DbValueOptions options) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        if (zmcli_db_value_option_word(argv[i], options)) {
            ++i;
            continue;
        }
        if (argv[i][0] != '-') return argv[i];
    }
    return nullptr;
}
