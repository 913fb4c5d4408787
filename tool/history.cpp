/*
 * Stores saved records in a SQLite table and reads them back by time range as a table, CSV or a
 * plot. When writing, the table's columns and the inserted values both come from the register map,
 * beside the untouched record bytes. When reading, the time options become a range, each row is
 * checked and handed to a callback, and the printer formats it or the plot gathers it. Times are
 * compared as fixed-width text, which sorts in time order. Statements share one deadline that
 * SQLite polls while they run, so it has to be armed before each of them.
 */
#include "tool/history.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tool/output.h"
#include "tool/plot.h"
#include "tool/registers.h"
#include "zavrocontroller/record.h"
#include "zavrocontroller/register_map.h"

namespace zavroctl {

namespace {

constexpr char kDefaultHistory[] = "zavroctl-history.db";

/// Statement that finalises itself.
class Statement {
 public:
  // A failed prepare leaves the pointer null, which callers test before binding or stepping; the
  // reason stays on the connection for sqlite3_errmsg. Finalising null does nothing. The
  // connection must outlive the statement, since sqlite3_close refuses while one is still open.
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Taken from the steady clock, so that setting the system time neither shortens nor stretches a
// deadline. The value is only good for comparing with another from here.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Progress callback for SQLite: a non-zero return interrupts the running statement, which then
// ends with SQLITE_INTERRUPT.
int past_deadline(void* deadline_ms) {
  return now_ms() > *static_cast<long long*>(deadline_ms) ? 1 : 0;
}

// Quotes a field only when it holds a comma, a quote or a line feed, and doubles the quotes
// inside: a"b,c becomes "a""b,c".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

/// A line of the table: the data id and the time left-aligned, the values
/// right-aligned.
std::string table_line(const std::vector<std::string>& cells,
                       const std::vector<std::size_t>& widths) {
  // Each cell is padded to the width at its own index, so widths needs at least as many entries as
  // cells.
  std::string text;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    text += (i ? "  " : "") + padded(cells[i], widths[i], i > 1);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text + "\n";
}

}  // namespace

// The extern declaration in the header gives this constant external linkage; without it, a const
// at namespace scope would be private to this source.
const char kTimeForms[] =
    "YYYY-MM-DD HH:MM:SS or a prefix of it (2026-12, 2026-12-16, 2026-12-16T12:46), today, "
    "yesterday, now, or -N followed by s, m, h or d (that long ago)";

// Tries the words first, then the -N forms, then a date prefix; text that fits none of them is
// refused. The result is text in the form of the saved times, so TimeRange can compare the two
// directly.
std::string time_bound(const std::string& option, const std::string& text, bool upper,
                       std::time_t now) {
  const auto refuse = [&]() {
    return usage_error(option + " cannot read '" + text + "' as a time; it takes " + kTimeForms);
  };
  const auto local_text = [](std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof(out), "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(out);
  };
  // The part of a bound that was not given: its first second, or its last.
  const std::string filler = upper ? "0000-12-31 23:59:59" : "0000-01-01 00:00:00";
  if (text == "now") return local_text(now);
  if (text == "today" || text == "yesterday") {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    if (text == "yesterday") --tm.tm_mday;  // mktime turns the 0th into the month before's last
    // Lets mktime work out daylight saving for the day it lands on. Today's flag carried over to
    // yesterday could move a time just after midnight by an hour, and so onto the wrong date.
    tm.tm_isdst = -1;
    // Only the date is kept, and the filler supplies the time: yesterday as an upper bound ends in
    // 23:59:59, as a lower bound in 00:00:00.
    return local_text(std::mktime(&tm)).substr(0, 10) + filler.substr(10);
  }
  static const std::pair<char, long long> kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  if (text.size() >= 3 && text[0] == '-') {
    // Drops the sign and the unit: "-90m" leaves "90", which times 60 is 5400 seconds before now.
    const std::string digits = text.substr(1, text.size() - 2);
    for (const auto& [unit, unit_seconds] : kUnits) {
      // At most six digits are taken, so stoll cannot overflow and even 999999 days fits in the
      // product. A bad number matches no unit and ends in the refusal after the loop.
      if (text.back() != unit || digits.find_first_not_of("0123456789") != std::string::npos ||
          digits.size() > 6)
        continue;
      return local_text(now - static_cast<std::time_t>(std::stoll(digits) * unit_seconds));
    }
    throw refuse();
  }
  // YYYY-MM-DD HH:MM:SS or a prefix of it ending with a field: digits where
  // the pattern has letters, its separators elsewhere (a T for the space).
  static const std::string kPattern = "YYYY-MM-DD HH:MM:SS";
  const std::size_t n = text.size();
  const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  // A prefix has to stop at the end of a field. "2026-12" passes because the pattern goes on with
  // a separator; "2026-1" and "2026-" are refused because a letter comes next. This also ensures
  // that a field which has begun has both its digits below.
  if (n < 4 || n > kPattern.size() || (n < kPattern.size() && letter(kPattern[n]))) throw refuse();
  for (std::size_t i = 0; i < n; ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    const bool fits =
        letter(kPattern[i]) ? digit : text[i] == kPattern[i] || (i == 10 && text[i] == 'T');
    if (!fits) throw refuse();
  }
  // Each field given against its range: month, day, hour, minute, second.
  static const struct {
    std::size_t at;
    int low, high;
  } kFields[] = {{5, 1, 12}, {8, 1, 31}, {11, 0, 23}, {14, 0, 59}, {17, 0, 59}};
  // The fields are in order of position, so the first one not given ends the check. The day is
  // held to 1..31 whatever the month, which is enough for a bound that is only compared as text.
  for (const auto& f : kFields) {
    if (f.at + 2 > n) break;
    const int value = std::stoi(text.substr(f.at, 2));
    if (value < f.low || value > f.high) throw refuse();
  }
  std::string given = text;
  // Saved times have a space here, and a T would sort after it and spoil the comparison.
  if (given.size() > 10) given[10] = ' ';
  // The filler continues where the text stops: "2026-12" becomes "2026-12-01 00:00:00" as a lower
  // bound and "2026-12-31 23:59:59" as an upper one.
  return given + filler.substr(given.size());
}

// A record of the wrong size gives an empty string. The bytes are copied into the structure rather
// than read through a cast pointer, which might be misaligned. Zero padding keeps the fields at
// fixed positions, on which comparing times as text depends.
std::string record_time(const std::vector<std::uint8_t>& record) {
  if (record.size() != sizeof(ZavroController_Data_t)) return std::string();
  ZavroController_Data_t r;
  std::memcpy(&r, record.data(), sizeof(r));
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", r.update_year, r.update_month,
                r.update_day, r.update_hour, r.update_minute, r.update_second);
  return text;
}

HistoryDb::HistoryDb(const std::string& path, bool create) : path_(path) {
  struct stat st {};
  // Checked ahead of SQLite so that a missing file gets a message saying how to make one.
  if (!create && ::stat(path.c_str(), &st) != 0) {
    throw Failure(kExitNoInput,
                  "no history database at " + path + " (record one with poll --history)");
  }
  const int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  // SQLite usually hands back a handle even when opening fails, and it must be closed. The
  // destructor does not run for a constructor that throws, so that is done here, after the message
  // has been copied.
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw Failure(kExitNoInput, "cannot open history database " + path + ": " + why);
  }
  sqlite3_busy_timeout(db_, 2000);
  // SQLite keeps the address of deadline_ms_ and calls back about every 1000 virtual machine
  // steps, so this object has to stay in place while the connection is open; it cannot be copied.
  sqlite3_progress_handler(db_, 1000, past_deadline, &deadline_ms_);
  if (!create) return;
  std::string sql =
      "CREATE TABLE IF NOT EXISTS history (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
      "data_id INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL";
  // Column names cannot be bound as parameters, so they are joined into the statement from the
  // built-in register map. A table that already exists keeps its old columns, so if a field is
  // added to the map, append can no longer prepare its insert on that table.
  for (const auto& r : zavro::kRegisterMap) sql += std::string(", ") + r.field + " INTEGER";
  sql += ")";
  // The deadline starts at zero, which already counts as past, so even this first statement needs
  // it armed.
  arm();
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string why = message ? message : "unknown error";
    sqlite3_free(message);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Failure(kExitNoInput, "history database " + path + ": " + why);
  }
}

HistoryDb::~HistoryDb() { sqlite3_close(db_); }

// Callable from the const reading methods because the deadline is mutable. The seconds become
// milliseconds to match now_ms: 10 s is 10000.
void HistoryDb::arm() const { deadline_ms_ = now_ms() + kStatementSeconds * 1000LL; }

void HistoryDb::append(std::uint32_t data_id, const std::vector<std::uint8_t>& record) {
  // A record of any other size is skipped without an error.
  if (record.size() != sizeof(ZavroController_Data_t)) return;
  std::string sql = "INSERT INTO history (data_id, time, record";
  std::string params = "?, ?, ?";
  // Columns and placeholders grow together in map order, and the values are bound in that same
  // order below. A change to one loop has to be made in the other.
  for (const auto& r : zavro::kRegisterMap) {
    sql += std::string(", ") + r.field;
    params += ", ?";
  }
  sql += ") VALUES (" + params + ")";
  arm();
  Statement stmt(db_, sql);
  if (!stmt.get()) throw Failure(kExitFailed, "history: " + std::string(sqlite3_errmsg(db_)));
  const std::string time = record_time(record);
  // Bound as 64 bits, because data ids above 2147483647 would turn negative as a 32-bit int.
  sqlite3_bind_int64(stmt.get(), 1, data_id);
  sqlite3_bind_text(stmt.get(), 2, time.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(stmt.get(), 3, record.data(), static_cast<int>(record.size()),
                    SQLITE_TRANSIENT);
  // Parameters count from 1, and the first three are the data id, the time and the record.
  int column = 4;
  for (const auto& r : zavro::kRegisterMap) {
    sqlite3_bind_int(stmt.get(), column++, field_value(record, r));
  }
  // No transaction is opened here, so each insert commits by itself and a record is stored once
  // append returns.
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    throw Failure(kExitFailed, "history: cannot append to " + path_ + ": " + sqlite3_errmsg(db_) +
                                   " (busy or slow for more than " +
                                   std::to_string(kStatementSeconds) + " s?)");
  }
}

// Every row is read and checked, and the range is applied afterwards, so a bad row stops the
// reading even when it lies outside the range. The row passed to take is reused for the next one;
// a callback that wants to keep it must copy it.
void HistoryDb::each_row(const TimeRange& range,
                         const std::function<void(const HistoryRow&)>& take) const {
  arm();
  Statement stmt(db_, "SELECT seq, data_id, time, record FROM history ORDER BY seq");
  if (!stmt.get()) {
    throw Failure(kExitFailed, "history database " + path_ + ": " + sqlite3_errmsg(db_));
  }
  long long position = 0;
  HistoryRow row;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    // The deadline is on the wait for each row: a large table streams for
    // as long as it takes, a statement that brings no row is given up.
    arm();
    ++position;
    sqlite3_stmt* s = stmt.get();
    auto bad = [&](const std::string& what) {
      return Failure(kExitFailed, "history database " + path_ + ", row " +
                                      std::to_string(position) + ": " + what +
                                      " (not a record zavroctl saved)");
    };
    // SQLite does not hold a column to its declared type, so the type of each value is checked as
    // well as its content.
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) throw bad("seq is not a whole number");
    row.seq = sqlite3_column_int64(s, 0);
    const sqlite3_int64 id = sqlite3_column_int64(s, 1);
    // The upper limit is 4294967295, the largest value the 32-bit data id can hold.
    if (sqlite3_column_type(s, 1) != SQLITE_INTEGER || id < 0 || id > 0xFFFFFFFFLL) {
      throw bad("data_id is not a data id");
    }
    row.data_id = static_cast<std::uint32_t>(id);
    const unsigned char* time = sqlite3_column_text(s, 2);
    if (sqlite3_column_type(s, 2) != SQLITE_TEXT || time == nullptr) throw bad("time is not text");
    row.time = reinterpret_cast<const char*>(time);
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 3));
    const int size = sqlite3_column_bytes(s, 3);
    if (sqlite3_column_type(s, 3) != SQLITE_BLOB || blob == nullptr ||
        size != static_cast<int>(sizeof(ZavroController_Data_t))) {
      throw bad("record is not " + std::to_string(sizeof(ZavroController_Data_t)) + " bytes");
    }
    // Copied at once, since SQLite's pointer is only valid until the next step.
    row.record.assign(blob, blob + size);
    if (range.holds(row.time)) take(row);
  }
  // Only SQLITE_DONE means that the table was read to its end. Rows handed over before an error
  // stay with the callback.
  if (rc != SQLITE_DONE) {
    throw Failure(
        kExitFailed,
        "history database " + path_ + ": cannot read: " + sqlite3_errmsg(db_) +
            (rc == SQLITE_INTERRUPT ? " (gave up after " + std::to_string(kStatementSeconds) + " s)"
                                    : std::string()));
  }
}

// Holds the whole range in memory, unlike each_row.
std::vector<HistoryRow> HistoryDb::rows(const TimeRange& range) const {
  std::vector<HistoryRow> rows;
  each_row(range, [&](const HistoryRow& row) { rows.push_back(row); });
  return rows;
}

HistoryPrinter::HistoryPrinter(bool csv) : csv_(csv) {
  // Widths from what a column can hold, not from the rows: the table is
  // written as the rows come, in constant memory however many there are.
  widths_ = {std::string("4294967295").size(), std::string("YYYY-MM-DD HH:MM:SS").size()};
  // One width per register is added after the two fixed ones, in the map order that header and row
  // also follow.
  for (const auto& r : zavro::kRegisterMap) {
    // The widest readings are at the ends of the signed and unsigned ranges;
    // a coded value is one of its table's labels or 无效值.
    std::vector<std::uint16_t> widest = {0x7FFF, 0x8000, 0xFFFF};
    if (r.codes != nullptr) {
      for (std::size_t i = 0; i < r.codes->size; ++i) widest.push_back(r.codes->entries[i].code);
    }
    // Measured in display columns, not bytes, because the labels hold Chinese characters.
    std::size_t width = display_width(r.label);
    for (std::uint16_t v : widest) width = std::max(width, display_width(shown_text(r, v)));
    widths_.push_back(width);
  }
}

// The CSV header names the registers twice, first by field for the raw values and then by label
// for the shown ones. The row method has to write its values in the same order.
std::string HistoryPrinter::header() const {
  std::vector<std::string> cells = {"data_id", "time"};
  if (csv_) {
    std::string line = "data_id,time,record";
    for (const auto& r : zavro::kRegisterMap) line += std::string(",") + r.field;
    for (const auto& r : zavro::kRegisterMap) line += "," + csv_field(r.label);
    return line + "\n";
  }
  for (const auto& r : zavro::kRegisterMap) cells.push_back(r.label);
  return table_line(cells, widths_);
}

std::string HistoryPrinter::row(const HistoryRow& row) const {
  if (csv_) {
    std::string line = std::to_string(row.data_id) + "," + csv_field(row.time) + "," +
                       hex(row.record.data(), row.record.size());
    for (const auto& r : zavro::kRegisterMap) {
      line += "," + std::to_string(field_value(row.record, r));
    }
    for (const auto& r : zavro::kRegisterMap) {
      line += "," + csv_field(shown_text(r, field_value(row.record, r)));
    }
    return line + "\n";
  }
  std::vector<std::string> cells = {std::to_string(row.data_id), row.time};
  for (const auto& r : zavro::kRegisterMap) {
    cells.push_back(shown_text(r, field_value(row.record, r)));
  }
  return table_line(cells, widths_);
}

// Only the table says that it is empty; a line of words would break the CSV for a program reading
// it.
std::string HistoryPrinter::footer(long long rows) const {
  return rows == 0 && !csv_ ? "(no records)\n" : "";
}

int history_main(const Options& options) {
  const std::string path = options.history_path.empty() ? kDefaultHistory : options.history_path;
  // Read once, so that both bounds count from the same moment.
  const std::time_t now = std::time(nullptr);
  TimeRange range;
  if (!options.since.empty()) range.since = time_bound("--since", options.since, false, now);
  if (!options.until.empty()) range.until = time_bound("--until", options.until, true, now);
  // Opened read-only and after the bounds are parsed, so a mistyped time is reported before a
  // missing database.
  HistoryDb db(path, false);
  if (!options.plot_fields.empty()) {
    const std::vector<HistoryRow> rows = db.rows(range);
    plot_history(rows, options.plot_fields, options.plot_out);
    err("plotted " + std::to_string(rows.size()) + " records into " + options.plot_out + "\n");
    return kExitOk;
  }
  const HistoryPrinter printer(options.csv);
  // The header waits in the first block, so a failure within the first 255 rows prints nothing to
  // stdout.
  std::string block = printer.header();
  long long count = 0;
  db.each_row(range, [&](const HistoryRow& row) {
    block += printer.row(row);
    if (++count % 256 == 0) {  // written in blocks: a write per row would be slow
      out(block);
      block.clear();
    }
  });
  // Writes what is left over: of 600 rows, 512 have gone out in two blocks and the last 88 go
  // here.
  out(block + printer.footer(count));
  return kExitOk;
}

}  // namespace zavroctl
