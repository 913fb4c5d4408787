/*
 * Keeps the tool's own text apart from whatever else the process prints to descriptor 1, and
 * formats that text as coloured strings, timestamps, hex and JSON lines. take_standard_output has
 * to run before drop_plugin_output: the first keeps a duplicate of the original descriptor in
 * g_out_fd, the second repoints descriptor 1 alone. After that, out() and the terminal test in
 * choose_color both go by g_out_fd.
 */
#include "tool/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>

namespace zavroctl {

namespace {

int g_out_fd = STDOUT_FILENO;
bool g_color = false;

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop carries on from where it stopped.
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void take_standard_output() {
  // Text still buffered here was meant for the old target; flushed after the dup2 it would land on
  // standard error.
  std::cout.flush();
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  if (saved < 0) return;  // keep writing to descriptor 1
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  g_out_fd = saved;
}

void drop_plugin_output() {
  std::cout.flush();
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

int out_descriptor() { return g_out_fd; }

bool dumb_terminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") == 0;
}

void choose_color(Color color) {
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR and a dumb terminal count for kAuto only, and an empty NO_COLOR is the same as none.
  g_color =
      color == Color::kAlways || (color == Color::kAuto && ::isatty(g_out_fd) == 1 &&
                                  (no_color == nullptr || *no_color == '\0') && !dumb_terminal());
}

bool color_on() { return g_color; }

std::string styled(const char* sgr, const std::string& text) {
  if (!g_color) return text;
  return std::string("\x1b[") + sgr + "m" + text + "\x1b[0m";
}

std::string iso_time_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char date[32], offset[8];
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(offset, sizeof(offset), "%z", &local);  // +hhmm
  char text[48];
  // %z has no colon: from "+0530", %.3s takes "+05" and offset + 3 gives "30", making "+05:30".
  std::snprintf(text, sizeof(text), "%s.%03ld%.3s:%.2s", date, millis, offset, offset + 3);
  return text;
}

void out(const std::string& text) { write_all(g_out_fd, text); }

void err(const std::string& text) {
  std::cout.flush();  // the plug-in's lines first, in order
  write_all(STDERR_FILENO, text);
}

std::string hex(const std::uint8_t* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    s.push_back(kDigits[bytes[i] >> 4]);
    s.push_back(kDigits[bytes[i] & 0xF]);
  }
  return s;
}

std::string json_line(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

OrderedObject::OrderedObject(const char* type) { add("type", type).add("time", iso_time_now()); }

OrderedObject& OrderedObject::add(const std::string& key, const Json::Value& value) {
  // text_ starts as "{", so a length above 1 means a member is already there and a comma is due.
  if (text_.size() > 1) text_ += ",";
  text_ += json_line(Json::Value(key)) + ":" + json_line(value);
  return *this;
}

// json_text goes in as it is, unparsed, so it must be one complete JSON value or the whole line
// breaks.
OrderedObject& OrderedObject::add_json(const std::string& key, const std::string& json_text) {
  if (text_.size() > 1) text_ += ",";
  text_ += json_line(Json::Value(key)) + ":" + json_text;
  return *this;
}

}  // namespace zavroctl
