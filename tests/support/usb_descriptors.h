// USB descriptor sets of realistic cameras, byte by byte, for the Linux
// backend's tests and the topology command's.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/guid.h"

namespace torvane::fakes {

// bmControls enabling every selector of the catalogue (2, 3, 7-11, 13-16,
// 20), three bytes.
std::vector<std::uint8_t> CatalogueControls();
// The same without the given selectors.
std::vector<std::uint8_t> ControlsWithout(const std::vector<std::uint32_t>& selectors);

struct ExtensionUnitSpec {
  std::uint8_t unitId = 3;
  Guid guid = XU_PROPERTY_SET_A;
  std::vector<std::uint8_t> bmControls = CatalogueControls();
};

struct VideoFunctionSpec {
  std::uint8_t controlInterface = 0;  // the VideoControl interface number
  std::uint16_t bcdUvc = 0x0100;
  // Units after the camera terminal (1) and the processing unit (2), before
  // the output terminal (id 4).
  std::vector<ExtensionUnitSpec> units = {ExtensionUnitSpec{}};
};

// A device descriptor and one configuration: for each video function an
// interface association, its VideoControl interface (header, camera
// terminal, processing unit, the units, output terminal, interrupt
// endpoint) and a VideoStreaming interface; with audio, an audio function
// (whose class-specific descriptors share the VideoControl type code)
// between the first video function and the next.
std::vector<std::uint8_t> CameraDescriptors(const std::vector<VideoFunctionSpec>& functions,
                                            bool withAudio = true);

}  // namespace torvane::fakes
