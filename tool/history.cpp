#include "tool/history.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tool/output.h"
#include "tool/profile.h"

namespace zavroctl {

namespace {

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

/// What SQLite said went wrong, and the system's words for it where it
/// comes from the system: a full disk reads "no space left on device" (SQLite
/// alone says "database or disk is full").
std::string sqlite_why(sqlite3* db) {
  if (db == nullptr) return "out of memory";
  std::string why = sqlite3_errmsg(db);
  const int system = sqlite3_system_errno(db);
  if (sqlite3_extended_errcode(db) == SQLITE_FULL || system == ENOSPC) {
    why = "no space left on device (" + why + ")";
  } else if (system != 0) {
    std::string words = std::strerror(system);
    if (!words.empty()) words[0] = static_cast<char>(std::tolower(words[0]));
    why += " (" + words + ")";
  }
  return why;
}

/// Removes a database file the tool has just made, with the journal SQLite
/// may have left beside it: a file without its table is no history.
void remove_made(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((path + suffix).c_str());
  }
}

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

/// Whether the register reads as a signed number (a temperature: a set point
/// of -5 °C is the word 65531), so that the CSV's raw column is no reading.
bool signed_reading(const profile::Register& r) { return r.unit == profile::Unit::kCelsius; }

/// What the CSV's numeric column of a signed register is called after its
/// field: the reading in °C, signed, tenths as decimals.
constexpr char kSignedColumn[] = "_celsius";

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

const char kTimeForms[] =
    "YYYY-MM-DD HH:MM:SS or a prefix of it (2026-12, 2026-12-16, 2026-12-16T12:46), local time "
    "unless it ends with Z or an offset (2026-12-16T12:46:05+08:00), today, yesterday, now, or -N "
    "followed by s, m, h or d (that long ago)";

namespace {

/// The proleptic Gregorian date of a day counted from 1970-01-01.
void civil_from_days(long long days, int& year, int& month, int& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

/// Seconds from 1970 UTC to the wall-clock time `tm` at `offset` seconds
/// east of UTC; fields out of their range carry over, as mktime's do.
long long unix_time_at(std::tm tm, long offset) {
  return static_cast<long long>(::timegm(&tm)) - offset;
}

}  // namespace

int LocalTime::offset(long long unix_time) {
  // A zone moves its clocks at a quarter hour at the finest.
  const long long block = unix_time >= 0 ? unix_time / 900 : (unix_time - 899) / 900;
  if (block != block_) {
    const std::time_t t = static_cast<std::time_t>(block * 900);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    offset_ = static_cast<int>(tm.tm_gmtoff);
    block_ = block;
  }
  return offset_;
}

std::string LocalTime::text(long long unix_time, char separator) {
  const long long local = unix_time + offset(unix_time);
  const long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const long long second = local - days * 86400;
  int year = 0, month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char text[40];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d%c%02d:%02d:%02d", year, month, day, separator,
                static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                static_cast<int>(second % 60));
  return text;
}

std::string LocalTime::offset_text(long long unix_time) {
  const int offset_seconds = offset(unix_time);
  const int minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  char text[16];
  std::snprintf(text, sizeof(text), "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

long long time_bound(const std::string& option, const std::string& given_text, bool upper,
                     std::time_t now) {
  const auto refuse = [&]() {
    return usage_error(option + " cannot read '" + given_text + "' as a time; it takes " +
                       kTimeForms);
  };
  const auto local_midnight = [&](int days_back) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    tm.tm_mday -= days_back - (upper ? 1 : 0);  // mktime turns the 0th into the month before's last
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm)) - (upper ? 1 : 0);
  };
  if (given_text == "now") return now;
  if (given_text == "today") return local_midnight(0);
  if (given_text == "yesterday") return local_midnight(1);
  static const std::pair<char, long long> kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  if (given_text.size() >= 3 && given_text[0] == '-') {
    const std::string digits = given_text.substr(1, given_text.size() - 2);
    for (const auto& [unit, unit_seconds] : kUnits) {
      if (given_text.back() != unit ||
          digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6)
        continue;
      const auto count = whole_number(digits, 0, 999999);
      if (!count) continue;
      return now - *count * unit_seconds;
    }
    throw refuse();
  }
  // The zone: Z or an offset at the end, as the tool's JSON prints times.
  std::string text = given_text;
  bool zoned = false;
  long offset = 0;
  const std::size_t n0 = text.size();
  if (n0 > 0 && (text.back() == 'Z' || text.back() == 'z')) {
    zoned = true;
    text.pop_back();
  } else if (n0 > 6 && (text[n0 - 6] == '+' || text[n0 - 6] == '-') && text[n0 - 3] == ':') {
    const std::string hh = text.substr(n0 - 5, 2), mm = text.substr(n0 - 2, 2);
    const auto hours = whole_number(hh, 0, 14), minutes = whole_number(mm, 0, 59);
    if (!hours || !minutes) throw refuse();
    offset = (text[n0 - 6] == '-' ? -1 : 1) * (*hours * 3600L + *minutes * 60L);
    zoned = true;
    text.resize(n0 - 6);
  }
  // A fraction of a second, as the JSON's milliseconds: the second it falls in.
  if (text.size() > 20 && text[19] == '.' &&
      text.find_first_not_of("0123456789", 20) == std::string::npos) {
    text.resize(19);
  }
  // YYYY-MM-DD HH:MM:SS or a prefix of it ending with a field: digits where
  // the pattern has letters, its separators elsewhere (a T for the space).
  static const std::string kPattern = "YYYY-MM-DD HH:MM:SS";
  const std::size_t n = text.size();
  const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  if (n < 4 || n > kPattern.size() || (n < kPattern.size() && letter(kPattern[n]))) throw refuse();
  for (std::size_t i = 0; i < n; ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    const bool fits =
        letter(kPattern[i]) ? digit : text[i] == kPattern[i] || (i == 10 && text[i] == 'T');
    if (!fits) throw refuse();
  }
  // Each field given, against its range: year, month, day, hour, minute,
  // second; the ones not given at their first value.
  static const struct {
    std::size_t at, digits;
    int low, high;
    int std::tm::*field;
    int base;
  } kFields[] = {{0, 4, 0, 9999, &std::tm::tm_year, 1900}, {5, 2, 1, 12, &std::tm::tm_mon, 1},
                 {8, 2, 1, 31, &std::tm::tm_mday, 0},      {11, 2, 0, 23, &std::tm::tm_hour, 0},
                 {14, 2, 0, 59, &std::tm::tm_min, 0},      {17, 2, 0, 59, &std::tm::tm_sec, 0}};
  std::tm tm{};
  tm.tm_mday = 1;
  int std::tm::*last = nullptr;
  for (const auto& f : kFields) {
    if (f.at + f.digits > n) break;
    const auto value = whole_number(text.substr(f.at, f.digits), f.low, f.high);
    if (!value) throw refuse();
    tm.*f.field = static_cast<int>(*value) - f.base;
    last = f.field;
  }
  // An upper bound holds the whole of its last field: up to the second
  // before the next one starts.
  if (upper) ++(tm.*last);
  tm.tm_isdst = -1;
  const long long start =
      zoned ? unix_time_at(tm, offset) : static_cast<long long>(std::mktime(&tm));
  return start - (upper ? 1 : 0);
}

std::string record_time(const std::vector<std::uint8_t>& record) {
  const std::optional<profile::UpdateTime> t = profile::update_time(record);
  if (!t) return std::string();
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", t->year, t->month, t->day,
                t->hour, t->minute, t->second);
  return text;
}

long long record_unix_time(const std::vector<std::uint8_t>& record, long offset) {
  const std::optional<profile::UpdateTime> t = profile::update_time(record);
  if (!t) return 0;
  std::tm tm{};
  tm.tm_year = t->year - 1900;
  tm.tm_mon = t->month - 1;
  tm.tm_mday = t->day;
  tm.tm_hour = t->hour;
  tm.tm_min = t->minute;
  tm.tm_sec = t->second;
  return unix_time_at(tm, offset);
}

HistoryDb::HistoryDb(const std::string& path, bool create) : path_(path) {
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (!create && !existed) {
    throw Failure(kExitNoInput,
                  "no history database at " + path + " (record one with poll --history)");
  }
  // A database this run makes and cannot finish is taken away again.
  const auto give_up = [&](const std::string& what) {
    const std::string why = sqlite_why(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    if (!existed) remove_made(path);
    return Failure(kExitNoInput, what + " " + path + ": " + why);
  };
  const int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    throw give_up(existed ? "cannot open history database" : "cannot create history database");
  }
  sqlite3_busy_timeout(db_, 2000);
  sqlite3_progress_handler(db_, 1000, past_deadline, &deadline_ms_);
  if (!create) return;
  // unix_time and utc_offset: the update time as a moment, and the offset
  // from UTC the local time it was made in had; `time` stays that local
  // time as text, for whoever reads the table with sqlite3.
  std::string sql =
      "CREATE TABLE IF NOT EXISTS history (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
      "data_id INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL";
  for (const auto& r : profile::kRegisters) sql += std::string(", ") + r.field + " INTEGER";
  sql += ", unix_time INTEGER, utc_offset INTEGER)";
  const auto run = [&](const std::string& statement) {
    arm();
    if (sqlite3_exec(db_, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return;
    throw give_up(existed ? "history database" : "cannot create history database");
  };
  run(sql);
  // A database made before the absolute time: its rows keep their local
  // text (read as local time here), the new ones get both.
  if (!has_unix_time()) {
    run("ALTER TABLE history ADD COLUMN unix_time INTEGER; "
        "ALTER TABLE history ADD COLUMN utc_offset INTEGER");
  }
}

bool HistoryDb::has_unix_time() const {
  arm();
  Statement stmt(db_, "SELECT 1 FROM pragma_table_info('history') WHERE name = 'unix_time'");
  return stmt.get() && sqlite3_step(stmt.get()) == SQLITE_ROW;
}

HistoryDb::~HistoryDb() { sqlite3_close(db_); }

// Callable from the const reading methods because the deadline is mutable. The seconds become
// milliseconds to match now_ms: 10 s is 10000.
void HistoryDb::arm() const { deadline_ms_ = now_ms() + kStatementSeconds * 1000LL; }

void HistoryDb::append(std::uint32_t data_id, const std::vector<std::uint8_t>& record,
                       std::time_t now) {
  if (record.size() != profile::kRecordSize) return;
  std::string sql = "INSERT INTO history (data_id, time, record, unix_time, utc_offset";
  std::string params = "?, ?, ?, ?, ?";
  for (const auto& r : profile::kRegisters) {
    sql += std::string(", ") + r.field;
    params += ", ?";
  }
  sql += ") VALUES (" + params + ")";
  arm();
  Statement stmt(db_, sql);
  if (!stmt.get()) throw Failure(kExitFailed, "history: " + sqlite_why(db_));
  const std::string time = record_time(record);
  sqlite3_bind_int64(stmt.get(), 1, data_id);
  sqlite3_bind_text(stmt.get(), 2, time.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(stmt.get(), 3, record.data(), static_cast<int>(record.size()),
                    SQLITE_TRANSIENT);
  // The record was made just now, in the local time in force now.
  std::tm local{};
  ::localtime_r(&now, &local);
  sqlite3_bind_int64(stmt.get(), 4, record_unix_time(record, local.tm_gmtoff));
  sqlite3_bind_int64(stmt.get(), 5, local.tm_gmtoff);
  int column = 6;
  for (const auto& r : profile::kRegisters) {
    sqlite3_bind_int(stmt.get(), column++, field_value(record, r));
  }
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    const bool full = sqlite3_extended_errcode(db_) == SQLITE_FULL;
    throw Failure(kExitFailed, "history: cannot append to " + path_ + ": " + sqlite_why(db_) +
                                   (full ? std::string()
                                         : " (busy or slow for more than " +
                                               std::to_string(kStatementSeconds) + " s?)"));
  }
}

void HistoryDb::each_row(const TimeRange& range,
                         const std::function<void(const HistoryRow&)>& take) const {
  const bool absolute = has_unix_time();
  arm();
  Statement stmt(db_, std::string("SELECT seq, data_id, time, record, ") +
                          (absolute ? "unix_time" : "NULL") + " FROM history ORDER BY seq");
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
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) throw bad("seq is not a whole number");
    row.seq = sqlite3_column_int64(s, 0);
    const sqlite3_int64 id = sqlite3_column_int64(s, 1);
    if (sqlite3_column_type(s, 1) != SQLITE_INTEGER || id < 0 || id > 0xFFFFFFFFLL) {
      throw bad("data_id is not a data id");
    }
    row.data_id = static_cast<std::uint32_t>(id);
    const unsigned char* time = sqlite3_column_text(s, 2);
    if (sqlite3_column_type(s, 2) != SQLITE_TEXT || time == nullptr) throw bad("time is not text");
    if (sqlite3_column_type(s, 4) == SQLITE_INTEGER) {
      row.unix_time = sqlite3_column_int64(s, 4);
    } else {
      // Written before the absolute time: local wall-clock time, read as
      // local time here.
      std::tm tm{};
      if (!::strptime(reinterpret_cast<const char*>(time), "%Y-%m-%d %H:%M:%S", &tm)) {
        throw bad("time is not YYYY-MM-DD HH:MM:SS");
      }
      tm.tm_isdst = -1;
      row.unix_time = std::mktime(&tm);
    }
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 3));
    const int size = sqlite3_column_bytes(s, 3);
    if (sqlite3_column_type(s, 3) != SQLITE_BLOB || blob == nullptr ||
        size != static_cast<int>(profile::kRecordSize)) {
      throw bad("record is not " + std::to_string(profile::kRecordSize) + " bytes");
    }
    row.record.assign(blob, blob + size);
    if (range.holds(row.unix_time)) take(row);
  }
  if (rc != SQLITE_DONE) {
    throw Failure(
        kExitFailed,
        "history database " + path_ + ": cannot read: " + sqlite3_errmsg(db_) +
            (rc == SQLITE_INTERRUPT ? " (gave up after " + std::to_string(kStatementSeconds) + " s)"
                                    : std::string()));
  }
}

HistoryPrinter::HistoryPrinter(bool csv) : csv_(csv), cells_(profile::kRegisterCount) {
  // Widths from what a column can hold, not from the rows: the table is
  // written as the rows come, in constant memory however many there are.
  widths_ = {std::string("4294967295").size(), std::string("YYYY-MM-DD HH:MM:SS").size()};
  for (const auto& r : profile::kRegisters) {
    std::size_t width = display_width(r.label);
    for (std::uint16_t v : widest_values(r)) {
      width = std::max(width, display_width(reading_text(r, v)));
    }
    widths_.push_back(width);
  }
}

std::string HistoryPrinter::header() const {
  std::vector<std::string> cells = {"data_id", "time"};
  if (csv_) {
    std::string line = "data_id,time,record";
    for (const auto& r : profile::kRegisters) line += std::string(",") + r.field;
    for (const auto& r : profile::kRegisters) line += "," + csv_field(r.label);
    for (const auto& r : profile::kRegisters) {
      if (signed_reading(r)) line += std::string(",") + r.field + kSignedColumn;
    }
    return line + "\n";
  }
  for (const auto& r : profile::kRegisters) cells.push_back(r.label);
  return table_line(cells, widths_);
}

const std::string& HistoryPrinter::cell(std::size_t column, std::uint16_t value) {
  // A register keeps its value over many records: its text is made once
  // for each run of equal values, not for every row.
  Cell& c = cells_[column];
  if (c.value != value || c.text.empty()) {
    const profile::Register& r = profile::kRegisters[column];
    c.value = value;
    c.text = csv_ ? csv_field(reading_text(r, value))
                  : padded(reading_text(r, value), widths_[column + 2], true);
  }
  return c.text;
}

std::string HistoryPrinter::row(const HistoryRow& row) {
  std::string line = std::to_string(row.data_id);
  if (csv_) {
    // ISO 8601 with the offset, as the tool's JSON: a program reading the
    // file gets the moment, whatever zone it runs in.
    line += "," + local_.text(row.unix_time, 'T') + local_.offset_text(row.unix_time) + "," +
            hex(row.record.data(), row.record.size());
    for (const auto& r : profile::kRegisters) {
      line += "," + std::to_string(field_value(row.record, r));
    }
    for (std::size_t i = 0; i < profile::kRegisterCount; ++i) {
      line += ",";
      line += cell(i, field_value(row.record, profile::kRegisters[i]));
    }
    for (const auto& r : profile::kRegisters) {
      if (signed_reading(r)) line += "," + value_text(r, field_value(row.record, r));
    }
    return line + "\n";
  }
  line = padded(line, widths_[0]) + "  " + padded(local_.text(row.unix_time), widths_[1]);
  for (std::size_t i = 0; i < profile::kRegisterCount; ++i) {
    line += "  ";
    line += cell(i, field_value(row.record, profile::kRegisters[i]));
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

// Only the table says that it is empty; a line of words would break the CSV for a program reading
// it.
std::string HistoryPrinter::footer(long long rows) const {
  return rows == 0 && !csv_ ? "(no records)\n" : "";
}

}  // namespace zavroctl
