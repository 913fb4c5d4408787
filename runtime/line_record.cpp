/*
 * Turns a LineRecord into lines of text and back, and refuses the whole record at the first line
 * that does not fit. parse_record checks the text as a whole, then passes it line by line to a
 * Reader, which fills the caller's record and notes the keys it met; complete() then asks for the
 * six required ones. format_record writes the same grammar, so a new key has to be added on both
 * sides. The last three functions read the boot clock, the boot id and a device node's identity.
 */
#include "runtime/line_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

namespace hostrt {

namespace {

constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxToken = 64;
constexpr int kMaxUnit = 247;  // the highest slave address
/// A reply latency above a minute is no latency any line here keeps.
constexpr std::int64_t kMaxLatencyUs = 60 * 1000 * 1000;
/// The functions this line sends.
constexpr int kFunctions[] = {3, 6, 16};

// Lines are split at white space and nothing is quoted, so a value with a space in it would come
// back as two words and be refused.
bool token_ok(const std::string& t) {
  if (t.empty() || t.size() > kMaxToken) return false;
  for (char c : t) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

/// A decimal number in [low, high], digits only.
bool number(const std::string& t, std::int64_t low, std::int64_t high, std::int64_t& out) {
  if (t.empty() || t.size() > 19) return false;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  out = v;
  return true;
}

bool known_function(std::int64_t f) {
  for (int known : kFunctions) {
    if (f == known) return true;
  }
  return false;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

/// Reads one line of the record into `out`; false with `why`.
class Reader {
 public:
  Reader(std::int64_t now_ns, LineRecord& out) : now_(now_ns), out_(out) {}

  bool line(const std::vector<std::string>& w, std::string& why) {
    if (w.empty()) return fail(why, "an empty line");
    const std::string& key = w[0];
    // A latency line may come once per unit, so its key holds the unit: "unit 5 latency" and "unit
    // 6 latency" can stand together. Unanswered lines skip this check, because a unit has one for
    // each open request.
    const std::string once = key == "unit" && w.size() > 2 ? "unit " + w[1] + " " + w[2] : key;
    if (key != "unit" || (w.size() > 2 && w[2] == "latency")) {
      if (!seen_.insert(once).second) return fail(why, "'" + once + "' twice");
    }
    if (key == "boot" || key == "device" || key == "setting") {
      if (w.size() != 2 || !token_ok(w[1])) return fail(why, "a bad " + key);
      (key == "boot" ? out_.boot : key == "device" ? out_.device : out_.setting) = w[1];
      return true;
    }
    if (key == "sent" || key == "quiet") {
      std::int64_t t = 0;
      if (w.size() != 2 || !number(w[1], 0, now_, t)) return fail(why, "a bad " + key + " time");
      (key == "sent" ? out_.sent_ns : out_.quiet_ns) = t;
      return true;
    }
    if (key == "end") {
      if (w.size() != 2 || (w[1] != "clean" && w[1] != "open")) return fail(why, "a bad end");
      out_.clean = w[1] == "clean";
      return true;
    }
    if (key == "unit") return unit(w, why);
    return fail(why, "an unknown key '" + key.substr(0, kMaxToken) + "'");
  }

  // A key is noted before its value is checked, but a bad value ends the parse at once, so a key
  // found here had a good value too. Unit lines are optional.
  bool complete(std::string& why) const {
    for (const char* key : {"boot", "device", "setting", "sent", "quiet", "end"}) {
      if (!seen_.count(key)) return fail(why, std::string("no ") + key);
    }
    return true;
  }

 private:
  bool unit(const std::vector<std::string>& w, std::string& why) {
    std::int64_t u = 0;
    if (w.size() < 3 || !number(w[1], 1, kMaxUnit, u)) return fail(why, "a bad unit");
    // Makes the unit's entry before the rest of the line is checked; after a refusal parse_record
    // empties the whole record, so a half-filled unit does not get out.
    LineRecord::Unit& unit = out_.units[static_cast<int>(u)];
    if (w[2] == "latency") {
      if (w.size() < 4 || w.size() - 3 > LineRecord::kLatencies) {
        return fail(why, "a bad number of latencies");
      }
      for (std::size_t i = 3; i < w.size(); ++i) {
        std::int64_t us = 0;
        if (!number(w[i], 1, kMaxLatencyUs, us)) return fail(why, "a bad latency");
        unit.latencies_us.push_back(us);
      }
      return true;
    }
    if (w[2] == "unanswered") {
      LineRecord::Unanswered a;
      std::int64_t f = 0, sent = 0;
      if (w.size() != 5 || !number(w[3], 1, 255, f) || !known_function(f) ||
          !number(w[4], 0, now_, sent)) {
        return fail(why, "a bad unanswered request");
      }
      if (unit.unanswered.size() >= LineRecord::kUnanswered) {
        return fail(why, "too many unanswered requests");
      }
      a.function = static_cast<int>(f);
      a.sent_ns = sent;
      unit.unanswered.push_back(a);
      return true;
    }
    return fail(why, "a bad unit line");
  }

  static bool fail(std::string& why, const std::string& what) {
    why = what;
    return false;
  }

  std::int64_t now_;
  LineRecord& out_;
  std::set<std::string> seen_;
};

}  // namespace

std::string format_record(const LineRecord& r) {
  std::ostringstream out;
  out << "boot " << r.boot << "\ndevice " << r.device << "\nsetting " << r.setting << "\nsent "
      << r.sent_ns << "\nquiet " << r.quiet_ns << "\nend " << (r.clean ? "clean" : "open") << "\n";
  for (const auto& [number, unit] : r.units) {
    // The reader wants at least one value on a latency line, so a unit without latencies gets no
    // such line. Latencies of 12000 and 15000 for unit 5 give "unit 5 latency 12000 15000".
    if (!unit.latencies_us.empty()) {
      out << "unit " << number << " latency";
      for (std::int64_t us : unit.latencies_us) out << ' ' << us;
      out << '\n';
    }
    for (const auto& a : unit.unanswered) {
      out << "unit " << number << " unanswered " << a.function << ' ' << a.sent_ns << '\n';
    }
  }
  return out.str();
}

bool parse_record(const std::string& text, std::int64_t now_ns, LineRecord& out, std::string& why) {
  out = LineRecord{};
  if (text.empty()) {
    why = "none kept";
    return false;
  }
  if (text.size() > kMaxText) {
    why = "too long";
    return false;
  }
  // Each line is written with a newline at its end. A text without one lost part of its last line,
  // and what is left could still look valid: "quiet 123456" cut to "quiet 123" is a number in
  // range, but the wrong time.
  if (text.back() != '\n') {
    why = "cut short";
    return false;
  }
  Reader reader(now_ns, out);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!reader.line(words_of(line), why)) {
      out = LineRecord{};
      return false;
    }
  }
  if (!reader.complete(why)) {
    out = LineRecord{};
    return false;
  }
  return true;
}

std::int64_t boot_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // The cast comes before the multiplication so that the product is computed in 64 bits even where
  // time_t is narrower.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!(in >> id) || !token_ok(id)) return std::string();
  return id;
}

std::string device_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string();
  // Digits, colons and a dot all pass token_ok, so the identity fits a record line. The change
  // time also moves when the node's owner or mode is changed, which therefore gives a new identity
  // too.
  return std::to_string(static_cast<unsigned long long>(st.st_rdev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":" +
         std::to_string(static_cast<long long>(st.st_ctim.tv_sec)) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace hostrt
