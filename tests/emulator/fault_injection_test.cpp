/*
 * Exercises FaultPlan, a request counter that fails or unplugs chosen requests, first on its own
 * and then while the host's ControlChannel drives an emulated camera over the extension-unit
 * property binding and over the vendor tunnel. A plan numbers requests from 1: failAt names the
 * one request that answers STATUS_GEN_FAILURE, unplugFrom the first that answers
 * STATUS_DEVICE_NOT_CONNECTED, and zero in either turns it off. Once unplugged, topology queries,
 * binds and tunnel reads fail the same way. One plan is shared by shared_ptr between the emulated
 * device and the FaultingFilter, FaultingKsControl and FaultingTunnel wrappers, so both bindings
 * draw on one count. The RefLedger and the fakes' reference counts check that every wrapper lets
 * go of what it holds.
 */
#include "emulator/fault_injection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "channel/control_channel.h"
#include "protocol/camera_protocol.h"
#include "emulator/device_environment.h"
#include "emulator/scripted_unit.h"
#include "support/scripted_camera.h"

namespace torvane::emulator {
namespace {

using scripted::ScriptedUnit;

// Shorthands for the two statuses a plan injects: kGen for the failAt request, kGone for every
// request from unplugFrom on.
constexpr HRESULT kGen = STATUS_GEN_FAILURE;
constexpr HRESULT kGone = STATUS_DEVICE_NOT_CONNECTED;

TEST(FaultPlan, FailsTheRequestsItNames) {
  // failAt and unplugFrom are 1-based request numbers, with 0 meaning off.
  struct Case {
    std::uint32_t failAt;
    std::uint32_t unplugFrom;
    std::vector<HRESULT> statuses;  // of requests 1, 2, ...
  };
  // The cases try each setting alone and both together: with {2, 4} request 2 fails and requests 4
  // onward are gone, and with {5, 3} the unplug at 3 comes first, so request 5 answers kGone
  // rather than kGen.
  const Case cases[] = {
      {0, 0, {S_OK, S_OK, S_OK, S_OK, S_OK}},
      {1, 0, {kGen, S_OK, S_OK, S_OK, S_OK}},
      {3, 0, {S_OK, S_OK, kGen, S_OK, S_OK}},
      {0, 1, {kGone, kGone, kGone, kGone, kGone}},
      {0, 4, {S_OK, S_OK, S_OK, kGone, kGone}},
      {2, 4, {S_OK, kGen, S_OK, kGone, kGone}},
      {5, 3, {S_OK, S_OK, kGone, kGone, kGone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("failAt " + std::to_string(c.failAt) + " unplugFrom " +
                 std::to_string(c.unplugFrom));
    FaultPlan plan{c.failAt, c.unplugFrom};
    // A second plan with the same settings is driven only through NextFails. Its count advances
    // separately, and the check shows that NextFails uses up a request just as NextRequest does,
    // answering true exactly where the status would be a failure.
    FaultPlan counted{c.failAt, c.unplugFrom};
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      // Unplugged turns true only once the unplugging request has been counted. With unplugFrom 4
      // it is false before requests 1 to 4 (index 0 to 3) and true before request 5, although
      // request 4 itself already answers kGone.
      EXPECT_EQ(plan.Unplugged(), c.unplugFrom != 0 && i >= c.unplugFrom) << "before request " << i + 1;
      EXPECT_EQ(plan.NextRequest(), c.statuses[i]) << "request " << i + 1;
      EXPECT_EQ(counted.NextFails(), Failed(c.statuses[i])) << "request " << i + 1;
    }
    // requestsSeen counts every request, including those answered while unplugged.
    EXPECT_EQ(plan.requestsSeen, c.statuses.size());
  }
}

// ---------------------------------------------------------------------------
// Counting as the host's control channel makes its requests, over each
// binding of an emulated device.

enum class Step { Set, Get, Length };

// What one channel call returned, and whether it got through to the scripted unit, judged by
// growth of the unit's call log.
struct Outcome {
  HRESULT status;
  bool reachedUnit;
};

// Parameterised on the channel mode, so every test runs once over the property binding and once
// over the tunnel of the same emulated device.
class FaultsThroughTheChannel : public ::testing::TestWithParam<ChannelMode> {
 protected:
  // A Both device, so that the same plan sits on either binding.
  void Bind(std::uint32_t failAt, std::uint32_t unplugFrom) {
    // The scripted answers the steps check: 0x5A for a GET of SEL_REG_VALUE and 4096 for a GET_LEN
    // of SEL_FLASH_DATA.
    unit_->values[SEL_REG_VALUE] = {0x5A};
    unit_->lengths[SEL_FLASH_DATA] = 4096;
    // A fresh plan on every bind, so no count carries over between cases.
    plan_ = std::make_shared<FaultPlan>();
    plan_->failAt = failAt;
    plan_->unplugFrom = unplugFrom;
    EmulatedDevice device;
    device.name = "cam";
    device.device = unit_;
    device.binding = BindingKind::Both;
    device.faults = plan_;
    // Each bind builds a new environment holding this one device.
    environment_ = std::make_unique<EmulatedDeviceEnvironment>(std::vector{device});

    // Walks the route a host takes to the camera: the system device enumerator, the video input
    // category, the first moniker, the bound filter, and then its property-control and tunnel
    // interfaces.
    Ref<ICreateDevEnum> devEnum;
    ASSERT_EQ(environment_->CreateSystemDeviceEnum(&devEnum), S_OK);
    Ref<IEnumMoniker> monikers;
    ASSERT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0), S_OK);
    ASSERT_EQ(monikers->Next(&moniker_), S_OK);
    ASSERT_EQ(moniker_->BindToObject(IID_IBaseFilter, filter_.PutVoid()), S_OK);
    ASSERT_EQ(filter_.As(&control_), S_OK);
    ASSERT_EQ(filter_.As(&tunnel_), S_OK);
    // Bound by hand, so that no probe is counted before the requests under test.
    channel_.UseExtensionUnit(control_.Get(), 3, XU_PROPERTY_SET_A);
    // Both bindings are attached; mode alone picks which one carries each request.
    channel_.AttachTunnel(tunnel_.Get());
    channel_.mode = GetParam();
  }

  Outcome Run(Step step) {
    // The snapshot of the unit's call count lets reachedUnit tell a request the plan stopped from
    // one that was forwarded to the camera.
    const std::size_t callsBefore = unit_->calls.size();
    HRESULT status = S_OK;
    switch (step) {
      case Step::Set: {
        const std::uint8_t address[] = {0xFF, 0x20};
        status = channel_.SetSelector(SEL_REG_ADDRESS, 2, address);
        break;
      }
      case Step::Get: {
        // Starts at 0xEE rather than 0x5A, so only the camera's answer can make the value match.
        std::uint8_t value = 0xEE;
        status = channel_.GetSelector(SEL_REG_VALUE, 1, &value);
        // A failed request delivers nothing of the camera's.
        EXPECT_EQ(value == 0x5A, Succeeded(status));
        break;
      }
      case Step::Length: {
        // 7 is likewise no answer the unit gives, so length equals 4096 only when the camera
        // answered.
        std::uint32_t length = 7;
        status = channel_.GetSelectorLength(SEL_FLASH_DATA, &length);
        EXPECT_EQ(length == 4096, Succeeded(status));
        break;
      }
    }
    return {status, unit_->calls.size() > callsBefore};
  }

  std::shared_ptr<ScriptedUnit> unit_ = std::make_shared<ScriptedUnit>();
  std::shared_ptr<FaultPlan> plan_;
  std::unique_ptr<EmulatedDeviceEnvironment> environment_;
  Ref<IMoniker> moniker_;
  Ref<IBaseFilter> filter_;
  Ref<IKsControl> control_;
  Ref<IVendorTunnel> tunnel_;
  ControlChannel channel_;
};

// Six mixed SET, GET and GET_LEN requests, each counted once by the plan whichever binding carries
// it.
TEST_P(FaultsThroughTheChannel, OneCountPerRequest) {
  const std::vector<Step> steps = {Step::Set, Step::Get, Step::Length,
                                   Step::Get, Step::Set, Step::Length};
  struct Case {
    std::uint32_t failAt;
    std::uint32_t unplugFrom;
    std::vector<HRESULT> statuses;  // per step
  };
  // With failAt 6 the last step, a GET_LEN, fails. With {1, 5} request 1 fails, requests 2 to 4
  // pass, and requests 5 and 6 are gone.
  const Case cases[] = {
      {0, 0, {S_OK, S_OK, S_OK, S_OK, S_OK, S_OK}},
      {1, 0, {kGen, S_OK, S_OK, S_OK, S_OK, S_OK}},
      {2, 0, {S_OK, kGen, S_OK, S_OK, S_OK, S_OK}},
      {3, 0, {S_OK, S_OK, kGen, S_OK, S_OK, S_OK}},
      {6, 0, {S_OK, S_OK, S_OK, S_OK, S_OK, kGen}},
      {0, 2, {S_OK, kGone, kGone, kGone, kGone, kGone}},
      {0, 3, {S_OK, S_OK, kGone, kGone, kGone, kGone}},
      {1, 5, {kGen, S_OK, S_OK, S_OK, kGone, kGone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("failAt " + std::to_string(c.failAt) + " unplugFrom " +
                 std::to_string(c.unplugFrom));
    // Each case starts from an empty call log, a new channel and a new bind, so no count or
    // attachment carries over.
    unit_->calls.clear();
    channel_ = ControlChannel();
    Bind(c.failAt, c.unplugFrom);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Outcome outcome = Run(steps[i]);
      EXPECT_EQ(outcome.status, c.statuses[i]) << "request " << i + 1;
      // A request answered with a fault never reaches the unit: the plan decides before
      // forwarding.
      EXPECT_EQ(outcome.reachedUnit, Succeeded(c.statuses[i])) << "request " << i + 1;
    }
    // All six are counted, even those made after the unplug.
    EXPECT_EQ(plan_->requestsSeen, steps.size());
    // Releasing every interface reference must bring the ledger's live count back to zero, so no
    // wrapper keeps a reference.
    control_.Reset();
    tunnel_.Reset();
    filter_.Reset();
    moniker_.Reset();
    EXPECT_EQ(environment_->ledger().live(), 0);
  }
}

// After the unplug every route to the device fails with kGone, not only control requests.
TEST_P(FaultsThroughTheChannel, AnUnpluggedCameraAnswersNothingAtAll) {
  Bind(0, 2);
  EXPECT_EQ(Run(Step::Set).status, S_OK);
  Ref<IKsTopologyInfo> topology;
  ASSERT_EQ(filter_.As(&topology), S_OK);
  std::uint32_t count = 0;
  // Before the unplug, the topology still answers.
  EXPECT_EQ(topology->get_NumNodes(&count), S_OK);

  EXPECT_EQ(Run(Step::Get).status, kGone);
  EXPECT_EQ(topology->get_NumNodes(&count), kGone);
  Guid type;
  EXPECT_EQ(topology->get_NodeType(3, &type), kGone);
  Ref<IBaseFilter> again;
  EXPECT_EQ(moniker_->BindToObject(IID_IBaseFilter, again.PutVoid()), kGone);
  EXPECT_FALSE(again);
  std::vector<std::uint8_t> reply(8, 0xCC);
  // The Receive leaves the reply buffer's 0xCC fill untouched. As the count below shows, it adds
  // no request of its own.
  EXPECT_EQ(tunnel_->Receive(TUNNEL_COMMAND_CODE, reply.data(), 8), kGone);
  EXPECT_EQ(reply, std::vector<std::uint8_t>(8, 0xCC));
  // Topology and binds are not requests.
  EXPECT_EQ(plan_->requestsSeen, 2u);
}

// What the plan tells the camera at a power cut, and what it answers.
class RecordingTarget final : public PowerCutTarget {
 public:
  // running sets what CutRunningOperation reports, and so chooses between the two kinds of cut.
  explicit RecordingTarget(bool running) : running_(running) {}
  // Each call is logged with its seed, so the test can check both the order of calls and that the
  // plan's powerCutSeed is passed through.
  bool CutRunningOperation(std::uint64_t seed) override {
    calls.push_back("running " + std::to_string(seed));
    return running_;
  }
  void WatchRequest() override { calls.push_back("watch"); }
  void CutWatchedRequest(std::uint64_t seed) override {
    calls.push_back("cut " + std::to_string(seed));
  }
  std::vector<std::string> calls;

 private:
  bool running_;
};

// The power goes at request 2 (a GET): with an operation running it never
// reaches the camera; otherwise it does, and its answer is lost. Either way
// the camera is gone from then on, as an unplugged one.
TEST_P(FaultsThroughTheChannel, APowerCutFallsWithinTheRequestOrBeforeIt) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "an operation running" : "none running");
    // A fresh unit on each pass, so the unit's call log starts empty.
    unit_ = std::make_shared<ScriptedUnit>();
    Bind(0, 0);
    auto target = std::make_shared<RecordingTarget>(running);
    // The cut is set after Bind, on the plan Bind just created, with no failAt or unplugFrom.
    plan_->powerCutAt = 2;
    plan_->powerCutSeed = 9;
    plan_->powerTarget = target;
    EXPECT_EQ(Run(Step::Set).status, S_OK);
    // Request 1 comes before the cut, so the target hears nothing.
    EXPECT_TRUE(target->calls.empty());
    const Outcome cut = Run(Step::Get);
    EXPECT_EQ(cut.status, kGone);
    EXPECT_EQ(cut.reachedUnit, !running);
    // With an operation running, the plan stops after asking. Otherwise it marks the request to
    // watch, lets it through to the camera, and then cuts it, passing seed 9 both times.
    const std::vector<std::string> told =
        running ? std::vector<std::string>{"running 9"}
                : std::vector<std::string>{"running 9", "watch", "cut 9"};
    EXPECT_EQ(target->calls, told);
    EXPECT_TRUE(plan_->Unplugged());
    const Outcome after = Run(Step::Length);
    EXPECT_EQ(after.status, kGone);
    EXPECT_FALSE(after.reachedUnit);
    // Later requests neither reach the unit nor call the target again.
    EXPECT_EQ(target->calls.size(), running ? 1u : 3u) << "told once";
  }
}

// Names the two instances Properties and Tunnel in test names.
INSTANTIATE_TEST_SUITE_P(Bindings, FaultsThroughTheChannel,
                         ::testing::Values(ChannelMode::ExtensionUnit, ChannelMode::Tunnel),
                         [](const ::testing::TestParamInfo<ChannelMode>& param) {
                           return std::string(param.param == ChannelMode::Tunnel ? "Tunnel"
                                                                                 : "Properties");
                         });

// A FaultingFilter over a capture filter with both bindings; failAt 3 falls on the one request
// sent over the tunnel.
TEST(FaultingBindings, BothBindingsShareOneCount) {
  auto unit = std::make_shared<ScriptedUnit>();
  auto plan = std::make_shared<FaultPlan>();
  plan->failAt = 3;
  auto ledger = std::make_shared<RefLedger>();
  CaptureFilterConfig config;
  config.unit = unit;
  config.binding = BindingKind::Both;
  {
    // The wrapper shares the plan and the ledger with the inner filter, so the ledger counts
    // references through both.
    auto filter = FaultingFilter::Create(CreateCaptureFilter(config, ledger), plan, ledger);
    Ref<IKsControl> control;
    Ref<IKsTopologyInfo> topology;
    Ref<IVendorTunnel> tunnel;
    ASSERT_EQ(filter.As(&control), S_OK);
    ASSERT_EQ(filter.As(&topology), S_OK);
    ASSERT_EQ(filter.As(&tunnel), S_OK);
    ControlChannel channel;
    channel.mode = ChannelMode::ExtensionUnit;
    // Request 1: the node search's probe.
    ASSERT_EQ(channel.FindExtensionUnitNode(topology.Get(), control.Get()), 0);
    const std::uint8_t byte = 1;
    EXPECT_EQ(channel.SetSelector(SEL_REG_VALUE, 1, &byte), S_OK);  // 2
    channel.mode = ChannelMode::Tunnel;
    channel.AttachTunnel(tunnel.Get());
    EXPECT_EQ(channel.SetSelector(SEL_REG_VALUE, 1, &byte), kGen);  // 3
    channel.mode = ChannelMode::ExtensionUnit;
    EXPECT_EQ(channel.SetSelector(SEL_REG_VALUE, 1, &byte), S_OK);  // 4
    EXPECT_EQ(plan->requestsSeen, 4u);
    // Four requests were counted over both bindings, but only three reached the unit, because the
    // failed tunnel request was stopped.
    EXPECT_EQ(unit->calls.size(), 3u);
  }
  // Leaving the scope releases every reference, so the ledger must show none live.
  EXPECT_EQ(ledger->live(), 0);
}

TEST(FaultingBindings, TheBorrowedControlStaysValidWhileTheFilterLives) {
  auto ledger = std::make_shared<RefLedger>();
  CaptureFilterConfig config;
  config.unit = std::make_shared<ScriptedUnit>();
  auto filter = FaultingFilter::Create(CreateCaptureFilter(config, ledger),
                                       std::make_shared<FaultPlan>(), ledger);
  IKsControl* borrowed = nullptr;
  {
    Ref<IKsControl> first;
    Ref<IKsControl> second;
    ASSERT_EQ(filter.As(&first), S_OK);
    ASSERT_EQ(filter.As(&second), S_OK);
    // Both queries give the same pointer: the filter makes one IKsControl wrapper and keeps it.
    EXPECT_EQ(first.Get(), second.Get());
    borrowed = first.Get();
  }
  // The references are gone; the filter still holds the wrapper.
  ControlChannel channel;
  channel.mode = ChannelMode::ExtensionUnit;
  channel.UseExtensionUnit(borrowed, 3, XU_PROPERTY_SET_A);
  const std::uint8_t byte = 1;
  // The borrowed pointer still works after both references are gone, because the filter's own
  // reference keeps the wrapper alive.
  EXPECT_EQ(channel.SetSelector(SEL_REG_VALUE, 1, &byte), S_OK);

  Ref<IVendorTunnel> none;
  // This configuration's binding offers no tunnel, so the faulting filter answers E_NOINTERFACE
  // instead of handing out a wrapper.
  EXPECT_EQ(filter.As(&none), E_NOINTERFACE);
  filter.Reset();
  EXPECT_EQ(ledger->live(), 0);
}

// ---------------------------------------------------------------------------
// The wrappers around another backend's interfaces.

TEST(FaultingBindings, WrapAnyPropertyControl) {
  // A fake control on the stack, shared without ownership; its reference count must be back to
  // zero once the wrapper goes.
  fakes::RecordingKsControl inner;
  // STATUS_MORE_DATA with 64 bytes returned is what the channel turns into a length of 64.
  inner.defaultAnswer.status = STATUS_MORE_DATA;
  inner.defaultAnswer.bytesReturned = 64;
  auto plan = std::make_shared<FaultPlan>();
  plan->failAt = 1;
  {
    auto control = FaultingKsControl::Create(Ref<IKsControl>::Share(&inner), plan);
    auto channel = fakes::MakeExtensionUnitChannel(control.Get());
    std::uint32_t length = 5;
    // Request 1 fails inside the wrapper: the inner control is never called, and length keeps its
    // 5.
    EXPECT_EQ(channel->GetSelectorLength(SEL_FLASH_DATA, &length), kGen);
    EXPECT_EQ(length, 5u);
    EXPECT_TRUE(inner.Calls().empty());
    EXPECT_EQ(channel->GetSelectorLength(SEL_FLASH_DATA, &length), S_OK);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(inner.Calls().size(), 1u);
  }
  EXPECT_EQ(inner.OutstandingReferences(), 0u);
}

TEST(FaultingBindings, WrapAnyTunnel) {
  struct Case {
    const char* name;
    RequestOp op;
    std::uint32_t failAt;
    HRESULT status;
    std::size_t innerCalls;  // Send and Receive calls that reached the inner tunnel
  };
  // A failed GET or GET_LEN makes no Send and so no Receive. A passing SET is one Send; a passing
  // GET or GET_LEN is a Send and a Receive.
  const Case cases[] = {
      {"SET_CUR fails", RequestOp::Set, 1, kGen, 0},
      {"GET_CUR fails with its Receive", RequestOp::Get, 1, kGen, 0},
      {"GET_LEN fails with its Receive", RequestOp::Length, 1, kGen, 0},
      {"SET_CUR passes", RequestOp::Set, 2, S_OK, 1},
      {"GET_CUR passes", RequestOp::Get, 2, S_OK, 2},
      {"GET_LEN passes", RequestOp::Length, 2, S_OK, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::RecordingTunnel inner;
    // Read little-endian, the default reply is 0x00001000, the 4096 the GET_LEN case expects.
    inner.defaultReply.bytes = {0x00, 0x10, 0x00, 0x00};
    auto plan = std::make_shared<FaultPlan>();
    plan->failAt = c.failAt;
    {
      auto tunnel = FaultingTunnel::Create(Ref<IVendorTunnel>::Share(&inner), plan);
      ControlChannel channel;
      channel.mode = ChannelMode::Tunnel;
      channel.AttachTunnel(tunnel.Get());
      std::uint8_t data[2] = {0xEE, 0xEE};
      std::uint32_t length = 0;
      HRESULT status = S_OK;
      switch (c.op) {
        case RequestOp::Set: status = channel.SetSelector(SEL_REG_ADDRESS, 2, data); break;
        case RequestOp::Get: status = channel.GetSelector(SEL_REG_ADDRESS, 2, data); break;
        case RequestOp::Length: status = channel.GetSelectorLength(SEL_FLASH_DATA, &length); break;
      }
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(inner.Calls().size(), c.innerCalls);
      if (c.op == RequestOp::Length && Succeeded(c.status)) {
        EXPECT_EQ(length, 4096u);
      }
      // Each request is counted once, even when it takes both a Send and a Receive.
      EXPECT_EQ(plan->requestsSeen, 1u);
    }
    EXPECT_EQ(inner.OutstandingReferences(), 0u);
  }
}

}  // namespace
}  // namespace torvane::emulator
