/*
 * Prints the units and terminals of VideoControl interfaces, read either from a saved descriptor
 * file or from every capture device under /dev, as indented text or as one JSON object. Read and
 * parse failures go to err with status 1, and with --json also as an object on out. Builds other
 * than Linux always fail with that message.
 */
#include "app/topology_report.h"

#include <vector>

#include "app/json_text.h"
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

// Joins the enabled selector numbers with separator; the result is empty when none are enabled,
// which the text output shows as "none".
std::string SelectorText(const UvcNode& node, const char* separator) {
  std::string text;
  for (std::uint32_t s : linux_devices::EnabledSelectors(node)) {
    text += (text.empty() ? "" : separator) + std::to_string(s);
  }
  return text;
}

// cutShort: why the set could not be read to its end; empty for a whole
// one.
void WriteJson(const std::vector<VideoControlInterface>& interfaces, const std::string& cutShort,
               std::ostream& out) {
  out << "{\"interfaces\": [";
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const VideoControlInterface& vc = interfaces[i];
    // The int{} conversion makes the stream print a number even when the field has a character
    // type.
    out << (i ? ", " : "") << "{\"interface\": " << int{vc.number} << ", \"uvc\": \""
        << linux_devices::UvcVersionText(vc.bcdUvc) << "\", \"nodes\": [";
    for (std::size_t n = 0; n < vc.nodes.size(); ++n) {
      const UvcNode& node = vc.nodes[n];
      out << (n ? ", " : "") << "{\"id\": " << int{node.id} << ", \"type\": \""
          << linux_devices::UvcNodeKindName(node.kind) << '"';
      // Only extension units carry a GUID and a selector list; other node kinds print their id and
      // type alone.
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
  if (!cutShort.empty()) out << ", \"truncated\": true, \"cut-short\": " << JsonString(cutShort);
  // A successful object always carries exit status 0, including for a truncated set.
  out << ", \"exit-status\": " << kExitSuccess << "}\n";
}

// With --json a failure is one object too.
int Failed(const std::string& message, bool json, std::ostream& out, std::ostream& err) {
  // The message always goes to err; with --json the same text is also written as an object on out,
  // so a reader of out still gets one object.
  err << "torvane-cli: " << message << "\n";
  if (json) {
    out << "{\"type\": \"topology\", \"exit-status\": " << kExitFailure
        << ", \"error\": " << JsonString(message) << "}\n";
  }
  return kExitFailure;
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
    // The read is capped at kMaxDescriptorsFile bytes, and the reader's own error text becomes the
    // message.
    if (ReadFileCapped(descriptorsFile, linux_devices::kMaxDescriptorsFile, &bytes, &error) !=
        ReadStatus::Ok) {
      return Failed(error, json, out, err);
    }
    bool truncated = false;
    std::string cutShort;
    auto interfaces = linux_devices::ParseVideoControlInterfaces(bytes, &truncated, &cutShort);
    // An empty result means the bytes are not a descriptor set at all, as opposed to a set that is
    // cut short, which still yields interfaces.
    if (!interfaces) {
      return Failed("'" + descriptorsFile +
                        "' is not a USB descriptor set (it must start with an 18-byte device "
                        "descriptor)",
                    json, out, err);
    }
    // What was read before the cut is shown; the cut itself is said, with
    // its reason. The status stays 0, as for any set cut short: what was
    // read is what a bug report needs, and the note says it is not all.
    if (truncated) {
      err << "torvane-cli: '" << descriptorsFile << "' is truncated: " << cutShort
          << "; the units after it are missing\n";
    }
    if (json) {
      WriteJson(*interfaces, cutShort, out);
    } else {
      // The text output starts with the file name and marks a cut set in brackets.
      out << descriptorsFile << (truncated ? " (truncated)" : "") << '\n';
      WriteText(*interfaces, out);
    }
    return kExitSuccess;
  }
  const auto devices = linux_devices::CaptureDeviceTopologies("/dev");
  // In text mode each device is headed by its node and descriptor path. A per-device error is
  // printed, and whatever interfaces were read are still listed.
  for (const auto& device : devices) {
    if (!json) {
      out << device.node;
      if (!device.descriptorsPath.empty()) out << " (" << device.descriptorsPath << ')';
      out << '\n';
      if (!device.error.empty()) out << "  " << device.error << '\n';
      WriteText(device.interfaces, out);
    }
    // Collected only for the JSON object, which merges every device's interfaces into one list
    // without device names.
    all.insert(all.end(), device.interfaces.begin(), device.interfaces.end());
  }
  if (json) {
    WriteJson(all, std::string(), out);
  } else if (devices.empty()) {
    // With --json and no devices, the object instead holds an empty interfaces array.
    out << "no video capture device was found\n";
  }
  return kExitSuccess;
}

#else

// The descriptor file argument is ignored here, because even a saved file is refused.
int RunTopology(const std::string&, bool json, std::ostream& out, std::ostream& err) {
  const std::string message = "topology reads USB descriptors from sysfs; this system has none";
  err << "torvane-cli: " << message << "\n";
  if (json) {
    out << "{\"type\": \"topology\", \"exit-status\": " << kExitFailure
        << ", \"error\": " << JsonString(message) << "}\n";
  }
  return kExitFailure;
}

#endif

}  // namespace torvane
