// The bench tool's history: every record the plug-in saves, in a SQLite
// database (data id, update time, the 57 bytes and one column per register).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/cli.h"

struct sqlite3;

namespace zavroctl {

/// Longest a statement may run on the database before it is given up: a
/// hostile database (a view that never ends) cannot stall the tool.
constexpr int kStatementSeconds = 10;

/// One saved record, checked.
struct HistoryRow {
  long long seq = 0;
  std::uint32_t data_id = 0;
  std::string time;                  ///< "YYYY-MM-DD HH:MM:SS"
  std::vector<std::uint8_t> record;  ///< the 57 bytes
};

class HistoryDb {
 public:
  /// Opens (and creates, when `create`) the database. Throws Failure.
  HistoryDb(const std::string& path, bool create);
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  /// Appends one saved record. Throws Failure when it cannot.
  void append(std::uint32_t data_id, const std::vector<std::uint8_t>& record);

  /// The records from `since` to `until` (prefixes of the time text; empty:
  /// no bound), oldest first. Throws Failure (1) naming the first row that
  /// is not a record this tool wrote.
  std::vector<HistoryRow> rows(const std::string& since, const std::string& until) const;

 private:
  /// Arms the statement deadline; SQLite then interrupts a statement that
  /// runs past it.
  void arm() const;

  sqlite3* db_ = nullptr;
  std::string path_;
  mutable long long deadline_ms_ = 0;
};

/// The record's update time as "YYYY-MM-DD HH:MM:SS".
std::string record_time(const std::vector<std::uint8_t>& record);

/// The rows as a table whose columns line up, or as CSV with a header line.
std::string history_text(const std::vector<HistoryRow>& rows, bool csv);

/// `zavroctl history`.
int history_main(const Options& options);

}  // namespace zavroctl
