#include "app/camera_selection.h"

#include <algorithm>
#include <cctype>

namespace torvane {

bool CameraSelectionFor(const FrontEndOptions& options, CameraSelection* selection,
                        std::string* error) {
  *selection = CameraSelection{};
  if (!options.family.empty()) {
    std::string family = options.family;
    std::transform(family.begin(), family.end(), family.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (family == "6x") {
      selection->filter = Only6x;
    } else if (family == "9x") {
      selection->filter = Only9x;
    } else if (family == "8x") {
      selection->filter = Only8x;
    } else if (family == "ax") {
      selection->filter = OnlyAx;
    } else {
      *error = "--family takes 6x, 9x, 8x or ax, not '" + options.family + "'";
      return false;
    }
  }
  if (!options.device.empty()) {
    DeviceChoice choice;
    const std::string& text = options.device;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // A number as long as this cannot name a device; keep it from overflowing.
      if (text.size() > 6 || std::stoul(text) == 0) {
        *error = "--device " + text + ": devices are numbered from 1, as 'list' shows them";
        return false;
      }
      choice.number = std::stoul(text);
    } else {
      choice.name = text;
    }
    selection->device = choice;
  }
  return true;
}

ChosenDevices::ChosenDevices(const UpdaterEnvironment& inner,
                             const std::optional<DeviceChoice>& choice)
    : environment_(inner) {
  if (choice && inner.devices) {
    selected_ = SelectDevice(*inner.devices, *choice);
    environment_.devices = selected_.get();
  }
}

}  // namespace torvane
