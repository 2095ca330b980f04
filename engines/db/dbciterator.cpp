/*
 * Reads the whole DBC text into memory and walks it word by word, handing each section keyword to
 * its reader: BO_ goes to read_message, VAL_ attaches value descriptions to a signal already read,
 * BA_ and BA_DEF_DEF_ set cycle time, frame format and bit-rate switch, and every other word drops
 * the rest of its line. Attributes and value descriptions only reach messages already in
 * messages_, while defaults are also kept and applied to messages read later. Lines that
 * read_message leaves out are gathered with their stream positions and turned into numbered
 * warnings once the walk ends.
 */
#include "engines/db/dbciterator.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace zmdb {

namespace {

// Attribute names and values: leading quotes, trailing quotes and ';' go.
std::string trim_attribute_word(const std::string& w) {
    // Quotes come off both ends, and a ';' only at the end. For example, "GenMsgCycleTime" loses
    // its quotes, and 100; becomes 100.
    std::size_t a = 0;
    while (a < w.size() && w[a] == '"') ++a;
    std::size_t b = w.size();
    while (b > a && (w[b - 1] == '"' || w[b - 1] == ';')) --b;
    return w.substr(a, b - a);
}

// Only "1", "true" and "TRUE" count as true after trimming; "True" or "yes" read as false.
bool attribute_bool(const std::string& w) {
    std::string v = trim_attribute_word(w);
    return v == "1" || v == "true" || v == "TRUE";
}

bool all_digits(const std::string& w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Text that is not a number gives 0, and anything above 32 bits wraps when cast: 4294967296
// becomes 0.
uint32_t to_u32(const std::string& w) {
    return static_cast<uint32_t>(std::strtoull(w.c_str(), nullptr, 10));
}

// Marks that no CAN FD frame format default is in force.
constexpr int kNoFrameFormatDefault = -1;

class Parser {
  public:
    // in_ holds its own copy of the text, but text_ is only a reference, so the caller's string
    // must outlive the parser (line_at reads it).
    explicit Parser(const std::string& text) : text_(text), in_(text) {}

    // Each reader consumes its line or lines, so the next >> lands on a section keyword. messages_
    // is moved out, so run is meant to be called once.
    std::vector<Message> run(std::vector<std::string>& warnings) {
        std::string word;
        while (in_ >> word) {
            if (word == "BO_") {
                read_message();
            } else if (word == "VAL_") {
                read_value_descriptions();
            } else if (word == "BA_") {
                read_attribute();
            } else if (word == "BA_DEF_DEF_") {
                read_attribute_default();
            } else {
                skip_line();
            }
        }
        for (const DbcSkippedLine& skip : skipped_)
            warnings.push_back("line " + std::to_string(line_at(skip.where)) + ": " + skip.what);
        return std::move(messages_);
    }

  private:
    void skip_line() { in_.ignore(std::numeric_limits<std::streamsize>::max(), '\n'); }

    // Positions come in file order: count the newlines from the last one.
    int line_at(std::streampos pos) {
        // tellg gives -1 after input fails at the end, which counts as the end of the text.
        // Newlines are counted only from the last position asked: for offsets 10 and then 50, the
        // second call scans bytes 10..50. An earlier position restarts the count from the top.
        std::size_t end = pos == std::streampos(-1) ? text_.size() : static_cast<std::size_t>(pos);
        end = std::min(end, text_.size());
        if (end < counted_to_) {
            counted_to_ = 0;
            counted_lines_ = 1;
        }
        counted_lines_ += static_cast<int>(std::count(text_.begin() + counted_to_, text_.begin() + end, '\n'));
        counted_to_ = end;
        return counted_lines_;
    }

    // Only the CAN FD formats 14 and 15 are kept as defaults; they turn fd on and set extended
    // from the format, overwriting what the identifier gave.
    void apply_frame_format_default(Message& m) const {
        if (frame_format_default_ == 14 || frame_format_default_ == 15) {
            m.fd = true;
            m.extended = frame_format_default_ == 15;
        }
    }

    // Used on each new message, so a later BA_ line for that message can still override it.
    void apply_defaults(Message& m) const {
        apply_frame_format_default(m);
        if (brs_default_set_) m.brs = brs_default_;
    }

    void read_message() {
        Message m;
        bool possible = zmdb::read_message(in_, m, &skipped_);
        // read_message can leave failbit or eofbit set; clearing them lets the word loop go on. An
        // impossible message has its signal lines consumed but is not kept.
        in_.clear();
        if (!possible) return;
        apply_defaults(m);
        messages_.push_back(std::move(m));
    }

    void read_value_descriptions() {
        // Only a VAL_ line with an identifier and a signal name on the same
        // line starts a list: the bare word in the NS_ block and value tables
        // of environment variables must not swallow the sections after them.
        std::streampos start = in_.tellg();
        // The rest of the line is read first just to look at it; if it is rejected, that line is
        // gone and the loop resumes on the next one.
        std::string line;
        std::getline(in_, line);
        std::istringstream head(line);
        std::string id_word, signal_name;
        if (!(head >> id_word >> signal_name) || !all_digits(id_word)) return;
        in_.clear();
        // Rewinds to just after VAL_ and reads the two words again, so that the value pairs, which
        // may run over several lines, are read from the stream.
        in_.seekg(start);
        in_ >> id_word >> signal_name;
        // Bit 31 is dropped so the identifier compares with can_id(). If no message or signal
        // matches, target stays null and the pairs are read but thrown away.
        uint32_t id = to_u32(id_word) & 0x7FFFFFFFu;
        Signal* target = nullptr;
        for (Message& m : messages_) {
            if (m.can_id() != id) continue;
            for (Signal& s : m.signals) {
                if (s.name == signal_name) {
                    target = &s;
                    break;
                }
            }
            if (target != nullptr) break;
        }

        // The end of the input ends the list as well as its ';'.
        std::string value;
        // Pairs come as a value word and then a description. A word read with >> is never empty,
        // so desc[0] and back() are valid.
        while (in_ >> value) {
            if (value == ";") break;
            std::string desc;
            if (!(in_ >> desc)) break;
            bool last = false;
            // A description is open when it starts with a quote but does not end with one or with
            // a quote followed by ';'. For example, "Not is open, while "Off" and "Off"; are
            // complete.
            bool open_quote = desc[0] == '"' && !(desc.size() >= 2 && desc.back() == '"') &&
                              !(desc.size() >= 3 && desc.ends_with("\";"));
            if (open_quote) {
                std::string more;
                bool closed = false;
                // Following words are joined with one blank, so runs of blanks inside a
                // description shrink to a single space.
                while (!closed && in_ >> more) {
                    desc += ' ';
                    desc += more;
                    closed = more.back() == '"' || more.ends_with("\";");
                }
            }
            // A trailing ';' ends the list: "On"; gives the description On and stops.
            if (desc.back() == ';') {
                desc.pop_back();
                last = true;
            }
            if (desc.size() >= 2 && desc.front() == '"' && desc.back() == '"') desc = desc.substr(1, desc.size() - 2);
            if (target != nullptr) target->value_descriptions.emplace_back(value, desc);
            if (last) break;
        }
        // Drops whatever follows the list on its last line.
        skip_line();
    }

    // BA_ "<name>" BO_ <id> <value>; one line.
    void read_attribute() {
        // Only message attributes are handled, and the whole attribute must sit on this one line.
        // For BA_ "GenMsgCycleTime" BO_ 2147483748 100; the identifier loses bit 31 and becomes
        // 100, and message 100 gets a cycle time of 100.
        std::string line;
        std::getline(in_, line);
        std::istringstream words(line);
        std::string name_word, object, id_word, value_word;
        words >> name_word >> object >> id_word >> value_word;
        if (object != "BO_") return;
        std::string name = trim_attribute_word(name_word);
        uint32_t id = to_u32(id_word) & 0x7FFFFFFFu;
        std::string value = trim_attribute_word(value_word);
        // Exact names: GenMsgCycleTimeFast must not count as GenMsgCycleTime.
        if (name == "GenMsgCycleTime") {
            uint32_t cycle = to_u32(value);
            for (Message& m : messages_)
                if (m.can_id() == id) m.cycle_time = cycle;
        } else if (name == "VFrameFormat") {
            // Format 1 means extended, 14 means FD, 15 means both, and anything else, 0 included,
            // clears both flags.
            uint32_t format = to_u32(value);
            for (Message& m : messages_) {
                if (m.can_id() != id) continue;
                m.extended = format == 1 || format == 15;
                m.fd = format == 14 || format == 15;
            }
        } else if (name == "CANFD_BRS") {
            // The raw word is passed on, because attribute_bool does its own trimming.
            bool brs = attribute_bool(value_word);
            for (Message& m : messages_)
                if (m.can_id() == id) m.brs = brs;
        }
    }

    // A BRS default is stored and set on every message read so far; apply_defaults passes it on to
    // messages read later.
    void read_attribute_default() {
        std::string line;
        std::getline(in_, line);
        std::istringstream words(line);
        std::string name_word, value_word;
        words >> name_word >> value_word;
        std::string name = trim_attribute_word(name_word);
        if (name == "CANFD_BRS") {
            brs_default_set_ = true;
            brs_default_ = attribute_bool(value_word);
            for (Message& m : messages_) m.brs = brs_default_;
        } else if (name == "VFrameFormat") {
            std::string v = trim_attribute_word(value_word);
            // Names are mapped to their numbers, and a plain number is read with atoi only when it
            // has fewer than ten digits, so it fits an int. A default other than 14 or 15 leaves
            // the earlier default in place.
            int format = kNoFrameFormatDefault;
            if (v == "StandardCAN")
                format = 0;
            else if (v == "ExtendedCAN")
                format = 1;
            else if (v == "StandardCAN_FD")
                format = 14;
            else if (v == "ExtendedCAN_FD")
                format = 15;
            else if (all_digits(v) && v.size() < 10)
                format = std::atoi(v.c_str());
            if (format == 14 || format == 15) {
                frame_format_default_ = format;
                for (Message& m : messages_) apply_frame_format_default(m);
            }
        }
    }

    const std::string& text_;
    std::istringstream in_;
    std::vector<Message> messages_;
    std::vector<DbcSkippedLine> skipped_;
    // Cache for line_at: the offset counted up to, and the line number at that offset.
    std::size_t counted_to_ = 0;
    int counted_lines_ = 1;
    int frame_format_default_ = kNoFrameFormatDefault;
    bool brs_default_set_ = false;
    bool brs_default_ = false;
};

} // namespace

DBCIterator::DBCIterator(const std::string& path) {
    std::error_code ec;
    // A directory opens as a stream on Linux and would read as an empty file.
    if (std::filesystem::is_directory(path, ec)) throw std::invalid_argument("The File could not be opened");
    // Binary mode keeps '\r' bytes as they are; the signal readers strip one at the end of each
    // line.
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) throw std::invalid_argument("The File could not be opened");
    init(file);
}

DBCIterator::DBCIterator(std::istream& in) {
    init(in);
}

void DBCIterator::init(std::istream& in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Parser parser(text);
    // Warnings from this parse are appended to warnings_.
    messages_ = parser.run(warnings_);
}

} // namespace zmdb
