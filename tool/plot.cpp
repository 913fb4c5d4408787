#include "tool/plot.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "tool/profile.h"

namespace zavroctl {

namespace {

/// gnuplot's own quoting: single quotes, a quote doubled.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

/// How far apart two records may be before the rounds between them count as
/// missing: well past the usual spacing of the series.
long long gap_after(std::vector<long long> steps) {
  if (steps.empty()) return 0;
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  const long long median = steps[steps.size() / 2];
  return std::max(median * 5 / 2, median + 2);
}

/// Where a value is drawn: a reading at its number; a coded value at its
/// place in the register's table (1, 2, ...), so the labels are evenly
/// spaced whatever the codes, and a value outside the table at 0 ("无效值").
double plotted(const profile::Register& r, std::uint16_t value) {
  if (r.presentation != profile::Presentation::kCoded) return reading(r, value);
  const profile::CodeTable& table = *r.codes;
  for (std::size_t i = 0; i < table.size; ++i) {
    if (table.entries[i].code == (value & table.mask)) return static_cast<double>(i + 1);
  }
  return 0;
}

/// The time axis' labels for a span of `seconds`: the finest part that still
/// tells the ticks apart, with the day once the span passes one.
const char* time_format(long long seconds) {
  static const std::pair<long long, const char*> kFormats[] = {
      {2 * 3600, "%H:%M:%S"},         // up to two hours
      {86400, "%H:%M"},               // a day
      {14 * 86400, "%m-%d\\n%H:%M"},  // two weeks: day and time, two lines
      {400 * 86400, "%m-%d"},         // about a year
  };
  for (const auto& [span, format] : kFormats) {
    if (seconds <= span) return format;
  }
  return "%Y-%m";
}

std::vector<const profile::Register*> chosen(const std::string& fields) {
  std::vector<const profile::Register*> out;
  std::stringstream list(fields);
  for (std::string field; std::getline(list, field, ',');) {
    const profile::Register* r = profile::find_register(field.c_str());
    if (r == nullptr) {
      std::string names;
      for (const auto& r : profile::kRegisters)
        names += (names.empty() ? "" : ", ") + std::string(r.field);
      throw usage_error("--plot: no register '" + field + "' (one of " + names + ")");
    }
    out.push_back(r);
  }
  if (out.empty()) throw usage_error("--plot wants at least one field");
  return out;
}

/// What a plot keeps of a record: when, whose, and the chosen registers
/// where they are drawn. A million records fit in a few tens of megabytes.
struct Point {
  long long unix_time;
  std::uint32_t data_id;
  std::uint32_t first;  ///< into Series::values: this record's, one per register
};

struct Series {
  std::vector<Point> points;
  std::vector<float> values;
  std::size_t registers = 0;
  long long first = 0, last = 0;  ///< the time span, over every device
};

Series gather(const HistoryDb& db, const TimeRange& range,
              const std::vector<const profile::Register*>& registers) {
  Series s;
  s.registers = registers.size();
  db.each_row(range, [&](const HistoryRow& row) {
    s.points.push_back({row.unix_time, row.data_id, static_cast<std::uint32_t>(s.values.size())});
    for (const profile::Register* r : registers) {
      s.values.push_back(static_cast<float>(plotted(*r, field_value(row.record, *r))));
    }
  });
  // Rows come in the order they were saved, which need not be time order.
  std::stable_sort(s.points.begin(), s.points.end(), [](const Point& a, const Point& b) {
    return a.data_id != b.data_id ? a.data_id < b.data_id : a.unix_time < b.unix_time;
  });
  for (std::size_t i = 0; i < s.points.size(); ++i) {
    const long long t = s.points[i].unix_time;
    s.first = i == 0 ? t : std::min(s.first, t);
    s.last = i == 0 ? t : std::max(s.last, t);
  }
  return s;
}

/// The data block of one register: per device, "time value" lines, a blank
/// line where rounds are missing (gnuplot breaks the line there) and two
/// between devices (gnuplot's data sets, selected with `index`). Times are
/// local time as seconds, which gnuplot labels as they are. Where a device
/// has more records than the picture has pixel columns, each column gets
/// the least and the greatest value that fell in it, in the order they
/// came: the line then covers exactly what the records would have drawn.
std::string data_block(const Series& s, std::size_t which, LocalTime& local,
                       std::vector<std::uint32_t>& devices, bool& reduced) {
  std::ostringstream o;
  devices.clear();
  const double span = static_cast<double>(std::max(1LL, s.last - s.first));
  for (std::size_t begin = 0; begin < s.points.size();) {
    const std::uint32_t id = s.points[begin].data_id;
    std::size_t end = begin;
    while (end < s.points.size() && s.points[end].data_id == id) ++end;
    if (!devices.empty()) o << "\n\n";
    devices.push_back(id);
    std::vector<long long> steps;
    for (std::size_t i = begin + 1; i < end; ++i) {
      steps.push_back(s.points[i].unix_time - s.points[i - 1].unix_time);
    }
    const long long gap = gap_after(steps);
    const bool reduce = end - begin > 2 * kPlotColumns;
    reduced = reduced || reduce;
    const auto put = [&](const Point& p) {
      o << p.unix_time + local.offset(p.unix_time) << ' ' << s.values[p.first + which] << '\n';
    };
    // The column being gathered: its first, least and greatest records.
    long column = -1;
    const Point *low = nullptr, *high = nullptr;
    const auto flush = [&]() {
      if (low == nullptr) return;
      put(*(low->unix_time <= high->unix_time ? low : high));
      if (low != high) put(*(low->unix_time <= high->unix_time ? high : low));
      low = high = nullptr;
    };
    for (std::size_t i = begin; i < end; ++i) {
      const Point& p = s.points[i];
      const bool gapped = i > begin && p.unix_time - s.points[i - 1].unix_time > gap;
      if (!reduce) {
        if (gapped) o << "\n";
        put(p);
        continue;
      }
      const long c = static_cast<long>((p.unix_time - s.first) / span * (kPlotColumns - 1));
      if (gapped || c != column) flush();
      if (gapped) o << "\n";
      column = c;
      const float v = s.values[p.first + which];
      if (low == nullptr || v < s.values[low->first + which]) low = &p;
      if (high == nullptr || v > s.values[high->first + which]) high = &p;
    }
    flush();
    begin = end;
  }
  return o.str();
}

/// The zone the axis' times are in: "CET (+01:00)", or both names when the
/// span crosses a change ("CET/CEST").
std::string zone_name(long long first, long long last, LocalTime& local) {
  const auto name = [](long long t) {
    const std::time_t at = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&at, &tm);
    char text[16];
    std::strftime(text, sizeof(text), "%Z", &tm);
    return std::string(text);
  };
  const std::string a = name(first), b = name(last);
  if (a != b) return a + "/" + b;
  const std::string utc = "UTC" + local.offset_text(first);
  return a == "UTC" || a == "GMT" ? "UTC" : a + " (" + utc + ")";
}

std::string script(const Series& series, const std::vector<const profile::Register*>& registers,
                   const std::string& out, bool svg) {
  const int panel_height = 260;
  const int height = panel_height * static_cast<int>(registers.size()) + 40;
  std::ostringstream o;
  if (svg) {
    o << "set terminal svg size " << kPlotColumns << "," << height
      << " dynamic noenhanced font 'sans,11' background '#ffffff'\n";
  } else {
    o << "set terminal pngcairo size " << kPlotColumns << "," << height
      << " noenhanced font 'sans,10'\n";
  }
  LocalTime local;
  // The key right of the curves, never over them; the time axis from the
  // first record to the last, not to the nearest round tick.
  o << "set encoding utf8\n"
    << "set output " << quoted(out) << "\n"
    << "set xdata time\nset timefmt '%s'\n"
    << "set grid\nset key outside right top vertical\nset lmargin 14\nset rmargin 22\n"
    << "set autoscale xfix\nset offsets 0, 0, graph 0.05, graph 0.05\n";
  const long long span = series.last - series.first;
  // Double quotes: gnuplot reads \n as a line break only there.
  o << "set format x \"" << time_format(span) << "\"\n";
  o << "set xlabel " << quoted("local time, " + zone_name(series.first, series.last, local))
    << "\n";
  o << "set multiplot layout " << registers.size() << ",1 title "
    << quoted("zavroctl history, " + local.text(series.first) + " to " + local.text(series.last))
    << "\n";
  for (std::size_t block = 0; block < registers.size(); ++block) {
    const profile::Register* r = registers[block];
    std::vector<std::uint32_t> devices;
    bool reduced = false;
    const std::string data = data_block(series, block, local, devices, reduced);
    const std::string name = "$d" + std::to_string(block);
    o << name << " << EOD\n" << data << "EOD\n";
    const std::string unit = profile::unit_symbol(r->unit);
    o << "set title " << quoted(std::string(r->field) + "  " + r->label) << "\n";
    o << "set ylabel " << quoted(unit) << "\n";
    const bool coded = r->presentation == profile::Presentation::kCoded;
    if (coded) {
      // The table's labels at their places, 无效值 below them, and room above
      // and below so a line on the first or last label stays off the border.
      o << "set ytics (" << quoted(profile::kInvalidValueLabel) << " 0";
      for (std::size_t i = 0; i < r->codes->size; ++i) {
        o << ", " << quoted(r->codes->entries[i].label) << ' ' << i + 1;
      }
      o << ")\nset yrange [-0.5:" << r->codes->size + 0.5 << "]\n";
    } else {
      o << "set ytics autofreq\nset yrange [*:*]\n";
    }
    o << "plot ";
    for (std::size_t i = 0; i < devices.size(); ++i) {
      o << (i ? ", " : "") << name << " index " << i << " using 1:2 with "
        << (coded     ? "steps"
            : reduced ? "lines"  // a point per pixel column would be a solid bar
                      : "linespoints pointtype 7 pointsize 0.4")
        << " linewidth 2 title " << quoted("device " + std::to_string(devices[i]));
    }
    o << "\n";
  }
  o << "unset multiplot\n";
  return o.str();
}

/// gnuplot's reason for a failure, on one line: it echoes the command and
/// marks it with a caret, then says `"script", line N: reason`.
std::string gnuplot_reason(const std::string& messages) {
  std::string reason;
  std::istringstream in(messages);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(" line ");
    const std::size_t colon = at == std::string::npos ? at : line.find(": ", at);
    if (colon != std::string::npos) {
      reason = line.substr(colon + 2);
    } else if (reason.empty() && line.find_first_not_of(" ^") != std::string::npos) {
      reason = line;  // no line number: the first words it gave
    }
  }
  return reason.empty() ? "no reason given" : reason;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::size_t plot_history(const HistoryDb& db, const TimeRange& range, const std::string& fields,
                         const std::string& out) {
  const auto registers = chosen(fields);
  const bool svg = ends_with(out, ".svg");
  if (!svg && !ends_with(out, ".png")) throw usage_error("--out wants a FILE.svg or FILE.png");
  const Series series = gather(db, range, registers);
  if (series.points.empty())
    throw Failure(kExitFailed, "no records to plot (check --since/--until)");

  char path[] = "/tmp/zavroctl-plot-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw Failure(kExitFailed, "cannot write the plot script");
  ::close(fd);
  std::ofstream(path) << script(series, registers, out, svg);
  // gnuplot's messages come back to say what went wrong; none on success.
  FILE* run = ::popen((std::string("gnuplot ") + path + " 2>&1").c_str(), "r");
  std::string messages;
  char buffer[512];
  while (run && std::fgets(buffer, sizeof(buffer), run)) messages += buffer;
  const int status = run ? ::pclose(run) : -1;
  ::unlink(path);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    throw Failure(
        kExitUnavailable,
        "gnuplot is not installed (on Debian: apt-get install gnuplot-nox; on a unit without it, "
        "plot on another machine from a copy of the --history file)");
  }
  if (status != 0) {
    throw Failure(kExitFailed, "gnuplot could not draw " + out + ": " + gnuplot_reason(messages));
  }
  return series.points.size();
}

}  // namespace zavroctl
