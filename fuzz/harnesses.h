// Fuzz harnesses, one function per fuzzer. They are plain functions so that
// the libFuzzer entry points (built with clang only) and the regression
// test that replays the kept inputs in every build share one body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/outcome.h"

namespace torvane::fuzz {

// Every answer of the camera comes from the input: the binding offered, each
// request's status, each GET_CUR's bytes and each length. Drives a whole
// update (open, identification, first block, version probe, download), then
// opens the camera again and runs a download of a kind the input chooses,
// so that both programming paths are reached.
//
// Input, in order of use: one byte choosing the binding; then, per request,
// a status byte (below 0xF0 success, else one of four failures), and for a
// successful GET_CUR a fill byte (0: the data bytes follow verbatim; 1: the
// next byte fills the answer; any other value fills it itself), for a
// successful length query a form byte (0: 4,096; 1: one byte follows; 2:
// two bytes little-endian follow; 3: four bytes). Once the input is used up
// every request fails as an unplugged camera's would.
// The update's outcome goes to outcome when given.
int CameraAnswers(const std::uint8_t* data, std::size_t size, UpdateOutcome* outcome = nullptr);

// Settings text as the settings file would hold it: both keys are read and
// parsed as the updater uses them.
int SettingsText(const std::uint8_t* data, std::size_t size);

#if !defined(_WIN32)
// A USB device's raw descriptors, as sysfs keeps them: the Linux backend
// reads the VideoControl topology from them, with each node's enabled
// selectors, the UVC version, and the lookup of an interface by number.
int UvcDescriptors(const std::uint8_t* data, std::size_t size);
#endif

// The input that makes the fuzzed camera answer as a clean emulated camera
// of that chip and flash part does through one whole update; the seeds of
// the corpus are made with it.
std::vector<std::uint8_t> RecordCleanUpdate(std::uint8_t chip, std::uint8_t part,
                                            std::uint8_t bindingChoice);

}  // namespace torvane::fuzz
