// Output shared by the list commands of the database families (dbc, ldf,
// database).
#pragma once

#include <string>
#include <vector>

// The JSON forms of a list, for format json or jsonl. json: one document
// {"status":"ok",<head>"<key>":[items],"count":N}. jsonl: one line per item,
// {"status":"ok",<head>"<item_key>":item}, then the line
// {"status":"ok","event":"summary",<head>"count":N}. head is either empty
// or members ending in a comma ("\"message\":\"X\",").
std::string zmcli_db_json_list(const std::string& head, const char* key, const char* item_key,
                               const std::vector<std::string>& items);
