// What only the unit's processor can show: the artefact is a MIPS32r2 object
// for the o32 ABI, the record's bytes are laid out and ordered as the host
// reads them there, and addresses handed to the host are as wide as the
// target's. Built and run for the target only, under emulation.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_elf.h"
#include "plugin_fixture.h"
#include "zavrocontroller/io_codes.h"

namespace {

constexpr int kElfClass32 = 1;
constexpr int kElfDataLittleEndian = 1;
constexpr int kMachineMips = 8;
constexpr std::uint32_t kMipsArchMask = 0xf0000000;  // EF_MIPS_ARCH
constexpr std::uint32_t kMipsArch32r2 = 0x70000000;  // EF_MIPS_ARCH_32R2
constexpr std::uint32_t kMipsAbiMask = 0x0000f000;   // EF_MIPS_ABI
constexpr std::uint32_t kMipsAbiO32 = 0x00001000;    // E_MIPS_ABI_O32
constexpr std::uint32_t kMipsAbi2 = 0x00000020;      // EF_MIPS_ABI2 (n32)

// The unit loads only a 32-bit little-endian MIPS32r2 object for the o32 ABI;
// anything else fails to load there, whatever the build machine made of it.
TEST(TargetArtefact, IsALittleEndianMips32r2ObjectForO32) {
  const elfcheck::ElfInfo& elf = plugin_elf();
  EXPECT_EQ(elf.elf_class, kElfClass32);
  EXPECT_EQ(elf.data, kElfDataLittleEndian);
  EXPECT_EQ(elf.machine, kMachineMips);
  EXPECT_EQ(elf.flags & kMipsArchMask, kMipsArch32r2) << std::hex << "flags 0x" << elf.flags;
  EXPECT_EQ(elf.flags & kMipsAbiMask, kMipsAbiO32) << std::hex << "flags 0x" << elf.flags;
  EXPECT_EQ(elf.flags & kMipsAbi2, 0u) << std::hex << "flags 0x" << elf.flags;
}

constexpr int kFpAbiAny = 0;   // Val_GNU_MIPS_ABI_FP_ANY: no floating point seen
constexpr int kFpAbiSoft = 3;  // Val_GNU_MIPS_ABI_FP_SOFT

// Floats and doubles cross the host's calls (values, thresholds, every double
// of the documents) in the registers the target's ABI puts them in: integer
// registers on a soft-float system, the FPU's on a hard-float one. A plug-in
// of the other convention loads, then reads and returns garbage.
TEST(TargetArtefact, FloatAbiIsTheTargets) {
  const elfcheck::ElfInfo& elf = plugin_elf();
  ASSERT_TRUE(elf.has_mips_abiflags);
  EXPECT_EQ(elf.mips_isa_level, 32);
  EXPECT_EQ(elf.mips_isa_rev, 2);
  if (std::string(ZAVRO_TARGET_FLOAT) == "soft") {
    EXPECT_EQ(elf.mips_fp_abi, kFpAbiSoft);
  } else {
    EXPECT_NE(elf.mips_fp_abi, kFpAbiSoft);
    EXPECT_NE(elf.mips_fp_abi, kFpAbiAny);
  }
}

// The tests themselves run as target code, so what they see of sizes and
// byte order is the unit's.
TEST(TargetArtefact, TestsRunAsThirtyTwoBitLittleEndianCode) {
  EXPECT_EQ(sizeof(void*), 4u);
  EXPECT_EQ(sizeof(int), 4u);
  EXPECT_EQ(sizeof(long), 4u);
  const std::uint32_t probe = 0x01020304;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  EXPECT_EQ(first, 0x04);
}

struct FieldOffset {
  const char* field;
  std::size_t offset;
};

#define ZAVRO_FIELD(name) \
  FieldOffset { #name, offsetof(ZavroController_Data_t, name) }

// The record as the target's compiler lays it out, field by field, against
// the register map that the poll chain and the report walk.
TEST(TargetRecord, LayoutIsPackedAndAgreesWithTheRegisterMap) {
  EXPECT_EQ(sizeof(ZavroController_Data_t), 57u);
  EXPECT_EQ(alignof(ZavroController_Data_t), 1u);

  const FieldOffset registers[] = {
      ZAVRO_FIELD(power_state),
      ZAVRO_FIELD(run_mode),
      ZAVRO_FIELD(run_state),
      ZAVRO_FIELD(fault_code),
      ZAVRO_FIELD(temperature),
      ZAVRO_FIELD(humidity),
      ZAVRO_FIELD(fan_speed),
      ZAVRO_FIELD(water_level),
      ZAVRO_FIELD(outdoor_temperature),
      ZAVRO_FIELD(outdoor_humidity),
      ZAVRO_FIELD(linkage_control),
      ZAVRO_FIELD(manual_cleaning),
      ZAVRO_FIELD(linkage_temperature),
      ZAVRO_FIELD(linkage_humidity),
      ZAVRO_FIELD(temperature_hysteresis),
      ZAVRO_FIELD(humidity_hysteresis),
      ZAVRO_FIELD(stop_temperature),
      ZAVRO_FIELD(restart_temperature),
      ZAVRO_FIELD(max_fan_speed),
      ZAVRO_FIELD(outdoor_condition_temperature),
      ZAVRO_FIELD(outdoor_condition_humidity),
      ZAVRO_FIELD(low_temperature_protection),
      ZAVRO_FIELD(season_mode),
  };
  ASSERT_EQ(std::size(registers), zavro::kRegisterMap.size());
  for (std::size_t i = 0; i < std::size(registers); ++i) {
    const FieldOffset& f = registers[i];
    EXPECT_EQ(f.offset, 4 + 2 * i) << f.field;
    EXPECT_EQ(std::string(zavro::kRegisterMap[i].field), f.field) << "row " << i;
    EXPECT_EQ(zavro::kRegisterMap[i].offset, f.offset) << f.field;
  }

  const struct {
    FieldOffset actual;
    std::size_t expected;
  } others[] = {
      {ZAVRO_FIELD(data_id), 0},        {ZAVRO_FIELD(update_year), 50},
      {ZAVRO_FIELD(update_month), 52},  {ZAVRO_FIELD(update_day), 53},
      {ZAVRO_FIELD(update_hour), 54},   {ZAVRO_FIELD(update_minute), 55},
      {ZAVRO_FIELD(update_second), 56},
  };
  for (const auto& o : others) EXPECT_EQ(o.actual.offset, o.expected) << o.actual.field;
  EXPECT_EQ(offsetof(ZavroController_Data_t, update_year),
            ZavroController_Data_t::kUpdateTimeOffset);
}

#undef ZAVRO_FIELD

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

using TargetDevice = DeviceTest;

// The host receives the record's bytes as they are: every multi-byte field
// low byte first, registers unchanged, the time stamp at its fixed place.
TEST_F(TargetDevice, PublishedRecordIsLittleEndianByteForByte) {
  ASSERT_EQ(dev().InitSetting(Json::Value(Json::objectValue)), 0);
  std::vector<std::uint16_t> values;
  for (int i = 0; i < 23; ++i) values.push_back(static_cast<std::uint16_t>(0xA110 + i * 0x0102));
  run_round(values);

  ASSERT_EQ(host().publications.size(), 1u);
  const std::vector<std::uint8_t>& bytes = host().publications[0].bytes;
  ASSERT_EQ(bytes.size(), 57u);
  const std::uint32_t id = kDataId;
  EXPECT_EQ(bytes[0], id & 0xff);
  EXPECT_EQ(bytes[1], (id >> 8) & 0xff);
  EXPECT_EQ(bytes[2], (id >> 16) & 0xff);
  EXPECT_EQ(bytes[3], (id >> 24) & 0xff);
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(le16(bytes, 4 + 2 * i), values[i]) << zavro::kRegisterMap[i].field;

  // The record may sit at any address inside the device: copy, never bind.
  std::uint16_t year;
  std::memcpy(&year, reinterpret_cast<const unsigned char*>(&dev().data_) + 50, sizeof year);
  EXPECT_GE(year, 2000);
  EXPECT_EQ(le16(bytes, 50), year);
}

// Code 803 hands the host the document's address: exactly as many bytes as
// an address has on this machine (4 on the unit), nothing when they do not fit.
TEST_F(TargetDevice, StatusDocumentAddressIsAsWideAsAnAddress) {
  void* address = nullptr;
  int out_size = -7;
  EXPECT_EQ(dev().DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, &address, sizeof address,
                                  out_size),
            0);
  EXPECT_EQ(out_size, static_cast<int>(sizeof(void*)));
  EXPECT_EQ(address, static_cast<const void*>(&dev().status_report_.document()));

  unsigned char small[sizeof(void*)];
  std::memset(small, 0xEE, sizeof small);
  out_size = -7;
  EXPECT_EQ(dev().DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, small, sizeof small - 1,
                                  out_size),
            -1);
  EXPECT_EQ(out_size, static_cast<int>(sizeof(void*)));
  for (unsigned char b : small) EXPECT_EQ(b, 0xEE) << "nothing copied";
}

}  // namespace
