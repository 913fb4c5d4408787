// Writes one of the tools' manual pages: make_man_page zavroctl|zavrosim FILE.
#include <fstream>
#include <iostream>
#include <string>

#include "man/pages.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_man_page zavroctl|zavrosim FILE\n";
    return 64;
  }
  const std::string name = argv[1];
  const std::string page = name == "zavroctl"   ? zman::zavroctl_page()
                           : name == "zavrosim" ? zman::zavrosim_page()
                                                : std::string();
  if (page.empty()) {
    std::cerr << "make_man_page: no page '" << name << "'\n";
    return 64;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out << page;
  out.close();
  if (!out) {
    std::cerr << "make_man_page: cannot write " << argv[2] << "\n";
    return 73;
  }
  return 0;
}
