/*
 * Reads --family and --device into a CameraSelection, narrows an updater environment to the chosen
 * device, and words the message for a device number with no camera.
 */
#include "app/camera_selection.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace torvane {

bool CameraSelectionFor(const FrontEndOptions& options, CameraSelection* selection,
                        std::string* error) {
  *selection = CameraSelection{};
  if (!options.family.empty()) {
    std::string family = options.family;
    // The family is compared case-insensitively, so "9X" selects Only9x.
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
    // All-digit text is a camera number ("007" is 7); any other text is a name.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Any length: a number past the largest one held names no camera
      // either, and is said as such once the cameras are counted.
      std::size_t number = 0;
      for (const char c : text) {
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        // The check is true exactly when number * 10 + digit would pass SIZE_MAX, so the value
        // sticks at SIZE_MAX instead of wrapping.
        number = number > (SIZE_MAX - digit) / 10 ? SIZE_MAX : number * 10 + digit;
      }
      // "0" and "000" both come to 0 and are refused.
      if (number == 0) {
        *error = "--device " + text + ": devices are numbered from 1, as 'list' shows them";
        return false;
      }
      choice.number = number;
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
  // With a choice, devices points to the narrowed environment owned in selected_; without one, or
  // without devices, the environment is copied unchanged.
  if (choice && inner.devices) {
    selected_ = SelectDevice(*inner.devices, *choice);
    environment_.devices = selected_.get();
  }
}

std::string MissingCameraProblem(const std::string& given, std::size_t count) {
  // For example, given "5" with count 2 yields "--device 5: there is no camera 5; 2 cameras are
  // attached (see 'list')".
  const std::string attached = count == 0   ? "no camera is attached"
                               : count == 1 ? "1 camera is attached"
                                            : std::to_string(count) + " cameras are attached";
  return "--device " + given + ": there is no camera " + given + "; " + attached +
         " (see 'list')";
}

}  // namespace torvane
