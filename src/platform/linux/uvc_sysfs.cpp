/*
 * Finds a video node's USB descriptors through sysfs. It starts from the node's directory under
 * class/video4linux and resolves its device link to the interface directory. That directory's
 * bInterfaceNumber file gives the interface number, and its parent's descriptors file gives the
 * raw bytes. ReadNodeTopology then hands both to FindVideoControlInterface. Each failing step
 * writes a reason into why, which is dereferenced without a check and so must not be null, and
 * returns nullopt.
 */
#include "platform/linux/uvc_sysfs.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace torvane::linux_devices {

namespace {

std::string NodeDirectory(const std::string& sysfsRoot, const std::string& name) {
  return sysfsRoot + "/class/video4linux/" + name;
}

// Empty when the file cannot be opened or holds no line; trailing CR and spaces are dropped so
// that sysfs values compare as plain text.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// bInterfaceNumber is written as two hexadecimal digits.
std::optional<std::uint8_t> ParseInterfaceNumber(const std::string& text) {
  // One or two digits only, so the value never exceeds 0xFF and the cast below loses no bits: "0a"
  // gives 10, while "" or "100" give nullopt.
  if (text.empty() || text.size() > 2) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  char buffer[4096];
  // Reading stops once more than limit bytes are held, so at most limit plus one chunk is kept. A
  // file of exactly limit bytes still succeeds, because the next read returns nothing and ends the
  // loop.
  while (in && bytes.size() <= limit) {
    in.read(buffer, sizeof buffer);
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
  }
  if (in.bad() || bytes.size() > limit) return std::nullopt;
  return bytes;
}

std::optional<NodeDescriptors> ReadNodeDescriptors(const std::string& sysfsRoot,
                                                   const std::string& name, std::string* why) {
  return ReadNodeDirectoryDescriptors(NodeDirectory(sysfsRoot, name), why);
}

std::optional<NodeDescriptors> ReadNodeDirectoryDescriptors(const std::string& nodeDirectory,
                                                            std::string* why) {
  std::error_code error;
  // canonical follows the device symlink to the interface directory; a node without that link
  // fails here.
  const auto interfaceDir = std::filesystem::canonical(nodeDirectory + "/device", error);
  if (error) {
    *why = "no USB interface in sysfs";
    return std::nullopt;
  }
  const auto number = ParseInterfaceNumber(FirstLine((interfaceDir / "bInterfaceNumber").string()));
  if (!number) {
    *why = "not a USB interface";
    return std::nullopt;
  }
  NodeDescriptors result;
  result.interfaceNumber = *number;
  result.descriptorsPath = (interfaceDir.parent_path() / "descriptors").string();
  auto bytes = ReadFileBytes(result.descriptorsPath);
  if (!bytes) {
    *why = "descriptors unreadable";
    return std::nullopt;
  }
  result.bytes = std::move(*bytes);
  return result;
}

std::optional<VideoControlInterface> ReadNodeTopology(const std::string& sysfsRoot,
                                                      const std::string& name, std::string* why) {
  const auto descriptors = ReadNodeDescriptors(sysfsRoot, name, why);
  if (!descriptors) return std::nullopt;
  auto vc = FindVideoControlInterface(descriptors->bytes, descriptors->interfaceNumber);
  if (!vc) *why = "no VideoControl interface " + std::to_string(descriptors->interfaceNumber);
  return vc;
}

std::string ReadNodeAttribute(const std::string& sysfsRoot, const std::string& name,
                              const std::string& attribute) {
  return FirstLine(NodeDirectory(sysfsRoot, name) + "/" + attribute);
}

}  // namespace torvane::linux_devices
