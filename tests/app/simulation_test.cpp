/*
 * Checks how --simulate specs become emulated cameras. ParseSimulateSpec turns a comma-separated
 * key=value list into a SimulatedDeviceSpec, fills defaults for missing keys, and reports a bad
 * key or value by name. Simulation builds one emulated camera per spec and loads each image file
 * that exists into that camera's flash. It records the files it could not load, and writes images
 * only when SaveImages is called.
 */
#include "app/simulation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/scratch_directory.h"

namespace torvane {
namespace {

using emulator::BindingKind;
using fakes::ScratchDirectory;

// A spec the test expects to be valid fails the current test without stopping it when rejected,
// and the spec is still returned.
SimulatedDeviceSpec Parse(const std::string& text) {
  SimulatedDeviceSpec spec;
  std::string error;
  EXPECT_TRUE(ParseSimulateSpec(text, &spec, &error)) << text << ": " << error;
  return spec;
}

// Reads the whole file. Binary mode keeps the bytes untranslated so they can be compared with
// flash contents.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With nothing given, only chip, part, binding and readBlock have values. The optional fields stay
// empty, and the fail and unplug counts stay 0, meaning no such fault.
TEST(SimulateSpec, EmptyGivesTheDefaults) {
  const SimulatedDeviceSpec spec = Parse("");
  EXPECT_EQ(spec.chip, 0xA3);
  EXPECT_EQ(spec.part, 0x79);
  EXPECT_EQ(spec.binding, BindingKind::ExtensionUnit);
  EXPECT_FALSE(spec.block.has_value());
  EXPECT_EQ(spec.readBlock, 4096u);
  EXPECT_FALSE(spec.byte0.has_value());
  EXPECT_FALSE(spec.version.has_value());
  EXPECT_TRUE(spec.image.empty());
  EXPECT_EQ(spec.fail, 0u);
  EXPECT_EQ(spec.unplug, 0u);
  EXPECT_FALSE(spec.stuckBusy || spec.stuckWip || spec.bindFails);
}

TEST(SimulateSpec, EveryKeyTakesItsValue) {
  const SimulatedDeviceSpec spec = Parse(
      "chip=0x85,part=0x81,binding=tunnel,block=128,readblock=512,byte0=0x12,"
      "version=0x13201,image=flash.bin,fail=3,unplug=90,stuck=wip,bind=fail");
  EXPECT_EQ(spec.chip, 0x85);
  EXPECT_EQ(spec.part, 0x81);
  EXPECT_EQ(spec.binding, BindingKind::Tunnel);
  EXPECT_EQ(spec.block, 128u);
  EXPECT_EQ(spec.readBlock, 512u);
  EXPECT_EQ(spec.byte0, 0x12);
  EXPECT_EQ(spec.version, 0x13201u);
  EXPECT_EQ(spec.image, "flash.bin");
  EXPECT_EQ(spec.fail, 3u);
  EXPECT_EQ(spec.unplug, 90u);
  EXPECT_TRUE(spec.stuckWip);
  EXPECT_FALSE(spec.stuckBusy);
  EXPECT_TRUE(spec.bindFails);

  EXPECT_TRUE(Parse("stuck=busy").stuckBusy);
  // The seed takes the full 64-bit range, and powercut stays 0 unless it is given.
  const SimulatedDeviceSpec cut = Parse("powercut=700,seed=0xFFFFFFFFFFFFFFFF");
  EXPECT_EQ(cut.powerCut, 700u);
  EXPECT_EQ(cut.seed, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(Parse("").powerCut, 0u) << "no power cut unless asked for";
  // Numbers may be decimal or hex with 0x or 0X, so chip=133 is the same chip as 0x85.
  EXPECT_EQ(Parse("chip=133,part=120").chip, 133);
  EXPECT_EQ(Parse("part=0x78").part, 0x78);
  EXPECT_EQ(Parse("chip=0XA0").chip, 0xA0);
  struct Binding {
    const char* text;
    BindingKind kind;
  };
  for (const Binding& b : {Binding{"binding=xu", BindingKind::ExtensionUnit},
                           Binding{"binding=xu-b", BindingKind::ExtensionUnitSetB},
                           Binding{"binding=tunnel", BindingKind::Tunnel},
                           Binding{"binding=both", BindingKind::Both},
                           Binding{"binding=none", BindingKind::None}}) {
    EXPECT_EQ(Parse(b.text).binding, b.kind) << b.text;
  }
}

TEST(SimulateSpec, ErrorsNameTheKeyOrValue) {
  struct Case {
    const char* text;
    std::vector<const char*> named;
  };
  // The limits show here: chip=0x100, byte0=256, version=0x1000000, block=0x10001 and
  // powercut=0x100000000 are rejected. part=0x78 and 0x81 parse, but 0x77 and 0x82 do not. fail,
  // unplug and powercut reject 0. The last case shows that one unknown key fails the whole spec,
  // even after a good key.
  const Case cases[] = {
      {"colour=red", {"colour"}},
      {"chip", {"chip"}},
      {"chip=0x100", {"chip", "0x100"}},
      {"chip=-1", {"chip", "-1"}},
      {"chip=0xzz", {"chip", "0xzz"}},
      {"chip=", {"chip"}},
      {"chip=12abc", {"12abc"}},
      {"part=0x77", {"part", "0x77"}},
      {"part=0x82", {"part", "0x82"}},
      {"binding=usb", {"binding", "usb"}},
      {"byte0=256", {"byte0", "256"}},
      {"version=0x1000000", {"version", "0x1000000"}},
      {"block=0x10001", {"block", "0x10001"}},
      {"image=", {"image"}},
      {"fail=0", {"fail", "0"}},
      {"unplug=0", {"unplug", "0"}},
      {"powercut=0", {"powercut", "0"}},
      {"powercut=0x100000000", {"powercut", "0x100000000"}},
      {"seed=-1", {"seed", "-1"}},
      {"seed=0x10000000000000000", {"seed", "0x10000000000000000"}},
      {"stuck=slow", {"stuck", "slow"}},
      {"bind=ok", {"bind", "ok"}},
      {"chip=0x85,oops=1", {"oops"}},
  };
  for (const Case& c : cases) {
    SimulatedDeviceSpec spec;
    std::string error;
    // Each named key or value must appear inside single quotes somewhere in the message.
    EXPECT_FALSE(ParseSimulateSpec(c.text, &spec, &error)) << c.text;
    for (const char* name : c.named) {
      EXPECT_NE(error.find(std::string("'") + name + "'"), std::string::npos)
          << c.text << ": " << error;
    }
  }
}

// Cameras are named from 1 in spec order. A fault object exists only for a spec that asks for a
// fault, so the default camera's faults pointer stays null.
TEST(Simulation, BuildsTheCamerasTheSpecsDescribe) {
  Simulation simulation({Parse(""), Parse("chip=0x85,binding=tunnel,part=0x80"),
                         Parse("binding=both,block=256,readblock=512"),
                         Parse("bind=fail,stuck=busy,fail=7"),
                         Parse("chip=0x85,byte0=0x12,version=0x13277")});
  const auto& devices = simulation.devices().devices();
  ASSERT_EQ(devices.size(), 5u);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i].name, "Emulated camera " + std::to_string(i + 1));
  }
  EXPECT_EQ(devices[1].binding, BindingKind::Tunnel);
  EXPECT_TRUE(devices[3].bindFails);
  ASSERT_NE(devices[3].faults, nullptr);
  EXPECT_EQ(devices[3].faults->failAt, 7u);
  EXPECT_EQ(devices[0].faults, nullptr);

  EXPECT_EQ(simulation.camera(0).config().downloadBlockSize, 4096u);
  // A tunnel binding without block= gives a 64-byte download block instead of the default 4096. An
  // explicit block= sets the size directly.
  EXPECT_EQ(simulation.camera(1).config().downloadBlockSize, 64u);  // through the tunnel
  EXPECT_EQ(simulation.camera(1).config().chipId, 0x85);
  EXPECT_EQ(simulation.camera(1).config().flashPart, 0x80);
  EXPECT_EQ(simulation.camera(2).config().downloadBlockSize, 256u);
  EXPECT_EQ(simulation.camera(2).config().flashDataBlockLength, 512u);
  EXPECT_TRUE(simulation.camera(3).config().stuckBusy);

  // Without byte0 or version, the flash starts with the chip's factory image. Only as many bytes
  // as that image holds are compared.
  const auto factory =
      emulator::FactoryFlash(0xA3, emulator::DefaultByte0(0xA3), emulator::DefaultVersion(0xA3));
  EXPECT_TRUE(std::equal(factory.begin(), factory.end(), simulation.camera(0).flash().begin()));
  const auto custom = emulator::FactoryFlash(0x85, 0x12, 0x13277);
  EXPECT_TRUE(std::equal(custom.begin(), custom.end(), simulation.camera(4).flash().begin()));
}

TEST(Simulation, ImagesAreLoadedWhenPresentAndWrittenBack) {
  ScratchDirectory directory;
  std::string contents(emulator::kFlashSize, '\0');
  // Each byte holds i*7 cut to eight bits, so byte 1 reading 7 shows that the file was loaded, not
  // the factory image.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7);
  const auto existing = directory.WriteFile("existing.bin", contents);
  const auto fresh = directory.Path() / "fresh.bin";

  Simulation simulation({Parse("image=" + existing.string()), Parse("image=" + fresh.string())});
  EXPECT_TRUE(simulation.loadErrors().empty());
  EXPECT_EQ(simulation.camera(0).flash()[1], 7);
  EXPECT_FALSE(std::filesystem::exists(fresh)) << "nothing is written before the end";

  std::string error;
  ASSERT_TRUE(simulation.SaveImages(&error)) << error;
  // The existing file is written back unchanged, and the missing one is created from the factory
  // image.
  EXPECT_EQ(ReadFile(existing), contents);
  const auto factory =
      emulator::FactoryFlash(0xA3, emulator::DefaultByte0(0xA3), emulator::DefaultVersion(0xA3));
  EXPECT_EQ(ReadFile(fresh), std::string(factory.begin(), factory.end()));
}

// A file that fails to load is listed in loadErrors by its path and left untouched. It does not
// stop SaveImages from succeeding, nor from creating the other camera's fresh image of kFlashSize
// bytes.
TEST(Simulation, AFileThatCannotBeLoadedIsNeverOverwritten) {
  ScratchDirectory directory;
  const auto notes = directory.WriteFile("notes.txt", "not a flash image\n");
  const auto fresh = directory.Path() / "fresh.bin";

  Simulation simulation({Parse("image=" + notes.string()), Parse("image=" + fresh.string())});
  ASSERT_EQ(simulation.loadErrors().size(), 1u);
  EXPECT_NE(simulation.loadErrors()[0].find(notes.string()), std::string::npos);

  std::string error;
  EXPECT_TRUE(simulation.SaveImages(&error)) << error;
  EXPECT_EQ(ReadFile(notes), "not a flash image\n");
  EXPECT_EQ(std::filesystem::file_size(fresh), emulator::kFlashSize);
}

// SaveImages returns false and names the image's path when the image's directory does not exist.
TEST(Simulation, AnImageThatCannotBeWrittenIsReported) {
  ScratchDirectory directory;
  const auto missing = directory.Path() / "no-such-directory" / "flash.bin";
  Simulation simulation({Parse("image=" + missing.string())});
  std::string error;
  EXPECT_FALSE(simulation.SaveImages(&error));
  EXPECT_NE(error.find(missing.string()), std::string::npos) << error;
}

}  // namespace
}  // namespace torvane
