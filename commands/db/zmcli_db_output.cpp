#include "commands/db/zmcli_db_output.h"

#include "base/zmcli.h"

std::string zmcli_db_json_list(const std::string& head, const char* key, const char* item_key,
                               const std::vector<std::string>& items) {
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
