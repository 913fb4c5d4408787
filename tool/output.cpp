#include "tool/output.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace zavroctl {

namespace {

int g_out_fd = STDOUT_FILENO;

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void take_standard_output() {
  std::cout.flush();
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  if (saved < 0) return;  // keep writing to descriptor 1
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  g_out_fd = saved;
}

int out_descriptor() { return g_out_fd; }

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

OrderedObject& OrderedObject::add(const std::string& key, const Json::Value& value) {
  if (text_.size() > 1) text_ += ",";
  text_ += json_line(Json::Value(key)) + ":" + json_line(value);
  return *this;
}

}  // namespace zavroctl
