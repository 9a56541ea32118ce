// torvane-cli topology --descriptors FILE over descriptor sets of several
// layouts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/frontends/cli/command_line.h"
#include "app/outcome.h"
#include "support/scratch_directory.h"
#include "support/usb_descriptors.h"

namespace torvane {
namespace {

#if defined(__linux__)

struct TopologyRun {
  int status;
  std::string out;
  std::string err;
};

// Writes the bytes to a file named descriptors in a scratch directory local to this call, then
// runs topology on it through RunCli and captures both streams. json defaults to true, so callers
// get the --json form unless they pass false.
TopologyRun Topology(const std::vector<std::uint8_t>& bytes, bool json = true) {
  fakes::ScratchDirectory scratch;
  const auto file = scratch.WriteFile("descriptors", std::string(bytes.begin(), bytes.end()));
  std::vector<std::string> args = {"topology", "--descriptors", file.string()};
  if (json) args.push_back("--json");
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunCli(args, out, err, false);
  return {status, out.str(), err.str()};
}

// Expected JSON nodes of the default video function from CameraDescriptors. It is spliced into the
// first two cases, and the text-output test expects the same ids, GUID and selector list.
const std::string kSetANodes =
    R"({"id": 1, "type": "input-terminal"}, {"id": 2, "type": "processing-unit"}, )"
    R"({"id": 3, "type": "extension-unit", "guid": "{63610682-5070-49AB-B8CC-B3855E8D221D}", )"
    R"("selectors": [2, 3, 7, 8, 9, 10, 11, 13, 14, 15, 16, 20]}, )"
    R"({"id": 4, "type": "output-terminal"})";

// A UVC 1.5 camera: a selector unit, a processing unit, an encoding unit
// and an extension unit of another maker with two source pins, written out
// byte by byte.
std::vector<std::uint8_t> Uvc15Camera() {
  // The nodes are expected in the order their descriptors appear here (1, 5, 2, 6, 9, 4), not
  // sorted by id. The first 27 bytes, the device and configuration descriptors, are reused on
  // their own as a set with no video function.
  return {
      0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01,
      0x01, 0x02, 0x00, 0x01,                                      // device
      0x09, 0x02, 0x86, 0x00, 0x02, 0x01, 0x00, 0x80, 0xFA,        // configuration
      0x08, 0x0B, 0x00, 0x02, 0x0E, 0x03, 0x00, 0x00,              // association
      0x09, 0x04, 0x00, 0x00, 0x01, 0x0E, 0x01, 0x00, 0x00,        // VideoControl
      0x0D, 0x24, 0x01, 0x50, 0x01, 0x60, 0x00, 0x00, 0x6C, 0xDC, 0x02, 0x01, 0x01,  // header
      0x12, 0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x03, 0x00, 0x00, 0x00,                                      // camera terminal 1
      0x07, 0x24, 0x04, 0x05, 0x01, 0x01, 0x00,                    // selector unit 5
      0x0D, 0x24, 0x05, 0x02, 0x05, 0x00, 0x00, 0x03, 0x5B, 0x17, 0x00, 0x00, 0x00,  // PU 2
      0x0D, 0x24, 0x07, 0x06, 0x02, 0x00, 0x03, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00,  // EU 6
      0x1C, 0x24, 0x06, 0x09, 0x99, 0x1D, 0x5A, 0x7D, 0x32, 0x5B, 0x8B, 0x42, 0x8C, 0xAD,
      0x67, 0x1B, 0x8A, 0x65, 0xF3, 0x7A, 0x03, 0x02, 0x06, 0x02, 0x02, 0x03, 0x02,
      0x00,                                                        // XU 9
      0x09, 0x24, 0x03, 0x04, 0x01, 0x01, 0x00, 0x09, 0x00,        // output terminal 4
      0x07, 0x05, 0x83, 0x03, 0x10, 0x00, 0x06,
      0x09, 0x04, 0x01, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00,        // VideoStreaming
  };
}

TEST(TopologyCommand, PrintsTheExactNodesOfEachLayout) {
  // A second function on control interface 4. Its bcdUvc 0x0110 is expected as "1.10", and its
  // extension unit with no selectors as an empty array.
  fakes::VideoFunctionSpec ir;
  ir.controlInterface = 4;
  ir.bcdUvc = 0x0110;
  ir.units = {fakes::ExtensionUnitSpec{3, XU_PROPERTY_SET_B, {}}};
  const auto uvc15 = Uvc15Camera();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string json;
  };
  // The no-video-function case keeps only the device and configuration descriptors and still
  // succeeds, with an empty interfaces array.
  const Case cases[] = {
      {"one function with audio", fakes::CameraDescriptors({fakes::VideoFunctionSpec{}}),
       R"({"interfaces": [{"interface": 0, "uvc": "1.00", "nodes": [)" + kSetANodes +
           "]}], \"exit-status\": 0}\n"},
      {"RGB and IR functions with audio between",
       fakes::CameraDescriptors({fakes::VideoFunctionSpec{}, ir}),
       R"({"interfaces": [{"interface": 0, "uvc": "1.00", "nodes": [)" + kSetANodes +
           R"(]}, {"interface": 4, "uvc": "1.10", "nodes": [)"
           R"({"id": 1, "type": "input-terminal"}, {"id": 2, "type": "processing-unit"}, )"
           R"({"id": 3, "type": "extension-unit", "guid": "{7D5A1D99-5B32-428B-8CAD-671B8A65F37A}", )"
           R"("selectors": []}, {"id": 4, "type": "output-terminal"}]}], "exit-status": 0})"
           "\n"},
      {"UVC 1.5 with selector and encoding units", uvc15,
       R"({"interfaces": [{"interface": 0, "uvc": "1.50", "nodes": [)"
       R"({"id": 1, "type": "input-terminal"}, {"id": 5, "type": "selector-unit"}, )"
       R"({"id": 2, "type": "processing-unit"}, {"id": 6, "type": "encoding-unit"}, )"
       R"({"id": 9, "type": "extension-unit", "guid": "{7D5A1D99-5B32-428B-8CAD-671B8A65F37A}", )"
       R"("selectors": [1, 2, 10]}, {"id": 4, "type": "output-terminal"}]}], "exit-status": 0})"
       "\n"},
      {"no video function", std::vector<std::uint8_t>(uvc15.begin(), uvc15.begin() + 27),
       "{\"interfaces\": [], \"exit-status\": 0}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TopologyRun run = Topology(c.bytes);
    // Streaming stderr into the failure message shows why a run did not succeed.
    EXPECT_EQ(run.status, kExitSuccess) << run.err;
    EXPECT_EQ(run.out, c.json);
  }
}

TEST(TopologyCommand, HostileLengthsKeepWhatWasReadBeforeThem) {
  auto bytes = Uvc15Camera();
  // The sum works out to offset 129. Only the four nodes read before the damaged unit are
  // expected, and the exit status is still success. So the bad count drops the extension unit and
  // the output terminal after it instead of failing the command.
  bytes[27 + 8 + 9 + 13 + 18 + 7 + 13 + 13 + 21] = 0xFF;  // the extension unit's bNrInPins
  const TopologyRun run = Topology(bytes);
  EXPECT_EQ(run.status, kExitSuccess);
  EXPECT_EQ(run.out,
            R"({"interfaces": [{"interface": 0, "uvc": "1.50", "nodes": [)"
            R"({"id": 1, "type": "input-terminal"}, {"id": 5, "type": "selector-unit"}, )"
            R"({"id": 2, "type": "processing-unit"}, {"id": 6, "type": "encoding-unit"}]}], "exit-status": 0})"
            "\n");
}

TEST(TopologyCommand, TextOutputNamesEachNode) {
  // Passing false selects the text form. Each interface is a header line and each node an indented
  // line of type and id, with selectors joined by commas and no spaces.
  const TopologyRun run = Topology(fakes::CameraDescriptors({fakes::VideoFunctionSpec{}}), false);
  EXPECT_EQ(run.status, kExitSuccess);
  EXPECT_NE(run.out.find("  interface 0, UVC 1.00\n    input-terminal 1\n    processing-unit 2\n"
                         "    extension-unit 3 {63610682-5070-49AB-B8CC-B3855E8D221D} selectors "
                         "2,3,7,8,9,10,11,13,14,15,16,20\n    output-terminal 4\n"),
            std::string::npos)
      << run.out;
}

TEST(TopologyCommand, AFileThatIsNoDescriptorSetIsAnError) {
  // Empty input, INI-like text and 64 zero bytes must each be rejected rather than read as an
  // empty topology.
  for (const std::string& content : {std::string(), std::string("[SETTING]\nGPIO=1\n"),
                                     std::string(64, '\0')}) {
    const TopologyRun run = Topology(std::vector<std::uint8_t>(content.begin(), content.end()));
    EXPECT_EQ(run.status, kExitFailure);
    // With --json the failure is one object too.
    EXPECT_EQ(run.out.rfind("{\"type\": \"topology\", \"exit-status\": 1, \"error\": ", 0), 0u)
        << run.out;
    // The rfind at position 0 above matches only at the start, so the JSON error object must open
    // the output. The readable reason still goes to stderr.
    EXPECT_NE(run.err.find("is not a USB descriptor set"), std::string::npos) << run.err;
  }
  std::ostringstream out;
  std::ostringstream err;
  // A path that cannot be opened fails with its own message, distinct from a file that opens but
  // does not parse. This call has no --json.
  EXPECT_EQ(RunCli({"topology", "--descriptors", "/nonexistent/descriptors"}, out, err, false),
            kExitFailure);
  EXPECT_NE(err.str().find("cannot read"), std::string::npos);
}

#endif

// This test sits outside the Linux-only block, so these usage checks run on every platform.
// --descriptors is refused on list, --simulate is refused on topology, and --descriptors without a
// value is refused.
TEST(TopologyCommand, ItsOptionsAreUsageErrorsElsewhere) {
  const std::vector<std::vector<std::string>> cases = {
      {"list", "--descriptors", "file"},
      {"topology", "--simulate"},
      {"topology", "--descriptors"},
  };
  for (const auto& args : cases) {
    std::ostringstream out;
    std::ostringstream err;
    // args[1] in the message tells which case failed.
    EXPECT_EQ(RunCli(args, out, err, false), kExitUsage) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace torvane
