// Parser of CAN databases in the DBC text format: messages, signals,
// multiplexing, value descriptions, cycle time and the CAN FD attributes.
// Everything else in a file is skipped line by line.
#pragma once

#include "db/message.h"

#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zmdb {

// A file the parser refuses (its text names the line).
class DbcParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DBCIterator {
  public:
    // Throws std::invalid_argument("The File could not be opened") when the
    // file cannot be read, DbcParseError for a refused file.
    explicit DBCIterator(const std::string& path);
    explicit DBCIterator(std::istream& in);

    using const_iterator = std::vector<Message>::const_iterator;
    const_iterator begin() const { return messages_.begin(); }
    const_iterator end() const { return messages_.end(); }
    std::size_t size() const { return messages_.size(); }
    const std::vector<Message>& messages() const { return messages_; }

  private:
    void init(std::istream& in);

    std::vector<Message> messages_;
};

} // namespace zmdb
