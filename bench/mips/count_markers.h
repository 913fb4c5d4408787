// Marks the stretch of a program that the instruction-counting qemu plug-in
// (insn_count_plugin.cpp) counts. On other processors the markers are empty.
#pragma once

#if defined(__mips__)
/// Writes to the zero register: no effect, and nothing a compiler emits.
#define ZAVRO_COUNT_START() asm volatile("addiu $zero, $zero, 0x5a01" ::: "memory")
#define ZAVRO_COUNT_STOP() asm volatile("addiu $zero, $zero, 0x5a02" ::: "memory")
#else
#define ZAVRO_COUNT_START() ((void)0)
#define ZAVRO_COUNT_STOP() ((void)0)
#endif
