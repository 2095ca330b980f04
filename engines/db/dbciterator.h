// Parser of CAN databases in the DBC text format: messages, signals,
// multiplexing, value descriptions, cycle time and the CAN FD attributes.
// Everything else in a file is skipped line by line.
#pragma once

#include "engines/db/message.h"

#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zmdb {

class DBCIterator {
  public:
    // Throws std::invalid_argument("The File could not be opened") when the
    // file cannot be read. Messages and signals that cannot exist are left
    // out and listed in warnings(); the rest of the file still loads.
    explicit DBCIterator(const std::string& path);
    explicit DBCIterator(std::istream& in);

    using const_iterator = std::vector<Message>::const_iterator;
    const_iterator begin() const { return messages_.begin(); }
    const_iterator end() const { return messages_.end(); }
    std::size_t size() const { return messages_.size(); }
    const std::vector<Message>& messages() const { return messages_; }
    // "line N: message 'X' skipped: ..." for each line left out, in file order.
    const std::vector<std::string>& warnings() const { return warnings_; }

  private:
    void init(std::istream& in);

    std::vector<Message> messages_;
    std::vector<std::string> warnings_;
};

} // namespace zmdb
