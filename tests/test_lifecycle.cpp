// Providers, devices and who owns what.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "plugin_fixture.h"
#include "zavrocontroller/io_codes.h"

namespace {

using harness::plugin;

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
  auto provider = plugin().device_provider();
  harness::DevicePtr a(static_cast<ZavroController*>(provider->create()));
  harness::DevicePtr b(static_cast<ZavroController*>(provider->create()));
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
    EXPECT_TRUE(d->status_report_.document().isNull());
    unsigned char zero[57] = {};
    EXPECT_EQ(std::memcmp(&d->data_, zero, sizeof zero), 0) << "record starts all zero";
  }
}

// A device holds nothing of its provider: it keeps working when the provider
// is gone, and deleting it through the host's base runs the whole chain.
TEST(Devices, OutliveTheirProviderAndDieThroughTheHostBase) {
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

// The host may copy the status document it was given by address and keep the
// copy after it has unloaded the plug-in. The copy must own its texts: one
// that pointed into the unloaded library would crash the host when written.
TEST(StatusDocument, CopyOutlivesThePlugIn) {
  // A copy of the library file of its own, so that unloading it unmaps it
  // (the usual one stays loaded for the other tests).
  char dir[] = "/tmp/zavro-unload-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::filesystem::path copy_path = std::filesystem::path(dir) / "zavrocontroller.so";
  std::filesystem::copy_file(hostrt::default_plugin_path(), copy_path);

  EXPECT_EXIT(
      {
        harness::DiscardStdout quiet;
        Json::Value copy;
        {
          hostrt::Plugin own(copy_path.string());
          VDeviceInterface* raw = own.device_provider()->create();
          {
            auto* dev = static_cast<ZavroController*>(raw);
            hostrt::DeviceHost host(dev, 9);
            Json::Value config;
            config["appSetting"]["b_mode"] = 2;
            dev->InitSetting(config);
            dev->RefreshStatus();
            for (int i = 0; i < 23; ++i) host.deliver(1);
            const Json::Value* document = nullptr;
            int size = 0;
            if (dev->DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, &document,
                                     sizeof document, size) != 0) {
              std::exit(2);
            }
            copy = *document;
          }
          delete raw;
        }
        const std::string text = Json::FastWriter().write(copy);
        std::exit(text.size() > 100 && copy["开关状态"] == Json::Value("开机") ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
