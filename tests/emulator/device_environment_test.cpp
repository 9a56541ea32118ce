/*
 * Tests drive an emulated device environment the way the host walks the system's: create the
 * system device enumerator, ask it for the video-input category, step through the monikers and
 * bind each one to a filter or a tunnel interface. The Device helper builds each EmulatedDevice
 * with a name, a binding kind and an optional bind failure, and the environment lists the devices
 * in the order it was given them. Its ledger counts live references, so tests check that the count
 * returns to zero once every Ref is dropped, even after the environment itself is destroyed. The
 * last tests hand the environment to ControlChannel and DiscoverCamera to check that the emulated
 * topology, fault plan and chip ID reach that code.
 */
#include "emulator/device_environment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "channel/camera_discovery.h"
#include "channel/control_channel.h"
#include "protocol/camera_protocol.h"
#include "emulator/scripted_unit.h"

namespace torvane::emulator {
namespace {

using scripted::ScriptedUnit;

// Each device gets its own fresh ScriptedUnit and binds through the extension unit unless told
// otherwise; bindFails makes BindToObject on its moniker fail, as the bind test expects.
EmulatedDevice Device(std::string name, BindingKind binding = BindingKind::ExtensionUnit,
                      bool bindFails = false) {
  EmulatedDevice device;
  device.name = std::move(name);
  device.device = std::make_shared<ScriptedUnit>();
  device.binding = binding;
  device.bindFails = bindFails;
  return device;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only return from void
// functions; a failed call is recorded and the Ref is returned as it stands.
Ref<IEnumMoniker> VideoDevices(DeviceEnvironment& environment) {
  Ref<ICreateDevEnum> devEnum;
  EXPECT_EQ(environment.CreateSystemDeviceEnum(&devEnum), S_OK);
  Ref<IEnumMoniker> monikers;
  EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0), S_OK);
  return monikers;
}

// Drains the enumerator from its current position; Next overwrites the one Ref each time, so each
// push_back keeps a copy before the next call replaces it.
std::vector<Ref<IMoniker>> AllMonikers(IEnumMoniker& monikers) {
  std::vector<Ref<IMoniker>> all;
  Ref<IMoniker> moniker;
  // Bounded: no test lists more than a handful of devices.
  for (int i = 0; i < 100 && monikers.Next(&moniker) == S_OK; ++i) all.push_back(moniker);
  return all;
}

// The order follows the constructor's list whatever the binding kind; past the end Next gives
// S_FALSE and leaves the out Ref empty, and a null out pointer gives E_POINTER.
TEST(EmulatedDeviceEnvironment, ListsTheDevicesInOrder) {
  EmulatedDeviceEnvironment environment(
      {Device("first"), Device("second", BindingKind::Tunnel), Device("third")});
  EXPECT_EQ(environment.CoInitialize(), S_OK);
  auto monikers = VideoDevices(environment);
  ASSERT_TRUE(monikers);
  ASSERT_EQ(monikers->Reset(), S_OK);

  std::vector<std::string> names;
  for (const auto& moniker : AllMonikers(*monikers.Get())) names.push_back(moniker->FriendlyName());
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));

  Ref<IMoniker> past;
  EXPECT_EQ(monikers->Next(&past), S_FALSE);
  EXPECT_FALSE(past);
  EXPECT_EQ(monikers->Next(nullptr), E_POINTER);

  // Reset starts the walk again.
  ASSERT_EQ(monikers->Reset(), S_OK);
  Ref<IMoniker> again;
  ASSERT_EQ(monikers->Next(&again), S_OK);
  EXPECT_EQ(again->FriendlyName(), "first");
}

// Only video input with at least one device yields an enumerator; an empty list and a non-video
// category both give S_FALSE, and a null out pointer is E_POINTER in every case.
TEST(EmulatedDeviceEnvironment, OnlyANonEmptyVideoCategoryHasAnEnumerator) {
  struct Case {
    const char* name;
    std::vector<EmulatedDevice> devices;
    Guid category;
    HRESULT status;
  };
  const Case cases[] = {
      {"video devices", {Device("cam")}, CLSID_VideoInputDeviceCategory, S_OK},
      {"no devices", {}, CLSID_VideoInputDeviceCategory, S_FALSE},
      {"another category", {Device("cam")}, CLSID_SystemDeviceEnum, S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedDeviceEnvironment environment(c.devices);
    Ref<ICreateDevEnum> devEnum;
    ASSERT_EQ(environment.CreateSystemDeviceEnum(&devEnum), S_OK);
    Ref<IEnumMoniker> monikers;
    EXPECT_EQ(devEnum->CreateClassEnumerator(c.category, &monikers, 0), c.status);
    // The out Ref is filled exactly when the status is S_OK.
    EXPECT_EQ(static_cast<bool>(monikers), c.status == S_OK);
    EXPECT_EQ(devEnum->CreateClassEnumerator(c.category, nullptr, 0), E_POINTER);
  }
}

// Bind failure is per device: the broken middle device still has a moniker, and the device after
// it binds normally.
TEST(EmulatedDeviceEnvironment, ADeviceThatFailsToBindGivesNoFilter) {
  EmulatedDeviceEnvironment environment(
      {Device("good"), Device("broken", BindingKind::ExtensionUnit, /*bindFails=*/true),
       Device("later")});
  auto monikers = VideoDevices(environment);
  const auto all = AllMonikers(*monikers.Get());
  ASSERT_EQ(all.size(), 3u);
  // Index-aligned with the three devices; only the second, built with bindFails, is expected to
  // fail.
  const bool binds[] = {true, false, true};
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]->FriendlyName());
    Ref<IBaseFilter> filter;
    const HRESULT status = all[i]->BindToObject(IID_IBaseFilter, filter.PutVoid());
    EXPECT_EQ(Succeeded(status), binds[i]);
    EXPECT_EQ(static_cast<bool>(filter), binds[i]);
  }
}

// One device of each binding kind, so every query path (control, topology, tunnel) runs, whether
// or not it succeeds; the ledger must fall back to zero once the scope's Refs are destroyed.
TEST(EmulatedDeviceEnvironment, EveryReferenceObtainedIsCountedUntilReleased) {
  EmulatedDeviceEnvironment environment({Device("a", BindingKind::Both),
                                         Device("b", BindingKind::ExtensionUnitSetB),
                                         Device("c", BindingKind::Tunnel),
                                         Device("d", BindingKind::None)});
  {
    Ref<ICreateDevEnum> devEnum;
    ASSERT_EQ(environment.CreateSystemDeviceEnum(&devEnum), S_OK);
    // Only the enumerator factory exists at this point, so the count is exactly one.
    EXPECT_EQ(environment.ledger().live(), 1);
    Ref<IEnumMoniker> monikers;
    ASSERT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0), S_OK);
    // Dropped early: the moniker walk below must keep working without its factory.
    devEnum.Reset();
    std::vector<Ref<IUnknown>> held;
    for (const auto& moniker : AllMonikers(*monikers.Get())) {
      Ref<IBaseFilter> filter;
      ASSERT_EQ(moniker->BindToObject(IID_IBaseFilter, filter.PutVoid()), S_OK);
      Ref<IKsControl> control;
      Ref<IKsTopologyInfo> topology;
      Ref<IVendorTunnel> tunnel;
      // Results ignored on purpose: a kind without a given interface leaves that Ref empty, and
      // what matters is that every interface handed out is counted.
      filter.As(&control);
      filter.As(&topology);
      filter.As(&tunnel);
      Ref<IUnknown> unknown;
      ASSERT_EQ(filter.As(&unknown), S_OK);
      held.push_back(unknown);
      // The moniker is held next to the filter's IUnknown so that both stay alive until the scope
      // ends.
      held.push_back(Ref<IUnknown>::Share(moniker.Get()));
    }
    EXPECT_GT(environment.ledger().live(), 0);
  }
  // Every Ref created inside the block is gone, so nothing may remain counted.
  EXPECT_EQ(environment.ledger().live(), 0);
}

// Handed-out objects keep what they need alive on their own: after the environment is destroyed
// the enumerator still yields the moniker, the tunnel still reads the ScriptedUnit's value, and
// the shared ledger still counts down to zero.
TEST(EmulatedDeviceEnvironment, ObjectsOutliveTheEnvironment) {
  auto unit = std::make_shared<ScriptedUnit>();
  unit->values[SEL_REG_VALUE] = {0x9C};
  EmulatedDevice device = Device("cam", BindingKind::Tunnel);
  device.device = unit;
  auto environment = std::make_unique<EmulatedDeviceEnvironment>(std::vector{device});
  // Taken as a shared pointer before the reset, because ledger() cannot be called on a destroyed
  // environment.
  const auto ledger = environment->sharedLedger();
  Ref<IEnumMoniker> monikers = VideoDevices(*environment);
  environment.reset();

  Ref<IMoniker> moniker;
  ASSERT_EQ(monikers->Next(&moniker), S_OK);
  EXPECT_EQ(moniker->FriendlyName(), "cam");
  Ref<IVendorTunnel> tunnel;
  ASSERT_EQ(moniker->BindToObject(IID_IVendorTunnel, tunnel.PutVoid()), S_OK);
  ControlChannel channel;
  channel.mode = ChannelMode::Tunnel;
  channel.AttachTunnel(tunnel.Get());
  std::uint8_t value = 0;
  EXPECT_EQ(channel.GetSelector(SEL_REG_VALUE, 1, &value), S_OK);
  EXPECT_EQ(value, 0x9C);

  // These three Refs are the last outstanding ones, so releasing them must bring the count to
  // zero.
  monikers.Reset();
  moniker.Reset();
  tunnel.Reset();
  EXPECT_EQ(ledger->live(), 0);
}

// FindExtensionUnitNode searches the topology the emulated device reports. It returns 0 and
// records the configured node when that node lies below nodeCount, and 1 when the node is out of
// range, as with node 3 of 3.
TEST(EmulatedDeviceEnvironment, TheDevicesTopologyIsItsOwn) {
  struct Case {
    std::uint32_t nodeCount;
    std::uint32_t unitNode;
    std::int32_t found;
  };
  // Cases are {nodeCount, unitNode, expected result}; {2, 0} puts the unit at the first node and
  // {7, 6} at the last.
  const Case cases[] = {{5, 3, 0}, {7, 6, 0}, {2, 0, 0}, {3, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("unit at " + std::to_string(c.unitNode) + " of " + std::to_string(c.nodeCount));
    EmulatedDevice device = Device("cam");
    device.nodeCount = c.nodeCount;
    device.extensionUnitNode = c.unitNode;
    EmulatedDeviceEnvironment environment({device});
    auto monikers = VideoDevices(environment);
    Ref<IMoniker> moniker;
    ASSERT_EQ(monikers->Next(&moniker), S_OK);
    Ref<IBaseFilter> filter;
    ASSERT_EQ(moniker->BindToObject(IID_IBaseFilter, filter.PutVoid()), S_OK);
    Ref<IKsControl> control;
    Ref<IKsTopologyInfo> topology;
    ASSERT_EQ(filter.As(&control), S_OK);
    ASSERT_EQ(filter.As(&topology), S_OK);
    ControlChannel channel;
    channel.mode = ChannelMode::ExtensionUnit;
    EXPECT_EQ(channel.FindExtensionUnitNode(topology.Get(), control.Get()), c.found);
    // nodeId is only meaningful when the search found the unit.
    if (c.found == 0) {
      EXPECT_EQ(channel.nodeId(), c.unitNode);
    }
  }
}

// With failAt set to 1 the first request through the tunnel fails with STATUS_GEN_FAILURE and the
// second succeeds; requestsSeen counts both.
TEST(EmulatedDeviceEnvironment, ADeviceWithAFaultPlanIsServedThroughIt) {
  EmulatedDevice device = Device("cam", BindingKind::Both);
  device.faults = std::make_shared<FaultPlan>();
  device.faults->failAt = 1;
  EmulatedDeviceEnvironment environment({device});
  {
    auto monikers = VideoDevices(environment);
    Ref<IMoniker> moniker;
    ASSERT_EQ(monikers->Next(&moniker), S_OK);
    EXPECT_EQ(moniker->FriendlyName(), "cam");
    Ref<IVendorTunnel> tunnel;
    ASSERT_EQ(moniker->BindToObject(IID_IVendorTunnel, tunnel.PutVoid()), S_OK);
    ControlChannel channel;
    channel.mode = ChannelMode::Tunnel;
    channel.AttachTunnel(tunnel.Get());
    const std::uint8_t value = 1;
    EXPECT_EQ(channel.SetSelector(SEL_REG_VALUE, 1, &value), STATUS_GEN_FAILURE);
    EXPECT_EQ(channel.SetSelector(SEL_REG_VALUE, 1, &value), S_OK);
    // faults is a shared_ptr, so the copy of the device inside the environment and this local copy
    // point at the same plan.
    EXPECT_EQ(device.faults->requestsSeen, 2u);
  }
  // Checked after the scope, once the enumerator, the moniker and the tunnel have all been
  // released.
  EXPECT_EQ(environment.ledger().live(), 0);
}

// The host's discovery walks these devices as it would the system's, and
// once its binding is dropped nothing is left referenced.
TEST(EmulatedDeviceEnvironment, DiscoveryFindsTheCameraAndReleasesEverything) {
  // Each camera's ScriptedUnit answers SEL_REG_VALUE with its chip ID byte, and that is the byte
  // discovery reads.
  auto cameraWithChip = [](std::string name, BindingKind binding, std::uint8_t chipId) {
    EmulatedDevice device = Device(std::move(name), binding);
    auto unit = std::make_shared<ScriptedUnit>();
    unit->values[SEL_REG_VALUE] = {chipId};
    device.device = unit;
    return device;
  };
  EmulatedDevice foreign = Device("foreign", BindingKind::ExtensionUnit);
  // With no backing unit the device is still listed, but nothing stands behind it.
  foreign.device = nullptr;
  // The unbound webcam and the empty device come first, so discovery must pass over both; the 8x
  // camera comes before the ax camera.
  const std::vector<EmulatedDevice> devices = {
      Device("webcam", BindingKind::None), foreign,
      cameraWithChip("8x", BindingKind::ExtensionUnitSetB, 0x85),
      cameraWithChip("ax", BindingKind::Both, 0xA3)};

  struct Case {
    std::uint8_t filter;
    std::int32_t result;
    ChipFamily family;
    ChannelMode mode;
  };
  // AnyFamily takes the first usable camera, the 8x one over ExtensionUnit; OnlyAx skips ahead to
  // the ax camera over Tunnel; Only6x matches nothing and returns 1.
  const Case cases[] = {
      {AnyFamily, 0, Family8x, ChannelMode::ExtensionUnit},
      {OnlyAx, 0, FamilyAx, ChannelMode::Tunnel},
      {Only6x, 1, FamilyUnknown, ChannelMode::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.filter));
    // A fresh environment per case, so each ledger starts at zero.
    EmulatedDeviceEnvironment environment(devices);
    {
      CameraConnection binding;
      ASSERT_EQ(DiscoverCamera(environment, c.filter, binding, nullptr), c.result);
      if (c.result == 0) {
        ASSERT_TRUE(binding.channel());
        EXPECT_EQ(binding.channel()->chipFamily, c.family);
        EXPECT_EQ(binding.channel()->mode, c.mode);
        // While the binding is in scope, its channel still holds references.
        EXPECT_GT(environment.ledger().live(), 0);
      } else {
        EXPECT_FALSE(binding.channel());
        // A failed discovery must release whatever it opened while probing.
        EXPECT_EQ(environment.ledger().live(), 0);
      }
    }
    EXPECT_EQ(environment.ledger().live(), 0);
  }
}

}  // namespace
}  // namespace torvane::emulator
