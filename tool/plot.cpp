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

#include "tool/registers.h"

namespace zavroctl {

namespace {

/// gnuplot's own quoting: single quotes, a quote doubled.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

/// Seconds of "YYYY-MM-DD HH:MM:SS" on a common scale, or -1.
long long seconds_of(const std::string& time) {
  std::tm tm{};
  if (!strptime(time.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return -1;
  return static_cast<long long>(timegm(&tm));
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
double plotted(const zavro::RegisterSpec& r, std::uint16_t value) {
  if (r.presentation != zavro::Presentation::kCoded) return reading(r, value);
  const zavro::CodeTable& table = *r.codes;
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

std::vector<const zavro::RegisterSpec*> chosen(const std::string& fields) {
  std::vector<const zavro::RegisterSpec*> out;
  std::stringstream list(fields);
  for (std::string field; std::getline(list, field, ',');) {
    const std::size_t i = zavro::find_register(field.c_str());
    if (i >= zavro::kRegisterCount) {
      std::string names;
      for (const auto& r : zavro::kRegisterMap)
        names += (names.empty() ? "" : ", ") + std::string(r.field);
      throw usage_error("--plot: no register '" + field + "' (one of " + names + ")");
    }
    out.push_back(&zavro::kRegisterMap[i]);
  }
  if (out.empty()) throw usage_error("--plot wants at least one field");
  return out;
}

/// The data block of one register: per device, "time value" lines, a blank
/// line where rounds are missing (gnuplot breaks the line there) and two
/// between devices (gnuplot's data sets, selected with `index`).
std::string data_block(const std::vector<HistoryRow>& rows, const zavro::RegisterSpec& r,
                       std::vector<std::uint32_t>& devices) {
  std::map<std::uint32_t, std::vector<const HistoryRow*>> by_device;
  for (const auto& row : rows) by_device[row.data_id].push_back(&row);
  std::ostringstream o;
  devices.clear();
  for (const auto& [id, series] : by_device) {
    if (!devices.empty()) o << "\n\n";
    devices.push_back(id);
    std::vector<long long> steps;
    for (std::size_t i = 1; i < series.size(); ++i) {
      steps.push_back(seconds_of(series[i]->time) - seconds_of(series[i - 1]->time));
    }
    const long long gap = gap_after(steps);
    for (std::size_t i = 0; i < series.size(); ++i) {
      if (i > 0 && steps[i - 1] > gap) o << "\n";
      std::string time = series[i]->time;
      std::replace(time.begin(), time.end(), ' ', 'T');
      o << time << ' ' << plotted(r, field_value(series[i]->record, r)) << '\n';
    }
  }
  return o.str();
}

std::string script(const std::vector<HistoryRow>& rows,
                   const std::vector<const zavro::RegisterSpec*>& registers, const std::string& out,
                   bool svg) {
  const int panel_height = 260;
  const int height = panel_height * static_cast<int>(registers.size()) + 40;
  std::ostringstream o;
  if (svg) {
    o << "set terminal svg size 1000," << height
      << " dynamic noenhanced font 'sans,11' background '#ffffff'\n";
  } else {
    o << "set terminal pngcairo size 1000," << height << " noenhanced font 'sans,10'\n";
  }
  o << "set encoding utf8\n"
    << "set output " << quoted(out) << "\n"
    << "set xdata time\nset timefmt '%Y-%m-%dT%H:%M:%S'\n"
    << "set grid\nset key top left\nset lmargin 14\nset rmargin 8\n";
  // Rows come in the order they were saved, which need not be time order.
  const auto [first, last] =
      std::minmax_element(rows.begin(), rows.end(),
                          [](const HistoryRow& a, const HistoryRow& b) { return a.time < b.time; });
  const long long span = seconds_of(last->time) - seconds_of(first->time);
  // Double quotes: gnuplot reads \n as a line break only there.
  o << "set format x \"" << time_format(span) << "\"\n";
  o << "set multiplot layout " << registers.size() << ",1 title "
    << quoted("zavroctl history, " + first->time + " to " + last->time) << "\n";
  int block = 0;
  for (const zavro::RegisterSpec* r : registers) {
    std::vector<std::uint32_t> devices;
    const std::string data = data_block(rows, *r, devices);
    const std::string name = "$d" + std::to_string(block++);
    o << name << " << EOD\n" << data << "EOD\n";
    const std::string unit = zavro::unit_symbol(r->unit);
    o << "set title " << quoted(std::string(r->field) + "  " + r->label) << "\n";
    o << "set ylabel " << quoted(unit) << "\n";
    const bool coded = r->presentation == zavro::Presentation::kCoded;
    if (coded) {
      // The table's labels at their places, 无效值 below them, and room above
      // and below so a line on the first or last label stays off the border.
      o << "set ytics (" << quoted(zavro::kInvalidValueLabel) << " 0";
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
        << (coded ? "steps" : "linespoints pointtype 7 pointsize 0.4") << " linewidth 2 title "
        << quoted("device " + std::to_string(devices[i]));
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

void plot_history(const std::vector<HistoryRow>& rows, const std::string& fields,
                  const std::string& out) {
  const auto registers = chosen(fields);
  const bool svg = ends_with(out, ".svg");
  if (!svg && !ends_with(out, ".png")) throw usage_error("--out wants a FILE.svg or FILE.png");
  if (rows.empty()) throw Failure(kExitFailed, "no records to plot (check --since/--until)");

  char path[] = "/tmp/zavroctl-plot-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw Failure(kExitFailed, "cannot write the plot script");
  ::close(fd);
  std::ofstream(path) << script(rows, registers, out, svg);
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
}

}  // namespace zavroctl
