// What the commands of the database families (dbc, ldf, a2l, database)
// share: reading their words and the output of their lists.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The options of a family that take a value: in the "--name value" form the
// value word is not a positional word.
struct ZMCLI_DbValueOptions {
    const char* const* names;
    std::size_t count;
};

// True for "--name" (no "=") where name takes a value.
bool zmcli_db_value_option_word(const char* word, ZMCLI_DbValueOptions options);
// The words that are neither options nor the value of a spaced option.
std::vector<const char*> zmcli_db_positionals(int argc, char** argv, ZMCLI_DbValueOptions options);
// The first of them, or null.
const char* zmcli_db_first_positional(int argc, char** argv, ZMCLI_DbValueOptions options);

// The JSON forms of a list, for format json or jsonl. json: one document
// {"status":"ok",<head>"<key>":[items],"count":N}. jsonl: one line per item,
// {"status":"ok",<head>"<item_key>":item}, then the line
// {"status":"ok","event":"summary",<head>"count":N}. head is either empty
// or members ending in a comma ("\"message\":\"X\",").
std::string zmcli_db_json_list(const std::string& head, const char* key, const char* item_key,
                               const std::vector<std::string>& items);
