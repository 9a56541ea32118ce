#include "app/topology_report.h"

#include <vector>

#include "app/outcome.h"
#include "platform/file_io.h"

#if defined(__linux__)
#include "platform/linux/system_devices.h"
#include "platform/linux/uvc_descriptors.h"
#include "platform/linux/uvc_sysfs.h"
#endif

namespace torvane {

#if defined(__linux__)

namespace {

using linux_devices::UvcNode;
using linux_devices::UvcNodeKind;
using linux_devices::VideoControlInterface;

std::string SelectorText(const UvcNode& node, const char* separator) {
  std::string text;
  for (std::uint32_t s : linux_devices::EnabledSelectors(node)) {
    text += (text.empty() ? "" : separator) + std::to_string(s);
  }
  return text;
}

void WriteJson(const std::vector<VideoControlInterface>& interfaces, bool truncated,
               std::ostream& out) {
  out << "{\"interfaces\": [";
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const VideoControlInterface& vc = interfaces[i];
    out << (i ? ", " : "") << "{\"interface\": " << int{vc.number} << ", \"uvc\": \""
        << linux_devices::UvcVersionText(vc.bcdUvc) << "\", \"nodes\": [";
    for (std::size_t n = 0; n < vc.nodes.size(); ++n) {
      const UvcNode& node = vc.nodes[n];
      out << (n ? ", " : "") << "{\"id\": " << int{node.id} << ", \"type\": \""
          << linux_devices::UvcNodeKindName(node.kind) << '"';
      if (node.kind == UvcNodeKind::ExtensionUnit) {
        out << ", \"guid\": \"" << node.guid.ToString() << "\", \"selectors\": ["
            << SelectorText(node, ", ") << ']';
      }
      out << '}';
    }
    out << "]}";
  }
  out << ']';
  // Present only when true: a whole set reads as it always did.
  if (truncated) out << ", \"truncated\": true";
  out << "}\n";
}

void WriteText(const std::vector<VideoControlInterface>& interfaces, std::ostream& out) {
  for (const VideoControlInterface& vc : interfaces) {
    out << "  interface " << int{vc.number} << ", UVC "
        << linux_devices::UvcVersionText(vc.bcdUvc) << '\n';
    for (const UvcNode& node : vc.nodes) {
      out << "    " << linux_devices::UvcNodeKindName(node.kind) << ' ' << int{node.id};
      if (node.kind == UvcNodeKind::ExtensionUnit) {
        const std::string selectors = SelectorText(node, ",");
        out << ' ' << node.guid.ToString() << " selectors "
            << (selectors.empty() ? "none" : selectors);
      }
      out << '\n';
    }
  }
}

}  // namespace

int RunTopology(const std::string& descriptorsFile, bool json, std::ostream& out,
                std::ostream& err) {
  std::vector<VideoControlInterface> all;
  if (!descriptorsFile.empty()) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (ReadFileCapped(descriptorsFile, linux_devices::kMaxDescriptorsFile, &bytes, &error) !=
        ReadStatus::Ok) {
      err << "torvane-cli: " << error << "\n";
      return kExitFailure;
    }
    bool truncated = false;
    auto interfaces = linux_devices::ParseVideoControlInterfaces(bytes, &truncated);
    if (!interfaces) {
      err << "torvane-cli: '" << descriptorsFile
          << "' is not a USB descriptor set (it must start with an 18-byte device descriptor)\n";
      return kExitFailure;
    }
    // What was read before the cut is shown; the cut itself is said.
    if (truncated) {
      err << "torvane-cli: '" << descriptorsFile
          << "' is truncated: it ends inside a descriptor; the units after it are missing\n";
    }
    if (json) {
      WriteJson(*interfaces, truncated, out);
    } else {
      out << descriptorsFile << (truncated ? " (truncated)" : "") << '\n';
      WriteText(*interfaces, out);
    }
    return kExitSuccess;
  }
  const auto devices = linux_devices::CaptureDeviceTopologies("/dev");
  for (const auto& device : devices) {
    if (!json) {
      out << device.node;
      if (!device.descriptorsPath.empty()) out << " (" << device.descriptorsPath << ')';
      out << '\n';
      if (!device.error.empty()) out << "  " << device.error << '\n';
      WriteText(device.interfaces, out);
    }
    all.insert(all.end(), device.interfaces.begin(), device.interfaces.end());
  }
  if (json) {
    WriteJson(all, false, out);
  } else if (devices.empty()) {
    out << "no video capture device was found\n";
  }
  return kExitSuccess;
}

#else

int RunTopology(const std::string&, bool, std::ostream&, std::ostream& err) {
  err << "torvane-cli: topology reads USB descriptors from sysfs; this system has none\n";
  return kExitFailure;
}

#endif

}  // namespace torvane
