// The bench tool's history: every record the plug-in saves, in a SQLite
// database (data id, update time, the 57 bytes and one column per register).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace zavroctl {

class HistoryDb {
 public:
  /// Opens (and creates, when `create`) the database. Throws Failure.
  HistoryDb(const std::string& path, bool create);
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  /// Appends one saved record. Throws Failure when it cannot.
  void append(std::uint32_t data_id, const std::vector<std::uint8_t>& record);

  /// Prints every record: a readable table, or CSV with a header line.
  std::string dump(bool csv) const;

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

/// The record's update time as "YYYY-MM-DD HH:MM:SS".
std::string record_time(const std::vector<std::uint8_t>& record);

/// `zavroctl history`.
int history_main(const std::string& path, bool csv);

}  // namespace zavroctl
