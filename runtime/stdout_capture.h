// Captures what the plug-in writes to standard output (it uses std::cout).
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace hostrt {

class StdoutCapture {
 public:
  StdoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(old_); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  /// Complete lines written so far, without their line ends.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(buffer_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string text() const { return buffer_.str(); }
  void clear() { buffer_.str(std::string()); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

}  // namespace hostrt
