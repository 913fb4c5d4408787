// The built plug-in's ELF file, read once per test program: the artefact
// checks of every build look at the same file.
#pragma once

#include "elf_reader.h"
#include "runtime/plugin_loader.h"

inline const elfcheck::ElfInfo& plugin_elf() {
  static const elfcheck::ElfInfo elf = elfcheck::read_elf(hostrt::default_plugin_path());
  return elf;
}
