// The values the channel layer puts on the wire, written out as literals
// rather than taken from the shared constants: a wrong selector, GUID,
// interface identifier, property flag or request word fails here even
// though the host and the emulated camera would still agree on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channel/camera_discovery.h"
#include "channel/control_channel.h"
#include "channel/register_access.h"
#include "platform/com_object.h"
#include "platform/moniker_list.h"
#include "support/emulated_rig.h"
#include "support/scripted_camera.h"

namespace torvane {
namespace {

using fakes::KsAnswer;
using fakes::RecordingKsControl;
using fakes::RecordingTunnel;
using fakes::ScriptedTopology;
using fakes::TunnelCall;
using Bytes = std::vector<std::uint8_t>;

// Copies the 16-byte layout of a Guid into a vector, so EXPECT_EQ can compare it with the literal
// tables below and print both sides when they differ.
Bytes GuidBytes(const Guid& guid) {
  const auto bytes = guid.Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// {941C7AC0-C559-11D0-8A2B-00A0C9255AC1}, {63610682-5070-49AB-B8CC-B3855E8D221D}
// and {7D5A1D99-5B32-428B-8CAD-671B8A65F37A} in their 16-byte layout.
const Bytes kDevSpecificNode = {0xC0, 0x7A, 0x1C, 0x94, 0x59, 0xC5, 0xD0, 0x11,
                                0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1};
// The channel's node search probes set A before set B, as the first test shows through the order
// of its two recorded calls.
const Bytes kPropertySetA = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                             0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x1D};
const Bytes kPropertySetB = {0x99, 0x1D, 0x5A, 0x7D, 0x32, 0x5B, 0x8B, 0x42,
                             0x8C, 0xAD, 0x67, 0x1B, 0x8A, 0x65, 0xF3, 0x7A};

// Node 0 carries the vendor node GUID with its last bit flipped, so only an exact 16-byte match
// counts and node 0 is never probed. The first queued answer refuses set A with a failure status
// and the second accepts set B, so the search returns 0 after exactly two probes, both aimed at
// node 1.
TEST(WireLiterals, NodeSearchProbesTheVendorNodeOnSetAThenSetB) {
  Bytes almost = kDevSpecificNode;
  // Flips only the low bit of the final byte, the smallest difference the match has to catch.
  almost[15] ^= 0x01;
  ScriptedTopology topology;
  topology.nodes = {{Guid::FromBytes(almost.data())},
                    {Guid::FromBytes(kDevSpecificNode.data())}};
  RecordingKsControl control;
  // Answers are consumed in call order: the first probe gets the failure, the second gets success.
  control.QueueAnswer({MakeStatus(0x80070492u), {}, 0});
  control.QueueAnswer({0, {}, 0});
  ControlChannel channel;
  channel.mode = ChannelMode::ExtensionUnit;

  EXPECT_EQ(channel.FindExtensionUnitNode(&topology, &control), 0);
  ASSERT_EQ(control.Calls().size(), 2u) << "node 0 differs in its last byte and is skipped";
  const Bytes sets[] = {kPropertySetA, kPropertySetB};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& call = control.Calls()[i];
    EXPECT_EQ(GuidBytes(call.property.Property.Set), sets[i]);
    EXPECT_EQ(call.property.Property.Id, 2u) << "the probe gets the register address selector";
    // This flag word is the one the channel uses for gets, the same as GetSelector in the next
    // test.
    EXPECT_EQ(call.property.Property.Flags, 0x10000001u);
    EXPECT_EQ(call.property.NodeId, 1u);
    EXPECT_EQ(call.propertyLength, 32u);
    // The probe reads 2 bytes, the width of a register address, behind a 32-byte header.
    EXPECT_EQ(call.dataLength, 2u);
  }
}

// Makes three requests through an extension unit bound at node 3: a set of selector 9, a get of
// selector 11 and a length query of selector 10. The third answer pairs a failure status with 4096
// returned bytes. GetSelectorLength still returns 0 and reports 4096, so the channel takes the
// size from the returned count when the device answers with that status.
TEST(WireLiterals, PropertyRequestsCarryTheTopologyFlags) {
  RecordingKsControl control;
  control.QueueAnswer({0, {}, 0});
  control.QueueAnswer({0, {0x42}, 1});
  control.QueueAnswer({MakeStatus(0x800700EAu), {}, 4096});
  ControlChannel channel;
  channel.mode = ChannelMode::ExtensionUnit;
  channel.UseExtensionUnit(&control, 3, XU_PROPERTY_SET_A);

  const std::uint8_t byte = 0x01;
  std::uint8_t value = 0;
  std::uint32_t length = 0;
  channel.SetSelector(9, 1, &byte);
  channel.GetSelector(11, 1, &value);
  EXPECT_EQ(channel.GetSelectorLength(10, &length), 0);
  EXPECT_EQ(length, 4096u);

  struct Expected {
    std::uint32_t id;
    std::uint32_t flags;
    bool data;
  };
  // Sets go out with 0x10000002 and gets with 0x10000001. The length query is a get that has no
  // data buffer.
  const Expected expected[] = {{9, 0x10000002, true}, {11, 0x10000001, true}, {10, 0x10000001, false}};
  ASSERT_EQ(control.Calls().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& call = control.Calls()[i];
    EXPECT_EQ(call.property.Property.Id, expected[i].id);
    EXPECT_EQ(call.property.Property.Flags, expected[i].flags);
    EXPECT_EQ(call.property.NodeId, 3u);
    // Reserved must go out as zero in every request.
    EXPECT_EQ(call.property.Reserved, 0u);
    EXPECT_EQ(call.propertyLength, 32u);
    EXPECT_EQ(call.dataPresent, expected[i].data);
  }
}

// From the three expectations, the word holds the selector in its top byte, the request code in
// the next byte and the length in its low 16 bits, so (0x81, 0x0F, 4096) gives 0x0F811000. For
// request 0x85 a zero length comes out as 2. The frame heads below are these words in
// little-endian byte order, followed by the payload.
TEST(WireLiterals, TunnelRequestWordsCodeAndBufferSizes) {
  EXPECT_EQ(TunnelRequestWord(0x01, 0xAB, 3), 0xAB010003u);
  EXPECT_EQ(TunnelRequestWord(0x81, 0x0F, 4096), 0x0F811000u);
  EXPECT_EQ(TunnelRequestWord(0x85, 0x0F, 0), 0x0F850002u);

  RecordingTunnel tunnel;
  // Replies are consumed in order: one byte for the GET_CUR, then the 4-byte little-endian length
  // 0x00001000, which is 4096, for the GET_LEN.
  tunnel.QueueReply({0, {0x5A}});
  tunnel.QueueReply({0, {0x00, 0x10, 0x00, 0x00}});
  ControlChannel channel;
  channel.mode = ChannelMode::Tunnel;
  channel.AttachTunnel(&tunnel);
  const std::uint8_t data[] = {0x01, 0x02, 0x03};
  std::uint8_t value = 0;
  std::uint32_t length = 0;
  channel.SetSelector(0xAB, 3, data);
  channel.GetSelector(0xCD, 1, &value);
  channel.GetSelectorLength(0x0F, &length);
  EXPECT_EQ(value, 0x5A);
  EXPECT_EQ(length, 4096u);

  struct Expected {
    TunnelCall::Kind kind;
    std::uint32_t size;
    Bytes head;
  };
  using K = TunnelCall::Kind;
  // A SET_CUR is a single Send of a 72-byte buffer with no Receive. A get is a Send followed by a
  // Receive of the same size: 4096 for GET_CUR and 72 for GET_LEN. GET frames carry four zero
  // bytes after the word.
  const Expected expected[] = {
      {K::Send, 72, {0x03, 0x00, 0x01, 0xAB, 0x01, 0x02, 0x03}},
      {K::Send, 4096, {0x01, 0x00, 0x81, 0xCD, 0x00, 0x00, 0x00, 0x00}},
      {K::Receive, 4096, {}},
      {K::Send, 72, {0x02, 0x00, 0x85, 0x0F, 0x00, 0x00, 0x00, 0x00}},
      {K::Receive, 72, {}},
  };
  ASSERT_EQ(tunnel.Calls().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const TunnelCall& call = tunnel.Calls()[i];
    EXPECT_EQ(call.kind, expected[i].kind);
    // Every call uses command code 35, whether it sends or receives.
    EXPECT_EQ(call.code, 35u);
    EXPECT_EQ(call.bufferSize, expected[i].size);
    // Receives have no outgoing bytes to check.
    if (call.kind == K::Send) {
      ASSERT_GE(call.buffer.size(), expected[i].head.size());
      EXPECT_EQ(Bytes(call.buffer.begin(), call.buffer.begin() + static_cast<long>(expected[i].head.size())),
                expected[i].head);
    }
  }
}

// WriteRegister sets selector 2 to the address, low byte first, so 0x250F goes out as 0F 25, and
// then sets selector 3 to the value. ReadRegister sets the address the same way and then gets one
// byte from selector 3. defaultAnswer serves every call, so the read sees 0x93.
TEST(WireLiterals, RegisterAccessIsAnAddressThenAValueRequest) {
  RecordingKsControl control;
  control.defaultAnswer = {0, {0x93}, 1};
  ControlChannel channel;
  channel.mode = ChannelMode::ExtensionUnit;
  channel.UseExtensionUnit(&control, 0, XU_PROPERTY_SET_A);

  WriteRegister(channel, 0x250F, 0xC3);
  std::uint8_t value = 0;
  ReadRegister(channel, 0x20FF, &value);
  EXPECT_EQ(value, 0x93);

  struct Expected {
    std::uint32_t id;
    std::uint32_t flags;
    Bytes sent;
    std::uint32_t length;
  };
  const Expected expected[] = {{2, 0x10000002, {0x0F, 0x25}, 2},
                               {3, 0x10000002, {0xC3}, 1},
                               {2, 0x10000002, {0xFF, 0x20}, 2},
                               {3, 0x10000001, {}, 1}};
  ASSERT_EQ(control.Calls().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto& call = control.Calls()[i];
    EXPECT_EQ(call.property.Property.Id, expected[i].id);
    EXPECT_EQ(call.property.Property.Flags, expected[i].flags);
    EXPECT_EQ(call.dataLength, expected[i].length);
    // Only sets carry outgoing bytes; the get's buffer is filled by the answer.
    if (expected[i].flags == 0x10000002) {
      EXPECT_EQ(call.sent, expected[i].sent);
    }
  }
}

// --- Discovery asks the system with these identifiers ---

struct AskedFor {
  // Category identifiers passed to CreateClassEnumerator, as strings, in call order.
  std::vector<std::string> categories;
  // Interface identifiers passed to BindToObject on any wrapped moniker.
  std::vector<std::string> bindings;
  // Every identifier queried on a bound filter wrapper, including the one used to bind it.
  std::vector<std::string> interfaces;
};

// Wraps a bound filter so that each QueryInterface on it is logged. It answers IUnknown and
// IBaseFilter with itself and forwards every other identifier to the inner filter. Those
// interfaces therefore belong to the inner object, and later queries made through them are not
// logged.
class RecordingFilter final : public ComObject<RecordingFilter, IBaseFilter> {
 public:
  static Ref<IBaseFilter> Create(Ref<IBaseFilter> inner, std::shared_ptr<AskedFor> asked) {
    return Ref<IBaseFilter>::Adopt(new RecordingFilter(std::move(inner), std::move(asked)));
  }
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    asked_->interfaces.push_back(iid.ToString());
    // A null out falls through to the inner filter, which decides how to refuse it.
    if (out && (iid == IID_IUnknown || iid == IID_IBaseFilter)) return Hand<IBaseFilter>(out);
    return inner_->QueryInterface(iid, out);
  }

 private:
  friend class ComObject<RecordingFilter, IBaseFilter>;
  RecordingFilter(Ref<IBaseFilter> inner, std::shared_ptr<AskedFor> asked)
      : inner_(std::move(inner)), asked_(std::move(asked)) {}
  ~RecordingFilter() = default;
  Ref<IBaseFilter> inner_;
  std::shared_ptr<AskedFor> asked_;
};

// Wraps a moniker from the system enumerator so that each bind is logged and the bound filter is
// itself wrapped. It answers only IUnknown itself.
class RecordingMoniker final : public ComObject<RecordingMoniker, IMoniker> {
 public:
  static Ref<IMoniker> Create(Ref<IMoniker> inner, std::shared_ptr<AskedFor> asked) {
    return Ref<IMoniker>::Adopt(new RecordingMoniker(std::move(inner), std::move(asked)));
  }
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    if (out && iid == IID_IUnknown) return Hand<IMoniker>(out);
    return NoInterface(out);
  }
  HRESULT BindToObject(const Guid& iid, void** out) override {
    asked_->bindings.push_back(iid.ToString());
    Ref<IBaseFilter> filter;
    // The inner bind always asks for a filter reference, whatever identifier was requested. The
    // wrapper's QueryInterface then answers that identifier, so it is logged under interfaces as
    // well.
    const HRESULT status = inner_->BindToObject(iid, filter.PutVoid());
    if (Failed(status)) return status;
    return RecordingFilter::Create(filter, asked_)->QueryInterface(iid, out);
  }
  std::string FriendlyName() override { return inner_->FriendlyName(); }

 private:
  friend class ComObject<RecordingMoniker, IMoniker>;
  RecordingMoniker(Ref<IMoniker> inner, std::shared_ptr<AskedFor> asked)
      : inner_(std::move(inner)), asked_(std::move(asked)) {}
  ~RecordingMoniker() = default;
  Ref<IMoniker> inner_;
  std::shared_ptr<AskedFor> asked_;
};

// Logs each category asked for and returns an enumerator whose monikers are recording wrappers
// around the system's.
class RecordingDevEnum final : public ComObject<RecordingDevEnum, ICreateDevEnum> {
 public:
  static Ref<ICreateDevEnum> Create(Ref<ICreateDevEnum> inner, std::shared_ptr<AskedFor> asked) {
    return Ref<ICreateDevEnum>::Adopt(new RecordingDevEnum(std::move(inner), std::move(asked)));
  }
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    if (out && (iid == IID_IUnknown || iid == IID_ICreateDevEnum)) return Hand<ICreateDevEnum>(out);
    return NoInterface(out);
  }
  HRESULT CreateClassEnumerator(const Guid& category, Ref<IEnumMoniker>* out,
                                std::uint32_t flags) override {
    asked_->categories.push_back(category.ToString());
    Ref<IEnumMoniker> monikers;
    const HRESULT status = inner_->CreateClassEnumerator(category, &monikers, flags);
    // Any status other than S_OK, including other success codes, is passed back without touching
    // out.
    if (status != S_OK) return status;
    std::vector<Ref<IMoniker>> list;
    // Drains the inner enumerator into a list first, so the replacement enumerator can hand
    // monikers out by index.
    for (Ref<IMoniker> moniker; monikers->Next(&moniker) == S_OK;) list.push_back(moniker);
    // A copy of the shared_ptr lets the lambda keep the log alive without capturing this. The
    // lambda builds a fresh wrapper each time an index is requested.
    auto asked = asked_;
    *out = MonikerListEnumerator::Create(list.size(), [list, asked](std::size_t i) {
      return RecordingMoniker::Create(list[i], asked);
    });
    return S_OK;
  }

 private:
  friend class ComObject<RecordingDevEnum, ICreateDevEnum>;
  RecordingDevEnum(Ref<ICreateDevEnum> inner, std::shared_ptr<AskedFor> asked)
      : inner_(std::move(inner)), asked_(std::move(asked)) {}
  ~RecordingDevEnum() = default;
  Ref<ICreateDevEnum> inner_;
  std::shared_ptr<AskedFor> asked_;
};

// Passes every call through to the real environment, except that the system device enumerator
// comes back wrapped. All the wrappers it creates share the one AskedFor held in asked.
class RecordingDevices final : public DeviceEnvironment {
 public:
  explicit RecordingDevices(DeviceEnvironment& inner) : inner_(inner) {}
  HRESULT CoInitialize() override { return inner_.CoInitialize(); }
  HRESULT CreateSystemDeviceEnum(Ref<ICreateDevEnum>* out) override {
    Ref<ICreateDevEnum> system;
    const HRESULT status = inner_.CreateSystemDeviceEnum(&system);
    if (Failed(status)) return status;
    *out = RecordingDevEnum::Create(system, asked);
    return status;
  }
  std::shared_ptr<AskedFor> asked = std::make_shared<AskedFor>();

 private:
  DeviceEnvironment& inner_;
};

// Runs a full Open against an emulated rig that offers both bindings, with the recording layer put
// in place of the rig's devices.
TEST(WireLiterals, DiscoveryAsksForTheCategoryFilterAndInterfaces) {
  emulator::CameraConfig config;
  config.chipId = 0xA3;
  fakes::EmulatedRig rig(config, emulator::BindingKind::Both);
  RecordingDevices devices(rig.devices());
  UpdaterEnvironment environment = rig.Environment();
  environment.devices = &devices;
  {
    CameraUpdater updater(environment);
    ASSERT_EQ(updater.Open(AnyFamily), 0);
    // Bound through the tunnel (made last), which the driver offers under
    // its own interface identifier.
    EXPECT_EQ(updater.channel()->mode, ChannelMode::Tunnel);
  }
  const AskedFor& asked = *devices.asked;
  EXPECT_EQ(asked.categories,
            std::vector<std::string>{"{860BB310-5D01-11D0-BD3B-00A0C911CE86}"});
  ASSERT_FALSE(asked.bindings.empty());
  // Every bind, for however many monikers were tried, must use the same identifier.
  for (const std::string& iid : asked.bindings) {
    EXPECT_EQ(iid, "{56A86895-0AD4-11CE-B03A-0020AF0BA770}");
  }
  const auto askedFor = [&](const char* iid) {
    return std::find(asked.interfaces.begin(), asked.interfaces.end(), iid) !=
           asked.interfaces.end();
  };
  // Checks only that each identifier was asked for at some point, not the order or how often.
  EXPECT_TRUE(askedFor("{28F54685-06FD-11D2-B27A-00A0C9223196}")) << "IKsControl";
  EXPECT_TRUE(askedFor("{720D4AC0-7533-11D0-A5D6-28DB04C10000}")) << "IKsTopologyInfo";
  EXPECT_TRUE(askedFor("{755742BA-C3AD-450A-BF7B-8E4F9D20A830}")) << "the driver's tunnel";

  // The chip ID is register 0x20FF, read before anything else the camera
  // is asked for after the node probe.
  const auto& requests = rig.camera().log();
  // Searches the camera's own log for a set of selector 2 with FF 20, which is register 0x20FF
  // sent low byte first. The very next logged request must be a get of selector 3.
  const auto chipRead = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.op == emulator::LoggedOp::Set && r.selector == 2 && r.data == Bytes{0xFF, 0x20};
  });
  ASSERT_NE(chipRead, requests.end());
  ASSERT_NE(chipRead + 1, requests.end());
  EXPECT_EQ((chipRead + 1)->op, emulator::LoggedOp::Get);
  EXPECT_EQ((chipRead + 1)->selector, 3u);
}

}  // namespace
}  // namespace torvane
