#include "channel/camera_discovery.h"

#include "channel/chip_family.h"
#include "channel/register_access.h"
#include "platform/device_selection.h"

namespace torvane {

Ref<IEnumMoniker> VideoInputDevices(DeviceEnvironment& devices) {
  Ref<IEnumMoniker> monikers;
  Ref<ICreateDevEnum> systemEnum;
  if (Failed(devices.CreateSystemDeviceEnum(&systemEnum)) || !systemEnum) return {};
  if (systemEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) != S_OK)
    return {};
  return monikers;
}

CameraConnection::CameraConnection(std::unique_ptr<ControlChannel> channel)
    : channel_(std::move(channel)) {}

CameraConnection::~CameraConnection() { Reset(); }

void CameraConnection::Reset() {
  // The channel goes first: it borrows from the references below.
  channel_.reset();
  tunnel_.Reset();
  control_.Reset();
  filter_.Reset();
  bound_ = BoundDevice{};
}

void CameraConnection::EnsureChannel(RequestObserver* observer) {
  if (channel_) return;
  channel_ = std::make_unique<ControlChannel>();
  channel_->SetObserver(observer);
}

bool CameraConnection::BindFilter(IMoniker& moniker) {
  return Succeeded(moniker.BindToObject(IID_IBaseFilter, filter_.PutVoid())) && filter_;
}

CameraConnection::Probe CameraConnection::ProbeFilter() {
  ControlChannel& channel = *channel_;
  Probe result;
  filter_.As(&control_);
  {
    Ref<IKsTopologyInfo> topology;
    if (Succeeded(filter_.As(&topology)) && topology) {
      channel.mode = ChannelMode::ExtensionUnit;
      result.unitFound = channel.FindExtensionUnitNode(topology.Get(), control_.Get()) == 0;
      result.extensionUnit = true;
      Ref<IAnnouncedLengths> announced;
      channel.announcedLengthsOnly =
          Succeeded(control_.As(&announced)) && static_cast<bool>(announced);
    }
  }
  if (result.extensionUnit) result.chipId = ReadChipId(channel);

  if (Succeeded(filter_.As(&tunnel_)) && tunnel_) {
    channel.mode = ChannelMode::Tunnel;
    channel.AttachTunnel(tunnel_.Get());
    result.chipId = ReadChipId(channel);
    result.tunnel = true;
  } else {
    tunnel_.Reset();
  }
  return result;
}

void CameraConnection::PassOver() {
  if (channel_) channel_->Detach();
  tunnel_.Reset();
  control_.Reset();
  filter_.Reset();
  bound_ = BoundDevice{};
}

std::uint8_t ReadChipId(ControlChannel& channel) {
  std::uint8_t chipId = 0xFF;
  // A refused address leaves the camera on the register read last, by this
  // process or another: its byte could name a family the chip is not.
  const std::uint32_t failuresBefore = channel.failedRequests();
  if (Failed(ReadRegister(channel, REG_CHIP_ID, &chipId))) return 0xFF;
  if (channel.failedRequests() != failuresBefore) return 0xFF;
  return chipId;
}

std::int32_t DiscoverCamera(DeviceEnvironment& devices, std::uint8_t familyFilter,
                            CameraConnection& connection, RequestObserver* observer) {
  if (familyFilter < AnyFamily || familyFilter > OnlyAx) return 160;
  // A previous camera's interfaces are let go; its channel is reused.
  connection.PassOver();
  devices.CoInitialize();

  Ref<IEnumMoniker> monikers = VideoInputDevices(devices);
  if (!monikers) {
    // Like every failed search: no channel is left bound to an earlier
    // camera.
    connection.Reset();
    return 1;
  }
  monikers->Reset();
  connection.EnsureChannel(observer);

  for (;;) {
    Ref<IMoniker> moniker;
    // The end of the list, or a device that cannot be bound, ends the
    // search without a camera.
    if (monikers->Next(&moniker) != S_OK || !moniker || !connection.BindFilter(*moniker.Get())) {
      connection.Reset();
      return 1;
    }
    const CameraConnection::Probe probe = connection.ProbeFilter();
    const auto family = FamilyForChipId(probe.chipId);
    if ((probe.extensionUnit || probe.tunnel) && family &&
        FilterAdmits(familyFilter, probe.chipId)) {
      connection.channel_->chipFamily = *family;
      connection.bound_ = BoundDevice{moniker->FriendlyName(), moniker->DevicePath(),
                                      moniker->Details(), probe.chipId};
      return 0;
    }
    connection.PassOver();
  }
}

// Probes one device after another as the search does, for listings.
struct DeviceSurvey {
  static DeviceSummary Survey(IMoniker& moniker, RequestObserver* observer) {
    DeviceSummary summary;
    summary.name = moniker.FriendlyName();
    summary.path = moniker.DevicePath();
    CameraConnection connection;
    connection.EnsureChannel(observer);
    if (!connection.BindFilter(moniker)) {
      summary.bindFailed = true;
      // Details come after the bind, which they may explain.
      summary.details = moniker.Details();
      return summary;
    }
    const CameraConnection::Probe probe = connection.ProbeFilter();
    summary.extensionUnit = probe.extensionUnit;
    summary.tunnel = probe.tunnel;
    if (probe.extensionUnit || probe.tunnel) {
      summary.chipId = probe.chipId;
      summary.family = FamilyForChipId(probe.chipId);
      // A search that found no unit leaves the header on set B without any
      // unit answering there.
      summary.propertySetB =
          probe.unitFound && connection.channel()->propertySet() == XU_PROPERTY_SET_B;
    }
    summary.details = moniker.Details();
    return summary;
  }
};

std::vector<DeviceSummary> ListDevices(DeviceEnvironment& devices, RequestObserver* observer) {
  std::vector<DeviceSummary> list;
  devices.CoInitialize();
  Ref<IEnumMoniker> monikers = VideoInputDevices(devices);
  if (!monikers) return list;
  monikers->Reset();
  for (;;) {
    Ref<IMoniker> moniker;
    if (monikers->Next(&moniker) != S_OK || !moniker) return list;
    list.push_back(DeviceSurvey::Survey(*moniker.Get(), observer));
  }
}

std::vector<CameraGroup> GroupByPhysicalDevice(const std::vector<DeviceSummary>& list) {
  // The listings' own numbering: group N is the camera numbered N.
  std::vector<std::string> physical;
  for (const DeviceSummary& d : list) physical.push_back(d.details.physicalDevice);
  const std::vector<std::size_t> numbers = CameraNumbers(physical);
  std::vector<CameraGroup> groups;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::size_t g = numbers[i] - 1;
    if (g == groups.size()) groups.push_back({i, {}});
    CameraGroup& group = groups[g];
    group.members.push_back(i);
    const bool camera = !list[i].bindFailed && list[i].family.has_value();
    const bool representedByCamera =
        !list[group.index].bindFailed && list[group.index].family.has_value();
    if (camera && !representedByCamera) group.index = i;
  }
  return groups;
}

}  // namespace torvane
