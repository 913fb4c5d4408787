// Providers, devices and who owns what.
#include <cstring>

#include <gtest/gtest.h>

#include "plugin_fixture.h"

namespace {

using testing_support::plugin;

// Each call builds a new list holding one new provider.
TEST(Providers, EveryCallGivesOneNewProvider) {
  auto a = plugin().providers();
  auto b = plugin().providers();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0].get(), b[0].get());
  EXPECT_EQ(a[0].use_count(), 1);
}

// Devices are independent and carry only their constructor defaults.
TEST(Devices, CreateGivesDistinctUnconfiguredDevices) {
  testing_support::fix_time_zone();
  auto provider = plugin().device_provider();
  testing_support::DevicePtr a(static_cast<ZavroController*>(provider->create()));
  testing_support::DevicePtr b(static_cast<ZavroController*>(provider->create()));
  ASSERT_NE(a.get(), b.get());
  for (ZavroController* d : {a.get(), b.get()}) {
    EXPECT_EQ(d->DeviceType(), "zavrocontroller");
    EXPECT_EQ(d->index_, 0);
    EXPECT_EQ(d->control_result_.load(), -1);
    EXPECT_EQ(d->expected_value_.load(), -1);
    EXPECT_EQ(d->base_param_, 1200);
    EXPECT_EQ(d->base_flag_, 1);
    EXPECT_EQ(d->b_mode_, 1);
    EXPECT_EQ(d->data_ready_, 0);
    EXPECT_TRUE(d->last_update_.is_not_a_date_time());
    EXPECT_TRUE(d->report_.isNull());
    unsigned char zero[57] = {};
    EXPECT_EQ(std::memcmp(&d->data_, zero, sizeof zero), 0) << "record starts all zero";
  }
}

// A device holds nothing of its provider: it keeps working when the provider
// is gone, and deleting it through the host's base runs the whole chain.
TEST(Devices, OutliveTheirProviderAndDieThroughTheHostBase) {
  testing_support::fix_time_zone();
  VDeviceInterface* raw = nullptr;
  {
    auto provider = plugin().device_provider();
    raw = provider->create();
  }
  auto* dev = static_cast<ZavroController*>(raw);
  auto host = std::make_unique<hostrt::DeviceHost>(dev, 9);
  hostrt::StdoutCapture out;
  dev->RefreshStatus();
  for (int i = 0; i < 23; ++i) host->deliver(static_cast<std::uint16_t>(i));
  EXPECT_EQ(host->publications.size(), 1u);

  delete raw;  // through the host's base, as the host does
  EXPECT_TRUE(host->device_destroyed) << "the host base's destructor ran last in the chain";
}

}  // namespace
